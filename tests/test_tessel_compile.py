"""Wave programming interface: compiling and listing channel programs, the
if/else and loop layouts, and the command path from a recording to memory
images."""
import contextlib
import copy
import copyreg
import gc
import inspect
import io
import json
import numbers
import random
import struct

import numpy as np
import pytest

from velkdriver.compiler import tessel
from velkdriver.compiler.tessel import (
    Assembler, InsChannel, InsElse, InsIF, InsLoop, InstructionQ, QInsEnd, QInsJump, QInsJumpWithReg, QInsMov,
    QInsPlaceholder, QInsPlayZero, QInsWait, VELKCommand,
)

CODES = {
    "QInsWait": "W", "QInsWaitTrig": "T", "QInsEnd": "E", "QInsPlaceholder": "P", "QInsJump": "J",
    "QInsJumpWithReg": "JR", "QInsJumpWithJudge": "JJ", "QInsPlayWave": "PW", "QInsPlayZero": "Z",
    "QInsCapture": "C", "QInsFrame": "F", "QInsEnvelop": "EV", "QInsIncPhase": "IP", "QInsResetF": "R",
}


def layout(cmds):
    """The commands as short codes: "M=" and "M+" for the two register moves."""
    return " ".join(f"M{c.type}" if type(c) is QInsMov else CODES[type(c).__name__] for c in cmds)


def target_index(cmds, jump):
    return [c.tag for c in cmds].index(jump.target)


def run(cmds, judge=0):
    """Executes a compiled list the way the instrument steps through it; the
    tags of the plays, in the order they run."""
    index = {c.tag: i for i, c in enumerate(cmds)}
    regs, played, pc = {}, [], 0
    for _ in range(10000):
        c = cmds[pc]
        pc += 1
        kind = type(c).__name__
        if kind == "QInsEnd":
            return played
        if kind == "QInsMov":
            regs[c.reg] = c.value + (regs.get(c.reg, 0) if c.type == "+" else 0)
        elif kind == "QInsJump":
            pc = index[c.target]
        elif kind == "QInsJumpWithReg" and regs.get(c.reg) == c.value:
            pc = index[c.target]
        elif kind == "QInsJumpWithJudge" and judge & c.mask == c.value:
            pc = index[c.target]
        elif kind in ("QInsPlayZero", "QInsPlayWave"):
            played.append(c.tag)
    raise AssertionError("the program does not end")


# ---------------------------------------------------------------------------
# Compiling a channel


def test_an_empty_channel(ch):
    cmds = ch.compile()
    assert layout(cmds) == "W E"
    assert ch.i_set == cmds and all(a is b for a, b in zip(ch.i_set, cmds))
    assert ch.length == 2 and ch.last_ins is cmds[1]


def test_definitions_come_first_in_index_order(ch):
    f2 = ch.ins_frame(2e8, 2)
    f0 = ch.ins_frame(1e8, 0)
    e1 = ch.ins_envelope(np.ones(4), 1)
    cmds = ch.compile()
    assert layout(cmds) == "F F EV W E"
    assert cmds[0] is f0.format() and cmds[1] is f2.format() and cmds[2] is e1.format()


@pytest.mark.parametrize("record, appended, grows", [
    (lambda ch: ch.wait(), "E", 1),
    (lambda ch: ch.end(), "", 0),
    (lambda ch: ch.play_zero(1e-7), "W E", 2),
    (lambda ch: ch.wait_for_trigger(), "W E", 2),
    (lambda ch: ch.ins_loop(2), "E", 2),  # a loop ends in two waits: the end gets its own
    (lambda ch: ch.ins_if("FREQ_0 == 1"), "W E", 2),
])
def test_closing(ch, record, appended, grows):
    record(ch)
    before = ch.length
    recorded_codes = layout(ch._compile())
    cmds = ch.compile()
    kept = [code for code in recorded_codes.split() if code != "P"]
    assert layout(cmds) == " ".join(kept + appended.split())
    assert ch.length == before + grows
    n = len(appended.split())
    assert all(a is b for a, b in zip(cmds[len(cmds) - n:], ch.i_set[len(ch.i_set) - n:]))


def test_compiling_again(ch):
    play = ch.play_zero(1e-7)
    first = ch.compile()
    assert layout(first) == "Z W E" and first[0] is not play and first[0].tag == play.tag
    assert first[1] is ch.i_set[1] and first[2] is ch.i_set[2]
    second = ch.compile()
    assert [c.tag for c in second] == [c.tag for c in first]
    assert not any(a is b for a, b in zip(first, second)) and ch.length == 3


def test_a_loop_recorded_last_compiles_one_wait_more_each_time(ch):
    ch.ins_loop(2).play_zero(1e-7)
    assert layout(ch.compile()) == "M= Z M+ W JR W W J W W E"
    # The queue now holds the loop, the wait that end() put before the end, and the end.
    assert layout(ch.compile()) == "M= Z M+ W JR W W J W W W E"
    assert layout(ch.compile()) == "M= Z M+ W JR W W J W W W E"


def test_recording_after_a_compile(ch):
    ch.play_zero(1e-7)
    first = ch.compile()
    trig = ch.wait_for_trigger()
    second = ch.compile()
    assert layout(second) == "Z W E T W E"
    assert [c.tag for c in second[:3]] == [c.tag for c in first] and second[3] is not trig
    assert second[4] is ch.i_set[-2] and second[5] is ch.i_set[-1]


def test_compiled_commands_are_shallow_copies(ch):
    f = ch.ins_frame(1e8)
    mov = ch.ins_variable("a", 3)
    mov.note = "kept"
    play = ch.play_wave(f * ch.ins_envelope(np.ones(64)), 0.5)
    cmds = ch.compile()
    copies = {c.tag: c for c in cmds}
    for original in (mov, play):
        dup = copies[original.tag]
        assert type(dup) is type(original) and dup is not original and vars(dup) == vars(original)
        assert list(vars(dup)) == list(vars(original))
    assert copies[mov.tag].type2head is mov.type2head and copies[mov.tag].note == "kept"
    copies[play.tag].amp = 2.0
    play.attach_phase = 1.0
    assert (play.amp, copies[play.tag].attach_phase) == (0.5, 0)
    assert cmds[0] is f.format()


def test_definitions_follow_the_handles(ch):
    f = ch.ins_frame(1e8)
    f.freq = 2e8
    first = ch.compile()
    f.freq = 3e8
    second = ch.compile()
    assert [c.freq for c in first if c.tag == f.tag] == [2e8]
    assert [c.freq for c in second if c.tag == f.tag] == [3e8]


def test_nested_bodies_compile_through_their_own_method(ch):
    class Custom(InstructionQ):
        def _compile(self):
            return [QInsPlayZero(tag="z", width=1e-8)]

    ch._append_ins(Custom())
    assert [c.tag for c in ch.compile()][:1] == ["z"]


def test_errors_stop_the_compile_before_the_closing(ch):
    class Broken(InstructionQ):
        def _compile(self):
            raise KeyError("broken")

    ch.play_zero(1e-7)
    ch._append_ins(Broken())
    with pytest.raises(KeyError):
        ch.compile()
    assert ch.length == 2


# ---------------------------------------------------------------------------
# Placeholders


def test_a_jump_to_adjacent_placeholders(ch):
    ch._append_ins(QInsJump(tag="j1", target="p1"))
    ch._append_ins(QInsJump(tag="j2", target="p2"))
    ch._append_ins(QInsPlaceholder(tag="p1"))
    ch._append_ins(QInsPlaceholder(tag="p2"))
    ch.play_zero(1e-8)
    cmds = ch.compile()
    assert layout(cmds) == "J J Z W E"
    assert cmds[0].target == cmds[1].target == cmds[2].tag


def resolve_by_rescans(cmds):
    """Placeholder removal as a rescan of the whole list per placeholder."""
    out = []
    for i, c in enumerate(cmds):
        if not isinstance(c, QInsPlaceholder):
            out.append(c)
            continue
        f, t = c.tag, cmds[i + 1].tag
        for other in cmds:
            if hasattr(other, "target") and other.target == f:
                other.target = t
    return out


def random_recording(rng):
    """Commands with placeholders in runs, jumps to them from before and
    after, a few tags shared on purpose, and targets of other types."""
    tags = [f"t{i}" for i in range(8)] + [5, 5.0, None]
    items = []
    for i in range(rng.randrange(1, 25)):
        r = rng.random()
        if r < 0.35:
            items.append(QInsPlaceholder(tag=rng.choice(tags)))
        elif r < 0.7:
            items.append(QInsJump(tag=rng.choice(tags), target=rng.choice(tags)))
        elif r < 0.8:
            items.append(QInsJumpWithReg(tag=f"r{i}", reg=0, value=1, target=rng.choice(tags)))
        else:
            items.append(QInsWait(tag=rng.choice(tags)))
    items.append(QInsEnd(tag=rng.choice(tags)))
    return items


@pytest.mark.parametrize("seed", range(300))
def test_placeholder_removal_equals_the_rescans(seed):
    items = random_recording(random.Random(seed))
    ch = InsChannel()
    for item in items:
        ch._append_ins(item)
    expected = resolve_by_rescans([copy.copy(c) for c in items])
    got = ch.compile()
    assert [(type(c), vars(c)) for c in got] == [(type(c), vars(c)) for c in expected]


# ---------------------------------------------------------------------------
# If/else layouts


@pytest.mark.parametrize("if_body, else_body, expected", [
    (1, None, "W JJ W W W W W W J W W Z P"),
    (0, None, "W JJ W W W W W W J W W P"),
    (0, 0, "W JJ W W W W W W J W W P"),
    (2, 1, "W JJ W W Z W W W J W W Z Z P"),
    (1, 3, "W JJ W W Z Z Z W J W W Z P"),
    (1, 4, "W JJ W W Z Z Z Z W J W W Z P"),
])
def test_if_layouts(ch, if_body, else_body, expected):
    body = ch.ins_if("FREQ_0 == 1")
    for _ in range(if_body):
        body.play_zero(1e-7)
    if else_body is not None:
        other = ch.ins_else()
        for _ in range(else_body):
            other.play_zero(2e-7)
    cmds = body._compile()
    assert layout(cmds) == expected
    assert cmds[1] is body.key_ins
    assert target_index(cmds, cmds[1]) == len(cmds) - 1 - if_body
    jump = cmds[len(cmds) - 4 - if_body]
    assert type(jump) is QInsJump and target_index(cmds, jump) == len(cmds) - 1
    assert [c.tag for c in cmds if type(c) is QInsPlayZero] == (
        [c.tag for c in body.ins_else.i_set] if else_body else []) + [c.tag for c in body.i_set]


def test_an_if_structure_recorded_last(ch):
    ch.ins_variable("a", 1)
    body = ch.ins_if("a == 1")
    body.play_zero(1e-7)
    cmds = ch.compile()
    assert layout(cmds) == "M= W JR W W W W W W J W W Z W E"
    assert target_index(cmds, cmds[2]) == 12 and target_index(cmds, cmds[9]) == 13


def test_the_condition_jump_is_the_body_s_own(ch):
    body = ch.ins_if("FREQ_0 == 1")
    first = ch.compile()
    second = ch.compile()
    assert first[1] is second[1] is body.key_ins
    assert body.key_ins.target == second[target_index(second, body.key_ins)].tag


def test_nested_if_structures_end_together(ch):
    outer = ch.ins_if("FREQ_0 == 1")
    outer.play_zero(1e-7)
    inner = outer.ins_if("FREQ_1 == 1")
    inner.play_zero(2e-7)
    after = ch.play_zero(3e-7)
    cmds = ch.compile()
    assert "P" not in layout(cmds)
    jumps = [c for c in cmds if type(c).__name__ in ("QInsJump", "QInsJumpWithJudge")]
    ends = [cmds[target_index(cmds, j)].tag for j in jumps]
    assert ends.count(after.tag) == 2  # both jumps over an if body land after the outer structure


@pytest.mark.parametrize("judge, played", [(0, ["else"]), (1, ["if"]), (2, ["else"]), (3, ["if"])])
def test_if_else_runs_one_body(ch, judge, played):
    body = ch.ins_if("FREQ_0 == 1")
    body.play_zero(1e-7).tag = "if"
    ch.ins_else().play_zero(1e-7).tag = "else"
    ch.play_zero(1e-7).tag = "after"
    assert run(ch.compile(), judge) == played + ["after"]


@pytest.mark.parametrize("value, played", [(1, ["if"]), (2, [])])
def test_a_register_condition_runs(ch, value, played):
    ch.ins_variable("a", value)
    ch.ins_if("a == 1").play_zero(1e-7).tag = "if"
    assert run(ch.compile()) == played


# ---------------------------------------------------------------------------
# Loop layouts


def test_loop_layout(ch):
    loop = ch.ins_loop(3)
    c1, c2 = loop.play_zero(1e-7), loop.play_zero(2e-7)
    cmds = loop._compile()
    assert layout(cmds) == "M= Z Z M+ W JR W W J P W W"
    init, inc, exit_jump, back = cmds[0], cmds[3], cmds[5], cmds[8]
    assert (init.value, inc.value, exit_jump.value) == (0, 1, 3)
    assert init.reg == inc.reg == exit_jump.reg == 0
    assert target_index(cmds, exit_jump) == 9 and back.target == c1.tag
    compiled = ch.compile()
    assert layout(compiled) == "M= Z Z M+ W JR W W J W W E"
    assert target_index(compiled, compiled[5]) == 9


def test_an_empty_loop(ch):
    cmds = ch.ins_loop(2)._compile()
    assert layout(cmds) == "M= M+ W JR W W J P W W" and cmds[6].target == cmds[1].tag


def test_loop_counters_take_registers_at_the_first_compile(ch):
    first = ch.ins_loop(2)
    ch.ins_variable("a", 1)
    ch.ins_variable("b", 1)
    second = ch.ins_loop(2)
    assert ch.symbol_set == {"a": 0, "b": 1}
    regs = [c.reg for c in ch.compile() if type(c) is QInsJumpWithReg]
    assert regs == [2, 3] and ch.symbol_set == {"a": 0, "b": 1, first.var: 2, second.var: 3}
    assert [c.reg for c in ch.compile() if type(c) is QInsJumpWithReg] == [2, 3]


def test_a_loop_takes_the_seventeenth_register(ch):
    for i in range(16):
        ch.ins_variable(f"v{i}", i)
    ch.ins_loop(2)
    before = ch.length
    with pytest.raises(RuntimeError, match="Up to 16 variables can be configured"):
        ch.compile()
    assert ch.length == before


@pytest.mark.parametrize("times", [0, -3, 0.5])
def test_a_loop_count_below_one_is_refused_when_compiled(ch, times):
    loop = ch.ins_loop(2)
    loop.ins_loop(2)
    loop.times = times
    before = ch.length
    with pytest.raises(ValueError) as info:
        ch.compile()
    assert str(info.value) == f"InsLoop times must be at least 1, not {times}"
    assert ch.symbol_set == {} and ch.length == before


@pytest.mark.parametrize("outer, inner, runs", [(3, 2, 6), (1, 1, 1), (2, 5, 10)])
def test_nested_loops_run_the_product(ch, outer, inner, runs):
    body = ch.ins_loop(outer)
    with body:
        nested = body.ins_loop(inner)
        with nested:
            nested.play_zero(1e-7)
    assert run(ch.compile()).count(nested.i_set[0].tag) == runs


def test_a_loop_runs_its_count(ch):
    with ch.ins_loop(4) as loop:
        loop.play_zero(1e-7).tag = "body"
    loop.times = 7  # read when compiled
    assert run(ch.compile()) == ["body"] * 7


# ---------------------------------------------------------------------------
# The walk against a Python statement of it


def statement_of(item):
    """The Python statement that item._compile() runs when that call reaches
    one of the interface's own bodies; None for any other _compile."""
    if type(item).__getattribute__ is not object.__getattribute__:
        return None
    found = inspect.getattr_static(item, "_compile", None)
    for cls, statement in ((InstructionQ, flatten_statement), (InsIF, if_statement), (InsLoop, loop_statement)):
        if found is cls.__dict__["_compile"]:
            return statement
    return None


def compile_statement(item):
    statement = statement_of(item)
    return statement(item) if statement else item._compile()


def flatten_statement(queue):
    out = []
    for item in queue.i_set:
        if isinstance(item, InstructionQ):
            out.extend(compile_statement(item))
        else:
            out.append(copy.copy(item))
    return out


def if_statement(body):
    def wait():
        return QInsWait(tag=body.generate_tag)

    taken = flatten_statement(body)
    others = []
    if isinstance(body.ins_else, InsElse):
        others.extend(compile_statement(body.ins_else))
    while len(others) < 3:
        others.append(wait())
    end = QInsPlaceholder(tag=body.generate_tag)
    taken.append(end)
    body.key_ins.target = taken[0].tag
    over = QInsJump(tag=body.generate_tag, target=end.tag)
    return [wait(), body.key_ins, wait(), wait(), *others, wait(), over, wait(), wait(), *taken]


def loop_statement(body):
    def wait():
        return QInsWait(tag=body.generate_tag)

    times = body.times
    if isinstance(times, numbers.Real) and times < 1:
        raise ValueError(f"InsLoop times must be at least 1, not {times}")
    inner = flatten_statement(body)
    reg = body.channel._map_var(body.var)
    start = QInsMov(tag=body.generate_tag, reg=reg, value=0, type="=")
    inner.append(QInsMov(tag=body.generate_tag, reg=reg, value=1, type="+"))
    leave = QInsPlaceholder(tag=body.generate_tag)
    exit_jump = QInsJumpWithReg(tag=body.generate_tag, reg=reg, value=times, target=leave.tag)
    back = QInsJump(tag=body.generate_tag, target=inner[0].tag)
    return [start, *inner, wait(), exit_jump, wait(), wait(), back, leave, wait(), wait()]


def channel_statement(ch):
    """compile() as the written algorithm."""
    out = [ch.f_set[k].format() for k in sorted(ch.f_set)] + [ch.e_set[k].format() for k in sorted(ch.e_set)]
    out.extend(compile_statement(ch))
    if not out or not isinstance(out[-1], (QInsWait, QInsEnd)):
        out.append(ch.wait())
    if not isinstance(out[-1], QInsEnd):
        out.append(ch.end())
    return resolve_by_rescans(out)


def shape(cmds):
    """A compiled list with its fresh tags left out: kinds, the tags given
    when recording (text starting with "r"), jump targets as list positions,
    registers and values."""
    tags = [c.tag for c in cmds]
    view = []
    for c in cmds:
        target = getattr(c, "target", None)
        view.append((type(c).__name__, c.tag if str(c.tag).startswith("r") else None,
                     tags.index(target) if target in tags else target, getattr(c, "reg", None),
                     getattr(c, "value", None), getattr(c, "type", None)))
    return view


def outcome(compile_it, ch):
    """The shape of what compiling gives, or the error it raises."""
    try:
        return shape(compile_it(ch)), ch.length, sorted(ch.symbol_set.values())
    except Exception as e:  # noqa: BLE001 - compared as a value
        return type(e), str(e)


def compiling_through_the_protocol(cls):
    """A subclass whose _compile is an override that calls the inherited
    one, so that its bodies are compiled through the method protocol."""
    def _compile(self):
        return super(sub, self)._compile()

    sub = type(cls.__name__, (cls,), {"_compile": _compile})
    return sub


THROUGH = {cls: compiling_through_the_protocol(cls) for cls in (InsIF, InsElse, InsLoop, InstructionQ)}


def random_nesting(rng, through):
    """A channel with bodies nested up to five deep: if bodies with and
    without else bodies, loops, plain queues, some of them (when `through`
    is set) of classes that compile through the method protocol."""
    ch = InsChannel()
    loops = [0]
    names = iter(f"r{i}" for i in range(10**6))

    def cls(plain):
        return THROUGH[plain] if through and rng.random() < 0.5 else plain

    def fill(body, depth):
        for _ in range(rng.randrange(0, 4)):
            r = rng.random()
            if depth < 5 and r < 0.2:
                inner = cls(InsIF).from_channel(ch)
                inner.formula = f"FREQ_{rng.randrange(6)} == 1"
                body._append_ins(inner)
                fill(inner, depth + 1)
                if rng.random() < 0.5:
                    other = cls(InsElse).from_channel(ch)
                    inner.ins_else, other._if = other, inner
                    fill(other, depth + 1)
            elif depth < 5 and r < 0.35 and loops[0] < 12:
                loops[0] += 1
                inner = cls(InsLoop).from_channel(ch)
                inner.times = rng.randrange(1, 4)
                body._append_ins(inner)
                fill(inner, depth + 1)
            elif depth < 5 and r < 0.45:
                inner = cls(InstructionQ)()
                body._append_ins(inner)
                fill(inner, depth + 1)
            elif r < 0.55:
                body._append_ins(QInsPlaceholder(tag=next(names)))
            else:
                body._append_ins(QInsPlayZero(tag=next(names), width=1e-8))

    fill(ch, 0)
    return ch


@pytest.mark.parametrize("through", [False, True])
@pytest.mark.parametrize("seed", range(60))
def test_nested_bodies_compile_as_the_written_algorithm(seed, through):
    native = outcome(InsChannel.compile, random_nesting(random.Random(seed), through))
    written = outcome(channel_statement, random_nesting(random.Random(seed), through))
    assert native == written


@pytest.mark.parametrize("enabled", [True, False])
def test_compile_and_lookup_hold_the_collector_off_and_put_it_back(ch, enabled, capsys):
    was = gc.isenabled()
    seen = []

    class Watching(QInsWait):
        def __copy__(self):
            seen.append(gc.isenabled())
            return QInsWait(tag=self.tag)

    ch._append_ins(Watching(tag="w"))
    try:
        (gc.enable if enabled else gc.disable)()
        ch.compile()
        ch.lookup()
        broken = ch.ins_loop(2)
        broken.times = 0.5  # refused when compiled
        with pytest.raises(ValueError):
            ch.compile()
        with pytest.raises(ValueError):
            ch.lookup()
        ch.i_set.remove(broken)
        assert gc.isenabled() is enabled and seen == [False] * 4
    finally:
        (gc.enable if was else gc.disable)()


# ---------------------------------------------------------------------------
# Native copies and the copy protocol


def mixed_recording():
    ch = InsChannel()
    f, e = ch.ins_frame(1e8), ch.ins_envelope(np.ones(64))
    ch.ins_variable("a", 1)
    ch.wait_for_trigger()
    ch.play_wave(f * e, 0.5)
    ch.inc_phase(f, 0.25)
    ch.ins_reset_frame("all", f)
    with ch.ins_loop(2) as loop:
        loop.play_zero(1e-7)
        loop.ins_if("a == 1").play_wave(f * e)
    ch.capture(1e-6)
    ch.end()
    return ch


def test_copies_equal_the_copy_protocol(monkeypatch):
    ch = mixed_recording()
    native = ch.compile()
    calls = []
    original = copy.copy

    def counted(x):
        calls.append(x)
        return original(x)

    monkeypatch.setattr(copy, "copy", counted)
    protocol = ch.compile()
    assert len(calls) == 10  # every recorded command, through the replaced copy.copy
    assert [type(c) for c in native] == [type(c) for c in protocol]
    # Recorded commands, definitions and the condition jump keep their tags;
    # the rest of the layouts is made anew on each compile.
    same = [(a, b) for a, b in zip(native, protocol) if a.tag == b.tag]
    assert len(same) == 13
    for a, b in same:
        assert vars(a) == vars(b) and list(vars(a)) == list(vars(b))


class CopyCounting(QInsWait):
    copies = 0

    def __copy__(self):
        CopyCounting.copies += 1
        return QInsPlayZero(tag=self.tag, width=0)


def test_records_with_their_own_copy_are_copied_their_way(ch):
    ch._append_ins(CopyCounting(tag="x"))
    cmds = ch.compile()
    assert CopyCounting.copies == 1 and layout(cmds) == "Z W E"


def test_a_patched_record_class_is_copied_through_the_protocol(ch, monkeypatch):
    ch.play_zero(1e-7)
    monkeypatch.setattr(QInsPlayZero, "__copy__", lambda self: QInsWait(tag="patched"), raising=False)
    assert ch.compile()[0].tag == "patched"


def test_the_copyreg_table_is_honoured(ch, monkeypatch):
    ch.play_zero(1e-7)
    monkeypatch.setitem(copyreg.dispatch_table, QInsPlayZero, lambda obj: (QInsWait, ("registered",)))
    assert ch.compile()[0].tag == "registered"


def test_an_instance_level_copy_hook_is_honoured(ch):
    cmd = ch.play_zero(1e-7)
    cmd.__reduce_ex__ = lambda protocol: (QInsWait, ("from the instance",))
    assert ch.compile()[0].tag == "from the instance"


def test_copies_after_a_copy_through_the_protocol(ch):
    ch._append_ins(CopyCounting(tag="x"))  # runs Python code in the middle of the walk
    play = ch.play_zero(1e-7)
    play.extra = [1]
    cmds = ch.compile()
    assert vars(cmds[1]) == vars(play) and cmds[1] is not play and cmds[1].extra is play.extra


# ---------------------------------------------------------------------------
# Listing


def expected_listing(cmds):
    return json.dumps([str(c) for c in cmds], indent=4) + "\n"


def test_lookup_prints_the_compiled_list(ch, capsys):
    play = ch.play_zero(1e-7)
    assert ch.lookup() is None
    out = capsys.readouterr().out
    wait, end = ch.i_set[1], ch.i_set[2]
    assert out == (
        "[\n"
        f"    \"QInsPlayZero(tag='{play.tag}', width=1e-07)\",\n"
        f"    \"QInsWait(tag='{wait.tag}')\",\n"
        f"    \"QInsEnd(tag='{end.tag}')\"\n"
        "]\n"
    )
    assert layout(ch.i_set) == "Z W E"


def test_lookup_escapes_text_outside_ascii(ch, capsys):
    f = ch.ins_frame(1e8)
    ch.ins_reset_frame("全部", f)
    ch.end()
    ch.lookup()
    out = capsys.readouterr().out
    assert "\\u5168\\u90e8" in out and out.isascii()
    assert out == expected_listing(ch.compile())


def test_lookup_writes_to_stdout_as_bound_at_the_call(ch):
    ch.end()
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        ch.lookup()
    assert buffer.getvalue() == expected_listing(ch.compile())


def test_lookup_encodes_with_json_dumps_as_bound_at_the_call(ch, monkeypatch, capsys):
    seen = []

    def dumps(texts, **options):
        seen.append((texts, options))
        return "listed"

    ch.end()
    ch.lookup()  # the original first
    capsys.readouterr()
    monkeypatch.setattr(json, "dumps", dumps)
    ch.lookup()
    assert capsys.readouterr().out == "listed\n"
    assert seen == [([str(c) for c in ch.compile()], {"indent": 4})]


def test_lookup_compiles_through_the_protocol(capsys):
    class Fixed(InsChannel):
        def compile(self):
            return [QInsEnd(tag="only")]

    Fixed().lookup()
    assert capsys.readouterr().out == "[\n    \"QInsEnd(tag='only')\"\n]\n"


# ---------------------------------------------------------------------------
# End to end: recording, compiling, loading and assembling


def drive_items(row, j):
    """The nine items of drive command j of a drive image row."""
    return list(struct.unpack("=BBIIHHHII8x", row[8 * j:8 * j + 8].tobytes()))


def test_a_channel_program_to_memory_images():
    ch = InsChannel()
    f = ch.ins_frame(100e6)
    e = ch.evlp_gaussian(100e-9)
    mov = ch.ins_variable("a", 3)
    trig = ch.wait_for_trigger()
    play = ch.play_wave(f * e, 0.5)
    with ch.ins_loop(2) as loop:
        again = loop.play_wave(f * e)
    capture = ch.capture(1e-6)
    cmds = ch.compile()

    assert layout(cmds) == "F EV M= T PW M= PW M+ W JR W W J W W C W E"
    assert cmds[0] is f.format() and cmds[1] is e.format()
    assert [c.tag for c in (cmds[2], cmds[3], cmds[4], cmds[6], cmds[15])] == [
        mov.tag, trig.tag, play.tag, again.tag, capture.tag]
    init, inc, exit_jump, back = cmds[5], cmds[7], cmds[9], cmds[12]
    assert (init.reg, init.value, init.type) == (1, 0, "=") and (inc.reg, inc.value, inc.type) == (1, 1, "+")
    assert (exit_jump.reg, exit_jump.value) == (1, 2)
    assert target_index(cmds, exit_jump) == 13 and target_index(cmds, back) == 6
    assert run(cmds) == [play.tag, again.tag, again.tag]

    asm = Assembler()
    asm.set_chnl_cmdq(3, cmds)
    envelopes, drive, probe = asm.assemble()
    # On the drive side the envelope definition is gone: every index after it is one less.
    queue = asm.drive_cmdq[3]
    assert layout(queue) == "F M= T PW M= PW M+ W JR W W J W W Z W E"
    row = drive[1][0]
    assert drive_items(row, 8) == [0x28, 1, 2, 12, 0, 0, 0, 0, 0]  # exit jump: register 1 equals 2 -> 12
    assert drive_items(row, 11) == [0x18, 0, 0, 5, 0, 0, 0, 0, 0]  # back jump -> the loop's play
    assert drive_items(row, 1) == [0x38, 0, 3, 0, 0, 0, 0, 0, 0]  # a = 3 on register 0
    assert not row[8 * len(queue):].any()
    assert asm.probe_list(1) == [62 * 1.6e-8]  # 1 us in whole 16 ns capture steps
    assert envelopes[1][0][16:].any() and not envelopes[1][1:].any() and probe[1].size > 0
    assert e.format().envelop is e.content and e.format().envelop_slice.stop is not None
