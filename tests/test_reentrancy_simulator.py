"""Caller code that changes what a native walk is walking.

Hostile subclasses and hooks shrink, extend, clear or replace the list a walk
goes through (the sequence, the trigger line, the wave cache, the kernel's
program, the lines of a program text), or raise, in the middle of the
simulator's run and analyze, the wrapper's slicing and Abi.compile.  Each
case ends in an ordinary result or exception, the one the Python-level
statement of the same walk gives on the same objects; run under the sanitizer
build, a read past the end of a list fails the suite.
"""
import contextlib
import io
import textwrap
import types
import weakref

import numpy as np
import pytest

import test_simulator_native
from test_simulator_native import ReferenceCore, ReferenceWrapper, reference_from_cache
from velkdriver.compiler.assembler import Abi, AddAbi, NopAbi
from velkdriver.orvane._ir import (
    IRArbWaveform, IRLoop, IRPlaceholder, IRPlayDDRImm, IRWaitTrig, SimulationIR,
)
from velkdriver.orvane import _simulator
from velkdriver.orvane._simulator import FakeVELKCCore, WaveTimingSimulator, WaveTimingWrapper
from velkdriver.orvane.kernel import Kernel

# What the hooks reach: the simulator, its core and the wrapper of the replay
# that is running.
NOW = types.SimpleNamespace()


# ---------------------------------------------------------------------------
# The simulator: run, trigger scan and slicing


class Play(IRPlayDDRImm):
    """A play of n samples whose members run a hook: `at` names the member
    ("duration", "sim_data", "sim_ir_type"), `hook` what it does."""

    def __init__(self, n, at=None, hook=None, **kwargs):
        super().__init__(IRArbWaveform("w", np.arange(float(n))), **kwargs)
        self.at, self.hook, self.calls = at, hook, 0

    def _maybe(self, member):
        if self.at == member:
            self.calls += 1
            self.hook(self)

    @property
    def duration(self):
        self._maybe("duration")
        return len(self.wave.waveform)

    def sim_data(self):
        self._maybe("sim_data")
        return self.wave.waveform

    @property
    def sim_ir_type(self):
        self._maybe("sim_ir_type")
        return SimulationIR.SimIRType.NORMAL

    @sim_ir_type.setter
    def sim_ir_type(self, value):
        pass


class Time(int):
    """A trigger time whose comparison with the clock runs `NOW.on_compare`."""

    def __ge__(self, clock):
        NOW.on_compare(self)
        return int(self) >= clock

    def __le__(self, clock):
        NOW.on_compare(self)
        return int(self) <= clock


def once(action):
    """A hook that acts on its first call only."""
    done = []

    def hook(*args):
        if not done:
            done.append(1)
            action(*args)
    return hook


def _line():
    return NOW.sim.velkc.trig_line


def _sequence():
    return NOW.sim.velkc.sequence


def _loop_program(*body):
    mark = IRPlaceholder()
    return [mark, IRWaitTrig(), *body, IRLoop(3, mark)]


class Raising(Exception):
    pass


def _raise(*args):
    raise Raising("from a hook")


# name: a maker of (program maker, trigger request, core hooks {method: hook},
# setup(core), what a trigger time's comparison runs), fresh for every replay
RUN_CASES = {
    "a trigger time's comparison empties the line": lambda: (
        lambda: _loop_program(Play(5)), (20, 0), {},
        lambda core: core.trig_line.extend([Time(0), Time(20), Time(40), Time(60)]),
        lambda t: t == 20 and _line().clear()),
    "a trigger time's comparison extends the line": lambda: (
        lambda: _loop_program(Play(5)), (20, 0), {},
        lambda core: core.trig_line.extend([Time(0), Time(3)]),
        lambda t: len(_line()) < 6 and _line().append(Time(50 * len(_line())))),
    "a trigger time's comparison replaces the line": lambda: (
        lambda: _loop_program(Play(5)), (20, 0), {},
        lambda core: core.trig_line.extend([Time(0), Time(3), Time(30)]),
        lambda t: setattr(NOW.sim.velkc, "trig_line", [100, 200])),
    "a trigger time's comparison rewrites the head of the line": lambda: (
        lambda: _loop_program(Play(5)), (20, 0), {},
        lambda core: core.trig_line.extend([Time(0), Time(3), Time(30), Time(90)]),
        lambda t: _line().__setitem__(0, 1000)),
    "an action's kind empties the sequence": lambda: (
        lambda: _loop_program(Play(5), Play(7, "sim_ir_type", once(lambda ir: _sequence().clear()))),
        (20, 4), {}, None, None),
    "an action's kind extends the sequence": lambda: (
        lambda: _loop_program(Play(5, "sim_ir_type", lambda ir: _sequence().append(Play(1)))),
        (20, 4), {}, None, None),
    "a play's samples empty the trigger line": lambda: (
        lambda: _loop_program(Play(5, "sim_data", lambda ir: _line().clear())), (20, 4), {}, None, None),
    "a play's length shrinks the trigger line": lambda: (
        lambda: _loop_program(Play(5, "duration", lambda ir: _line() and _line().pop(0))),
        (20, 6), {}, None, None),
    "a play's samples empty the wave cache": lambda: (
        lambda: _loop_program(Play(5, "sim_data", lambda ir: NOW.wrapper.wave_cache.clear())),
        (20, 4), {}, None, None),
    "a play's length replaces the wave cache": lambda: (
        lambda: _loop_program(Play(5, "duration", lambda ir: setattr(NOW.wrapper, "wave_cache", {}))),
        (20, 4), {}, None, None),
    "a play's samples raise": lambda: (
        lambda: _loop_program(Play(5), Play(3, "sim_data", once(_raise))), (20, 4), {}, None, None),
    "a core step empties the sequence": lambda: (
        lambda: _loop_program(Play(5)), (20, 4),
        {"process_event": once(lambda core: _sequence().clear())}, None, None),
    "a core step empties the trigger line": lambda: (
        lambda: _loop_program(Play(5)), (20, 4),
        {"_time_to_next_trig": lambda core, clock: core.trig_line.clear()}, None, None),
    "a core step extends the sequence": lambda: (
        lambda: _loop_program(Play(5)), (20, 4),
        {"process_event": lambda core: _sequence().append(Play(2))}, None, None),
    "a core step raises": lambda: (
        lambda: _loop_program(Play(5)), (20, 4), {"process_event": once(_raise)}, None, None),
}


def _hooked(base, hooks):
    """`base` with each hooked method running its hook, then the base's own."""
    def wrap(name, hook):
        def method(self, *args):
            hook(self, *args)
            return getattr(base, name)(self, *args)
        return method
    return type(base.__name__, (base,), {name: wrap(name, hook) for name, hook in hooks.items()})


def replay(core_class, wrapper_class, case, cases=RUN_CASES):
    make, trig, hooks, setup, on_compare, *wrapper_setup = cases[case]()
    NOW.on_compare = on_compare or (lambda t: None)
    k = Kernel(make())
    sim = NOW.sim = WaveTimingSimulator(k)
    sim.velkc = _hooked(core_class, hooks)(sim)
    seen, out = [], io.StringIO()
    with contextlib.redirect_stdout(out):
        sim.analyze()
        sim.velkc.trig(*trig)
        if setup:
            setup(sim.velkc)
        w = NOW.wrapper = wrapper_class(sim.velkc.run())
        for setup_wrapper in wrapper_setup:
            setup_wrapper(w)
        for start, stop, step in [(0, 7, 1), (3, 40, 2), (0, 90, 3), (50, 300, 1), (0, 10**4, 7)]:
            try:
                r = w[start:stop:step]
                seen.append((r.dtype, r.tolist()))
            except Exception as e:  # noqa: BLE001 - compared like any result
                seen.append((type(e), str(e)))
    core = sim.velkc
    seen.append((out.getvalue(), core.clock_count, core.current_pointer, core.idle,
                 [int(t) for t in core.trig_line], len(core.sequence), dict(w.wave_cache).keys(),
                 w.wave_pointer))
    return seen


@pytest.mark.parametrize("case", list(RUN_CASES))
def test_changes_made_during_a_simulation_are_met_as_the_python_statement_meets_them(case):
    native = replay(FakeVELKCCore, WaveTimingWrapper, case)
    assert native == replay(ReferenceCore, ReferenceWrapper, case)


# ---------------------------------------------------------------------------
# Code that runs inside a read: dict keys of another type, user numbers and
# finalizers.  A dict lookup compares the looked-up key with every key of
# the same hash it meets before its own entry, through that key's __eq__;
# the Python-level statements read each attribute where they name it, so
# that code runs once per read, and what it changes is seen from the next
# read on.


class Collide:
    """A dict key of another type that hashes like `like`: each comparison
    runs `act` (not from inside itself) and answers `answer`."""

    def __init__(self, like, act, answer=False):
        self.like, self.act, self.answer = like, act, answer
        self.armed = self.busy = False

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        if self.armed and not self.busy:
            self.busy = True
            try:
                self.act()
            finally:
                self.busy = False
        return self.answer


def plant(d, like, act, answer=False, value=0):
    """A Collide key in d where a lookup of `like` meets it before like's own
    entry (if any), armed once it is in place."""
    key = Collide(like, act, answer)
    if like in d:
        kept = d.pop(like)
        d[key] = value
        d[like] = kept
    else:
        d[key] = value
    key.armed = True


class SpanCollide(tuple):
    """A span key (t0, t1) of the wave cache that hashes like the span `like`:
    its first comparison with a key of that hash runs `act`."""

    def __new__(cls, span, like, act):
        self = super().__new__(cls, span)
        self.like, self.act = like, once(lambda: act(self))
        return self

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        self.act()
        return tuple.__eq__(self, other)


def _core():
    return NOW.sim.velkc


def _grow_line(base):
    """Appends a time to the trigger line while it is short."""
    return lambda *args: len(_line()) < 12 and _line().append(base + 7 * len(_line()))


def _add_to_core(name, step):
    return lambda *args: setattr(_core(), name, getattr(_core(), name) + step)


def _moved_pointer(*args):
    _core().current_pointer += 1


class Period(int):
    """A trigger spacing whose product runs `NOW.on_number`."""

    def __mul__(self, k):
        NOW.on_number()
        return int(self) * k


class Count(int):
    """A trigger count whose comparison runs `NOW.on_number`."""

    def __eq__(self, other):
        NOW.on_number()
        return int(self) == other

    __hash__ = int.__hash__


class Length(int):
    """A duration whose sum with a time runs `NOW.on_number`."""

    def __radd__(self, other):
        NOW.on_number()
        return other + int(self)


class Measured(Play):
    """A play whose duration is a Length."""

    @property
    def duration(self):
        return Length(len(self.wave.waveform))


class Doomed(int):
    """A trigger time whose finalizer runs `NOW.on_del`."""

    def __del__(self):
        NOW.on_del()


def _numbers(on_number, program=lambda: _loop_program(Play(5)), setup=None):
    NOW.on_number = on_number
    return program, (20, 6), {}, setup, None


def _planted(where, like, act, answer=False, value=0):
    """A case whose setup plants a Collide key in the core's instance dict
    (where="core") or the wrapper's (where="wrapper")."""
    def setup(obj):
        plant(obj.__dict__, like, act, answer, value)
    if where == "core":
        return lambda: _loop_program(Play(5)), (20, 6), {}, setup, None
    return lambda: _loop_program(Play(5)), (20, 6), {}, None, None, setup


def _cached_span(like, act):
    """A case whose wave cache holds a SpanCollide (-10, -9) from the start:
    the spans the pull stores come after it."""
    def setup(w):
        w.wave_cache[SpanCollide((-10, -9), like, act)] = np.zeros(1)
    return lambda: _loop_program(Play(5)), (20, 4), {}, None, None, setup


def _replace_spans(key):
    cache = NOW.wrapper.wave_cache
    del cache[key]
    cache[(5, 19)] = np.arange(14.0) + 0.5  # a span no store made, over others


def _drop_index(key):
    """Runs the callback that drops the wrapper's span index when the wrapper
    goes (the Python-level wrapper has none)."""
    for ref in weakref.getweakrefs(NOW.wrapper):
        if ref.__callback__ is not None:
            ref.__callback__(ref)


def _doomed_line():
    NOW.on_del = once(_add_to_core("clock_count", 1))
    calls = []

    def second_play_replaces_the_line(ir):
        calls.append(1)
        if len(calls) == 2:  # after a scan has passed the line's first time
            _core().trig_line = [100, 200]
    return (lambda: _loop_program(Play(5, "sim_data", second_play_replaces_the_line)), (20, 0), {},
            lambda core: core.trig_line.extend([0, 30, Doomed(90)]), None)


# name: a maker of what RUN_CASES' makers give, and optionally a setup of the
# wrapper
INSIDE_CASES = {
    # keys of the core's instance dict
    "a key like trig_line's grows the line at each comparison": lambda: _planted(
        "core", "trig_line", _grow_line(100)),
    "a key like trig_period's changes the spacing at each comparison": lambda: _planted(
        "core", "trig_period", _add_to_core("trig_period", 1)),
    "a key like trig_line's puts a shorter line in place": lambda: _planted(
        "core", "trig_line",
        lambda: len(_line()) >= 2 and setattr(_core(), "trig_line", _line()[1:])),
    "a key like trig_line's changes the request": lambda: _planted(
        "core", "trig_line", once(lambda: setattr(_core(), "trig_num", 2))),
    "a key like jump_target's puts a shorter sequence in place": lambda: _planted(
        "core", "jump_target", once(lambda: setattr(_core(), "sequence", _sequence()[:3]))),
    "a key like process_event's is an entry of its own": lambda: _planted(
        "core", "process_event", _grow_line(300), answer=True,
        value=lambda: type(_core()).process_event(_core())),
    "a key like _time_to_next_trig's moves the clock": lambda: _planted(
        "core", "_time_to_next_trig", _add_to_core("clock_count", 1)),
    "a core step moves the pointer": lambda: (
        lambda: _loop_program(Play(5)), (20, 4),
        {"process_event": lambda core: core.current_pointer == 2 and _moved_pointer()}, None, None),
    # keys of the wrapper's instance dict
    "a key like _from_cache's is an entry of its own": lambda: _planted(
        "wrapper", "_from_cache", _grow_line(500), answer=True,
        value=lambda start, stop: reference_from_cache(NOW.wrapper.wave_cache, start, stop)),
    "a key like wave_cache's puts a smaller cache in place": lambda: _planted(
        "wrapper", "wave_cache",
        lambda: len(NOW.wrapper.wave_cache) > 2 and setattr(
            NOW.wrapper, "wave_cache", dict(list(NOW.wrapper.wave_cache.items())[1:]))),
    # keys of the wave cache
    "a span key like a stored span's replaces spans": lambda: _cached_span((20, 25), _replace_spans),
    "a span key like a stored span's grows the trigger line": lambda: _cached_span(
        (20, 25), _grow_line(700)),
    "a span key like a stored span's puts a new cache in place": lambda: _cached_span(
        (20, 25), lambda key: setattr(NOW.wrapper, "wave_cache", {})),
    "a span key like a stored span's drops the wrapper's span index": lambda: _cached_span(
        (20, 25), _drop_index),
    # numbers of the caller's own types
    "a spacing whose product grows the line": lambda: _numbers(
        _grow_line(900), setup=lambda core: setattr(core, "trig_period", Period(20))),
    "a spacing whose product puts a new line in place": lambda: _numbers(
        lambda: setattr(_core(), "trig_line", list(_line())),
        setup=lambda core: setattr(core, "trig_period", Period(20))),
    "a count whose comparison changes the request": lambda: _numbers(
        once(lambda: setattr(_core(), "trig_num", 2)),
        setup=lambda core: setattr(core, "trig_num", Count(6))),
    "a duration whose sum grows the line": lambda: _numbers(
        _grow_line(1100), program=lambda: _loop_program(Measured(5))),
    "a duration whose sum puts a shorter line in place": lambda: _numbers(
        lambda: setattr(_core(), "trig_line", _line()[1:]), program=lambda: _loop_program(Measured(5))),
    # finalizers
    "a time's finalizer, run as a new line replaces the old, moves the clock": _doomed_line,
}


class FullLookups:
    """Every attribute read and write of the Python-level reference through
    the generic protocol's full dict lookup.  From 3.12 the interpreter
    serves a repeated `self.name` from a hint into the instance dict (an
    optimisation that skips the keys a full lookup compares on the way); the
    native path makes the full lookup at every read, as the language's rule
    and the unspecialised interpreter do."""

    def __getattribute__(self, name):
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        object.__setattr__(self, name, value)


class FullCore(FullLookups, ReferenceCore):
    pass


class FullWrapper(FullLookups, ReferenceWrapper):
    pass


@pytest.mark.parametrize("case", list(INSIDE_CASES))
def test_code_run_inside_a_read_is_met_as_the_python_statement_meets_it(case):
    native = replay(FakeVELKCCore, WaveTimingWrapper, case, INSIDE_CASES)
    assert native == replay(FullCore, FullWrapper, case, INSIDE_CASES)


class DyingWait(test_simulator_native.IRWaitPoints):
    """The synthetic wait of a run, with a finalizer that runs `NOW.on_del`."""

    def __del__(self):
        NOW.on_del()


def test_a_synthetic_wait_is_let_go_where_the_python_statement_lets_it_go(monkeypatch):
    # The run's `ir` holds a wait until the next action is read, and the
    # pull's `ir` until the next action is pulled: the finalizer moves the
    # pointer once the play after the wait has been yielded.
    for module in (_simulator, test_simulator_native):
        monkeypatch.setattr(module, "IRWaitPoints", DyingWait)
    cases = {"wait": lambda: (lambda: _loop_program(Play(5), Play(3)), (20, 4), {}, None, None)}

    def run(core, wrapper):
        NOW.on_del = once(_moved_pointer)
        return replay(core, wrapper, "wait", cases)
    assert run(FakeVELKCCore, WaveTimingWrapper) == run(FullCore, FullWrapper)


def test_the_module_s_numpy_is_read_where_the_statement_reads_it(monkeypatch):
    # np.zeros(n, dtype=np.uint32) reads the module's np twice: a stand-in
    # that puts numpy back on its first read is gone by the second (the
    # module's name held its last reference)
    seen = []

    class StandIn:
        def __getattr__(self, name):
            seen.append(name)
            _simulator.np = np
            return getattr(np, name)

    monkeypatch.setattr(_simulator, "np", StandIn())
    core = FakeVELKCCore(None)
    assert seen == ["zeros"]
    assert (core.cache.dtype, core.cache.shape, core.registers.shape) == (np.uint32, (10240,), (16,))


# ---------------------------------------------------------------------------
# analyze


class Disguised:
    """An object of no IR class whose class check runs `hook`."""

    def __init__(self, hook):
        self.hook = hook

    @property
    def __class__(self):
        self.hook(self)
        return Disguised


class Actions(list):
    """An action list whose append runs `hook`."""

    def __init__(self, hook):
        super().__init__()
        self.hook = hook

    def append(self, item):
        super().append(item)
        self.hook(self)


ANALYZE_CASES = {
    "a class check empties the program": lambda k: (
        [Play(1), Disguised(lambda o: k.instruction_list.clear()), Play(2)], None),
    "a class check extends the program": lambda k: (
        [Disguised(once(lambda o: k.instruction_list.extend([Play(3), Play(4)]))), Play(1)], None),
    "a class check replaces the program": lambda k: (
        [Disguised(lambda o: setattr(k, "instruction_list", [Play(9)])), Play(1)], None),
    "an append empties the program": lambda k: (
        [Play(1), Play(2), Play(3)], Actions(lambda a: k.instruction_list.clear())),
    "a class check raises": lambda k: ([Play(1), Disguised(_raise)], None),
}


@pytest.mark.parametrize("case", list(ANALYZE_CASES))
def test_analyze_meets_changes_to_the_program_as_the_python_statement_does(case):
    def run(analyze):
        k = Kernel()
        k.instruction_list, actions = ANALYZE_CASES[case](k)
        sim = WaveTimingSimulator(k)
        if actions is not None:
            sim.actions = actions
        try:
            analyze(sim)
        except Raising as e:
            return "raised", str(e)
        return [ir.wave.waveform.size for ir in sim.actions]

    def statement(sim):
        for ir in sim.kernel.instruction_list:
            if isinstance(ir, SimulationIR):
                sim.actions.append(ir)

    assert run(WaveTimingSimulator.analyze) == run(statement)


# ---------------------------------------------------------------------------
# Abi.compile


class PythonLevel(Abi):
    """Abi.compile through the Python-level protocol, line by line."""


@pytest.fixture
def assembler_state(monkeypatch):
    """Restores the process-wide tables after a case, and between its runs."""
    saved = (dict(Abi.abi_map), Abi.jump_symbol, list(Abi.header_instructions))
    monkeypatch.setattr(AddAbi, "op_code", AddAbi.op_code)

    def restore():
        Abi.abi_map.clear()
        Abi.abi_map.update(saved[0])
        Abi.jump_symbol = saved[1]
        Abi.header_instructions[:] = saved[2]
        AddAbi.op_code = 0xAA
    yield restore
    restore()


def _user_line(mnemonic, init=None, pack=None):
    """Registers a one-word instruction class whose `_init` and `bytes()`
    run the given hooks."""
    def _init(self, *args, **kwargs):
        if init:
            init()

    def __bytes__(self):
        if pack:
            pack()
        return b"\x07" * 8

    type(mnemonic, (NopAbi,), {"mnemonic": mnemonic, "_init": _init, "__bytes__": __bytes__})


class Lines(str):
    """A program text whose lines are a list that the case can reach."""

    def __radd__(self, head):
        return Lines(str.__add__(head, self))

    def replace(self, old, new):
        return Lines(str.replace(self, old, new))

    def split(self, sep):
        NOW.lines = str.split(self, sep)
        return NOW.lines


COMPILE_CASES = {
    "an instruction empties the registry": lambda: (
        _user_line("hostile", init=lambda: Abi.abi_map.clear()), "nop\nhostile\nnop"),
    "an instruction extends the header": lambda: (
        _user_line("hostile", init=lambda: Abi.header_instructions.append("nop")),
        "hostile\njali $1\nnop"),
    "an instruction replaces the symbol table": lambda: (
        _user_line("hostile", init=lambda: setattr(Abi, "jump_symbol", {})),
        ".a\nhostile\njali .a\njali $0"),
    "packing empties the symbol table": lambda: (
        _user_line("hostile", pack=lambda: Abi.jump_symbol.clear()), ".a\nnop\nhostile\njali .a"),
    "packing changes an instruction class": lambda: (
        _user_line("hostile", pack=lambda: setattr(AddAbi, "op_code", 0x11)),
        "add %A1 %A2 %A3\nhostile\nadd %A1 %A2 %A3"),
    "packing raises": lambda: (_user_line("hostile", pack=_raise), "nop\nhostile\nnop"),
    "an instruction empties the lines being read": lambda: (
        _user_line("hostile", init=lambda: NOW.lines.clear()), Lines("nop\nhostile\nstop\nstop")),
    "an instruction extends the lines being read": lambda: (
        _user_line("hostile", init=once(lambda: NOW.lines.append("stop"))), Lines("hostile\nnop")),
}


@pytest.mark.parametrize("case", list(COMPILE_CASES))
def test_compile_meets_changes_made_while_it_runs_as_the_python_level_compile(case, assembler_state):
    def run(compile):
        assembler_state()
        _, program = COMPILE_CASES[case]()
        try:
            return compile(program)
        except Exception as e:  # noqa: BLE001 - compared like any result
            return type(e), str(e)

    assert run(Abi.compile) == run(PythonLevel.compile)


# ---------------------------------------------------------------------------
# Caller code that enters the same walk again, without end

_CYCLE_SETUP = """
    import sys
    from velkdriver.compiler.assembler import Abi, NopAbi
    from velkdriver.orvane._ir import IRPlaceholder
    from velkdriver.orvane._simulator import FakeVELKCCore, WaveTimingSimulator, WaveTimingWrapper
    from velkdriver.orvane.kernel import Kernel

    def endless_core():
        core = Core(None)
        core.reset([IRPlaceholder()])
        return next(core.run(), None)

    class Core(FakeVELKCCore):
        def process_event(self):
            endless_core()

    def analyze():
        kernel = Kernel()
        kernel.instruction_list = Program()
        WaveTimingSimulator(kernel).analyze()

    class Program:
        def __iter__(self):
            analyze()
            return iter([])

    class Source:
        def __iter__(self):
            return self

        def __next__(self):
            return WaveTimingWrapper(Source())[0:1]

    class Cycle(NopAbi):
        mnemonic = "cycle"

        def _init(self, *args, **kwargs):
            if MODE == "compile":
                Abi.compile("cycle")
            elif MODE == "parse":
                Abi.parse("cycle")
            elif MODE == "init":
                Cycle()

        def _raw(self):
            return self.raw

    sys.setrecursionlimit(100000)  # deeper than the C stack holds native levels
    try:
        {
            "compile": lambda: Abi.compile("cycle"),
            "parse": lambda: Abi.parse("cycle"),
            "init": Cycle,
            "raw": lambda: Cycle(MODE).raw,
            "run": endless_core,
            "analyze": analyze,
            "slicing": lambda: WaveTimingWrapper(Source())[0:1],
        }[MODE]()
    except RecursionError:
        print("RecursionError")
"""


@pytest.mark.parametrize("mode", ["compile", "parse", "init", "raw", "run", "analyze", "slicing"])
def test_a_hook_that_enters_the_walk_again_ends_in_recursion_error(run_python, mode):
    out = run_python(f"MODE = {mode!r}\n" + textwrap.dedent(_CYCLE_SETUP))
    assert out.splitlines()[-1] == "RecursionError"
