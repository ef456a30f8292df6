"""The simulated sequencer core: state, trigger line, the run's trace of
waits, loops and jumps, its errors and its iterator protocol."""
import contextlib
import io
import itertools
import signal
import sys

import numpy as np
import pytest

from velkdriver.orvane._ir import (
    IRADDIM, IRArbWaveform, IRJumpImmNormal, IRLoop, IRNativeLoop, IRPlaceholder, IRPlayDDRImm,
    IRWaitPoints, IRWaitTrig, SimulationIR,
)
from velkdriver.orvane._simulator import FakeVELKCCore
from velkdriver.orvane.kernel import Kernel

SimIRType = SimulationIR.SimIRType
NO_POINTS = "An error occurred: No points to wait for\n"


class Owner:
    """The simulator as the core sees it: something with a kernel."""

    def __init__(self):
        self.kernel = Kernel()


class Kind(SimulationIR):
    """A simulated action of any kind, zero samples long."""

    def __init__(self, kind, **kwargs):
        super().__init__(**kwargs)
        self.sim_ir_type = kind


def build(*items):
    """A sequence from short labels, and a map from each action to its label.

    "P..." placeholder, "W" trigger wait, "Wadd" arithmetic wait, "A<n>" a DDR
    play of n samples, "J>X" jump to the action labelled X, "L<c>>X" loop c
    times back to X, "N<c>>X" native loop, "K<bits>" an action of that kind;
    a target "None" leaves the target None.
    """
    seq, label_of, by_label, links = [], {}, {}, []
    for text in items:
        if text.startswith("P"):
            ir = IRPlaceholder()
        elif text == "W":
            ir = IRWaitTrig()
        elif text == "Wadd":
            ir = IRADDIM(1, 1, 1)
        elif text.startswith("A"):
            n = int(text[1:])
            ir = IRPlayDDRImm(IRArbWaveform("w", np.arange(n, dtype=float) + 1000 * len(seq)))
        elif text.startswith("K"):
            ir = Kind(int(text[1:]))
        else:
            head, target = text.split(">")
            if head == "J":
                ir = IRJumpImmNormal(None)
            else:
                count = float(head[1:]) if "." in head else int(head[1:])
                ir = (IRLoop if head[0] == "L" else IRNativeLoop)(count, None)
            links.append((ir, target))
        seq.append(ir)
        label_of[ir] = text
        by_label.setdefault(text, ir)
    for ir, target in links:
        ir.target = None if target == "None" else by_label[target]
    return seq, label_of


def labels(items, label_of, owner):
    out = []
    for item in items:
        if item in label_of:
            out.append(label_of[item])
        else:  # a synthetic wait made by the run
            assert type(item) is IRWaitPoints and item.kernel is owner.kernel
            out.append(f"wait {item.duration}")
    return out


def core_for(*items, trig=None):
    owner = Owner()
    seq, label_of = build(*items)
    core = FakeVELKCCore(owner)
    core.reset(seq)
    if trig:
        core.trig(*trig)
    return core, label_of, owner


# ---------------------------------------------------------------------------
# State


def test_constructor_sets_the_state_in_order():
    owner, actions = Owner(), [IRPlaceholder()]
    core = FakeVELKCCore(owner, actions)
    assert list(vars(core)) == [
        "simulator", "cache", "registers", "sequence", "idle", "native_loop_reg", "event_queue",
        "trig_line", "jump_target", "current_pointer", "clock_count", "time_line_num",
        "trig_period", "trig_num"]
    assert core.simulator is owner and core.sequence is actions
    for arr, n in ((core.cache, 10240), (core.registers, 16)):
        assert arr.dtype == np.uint32 and arr.shape == (n,) and not arr.any()
    assert (core.idle, core.native_loop_reg, core.event_queue, core.trig_line, core.jump_target) == (
        False, [0, 0, 0, 0], [], [], {})
    assert (core.current_pointer, core.clock_count, core.time_line_num, core.trig_period,
            core.trig_num) == (0, 0, 1, 0, 0)
    assert FakeVELKCCore(owner).sequence == [] and FakeVELKCCore(owner, None).sequence == []
    empty = []
    assert FakeVELKCCore(owner, ir_list=empty).sequence is empty


def test_reset_rewinds_in_place_and_keeps_a_pending_request():
    core, _, _ = core_for("P", "A10", "J>P")
    seq, cache, registers = core.sequence, core.cache, core.registers
    events, line, jumps, loops = core.event_queue, core.trig_line, core.jump_target, core.native_loop_reg
    cache[3] = registers[1] = 7
    events.append("e")
    line.extend([0, 5])
    core.current_pointer, core.clock_count, core.idle = 2, 99, True
    core.time_line_num, core.trig_period, core.trig_num = 4, 8, 2
    assert core.reset() is None
    assert core.sequence is seq and core.cache is cache and core.registers is registers
    assert not cache.any() and not registers.any()
    assert core.event_queue is events == [] and core.trig_line is line == []
    assert core.native_loop_reg == [0, 0, 0, 0] and core.native_loop_reg is not loops
    assert (core.current_pointer, core.clock_count, core.idle) == (0, 0, False)
    assert (core.time_line_num, core.trig_period, core.trig_num) == (4, 8, 2)
    assert core.jump_target is jumps and jumps == {ir: i for i, ir in enumerate(seq)}


def test_reset_maps_each_action_to_its_last_index_and_forgets_earlier_sequences():
    a, b, c = IRPlaceholder(), IRPlaceholder(), IRPlaceholder()
    core = FakeVELKCCore(Owner())
    core.reset([a, b, a])
    assert core.jump_target == {a: 2, b: 1}
    fresh = [c]
    core.reset(fresh)
    assert core.sequence is fresh and core.jump_target == {c: 0}


class Tracing(FakeVELKCCore):
    calls = []

    def _process_jump(self):
        self.calls.append(dict(self.jump_target))
        super()._process_jump()


def test_reset_empties_the_map_then_calls_process_jump_through_the_instance():
    a = IRPlaceholder()
    core = Tracing(Owner())
    core.jump_target[object()] = 5
    core.reset([a])
    assert Tracing.calls == [{}] and core.jump_target == {a: 0}
    # _process_jump itself only fills
    core.jump_target["stale"] = 9
    core._process_jump()
    assert core.jump_target == {a: 0, "stale": 9}


@pytest.mark.parametrize("requests, line", [
    ([(100, 3)], [0, 100, 200]),
    ([(100, 3), (50, 2)], [0, 100, 200, 200, 250]),
    ([(2.9, 3)], [0, 2, 4]),
    ([(True, 2.5)], [0, 1]),
    ([(7, 0)], []),
    ([(7, -2)], []),
    ([(-10, 3)], [0, -10, -20]),
    ([(2**70, 2)], [0, 2**70]),
])
def test_trigger_requests_become_times_at_the_next_event(requests, line):
    core = FakeVELKCCore(Owner())
    for period, num in requests:
        assert core.trig(period, num) is None
        assert core.trig_period == int(period) and core.trig_num == int(num)
        assert type(core.trig_period) is int and type(core.trig_num) is int
        assert core.process_event() is None
        assert core.trig_num == 0
    assert core.trig_line == line
    core.process_event()  # nothing pending: nothing added
    assert core.trig_line == line


def _respace(core, line):
    core.trig_period = 7


def _move(core, line):
    core.trig_line = [-1]


@pytest.mark.parametrize("hook, old, new", [
    (_respace, [0, 7, 14], None),        # the spacing is read for each time
    (_move, [0], [-1, 100, 200]),         # and so is the line each time goes to
])
def test_a_request_reads_the_line_and_spacing_at_every_time(hook, old, new):
    core = FakeVELKCCore(Owner())

    class Line(list):
        def append(self, time):
            super().append(time)
            hook(core, self)

    core.trig_line = line = Line()
    core.trig(100, 3)
    core.process_event()
    assert line == old
    assert core.trig_line == (old if new is None else new)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_a_signal_handler_that_moves_the_line_mid_request_is_met_at_the_next_time():
    # A long request gives the signal handlers their turn while it fills the
    # line; what a handler rebinds there (a new line, a new spacing) takes
    # the times from the next one on, as the statement reads both at every
    # time.  A timer ticks every millisecond; the handler acts on the first
    # tick that finds the request under way.
    new, at = [], []
    previous = signal.getsignal(signal.SIGALRM)
    try:
        for n in (1 << 20, 1 << 21, 1 << 22):
            core = FakeVELKCCore(Owner())
            old = core.trig_line

            def handler(signum, frame, core=core, old=old):
                if not at and old and core.trig_num:
                    at.append(len(old))
                    core.trig_line, core.trig_period = new, 7

            signal.signal(signal.SIGALRM, handler)
            core.trig(5, n)
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
            core.process_event()
            signal.setitimer(signal.ITIMER_REAL, 0)
            if at:
                break
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert at, "no tick came while the request was filling the line"
    k = at[0]
    assert old == [5 * j for j in range(k)]
    assert new == [7 * j for j in range(k, n)]
    assert core.trig_line is new and core.trig_num == 0


@pytest.mark.parametrize("period, num, name, got", [
    ("100", 3, "period", "str"), (None, 3, "period", "NoneType"), (100, [3], "num", "list"),
])
def test_trig_refuses_what_is_not_a_number(period, num, name, got):
    core = FakeVELKCCore(Owner())
    with pytest.raises(TypeError, match=rf"'{name}'.*expected int, got {got}"):
        core.trig(period, num)
    assert (core.trig_period, core.trig_num) == (0, 0)


@pytest.mark.parametrize("line, clock, points", [
    ([0, 100, 200], 0, 0), ([0, 100, 200], 50, 50), ([0, 100, 200], 100, 0),
    ([0, 100, 200], 200, 0), ([0, 100, 200], 201, None), ([], 0, None),
    ([300, 100], 150, 150),  # list order, not the nearest time
    ([0, 100], 40.5, 59.5),
])
def test_time_to_next_trigger_scans_the_line_in_order(line, clock, points):
    core = FakeVELKCCore(Owner())
    core.trig_line.extend(line)
    assert core._time_to_next_trig(clock) == points


# ---------------------------------------------------------------------------
# The run's trace

RUNS = [
    # the four-step program of a trigger-paced play
    (("P", "W", "A40", "J>P"), (100, 3),
     ["wait 0", "A40", "wait 60", "A40", "wait 60", "A40"], (240, 1, False), NO_POINTS),
    # a loop runs its body count + 1 times, then yields itself
    (("P", "A10", "L2>P"), None, ["A10"] * 3 + ["L2>P"], (30, 3, True), ""),
    (("P", "A10", "N2>P"), None, ["A10"] * 3 + ["N2>P"], (30, 3, True), ""),
    (("P", "A10", "L0>P"), None, ["A10", "L0>P"], (10, 3, True), ""),
    (("P", "A10", "L-3>P"), None, ["A10", "L-3>P"], (10, 3, True), ""),
    (("P", "A10", "L1.5>P"), None, ["A10"] * 3 + ["L1.5>P"], (30, 3, True), ""),
    # nested loops each keep their own counter
    (("Po", "Pi", "A10", "L1>Pi", "L2>Po"), None,
     ["A10", "A10", "L1>Pi"] * 3 + ["L2>Po"], (60, 5, True), ""),
    (("P1", "A10", "L1>P1", "P2", "A5", "L2>P2"), None,
     ["A10", "A10", "L1>P1", "A5", "A5", "A5", "L2>P2"], (35, 6, True), ""),
    # a second wait at the same clock finds the same trigger
    (("W", "Wadd", "A40"), (100, 2), ["wait 0", "wait 0", "A40"], (40, 3, True), ""),
    # triggers the clock has passed are skipped
    (("P", "W", "A150", "J>P"), (100, 3), ["wait 0", "A150", "wait 50", "A150"], (350, 1, False),
     NO_POINTS),
    (("W", "A40"), None, [], (0, 0, False), NO_POINTS),
    (("A40", "W", "A10"), (30, 1), ["A40"], (40, 1, False), NO_POINTS),
    # forward jumps skip, placeholders are stepped over
    (("J>P", "A40", "P", "A10"), None, ["A10"], (10, 4, True), ""),
    (("A0", "P", "A10", "A0"), None, ["A0", "A10", "A0"], (10, 4, True), ""),
    # the first matching kind decides: wait, branch, loop, jump, ignore
    (("K9", "A10"), (0, 1), ["wait 0", "A10"], (10, 2, True), ""),
    (("K128", "A10"), None, ["A10"], (10, 2, True), ""),
    (("K0", "A10"), None, ["K0", "A10"], (10, 2, True), ""),
]


@pytest.mark.parametrize("items, trig, expected, state, printed", RUNS)
def test_run_trace(items, trig, expected, state, printed, capsys):
    core, label_of, owner = core_for(*items, trig=trig)
    assert labels(core.run(), label_of, owner) == expected
    assert (core.clock_count, core.current_pointer, core.idle) == state
    assert capsys.readouterr().out == printed
    if state[2]:  # a finished core yields nothing more until the next reset
        assert list(core.run()) == [] and core.idle


def test_a_kind_jump_that_is_a_loop_action_follows_the_loop_rule():
    # LOOP is tested before JUMP: LOOP|JUMP counts like a loop
    core, label_of, owner = core_for("P", "A10", "L1>P")
    core.sequence[2].sim_ir_type = SimIRType.LOOP | SimIRType.JUMP
    assert labels(core.run(), label_of, owner) == ["A10", "A10", "L1>P"]


class PlainKinds(SimulationIR):
    """sim_ir_type as a plain int, and as an int whose & is its own."""


class Bits(int):
    ands = 0

    def __and__(self, other):
        Bits.ands += 1
        return Bits(int(self) & int(other))


@pytest.mark.parametrize("kind", [1, Bits(1)])
def test_kinds_are_read_through_the_value_protocol(kind):
    core, label_of, owner = core_for("K0", "A10", trig=(5, 1))
    core.sequence[0].sim_ir_type = kind
    Bits.ands = 0
    assert labels(core.run(), label_of, owner) == ["wait 0", "A10"]
    assert Bits.ands == (1 if type(kind) is Bits else 0)


def test_the_run_calls_the_core_steps_the_instance_resolves():
    core, label_of, owner = core_for("W", "A10", trig=(100, 1))
    calls = []
    core.process_event = lambda: calls.append("event")
    core._time_to_next_trig = lambda clock: calls.append(clock) or 7
    assert labels(core.run(), label_of, owner) == ["wait 7", "A10"]
    assert calls == ["event", 0, "event"] and core.trig_line == [] and core.trig_num == 1


def test_the_clock_takes_the_duration_when_the_next_item_is_asked_for():
    core, label_of, owner = core_for("A40", "A10")
    run = core.run()
    first = next(run)
    assert (core.current_pointer, core.clock_count) == (0, 0)
    first.wave.waveform = np.zeros(25)  # read at that moment: 25
    next(run)
    assert (core.current_pointer, core.clock_count) == (1, 25)


def test_a_trigger_request_between_pulls_takes_effect_at_the_next_step():
    core, label_of, owner = core_for("P", "W", "A40", "J>P", trig=(100, 1))
    run = core.run()
    assert labels(itertools.islice(run, 2), label_of, owner) == ["wait 0", "A40"]
    core.trig(100, 2)  # appended after the last time: 0, 0, 100
    assert labels(itertools.islice(run, 2), label_of, owner) == ["wait 60", "A40"]
    assert core.trig_line == [0, 0, 100]


@pytest.mark.parametrize("change, wait", [
    (lambda c: None, "wait 90"),
    (lambda c: c.trig_line.insert(0, 150), "wait 40"),     # scanned in list order
    (lambda c: c.trig_line.__setitem__(0, 500), "wait 390"),
    (lambda c: setattr(c, "trig_line", [130, 0]), "wait 20"),
    (lambda c: (c.trig_line.clear(), c.trig_line.extend([7, 400])), "wait 290"),
    (lambda c: setattr(c, "clock_count", -1000), "wait 990"),
])
def test_changes_to_the_line_and_clock_between_pulls_are_seen(change, wait):
    core, label_of, owner = core_for("P", "W", "A10", "J>P", trig=(100, 3))
    run = core.run()
    assert labels(itertools.islice(run, 4), label_of, owner) == ["wait 0", "A10", "wait 90", "A10"]
    change(core)
    # the held play's 10 samples are added, then the wait scans the line
    assert labels(itertools.islice(run, 1), label_of, owner) == [wait]


@pytest.mark.parametrize("change, wait", [
    (lambda line: None, "wait 90"),
    (lambda line: line.__setitem__(0, 260), "wait 50"),  # long passed, now the first time ahead
    (lambda line: line.__setitem__(1, 250), "wait 40"),
    (lambda line: line.__setitem__(0, 210), "wait 0"),
    (lambda line: line.__setitem__(slice(0, 2), [0, 220]), "wait 10"),
    (lambda line: line.__setitem__(0, Big(260)), "wait 50"),
    (lambda line: line.reverse(), "wait 190"),  # 400 is the first time ahead
])
def test_every_entry_of_the_line_is_scanned_again_at_each_pull(change, wait):
    core, label_of, owner = core_for("P", "W", "A10", "J>P", trig=(100, 5))
    run = core.run()
    assert labels(itertools.islice(run, 6), label_of, owner) == [
        "wait 0", "A10", "wait 90", "A10", "wait 90", "A10"]
    change(core.trig_line)  # the times before the clock's 210 were passed by earlier scans
    assert labels(itertools.islice(run, 1), label_of, owner) == [wait]


class Big(int):
    """A time that is an int of a class of its own."""


def test_a_reset_between_pulls_rewinds_the_run():
    core, label_of, owner = core_for("P", "W", "A40", "J>P", trig=(100, 3))
    run = core.run()
    assert labels(itertools.islice(run, 4), label_of, owner) == ["wait 0", "A40", "wait 60", "A40"]
    core.reset()
    core.trig(1000, 2)
    # the run goes on from the rewound pointer and clock: the held play's 40
    # samples count from 0, then the wait runs to the new line's 1000
    assert labels(run, label_of, owner) == ["wait 960", "A40"]
    assert (core.clock_count, core.current_pointer, core.trig_line) == (1040, 1, [0, 1000])


def test_runs_share_pointer_and_clock_and_repeat_an_item_not_yet_passed():
    core, label_of, owner = core_for("A40", "A10", "A5")
    first, second = core.run(), core.run()
    assert label_of[next(first)] == "A40"
    assert label_of[next(second)] == "A40"  # the pointer has not moved past it
    assert label_of[next(first)] == "A10"
    assert core.clock_count == 40
    # second passes the item it holds, A40, once more
    assert label_of[next(second)] == "A5"
    assert core.clock_count == 80 and core.current_pointer == 2


def test_run_keeps_the_length_from_its_start():
    core, label_of, owner = core_for("A10", "A20")
    run = core.run()
    next(run)
    core.sequence.append(core.sequence[0])
    assert [label_of[i] for i in run] == ["A20"]
    assert core.idle


# ---------------------------------------------------------------------------
# Errors


def _owner_without_kernel():
    core = FakeVELKCCore(object())
    core.reset(build("W")[0])
    core.trig(10, 1)
    return core


def _stale_target():
    # the placeholder belongs to the first sequence only
    core, _, _ = core_for("P", "A10", "J>P")
    jump = core.sequence[2]
    core.reset([IRPlaceholder(), IRPlaceholder(), jump])
    return core


def _with(setup):
    def make():
        core, _, _ = core_for("A10", "P")
        setup(core)
        return core
    return make


ERRORS = [
    (_with(lambda c: c.reset([])), ValueError, "Sequence is empty or not defined", 0),
    (_with(lambda c: delattr(c, "sequence")), ValueError, "Sequence is empty or not defined", 0),
    (lambda: FakeVELKCCore(Owner(), build("A10")[0]), ValueError,
     "Jump target is empty or not defined", 0),
    (_with(lambda c: delattr(c, "jump_target")), ValueError, "Jump target is empty or not defined", 0),
    (_with(lambda c: setattr(c, "current_pointer", -1)), ValueError,
     "Invalid current_pointer or sequence length", -1),
    (lambda: core_for("J>None")[0], ValueError, "Invalid jump target", 0),
    (lambda: core_for("P", "L2>None")[0], ValueError, "Invalid jump target", 1),
    (_stale_target, ValueError, "Invalid jump target", 2),
    (lambda: core_for("K2")[0], ValueError, "BRANCH actions cannot be simulated", 0),
    (lambda: core_for("K6")[0], ValueError, "BRANCH actions cannot be simulated", 0),
    (lambda: core_for("K8")[0], ValueError,
     "Jump target of a JUMP action that is not a JumpImmIR cannot be resolved", 0),
    (_with(lambda c: c.sequence.__setitem__(0, object())), AttributeError,
     "'object' object has no attribute 'sim_ir_type'", 0),
    (_owner_without_kernel, AttributeError, "'object' object has no attribute 'kernel'", 0),
]


@pytest.mark.parametrize("make, exc, message, pointer", ERRORS)
def test_run_errors_print_their_line_and_raise(make, exc, message, pointer, capsys):
    core = make()
    clock = core.clock_count
    run = core.run()  # nothing is checked before the first pull
    assert capsys.readouterr().out == ""
    with pytest.raises(exc) as info:
        list(run)
    assert str(info.value) == message
    assert capsys.readouterr().out == f"An error occurred: {message}\n"
    assert (core.current_pointer, core.clock_count, core.idle) == (pointer, clock, False)
    assert list(run) == []  # a failed run is finished


def test_an_error_after_items_leaves_pointer_and_clock_on_the_failing_step(capsys):
    core, label_of, owner = core_for("A10", "A5", "J>None")
    run = core.run()
    assert [label_of[next(run)], label_of[next(run)]] == ["A10", "A5"]
    with pytest.raises(ValueError, match="Invalid jump target"):
        next(run)
    assert (core.current_pointer, core.clock_count) == (2, 15)
    assert capsys.readouterr().out == "An error occurred: Invalid jump target\n"


def test_a_shrunk_sequence_fails_with_the_list_error(capsys):
    core, label_of, owner = core_for("A10", "A5")
    run = core.run()
    next(run)
    del core.sequence[1:]
    with pytest.raises(IndexError) as info:
        next(run)
    assert capsys.readouterr().out == f"An error occurred: {info.value}\n"


def test_errors_of_an_action_member_are_reported_the_same_way(capsys):
    class Broken(SimulationIR):
        @property
        def duration(self):
            raise KeyError("no duration")

    core, label_of, owner = core_for("A10")
    core.reset([Broken(), *core.sequence])
    run = core.run()
    next(run)
    with pytest.raises(KeyError):
        next(run)
    assert capsys.readouterr().out == "An error occurred: 'no duration'\n"
    assert (core.current_pointer, core.clock_count) == (0, 0)


def test_a_stop_iteration_inside_the_run_becomes_a_runtime_error(capsys):
    class Stopping(SimulationIR):
        @property
        def duration(self):
            return next(iter([]))

    core, _, _ = core_for("A10")
    core.reset([Stopping()])
    run = core.run()
    next(run)
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
        next(run)
    assert type(info.value.__cause__) is StopIteration
    assert capsys.readouterr().out == "An error occurred: \n"


def test_the_error_line_goes_to_the_stdout_of_the_moment():
    core, _, _ = core_for("W")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert list(core.run()) == []
    assert out.getvalue() == NO_POINTS


# ---------------------------------------------------------------------------
# The run iterator's protocol


def test_run_is_an_iterator_with_the_generator_protocol(capsys):
    core, label_of, owner = core_for("A10", "A5", "A1")
    run = core.run()
    assert iter(run) is run
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        run.send(1)
    assert label_of[run.send(None)] == "A10"
    assert label_of[run.send("ignored")] == "A5"
    assert label_of[next(run)] == "A1"
    with pytest.raises(StopIteration):
        next(run)
    assert core.idle and capsys.readouterr().out == ""


@pytest.mark.parametrize("thrown, printed", [
    (ValueError("from outside"), "An error occurred: from outside\n"),
    (KeyboardInterrupt(), ""),
])
def test_throw_at_a_yield_is_handled_like_an_error_of_the_run(thrown, printed, capsys):
    core, label_of, owner = core_for("A10", "A5")
    run = core.run()
    next(run)
    with pytest.raises(type(thrown)) as info:
        run.throw(thrown)
    assert info.value is thrown
    assert capsys.readouterr().out == printed
    assert (core.current_pointer, core.clock_count) == (0, 0)
    with pytest.raises(StopIteration):
        next(run)


def test_throw_before_the_first_step_finishes_the_run_without_a_line(capsys):
    core, _, _ = core_for("A10")
    run = core.run()
    with pytest.raises(ValueError, match="early"):
        run.throw(ValueError, "early")
    assert list(run) == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("pulls", [0, 1])
def test_close_ends_the_run_quietly_where_it_stands(pulls, capsys):
    core, _, _ = core_for("A10", "A5")
    run = core.run()
    for _ in range(pulls):
        next(run)
    assert run.close() is None
    assert list(run) == [] and run.close() is None
    assert (core.current_pointer, core.clock_count, core.idle) == (0, 0, False)
    assert capsys.readouterr().out == ""


def test_a_run_entered_from_inside_itself_reports_the_error(capsys):
    class Reentrant(SimulationIR):
        @property
        def sim_ir_type(self):
            return next(self.run)

        @sim_ir_type.setter
        def sim_ir_type(self, value):
            pass

    core, _, _ = core_for("A10")
    action = Reentrant()
    core.reset([action])
    action.run = run = core.run()
    with pytest.raises(ValueError, match="generator already executing"):
        next(run)
    assert capsys.readouterr().out == "An error occurred: generator already executing\n"


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
@pytest.mark.parametrize("items", [("P", "J>P"), ("P", "L1000000000000>P")])
def test_an_endless_cycle_without_time_can_be_interrupted(items, capsys):
    # A timer ticks every 10 ms; the first tick that finds the run under way
    # interrupts it.  Ticks that land before it starts, in whatever a stalled
    # machine delays them to, pass unanswered.  A run that checks no signal
    # never ends.
    core, _, _ = core_for(*items)
    run = core.run()

    def interrupt(signum, frame):
        if run.gi_running:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
            next(run)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert capsys.readouterr().out == ""
