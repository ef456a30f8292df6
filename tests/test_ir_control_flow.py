"""Program-flow instructions of the IR module: jumps, conditional branches,
loops, match/case and the jump-target placeholders."""
from fractions import Fraction

import pytest

from velkdriver.orvane._ir import (
    AssemblyError, FixIR, IRCaseEndJump, IRJumpConditional, IRJumpConditionalGt,
    IRJumpConditionalGte, IRJumpConditionalLt, IRJumpConditionalLte, IRJumpConditionalNeq,
    IRJumpEvent, IRJumpImmediate, IRJumpImmNormal, IRJumpInside, IRLoop, IRMatch, IRMatchHeader,
    IRNativeLoop, IRNop, IRPlaceholder, IRTimingPlaceholder, OverlapIR, SimulationIR, UnfixIR,
)
from velkdriver.orvane import _ir
from velkdriver.orvane.kernel import Kernel

SimIRType = SimulationIR.SimIRType
BRANCHES = [IRJumpConditional, IRJumpConditionalNeq, IRJumpConditionalGt, IRJumpConditionalLt,
            IRJumpConditionalLte, IRJumpConditionalGte]
UNSUPPORTED = {IRJumpConditionalLt: "less-than", IRJumpConditionalLte: "less-than-or-equal",
               IRJumpConditionalGte: "greater-than-or-equal"}


class SubPlaceholder(IRPlaceholder):
    pass


# ---------------------------------------------------------------------------
# Jumps to a literal address


@pytest.mark.parametrize("idx, stored", [
    (12, 12), (-3, -3), (2**70, 2**70), (12.9, 12), (-1.5, -1), (True, 1), (False, 0),
    (Fraction(7, 2), 3),
])
def test_jump_immediate_takes_numbers_as_ints(idx, stored):
    ir = IRJumpImmediate(idx)
    assert ir.idx == stored and type(ir.idx) is int
    assert str(ir) == f"jali ${stored}"
    assert ir.kernel is None and (ir.overhead, ir.wait_time) == (4, 10)
    assert ir.ir_sub == [] and ir.irhead == 0
    assert IRJumpImmediate(idx=idx).idx == stored


@pytest.mark.parametrize("call, match", [
    (lambda: IRJumpImmediate("5"), r"'idx'.*expected int, got str"),
    (lambda: IRJumpImmediate(None), r"'idx'.*expected int, got NoneType"),
    (lambda: IRJumpImmediate(5, kernel=Kernel()), "unexpected keyword argument 'kernel'"),
    (lambda: IRJumpImmediate(), "missing 1 required positional argument"),
])
def test_jump_immediate_refuses(call, match):
    with pytest.raises(TypeError, match=match):
        call()


# ---------------------------------------------------------------------------
# Jumps to a target IR, through the kernel's map

TARGET_KINDS = [
    (lambda t, **kw: _ir.IRJumpImmTiming(t, **kw), "jali ${}", 4, 10),
    (lambda t, **kw: IRJumpImmNormal(t, **kw), "jali ${}", 1, 5),
    (lambda t, **kw: IRLoop(3, t, **kw), "lopi 3 ${}", 1, 6),
    (lambda t, **kw: IRNativeLoop(3, t, **kw), "lopi 3 ${}", 1, 7),
    (lambda t, **kw: IRJumpEvent(2, "!E0", t, **kw), "beqi %A2 !E0 ${}", 1, 5),
]


@pytest.mark.parametrize("make, line, overhead, wait_time", TARGET_KINDS)
def test_target_jumps_resolve_at_every_rendering(make, line, overhead, wait_time):
    target, k = IRNop(), Kernel()
    ir = make(target, kernel=k)
    assert ir.target is target and ir.cmd_idx == 0
    assert (ir.overhead, ir.wait_time) == (overhead, wait_time)
    assert str(ir) == line.format(-1) and ir.cmd_idx == -1  # not in the map yet
    k.instr_target_map[target.tag] = 12
    assert str(ir) == line.format(12) and ir.cmd_idx == 12
    k.instr_target_map[target.tag] = 8
    assert len(ir) == len(line.format(8)) and ir.cmd_idx == 8
    # without a kernel the destination is unknown: -1, never the program start
    assert str(make(target)) == line.format(-1)
    with pytest.raises(AttributeError):
        str(make(None, kernel=k))


@pytest.mark.parametrize("cls, wait_time", [(IRLoop, 6), (IRNativeLoop, 7)])
def test_loops(cls, wait_time):
    target, k = IRNop(), Kernel()
    k.instr_target_map[target.tag] = 12
    ir = cls(3.0, target, kernel=k)
    assert str(ir) == "lopi 3.0 $12" and ir.count == 3.0
    assert (ir.sim_ir_type, ir.duration, ir.overhead, ir.wait_time) == (SimIRType.LOOP, 0, 1, wait_time)
    assert ir.sim_data().shape == (0,)
    assert not hasattr(ir, "irhead")
    assert isinstance(ir, OverlapIR) and not isinstance(ir, FixIR)
    assert IRLoop(count=1, target=target).target is target


def test_simulated_jump():
    ir = IRJumpImmNormal(IRNop())
    assert (ir.sim_ir_type, ir.duration, ir.sim_data().shape) == (SimIRType.JUMP, 0, (0,))
    assert isinstance(ir, FixIR) and ir.wait_time - ir.overhead == 4
    timing = _ir.IRJumpImmTiming(IRNop())
    assert isinstance(timing, UnfixIR) and not isinstance(timing, SimulationIR)


# ---------------------------------------------------------------------------
# Jumps to a placeholder, through the IR's own index_map


def placed(ir, placeholder, address):
    """Puts the placeholder's tag at `address` in the IR's map (None: leaves it out)."""
    if isinstance(placeholder, IRPlaceholder) and address is not None:
        ir.index_map = {placeholder.tag: address}
    return ir


@pytest.mark.parametrize("placeholder, address, line", [
    (IRPlaceholder(), 12, "jali $12"),
    (SubPlaceholder(), 12, "jali $12"),
    (IRPlaceholder(), None, "jali $-1"),  # tag missing from the map
    (None, None, "jali $-1"),  # built without a placeholder
    (IRNop(), None, "jali $-1"),  # not a placeholder
])
def test_jump_inside(placeholder, address, line):
    ir = IRJumpInside(placeholder)
    assert (ir.irhead, ir.jumpaddr) == (1, 0)
    assert ir.placeholder is (0 if placeholder is None else placeholder)
    assert str(placed(ir, placeholder, address)) == line
    assert f"jali ${ir.jumpaddr}" == line
    assert (ir.overhead, ir.wait_time) == (1, 4)


def test_jump_inside_keeps_falsy_placeholders_and_rerenders():
    assert IRJumpInside().placeholder == 0 and IRJumpInside(False).placeholder is False
    p = IRPlaceholder()
    ir = IRJumpInside(placeholder=p)
    ir.index_map = {p.tag: 3}
    assert str(ir) == "jali $3"
    ir.index_map[p.tag] = 17
    assert str(ir) == "jali $17"


def test_case_end_jump():
    p = IRPlaceholder()
    ir = IRCaseEndJump(p, kernel=Kernel())
    assert not hasattr(ir, "jumpaddr")
    assert (ir.target, ir.cmd_idx, ir.irhead, ir.ir_sub) == (None, 0, 0, [])
    assert str(ir) == "jali $None" and ir.jumpaddr is None
    ir.index_map = {p.tag: 17}
    assert str(ir) == "jali $17" and ir.jumpaddr == 17
    assert (ir.overhead, ir.wait_time) == (3, 3)
    with pytest.raises(AttributeError):
        str(IRCaseEndJump(0))
    with pytest.raises(TypeError):
        IRCaseEndJump()


# ---------------------------------------------------------------------------
# Conditional branches


def branch(cls, placeholder="unset", address=17, **attrs):
    ir = cls(3, 5, 1, **({"jumpaddr": attrs.pop("jumpaddr")} if "jumpaddr" in attrs else {}))
    for name, value in attrs.items():
        setattr(ir, name, value)
    if placeholder != "unset":
        ir.placeholder = placeholder
        placed(ir, placeholder, address)
    return ir


def test_branch_constructor():
    ir = IRJumpConditionalNeq(3, 5, 1, kernel=Kernel())
    assert (ir.idx, ir.result, ir.feedback_chnl, ir.jumpaddr) == (3, 5, 1, 0)
    assert (ir.intra_enable, ir.placeholder, ir.irhead, ir.ir_sub) == (False, 0, 1, [])
    assert IRJumpConditional(register_idx=1, judge_result=2, feedback_chnl=3, jumpaddr=4).jumpaddr == 4
    with pytest.raises(TypeError):
        IRJumpConditional(1, 2)


@pytest.mark.parametrize("cls, attrs, line, overhead", [
    (IRJumpConditional, {}, "beqi %A3 0x010005 $17", 5),
    (IRJumpConditional, {"intra_enable": True, "result": 255}, "jeqi 0x000000FF $17", 4),
    (IRJumpConditional, {"intra_enable": 1, "idx": "x", "feedback_chnl": 1.5}, "jeqi 0x00000005 $17", 4),
    (IRJumpConditional, {"intra_enable": True, "result": 2**36}, "jeqi 0x1000000000 $17", 4),
    (IRJumpConditionalNeq, {}, "bneqi %A3 0x010005 $17", 5),
    (IRJumpConditionalNeq, {"intra_enable": True}, "bneqi %A3 0x010005 $17", 4),
    (IRJumpConditionalGt, {}, "blti %A3 0x010005 $17", 5),
    (IRJumpConditionalGt, {"intra_enable": True}, "blti %A3 0x010005 $17", 4),
    (IRJumpConditional, {"result": 0, "feedback_chnl": 0}, "beqi %A3 0x000000 $17", 5),
    (IRJumpConditional, {"result": 0xFFFF, "feedback_chnl": 0xFF}, "beqi %A3 0xffffff $17", 5),
    (IRJumpConditional, {"result": 0x1a2b, "feedback_chnl": 31}, "beqi %A3 0x1f1a2b $17", 5),
    (IRJumpConditionalNeq, {"result": True, "feedback_chnl": False}, "bneqi %A3 0x000001 $17", 5),
])
def test_branch_lines(cls, attrs, line, overhead):
    ir = branch(cls, IRPlaceholder(), **attrs)
    assert str(ir) == line
    assert (ir.overhead, ir.wait_time) == (overhead, 6)


@pytest.mark.parametrize("cls", BRANCHES)
@pytest.mark.parametrize("placeholder, address, jumpaddr", [
    ("unset", None, 12),  # never set: the caller's address stands
    (IRPlaceholder(), 17, 17),
    (SubPlaceholder(), 17, 17),
    (IRPlaceholder(), None, -1),  # its tag is not in the map
    (None, None, -1),  # set, but not a placeholder
    (IRNop(), None, -1),
])
def test_branch_destination(cls, placeholder, address, jumpaddr):
    ir = branch(cls, placeholder, address, jumpaddr=12)
    if cls in UNSUPPORTED:
        with pytest.raises(AssemblyError):
            str(ir)
    else:
        assert str(ir).endswith(f" ${jumpaddr}")
    assert ir.jumpaddr == jumpaddr


@pytest.mark.parametrize("cls", BRANCHES)
@pytest.mark.parametrize("attrs, error, match", [
    ({"result": 0x10000}, ValueError, "compare value 65536 lies outside 0..0xFFFF"),
    ({"result": -5}, ValueError, "compare value -5"),
    ({"feedback_chnl": 256}, ValueError, "feedback channel 256 lies outside 0..0xFF"),
    ({"feedback_chnl": -1}, ValueError, "feedback channel -1"),
    ({"result": 2**70}, ValueError, "compare value"),
    ({"result": 1.5}, TypeError, "float"),
    ({"feedback_chnl": "1"}, TypeError, "str"),
])
def test_branch_compare_operand_must_fit_its_field(cls, attrs, error, match):
    with pytest.raises(error, match=match):
        str(branch(cls, IRPlaceholder(), **attrs))


@pytest.mark.parametrize("cls", UNSUPPORTED)
@pytest.mark.parametrize("intra_enable", [False, True])
def test_compares_without_an_instruction_are_refused(cls, intra_enable):
    ir = branch(cls, IRPlaceholder(), intra_enable=intra_enable)
    with pytest.raises(AssemblyError, match=f"^{cls.__name__}: .*no {UNSUPPORTED[cls]} branch"):
        str(ir)
    assert (ir.overhead, ir.wait_time) == (4 if intra_enable else 5, 6)


def test_jeqi_negative_result_is_left_to_the_assembler():
    assert str(branch(IRJumpConditional, IRPlaceholder(), intra_enable=True, result=-5)) == \
        "jeqi 0x-0000005 $17"


# ---------------------------------------------------------------------------
# Match/case and markers


def test_match_header_resolves_its_own_address():
    ir = IRMatchHeader(2, match_addr=7)
    assert (ir.case_num, ir.match_addr, ir.irhead, ir._wait_time) == (2, None, 1, 3)
    assert str(ir) == "csei 2 $None" and ir.match_addr is None
    ir.index_map = {ir.tag: 40}
    assert str(ir) == "csei 2 $40" and ir.match_addr == 40
    ir.index_map[ir.tag] = 20
    assert str(ir) == "csei 2 $20"
    assert (ir.overhead, ir.wait_time, ir.duration) == (1, 5, 0)


@pytest.mark.parametrize("ir, wait_time", [(IRMatchHeader(4, 99), 5), (IRMatch(5), 4)])
def test_match_wait_time_stores_but_reads_its_constant(ir, wait_time):
    ir.wait_time = 9
    assert ir.wait_time == wait_time and ir._wait_time == 9
    assert not isinstance(ir, SimulationIR) and ir.duration == 0


def test_match():
    ir = IRMatch(5)
    assert (ir.register_idx, ir.irhead, str(ir), ir.overhead) == (5, 1, "jsw %A5", 1)
    assert not hasattr(IRMatch(1), "_wait_time")


def test_placeholders():
    p = IRPlaceholder(kernel=Kernel())
    assert (str(p), len(p), p.irhead, p.sim_ir_type, p.duration) == (" ", 1, 0, SimIRType.IGNORE, 0)
    assert p.sim_data().shape == (0,) and (p.overhead, p.wait_time) == (1, 3)
    t = IRTimingPlaceholder()
    assert (str(t), len(t), t.irhead, t.ir_sub) == (" ", 1, 1, [])
    assert (t.overhead, t.wait_time) == (1, 3)
    assert not hasattr(t, "sim_ir_type") and not hasattr(t, "duration")
    assert IRPlaceholder().tag != p.tag
    with pytest.raises(TypeError):
        IRPlaceholder(1)
