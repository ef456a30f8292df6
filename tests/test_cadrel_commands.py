"""Device commands: the module frame, the record kinds and their drive and
probe words, the envelope conversion and the delay holder."""
import copy
import dataclasses
import math
import struct

import numpy as np
import pytest

from velkdriver.compiler import cadrel
from velkdriver.compiler.cadrel import (
    AssemblyError, QInsCapture, QInsEnd, QInsEnvelop, QInsFrame, QInsIncPhase, QInsJump,
    QInsJumpWithJudge, QInsJumpWithReg, QInsMov, QInsPlayWave, QInsPlayZero, QInsResetF, QInsWait,
    QInsWaitTrig, QNumber, VELKCommand, _ProbeCommand, _QInsPJump, _QInsPTrigDelay, _QInsPWaitTrig,
    orv_config,
)

STEP = 8e9 / 2**32  # one frequency step, Hz


# Each test starts from the configuration at load and leaves it so.
pytestmark = pytest.mark.usefixtures("cadrel_config")


def words(cmd):
    """The nine items of a drive command word, read back from its bytes."""
    return list(struct.unpack("=BBIIHHHII8x", bytes(cmd)))


def probe_items(data):
    """The items of each 16-byte probe word, item 0 (the opcode) first."""
    return [list(struct.unpack("=8H", data[i:i + 16]))[::-1] for i in range(0, len(data), 16)]


# ---------------------------------------------------------------------------
# Module frame


def test_export_list_and_star_import():
    assert cadrel.__all__ == [
        "AssemblyError", "GenTagMixin", "Assembler", "VELKCommand", "orv_config", "QInsWait",
        "QInsWaitTrig", "QInsEnd", "QInsFrame", "QInsEnvelop", "QInsJumpWithJudge", "QInsJump",
        "QInsJumpWithReg", "QInsCapture", "QInsMov", "QInsIncPhase", "QInsPlayZero",
        "QInsPlayWave", "QInsResetF",
    ]
    namespace = {}
    exec("from velkdriver.compiler.cadrel import *", namespace)
    namespace.pop("__builtins__")
    assert set(namespace) == set(cadrel.__all__)


def test_module_names_and_configuration(installed_wf):
    assert cadrel.HAS_WAVEFORM is (installed_wf is not None) and cadrel.np is np
    assert getattr(cadrel, "wf", None) is installed_wf
    assert cadrel.struct is struct and cadrel.copy is copy and cadrel.dataclass is dataclasses.dataclass
    for name in ("uuid", "Union", "List", "Tuple", "Dict", "ChainMap"):
        assert hasattr(cadrel, name)
    config = cadrel.global_config
    assert list(config) == [
        "play_zero_step", "OUTSrate", "capture_step", "max_capture_width", "envelope_dtype",
        "envelope_step", "envelope_quant", "envelope_cache", "envelope_head",
    ]
    assert (config["play_zero_step"], config["OUTSrate"], config["capture_step"]) == (32, 8e9, 1.6e-8)
    assert (config["max_capture_width"], config["envelope_step"]) == (2.048e-6, 64)
    assert (config["envelope_quant"], config["envelope_cache"]) == (16383, 204800)
    assert config["envelope_dtype"] is np.int16
    head = config["envelope_head"]
    assert head.dtype == np.int16 and head.tolist() == [2, 0, 0, 4096] + [0] * 12


def test_orv_config_stores_without_checks():
    assert orv_config("OUTSrate", 4e9) is None
    assert orv_config("anything", [1]) is None
    assert cadrel.global_config["OUTSrate"] == 4e9 and cadrel.global_config["anything"] == [1]
    assert list(cadrel.global_config)[-1] == "anything"


def test_error_class_and_tag_mixin():
    assert AssemblyError.__mro__[1] is RuntimeError and not vars(AssemblyError).keys() - {
        "__module__", "__doc__", "__weakref__", "__dict__", "__qualname__"}
    mixin = cadrel.GenTagMixin()
    a, b = mixin.generate_tag, mixin.generate_tag
    assert len(a) == 10 and int(a, 16) >= 0 and a == a.lower() and a != b


# ---------------------------------------------------------------------------
# Records


RECORD_FIELDS = [
    (VELKCommand, ["tag"]),
    (_ProbeCommand, ["tag"]),
    (QInsEnvelop, ["tag", "envelop"]),
    (QInsFrame, ["tag", "freq"]),
    (QInsResetF, ["tag", "type", "frame"]),
    (QInsMov, ["tag", "reg", "value", "type"]),
    (QInsWaitTrig, ["tag"]),
    (QInsIncPhase, ["tag", "phase", "frame"]),
    (QInsPlayZero, ["tag", "width"]),
    (QInsPlayWave, ["tag", "frame", "envelop", "amp", "attach_freq", "attach_phase"]),
    (QInsWait, ["tag"]),
    (QInsJump, ["tag", "target"]),
    (QInsJumpWithReg, ["tag", "reg", "value", "target"]),
    (QInsJumpWithJudge, ["tag", "value", "mask", "target"]),
    (QInsEnd, ["tag"]),
    (QInsCapture, ["tag", "width", "probe_delay"]),
    (_QInsPTrigDelay, ["tag", "delay"]),
    (_QInsPWaitTrig, ["tag"]),
    (_QInsPJump, ["tag", "target"]),
]


@pytest.mark.parametrize("cls, names", RECORD_FIELDS, ids=[c.__name__ for c, _ in RECORD_FIELDS])
def test_records_are_dataclasses(cls, names):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == names
    values = [f"v{i}" for i in range(len(names))]
    a = cls(*values)
    b = cls(**dict(zip(names, values)))
    assert a == b and a is not b
    assert repr(a) == f"{cls.__name__}(" + ", ".join(f"{n}={v!r}" for n, v in zip(names, values)) + ")"
    assert str(a) == repr(a)
    with pytest.raises(TypeError):
        hash(a)
    dup = copy.copy(a)
    assert dup == a and type(dup) is cls and vars(dup) == vars(a)
    a.tag = "changed"
    assert a != b


def test_record_defaults_and_equality_rules():
    assert QInsResetF("r", "all").frame == ""
    assert QInsMov("m", 1, 2).type == "="
    assert QInsCapture("c", 1e-7).probe_delay == 0
    assert QInsWait("t") != QInsEnd("t")  # same fields, other class
    a, b = QInsJump("j", "x"), QInsJump("j", "x")
    b.ins_idx = 9  # attributes from __post_init__ take no part
    assert a == b
    with pytest.raises(TypeError):
        QInsPlayZero(tag="z")
    with pytest.raises(TypeError):
        QInsCapture("c", probe_delay=0)


POST_INIT = [
    (QInsEnvelop("e", np.zeros(2)), {"envelop_slice": slice(0, None, 1)}),
    (QInsFrame("f", 1.0), {"frame_idx": 0}),
    (QInsResetF("r", "all"), {"frame_idx": 0, "type2head": {"all": 0x51, "single": 0x41, "phase": 0x31}}),
    (QInsMov("m", 1, 2), {"type2head": {"=": 0x38, "+": 0x48}}),
    (QInsIncPhase("i", 0.0, "f"), {"frame_idx": 0}),
    (QInsPlayWave("p", "f", "e", 1.0, 0.0, 0.0), {"frame_idx": 0, "envelop_slice": slice(0, None, 1)}),
    (QInsJump("j", "t"), {"ins_idx": 0}),
    (QInsJumpWithReg("j", 1, 2, None), {"ins_idx": 0}),
    (QInsJumpWithJudge("j", 1, 2, None), {"ins_idx": 0}),
    (QInsCapture("c", 1e-7), {"ch_flag": {"all": 3, "ad": 2, "da": 1}}),
    (_QInsPTrigDelay("d", 0.0), {"ch_flag": {"all": 3, "ad": 2, "da": 1}}),
    (_QInsPJump("j", "t"), {"ins_idx": 0}),
    (QInsPlayZero("z", 1e-8), {}),
    (QInsWaitTrig("w"), {}),
]


@pytest.mark.parametrize("cmd, extra", POST_INIT, ids=[type(c).__name__ for c, _ in POST_INIT])
def test_post_init_attributes(cmd, extra):
    fields = [f.name for f in dataclasses.fields(cmd)]
    assert list(vars(cmd)) == fields + list(extra)
    assert {k: vars(cmd)[k] for k in extra} == extra
    twin = type(cmd)(*[getattr(cmd, f) for f in fields])
    for name, value in extra.items():  # tables are new per instance
        if isinstance(value, dict):
            assert getattr(twin, name) is not getattr(cmd, name)


# ---------------------------------------------------------------------------
# Drive command word


def test_base_command_word_and_overheads():
    assert bytes(VELKCommand("x")) == bytes(32)
    assert VELKCommand("x").overhead == 0.0 and type(VELKCommand("x").overhead) is float
    assert _ProbeCommand("x").overhead == 1.6e-8 and bytes(_ProbeCommand("x")) == bytes(16)


def test_drive_list2bytes_layout_leaves_the_list():
    items = [1, 2, 3, 4, 5, 6, 7, 8, 9]
    data = VELKCommand.list2bytes(items)
    assert data.hex(" ") == ("01 02 03 00 00 00 04 00 00 00 05 00 06 00 07 00 08 00 00 00 "
                             "09 00 00 00 00 00 00 00 00 00 00 00")
    assert items == [1, 2, 3, 4, 5, 6, 7, 8, 9]
    assert QInsWait("w").list2bytes([255, 255, 2**32 - 1, 2**32 - 1, 65535, 65535, 65535,
                                     2**32 - 1, np.uint32(7)])[-12:-8] == b"\x07\0\0\0"


@pytest.mark.parametrize("index, value", [
    (0, 256), (1, 256), (2, 2**32), (4, 65536), (5, 65536), (6, 65536), (8, 2**32),
    (0, -1), (3, -1), (7, -1), (2, 1.0), (4, "1"),
])
def test_drive_list2bytes_rejects_values_outside_their_field(index, value):
    items = [0] * 9
    items[index] = value
    with pytest.raises(struct.error):
        VELKCommand.list2bytes(items)


@pytest.mark.parametrize("bad", [(0,) * 9, type("L", (list,), {})([0] * 9), None])
def test_list2bytes_needs_exactly_a_list(bad):
    for pack in (VELKCommand.list2bytes, _ProbeCommand.list2bytes, QInsCapture.list2bytes):
        with pytest.raises(TypeError, match="cmd"):
            pack(bad)


def test_list2bytes_item_count():
    with pytest.raises(struct.error):
        VELKCommand.list2bytes([0] * 8)
    with pytest.raises(struct.error):
        _ProbeCommand.list2bytes([0] * 9)


@pytest.mark.parametrize("freq, word", [
    (1e9, 536870912), (4e9, 2147483648), (1, 1), (100e6, 53687091),
    (0.5 * STEP, 0), (1.5 * STEP, 2), (2.5 * STEP, 2),
    # reduced modulo 2**32 instead of depending on the array library
    (-STEP, 2**32 - 1), (8e9, 0), (9e9, 536870912),
])
def test_frequency_normalization(freq, word):
    result = VELKCommand.frequency_normalization32(freq)
    assert type(result) is np.uint32 and result == word


@pytest.mark.parametrize("phase, word", [
    (0, 0), (math.pi / 2, 1073741824), (math.pi, 2147483648), (-math.pi / 2, 3221225472),
    (-1.5707963267948966, 3221225472), (2 * math.pi, 0), (-2 * math.pi, 0), (3 * math.pi, 2147483648),
    # a hair below a whole turn is a whole turn: 0
    (-1e-10, 0), (2 * math.pi - 1e-10, 0),
])
def test_phase_normalization(phase, word):
    result = QInsFrame("f", 0).phase_normalization32(phase)
    assert type(result) is np.uint32 and result == word


def test_normalization_reads_the_rate_at_each_call():
    orv_config("OUTSrate", 4e9)
    assert VELKCommand.frequency_normalization32(1e9) == 1073741824
    with pytest.raises((OverflowError, ValueError)):
        VELKCommand.frequency_normalization32(float("inf"))


# ---------------------------------------------------------------------------
# Drive kinds


def linked_play(**fields):
    play = QInsPlayWave(**{"tag": "p", "frame": "f", "envelop": "e", "amp": 0.5,
                           "attach_freq": 0.0, "attach_phase": 0.0, **fields})
    play.envelop_slice = slice(128, 256, 100)
    return play


def with_attrs(cmd, **attrs):
    for k, v in attrs.items():
        setattr(cmd, k, v)
    return cmd


DRIVE_WORDS = [
    (QInsWait("w"), [0] * 9),
    (QInsWaitTrig("t"), [0xF4] + [0] * 8),
    (QInsEnd("e"), [0xF8] + [0] * 8),
    (with_attrs(QInsJump("j", "t"), ins_idx=5), [0x18, 0, 0, 5, 0, 0, 0, 0, 0]),
    (QInsMov("m", 3, 7), [0x38, 3, 7, 0, 0, 0, 0, 0, 0]),
    (QInsMov("m", 3, 7, "+"), [0x48, 3, 7, 0, 0, 0, 0, 0, 0]),
    (with_attrs(QInsJumpWithReg("j", 2, 9, "t"), ins_idx=4), [0x28, 2, 9, 4, 0, 0, 0, 0, 0]),
    (QInsJumpWithJudge("j", 4, 4, "t"), [0x28, 16, 4 * 65536 + 4, 0, 0, 0, 0, 0, 0]),
    (QInsJumpWithJudge("j", 0, 4, "t"), [0x28, 16, 4 * 65536, 0, 0, 0, 0, 0, 0]),
    (with_attrs(QInsIncPhase("i", math.pi, "f"), frame_idx=2), [0x21, 9, 2**31, 0, 0, 0, 0, 0, 0]),
    (with_attrs(QInsFrame("f", 1e9), frame_idx=2), [0x11, 8, 536870912, 0, 0, 0, 0, 0, 0]),
    (with_attrs(linked_play(attach_freq=1e9, attach_phase=math.pi), frame_idx=2),
     [0x04, 8, 2, 2, 16384, 0, 0, 536870912, 2**31]),
    (QInsResetF("r", "ALL"), [0x51] + [0] * 8),
    (with_attrs(QInsResetF("r", "Phase", "f"), frame_idx=2), [0x31, 8, 0, 0, 0, 0, 0, 0, 0]),
    (with_attrs(QInsResetF("r", "single"), frame_idx=63), [0x41, 252, 0, 0, 0, 0, 0, 0, 0]),
    (QInsPlayZero("z", 1.6e-8), [0x44, 0, 0, 4, 0, 0, 0, 0, 0]),
]


@pytest.mark.parametrize("cmd, items", DRIVE_WORDS, ids=[repr(c)[:40] for c, _ in DRIVE_WORDS])
def test_drive_kind_words(cmd, items):
    assert words(cmd) == items
    assert cmd._pack_cmd() == items


def test_jump_word_layout():
    jump = with_attrs(QInsJump("j", "t"), ins_idx=5)
    assert bytes(jump) == bytes.fromhex("18 00 00 00 00 00 05 00 00 00") + bytes(22)
    assert bytes(QInsMov("m", 3, 7))[:6] == bytes.fromhex("38 03 07 00 00 00")


@pytest.mark.parametrize("cmd, message", [
    (QInsMov("m", 3, 7, "-"), "QInsMov.type can only be one of dict_keys(['=', '+'])"),
    (QInsMov("m", 3, 7, "=="), "QInsMov.type can only be one of dict_keys(['=', '+'])"),
    (QInsResetF("r", "reset"), "QInsResetF.type can only be one of dict_keys(['all', 'single', 'phase'])"),
    # a judge value beyond 16 bits would spill into the mask
    (QInsJumpWithJudge("j", 65536, 0, "t"), "QInsJumpWithJudge.value can only be between 0 and 65535, not 65536"),
    (QInsJumpWithJudge("j", -1, 0, "t"), "QInsJumpWithJudge.value can only be between 0 and 65535, not -1"),
])
def test_packing_errors_with_messages(cmd, message):
    with pytest.raises(AssemblyError) as info:
        bytes(cmd)
    assert str(info.value) == message


@pytest.mark.parametrize("cmd, error", [
    (QInsJumpWithJudge("j", 0, 65536, "t"), struct.error),
    (QInsResetF("r", 1), AttributeError),
    (with_attrs(QInsResetF("r", "all"), frame_idx=64), struct.error),
    (QInsMov("m", 256, 0), struct.error),
    (QInsMov("m", 0, -1), struct.error),
    (linked_play(amp=2.0), struct.error),
    (linked_play(amp=-1 / 32768), struct.error),
    (QInsPlayWave("p", "f", "e", 0.5, 0.0, 0.0), TypeError),  # never linked
    (QInsPlayZero("z", -2.1e-9), struct.error),
    (QInsPlayZero("z", "x"), ValueError),
])
def test_packing_failures(cmd, error):
    with pytest.raises(error):
        bytes(cmd)


def test_play_wave_amplitude_and_overhead():
    assert words(linked_play(amp=1.0))[4] == 32768
    assert words(linked_play(amp=-0.5 / 32768))[4] == 0
    assert linked_play().overhead == 8e-9
    with pytest.raises(TypeError):
        QInsPlayWave("p", "f", "e", 0.5, 0.0, 0.0).overhead


@pytest.mark.parametrize("width, count", [
    (1e-8, 2), (6e-9, 2), (2e-9, 0), (1.6e-8, 4), (1.4e-8, 3), (0, 0), (-2e-9, 0),
])
def test_zero_play_counts_and_overheads(width, count):
    zero = QInsPlayZero("z", width)
    assert words(zero)[3] == count
    assert zero.overhead == count * 4e-9 and type(zero.overhead) is float


def test_zero_play_reads_rate_and_holder_at_each_use():
    holder = QNumber()
    zero = QInsPlayZero("z", holder)
    assert words(zero)[3] == 0
    holder.value = 8e-9
    assert words(zero)[3] == 2 and zero.overhead == 8e-9
    orv_config("OUTSrate", 4e9)
    assert words(QInsPlayZero("z", 1.6e-8))[3] == 2


def test_overridden_hooks_are_used():
    calls = []

    class Checked(QInsJump):
        def _check_attr(self):
            calls.append("check")
            return "ignored"

        def _pack_cmd(self):
            calls.append("pack")
            return super()._pack_cmd()

    class Wide(QInsWait):
        @staticmethod
        def list2bytes(cmd):
            return b"W" * len(cmd)

    assert words(Checked("j", "t"))[0] == 0x18 and calls == ["check", "pack"]
    assert bytes(Wide("w")) == b"W" * 9

    class Turned(QInsFrame):
        @staticmethod
        def frequency_normalization32(freq):
            return 77

    assert words(Turned("f", 1e9))[2] == 77


# ---------------------------------------------------------------------------
# Probe commands and capture


def test_probe_words():
    assert bytes(_QInsPWaitTrig(tag="w")) == bytes(16)
    assert bytes(_QInsPTrigDelay(tag="d", delay=4.8e-8)) == bytes.fromhex("0300" + "0000" * 5 + "0300 0100")
    jump = _QInsPJump(target="w", tag="j")
    assert bytes(jump) == bytes(8) + b"\0\0" + bytes(4) + b"\x03\0"
    jump.ins_idx = 7
    assert bytes(jump)[8:10] == b"\x07\0"
    items = [1, 2, 3, 4, 5, 6, 7, 8]
    assert _ProbeCommand.list2bytes(items).hex(" ") == "08 00 07 00 06 00 05 00 04 00 03 00 02 00 01 00"
    assert items == [1, 2, 3, 4, 5, 6, 7, 8]


@pytest.mark.parametrize("delay, steps", [
    (1.6e-8, 1), (2.4e-8, 2), (8e-9, 0), (1e-6, 62), (1e-3, 62500), (1.04856e-3, 65535),
])
def test_probe_delay_steps(delay, steps):
    assert probe_items(bytes(_QInsPTrigDelay(tag="d", delay=delay))) == [[1, 3, 0, 0, 0, 0, 0, steps]]


def test_probe_delay_limits_and_holder():
    for delay in (1.04857e-3, -1e-8):
        with pytest.raises(struct.error):
            bytes(_QInsPTrigDelay(tag="d", delay=delay))
    orv_config("capture_step", 3.2e-8)  # the probe step is fixed
    holder = QNumber()
    delay = _QInsPTrigDelay(tag="d", delay=holder)
    assert probe_items(bytes(delay))[0][7] == 0
    holder.value = 1.6e-7
    assert probe_items(bytes(delay))[0][7] == 10


@pytest.mark.parametrize("width, probe_delay, expected", [
    (1e-7, 0, [[2, 3, 0, 0, 0, 6, 0, 6]]),
    (1e-7, 3.2e-8, [[2, 1, 0, 0, 0, 0, 0, 2], [2, 3, 0, 0, 0, 6, 0, 4], [2, 2, 0, 0, 0, 6, 0, 2]]),
    (1e-7, 8e-9, [[2, 3, 0, 0, 0, 6, 0, 6]]),
    (1e-7, -5e-8, [[2, 3, 0, 0, 0, 6, 0, 6]]),
    (9.6e-8, 9.6e-8, [[2, 1, 0, 0, 0, 0, 0, 6], [2, 3, 0, 0, 0, 6, 0, 0], [2, 2, 0, 0, 0, 6, 0, 6]]),
    (2.048e-6, 0, [[2, 3, 0, 0, 0, 128, 0, 128]]),
    (-7e-9, 0, [[2, 3, 0, 0, 0, 0, 0, 0]]),
])
def test_capture_words(width, probe_delay, expected):
    assert probe_items(bytes(QInsCapture(tag="c", width=width, probe_delay=probe_delay))) == expected


def test_capture_word_bytes():
    assert bytes(QInsCapture(tag="c", width=1e-7)).hex(" ") == "06 00 00 00 06 00 00 00 00 00 00 00 03 00 02 00"
    assert bytes(QInsCapture(tag="c", width=1e-7, probe_delay=3.2e-8)).hex(" ") == (
        "02 00 00 00 00 00 00 00 00 00 00 00 01 00 02 00 "
        "04 00 00 00 06 00 00 00 00 00 00 00 03 00 02 00 "
        "02 00 00 00 06 00 00 00 00 00 00 00 02 00 02 00")


@pytest.mark.parametrize("width, steps", [(2.4e-8, 2), (8e-9, 0), (1e-7, 6), (1e-6, 62), (2.048e-6, 128)])
def test_capture_length(width, steps):
    assert len(QInsCapture("c", width)) == steps


@pytest.mark.parametrize("capture, error, message", [
    (QInsCapture("c", 2.05e-6), AssemblyError, "Wide range 2.048e-06 when 2.05e-06 exceeds the maximum capture"),
    (QInsCapture("c", 2.0481e-6), AssemblyError, "Wide range 2.048e-06 when 2.0481e-06 exceeds the maximum capture"),
    (QInsCapture("c", 1e-7, 1.2e-7), struct.error, None),
    (QInsCapture("c", -9e-9), struct.error, None),
])
def test_capture_failures(capture, error, message):
    with pytest.raises(error) as info:
        bytes(capture)
    if message:
        assert str(info.value) == message


def test_capture_reads_its_step_at_each_use():
    orv_config("capture_step", 3.2e-8)
    capture = QInsCapture("c", 1e-7)
    assert len(capture) == 3 and probe_items(bytes(capture)) == [[2, 3, 0, 0, 0, 3, 0, 3]]
    with pytest.raises(ValueError):
        len(QInsCapture("c", -1e-7))
    assert capture.overhead == 0.0


# ---------------------------------------------------------------------------
# Envelopes


def samples_of(cmd):
    return np.frombuffer(bytes(cmd), dtype=np.int16).tolist()


@pytest.mark.parametrize("samples, expected", [
    (np.array([1.0, -1.0, 0.5, -0.5]), [16383, -16383, 8191, -8191]),
    (np.array([1.0, -1.0, 0.5, -0.5], dtype=np.float32), [16383, -16383, 8191, -8191]),
    (np.array([[0.25], [1.0]])[::-1, 0], [16383, 4095]),  # not contiguous
    (np.array([0, 1, 2, -3]), [0, 16383, 32766, -32768]),
    # scaled values beyond int16 are clipped, not wrapped
    (np.array([2.5, -2.5, 2.0000611, -2.0001221, np.inf, -np.inf]), [32767, -32768, 32767, -32768, 32767, -32768]),
    (np.array([], dtype=float), []),
])
def test_envelope_samples(samples, expected):
    kept = samples.copy()
    cmd = QInsEnvelop("e", samples)
    assert samples_of(cmd) == expected
    assert samples_of(cmd) == expected  # a second conversion gives the same
    np.testing.assert_array_equal(samples, kept)


def test_envelope_configuration_is_read_at_each_conversion():
    cmd = QInsEnvelop("e", np.array([1.0, -3.0]))
    orv_config("envelope_quant", 100)
    assert samples_of(cmd) == [100, -300]
    orv_config("envelope_dtype", "int8")
    assert list(bytes(cmd)) == [100, 256 - 128]  # clipped to int8
    orv_config("envelope_dtype", np.float32)
    assert np.frombuffer(bytes(cmd), np.float32).tolist() == [100.0, -300.0]


def test_envelope_from_waveform(wf):
    shape = wf.gaussian(10e-9) >> 5e-9
    shape.start, shape.stop = 0, 10e-9
    expected = (shape.sample(8e9) * 16383).astype(np.int16)
    assert samples_of(QInsEnvelop("e", shape)) == expected.tolist() and len(expected) == 80


class MyEnvelope(QInsEnvelop):
    pass


@pytest.mark.parametrize("cmd, message", [
    (QInsEnvelop("e", [1.0, 0.5]), "The type of QInsEnvelop.envelop must be one of np.ndarray or wf.Waveform"),
    (MyEnvelope("e", None), "The type of MyEnvelope.envelop must be one of np.ndarray or wf.Waveform"),
])
def test_envelope_type_errors(cmd, message):
    with pytest.raises(AssemblyError) as info:
        bytes(cmd)
    assert str(info.value) == message


def test_waveform_envelope_needs_its_bounds(wf):
    with pytest.raises(AssemblyError) as info:
        bytes(QInsEnvelop("e", wf.gaussian(10e-9)))
    assert str(info.value) == ("When the type of QInsEnvelop.envelop is wf.Waveform, it must have start and "
                               "stop attributes")


def test_waveforms_are_refused_without_the_package(monkeypatch, wf):
    shape = wf.gaussian(10e-9)
    shape.start, shape.stop = 0, 10e-9
    monkeypatch.setattr(cadrel, "HAS_WAVEFORM", False)
    with pytest.raises(AssemblyError, match="must be one of np.ndarray"):
        bytes(QInsEnvelop("e", shape))


def test_module_works_without_the_waveforms_package(run_python):
    out = run_python("""
        import sys
        sys.modules["waveforms"] = None  # any import of it now fails
        import numpy as np
        from velkdriver.compiler import cadrel
        assert cadrel.HAS_WAVEFORM is False and not hasattr(cadrel, "wf")
        cmd = cadrel.QInsEnvelop("e", np.array([0.5, -0.5]))
        assert bytes(cmd) == bytes.fromhex("ff1f01e0")
        try:
            bytes(cadrel.QInsEnvelop("e", [0.5]))
        except cadrel.AssemblyError as e:
            assert "must be one of np.ndarray" in str(e)
        print("ok")
    """)
    assert out.strip() == "ok"


# ---------------------------------------------------------------------------
# Delay holder and envelope step


def test_delay_holder_conversions():
    q = QNumber()
    assert (repr(q), str(q), int(q), float(q), bool(q)) == ("QNumber(0)", "0", 0, 0.0, False)
    q.value = 2.5e-8
    assert (repr(q), str(q), int(q), float(q), bool(q)) == ("QNumber(2.5e-08)", "2.5e-08", 0, 2.5e-08, True)
    q.value = -1e-9
    assert bool(q)
    q.value = "3.5"
    assert (str(q), float(q), repr(q)) == ("3.5", 3.5, "QNumber(3.5)")

    class Delay(QNumber):
        pass

    assert repr(Delay()) == "Delay(0)"


@pytest.mark.parametrize("use", [
    lambda q: q + 1, lambda q: 1 + q, lambda q: round(q), lambda q: q < 1, lambda q: range(q),
    lambda q: [0][q], lambda q: QNumber(1),
])
def test_delay_holder_has_no_arithmetic(use):
    with pytest.raises(TypeError):
        use(QNumber())


def test_delay_holder_identity():
    a = QNumber()
    assert a != QNumber() and a == a and not (a == 0)
    assert {a: 1}[a] == 1
    shared = QNumber()
    first, second = QInsPlayZero("a", shared), _QInsPTrigDelay(tag="b", delay=shared)
    shared.value = 1e-7
    assert float(first.width) == float(second.delay) == 1e-07


@pytest.mark.parametrize("step, nbytes, aligned", [
    (64, 0, 0), (64, 1, 64), (64, 64, 64), (64, 65, 128), (32, 33, 64),
])
def test_align_envelope_step(step, nbytes, aligned):
    orv_config("envelope_step", step)
    assert cadrel._align_envelope_step(nbytes) == aligned


def test_align_envelope_step_of_zero_fails():
    orv_config("envelope_step", 0)
    with pytest.raises(ZeroDivisionError):
        cadrel._align_envelope_step(10)
