"""Every valid sample layout through every path that takes samples.

One table: each sample set, laid out in each way numpy allows (unaligned, as
read from a file after a 4-byte header; big-endian; both; read-only; strided;
reversed; float32 holding the very same values; mapped from a file, as a
subclass of ndarray, as a masked array without a mask), goes through each
path --
NormalTranslator.translate_ir, ir_pass, PlayDDRTranslator (its carrier is
IRArbWaveform), the envelope checker and check_envelope, bytes() of the
IREnvelope, the timing simulator (the samples reach its output through a DDR
play of an IRArbWaveform) and the command load (InsChannel -> compile ->
Assembler images) -- and must give exactly what an aligned, C-contiguous,
native-order float64 copy of it gives, or raise the same error.

The sample values are multiples of 1/512 below 2, so a float32 array holds
them exactly and every product the conversions form is exact in float32 as
in float64: the float32 rows then owe the float64 copy the same results.
"""
import tempfile

import numpy as np
import pytest

from velkdriver.compiler.tessel import Assembler, InsChannel
from velkdriver.orvane import _checkers, _ir
from velkdriver.orvane._simulator import WaveTimingSimulator
from velkdriver.orvane._translate import NormalTranslator, PlayDDRTranslator
from velkdriver.orvane._trevin import ir_pass
from velkdriver.orvane.kernel import Kernel

# ---------------------------------------------------------------------------
# Sample sets

_T = np.arange(64) / 64
_OVER = np.round(1.5 * np.sin(2 * np.pi * _T) * 512) / 512
_OVER[0] = np.nan  # a NaN first hides none of the samples above 1 after it

SETS = {
    "within": np.round(0.5 * np.hanning(64) * 512) / 512,  # every |sample| <= 0.5
    "over": _OVER,                                          # samples up to 1.5 and -1.5
}

# ---------------------------------------------------------------------------
# Layouts: (make, what numpy says of the result)


def _after_header(x, dtype, writable=False, step=1):
    """x as dtype, read from a buffer 4 bytes in (every step-th item)."""
    raw = b"\0" * 4 + np.repeat(np.asarray(x, dtype), step).tobytes()
    return np.frombuffer(bytearray(raw) if writable else raw, dtype, offset=4)[::step]


def _read_only(x):
    x = np.array(x, dtype=np.float64)
    x.flags.writeable = False
    return x


def _strided(x):
    wide = np.zeros(2 * len(x))
    wide[::2] = x
    return wide[::2]


def _mapped(x):
    """x as float64 samples mapped from a file (the file goes with the map)."""
    mapped = np.memmap(tempfile.TemporaryFile(), np.float64, "w+", shape=len(x))
    mapped[:] = x
    return mapped


class Samples(np.ndarray):
    """A subclass that adds nothing."""


F8, F4 = np.dtype("=f8").str, np.dtype("=f4").str  # native order

LAYOUTS = {
    # name: (make, dtype.str, aligned, writeable, C-contiguous)
    "unaligned": (lambda x: _after_header(x, "=f8"), F8, False, False, True),
    "unaligned, writable": (lambda x: _after_header(x, "=f8", writable=True), F8, False, True, True),
    "unaligned, strided": (lambda x: _after_header(x, "=f8", step=2), F8, False, False, False),
    "big-endian": (lambda x: np.asarray(x, ">f8"), ">f8", True, True, True),
    "unaligned big-endian": (lambda x: _after_header(x, ">f8"), ">f8", False, False, True),
    "read-only": (_read_only, F8, True, False, True),
    "strided": (_strided, F8, True, True, False),
    "reversed": (lambda x: np.array(x[::-1])[::-1], F8, True, True, False),
    "float32": (lambda x: np.asarray(x, np.float32), F4, True, True, True),
    "memmap": (_mapped, F8, True, True, True),
    "subclass": (lambda x: np.array(x, np.float64).view(Samples), F8, True, True, True),
    "masked, no mask": (lambda x: np.ma.masked_array(np.array(x, np.float64)), F8, True, True, True),
}


def aligned_copy(samples):
    """The reference: a fresh, aligned, C-contiguous, native-order float64
    copy, a plain ndarray."""
    return np.array(samples, dtype="=f8", order="C", copy=True)


# ---------------------------------------------------------------------------
# Paths: each returns what it produced in a form == compares


def _kernel():
    return Kernel(compile_params={"base_clock": 4e-9, "da_srate": 8e9})


def _exact(array):
    """An array made by the path: its type, shape and bytes."""
    return array.dtype.str, array.shape, array.tobytes()


def _values(array):
    """An array that may be the caller's own (or a view of it): its values."""
    return np.shape(array), np.asarray(array, dtype="=f8").tobytes()


def _records(errors, irs):
    """Checker records with each IR named by its place in irs."""
    def place(ir):
        return None if ir is None else next(i for i, x in enumerate(irs) if x is ir)
    return [(msg, place(a), place(b), place(c), cls, code) for msg, a, b, c, cls, code in errors]


def _envelope_program(samples):
    k = _kernel()
    env = _ir.IREnvelope(samples, kernel=k)
    irs = [env, _ir.IRWaitTrig(kernel=k), _ir.IRPlayImm(0, env, 1.0, 0, 100e6, 0.0, kernel=k),
           _ir.IRNop(kernel=k)]
    return k, env, irs


def translate(samples):
    k, env, irs = _envelope_program(samples)
    envelope, waveform, freqlist, demodulation, text = NormalTranslator().translate_ir(
        irs, **k.compile_params, kernel=k)
    return _exact(envelope), waveform, freqlist, demodulation, text, env.envelope_slice


def pass_driver(samples):
    k, env, irs = _envelope_program(samples)
    k.instruction_list = irs
    k.pass_params = {"checkers": [_checkers.EnvelopeChecker], "optimizers": [],
                     "translate": NormalTranslator}
    envelope, *rest = ir_pass(k)
    return _exact(envelope), rest, [_records(e, irs) for e in k.errors]


def checkers(samples):
    _, _, irs = _envelope_program(samples)
    out, errors = _checkers.EnvelopeChecker().check_ir(irs)
    rule_errors, length = _checkers.check_envelope(irs, 0, [])
    return out == irs, _records(errors, irs), _records(rule_errors, irs), length


def envelope_bytes(samples):
    return bytes(_ir.IREnvelope(samples, kernel=_kernel()))


def ddr_translate(samples):
    k = Kernel()  # the DDR delay unit needs the DDR rates
    first, second = _ir.IRArbWaveform("a", samples), _ir.IRArbWaveform("b", samples)
    irs = [first, second, _ir.IRWaitTrig(kernel=k), _ir.IRPlayDDRImm(first, kernel=k),
           _ir.IRPlayDDRImm(second, kernel=k), _ir.IRNop(kernel=k)]
    names, text = PlayDDRTranslator().translate_ir(irs, **k.compile_params, kernel=k)
    return names, text, first.offset, second.offset


def simulate(samples):
    k = _kernel()
    wave = _ir.IRArbWaveform("w", samples)
    k.instruction_list = [_ir.IRWaitTrig(kernel=k), _ir.IRPlayDDRImm(wave, kernel=k),
                          _ir.IRPlayDDRImm(wave, kernel=k), _ir.IRWaitTrig(kernel=k),
                          _ir.IRPlayDDRImm(wave, kernel=k)]
    sim = WaveTimingSimulator(k)
    sim.analyze()
    timeline = sim.play_with_trig(1000, 2)
    # Inside one play: a view of the samples, of their type.
    views = [_values(timeline[a:b:s]) for a, b, s in [(0, 64, 1), (10, 50, 3)]]
    # Across two plays (joined natively), across plays and silence (numpy's
    # join), with steps: new arrays in the processor's byte order.
    joins = [(0, 200, 1), (60, 70, 1), (60, 70, 3), (0, 1064, 7), (990, 1070, 1)]
    return views, [(timeline[a:b:s].dtype.isnative, _values(timeline[a:b:s])) for a, b, s in joins]


def command_load(samples):
    ch = InsChannel()
    frame = ch.ins_frame(100e6)
    envelope = ch.ins_envelope(samples)
    ch.wait_for_trigger()
    ch.play_wave(frame * envelope, amp=0.5)
    asm = Assembler()
    asm.set_chnl_cmdq(3, ch.compile())
    return [{probe: _exact(image) for probe, image in images.items()} for images in asm.assemble()]


PATHS = {
    "translate_ir": translate,
    "ir_pass": pass_driver,
    "PlayDDRTranslator": ddr_translate,
    "checkers": checkers,
    "bytes": envelope_bytes,
    "simulator": simulate,
    "command load": command_load,
}


def outcome(path, samples):
    try:
        return "returned", path(samples)
    except Exception as e:  # the same error for the layout and its copy
        return "raised", type(e), str(e)


# ---------------------------------------------------------------------------
# The table


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("values", SETS)
def test_the_layouts_are_what_they_say(values, layout):
    make, dtype, aligned, writeable, contiguous = LAYOUTS[layout]
    samples = make(SETS[values])
    flags = samples.flags
    assert (samples.dtype.str, flags.aligned, flags.writeable, flags.c_contiguous) == \
        (dtype, aligned, writeable, contiguous)
    assert np.array_equal(samples, SETS[values], equal_nan=True)  # the very values
    reference = aligned_copy(samples)
    assert reference.flags.aligned and reference.flags.c_contiguous and reference.dtype == np.float64
    assert reference.dtype.isnative and reference.flags.owndata


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("values", SETS)
def test_a_layout_gives_what_its_aligned_copy_gives(values, layout, path):
    samples = LAYOUTS[layout][0](SETS[values])
    assert outcome(PATHS[path], samples) == outcome(PATHS[path], aligned_copy(samples))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("values", SETS)
def test_the_references_run(values, path):
    """The table compares results, not errors: every path takes the copies."""
    assert outcome(PATHS[path], aligned_copy(SETS[values]))[0] == "returned"


def test_over_one_is_reported():
    """The "over" set makes the checker paths report, so records are compared."""
    within, over = (checkers(aligned_copy(SETS[name])) for name in ("within", "over"))
    assert within[1] == within[2] == []
    message = "Envelope amplitude is more than 1"
    assert [r[0] for r in over[1]] == [r[0] for r in over[2]] == [message]


@pytest.mark.parametrize("mask, reported", [
    ([0, 1, 1, 0], False),  # every sample above 1 masked
    ([1, 1, 0, 0], True),   # the NaN and 1.5 masked, -1.5 counts
    ([1, 1, 1, 1], False),  # nothing counts
])
def test_a_masked_array_counts_its_unmasked_samples(mask, reported):
    samples = np.ma.masked_array([np.nan, 1.5, -1.5, 0.25], mask=mask)
    assert bool((abs(samples) > 1).any()) is reported  # numpy's own judgement
    _, records, rule_records, _ = checkers(samples)
    assert [r[0] for r in records] == [r[0] for r in rule_records] == \
        ["Envelope amplitude is more than 1"] * reported
