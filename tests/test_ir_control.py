"""Control instructions of the IR module: class structure and constructors,
registers and arithmetic, register output, waits and delays, triggers,
counters and events.  Program-flow instructions are in test_ir_control_flow.py."""
from fractions import Fraction

import pytest

from velkdriver.orvane import _ir
from velkdriver.orvane._ir import (
    COUNT_MAP, S10MAPPING, IRAdd, IRADD, IRADDIM, IRClearEvent, IRClrPulse, IRCrCheck, IRCtrd,
    IRCtrd8ch, IRCtrdprotocol, IRDbg, IRDelay, IRJmov, IRJumpConditional, IRJumpEvent, IRLoadEvent,
    IRLoop, IRMatchHeader, IRMov, IRMov2Debug, IRMovReassign, IRNlw, IRNop, IROrv, IRRdPulseCnt,
    IRRdRiEdge, IRSHL, IRSHLI, IRSHR, IRSHRI, IRSlcPulseCntChnl, IRSlcTrigSrc, IRStartCount,
    IRStopCount, IRTrigger, IRTriggerConfigure, IRWait, IRWaitDDR, IRWaitPoints, IRWaitTrig,
    SimulationIR,
)
from velkdriver.orvane.kernel import Kernel

SimIRType = SimulationIR.SimIRType
BASE = ["tag", "real_wait_time", "line", "kernel", "index_map"]


def kernel(**compile_params):
    return Kernel(compile_params=compile_params)


# ---------------------------------------------------------------------------
# Class structure: bases and the members each class defines itself

I, S, C, P, O, W, D = "__init__", "__str__", "_check_attr", "_pack_cmd", "overhead", "wait_time", "duration"
HALF = ("HalfPreIR", "OverlapIR", "SimulationIR")
LOOP = ("JumpImmIR", "OverlapIR", "SimulationIR")
# name: (bases, own members, wait_time settable)
STRUCTURE = {
    "IRNop": (("PreIR",), {P, O, W}, False),
    "IRWaitTrig": (("UnfixIR", "SimulationIR"), {I, P, O, W, D}, True),
    "IRJumpImmediate": (("UnfixIR",), {I, P, O, W}, False),
    "IRJumpImmTiming": (("JumpImmIR", "UnfixIR"), {I, P, O, W}, False),
    "IRTimingPlaceholder": (("UnfixIR", "FakeIR"), {I, P, O, W}, False),
    "IRJumpConditional": (("UnfixIR",), {I, C, P, O, W}, False),
    "IRJumpConditionalNeq": (("IRJumpConditional",), {P}, False),
    "IRJumpConditionalLt": (("IRJumpConditional",), {P}, False),
    "IRJumpConditionalGt": (("IRJumpConditional",), {P}, False),
    "IRJumpConditionalLte": (("IRJumpConditional",), {P}, False),
    "IRJumpConditionalGte": (("IRJumpConditional",), {P}, False),
    "IRJumpInside": (("OverlapIR",), {I, C, P, O, W}, False),
    "IRWait": (("FixIR", "SimulationIR"), {I, P, O, W, D}, False),
    "IRWaitPoints": (("FixIR", "SimulationIR"), {I, P, O, W, D}, False),
    "IRDelay": (("FixIR",), {I, P, O, W}, False),
    "IRAdd": (("ReconstitutionIR",), {P, O, W}, False),
    "IRMov": (("PreIR",), {I, S, C, P, O, W}, False),
    "IRMovReassign": (("OverlapIR",), {I, S, C, P, O, W}, False),
    "IROrv": (("OverlapIR",), {I, P, O, W}, False),
    "IRNlw": (("OverlapIR",), {I, P, O, W, "set_idx"}, False),
    "IRJmov": (("OverlapIR",), {I, P, O, W}, False),
    "IRCtrdprotocol": (("OverlapIR",), {I, P, O, W}, False),
    "IRWaitDDR": (("OverlapIR",), {P, O, W}, False),
    "IRLoadEvent": (("OverlapIR",), {I, P, O, W}, False),
    "IRClearEvent": (("OverlapIR",), {I, P, O, W}, False),
    "IRJumpEvent": (("JumpImmIR", "FixIR"), {I, P, O, W}, False),
    "IRNativeLoop": (LOOP, {I, P, O, W, D}, False),
    "IRLoop": (LOOP, {I, P, O, W, D}, False),
    "IRPlaceholder": (("FakeIR", "SimulationIR"), {I, P, O, W, D}, False),
    "IRJumpImmNormal": (("JumpImmIR", "FixIR", "SimulationIR"), {I, P, O, W, D}, False),
    "IRTriggerConfigure": (HALF, {I, P, O, W, D}, True),
    "IRTrigger": (HALF, {I, P, O, W, D}, True),
    "IRADDIM": (HALF, {I, P, O, W, D}, False),
    "IRADD": (HALF, {I, P, O, W, D}, False),
    "IRSHLI": (("IRSHBase",), {I, P, O, W, D}, False),
    "IRSHRI": (("IRSHBase",), {I, P, O, W, D}, False),
    "IRSHR": (("IRSHBase",), {I, P, O, W, D}, False),
    "IRSHL": (("IRSHBase",), {I, P, O, W, D}, False),
    "IRMatchHeader": (("HalfPreIR", "OverlapIR"), {I, C, P, O, W, D}, True),
    "IRMatch": (("HalfPreIR", "OverlapIR"), {I, P, O, W, D}, True),
    "IRCaseEndJump": (("UnfixIR", "JumpImmIR"), {I, C, P, O, W}, False),
    "IRMov2Debug": (("OverlapIR",), {I, S, C, P, O, W}, False),
    "IRStartCount": (("OverlapIR",), {I, S, C, P, O, W}, False),
    "IRStopCount": (("OverlapIR",), {I, S, C, P, O, W}, False),
    "IRCtrd": (("OverlapIR",), {I, S, C, P, O, W}, False),
    "IRCrCheck": (("OverlapIR",), {I, P, O, W}, False),
    "IRCtrd8ch": (("OverlapIR",), {I, P, O, W}, False),
    "IRClrPulse": (("OverlapIR",), {I, P, O, W}, False),
    "IRRdRiEdge": (("ReconstitutionIR",), {I, P, O, W}, False),
    "IRRdPulseCnt": (("ReconstitutionIR",), {I, P, O, W}, False),
    "IRSlcPulseCntChnl": (("ReconstitutionIR",), {I, P, O, W}, False),
    "IRSlcTrigSrc": (("ReconstitutionIR",), {I, P, O, W}, False),
    "IRDbg": (("ReconstitutionIR",), {I, P, O, W}, False),
}
MEMBERS = {I, S, C, P, O, W, D, "sim_data", "set_idx", "mapping_target"}


def test_every_control_class_is_built():
    assert len(STRUCTURE) == 53


@pytest.mark.parametrize("name", STRUCTURE)
def test_bases_and_own_members(name):
    bases, own, settable = STRUCTURE[name]
    cls = getattr(_ir, name)
    assert tuple(b.__name__ for b in cls.__bases__) == bases
    assert {m for m in vars(cls) if m in MEMBERS} == own
    wait_time = vars(cls).get("wait_time")
    if wait_time is not None:
        assert (wait_time.fset is not None) == settable
    for prop in (O, D):
        if prop in own:
            assert vars(cls)[prop].fset is None


def recording(cls):
    """A subclass that logs every attribute its constructors store, in order."""
    log = []

    class Rec(cls):
        def __setattr__(self, name, value):
            log.append(name)
            super().__setattr__(name, value)

    return Rec, log


# Constructors: the cooperative chain first (IRBase, family bases), then a
# second run of the simulation base for simulated classes, then the own stores.
@pytest.mark.parametrize("cls, args, stores", [
    (IRMov, (3, 5), BASE + ["idx", "reg_value"]),
    (IRNlw, (2,), BASE + ["idx", "feedback_rd_chnl"]),
    (IRADD, (1, 2, 3), BASE + ["sim_ir_type"] + BASE + ["sim_ir_type"]
     + ["sim_ir_type", "a", "b", "c", "irhead"]),
    (IRADDIM, (1, 2, 7), BASE + ["sim_ir_type"] + BASE + ["sim_ir_type"]
     + ["sim_ir_type", "imm", "a", "b", "irhead"]),
    (IRSHLI, (1, 2, 4), BASE + ["sim_ir_type", "sim_ir_type", "irhead"]
     + ["sim_ir_type", "a", "b", "i", "irhead"]),
    (IRWaitTrig, (), BASE + ["sim_ir_type", "ir_sub", "irhead"] + BASE + ["sim_ir_type"]
     + ["sim_ir_type", "irhead", "_wait_time"]),
    (IRWait, (1e-6,), BASE + ["sim_ir_type"] + BASE + ["sim_ir_type", "width"]),
    (IRDelay, (1e-6,), BASE + ["width"]),
    (IRTrigger, ("S2", "S3"), BASE + ["sim_ir_type"] + BASE + ["sim_ir_type", "args", "DIR", "_wait_time"]),
    (IRTriggerConfigure, (0, 1, 2, 3, []), BASE + ["sim_ir_type"] + BASE + ["sim_ir_type", "DIR", "offset",
                                                                       "trigger_width", "shots", "period",
                                                                       "chs", "_wait_time"]),
    (IRJumpConditional, (3, 5, 1), BASE + ["ir_sub", "irhead", "idx", "result", "irhead", "jumpaddr",
                                          "feedback_chnl", "intra_enable", "placeholder"]),
    (IRJumpEvent, (2, "!E0", None), BASE + ["target", "cmd_idx", "idx", "irhead", "jumpaddr", "target",
                                           "event_str"]),
    (IRLoop, (3, None), BASE + ["sim_ir_type", "target", "cmd_idx"] + BASE + ["sim_ir_type"]
     + ["sim_ir_type", "count", "target"]),
    (IRMatchHeader, (4, 99), BASE + ["case_num", "match_addr", "irhead", "_wait_time"]),
    (IRStartCount, ("T_1",), BASE + ["idx_list", "count_map"]),
    (IRSlcTrigSrc, (["T_1"], 0), BASE + ["srcs", "mode", "count_map"]),
])
def test_constructor_store_order(cls, args, stores):
    rec, log = recording(cls)
    rec(*args, kernel=None)
    assert log == stores


# name: operands
OPERANDS = {
    IRMov: (3, 5), IRMovReassign: (3, 5), IRADD: (1, 2, 3), IRADDIM: (1, 2, 3), IRSHL: (1, 2, 3),
    IRSHR: (1, 2, 3), IRSHLI: (1, 2, 3), IRSHRI: (1, 2, 3), IRAdd: (), IRMov2Debug: (1,), IROrv: (1,),
    IRNlw: (1,), IRJmov: (1,), IRDbg: (1,), IRNop: (), IRWaitDDR: (), IRWaitTrig: (), IRDelay: (1e-6,),
    IRWait: (1e-6,), IRWaitPoints: (10,), IRTrigger: ("S2",), IRTriggerConfigure: (0, 0, 1, 1e-6, []),
    IRStartCount: ("T_1",), IRStopCount: ("T_1",), IRCtrd: (1,), IRCtrdprotocol: (1,), IRCrCheck: (1,),
    IRCtrd8ch: (1,), IRClrPulse: (), IRRdPulseCnt: (), IRRdRiEdge: (), IRSlcPulseCntChnl: ("T_1",),
    IRSlcTrigSrc: (["T_1"], 0), IRClearEvent: ("!E0",), IRLoadEvent: (1,),
}


@pytest.mark.parametrize("cls", OPERANDS, ids=lambda c: c.__name__)
def test_keywords_reach_the_base_and_operands_are_required(cls):
    k = Kernel()
    ir = cls(*OPERANDS[cls], kernel=k, unrelated="ignored")
    assert ir.kernel is k and not hasattr(ir, "unrelated")
    assert cls(*OPERANDS[cls]).kernel is None
    if OPERANDS[cls] and cls is not IRTrigger:
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls(*OPERANDS[cls], None)


def test_operands_by_name():
    assert str(IRMov(value=5, register_idx=3)) == "movi %A3 5"
    assert IRADDIM(value=7, target=2, register_idx=1).imm == 7
    assert IRCtrd(reg_nember=4).reg == 4
    assert IRLoadEvent(reg=2).reg_idx == 2
    with pytest.raises(TypeError):
        IRMov(3, register_idx=3, value=5)


# ---------------------------------------------------------------------------
# Lines and costs of the instructions with fixed costs

@pytest.mark.parametrize("ir, line, overhead, wait_time", [
    # registers and arithmetic
    (IRMov(3, 100), "movi %A3 100", 1, 1),
    (IRMovReassign(3, 100), "movi %A3 100", 1, 1),
    (IRMov(3, -5), "movi %A3 -5", 1, 1),
    (IRMov(3, 2.5), "movi %A3 2.5", 1, 1),
    (IRMov(3, "0x1F"), "movi %A3 0x1F", 1, 1),
    (IRMov(3, 5.0), "movi %A3 5.0", 1, 1),
    (IRADD(1, 2, 3), "add %A1 %A2 %A3", 1, 5),
    (IRSHL(1, 2, 3), "sll %A1 %A2 %A3", 1, 5),
    (IRSHR(1, 2, 3), "srl %A1 %A2 %A3", 1, 5),
    (IRSHLI(1, 2, 4), "slli %A1 %A2 4", 1, 5),
    (IRSHRI(4, 4, 2), "srli %A4 %A4 2", 1, 5),
    (IRADDIM(1, 2, 7), "addi %A1 %A2 7", 1, 5),
    (IRADDIM(1, 2, -3), "addi %A1 %A2 -3", 1, 5),
    (IRADD(99, True, None), "add %A99 %ATrue %ANone", 1, 5),
    (IRAdd(), "", 2, 2),
    # register output, feedback and debug
    (IRMov2Debug(3), "ctsto 3", 1, 3),
    (IROrv(3), "orv %A3", 1, 2),
    (IRNlw(2), "nlw %A2", 1, 3),
    (IRJmov(-1), "jmov %A-1", 1, 3),
    (IRDbg(7), "dbg %A7", 1, 3),
    # waits that need no kernel
    (IRNop(), "nop", 1, 1),
    (IRWaitDDR(), "wnt", 1, 3),
    (IRWaitTrig(), "wtg", 4, 20),
    # counters and pulse counting
    (IRCtrd(0), "ctrd %A0 0", 1, 3),
    (IRCtrd("4"), "ctrd %A4 0", 1, 3),
    (IRCtrdprotocol(7), "ctrd %A7 1", 1, 3),
    (IRCrCheck(12), "ctrd %A12 2", 1, 3),
    (IRCtrd8ch(3), "ctrd %A3 3", 1, 3),
    (IRClrPulse(), "clrpulse", 1, 3),
    (IRRdRiEdge(), "rdriedge", 1, 3),
    (IRRdPulseCnt(), "rdpulsecnt", 1, 3),
    (IRStartCount([]), "cten 0x00", 1, 3),
    (IRSlcPulseCntChnl("CH_8_3"), "slcpulsecntchnl 6", 1, 3),
    (IRSlcTrigSrc([], 0), "slctrigsrc 0 0", 1, 3),
    # events
    (IRClearEvent("!E0"), "eclr !E0", 1, 1),
    (IRLoadEvent(3), "elw %A3", 1, 1),
    (IRLoadEvent("3"), "elw %A3", 1, 1),
], ids=lambda v: v if isinstance(v, str) else None)
def test_lines_and_costs(ir, line, overhead, wait_time):
    assert str(ir) == ir._pack_cmd() == line
    assert len(ir) == len(line) and bool(ir) == bool(line)
    assert repr(ir) == f"<{type(ir).__name__}: {ir.tag}>: {line}"
    assert ir._check_attr() is None
    assert (ir.overhead, ir.wait_time) == (overhead, wait_time)
    with pytest.raises(AttributeError):
        ir.overhead = 9


def test_lines_follow_later_changes_of_operands():
    add = IRADD(1, 2, 3)
    add.a = 9
    assert str(add) == "add %A9 %A2 %A3"
    nlw = IRNlw(2)
    assert nlw.idx == 0 and nlw.set_idx(5) is None
    assert nlw.idx == 5 and str(nlw) == "nlw %A2"
    dbg = IRDbg(7)
    assert not hasattr(dbg, "idx")
    del add.c
    with pytest.raises(AttributeError):
        str(add)


@pytest.mark.parametrize("cls, args", [
    (IRADD, (1, 2, 3)), (IRADDIM, (1, 2, 3)), (IRSHL, (1, 2, 3)), (IRSHR, (1, 2, 3)),
    (IRSHLI, (1, 2, 3)), (IRSHRI, (1, 2, 3)),
])
def test_arithmetic_is_a_simulated_wait(cls, args):
    ir = cls(*args)
    assert ir.sim_ir_type == SimIRType.WAIT and ir.irhead == 1
    assert ir.duration == 0 and ir.sim_data().shape == (0,)
    with pytest.raises(AttributeError):
        ir.wait_time = 7  # read-only, although a HalfPreIR kind


def test_render_overrides_in_python_subclasses_are_honoured():
    class Loud(IRMov):
        def _pack_cmd(self):
            return super()._pack_cmd().upper()

    class Checked(IRStartCount):
        def _check_attr(self):
            self.idx_list = ["T_2"]

    class Shifted(IROrv):
        @property
        def idx(self):
            return 11

        @idx.setter
        def idx(self, value):
            pass

    assert str(Loud(3, "x")) == "MOVI %A3 X"
    assert str(Checked("T_1")) == "cten 0x02"
    assert str(Shifted(1)) == "orv %A11"


# ---------------------------------------------------------------------------
# Waits and delays

@pytest.mark.parametrize("cls, operand, params, wait_time, extra", [
    (IRDelay, 1e-6, {}, 250, "witi 250"),  # 249.99999999999997 rounds to 250
    (IRDelay, 1e-8, {}, 2, "witi 2"),  # 2.5 to the even 2
    (IRDelay, 6e-9, {}, 2, "witi 2"),  # 1.5 to the even 2
    (IRDelay, 2e-9, {}, 0, "witi 0"),
    (IRDelay, 1.4e-8, {}, 3, "witi 3"),  # 3.4999999999999996
    (IRDelay, -1e-8, {}, -2, "witi -2"),
    (IRDelay, 1.6e-7, {"base_clock": 3.2e-8}, 5, "witi 5"),
    (IRDelay, 1e-6, {"base_clock": 3.2e-8}, 31, "witi 31"),
    (IRDelay, "1e-6", {}, 250, "witi 250"),
    (IRWait, 1e-6, {}, 250, 8000),
    (IRWait, 1e-6, {"base_clock": 3.2e-8}, 31, 8000),
    (IRWait, 1e-6, {"target_chnl_type": "ad", "ad_srate": 4e9}, 250, 4000),
    (IRWait, 1e-6, {"target_chnl_type": "ad"}, 250, 8000),
    (IRWait, 1.0625e-9, {}, 0, 8),  # 8.5 samples to the even 8
    (IRWait, 1.875e-10, {}, 0, 2),  # 1.5 samples to 2
    (IRWaitPoints, 100, {}, 4, 100),
    (IRWaitPoints, 32, {}, 1, 32),
    (IRWaitPoints, 33, {}, 2, 33),
    (IRWaitPoints, 0, {}, 0, 0),
    (IRWaitPoints, 100, {"base_clock": 3.2e-8}, 4, 100),
    (IRWaitPoints, 100, {"target_chnl_type": "ad", "ad_srate": 4e9}, 7, 100),
    (IRWaitPoints, 100, {"target_chnl_type": "ad"}, 4, 100),
    (IRWaitPoints, 10.7, {}, 1, 10),
    (IRWaitPoints, Fraction(65, 2), {}, 2, 32),
])
def test_wait_cycles_and_samples(cls, operand, params, wait_time, extra):
    ir = cls(operand, kernel=kernel(**params))
    assert ir.wait_time == wait_time and type(ir.wait_time) is int
    if cls is IRDelay:
        assert (str(ir), ir._pack_cmd(frames=[1]), ir.overhead) == (extra, extra, 2)
    else:
        assert ir.duration == extra and type(ir.duration) is int
        assert str(ir) == ir._pack_cmd("ignored") == "" and ir.overhead == 0
        assert ir.sim_ir_type == SimIRType.NORMAL
        assert ir.sim_data().shape == (extra,)


def test_wait_costs_follow_the_compile_parameters_at_every_read():
    k = kernel()
    delay, wait = IRDelay(1e-6, kernel=k), IRWait(1e-6, kernel=k)
    assert (delay.wait_time, wait.duration) == (250, 8000)
    k.compile_params.update(base_clock=3.2e-8, da_srate=4e9)
    assert (delay.wait_time, str(delay), wait.duration) == (31, "witi 31", 4000)


@pytest.mark.parametrize("read", [
    lambda: IRDelay(1e-6).wait_time,
    lambda: str(IRDelay(1e-6)),
    lambda: IRWait(1e-6).wait_time,
    lambda: IRWait(1e-6).duration,
    lambda: IRWaitPoints(10).wait_time,
])
def test_waits_without_kernel_fail_where_they_need_compile_parameters(read):
    with pytest.raises(AttributeError):
        read()


def test_waits_without_kernel_render_and_count_what_needs_no_parameters():
    assert str(IRWait(1e-6)) == str(IRWaitPoints(50)) == ""
    assert IRWaitPoints(50).duration == 50
    assert str(IRNop()) == "nop" and IRNop().kernel is None


@pytest.mark.parametrize("cls, operand, params, read, error", [
    (IRDelay, 1e-6, {"base_clock": 0}, "wait_time", ZeroDivisionError),
    (IRDelay, "abc", {}, "wait_time", ValueError),
    (IRDelay, None, {}, "wait_time", TypeError),
    (IRWait, None, {}, "duration", TypeError),
    (IRWaitPoints, 10, {"da_srate": 1e8}, "wait_time", ZeroDivisionError),
    (IRWaitPoints, "10", {}, "wait_time", TypeError),
])
def test_wait_arithmetic_errors(cls, operand, params, read, error):
    with pytest.raises(error):
        getattr(cls(operand, kernel=kernel(**params)), read)


def test_wait_for_trigger():
    ir = IRWaitTrig(kernel=Kernel())
    assert (ir.irhead, ir.ir_sub, ir.sim_ir_type, ir.duration) == (1, [], SimIRType.WAIT, 0)
    assert ir.sim_data().shape == (0,)
    ir.wait_time = 7.5
    assert ir.wait_time == 7.5 and ir._wait_time == 7.5
    assert IRWaitTrig().ir_sub is not ir.ir_sub


# ---------------------------------------------------------------------------
# Trigger output and trigger configuration

@pytest.mark.parametrize("names, line", [
    ((), "gtg 0x000000000"),
    (("S2",), "gtg 0x000000001"),
    (("S9",), "gtg 0x000000080"),
    (("S11",), "gtg 0x000000100"),
    (("S18",), "gtg 0x000008000"),
    (("FS1",), "gtg 0x000010000"),
    (("FS17",), "gtg 0x100000000"),
    (("M1", "S2"), "gtg 0x000000001"),
    (("S2", "S11", "FS17"), "gtg 0x100000101"),
    (("FS17", "S2", "S2"), "gtg 0x100000001"),
])
def test_trigger_mask(names, line):
    ir = IRTrigger(*names)
    assert ir.args == names and ir.DIR is S10MAPPING
    assert str(ir) == line
    assert (ir.overhead, ir.wait_time, ir.duration, ir.sim_ir_type) == (1, 4, 0, SimIRType.NORMAL)


class Name(str):
    pass


class Names(list):
    pass


@pytest.mark.parametrize("names, error, match", [
    (("S10",), ValueError, "'S10'"),
    (("S1",), ValueError, "'S1'"),
    (("FS18",), ValueError, "'FS18'.*33 trigger bits"),
    (("s2",), ValueError, "'s2'"),
    (("S2", "S10", 3), ValueError, "'S10'"),
    ((3,), TypeError, "^$"),
    (("S2", ["S3"]), TypeError, "^$"),
    ((["S2", "S3"],), TypeError, "^$"),
])
def test_trigger_refuses_what_is_no_trigger_line(names, error, match):
    ir = IRTrigger(*names)  # nothing is checked at construction
    with pytest.raises(error, match=match):
        str(ir)


def test_trigger_names_may_be_str_subclasses_and_the_table_is_read_at_rendering(monkeypatch):
    ir = IRTrigger(Name("S3"))
    assert str(ir) == "gtg 0x000000002"
    monkeypatch.setattr(S10MAPPING, "DIR", {"S3": 33})
    assert str(ir) == "gtg 0x100000000"


@pytest.mark.parametrize("operands, params, line", [
    ((6.4e-7, 3.2e-7, 10, 1e-4, ["S2", "S3"]), {}, "gtsi 0x000000003,10,3125,20,10"),
    ((0, 6.4e-8, 4, 3.2e-7, ["S2"]), {}, "gtsi 0x000000001,4,10,0,2"),
    # a quotient a hair below an integer is that integer
    ((0, 0, 1, 9.6e-7, []), {}, "gtsi 0x000000000,1,30,0,0"),
    ((0, 0, 1, 3.2e-5, []), {}, "gtsi 0x000000000,1,1000,0,0"),
    ((0, 0, 1, 1e-6, []), {"base_clock": 4e-9}, "gtsi 0x000000000,1,250,0,0"),
    # otherwise truncated toward zero
    ((0, 5e-8, 1, 0, []), {}, "gtsi 0x000000000,1,0,0,1"),
    ((0, 4e-9, 1, 0, []), {}, "gtsi 0x000000000,1,0,0,0"),
    ((-5e-8, 0, 1, 0, []), {}, "gtsi 0x000000000,1,0,-1,0"),
    ((0, 0, 1, 1e-6, []), {"base_clock": 3e-9}, "gtsi 0x000000000,1,333,0,0"),
    ((0, 0, "4", 0, []), {}, "gtsi 0x000000000,4,0,0,0"),
    ((0, 0, 4.9, 0, []), {}, "gtsi 0x000000000,4,0,0,0"),
    ((0, 0, 1, 0, Names(["FS17"])), {}, "gtsi 0x100000000,1,0,0,0"),
    ((0, 0, 70000, 2.0968e-3, ["M8"]), {}, "gtsi 0x000000080,70000,65525,0,0"),
    ((0, 0, 1, 3.3e-4, []), {}, "gtsi 0x000000000,1,10312,0,0"),
])
def test_trigger_configuration(operands, params, line):
    ir = IRTriggerConfigure(*operands, kernel=kernel(**params))
    assert str(ir) == line
    assert ir.chs is operands[4] and ir.DIR is S10MAPPING
    assert (ir.overhead, ir.wait_time, ir.duration, ir.sim_ir_type) == (1, 2, 0, SimIRType.NORMAL)


@pytest.mark.parametrize("operands, k, error, match", [
    ((0, 0, 1, 0, ("S2",)), Kernel(), TypeError, "^$"),
    ((0, 0, 1, 0, "S2"), Kernel(), TypeError, "^$"),
    ((0, 0, 1, 0, ("S2",)), None, AttributeError, "compile_params"),  # the kernel is read first
    ((0, 0, "x", 0, ("S2",)), Kernel(), ValueError, "int"),
    ((0, 0, 1, 0, ["S10"]), Kernel(), ValueError, "'S10'"),
    ((0, 0, 1, 0, [3]), Kernel(), ValueError, "3"),
    ((0, 0, 1, 0, [["S2"]]), Kernel(), TypeError, "unhashable"),
    ((0, 0, 1, 1e-6, []), kernel(base_clock=0), ZeroDivisionError, None),
])
def test_trigger_configuration_errors(operands, k, error, match):
    with pytest.raises(error, match=match):
        str(IRTriggerConfigure(*operands, kernel=k))


@pytest.mark.parametrize("ir, initial", [
    (IRTrigger("S2"), 4),
    (IRTriggerConfigure(0, 0, 1, 0, []), 2),
])
def test_trigger_wait_time_is_settable(ir, initial):
    assert ir.wait_time == initial == ir._wait_time
    ir.wait_time = 7
    assert ir.wait_time == 7 and ir.overhead == 1


# ---------------------------------------------------------------------------
# Counters, pulse counting and trigger sources

ALL_COUNTERS = ["ALICE_P", "ALICE_Z", "BOB_P", "BOB_Z", "CH_8_1", "CH_8_2", "CH_8_3", "CH_8_4", "CH_8_5",
                "CH_8_6", "CH_8_7", "CH_8_8"]


@pytest.mark.parametrize("member, idx_list, mask", [
    ("T_3", ["T_3"], "04"),
    (["CH_8_8", "CH_4_1"], ["CH_8_8", "CH_4_1"], "801"),
    (["CH_8_1", "CH_8_8"], ["CH_8_1", "CH_8_8"], "810"),
    ("CH_8_1", ["CH_8_1"], "10"),
    (["T_1", "T_1"], ["T_1", "T_1"], "01"),
    (["BOB_Z", "BOB_Z"], ["BOB_Z", "BOB_Z"], "08"),
    (["ALICE_P", "T_1", "CH_4_1"], ["ALICE_P", "T_1", "CH_4_1"], "01"),
    (("T_2", "T_3"), ["T_2", "T_3"], "06"),  # a tuple is a sequence of names
    (ALL_COUNTERS, ALL_COUNTERS, "fff"),
    ([], [], "00"),
])
def test_counter_enable_and_disable_masks(member, idx_list, mask):
    start, stop = IRStartCount(member), IRStopCount(member)
    assert start.idx_list == stop.idx_list == idx_list
    assert start.count_map is COUNT_MAP.DIR
    assert str(start) == "cten 0x" + mask
    assert str(stop) == "ctdis 0x" + mask


@pytest.mark.parametrize("srcs, mode, line", [
    (["T_2", "T_4"], 1, "slctrigsrc 10 1"),
    (("T_2", "T_4"), "x", "slctrigsrc 10 x"),
    ("T_2", 0, "slctrigsrc 2 0"),  # one name, not its characters
    (Name("CH_8_8"), 2.5, "slctrigsrc 2048 2.5"),
    (iter(["ALICE_Z"]), None, "slctrigsrc 2 None"),
    ([], 0, "slctrigsrc 0 0"),
])
def test_trigger_source_selection(srcs, mode, line):
    ir = IRSlcTrigSrc(srcs, mode)
    assert ir.srcs is srcs and ir.mode is mode and ir.count_map is COUNT_MAP.DIR
    assert str(ir) == line


@pytest.mark.parametrize("make, error, match", [
    (lambda: IRStartCount("ch_8_1"), ValueError, "'ch_8_1'"),  # names match exactly
    (lambda: IRStartCount("S3"), ValueError, "'S3'"),
    (lambda: IRStopCount(["T_1", "nope"]), ValueError, "'nope'"),
    (lambda: IRSlcTrigSrc(["T_2", "bad"], 0), ValueError, "'bad'"),
    (lambda: IRSlcPulseCntChnl("nope"), ValueError, "'nope'"),
    (lambda: IRStartCount([["T_1"]]), TypeError, "unhashable"),
    (lambda: IRStartCount({"T_1"}), TypeError, "unhashable"),
    (lambda: IRSlcTrigSrc(5, 0), TypeError, "not iterable"),
    (lambda: IRSlcPulseCntChnl(["T_1"]), TypeError, "unhashable"),
])
def test_counter_names_are_checked_at_rendering(make, error, match):
    ir = make()
    with pytest.raises(error, match=match):
        str(ir)


@pytest.mark.parametrize("chnl, line", [
    ("T_8", "slcpulsecntchnl 7"),
    ("CH_4_1", "slcpulsecntchnl 0"),
    ("ALICE_P", "slcpulsecntchnl 0"),
])
def test_pulse_count_channel(chnl, line):
    ir = IRSlcPulseCntChnl(chnl)
    assert ir.chnl == chnl and ir.count_map is COUNT_MAP.DIR and str(ir) == line


def test_counter_lines_follow_the_caller_list_and_the_table(monkeypatch):
    names = ["T_1"]
    ir = IRStartCount(names)
    assert ir.idx_list is names
    names.append("BOB_Z")
    assert str(ir) == "cten 0x09"
    monkeypatch.setitem(COUNT_MAP.DIR, "T_1", 70)
    assert str(ir) == "cten 0x400000000000000008"
    monkeypatch.setattr(COUNT_MAP, "DIR", {"X": 1})
    assert str(ir) == "cten 0x400000000000000008"  # keeps the table it was built with
    assert str(IRStartCount("X")) == "cten 0x02"


# ---------------------------------------------------------------------------
# Events


def test_jump_on_event():
    target = IRNop()
    k = Kernel()
    ir = IRJumpEvent(2, "!EVTG", target, jumpaddr=99, kernel=k)
    assert (ir.idx, ir.irhead, ir.jumpaddr, ir.target, ir.event_str) == (2, 1, 99, target, "!EVTG")
    k.instr_target_map[target.tag] = 40
    assert str(ir) == "beqi %A2 !EVTG $40" and ir.cmd_idx == 40
    k.instr_target_map[target.tag] = 41
    assert str(ir) == "beqi %A2 !EVTG $41"
    del k.instr_target_map[target.tag]
    assert str(ir) == "beqi %A2 !EVTG $-1"
    assert str(IRJumpEvent(2, "!DRED", target)) == "beqi %A2 !DRED $-1"  # no kernel: unresolved
    assert (ir.overhead, ir.wait_time) == (1, 5)
    assert not isinstance(ir, SimulationIR)
