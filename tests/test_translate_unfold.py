"""The translator's list helpers: unfolding an IR list into program order,
folding jump-target placeholders, and the delay/no-op time after an IR."""
import pytest

from velkdriver.orvane import _translate
from velkdriver.orvane._ir import (
    AssemblyError, IRDelay, IRFrame, IRFrameRst, IRJumpEvent, IRJumpImmediate, IRJumpImmTiming,
    IRLoop, IRMov, IRNop, IRPlaceholder, IRPlayImm, IRTimingPlaceholder, IRWait, IRWaitPoints,
    IRWaitTrig, IRWaveform, IREnvelope,
)
from velkdriver.orvane._translate import count_nops, ir_calculate_time, unfold_ir

import numpy as np


class SubPlaceholder(IRPlaceholder):
    pass


class SubNop(IRNop):
    pass


class PlainList(list):
    pass


# ---------------------------------------------------------------------------
# unfold_ir: program order
#
# A case is written with names: upper-case words name IRs of one kind by their
# first letter (U, V: bodies; N: IRNop; D: IRDelay; W: IRWait; J: a loop, a
# JumpImmIR; P: IRPlaceholder; anything else an ordinary instruction).  The
# bodies map an owner's name to the names of its body.


def make(name):
    kind = name[0]
    if kind in "UV":
        return IRWaitTrig()
    if kind == "T" and name.startswith("TP"):
        return IRTimingPlaceholder()
    return {
        "N": IRNop, "D": lambda: IRDelay(1e-6), "W": lambda: IRWait(1e-6),
        "J": lambda: IRLoop(2, None), "P": IRPlaceholder, "Q": SubPlaceholder,
        "M": SubNop,
    }.get(kind, lambda: IRMov(1, 2))()


def build(names, bodies):
    pool = {}

    def get(n):
        if n not in pool:
            pool[n] = make(n)
        return pool[n]

    top = [get(n) for n in names.split()]
    for owner, body in bodies.items():
        get(owner).ir_sub = [get(n) for n in body.split()]
    return top, pool


UNFOLD_CASES = [
    ("", {}, ""),
    ("A B C", {}, "A B C"),
    ("A W B", {}, "A B"),
    ("W", {}, ""),
    ("U N1 D1 J", {"U": "S1 W S2"}, "U N1 D1 S1 S2 J"),
    ("U1 N1 U2 D2 J", {"U1": "S1 S2", "U2": "S3"}, "U1 N1 S1 S2 U2 D2 S3 J"),
    ("U N J N2", {"U": "S1"}, "U N S1 J N2"),
    # a body inside a body is not opened
    ("U N", {"U": "V", "V": "T"}, "U N V"),
    ("U D", {"U": ""}, "U D"),
    ("U M X", {"U": "S1"}, "U M S1 X"),  # a subclass of IRNop pads too
    ("A U N", {"U": "B W C"}, "A U N B C"),
    # input that breaks the padding contract: every IR comes once, the rest
    # of the stretch after the body, in order
    ("U N X N2 J", {"U": "S1 S2"}, "U N S1 S2 X N2 J"),
    ("U X", {"U": "S1"}, "U S1 X"),
    ("U W N J", {"U": "S1"}, "U S1 N J"),
    ("U N D W X D2", {"U": "S1"}, "U N D S1 X D2"),
]


@pytest.mark.parametrize("names, bodies, expected", UNFOLD_CASES)
def test_unfold_order(names, bodies, expected):
    top, pool = build(names, bodies)
    before = list(top)
    out = unfold_ir(top)
    assert out is not top and type(out) is list
    assert [id(ir) for ir in out] == [id(pool[n]) for n in expected.split()]
    assert top == before


@pytest.mark.parametrize("body", [
    lambda a, b: (a, b),
    lambda a, b: iter([a, b]),
    lambda a, b: (x for x in (a, IRWait(1e-6), b)),
])
def test_unfold_reads_any_iterable_body(body):
    u, n, a, b = IRWaitTrig(), IRNop(), IRMov(1, 1), IRMov(2, 2)
    u.ir_sub = body(a, b)
    assert unfold_ir([u, n]) == [u, n, a, b]


def test_unfold_keeps_timing_placeholder_and_wait_points():
    tp, wp, a = IRTimingPlaceholder(), IRWaitPoints(64), IRMov(1, 1)
    tp.ir_sub = [a]
    assert unfold_ir([tp, wp]) == [tp, a, wp]


@pytest.mark.parametrize("names", ["U", "A U", "A N U"])
def test_unfold_refuses_body_owner_in_last_position(names):
    top, pool = build(names, {"U": "S"})
    tags = {n: ir.tag for n, ir in pool.items()}
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        unfold_ir(top)
    assert {n: ir.tag for n, ir in pool.items()} == tags


def test_unfold_body_that_cannot_be_iterated():
    u = IRWaitTrig()
    u.ir_sub = 5
    with pytest.raises(TypeError):
        unfold_ir([u, IRNop()])


@pytest.mark.parametrize("arg", [None, (), PlainList(), "abc", {}])
def test_unfold_takes_exactly_a_list(arg):
    with pytest.raises(TypeError, match=r"'ir_list'.*expected list, got " + type(arg).__name__):
        unfold_ir(arg)


# ---------------------------------------------------------------------------
# unfold_ir: placeholders


@pytest.mark.parametrize("names, bodies, expected, receives", [
    # expected names after folding; receives: IR name -> placeholder whose tag it takes
    ("A P B", {}, "A B", {"B": "P"}),
    ("P A", {}, "A", {"A": "P"}),
    ("A Q B", {}, "A B", {"B": "Q"}),  # subclasses fold too
    # a placeholder ending a body folds into what follows the body
    ("U N J", {"U": "S P"}, "U N S J", {"J": "P"}),
    ("A P1 B P2 C", {}, "A B C", {"B": "P1", "C": "P2"}),
    # in a run, the last hands its tag on; the others stay as blank lines
    ("A P1 P2 B", {}, "A P1 B", {"B": "P2"}),
    ("P1 P2 P3 B", {}, "P1 P2 B", {"B": "P3"}),
    ("U N", {"U": "P1 P2 S"}, "U N P1 S", {"S": "P2"}),
])
def test_unfold_folds_placeholders(names, bodies, expected, receives):
    top, pool = build(names, bodies)
    before = list(top)
    tags = {n: ir.tag for n, ir in pool.items()}
    out = unfold_ir(top)
    assert [id(ir) for ir in out] == [id(pool[n]) for n in expected.split()]
    for name, ir in pool.items():
        assert ir.tag == tags[receives.get(name, name)], name
    assert top == before


@pytest.mark.parametrize("names, bodies, last", [
    ("A P", {}, "P"),
    ("P0 A P1 P2", {}, "P2"),
    ("P", {}, "P"),
    ("U N", {"U": "S P"}, "P"),
])
def test_unfold_refuses_placeholder_without_successor(names, bodies, last):
    top, pool = build(names, bodies)
    tags = {n: ir.tag for n, ir in pool.items()}
    with pytest.raises(AssemblyError, match=pool[last].tag):
        unfold_ir(top)
    # nothing folded before the refusal
    assert {n: ir.tag for n, ir in pool.items()} == tags


# ---------------------------------------------------------------------------
# ir_calculate_time, count_nops


def delay(k, cycles):
    return IRDelay(cycles * 4e-9, kernel=k)


def play(k):
    env = IREnvelope(np.zeros(64), kernel=k)
    return IRPlayImm(0, env, 0.5, 0, 0.0, 0.0, kernel=k)


CALC_CASES = [
    # (list builder, index, expected cycles)
    (lambda k: [play(k), delay(k, 25)], 0, 25),
    (lambda k: [play(k), IRNop(), IRNop(), IRMov(1, 1)], 0, 3),
    (lambda k: [play(k), IRMov(1, 1), IRNop(), delay(k, 25)], 0, 25 + 5 + 2),
    (lambda k: [delay(k, 3), delay(k, 25)], 0, 25),
    # a set-up IR looks past the delay's time only through count_nops
    (lambda k: [IRFrame(1e6, 0, 0, kernel=k), delay(k, 25)], 0, 31),
    (lambda k: [IRMov(1, 1), IRNop()], 0, 2),
    (lambda k: [IRNop(), delay(k, 25)], 0, 0),
    (lambda k: [SubNop(), delay(k, 25)], 0, 0),
    (lambda k: [IRWaitTrig(), delay(k, 25)], 0, 25),
    (lambda k: [IRWaitTrig(), IRNop(), IRNop()], 0, 3),
    (lambda k: [IRFrameRst(), IRNop(), delay(k, 10)], 0, 10 + 5 + 2),
    # several families: the first row that fits decides
    (lambda k: [IRLoop(2, None), delay(k, 25)], 0, 31),                # overlap
    (lambda k: [IRJumpEvent(1, "!E0", None), delay(k, 25)], 0, 25),    # fixed
    (lambda k: [IRJumpImmTiming(None), delay(k, 25)], 0, 25),          # body owner
    (lambda k: [IRPlaceholder(), delay(k, 25)], 0, 0),
    (lambda k: [object(), delay(k, 25)], 0, 0),
    (lambda k: [IRMov(1, 1), play(k), delay(k, 25)], 1, 25),
    (lambda k: [IRMov(1, 1), play(k), delay(k, 25)], 1.0, 25),
    (lambda k: [IRMov(1, 1), play(k), delay(k, 25)], True, 25),
]


@pytest.mark.parametrize("build_list, index, expected", CALC_CASES)
def test_ir_calculate_time(k, build_list, index, expected):
    assert ir_calculate_time(index, build_list(k)) == expected


@pytest.mark.parametrize("index, size", [(0, 1), (1, 2), (5, 2), (0, 0), (-1, 0)])
def test_ir_calculate_time_refuses_last_position(index, size):
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        ir_calculate_time(index, [IRNop() for _ in range(size)])


@pytest.mark.parametrize("args, name, got", [
    (("0", [IRNop(), IRNop()]), "index", "str"),
    ((None, [IRNop(), IRNop()]), "index", "NoneType"),
    (("0", None), "index", "str"),
    ((0, (IRNop(), IRNop())), "ir_list", "tuple"),
    ((0, PlainList([IRNop(), IRNop()])), "ir_list", "PlainList"),
])
def test_ir_calculate_time_argument_types(args, name, got):
    with pytest.raises(TypeError, match=rf"'{name}'.*expected (int|list), got {got}"):
        ir_calculate_time(*args)


def test_ir_calculate_time_delay_without_kernel(k):
    with pytest.raises(AttributeError):
        ir_calculate_time(0, [play(k), IRDelay(1e-7)])


@pytest.mark.parametrize("start, build_list, expected", [
    (0, lambda k: [IRMov(1, 1), IRNop(), IRMov(2, 2), IRNop(), delay(k, 10)], 10 + 5 + 3),
    (4, lambda k: [IRNop()] * 5, 1),
    (9, lambda k: [IRNop()] * 5, 1),
    (0, lambda k: (IRMov(1, 1), IRNop()), 2),
    (0, lambda k: [IRMov(1, 1), SubNop(), delay(k, 1)], 1 + 5 + 2),
    # the scan looks at 100 positions: a delay at the 101st is not seen
    (0, lambda k: [IRMov(1, 1)] + [IRNop()] * 100 + [delay(k, 10)], 101),
    (0, lambda k: [IRMov(1, 1)] + [IRNop()] * 99 + [delay(k, 10)], 10 + 5 + 100),
    (0, lambda k: [IRMov(1, 1)] + [IRNop()] * 150, 101),
])
def test_count_nops(k, start, build_list, expected):
    assert count_nops(start, build_list(k)) == expected


def test_count_nops_delay_without_kernel():
    with pytest.raises(AttributeError):
        count_nops(0, [IRNop(), IRDelay(1e-7)])


def test_helpers_are_module_attributes_outside_all():
    for name in ("unfold_ir", "ir_calculate_time", "count_nops"):
        assert name not in _translate.__all__
        assert getattr(_translate, name).__module__ == "velkdriver.orvane._translate"
    assert _translate.unfold_ir.__annotations__ == {"ir_list": "list", "return": "list"}
    assert _translate.ir_calculate_time.__annotations__ == {
        "index": "int", "ir_list": "list", "return": "int"}
    assert _translate.count_nops.__annotations__ == {"return": "int"}


# ---------------------------------------------------------------------------
# The module's functions read the names they use (its own functions, the IR
# classes it imports, copy) when they are called, as the module's body reads
# its globals: a rebound name is honoured.


def names(irs):
    return [type(ir).__name__ for ir in irs]


REBOUND = [
    ("count_nops", lambda s, l: 77, lambda k: ir_calculate_time(0, [IRMov(1, 2), IRNop()]), 77),
    ("IRWait", IRMov, lambda k: names(unfold_ir([IRNop(), IRMov(1, 1), IRNop()])), ["IRNop", "IRNop"]),
    ("IRDelay", IRMov, lambda k: count_nops(0, [IRNop(), IRNop(), IRMov(1, 2)]),
     IRMov(1, 2).wait_time + 5 + 2),
    ("PreIR", IRFrame, lambda k: ir_calculate_time(0, [IRMov(1, 2), IRNop(), IRNop()]), 0),
    ("IRDemodule", IRWaveform,
     lambda k: _translate.NormalTranslator().get_demodulation([IRWaveform("w"), IRNop()])[0], "w"),
    ("copy", type("copy", (), {"copy": staticmethod(lambda l: l[::-1])}),
     lambda k: [line.split()[0] for line in
                _translate.NormalTranslator().gen_program([IRNop(kernel=k), IRMov(1, 1, kernel=k)],
                                                          k).split("\n")],
     ["movi", "nop"]),
]


@pytest.mark.parametrize("name, value, run, expected", REBOUND, ids=[r[0] for r in REBOUND])
def test_rebound_module_names_are_honoured(k, monkeypatch, name, value, run, expected):
    monkeypatch.setattr(_translate, name, value)
    assert run(k) == expected


def test_placeholder_rebound_folds_its_class(monkeypatch):
    monkeypatch.setattr(_translate, "IRPlaceholder", IRMov)
    marker, nop = IRMov(1, 1), IRNop()
    assert unfold_ir([marker, nop]) == [nop] and nop.tag == marker.tag
