"""The IR optimizers: BaseOptimizer, LoopOptimizer, PlyiAmpOptimizer,
JumpImmOptimizer and PlayDDROptimizer.

Programs are written as short strings (see `build`), so a table row shows a
program and what the optimizer makes of it at a glance."""
import copy
import inspect
import random
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from velkdriver.orvane import _ir, _optimizations
from velkdriver.orvane._ir import (
    IRArbWaveform, IRDelay, IREnvelope, IRFrameRst, IRJumpImmediate, IRLoadDDRImm, IRLoop, IRMov,
    IRNativeLoop, IRNop, IRPlayContinue, IRPlayDDRImm, IRPlayImm, IRPlaycImm,
    IRTimingPlaceholder, IRWait, IRWaitPoints, IRWaitTrig, LoadDDRIR, UnfixIR,
)
from velkdriver.orvane._optimizations import (
    BaseOptimizer, JumpImmOptimizer, LoopOptimizer, PlayDDROptimizer, PlyiAmpOptimizer,
)
from velkdriver.orvane._trevin import ir_pass
from velkdriver.orvane.kernel import Kernel

OPTIMIZERS = [BaseOptimizer, JumpImmOptimizer, PlyiAmpOptimizer, PlayDDROptimizer, LoopOptimizer]
CHECKED = [BaseOptimizer, JumpImmOptimizer, PlyiAmpOptimizer, LoopOptimizer]
ENVELOPE = IREnvelope(np.ones(64))
TARGET = IRNop()


class SubLoop(IRLoop):
    pass


class VirtualLoop:
    """No IR at all, but registered as an IRLoop: membership decides."""


IRLoop.register(VirtualLoop)


class SubPlay(IRPlayImm):
    pass


class SubWait(IRWait):
    """A wait whose width is computed."""

    @property
    def width(self):
        return self.half * 2

    @width.setter
    def width(self, value):
        self.half = value / 2


class SubDDR(IRPlayDDRImm):
    pass


class SubWaitTrig(IRWaitTrig):
    """A wait-for-trigger whose body lives behind a property."""

    @property
    def ir_sub(self):
        return self._body

    @ir_sub.setter
    def ir_sub(self, value):
        self._body = value


def play(cls=IRPlayImm):
    return cls(0, ENVELOPE, 1.0, 0, 1e8, 0.0)


def ddr(cls=IRPlayDDRImm):
    return cls(IRArbWaveform("w", np.zeros(8)))


# Letters of the program strings.  "X(...)" is a body owner with its body.
MAKERS = {
    "L": lambda: IRLoop(2, TARGET), "N": lambda: IRNativeLoop(2, TARGET),
    "S": lambda: SubLoop(2, TARGET), "V": VirtualLoop, "x": lambda: IRMov(1, 0), "n": IRNop,
    "r": IRFrameRst, "p": play, "c": lambda: play(IRPlaycImm), "u": lambda: play(IRPlayContinue),
    "P": lambda: play(SubPlay), "w": lambda: IRWait(0.0), "v": lambda: SubWait(0.0),
    "q": lambda: IRWaitPoints(4), "y": lambda: IRDelay(1e-8), "d": ddr, "D": lambda: ddr(SubDDR),
    "o": lambda: IRLoadDDRImm(IRArbWaveform("w", np.zeros(8))),
}
OWNERS = {"T": IRWaitTrig, "J": lambda: IRJumpImmediate(0), "H": IRTimingPlaceholder,
          "U": SubWaitTrig}


def build(spec):
    """The IR list a program string describes.  Each IR remembers its letter;
    waits get the widths 1e-8, 2e-8, ... in reading order."""
    waits = iter(range(1, 1000))

    def parse(i):
        items = []
        while i < len(spec) and spec[i] != ")":
            letter = spec[i]
            if spec[i + 1:i + 2] == "(":
                ir = OWNERS[letter]()
                ir.ir_sub, i = parse(i + 2)
            else:
                ir = MAKERS[letter]()
                if isinstance(ir, IRWait):
                    ir.width = next(waits) * 1e-8
            ir.letter = letter
            items.append(ir)
            i += 1
        return items, i

    return parse(0)[0]


def shape(ir_list, made=None):
    """The program string of an IR list; an IRNop the optimizer made is '.'."""
    out = ""
    for ir in ir_list:
        letter = getattr(ir, "letter", None)
        if letter is None:
            assert type(ir) is IRNop and ir.kernel is None
            if made is not None:
                assert id(ir) not in made
                made[id(ir)] = ir
            out += "."
        elif letter in OWNERS:
            out += letter + "(" + shape(ir.ir_sub, made) + ")"
        else:
            out += letter
    return out


def walk(ir_list):
    """Every IR of a program, bodies included, in reading order."""
    for ir in ir_list:
        yield ir
        if getattr(ir, "letter", "") in OWNERS:
            yield from walk(ir.ir_sub)


# ---------------------------------------------------------------------------
# The module


def test_module_namespace_and_definition_order():
    assert _optimizations.__all__ == ["BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer",
                                      "PlayDDROptimizer", "LoopOptimizer"]
    assert _optimizations.copy is copy
    names = [n for n in vars(_optimizations) if not n.startswith("__")]
    assert set(names) == {"copy", *_ir.__all__, *_optimizations.__all__}
    for name in _ir.__all__:
        assert getattr(_optimizations, name) is getattr(_ir, name)
    assert names[-5:] == [c.__name__ for c in OPTIMIZERS]
    star = {}
    exec("from velkdriver.orvane._optimizations import *", star)
    assert set(star) - {"__builtins__"} == set(_optimizations.__all__)


def test_imports_only_the_ir_module(run_python):
    out = run_python("""
        import sys, velkdriver.orvane._optimizations
        print(sorted(m for m in sys.modules if m.startswith('velkdriver')))
    """)
    assert eval(out) == ["velkdriver", "velkdriver.orvane", "velkdriver.orvane._ir",
                                "velkdriver.orvane._optimizations"]


@pytest.mark.parametrize("cls", OPTIMIZERS)
def test_classes(cls):
    assert cls.__bases__ == ((object,) if cls is BaseOptimizer else (BaseOptimizer,))
    assert cls.__module__ == "velkdriver.orvane._optimizations"
    assert {n for n in vars(cls) if not n.startswith("__")} == {"optimize_ir"}
    assert "__init__" in vars(cls)
    assert isinstance(cls(), BaseOptimizer)
    with pytest.raises(TypeError):
        cls(1)
    annotations = {"return": "list"} if cls is PlayDDROptimizer else \
        {"ir_list": "list", "return": "list"}
    assert cls.optimize_ir.__annotations__ == annotations
    text = "(self, ir_list, **kwargs) -> 'list'" if cls is PlayDDROptimizer else \
        "(self, ir_list: 'list') -> 'list'"
    assert str(inspect.signature(cls.optimize_ir)) == text


@pytest.mark.parametrize("cls, has_enable", [
    (BaseOptimizer, False), (JumpImmOptimizer, False), (PlyiAmpOptimizer, False),
    (PlayDDROptimizer, True), (LoopOptimizer, True),
])
def test_enable_attribute(cls, has_enable):
    inst = cls()
    assert vars(inst) == ({"enable": False} if has_enable else {})


def test_subclass_constructors_chain_to_the_base():
    calls = []

    class Base(BaseOptimizer):
        def __init__(self):
            calls.append("base")
            super().__init__()

    class Loop(LoopOptimizer, Base):
        pass

    assert Loop().enable is False and calls == ["base"]


class ListSub(list):
    pass


@pytest.mark.parametrize("cls", CHECKED)
@pytest.mark.parametrize("value, got", [
    (None, "NoneType"), ((), "tuple"), (ListSub(), "ListSub"), ("x", "str"),
])
def test_list_argument_is_checked_before_any_work(cls, value, got):
    with pytest.raises(TypeError) as info:
        cls().optimize_ir(value)
    assert str(info.value) == f"Argument 'ir_list' has incorrect type (expected list, got {got})"


def test_base_optimizer_returns_none():
    ir_list = build("pL")
    assert BaseOptimizer().optimize_ir(ir_list) is None
    assert BaseOptimizer().optimize_ir(ir_list=[]) is None
    assert shape(ir_list) == "pL"


# ---------------------------------------------------------------------------
# LoopOptimizer


@pytest.mark.parametrize("spec, expected", [
    ("x", "x"),
    ("L", "L"),
    ("LL", "L....L"),
    ("LN", "L....N"),
    ("NL", "N....L"),
    ("NN", "N....N"),
    ("SL", "S....L"),
    ("LV", "L....V"),
    ("LLL", "L....L....L"),
    ("LLxNN", "L....LxN....N"),
    ("LxL", "LxL"),
    ("LnL", "LnL"),
    ("LT(LL)L", "LT(L....L)L"),
    ("T(xL)L", "T(xL)L"),
    ("LT(x)", "LT(x)"),
    ("T()LL", "T()L....L"),
    ("T(T(T(LL)))", "T(T(T(L....L)))"),
    ("J(LL)H(NxN)U(NS)", "J(L....L)H(NxN)U(N....S)"),
    ("T(LLT(LL)L)L", "T(L....LT(L....L)L)L"),
])
def test_loop_optimizer_separates_adjacent_loops(spec, expected):
    ir_list = build(spec)
    before = list(ir_list)
    made = {}
    out = LoopOptimizer().optimize_ir(ir_list)
    assert shape(out, made) == expected
    assert len(made) == expected.count(".")
    assert out is not ir_list and ir_list == before


class Masked:
    """Instances that claim a class of their own choosing through __class__,
    so two of one type can answer isinstance() apart."""

    def __init__(self, claimed, letter):
        self.claimed, self.letter = claimed, letter

    @property
    def __class__(self):
        return self.claimed


def test_membership_is_asked_per_instance_for_types_that_override_class():
    ir_list = [Masked(object, "a"), Masked(IRLoop, "b"), Masked(IRLoop, "c"), Masked(object, "d"),
               Masked(IRNativeLoop, "e")]
    assert shape(LoopOptimizer().optimize_ir(ir_list)) == "ab....cde"


def test_loop_optimizer_list_and_body_identity():
    empty = []
    assert LoopOptimizer().optimize_ir(empty) is empty
    ir_list = build("T()T(x)J(T(LL))")
    bodies = [ir.ir_sub for ir in walk(ir_list) if isinstance(ir, UnfixIR)]
    out = LoopOptimizer().optimize_ir(ir_list)
    owners = [ir for ir in walk(out) if isinstance(ir, UnfixIR)]
    assert owners[0].ir_sub is bodies[0]  # an empty body stays the same object
    for owner, body in zip(owners[1:], bodies[1:]):
        assert owner.ir_sub is not body  # every other body is a new list
    assert bodies[3] == owners[3].ir_sub[::5]


def test_loop_optimizer_second_run_inserts_nothing():
    out = LoopOptimizer().optimize_ir(build("LLT(NN)"))
    first = shape(out)
    body = out[-1].ir_sub
    again = LoopOptimizer().optimize_ir(out)
    assert shape(again) == first == "L....LT(N....N)"
    assert again is not out and again == out and out[-1].ir_sub is not body


def test_loop_optimizer_ignores_enable():
    stage = LoopOptimizer()
    stage.enable = True
    assert shape(stage.optimize_ir(build("LL"))) == "L....L"


def test_loop_optimizer_takes_a_none_body_as_empty():
    ir_list = build("T()LL")
    ir_list[0].ir_sub = None
    out = LoopOptimizer().optimize_ir(ir_list)
    assert out[0].ir_sub is None and shape(out[1:]) == "L....L"


def test_loop_optimizer_body_holding_its_owner_is_a_recursion_error():
    ir_list = build("T(LL)")
    ir_list[0].ir_sub.append(ir_list[0])
    with pytest.raises(RecursionError):
        LoopOptimizer().optimize_ir(ir_list)


def test_loop_optimizer_makes_the_separators_through_the_modules_irnop(monkeypatch):
    class Separator(IRNop):
        pass

    monkeypatch.setattr(_optimizations, "IRNop", Separator)
    out = LoopOptimizer().optimize_ir(build("LL"))
    assert [type(ir) for ir in out[1:5]] == [Separator] * 4


def test_loop_optimizer_reads_the_list_again_after_making_separators(monkeypatch):
    ir_list = build("LLL")
    x = IRMov(1, 0)
    x.letter = "x"

    def separator():
        ir_list[1] = x  # code run while a separator is made
        return IRNop()

    monkeypatch.setattr(_optimizations, "IRNop", separator)
    assert shape(LoopOptimizer().optimize_ir(ir_list)) == "L....xL"


def test_loop_optimizer_refuses_a_body_that_is_no_list():
    ir_list = build("T(LL)J(x)T(LL)")
    ir_list[1].ir_sub = (IRMov(1, 0),)
    with pytest.raises(TypeError) as info:
        LoopOptimizer().optimize_ir(ir_list)
    assert str(info.value) == \
        "Argument 'instr_list' has incorrect type (expected list, got tuple)"
    # the body before it is already replaced, the one after it is not
    assert shape(ir_list[0].ir_sub) == "L....L" and shape(ir_list[2].ir_sub) == "LL"
    assert [ir.letter for ir in ir_list] == ["T", "J", "T"]


# ---------------------------------------------------------------------------
# PlyiAmpOptimizer


@pytest.mark.parametrize("amp, rounded", [
    (2.5, 2), (3.5, 4), (-2.5, -2), (-0.5, 0), (0.49999999999999994, 0), (7, 7),
    (32767.5, 32768), (1e20, 10**20), (True, 1), (Fraction(5, 2), 2), (Decimal("3.5"), 4),
])
def test_amplitudes_round_half_to_even(amp, rounded):
    ir_list = build("pT(p)")
    for ir in (ir_list[0], ir_list[1].ir_sub[0]):
        ir.amp = amp
    assert PlyiAmpOptimizer().optimize_ir(ir_list) is ir_list
    for ir in (ir_list[0], ir_list[1].ir_sub[0]):
        assert ir.amp == rounded and type(ir.amp) is int


@pytest.mark.parametrize("spec, rounded", [
    # which plays (in reading order) are rounded
    ("p", [True]),
    ("P", [True]),
    ("c", [False]),
    ("u", [False]),
    ("T(p)", [True]),
    ("J(pcP)", [True, False, True]),
    ("T(T(p))", [False]),
    ("pT(pT(p))p", [True, True, False, True]),
    ("U(p)H(p)", [True, True]),
])
def test_amplitudes_are_rounded_at_top_level_and_one_body_down(spec, rounded):
    ir_list = build(spec)
    plays = [ir for ir in walk(ir_list) if hasattr(ir, "amp")]
    for ir in plays:
        ir.amp = 2.5
    out = PlyiAmpOptimizer().optimize_ir(ir_list)
    assert out is ir_list and shape(out) == spec
    assert [ir.amp == 2 for ir in plays] == rounded


def test_amplitude_rounding_leaves_everything_else():
    ir_list = build("T()xLwd")
    state = [dict(vars(ir)) for ir in ir_list]
    empty = []
    assert PlyiAmpOptimizer().optimize_ir(empty) is empty
    assert PlyiAmpOptimizer().optimize_ir(ir_list) is ir_list
    assert [vars(ir) for ir in ir_list] == state


class Amp:
    """An amplitude with its own rounding."""

    def __round__(self):
        return "rounded"


def test_amplitudes_round_through_their_own_round():
    ir_list = build("p")
    ir_list[0].amp = Amp()
    PlyiAmpOptimizer().optimize_ir(ir_list)
    assert ir_list[0].amp == "rounded"


@pytest.mark.parametrize("spec, bad", [("ppp", 1), ("pT(pp)p", 2)])
def test_amplitude_that_cannot_round_ends_the_stage(spec, bad):
    ir_list = build(spec)
    plays = [ir for ir in walk(ir_list) if hasattr(ir, "amp")]
    for ir in plays:
        ir.amp = 2.5
    plays[bad].amp = "x"
    with pytest.raises(TypeError):
        PlyiAmpOptimizer().optimize_ir(ir_list)
    assert [ir.amp for ir in plays] == [2] * bad + ["x"] + [2.5] * (len(plays) - bad - 1)


def test_body_that_cannot_be_iterated_ends_amplitude_rounding():
    ir_list = build("pT()p")
    for ir in (ir_list[0], ir_list[2]):
        ir.amp = 2.5
    ir_list[1].ir_sub = 5
    with pytest.raises(TypeError):
        PlyiAmpOptimizer().optimize_ir(ir_list)
    assert (ir_list[0].amp, ir_list[2].amp) == (2, 2.5)


def test_bodies_of_any_sequence_are_rounded_through_the_owner():
    ir_list = build("T(pp)")
    body = tuple(ir_list[0].ir_sub)
    ir_list[0].ir_sub = body
    for ir in body:
        ir.amp = 0.5
    PlyiAmpOptimizer().optimize_ir(ir_list)
    assert [ir.amp for ir in body] == [0, 0] and ir_list[0].ir_sub is body


# ---------------------------------------------------------------------------
# JumpImmOptimizer


@pytest.mark.parametrize("ir_list", [[], build("LT(p)w"), [object(), None, 3]])
def test_jump_optimizer_hands_on_a_shallow_copy(ir_list):
    before = list(ir_list)
    out = JumpImmOptimizer().optimize_ir(ir_list)
    assert type(out) is list and out is not ir_list
    assert len(out) == len(before) and all(a is b for a, b in zip(out, before))
    out.append("more")
    assert ir_list == before


# ---------------------------------------------------------------------------
# PlayDDROptimizer


@pytest.mark.parametrize("spec, result, states", [
    # result: the program handed on ("same": the list given, untouched);
    # states: (wave_delay, mode) of each DDR playback in reading order
    ("wd", "d", [(1e-8, 2)]),
    ("T(wd)", "d", [(1e-8, 2)]),
    ("wwd", "d", [(2e-8, 2)]),
    ("wpd", "pd", [(1e-8, 2)]),
    ("dw", "d", [(0, 0)]),
    ("wdd", "dd", [(1e-8, 2), (0, 0)]),
    ("wdwd", "dd", [(1e-8, 2), (2e-8, 2)]),
    ("wxywyd", "xd", [(2e-8, 2)]),
    ("xyd", "xd", [(0, 0)]),
    ("wqod", "qod", [(1e-8, 2)]),
    ("wT(xw)d", "xd", [(2e-8, 2)]),
    ("dT(T(wd)x)", "dT(wd)x", [(0, 0), (0, 0)]),
    ("wJ(wd)d", "J(wd)d", [(0, 0), (1e-8, 2)]),
    ("wD", "D", [(1e-8, 2)]),
    ("vd", "d", [(1e-8, 2)]),
    ("U(wd)H(y)", "dH(y)", [(1e-8, 2)]),
    ("wyT(wx)xq", "same", []),
    ("J(wd)", "same", [(0, 0)]),
    ("wo", "same", []),
    ("", "same", []),
])
def test_waits_fold_into_the_next_ddr_playback(spec, result, states):
    ir_list = build(spec)
    before = list(ir_list)
    plays = [ir for ir in walk(ir_list) if isinstance(ir, LoadDDRIR)]
    out = PlayDDROptimizer().optimize_ir(ir_list)
    if result == "same":
        assert out is ir_list and out == before and shape(out) == spec
    else:
        assert type(out) is list and out is not ir_list and shape(out) == result
        assert ir_list == before
    assert [(ir.wave_delay, ir.mode) for ir in plays] == states


@pytest.mark.parametrize("mode, wait, after", [(0, True, 2), (1, True, 3), (2, True, 2),
                                               (5, True, 7), (1, False, 1)])
def test_folding_sets_the_delay_flag_and_keeps_the_others(mode, wait, after):
    ir_list = build("wd" if wait else "d")
    ir_list[-1].mode = mode
    PlayDDROptimizer().optimize_ir(ir_list)
    assert ir_list[-1].mode == after


def test_ddr_folding_takes_any_iterable_but_returns_a_list():
    items = build("wd")
    stage = PlayDDROptimizer()
    assert shape(stage.optimize_ir(tuple(items))) == "d" and stage.enable is True
    assert shape(PlayDDROptimizer().optimize_ir(iter(build("wd")))) == "d"
    with pytest.raises(TypeError) as info:
        PlayDDROptimizer().optimize_ir(tuple(build("wx")))
    assert str(info.value) == "Expected list, got tuple"
    with pytest.raises(TypeError) as info:
        PlayDDROptimizer().optimize_ir(ListSub(build("wx")))
    assert str(info.value) == "Expected list, got ListSub"
    for bad in (None, 5):
        with pytest.raises(TypeError):
            PlayDDROptimizer().optimize_ir(bad)


def test_ddr_folding_ignores_extra_keywords():
    ir_list = build("wd")
    out = PlayDDROptimizer().optimize_ir(ir_list, kernel=Kernel(), anything=1)
    assert shape(out) == "d" and ir_list[1].wave_delay == 1e-8


def test_ddr_folding_stage_stays_enabled():
    stage = PlayDDROptimizer()
    assert stage.enable is False
    stage.optimize_ir(build("d"))
    assert stage.enable is True
    ir_list = build("wxyT(x)")
    out = stage.optimize_ir(ir_list)
    assert out is not ir_list and shape(out) == "xx" and stage.enable is True


def test_ddr_folding_errors_keep_what_was_done():
    ir_list = build("wdvdT()")
    ir_list[2].half = None  # its width property now fails
    stage = PlayDDROptimizer()
    with pytest.raises(TypeError):
        stage.optimize_ir(ir_list)
    assert (ir_list[1].wave_delay, ir_list[1].mode) == (1e-8, 2)
    assert (ir_list[3].wave_delay, ir_list[3].mode) == (0, 0)
    assert stage.enable is True
    ir_list = build("dT()")
    ir_list[1].ir_sub = 5
    with pytest.raises(TypeError):
        PlayDDROptimizer().optimize_ir(ir_list)


# ---------------------------------------------------------------------------
# Optimizers as stages of a pass


class Keep:
    def translate_ir(self, ir_list, **kwargs):
        return ir_list


@pytest.mark.parametrize("after", [LoopOptimizer, PlyiAmpOptimizer, JumpImmOptimizer,
                                   PlayDDROptimizer])
def test_base_optimizer_in_a_pass_hands_none_to_the_next_stage(after):
    kernel = Kernel(build("pL"), {"checkers": [], "optimizers": [BaseOptimizer, after],
                                  "translate": Keep})
    with pytest.raises(TypeError):
        ir_pass(kernel)


def test_all_optimizers_in_a_pass():
    kernel = Kernel(build("wdLLT(pLL)y"), {
        "checkers": [],
        "optimizers": [PlyiAmpOptimizer, LoopOptimizer, JumpImmOptimizer, PlayDDROptimizer],
        "translate": Keep})
    kernel.instruction_list[4].ir_sub[0].amp = 2.5
    first = list(kernel.instruction_list)
    out = ir_pass(kernel)
    assert shape(out) == "dL....LpL....L"
    assert kernel.instruction_list == first
    assert kernel.instruction_list[4].ir_sub[0].amp == 2
    assert kernel.instruction_list[1].wave_delay == 1e-8


# ---------------------------------------------------------------------------
# The native walks against the optimizers written in plain Python, exactly as
# the algorithms read, over random programs with user subclasses, virtual
# members, computed attributes and odd amplitudes.


def reference_loop(ir_list):
    def insert_nop_between_adjacent_loop(instr_list):
        if instr_list is not None and type(instr_list) is not list:
            raise TypeError("Argument 'instr_list' has incorrect type "
                            f"(expected list, got {type(instr_list).__name__})")
        if not instr_list:
            return instr_list
        for ir in instr_list:
            if isinstance(ir, UnfixIR):
                ir.ir_sub = insert_nop_between_adjacent_loop(ir.ir_sub)
        n = len(instr_list)
        optimized_instr_list = []
        for i in range(n - 1):
            current_ir, next_ir = instr_list[i], instr_list[i + 1]
            optimized_instr_list.append(current_ir)
            if isinstance(current_ir, (IRLoop, IRNativeLoop)) and \
                    isinstance(next_ir, (IRLoop, IRNativeLoop)):
                for _ in range(4):
                    optimized_instr_list.append(IRNop())
        optimized_instr_list.append(instr_list[n - 1])
        return optimized_instr_list

    return insert_nop_between_adjacent_loop(ir_list)


def reference_amp(ir_list):
    for index, ir in enumerate(ir_list):
        if isinstance(ir, IRPlayImm):
            ir_list[index].amp = round(ir_list[index].amp)
        elif isinstance(ir, UnfixIR):
            for idx, sub_ir in enumerate(ir.ir_sub):
                if isinstance(sub_ir, IRPlayImm):
                    ir.ir_sub[idx].amp = round(ir.ir_sub[idx].amp)
    return ir_list


def reference_jump(ir_list):
    return copy.copy(ir_list)


class ReferenceDDR:
    """The DDR folding with its forward search from every wait."""

    def __init__(self):
        self.enable = False

    def optimize_ir(self, ir_list):
        ir_list_unfold = []
        for ir in ir_list:
            if isinstance(ir, IRWaitTrig):
                for sub in ir.ir_sub:
                    ir_list_unfold.append(sub)
            else:
                ir_list_unfold.append(ir)
        res = []
        for index, ir in enumerate(ir_list_unfold):
            if isinstance(ir, IRWait):
                for irr in ir_list_unfold[index:]:
                    if isinstance(irr, LoadDDRIR):
                        irr.wave_delay = ir.width
                        irr.mode = irr.mode | 2
                        break
            elif isinstance(ir, IRDelay):
                pass
            elif isinstance(ir, LoadDDRIR):
                self.enable = True
                res.append(ir)
            else:
                res.append(ir)
        out = res if self.enable else ir_list
        if type(out) is not list:
            raise TypeError(f"Expected list, got {type(out).__name__}")
        return out


class WaitDDR(IRWait, LoadDDRIR):
    """A wait that is a DDR playback too: its own search finds itself."""

    def __init__(self, width):
        IRWait.__init__(self, width)
        self.wave_delay = 0


MAKERS.update({"Z": lambda: WaitDDR(0.0)})
RANDOM_LETTERS = "LNSVxnpcuPwvqydDoZ"
RANDOM_OWNERS = "TJHU"


def random_spec(rng, depth=0, length=None):
    out = ""
    for _ in range(rng.randrange(0, 12) if length is None else length):
        if depth < 3 and rng.random() < 0.15:
            out += rng.choice(RANDOM_OWNERS) + "(" + random_spec(rng, depth + 1) + ")"
        else:
            out += rng.choice(RANDOM_LETTERS)
    return out


AMPS = [2.5, -3.5, 7, 0.5, Fraction(7, 2), Decimal("-2.5"), 1e15 + 0.5, True]


def snapshot(ir_list, program):
    """What a run left behind: the program handed on, and the state of every
    IR of the original program."""
    state = []
    for ir in program:
        row = [ir.letter, getattr(ir, "amp", None), getattr(ir, "wave_delay", None),
               getattr(ir, "mode", None)]
        if ir.letter in OWNERS:
            body = ir.ir_sub
            row.append(None if body is None else shape(body))
        state.append(row)
    return shape(ir_list), state


def run_both(spec, seed, native, reference):
    """Builds the program twice and runs each optimizer on its own copy."""
    results = []
    for run in (native, reference):
        rng = random.Random(seed)
        ir_list = build(spec)
        program = list(walk(ir_list))
        for ir in program:
            if hasattr(ir, "amp"):
                ir.amp = rng.choice(AMPS)
            if isinstance(ir, LoadDDRIR):
                ir.mode = rng.randrange(4)
        try:
            out = run(ir_list)
            outcome = ("ok", out is ir_list)
        except Exception as e:  # noqa: BLE001 - compared between the two runs
            out, outcome = [], (type(e), str(e))
        results.append((outcome, snapshot(out, program)))
    return results


@pytest.mark.parametrize("seed", range(200))
def test_native_walks_equal_the_python_protocol(seed):
    rng = random.Random(seed)
    spec = random_spec(rng, length=rng.randrange(1, 16))
    pairs = [
        (LoopOptimizer().optimize_ir, reference_loop),
        (PlyiAmpOptimizer().optimize_ir, reference_amp),
        (JumpImmOptimizer().optimize_ir, reference_jump),
        (lambda l: PlayDDROptimizer().optimize_ir(l), lambda l: ReferenceDDR().optimize_ir(l)),
    ]
    for native, reference in pairs:
        got, want = run_both(spec, seed, native, reference)
        assert got == want, spec


@pytest.mark.parametrize("seed", range(50))
def test_reused_ddr_stage_equals_the_python_protocol(seed):
    rng = random.Random(seed)
    specs = [random_spec(rng, length=rng.randrange(0, 10)) for _ in range(3)]
    native, reference = PlayDDROptimizer(), ReferenceDDR()
    for spec in specs:
        got, want = run_both(spec, seed, native.optimize_ir, reference.optimize_ir)
        assert got == want, spec
        assert native.enable == reference.enable
