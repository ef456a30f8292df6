"""IR model core: tags, the IR base, family bases, simulation/jump/shift bases,
configuration and channel tables, and the module's composition."""
import abc
import copy
import inspect
import re
import uuid

import numpy as np
import pytest

from velkdriver.orvane import _ir
from velkdriver.orvane._ir import (
    AssemblyError, FakeIR, FixIR, GenTagMixin, HalfPreIR, IRBase, JumpImmIR, LoadDDRIR,
    OverlapIR, PreIR, ReconstitutionIR, SimulationIR, UnfixIR,
)
from velkdriver.orvane.kernel import Kernel

SimIRType = SimulationIR.SimIRType
TAG = re.compile(r"^[0-9a-f]{10}$")


class Text(FixIR):
    """A FixIR that prints a fixed text and records the rendering hooks."""

    def __init__(self, text="", **kwargs):
        super().__init__(**kwargs)
        self.text = text
        self.calls = []

    def _check_attr(self):
        self.calls.append("check")
        return "ignored"

    def _pack_cmd(self):
        self.calls.append("pack")
        return self.text


class CountingTags(SimulationIR):
    """Counts how often IRBase's constructor draws a tag."""

    draws = 0

    @property
    def generate_tag(self):
        CountingTags.draws += 1
        return f"{CountingTags.draws:010x}"


# ---------------------------------------------------------------------------
# Tags and the IR base


def test_tags_are_fresh_ten_hex_digits():
    a, b = FixIR(), FixIR()
    assert TAG.match(a.tag) and TAG.match(b.tag)
    assert a.tag != b.tag
    first, second = a.generate_tag, a.generate_tag
    assert TAG.match(first) and first != second
    assert a.tag not in (first, second)


def test_tags_come_from_a_replaced_uuid4(monkeypatch):
    fixed = uuid.UUID("0123456789abcdef0123456789abcdef")
    monkeypatch.setattr(uuid, "uuid4", lambda: fixed)
    assert FixIR().tag == "0123456789"
    assert GenTagMixin().generate_tag == "0123456789"


def test_generate_tag_override_is_used_by_the_constructor():
    class Fixed(FixIR):
        generate_tag = "aaaaaaaaaa"

    assert Fixed().tag == "aaaaaaaaaa"


@pytest.mark.parametrize("kwargs, kernel", [
    ({}, None),
    ({"kernel": None}, None),
    ({"kernel": "K", "other": 1, "line": 7}, "K"),
])
def test_base_attributes_after_construction(kwargs, kernel):
    ir = FixIR(**kwargs)
    assert list(vars(ir)) == ["tag", "real_wait_time", "line", "kernel", "index_map"]
    assert (ir.real_wait_time, ir.line, ir.kernel, ir.index_map) == (0, 0, kernel, {})


def test_index_maps_are_distinct():
    a, b = FixIR(), FixIR()
    a.index_map["x"] = 1
    assert b.index_map == {}


def test_irbase_is_abstract_and_its_defaults_are_reachable_explicitly():
    assert isinstance(IRBase, abc.ABCMeta)
    assert IRBase.__abstractmethods__ == {"_check_attr", "_pack_cmd", "overhead", "wait_time"}
    with pytest.raises(TypeError, match="abstract"):
        IRBase()

    class Partial(IRBase):
        def _check_attr(self):
            pass

        def _pack_cmd(self):
            return ""

        @property
        def overhead(self):
            return 0

    with pytest.raises(TypeError, match="wait_time"):
        Partial()
    ir = FixIR()
    assert IRBase._pack_cmd(ir) == "" and IRBase._check_attr(ir) is None
    assert IRBase.overhead.fget(ir) == 0 and IRBase.wait_time.fget(ir) == 0


def test_rendering_runs_check_then_pack_every_time():
    ir = Text("nop")
    assert str(ir) == "nop"
    assert len(ir) == 3
    assert repr(ir) == f"<Text: {ir.tag}>: nop"
    assert format(ir, "<8") == "nop     "
    assert f"{ir:>5}" == "  nop"
    assert ir.calls == ["check", "pack"] * 5


@pytest.mark.parametrize("text, length, truth", [("", 0, False), (" ", 1, True), ("add", 3, True)])
def test_length_and_truth_follow_the_text(text, length, truth):
    ir = Text(text)
    assert len(ir) == length and bool(ir) is truth
    assert repr(ir).endswith(">: " + text)


def test_identity_semantics():
    a, b = Text("x"), Text("x")
    assert a != b and a == a
    assert hash(a) != hash(b)
    assert len({a, b}) == 2


def test_rendering_errors_propagate():
    class Broken(FixIR):
        def _pack_cmd(self):
            raise AssemblyError("bad")

    ir = Broken()
    for render in (str, len, repr, lambda x: format(x, "")):
        with pytest.raises(AssemblyError, match="bad"):
            render(ir)
    with pytest.raises(ValueError):
        format(Text("x"), "d")


@pytest.mark.parametrize("spec", [8, None, b"<8", 1.5])
def test_format_spec_that_is_not_a_str(spec):
    with pytest.raises(TypeError) as expected:
        format("nop", spec)
    for ir in (Text("nop"), _ir.IRNop(), _ir.IRDelay(8e-9, kernel=Kernel())):
        with pytest.raises(TypeError) as info:
            ir.__format__(spec)
        assert str(info.value) == str(expected.value)


class OddName(type(FixIR)):
    """A metaclass whose classes give a name no UTF-8 codec can encode."""

    @property
    def __name__(cls):
        return "Odd\udc80"


class Unencodable:
    def __repr__(self):
        return "chan\udc80"


def odd_envelope():
    ir = OddName("E", (_ir.IREnvelope,), {})(np.zeros(4))
    ir.envelope = [1.0]
    return ir


# Caller text reaches results and messages as an f-string writes it, lone
# surrogates included.
@pytest.mark.parametrize("run, expected", [
    (lambda: repr(OddName("T", (Text,), {})("nop")), "<Odd\udc80: "),
    (lambda: bytes(odd_envelope()), "The type of Odd\udc80.envelop must be one of"),
    (lambda: str(_ir.IRSlcPulseCntChnl(Unencodable())), "unknown counter channel chan\udc80"),
    (lambda: str(_ir.IRStartCount([Unencodable()])), "unknown counter channel chan\udc80"),
])
def test_caller_text_reaches_messages_intact(run, expected):
    try:
        text = run()
    except (AssemblyError, ValueError) as e:
        text = str(e)
    assert text.startswith(expected)


def test_assembly_error_is_a_plain_runtime_error():
    assert AssemblyError.__bases__ == (RuntimeError,)
    assert not [n for n in vars(AssemblyError) if not n.startswith("__")]


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError, match=r"PreIR.__init__\(\) takes 1 positional argument but 2 were given"):
        PreIR(1)


def test_copy_is_shallow_and_keeps_state():
    ir = UnfixIR(kernel="K")
    ir.fetch_ir("x")
    dup = copy.copy(ir)
    assert type(dup) is UnfixIR and vars(dup) == vars(ir) and dup.ir_sub is ir.ir_sub


def test_methods_look_like_functions():
    assert str(inspect.signature(IRBase.__format__)) == "(self, format_spec)"
    assert str(inspect.signature(UnfixIR().fetch_ir)) == "(ir)"
    assert IRBase.__str__.__qualname__ == "IRBase.__str__"
    assert IRBase.__init__.__module__ == "velkdriver.orvane._ir"


# ---------------------------------------------------------------------------
# Configuration and channel tables


def test_global_config_initial_table():
    c = _ir.global_config
    assert list(c) == ["play_zero_step", "OUTSrate", "capture_step", "max_capture_width",
                       "envelope_dtype", "envelope_step", "envelope_quant", "envelope_cache",
                       "envelope_head", "IRWait_overhead"]
    assert type(c["OUTSrate"]) is float and c["OUTSrate"] == 8e9
    for key, value in [("play_zero_step", 32), ("envelope_step", 64), ("envelope_quant", 16383),
                       ("envelope_cache", 204800), ("IRWait_overhead", 5)]:
        assert type(c[key]) is int and c[key] == value
    assert (c["capture_step"], c["max_capture_width"]) == (1.6e-8, 2.048e-6)
    assert c["envelope_dtype"] is np.int16
    head = c["envelope_head"]
    assert head.dtype == np.int16 and head.tolist() == [2, 0, 0, 4096] + [0] * 12


@pytest.fixture
def config_snapshot(monkeypatch):
    monkeypatch.setattr(_ir, "global_config", dict(_ir.global_config))
    return _ir


def test_orv_config_sets_and_adds(config_snapshot):
    assert _ir.orv_config("envelope_quant", 8191) is None
    assert _ir.global_config["envelope_quant"] == 8191
    _ir.orv_config("new_key", [1])
    assert len(_ir.global_config) == 11
    with pytest.raises(TypeError):
        _ir.orv_config([], 1)


def test_orv_config_writes_the_table_bound_at_call_time(monkeypatch):
    replacement = {}
    monkeypatch.setattr(_ir, "global_config", replacement)
    _ir.orv_config("a", 1)
    assert replacement == {"a": 1}


def test_trigger_channel_table():
    d = _ir.S10MAPPING.DIR
    assert len(d) == 42 and "S1" not in d and "S10" not in d
    assert list(d)[:3] == ["S2", "S3", "S4"] and list(d)[-1] == "M8"
    for name, number in [("S2", 1), ("S9", 8), ("S11", 9), ("S18", 16), ("FS1", 17), ("FS18", 34),
                         ("M1", 1), ("M8", 8)]:
        assert d[name] == number


def test_counter_table():
    d = _ir.COUNT_MAP.DIR
    assert len(d) == 24
    assert list(d)[:5] == ["ALICE_P", "ALICE_Z", "BOB_P", "BOB_Z", "CH_4_1"]
    for name, number in [("ALICE_P", 0), ("BOB_Z", 3), ("CH_4_4", 3), ("CH_8_1", 4), ("CH_8_8", 11),
                         ("T_1", 0), ("T_8", 7)]:
        assert d[name] == number


def test_tables_are_plain_namespaces():
    for table in (_ir.S10MAPPING, _ir.COUNT_MAP):
        assert table.__bases__ == (object,)
        assert [n for n in vars(table) if not n.startswith("__")] == ["DIR"]


# ---------------------------------------------------------------------------
# Family bases

FAMILIES = [
    # family, overhead, wait_time, own attributes after construction
    (PreIR, 0, 0, {}),
    (UnfixIR, 0, 0, {"ir_sub": [], "irhead": 0}),
    (FixIR, 0, 0, {}),
    (LoadDDRIR, 0, 0, {"wait_trig": False, "b_width": 2, "mode": 0}),
    (OverlapIR, 0, 0, {}),
    (HalfPreIR, 1, 1, {}),
    (FakeIR, 0, 0, {}),
    (ReconstitutionIR, 0, 0, {}),
    (SimulationIR, 0, 0, {"sim_ir_type": SimIRType.NORMAL}),
    (JumpImmIR, 0, 0, {"target": None, "cmd_idx": 0}),
]


@pytest.mark.parametrize("family, overhead, wait_time, own", FAMILIES,
                         ids=[f[0].__name__ for f in FAMILIES])
def test_family_defaults(family, overhead, wait_time, own):
    assert family.__bases__ == (IRBase,)
    ir = family(kernel="K", unrelated=1)
    assert ir.kernel == "K"
    assert (ir.overhead, ir.wait_time) == (overhead, wait_time)
    assert {k: v for k, v in vars(ir).items() if k in own} == own
    assert list(vars(ir))[5:] == list(own)
    if family is not JumpImmIR:  # its check resolves the jump target: tested below
        assert ir._check_attr() is None
    assert ir._pack_cmd() == ""
    with pytest.raises(AttributeError):
        ir.overhead = 5
    if family is not HalfPreIR:
        with pytest.raises(AttributeError):
            ir.wait_time = 5
    with pytest.raises(TypeError):
        family(1)


def test_bodies_are_not_shared_and_fetch_appends_the_object():
    a, b = UnfixIR(), UnfixIR()
    x = FixIR()
    assert a.fetch_ir(x) is None
    a.fetch_ir(x)
    assert a.ir_sub == [x, x] and a.ir_sub[0] is x and b.ir_sub == []


def test_half_pre_wait_time_setter_stores_without_reading_back():
    ir = HalfPreIR()
    assert not hasattr(ir, "_wait_time")
    ir.wait_time = 9
    assert (ir.wait_time, ir._wait_time) == (1, 9)
    ir.wait_time = "anything"
    assert ir._wait_time == "anything"


def test_wait_time_constant_is_inherited():
    class Sub(HalfPreIR):
        pass

    assert HalfPreIR.WAIT_TIME == Sub.WAIT_TIME == Sub().WAIT_TIME == _ir.IRSHBase.WAIT_TIME == 3


@pytest.mark.parametrize("bases, costs", [
    ((HalfPreIR, OverlapIR), (1, 1)),
    ((OverlapIR, HalfPreIR), (0, 0)),
    ((HalfPreIR, OverlapIR, SimulationIR), (1, 1)),
    ((JumpImmIR, FixIR, SimulationIR), (0, 0)),
])
def test_first_listed_family_supplies_the_defaults(bases, costs):
    cls = type("Multi", bases, {})
    ir = cls()
    assert (ir.overhead, ir.wait_time) == costs


def test_cooperative_chain_walks_the_real_mro():
    calls = []

    class Recorder:
        def __init__(self, **kwargs):
            calls.append(("recorder", dict(kwargs)))
            super().__init__(**kwargs)
            self.recorded = True

    class Multi(UnfixIR, Recorder, LoadDDRIR):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.mode = 4          # stored after the chain: wins

    ir = Multi(kernel="K", x=1)
    assert calls == [("recorder", {"kernel": "K", "x": 1})]
    assert (ir.kernel, ir.recorded, ir.ir_sub, ir.mode, ir.b_width) == ("K", True, [], 4, 2)


def test_state_stored_before_the_chain_is_overwritten():
    class Early(LoadDDRIR):
        def __init__(self, **kwargs):
            self.mode = 4
            super().__init__(**kwargs)

    assert Early().mode == 0


# ---------------------------------------------------------------------------
# Simulation, jump-target and shift bases


def test_sim_ir_type_flags():
    assert issubclass(SimIRType, __import__("enum").IntFlag)
    assert list(SimIRType.__members__) == ["NORMAL", "WAIT", "BRANCH", "LOOP", "JUMP", "IGNORE"]
    assert SimIRType.NORMAL == 0 and SimIRType.IGNORE == 128
    assert SimIRType.WAIT | SimIRType.JUMP == 9
    assert (SimIRType.LOOP & SimIRType.WAIT) != SimIRType.WAIT
    assert (SimIRType.WAIT & SimIRType.WAIT) == SimIRType.WAIT
    assert SimIRType.__qualname__ == "SimulationIR.SimIRType"
    assert not hasattr(_ir, "SimIRType")
    assert SimulationIR().SimIRType is SimIRType


def test_bare_simulation_ir():
    ir = SimulationIR()
    assert (ir.sim_ir_type, ir.kernel, ir.overhead, ir.wait_time, ir.duration) == (
        SimIRType.NORMAL, None, 0, 0, 0)
    assert str(ir) == "" and len(ir) == 0


@pytest.mark.parametrize("duration", [0, 5])
def test_sim_data_is_a_fresh_zero_array(duration):
    class Timed(SimulationIR):
        @property
        def duration(self):
            return duration

    ir = Timed()
    a, b = ir.sim_data(), ir.sim_data(1, 2, x=3)
    assert a.dtype == np.float64 and a.shape == (duration,) and not a.any()
    assert a is not b and np.array_equal(a, b)


@pytest.mark.parametrize("duration, error", [(-1, ValueError), (1.5, TypeError)])
def test_sim_data_passes_bad_durations_to_numpy(duration, error):
    class Timed(SimulationIR):
        @property
        def duration(self):
            return duration

    with pytest.raises(error):
        Timed().sim_data()


def test_simulation_duration_truncates_wait_time():
    class Timed(SimulationIR):
        @property
        def wait_time(self):
            return 7.9

    assert Timed().duration == 7


def test_second_simulation_constructor_run_redraws_the_tag_only():
    class Sim(CountingTags, FixIR):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.extra = "kept"
            SimulationIR.__init__(self, **kwargs)
            self.sim_ir_type = SimIRType.LOOP

    CountingTags.draws = 0
    ir = Sim(kernel="K")
    assert CountingTags.draws == 2 and ir.tag == "0000000002"
    assert (ir.kernel, ir.extra, ir.sim_ir_type, ir.index_map) == ("K", "kept", SimIRType.LOOP, {})


class Jump(JumpImmIR):
    def __init__(self, target, **kwargs):
        super().__init__(**kwargs)
        self.target = target

    def _pack_cmd(self):
        return f"jal ${self.cmd_idx}"


def test_jump_resolution_through_the_kernel_map():
    kernel = Kernel()
    target = FixIR()
    ir = Jump(target, kernel=kernel)
    assert (ir.target, ir.cmd_idx) == (target, 0)
    assert str(ir) == "jal $-1"
    kernel.instr_target_map[target.tag] = 12
    assert str(ir) == "jal $12" and ir.cmd_idx == 12
    target.tag = "renamed"
    assert str(ir) == "jal $-1"


def test_jump_without_kernel_is_unresolved():
    assert str(Jump(None)) == "jal $-1"
    assert str(Jump(FixIR())) == "jal $-1"


def test_jump_with_falsy_kernel_still_resolves():
    class Falsy(Kernel):
        def __bool__(self):
            return False

    kernel = Falsy()
    target = FixIR()
    kernel.instr_target_map[target.tag] = 3
    assert str(Jump(target, kernel=kernel)) == "jal $3"


@pytest.mark.parametrize("kernel, target", [(Kernel(), None), (object(), FixIR())])
def test_jump_resolution_failures_keep_cmd_idx(kernel, target):
    ir = Jump(target, kernel=kernel)
    ir.cmd_idx = 5
    with pytest.raises(AttributeError):
        str(ir)
    assert ir.cmd_idx == 5


def test_shift_base():
    IRSHBase = _ir.IRSHBase
    assert IRSHBase.__mro__[1:] == (HalfPreIR, OverlapIR, SimulationIR, IRBase, GenTagMixin,
                                    abc.ABC, object)

    class Counted(CountingTags, IRSHBase):
        pass

    CountingTags.draws = 0
    ir = Counted(kernel="k")
    assert CountingTags.draws == 1
    assert (ir.kernel, ir.sim_ir_type, ir.irhead, ir.overhead, ir.wait_time, str(ir)) == (
        "k", SimIRType.WAIT, 1, 1, 1, "")
    assert ir.duration == 1 and ir.sim_data().tolist() == [0.0]
    ir.wait_time = 4
    assert (ir.wait_time, ir._wait_time) == (1, 4)


# ---------------------------------------------------------------------------
# Module composition

EXPORTS = """AssemblyError GenTagMixin IRBase PreIR orv_config UnfixIR IRFrameRst IRWaitTrig FixIR
OverlapIR ReconstitutionIR IRFrame IREnvelope IRNop IRDelay IRDemodule IRWaveform IRFreqlist IRProt
IRPth IRMov IRJmov IROrv IRNlw IRPlaceholder IRTimingPlaceholder IRPlaycImm IRJumpImmediate IRPlayImm
IRPlayContinue IRCapture IRWait IRFrameAdd IRAdd FakeIR IRPlayDDRImm IRArbWaveform LoadDDRIR IRWaitDDR
IRLoadDDRImm SimulationIR IRJumpInside IRLoadEvent IRJumpEvent IRClearEvent IRNativeLoop
IRJumpImmNormal JumpImmIR IRWaitPoints IRLoop IRJumpConditional IRJumpConditionalNeq
IRTriggerConfigure IRTrigger HalfPreIR IRADDIM IRADD IRSHLI IRSHRI IRSHL IRSHR IRMatchHeader IRMatch
IRMovReassign IRMov2Debug IRStartCount IRStopCount IRCtrd IRCaseEndJump IRCrCheck IRCtrdprotocol
IRCtrd8ch IRClrPulse IRRdRiEdge IRRdPulseCnt IRSlcPulseCntChnl IRSlcTrigSrc IRDbg IRJumpConditionalLt
IRJumpConditionalGt IRJumpConditionalLte IRJumpConditionalGte""".split()

CLASS_ORDER = """AssemblyError GenTagMixin S10MAPPING COUNT_MAP IRBase PreIR UnfixIR FixIR LoadDDRIR
OverlapIR HalfPreIR FakeIR SimulationIR ReconstitutionIR JumpImmIR IRFrame IRArbWaveform IREnvelope
IRNop IRProt IRPth IRDemodule IRWaveform IRFreqlist IRWaitTrig IRJumpImmediate IRJumpImmTiming
IRTimingPlaceholder IRJumpConditional IRJumpConditionalNeq IRJumpConditionalLt IRJumpConditionalGt
IRJumpConditionalLte IRJumpConditionalGte IRJumpInside IRLoadDDRImm IRPlayDDRImm IRPlayImm
IRPlayContinue IRPlaycImm IRCapture IRWait IRWaitPoints IRDelay IRFrameAdd IRFrameRst IRAdd IRMov
IRMovReassign IROrv IRNlw IRJmov IRCtrdprotocol IRWaitDDR IRLoadEvent IRClearEvent IRJumpEvent
IRNativeLoop IRLoop IRPlaceholder IRJumpImmNormal IRTriggerConfigure IRTrigger IRADDIM IRADD IRSHBase
IRSHLI IRSHRI IRSHR IRSHL IRMatchHeader IRMatch IRCaseEndJump IRMov2Debug IRStartCount IRStopCount
IRCtrd IRCrCheck IRCtrd8ch IRClrPulse IRRdRiEdge IRRdPulseCnt IRSlcPulseCntChnl IRSlcTrigSrc
IRDbg""".split()


def test_export_list():
    assert len(EXPORTS) == 82 == len(set(EXPORTS))
    assert _ir.__all__ == EXPORTS


def test_star_import_binds_exactly_the_exports():
    ns = {}
    exec("from velkdriver.orvane._ir import *", ns)
    bound = set(ns) - {"__builtins__"}
    assert bound == set(EXPORTS)
    for hidden in ("IRJumpImmTiming", "IRSHBase", "S10MAPPING", "COUNT_MAP", "global_config",
                   "SimIRType"):
        assert hidden not in bound
    assert _ir.IRJumpImmTiming and _ir.IRSHBase


def test_module_defines_its_classes_in_order():
    names = [n for n, v in vars(_ir).items() if isinstance(v, type) and v.__module__ == _ir.__name__]
    assert names == CLASS_ORDER
    ir_classes = [getattr(_ir, n) for n in CLASS_ORDER[4:]]
    assert len(ir_classes) == 81 and all(issubclass(c, IRBase) for c in ir_classes)
    # every IR class but the root is instantiable
    assert [c.__name__ for c in ir_classes if c.__abstractmethods__] == ["IRBase"]


def test_module_level_names():
    import math
    import typing
    from enum import IntFlag

    assert _ir.math is math and _ir.ceil is math.ceil and _ir.np is np and _ir.IntFlag is IntFlag
    assert _ir.uuid is uuid and _ir.abc is abc
    assert _ir.Tuple is typing.Tuple and _ir.TYPE_CHECKING is False
    assert not hasattr(_ir, "Kernel")
    names = list(vars(_ir))
    assert names.index("np") < names.index("__all__") < names.index("global_config") < \
        names.index("orv_config") < names.index("AssemblyError")
