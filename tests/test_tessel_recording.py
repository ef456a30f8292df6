"""Wave programming interface: the recording queue, program variables,
channel programs (frames, envelopes and the body openers) and the envelope
generators."""
import functools

import numpy as np
import pytest

from velkdriver.compiler import tessel
from velkdriver.compiler.tessel import (
    Envelope, Frame, InsChannel, InsElse, InsIF, InsLoop, InstructionQ, QInsCapture, QInsEnd,
    QInsIncPhase, QInsMov, QInsPlayWave, QInsPlayZero, QInsResetF, QInsWait, QInsWaitTrig, Signal,
)


def kinds(items):
    return [type(c).__name__ for c in items]


# ---------------------------------------------------------------------------
# Queue state and bookkeeping


def test_a_new_queue():
    q = InstructionQ()
    assert vars(q) == {"i_set": [], "f_set": {}, "e_set": {}, "symbol_set": {}, "symbol_idx": -1,
                       "is_first_trig": True, "last_ins": None}
    assert list(vars(q)) == ["i_set", "f_set", "e_set", "symbol_set", "symbol_idx", "is_first_trig",
                             "last_ins"]
    assert q.length == 0 and isinstance(q, tessel.GenTagMixin)
    assert len(q.generate_tag) == 10


def test_a_new_channel():
    ch = InsChannel()
    assert list(vars(ch))[-2:] == ["if_stack", "looping"]
    assert (ch.if_stack, ch.looping) == ([], False)


@pytest.mark.parametrize("kwargs, message", [
    ({"freqs": [1e8]}, "Cannot create a new frame in the branch"),
    ({"envelopes": [np.ones(4)]}, "Cannot create a new envelope in the branch"),
    ({"freqs": iter([1e8]), "envelopes": [np.ones(4)]}, "Cannot create a new frame in the branch"),
])
def test_a_plain_queue_defines_no_frames_or_envelopes(kwargs, message):
    with pytest.raises(RuntimeError) as info:
        InstructionQ(**kwargs)
    assert str(info.value) == message
    q = InstructionQ([], ())
    for call in (lambda: q.ins_frame(1e8), lambda: q.ins_envelope(np.ones(4), 3)):
        with pytest.raises(RuntimeError, match="in the branch"):
            call()
    assert (q.f_set, q.e_set) == ({}, {})


def test_a_channel_defines_its_constructor_lists_in_order():
    contents = [np.ones(4), np.zeros(8)]
    ch = InsChannel(freqs=(1e8, 2e8), envelopes=iter(contents))
    assert list(ch.f_set) == [0, 1] and [ch.f_set[i].freq for i in (0, 1)] == [1e8, 2e8]
    assert list(ch.e_set) == [0, 1] and [ch.e_set[i].content for i in (0, 1)] == contents
    assert all(h.instruction is ch for h in list(ch.f_set.values()) + list(ch.e_set.values()))
    with pytest.raises(TypeError, match="must be real number"):
        InsChannel(freqs=["1e8"])


def test_context_manager():
    q = InstructionQ()
    with q as entered:
        assert entered is q
    assert q.__exit__(None, None, None) is None
    with pytest.raises(KeyError):
        with q:
            raise KeyError("passes on")
    assert q.length == 0


def test_clear(ch):
    f = ch.ins_frame(1e8)
    e = ch.ins_envelope(np.ones(4))
    ch.ins_variable("a", 1)
    ch.wait_for_trigger()
    held = ch.i_set
    last = ch.last_ins
    ch.looping = True
    assert ch.clear() is None
    assert held == [] and ch.i_set is held and ch.length == 0
    assert (ch.symbol_set, ch.symbol_idx, ch.is_first_trig, ch.looping) == ({}, -1, True, False)
    assert ch.f_set == {0: f} and ch.e_set == {0: e} and ch.last_ins is last
    assert ch.wait_for_trigger() is ch.i_set[0] and ch.ins_variable("b", 1).reg == 0


def test_append_ins_sets_last_ins_before_appending():
    q = InstructionQ()
    seen = []

    class Watching(list):
        def append(self, item):
            seen.append(q.last_ins is item)
            super().append(item)

    q.i_set = Watching()
    body = InsLoop()
    assert q._append_ins(body) is None
    assert seen == [True] and q.i_set == [body] and q.length == 1


# ---------------------------------------------------------------------------
# Recording calls


def signal_of(ch):
    return ch.ins_frame(1e8) * ch.ins_envelope(np.ones(64))


RECORDINGS = [
    ("wait", lambda q, s: q.wait(), QInsWait, {}),
    ("play_zero", lambda q, s: q.play_zero(1e-7), QInsPlayZero, {"width": 1e-7}),
    ("capture", lambda q, s: q.capture(1e-6), QInsCapture, {"width": 1e-6, "probe_delay": 0}),
    ("capture delayed", lambda q, s: q.capture(1e-6, delay=2e-8), QInsCapture,
     {"width": 1e-6, "probe_delay": 2e-8}),
    ("play_wave defaults", lambda q, s: q.play_wave(s), QInsPlayWave,
     {"amp": 1, "attach_freq": 0, "attach_phase": 0}),
    ("play_wave", lambda q, s: q.play_wave(s, 0.5, freq=1e6, phase=0.25), QInsPlayWave,
     {"amp": 0.5, "attach_freq": 1e6, "attach_phase": 0.25}),
    ("inc_phase", lambda q, s: q.inc_phase(s.frame, 0.5), QInsIncPhase, {"phase": 0.5}),
    ("ins_reset_frame", lambda q, s: q.ins_reset_frame("single", s.frame), QInsResetF, {"type": "single"}),
    ("ins_reset_frame unchecked", lambda q, s: q.ins_reset_frame("bogus", s.frame), QInsResetF,
     {"type": "bogus"}),
]


@pytest.mark.parametrize("name, record, kind, fields", RECORDINGS, ids=[r[0] for r in RECORDINGS])
def test_recording_calls(ch, name, record, kind, fields):
    s = signal_of(ch)
    cmd = record(ch, s)
    assert type(cmd) is kind and ch.i_set == [cmd] and ch.i_set[0] is cmd and ch.last_ins is cmd
    assert len(cmd.tag) == 10 and int(cmd.tag, 16) >= 0
    for key, value in fields.items():
        assert getattr(cmd, key) == value and type(getattr(cmd, key)) is type(value)
    if hasattr(cmd, "frame"):
        assert cmd.frame == s.frame.tag
    if kind is QInsPlayWave:
        assert cmd.envelop == s.envelope.tag
    assert record(ch, s).tag != cmd.tag


def test_a_plain_queue_records_too():
    q = InstructionQ()
    ch = InsChannel()
    s = signal_of(ch)
    q.play_wave(s)  # the signal's owner is not checked
    q.capture(1e-6)
    assert kinds(q.i_set) == ["QInsPlayWave", "QInsCapture"]


@pytest.mark.parametrize("calls, expected", [
    (["wait_for_trigger"], ["QInsWaitTrig"]),
    (["wait_for_trigger", "wait_for_trigger"], ["QInsWaitTrig", "QInsWait", "QInsWaitTrig"]),
    (["end"], ["QInsWait", "QInsEnd"]),
    (["wait", "end"], ["QInsWait", "QInsEnd"]),
    (["wait", "end", "end"], ["QInsWait", "QInsEnd", "QInsWait", "QInsEnd"]),
    (["loop", "end"], ["InsLoop", "QInsWait", "QInsEnd"]),
    (["clear", "wait_for_trigger", "clear", "wait_for_trigger"], ["QInsWaitTrig"]),
])
def test_trigger_waits_and_ends(ch, calls, expected):
    results = []
    for call in calls:
        if call == "loop":
            ch.ins_loop(2)
        else:
            results.append(getattr(ch, call)())
    assert kinds(ch.i_set) == expected
    if calls[-1] in ("wait_for_trigger", "end"):
        assert results[-1] is ch.i_set[-1] and ch.last_ins is ch.i_set[-1]
    assert ch.length == len(expected)


def test_each_body_has_its_own_first_trigger_wait(ch):
    ch.wait_for_trigger()
    loop = ch.ins_loop(2)
    loop.wait_for_trigger()
    assert kinds(loop.i_set) == ["QInsWaitTrig"] and ch.is_first_trig is False


def test_recording_calls_go_through_the_protocol():
    seen = []

    class Recorder(InsChannel):
        def _append_ins(self, cmd):
            seen.append(type(cmd).__name__)
            super()._append_ins(cmd)

        def wait(self):
            seen.append("wait()")
            return super().wait()

        @property
        def generate_tag(self):
            return "fixed-tag"

    q = Recorder()
    q.wait_for_trigger()
    q.wait_for_trigger()
    q.end()
    assert seen == ["QInsWaitTrig", "wait()", "QInsWait", "QInsWaitTrig", "wait()", "QInsWait", "QInsEnd"]
    assert {c.tag for c in q.i_set} == {"fixed-tag"}


def test_recording_builds_through_the_module_names(ch, monkeypatch):
    class MyWait(QInsWait):
        pass

    monkeypatch.setattr(tessel, "QInsWait", MyWait)
    assert type(ch.wait()) is MyWait
    assert kinds(ch.i_set[-2:]) == ["MyWait"] and type(ch.end()) is QInsEnd


SAMPLES = np.ones(64)
KINDS = ["QInsWait", "QInsWaitTrig", "QInsEnd", "QInsPlaceholder", "QInsFrame", "QInsEnvelop", "QInsPlayWave",
         "QInsPlayZero", "QInsCapture", "QInsIncPhase", "QInsResetF", "QInsMov", "QInsJump", "QInsJumpWithReg",
         "QInsJumpWithJudge"]


def every_kind_made():
    """Commands of every kind the interface makes: recorded, defined and laid out."""
    ch = InsChannel()
    f, e = ch.ins_frame(1e8), ch.ins_envelope(SAMPLES)
    ch.ins_variable("a", 1)
    ch.ins_add("a", 2)
    ch.wait_for_trigger()
    ch.wait_for_trigger()
    ch.play_wave(f * e, 0.5, 1e6, 0.1)
    ch.play_zero(1e-7)
    ch.capture(1e-6, 1e-8)
    ch.inc_phase(f, 0.2)
    ch.ins_reset_frame("all", f)
    branch = ch.ins_if("FREQ_1 == 1")
    branch.wait()
    ch.ins_else().play_zero(2e-7)
    ch.ins_if("a == 3")
    with ch.ins_loop(2) as loop:
        loop.play_zero(1e-8)
    return [f.format(), e.format()] + list(ch.i_set) + branch._compile() + ch.compile()


def shape(cmds):
    """Kinds and instance dicts, in order, with each tag replaced by the order it first appears in."""
    tags = {}

    def plain(value):
        if isinstance(value, str) and len(value) == 10 and not value.strip("0123456789abcdef"):
            return "tag", tags.setdefault(value, len(tags))
        return value

    return [(type(c).__name__, [(k, plain(v)) for k, v in vars(c).items()])
            for c in cmds if not isinstance(c, InstructionQ)]


def test_records_equal_the_class_call(monkeypatch):
    native = shape(every_kind_made())
    assert {kind for kind, _ in native} == set(KINDS)
    for name in KINDS:  # a module name that no longer binds the class: every record through the call
        monkeypatch.setattr(tessel, name, functools.partial(getattr(tessel, name)))
    assert shape(every_kind_made()) == native


def test_patched_record_classes_take_effect(ch, monkeypatch):
    made = QInsPlayZero.__init__

    def init(self, **fields):
        made(self, **fields)
        self.seen = True

    monkeypatch.setattr(QInsPlayZero, "__init__", init)
    assert ch.play_zero(1e-7).seen is True
    monkeypatch.setattr(QInsPlayWave, "__post_init__", lambda self: setattr(self, "seen", True))
    assert vars(ch.play_wave(signal_of(ch)))["seen"] is True
    monkeypatch.setattr(QInsWait, "__setattr__", lambda self, k, v: object.__setattr__(self, k, str(v) + "!"),
                        raising=False)
    assert ch.wait().tag.endswith("!")


@pytest.mark.parametrize("wave", [None, "signal", 3])
def test_play_wave_takes_a_signal_only(ch, wave):
    f = ch.ins_frame(1e8)
    with pytest.raises(RuntimeError) as info:
        ch.play_wave(f if wave is None else wave)
    shown = "<class 'velkdriver.compiler.tessel.Frame'>" if wave is None else str(type(wave))
    assert str(info.value) == "The parameter wave should be Signal, not " + shown
    assert ch.i_set == [] and ch.last_ins is None


def test_play_wave_of_an_incomplete_signal_records_nothing(ch):
    with pytest.raises(AttributeError):
        ch.play_wave(Signal(ch, {}))
    assert ch.i_set == []


def test_commands_changed_before_compiling_compile_changed(ch):
    cmd = ch.play_zero(1e-7)
    cmd.width = 2e-7
    assert ch.compile()[0].width == 2e-7


# ---------------------------------------------------------------------------
# Program variables


def test_variables_take_registers_in_first_use_order(ch):
    a = ch.ins_variable("a", 1)
    b = ch.ins_add("b", 2)
    a2 = ch.ins_add("a", 5)
    assert [(c.reg, c.value, c.type) for c in (a, b, a2)] == [(0, 1, "="), (1, 2, "+"), (0, 5, "+")]
    assert type(a) is QInsMov and ch.symbol_set == {"a": 0, "b": 1} and ch.symbol_idx == 1
    assert ch.i_set == [a, b, a2]
    assert ch._map_var("c") == 2 and ch._map_var("a") == 0


def test_sixteen_registers(ch):
    for i in range(16):
        assert ch.ins_variable(f"v{i}", i).reg == i
    for attempt in range(2):
        with pytest.raises(RuntimeError) as info:
            ch.ins_add("extra", 1)
        assert str(info.value) == "Up to 16 variables can be configured"
        assert ch.symbol_idx == 16 + attempt and "extra" not in ch.symbol_set
    assert ch.length == 16
    assert ch.ins_add("v3", 1).reg == 3
    ch.clear()
    assert ch.ins_variable("z", 0).reg == 0


@pytest.mark.parametrize("reg, value, expected", [
    ("x", 2.9, 2), ("x", -2.9, -2), ("x", True, 1), ("x", np.int64(7), 7), ("x", 2**40, 2**40),
])
def test_variable_values_become_integers(ch, reg, value, expected):
    cmd = ch.ins_variable(reg, value)
    assert cmd.value == expected and type(cmd.value) is int


class Name(str):
    pass


@pytest.mark.parametrize("reg, value, message", [
    ("x", "3", "Argument 'value' has incorrect type (expected int, got str)"),
    ("x", None, "Argument 'value' has incorrect type (expected int, got NoneType)"),
    (3, 1, "Argument 'reg' has incorrect type (expected str, got int)"),
    (Name("x"), 1, "Argument 'reg' has incorrect type (expected str, got Name)"),
    (3, "1", "Argument 'value' has incorrect type (expected int, got str)"),  # value is checked first
])
@pytest.mark.parametrize("call", ["ins_variable", "ins_add"])
def test_variable_argument_rules(ch, call, reg, value, message):
    with pytest.raises(TypeError) as info:
        getattr(ch, call)(reg, value)
    assert str(info.value) == message
    assert ch.i_set == [] and ch.symbol_set == {} and ch.symbol_idx == -1


def test_bodies_share_the_channel_table(ch):
    ch.ins_variable("a", 1)
    loop = ch.ins_loop(2)
    inner = loop.ins_if("a == 1")
    assert loop.ins_variable("a", 3).reg == 0
    assert inner.ins_add("b", 1).reg == 1
    assert (loop.symbol_set, inner.symbol_set) == ({}, {})
    assert ch.symbol_set == {"a": 0, "b": 1}
    assert ch.ins_if("b == 2").key_ins.reg == 1


def test_a_body_without_a_channel_has_no_table():
    with pytest.raises(AttributeError):
        InsLoop().ins_variable("a", 1)


# ---------------------------------------------------------------------------
# Frames and envelopes of a channel


@pytest.mark.parametrize("indices, expected", [
    ([None, None], [0, 1]),
    ([4, None], [4, 5]),
    ([-2, None], [-2, -1]),
    ([3, 1, None], [3, 1, 4]),
    ([True, None], [True, 2]),
])
@pytest.mark.parametrize("define", ["ins_frame", "ins_envelope"])
def test_definition_indices(ch, define, indices, expected):
    table = ch.f_set if define == "ins_frame" else ch.e_set
    made = [getattr(ch, define)(1e8 if define == "ins_frame" else np.ones(4), idx) for idx in indices]
    assert list(table) == expected and list(table.values()) == made
    kind = Frame if define == "ins_frame" else Envelope
    assert all(type(h) is kind and h.instruction is ch for h in made)


def test_an_index_in_use_is_replaced(ch):
    first = ch.ins_frame(1e8, 0)
    second = ch.ins_frame(2e8, 0)
    assert ch.f_set == {0: second} and first is not second


@pytest.mark.parametrize("define, idx, message", [
    ("ins_frame", 1.0, "frame的idx应为整数，而不是<class 'float'>"),
    ("ins_envelope", "2", "envelop的idx应为整数，而不是<class 'str'>"),
    ("ins_frame", np.int64(1), "frame的idx应为整数，而不是<class 'numpy.int64'>"),
])
def test_definition_index_must_be_an_integer(ch, define, idx, message):
    with pytest.raises(ValueError) as info:
        getattr(ch, define)(1e8, idx)
    assert str(info.value) == message
    assert (ch.f_set, ch.e_set) == ({}, {})


class MyChannel(InsChannel):
    pass


BODIES = {
    "loop": lambda ch: ch.ins_loop(2),
    "if": lambda ch: ch.ins_if("FREQ_0 == 1"),
    "else": lambda ch: (ch.ins_if("FREQ_0 == 1"), ch.ins_else())[1],
    "if made by from_channel": lambda ch: InsIF.from_channel(ch),
    "channel subclass": lambda ch: MyChannel(),
}


@pytest.mark.parametrize("body", BODIES)
def test_bodies_define_no_frames_or_envelopes(ch, body):
    body = BODIES[body](ch)
    for call, message in [(lambda: body.ins_frame(1e8), "Cannot create a new frame in the branch"),
                          (lambda: body.ins_envelope(np.ones(4), 0), "Cannot create a new envelope in the branch"),
                          (lambda: body.evlp_gaussian(1e-8), "Cannot create a new envelope in the branch")]:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    assert (ch.f_set, ch.e_set, body.f_set, body.e_set) == ({}, {}, {}, {})


# ---------------------------------------------------------------------------
# Openers


def test_if_opener(ch):
    body = ch.ins_if("FREQ_1 == 1")
    assert type(body) is InsIF and body.channel is ch and ch.i_set == [body] and ch.last_ins is body
    assert ch.if_stack == [body] and body.ins_else is None
    with body as entered:
        assert entered is body
    assert list(vars(body))[-3:] == ["channel", "key_ins", "ins_else"]


def test_a_refused_formula_records_nothing(ch):
    with pytest.raises(RuntimeError, match="does not exist"):
        ch.ins_if("b == 1")
    assert ch.i_set == [] and ch.if_stack == [] and ch.last_ins is None


def test_else_opener(ch):
    body = ch.ins_if("FREQ_1 == 1")
    other = ch.ins_else()
    assert type(other) is InsElse and other.channel is ch and other._if is body and body.ins_else is other
    assert ch.i_set == [body] and ch.length == 1 and ch.if_stack == [] and ch.last_ins is body
    assert list(vars(other))[-2:] == ["channel", "_if"]


def test_else_pairs_in_stack_order(ch):
    a = ch.ins_if("FREQ_0 == 1")
    b = ch.ins_if("FREQ_1 == 1")
    first, second = ch.ins_else(), ch.ins_else()
    assert (first._if, second._if) == (b, a) and (a.ins_else, b.ins_else) == (second, first)


@pytest.mark.parametrize("steps, message", [
    ([], "The last call of ins_else must be ins_if, not <class 'NoneType'>"),
    (["if", "wait"], "The last call of ins_else must be ins_if, not <class 'velkdriver.compiler.cadrel.QInsWait'>"),
    (["if", "loop"], "The last call of ins_else must be ins_if, not <class 'velkdriver.compiler.tessel.InsLoop'>"),
    (["if", "else"], "Please call if before calling else"),
    (["if", "clear"], "Please call if before calling else"),
])
def test_else_refusals(ch, steps, message):
    for step in steps:
        {"if": lambda: ch.ins_if("FREQ_0 == 1"), "wait": ch.wait, "loop": lambda: ch.ins_loop(1),
         "else": ch.ins_else, "clear": ch.clear}[step]()
    stack = list(ch.if_stack)
    with pytest.raises(RuntimeError) as info:
        ch.ins_else()
    assert str(info.value) == message
    assert ch.if_stack == stack


def test_clear_empties_the_if_stack(ch):
    held = ch.if_stack
    ch.ins_if("FREQ_0 == 1")
    ch.clear()
    assert ch.if_stack == [] and held is ch.if_stack


def test_if_bodies_hide_the_else_opener(ch):
    outer = ch.ins_if("FREQ_0 == 1")
    outer.ins_if("FREQ_1 == 0")
    with pytest.raises(TypeError, match="not callable"):
        outer.ins_else()
    ch.ins_else()
    with pytest.raises(TypeError, match="not callable"):
        outer.ins_else()


def test_openers_inside_bodies(ch):
    loop = ch.ins_loop(3)
    inner_if = loop.ins_if("FREQ_2 == 1")
    inner_else = loop.ins_else()
    nested = inner_else.ins_loop(2)
    deeper = nested.ins_if("FREQ_3 == 0")
    assert all(b.channel is ch for b in (loop, inner_if, inner_else, nested, deeper))
    assert loop.i_set == [inner_if] and inner_else.i_set == [nested] and nested.i_set == [deeper]
    assert ch.if_stack == [] and loop.if_stack == [] and nested.if_stack == [deeper]


def test_loop_opener(ch):
    loop = ch.ins_loop(3)
    assert type(loop) is InsLoop and loop.channel is ch and loop.times == 3 and ch.i_set == [loop]
    assert len(loop.var) == 10 and loop.var != ch.ins_loop(3).var
    assert ch.looping is False and ch.if_stack == []
    assert list(vars(loop))[-3:] == ["channel", "times", "var"]
    assert ch.ins_loop("2").times == "2"  # checked when packed


def test_loop_flag(ch):
    loop = ch.ins_loop(2)
    with loop as entered:
        assert entered is loop and ch.looping is True and loop.looping is False
        with pytest.raises(RuntimeError) as info:
            ch.ins_loop(2)
        assert str(info.value) == "The current object is already in the loop"
        inner = loop.ins_loop(2)
        with inner:
            pass
        assert ch.looping is False  # a flag, not a depth count
        ch.ins_loop(2)
    with pytest.raises(ZeroDivisionError):
        with loop:
            1 / 0
    assert ch.looping is False
    loop.__enter__()
    ch.clear()
    assert ch.looping is False and ch.ins_loop(2) is ch.i_set[-1]


def test_a_loop_without_a_channel():
    loop = InsLoop()
    assert (loop.channel, loop.times) == (None, None)
    with pytest.raises(AttributeError):
        with loop:
            pass


@pytest.mark.parametrize("times", [0, -1, 0.5, False])
def test_loop_times_below_one_are_refused(ch, times):
    with pytest.raises(ValueError) as info:
        ch.ins_loop(times)
    assert str(info.value) == f"InsLoop times must be at least 1, not {times}"
    assert ch.i_set == [] and ch.last_ins is None


@pytest.mark.parametrize("cls, message", [
    (InsIF, "Capture is not allowed to call in a branch structure"),
    (InsElse, "Capture is not allowed to call in a branch structure"),
    (InsLoop, "Calling capture in a loop construct is not allowed"),
])
def test_bodies_refuse_captures(ch, cls, message):
    body = cls.from_channel(ch)
    assert type(body) is cls and body.channel is ch and body.i_set == []
    with pytest.raises(RuntimeError) as info:
        body.capture(1e-6, delay=0)
    assert str(info.value) == message
    assert body.i_set == []


def test_a_branch_inside_a_loop_names_the_branch(ch):
    body = ch.ins_loop(2).ins_if("FREQ_0 == 1")
    with pytest.raises(RuntimeError, match="branch structure"):
        body.capture(1e-6)


def test_a_channel_subclass_counts_as_a_body():
    mine = MyChannel()
    with pytest.raises(RuntimeError, match="Cannot create a new frame"):
        mine.ins_frame(1e8)
    with pytest.raises(AttributeError):
        mine.ins_loop(2)


# ---------------------------------------------------------------------------
# Conditions


@pytest.fixture
def with_a(ch):
    ch.ins_variable("a", 0)  # register 0
    ch.ins_variable("FREQ_2", 0)  # register 1
    return ch


@pytest.mark.parametrize("formula, kind, fields", [
    ("a == 5", "QInsJumpWithReg", {"reg": 0, "value": 5}),
    ("a==5", "QInsJumpWithReg", {"reg": 0, "value": 5}),
    ("   a  ==   5  ", "QInsJumpWithReg", {"reg": 0, "value": 5}),
    ("a == -3", "QInsJumpWithReg", {"reg": 0, "value": -3}),
    ("a == 1_0", "QInsJumpWithReg", {"reg": 0, "value": 10}),
    ("FREQ_2 == 7", "QInsJumpWithReg", {"reg": 1, "value": 7}),  # a variable before a judge name
    ("FREQ_3 == 1", "QInsJumpWithJudge", {"value": 8, "mask": 8}),
    ("FREQ_3 == 0", "QInsJumpWithJudge", {"value": 0, "mask": 8}),
    ("FREQ_0 == 1", "QInsJumpWithJudge", {"value": 1, "mask": 1}),
    ("FREQ_5 == 01", "QInsJumpWithJudge", {"value": 32, "mask": 32}),
    ("F REQ_1 = = 1", "QInsJumpWithJudge", {"value": 2, "mask": 2}),
])
def test_formulas(with_a, formula, kind, fields):
    body = with_a.ins_if(formula)
    jump = body.key_ins
    assert type(jump).__name__ == kind and jump.target is None and len(jump.tag) == 10
    for key, value in fields.items():
        assert getattr(jump, key) == value


@pytest.mark.parametrize("formula, error, message", [
    ("a = 1", RuntimeError, "The format of formula should be [name] == [value]"),
    ("a", RuntimeError, "The format of formula should be [name] == [value]"),
    ("a == 1 == 2", RuntimeError, "The format of formula should be [name] == [value]"),
    ("a == x", ValueError, "invalid literal for int() with base 10: 'x'"),
    ("a == 0x10", ValueError, "invalid literal for int() with base 10: '0x10'"),
    ("a ==", ValueError, "invalid literal for int() with base 10: ''"),
    ("FREQ_0 == 2", RuntimeError, "The format of formula [name] == [value], value should in [0, 1], not 2"),
    ("FREQ_0 == -1", RuntimeError, "The format of formula [name] == [value], value should in [0, 1], not -1"),
    ("FREQ_6 == 1", RuntimeError, "The specified variable FREQ_6 does not exist"),
    ("freq_1 == 1", RuntimeError, "The specified variable freq_1 does not exist"),
    (" == 1", RuntimeError, "The specified variable  does not exist"),
    ("b == 1", RuntimeError, "The specified variable b does not exist"),
    ("a\t== 1", RuntimeError, "The specified variable a\t does not exist"),  # only blanks are removed
])
def test_formula_refusals(with_a, formula, error, message):
    with pytest.raises(error) as info:
        with_a.ins_if(formula)
    assert str(info.value) == message


def test_formula_assignment(with_a):
    body = with_a.ins_if("a == 1")
    first = body.key_ins
    with pytest.raises(RuntimeError):
        body.formula = "nothing == 1"
    assert body.key_ins is first  # a refused formula keeps the jump in place
    body.formula = "a == 2"
    assert body.key_ins is not first and body.key_ins.value == 2 and body.key_ins.tag != first.tag
    with pytest.raises(TypeError, match="formula"):
        body.formula = 5


@pytest.mark.parametrize("cls, name", [(InsIF, "InsIF"), (type("MyIF", (InsIF,), {}), "MyIF")])
def test_formula_is_write_only(ch, cls, name):
    body = cls.from_channel(ch)
    with pytest.raises(RuntimeError) as info:
        body.formula
    assert str(info.value) == name + ".formula is a static property"


def test_a_variable_must_exist_when_the_formula_is_set(ch):
    with pytest.raises(RuntimeError, match="variable b does not exist"):
        ch.ins_if("b == 1")
    ch.ins_variable("b", 1)
    assert ch.ins_if("b == 1").key_ins.reg == 0
    with pytest.raises(AttributeError):
        InsIF().formula = "b == 1"  # no channel, no table


def test_judge_table():
    assert InsIF.ch_judge_name == {f"FREQ_{d}": (1 << d, d) for d in range(6)}
    assert list(InsIF.ch_judge_name) == [f"FREQ_{d}" for d in range(6)]


# ---------------------------------------------------------------------------
# Envelope generators


def test_gaussian_numpy_form(ch, monkeypatch):
    monkeypatch.setattr(tessel, "HAS_WAVEFORM", False)
    e = ch.evlp_gaussian(100e-9)
    samples = e.content
    assert type(e) is Envelope and ch.e_set == {0: e}
    assert samples.dtype == np.float64 and samples.shape == (801,)
    assert samples[400] == 1.0
    assert samples[200] == pytest.approx(0.5, abs=1e-12) and samples[600] == pytest.approx(0.5, abs=1e-12)
    assert samples[0] == pytest.approx(0.0625, abs=1e-12) and samples[800] == pytest.approx(0.0625, abs=1e-12)
    t = np.linspace(-50e-9, 50e-9, 801)
    np.testing.assert_array_equal(samples, np.exp(-(t / (100e-9 / (4 * np.sqrt(np.log(2))))) ** 2))


@pytest.mark.parametrize("width, srate, count", [
    (1e-9, 8e9, 9), (100e-9, 8e9, 801), (100e-9, 1e9, 101), (1, 10, 11),
    (1, 1.5, 2), (1, 2.5, 4),  # 2.5 and 3.5 samples round to even
])
def test_gaussian_numpy_sample_counts(ch, monkeypatch, width, srate, count):
    monkeypatch.setattr(tessel, "HAS_WAVEFORM", False)
    assert ch.evlp_gaussian(width, srate=srate).content.shape == (count,)


@pytest.mark.parametrize("width", [0, -1e-8, 0.0])
def test_gaussian_numpy_form_refuses_widths_that_are_not_positive(ch, monkeypatch, width):
    monkeypatch.setattr(tessel, "HAS_WAVEFORM", False)
    with pytest.raises(ValueError) as info:
        ch.evlp_gaussian(width)
    assert str(info.value) == f"evlp_gaussian width must be positive, not {width}"
    assert ch.e_set == {}


@pytest.mark.parametrize("generator", ["evlp_cospulse", "evlp_square"])
def test_generators_that_need_the_package(ch, monkeypatch, generator):
    monkeypatch.setattr(tessel, "HAS_WAVEFORM", False)
    with pytest.raises(RuntimeError) as info:
        getattr(ch, generator)(1e-7)
    assert str(info.value) == ('This interface depends on the waveforms library, which can be installed '
                               'using the "pip install waveforms" command')
    assert ch.e_set == {}


def test_generators_take_the_next_index(ch, monkeypatch):
    monkeypatch.setattr(tessel, "HAS_WAVEFORM", False)
    ch.ins_envelope(np.ones(4), 7)
    assert [ch.evlp_gaussian(1e-8) for _ in range(2)] == [ch.e_set[8], ch.e_set[9]]


@pytest.mark.parametrize("generator, shape", [
    ("evlp_gaussian", "gaussian"), ("evlp_cospulse", "cosPulse"), ("evlp_square", "square"),
])
def test_generators_with_the_package(ch, wf, generator, shape):
    e = getattr(ch, generator)(100e-9)
    wave = e.content
    assert isinstance(wave, wf.Waveform) and (wave.start, wave.stop) == (0, 100e-9)
    expected = getattr(wf, shape)(100e-9) >> 50e-9
    expected.start, expected.stop = 0, 100e-9
    np.testing.assert_array_equal(wave.sample(8e9), expected.sample(8e9))
    assert e.format().envelop is wave and ch.e_set == {0: e}


def test_integer_widths_shift_by_a_true_half(ch, wf):
    wave = ch.evlp_square(1).content
    assert (wave.start, wave.stop) == (0, 1)
    expected = wf.square(1) >> 0.5
    expected.start, expected.stop = 0, 1
    np.testing.assert_array_equal(wave.sample(100), expected.sample(100))


def test_generators_without_the_package(run_python):
    out = run_python("""
        import sys
        sys.modules["waveforms"] = None  # any import of it now fails
        import numpy as np
        from velkdriver.compiler.tessel import InsChannel, HAS_WAVEFORM
        ch = InsChannel()
        e = ch.evlp_gaussian(100e-9)
        s = e.content
        assert not HAS_WAVEFORM and s.shape == (801,) and s[400] == 1.0 and abs(s[0] - 0.0625) < 1e-12
        assert ch.evlp_gaussian(1e-9, 8e9).content.shape == (9,)
        for name in ("evlp_cospulse", "evlp_square"):
            try:
                getattr(ch, name)(1e-7)
            except RuntimeError as error:
                print(error)
        print(sorted(ch.e_set))
    """)
    message = ('This interface depends on the waveforms library, which can be installed using the '
               '"pip install waveforms" command')
    assert out.splitlines() == [message, message, "[0, 1]"]
