"""Frame instructions ("fmsi", "Fmai", "drst"), the capture instruction
("capi") and the readout rotation and threshold ("prot", "pth")."""
import math

import numpy as np
import pytest

from velkdriver.orvane import _ir
from velkdriver.orvane._ir import (
    AssemblyError, IRCapture, IRFrame, IRFrameAdd, IRFrameRst, IRProt, IRPth, OverlapIR, PreIR,
)
from velkdriver.orvane.kernel import Kernel


class MyList(list):
    pass


def fields(ir):
    return str(ir).split(" ")


# ---------------------------------------------------------------------------
# Class layout of the whole part


@pytest.mark.parametrize("name, bases, own", [
    ("IRFrame", ("PreIR",), {"__init__", "__str__", "_pack_cmd", "overhead", "wait_time"}),
    ("IRArbWaveform", ("PreIR",), {"__init__"}),
    ("IREnvelope", ("PreIR",), {"__init__", "__len__", "__bytes__", "__repr__", "_get_envelope"}),
    ("IRProt", ("PreIR",), {"__init__", "_pack_cmd", "overhead", "wait_time"}),
    ("IRPth", ("PreIR",), {"__init__", "_pack_cmd", "overhead", "wait_time"}),
    ("IRDemodule", ("PreIR",), {"__init__", "overhead", "wait_time"}),
    ("IRWaveform", ("PreIR",), {"__init__", "_pack_cmd", "overhead", "wait_time"}),
    ("IRFreqlist", ("PreIR",), {"__init__", "overhead", "wait_time"}),
    ("IRLoadDDRImm", ("OverlapIR",), {"__init__", "_pack_cmd", "overhead", "wait_time"}),
    ("IRPlayDDRImm", ("FixIR", "LoadDDRIR", "SimulationIR"),
     {"__init__", "_pack_cmd", "overhead", "wait_time", "duration", "sim_data"}),
    ("IRPlayImm", ("FixIR", "SimulationIR"), {"__init__", "_pack_cmd", "overhead", "wait_time", "duration"}),
    ("IRPlayContinue", ("FixIR", "SimulationIR"), {"__init__", "_pack_cmd", "overhead", "wait_time", "duration"}),
    ("IRPlaycImm", ("FixIR", "SimulationIR"), {"__init__", "_pack_cmd", "overhead", "wait_time", "duration"}),
    ("IRCapture", ("FixIR", "SimulationIR"), {"__init__", "_pack_cmd", "overhead", "wait_time", "duration"}),
    ("IRFrameAdd", ("OverlapIR",), {"__init__", "_pack_cmd", "overhead", "wait_time"}),
    ("IRFrameRst", ("OverlapIR",), {"_pack_cmd", "overhead", "wait_time"}),
])
def test_class_layout(name, bases, own):
    cls = getattr(_ir, name)
    assert tuple(b.__name__ for b in cls.__bases__) == bases
    members = {"__init__", "__str__", "_check_attr", "_pack_cmd", "overhead", "wait_time", "duration",
               "sim_data", "__len__", "__bytes__", "__repr__", "_get_envelope"}
    assert members & set(vars(cls)) == own
    for prop in {"overhead", "wait_time", "duration"} & own:
        assert isinstance(vars(cls)[prop], property) and vars(cls)[prop].fset is None
    assert name in _ir.__all__


# ---------------------------------------------------------------------------
# Frames


def test_frame_worked_example():
    k = Kernel()
    ir = IRFrame(100e6, 0.0, 0, kernel=k)
    assert str(ir) == "fmsi 0b" + "0" * 31 + "1" + " 53687091 0"
    assert (ir.freq, ir.phase, ir.idx, ir.real_wait_time, ir.kernel) == (100e6, 0.0, 0, 6, k)
    assert (ir.overhead, ir.wait_time) == (2, 6)
    assert IRFrame(freq=1, phase=2, idx=3).idx == 3


@pytest.mark.parametrize("freq, word", [
    (1e6, 536871), (-1e6, -536871), (2.5e8, 134217728), (0, 0), (100_000_000, 53687091),
    (0.9313225746154785, 0), (2.7939677238464355, 2), (4.656612873077393, 2),  # halves to even
    (1e10, 5368709120), (np.float32(1e6), 536871),
])
def test_frame_frequency_word(freq, word):
    assert int(fields(IRFrame(freq, 0.0, 0))[2]) == word
    assert int(fields(IRFrameAdd([0], freq, 0.0))[2]) == word


@pytest.mark.parametrize("phase, word", [
    (np.pi / 2, 33554432), (np.pi, 67108864), (-np.pi, -67108864), (1.0, 21361415),
    (2 * np.pi, 134217728), (3 * np.pi, 201326592), (0, 0),
])
def test_frame_phase_word(phase, word):
    assert int(fields(IRFrame(0, phase, 0))[3]) == word
    assert int(fields(IRFrameAdd([0], 0, phase))[3]) == word


@pytest.mark.parametrize("make, mask", [
    (lambda: IRFrame(0, 0, 31), "1" + "0" * 31),
    (lambda: IRFrame(0, 0, 32), "1" + "0" * 32),
    (lambda: IRFrame(0, 0, True), "0" * 30 + "10"),
    (lambda: IRFrameAdd([0, 3], 0, 0), "0" * 28 + "1001"),
    (lambda: IRFrameAdd([3, 3, 0], 0, 0), "0" * 28 + "1001"),
    (lambda: IRFrameAdd([], 0, 0), "0" * 32),
    (lambda: IRFrameAdd([40, 1], 0, 0), "1" + "0" * 38 + "10"),
])
def test_frame_masks(make, mask):
    text = fields(make())[1]
    assert text == "0b" + mask


def test_frame_add_and_reset():
    frames = [1, 2]
    ir = IRFrameAdd(frames, 1, 2, kernel=None, extra=3)
    assert ir.frames is frames
    assert (ir.frequency, ir.phase) == (1.0, 2.0)
    assert type(ir.frequency) is float and type(ir.phase) is float
    assert (ir.overhead, ir.wait_time) == (2, 7)
    assert str(ir).startswith("Fmai 0b")
    rst = IRFrameRst()
    assert (str(rst), rst.overhead, rst.wait_time) == ("drst", 1, 8)
    assert isinstance(rst, OverlapIR) and isinstance(ir, OverlapIR)


@pytest.mark.parametrize("call, error, message", [
    (lambda: IRFrameAdd((0, 1), 1e6, 0), TypeError, "'frames'.*expected list, got tuple"),
    (lambda: IRFrameAdd(MyList([0]), 1e6, 0), TypeError, "'frames'.*expected list, got MyList"),
    (lambda: IRFrameAdd(None, 1e6, 0), TypeError, "'frames'.*expected list, got NoneType"),
    (lambda: IRFrameAdd((0,), "1e6", 0), TypeError, "str"),   # frequency is checked first
    (lambda: IRFrameAdd([0], 1e6, "0"), TypeError, "str"),
    (lambda: IRFrameAdd([0], 1e6), TypeError, "phase"),
    (lambda: IRFrame(1, 2), TypeError, "idx"),
])
def test_frame_constructor_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("make, error", [
    (lambda: IRFrame(0, 0, -1), ValueError),
    (lambda: IRFrame(0, 0, 1.0), TypeError),
    (lambda: IRFrame("1e6", 0, 0), TypeError),
    (lambda: IRFrame(0, None, 0), TypeError),
    (lambda: IRFrameAdd([-1], 0, 0), ValueError),
    (lambda: IRFrameAdd([1.5], 0, 0), TypeError),
    (lambda: IRFrameAdd([0], float("nan"), 0), ValueError),
])
def test_frame_render_errors(make, error):
    ir = make()
    with pytest.raises(error):
        str(ir)


# ---------------------------------------------------------------------------
# Capture


def capture(freq_list=(0,), acq=1e-6, delay=0, play=0, *flags, **settings):
    return IRCapture(list(freq_list), acq, delay, play, *flags, kernel=Kernel(compile_params=settings))


@pytest.mark.parametrize("channels, mask", [
    ([0, 3], "00001001"), ([8, -1, 2], "00000100"), ([], "00000000"),
    ([7, 6, 5, 4, 3, 2, 1, 0], "11111111"), ([True], "00000010"),
])
def test_capture_channel_mask(channels, mask):
    assert fields(capture(channels))[1] == "0b" + mask


@pytest.mark.parametrize("flags, para, text", [
    ((), 7, "0b0111"),
    ((True, True, True, True), 15, "0b1111"),
    ((False, False, False, False), 0, "0b0000"),
    ((True, False, True, False), 5, "0b0101"),
    ((False, False, False, True), 8, "0b1000"),
    ((1, 1, 1, 3), 31, "0b11111"),
])
def test_capture_flag_word(flags, para, text):
    ir = capture([0], 1e-6, 0, 0, *flags)
    assert ir.para == para and type(ir.para) is int
    assert fields(ir)[-1] == text


@pytest.mark.parametrize("widths, settings, text, wait_time, duration", [
    ((1e-6, 0, 0), {}, "250 0 0", 251, 4000),
    ((2e-6, 0, 1e-6), {}, "500 0 250", 501, 8000),
    ((1e-6, 1e-6, 3e-6), {}, "250 250 750", 751, 12000),
    ((1e-8, 6e-9, 1.4e-8), {}, "2 2 3", 5, 64),   # 2.5 -> 2, 1.5 -> 2, 3.4999... -> 3
    ((1e-6, 0, 0), {"base_clock": 8e-9}, "125 0 0", 126, 4000),
    ((1e-6, 0, 0), {"ad_srate": 8e9}, "250 0 0", 251, 8000),
    ((8.192e-6, 1.0, 8.192e-6), {}, "2048 250000000 2048", 250002049, 4000032768),
    ((-1e-6, 0, 0), {}, "-250 0 0", 1, 0),
])
def test_capture_widths_and_costs(widths, settings, text, wait_time, duration):
    ir = capture([0], *widths, **settings)
    assert " ".join(fields(ir)[2:5]) == text
    assert (ir.wait_time, ir.duration, ir.overhead) == (wait_time, duration, 1)
    assert (ir.acq_width, ir.delay_width, ir.play_width) == tuple(float(w) for w in widths)
    assert all(type(w) is float for w in (ir.acq_width, ir.delay_width, ir.play_width))


def test_capture_worked_line_and_attributes():
    channels = [0, 3]
    k = Kernel()
    ir = IRCapture(freq_list=channels, acq_width=1e-6, delay_width=0, play_width=0, kernel=k)
    assert str(ir) == "capi 0b00001001 250 0 0 0b0111"
    assert ir.fre is channels and ir.kernel is k
    assert not any(hasattr(ir, n) for n in ("raw_data_store", "freq_list"))


@pytest.mark.parametrize("widths, message", [
    ((8.2e-6, 0, 0), "Acquisition width up to 8.192e-6s"),
    ((0, 0, 9e-6), "Play width up to 8.192e-6s"),
    ((1e-3, 0, 1e-3), "Acquisition width up to 8.192e-6s"),
    ((float("inf"), 0, 0), "Acquisition width up to 8.192e-6s"),
])
def test_capture_width_limit(widths, message):
    class Renamed(IRCapture):
        pass

    for cls in (IRCapture, Renamed):
        with pytest.raises(AssemblyError) as info:
            cls([0], *widths)
        assert info.value.args == (cls.__name__, message)


def test_capture_limit_is_inclusive_and_ignores_the_delay():
    ir = IRCapture([0], 8.192e-6, 1.0, 8.192e-6)
    assert ir.delay_width == 1.0


@pytest.mark.parametrize("call, message", [
    (lambda: IRCapture((0,), 1e-6, 0, 0), "'freq_list'.*expected list, got tuple"),
    (lambda: IRCapture(MyList(), 1e-6, 0, 0), "'freq_list'.*expected list, got MyList"),
    (lambda: IRCapture(None, 1e-6, 0, 0), "'freq_list'.*expected list, got NoneType"),
    (lambda: IRCapture((0,), "1e-6", 0, 0), "str"),       # widths are converted first
    (lambda: IRCapture([0], 1e-6, None, 0), "NoneType"),
    (lambda: IRCapture([0], 1e-6, 0), "play_width"),
    (lambda: IRCapture([0], 1e-6, 0, 0, True, True, True, True, True), "positional"),
    (lambda: IRCapture([0], 1e-6, 0, 0, False, double_fre_mode=1.5), "<<"),
])
def test_capture_constructor_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize("channels, error", [(["a"], TypeError), ([2.0], TypeError)])
def test_capture_render_errors(channels, error):
    with pytest.raises(error):
        str(capture(channels))


def test_capture_without_kernel():
    ir = IRCapture([0], 1e-6, 0, 0)
    assert ir.overhead == 1 and ir.kernel is None
    for query in (str, lambda ir: ir.wait_time, lambda ir: ir.duration):
        with pytest.raises(AttributeError):
            query(ir)


def test_capture_nan_width_fails_when_costed():
    ir = capture([0], float("nan"), 0, 1e-6)
    for query in (lambda ir: ir.wait_time, lambda ir: ir.duration):
        with pytest.raises(ValueError):
            query(ir)


def test_capture_reads_settings_at_every_call():
    ir = capture([0], 1e-6, 0, 0)
    ir.kernel.compile_params.update(base_clock=2e-9, ad_srate=1e9)
    assert (fields(ir)[2], ir.wait_time, ir.duration) == ("500", 501, 1000)


# ---------------------------------------------------------------------------
# Rotation and threshold


@pytest.mark.parametrize("make, text", [
    (lambda: IRProt([0], 1), "prot 0x1 32768 0"),
    (lambda: IRProt([0], 1 + 0j), "prot 0x1 32768 0"),
    (lambda: IRProt([0], 0.5 - 0.5j), "prot 0x1 16384 -16384"),
    (lambda: IRProt([0], -1), "prot 0x1 -32768 0"),
    (lambda: IRProt([0], complex(1.5 / 32768, 0.5 / 32768)), "prot 0x1 2 0"),   # halves to even
    (lambda: IRProt([0], np.complex128(0.25j)), "prot 0x1 0 8192"),
    (lambda: IRProt(list(range(8)), 0), "prot 0xff 0 0"),
    (lambda: IRProt([1, 3], 0), "prot 0xa 0 0"),
    (lambda: IRProt([8, 9], 0), "prot 0x0 0 0"),
    (lambda: IRProt((), 0), "prot 0x0 0 0"),
    (lambda: IRPth([2], 0.25), "pth 0x4 8192"),
    (lambda: IRPth([2], -0.5), "pth 0x4 -16384"),
    (lambda: IRPth([7, -1], 2.5 / 32768), "pth 0x80 2"),
    (lambda: IRPth([0], 3), "pth 0x1 98304"),
])
def test_readout_lines(make, text):
    ir = make()
    assert str(ir) == text
    assert (ir.overhead, ir.wait_time, ir.real_wait_time) == (1, 6, 6)
    assert isinstance(ir, PreIR)


def test_readout_attributes():
    channels = [0, 1]
    prot = IRProt(freq_list=channels, rotation=0.5 + 0.25j, kernel=None, other=1)
    assert prot.fre is channels
    assert (prot.rotation_real, prot.rotation_imag) == (16384, 8192)
    assert type(prot.rotation_real) is int and not hasattr(prot, "rotation")
    pth = IRPth(channels, 0.125)
    assert pth.fre is channels and pth.threshold == 4096 and type(pth.threshold) is int


@pytest.mark.parametrize("call, error", [
    (lambda: IRProt([0], "x"), AttributeError),
    (lambda: IRPth([0], None), TypeError),
    (lambda: IRPth([0], "x"), TypeError),
    (lambda: IRProt([0]), TypeError),
])
def test_readout_constructor_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("channels, error", [(5, TypeError), (["a"], TypeError), ([1.5], TypeError)])
def test_readout_render_errors(channels, error):
    for ir in (IRProt(channels, 1), IRPth(channels, 1)):
        with pytest.raises(error):
            str(ir)
