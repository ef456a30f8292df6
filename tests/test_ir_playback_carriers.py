"""Data-carrier IRs: envelopes with their quantized byte image, probe
waveforms, demodulation data, frequency lists and arbitrary DDR waveforms."""
import numpy as np
import pytest

from velkdriver.orvane._ir import (
    AssemblyError, IRArbWaveform, IRDemodule, IREnvelope, IRFreqlist, IRWaveform, PreIR, orv_config,
)
from velkdriver.orvane.kernel import Kernel


def reference_image(samples, quant=16383, dtype=np.int16):
    """What the image must hold: products truncated toward zero, clipped."""
    info = np.iinfo(dtype)
    products = np.asarray(samples, dtype=np.float64) * quant
    clipped = np.clip(np.trunc(np.nan_to_num(products, nan=0.0)), info.min, info.max)
    return clipped.astype(dtype).tobytes()


# ---------------------------------------------------------------------------
# IREnvelope: construction


def test_envelope_keeps_the_callers_i_part_and_has_no_cost():
    samples = np.array([0.5, -0.5])
    k = Kernel()
    env = IREnvelope(samples, kernel=k)
    assert env.envelope is samples
    assert env.envelope_type == "ndarray"
    assert env.kernel is k
    assert len(env) == 2
    assert (env.envelope_slice.start, env.envelope_slice.stop, env.envelope_slice.step) == (0, 2, 1)
    assert (str(env), env.overhead, env.wait_time) == ("", 0, 0)
    assert isinstance(env, PreIR)
    assert repr(env) == f"<IREnvelope: {env.tag}>: 16"


def test_envelope_with_q_part_joins_i_then_q_in_a_new_array():
    i, q = np.array([0.1, 0.2, 0.3]), np.array([-0.1, -0.2, -0.3])
    i_copy, q_copy = i.copy(), q.copy()
    env = IREnvelope(i, q)
    assert env.envelope_type == "complex"
    assert env.envelope is not i
    np.testing.assert_array_equal(env.envelope, np.concatenate([i, q]))
    assert len(env) == 6
    bytes(env)
    np.testing.assert_array_equal(i, i_copy)
    np.testing.assert_array_equal(q, q_copy)


@pytest.mark.parametrize("kwargs", [{}, {"envelope_q": None}, {"amp": 0.25}, {"envelope_q": None, "amp": 7}])
def test_envelope_explicit_none_q_and_amp_change_nothing(kwargs):
    samples = np.array([1.0, 0.0])
    env = IREnvelope(samples, **kwargs)
    assert env.envelope is samples and env.envelope_type == "ndarray"
    assert not hasattr(env, "amp")


def test_envelope_empty_q_part_counts_as_a_q_part():
    env = IREnvelope(np.array([0.5]), np.array([]))
    assert env.envelope_type == "complex" and len(env) == 1


def test_envelope_constructor_goes_through_an_overridden_get_envelope():
    class Doubled(IREnvelope):
        def _get_envelope(self, envelope_i, envelope_q=None):
            super()._get_envelope(envelope_i * 2, envelope_q)

    env = Doubled(np.array([0.25]))
    assert bytes(env) == np.array([8191], dtype=np.int16).tobytes()
    env._get_envelope(np.array([0.5]), np.array([0.5]))
    assert env.envelope_type == "complex" and len(env) == 2


@pytest.mark.parametrize("args, error", [
    ((), TypeError),
    ((np.zeros(2), None, 1, 4), TypeError),
    ((np.zeros(2), np.zeros((2, 2))), ValueError),  # numpy refuses the join
])
def test_envelope_constructor_errors(args, error):
    with pytest.raises(error):
        IREnvelope(*args)


# ---------------------------------------------------------------------------
# IREnvelope: byte image


def test_envelope_image_of_the_worked_example():
    env = IREnvelope(np.array([0.5, -0.5]))
    assert bytes(env) == bytes.fromhex("ff1f01e0")


@pytest.mark.parametrize("samples", [
    np.linspace(-1, 1, 1001),
    np.random.default_rng(7).uniform(-1, 1, 4096),
    np.array([8191.5 / 16383, -8191.5 / 16383, 1.0, -1.0, 0.0, -0.0]),
    np.array([]),
], ids=["ramp", "random", "halves", "empty"])
def test_envelope_image_truncates_like_numpy_and_leaves_samples_alone(samples):
    before = samples.copy()
    env = IREnvelope(samples)
    image = bytes(env)
    assert image == (samples * 16383).astype(np.int16).tobytes()
    assert bytes(env) == image
    np.testing.assert_array_equal(env.envelope, before)


@pytest.mark.parametrize("samples, expected", [
    ([2.1, -2.1], [32767, -32768]),
    ([1e300, -1e300, np.inf, -np.inf], [32767, -32768, 32767, -32768]),
    ([32767.9 / 16383, -32768.9 / 16383], [32767, -32768]),
    ([np.nan, 0.5], [0, 8191]),
])
def test_envelope_image_clips_samples_beyond_the_integer_range(samples, expected):
    env = IREnvelope(np.array(samples))
    assert bytes(env) == np.array(expected, dtype=np.int16).tobytes()


@pytest.mark.parametrize("count", range(1, 11))
def test_envelope_image_clips_at_every_position(count):
    pattern = [2.1, -2.1, np.nan, 0.5, -0.5, np.inf, -np.inf, -8191.5 / 16383, 1.0, -1.0]
    samples = np.roll(np.array(pattern), count)[:count]  # every value in every lane
    assert bytes(IREnvelope(samples)) == reference_image(samples)


@pytest.mark.parametrize("samples", [
    np.array([0.5, -0.25, 1.0, 3.0], dtype=np.float32),
    np.array([1, -1, 0, 3], dtype=np.int16),
    np.array([1, -1, 0, 5], dtype=np.int64),
    np.array([1, 0, 7], dtype=np.uint8),
    np.array([True, False]),
    np.array([0.5, -0.25, 3.0], dtype=np.float16),
    np.array([0.5, 3.0], dtype=">f8"),
], ids=["float32", "int16", "int64", "uint8", "bool", "float16", "big-endian"])
def test_envelope_image_of_other_element_types(samples):
    if samples.dtype.kind == "f":
        # Float samples are scaled in their own precision, as numpy scales them.
        products = (samples * 16383).astype(np.float64)
    else:
        # Integer products are exact: never wrapped in the samples' own type.
        products = samples.astype(np.float64) * 16383
    expected = np.clip(np.trunc(products), -32768, 32767).astype(np.int16)
    assert bytes(IREnvelope(samples)) == expected.tobytes()


@pytest.mark.parametrize("samples", [
    np.linspace(-1, 1, 24).reshape(4, 6),
    np.linspace(-1, 1, 24).reshape(4, 6)[:, ::2],
    np.asfortranarray(np.linspace(-1, 1, 24).reshape(4, 6)),
    np.linspace(-1, 1, 24)[::-3],
    np.array(0.75),
], ids=["2-d", "strided", "fortran", "reversed", "0-d"])
def test_envelope_image_follows_element_order(samples):
    env = IREnvelope(samples)
    assert bytes(env) == (samples * 16383).astype(np.int16).tobytes()
    assert len(env) == samples.size


@pytest.mark.parametrize("quant, dtype, samples, expected", [
    (8191, np.int16, [1.0], np.array([8191], dtype=np.int16)),
    (8191.5, np.int16, [1.0, -1.0], np.array([8191, -8191], dtype=np.int16)),
    (np.float64(100.0), np.int16, [0.5, 400.0], np.array([50, 32767], dtype=np.int16)),
    (16383, np.int8, [0.001, 1.0, -1.0], np.array([16, 127, -128], dtype=np.int8)),
    (16383, np.int32, [2.5], np.array([40957], dtype=np.int32)),
    (16383, np.uint8, [-0.5, 0.01], np.array([0, 163], dtype=np.uint8)),
    (16383, ">i2", [0.5, -0.5], np.array([8191, -8191], dtype=">i2")),
    (16383, "int16", [0.5], np.array([8191], dtype=np.int16)),
    (16383, np.float32, [0.5], np.array([8191.5], dtype=np.float32)),
])
def test_envelope_image_reads_the_configuration_at_every_call(ir_config, quant, dtype, samples, expected):
    env = IREnvelope(np.array(samples))
    default = bytes(env)
    orv_config("envelope_quant", quant)
    orv_config("envelope_dtype", dtype)
    assert bytes(env) == expected.tobytes()
    orv_config("envelope_quant", 16383)
    orv_config("envelope_dtype", np.int16)
    assert bytes(env) == default


@pytest.mark.parametrize("key", ["envelope_quant", "envelope_dtype"])
def test_envelope_image_needs_both_configuration_keys(ir_config, key):
    del ir_config[key]
    with pytest.raises(KeyError):
        bytes(IREnvelope(np.zeros(2)))


def test_envelope_image_refuses_samples_that_are_not_an_array():
    class Renamed(IREnvelope):
        pass

    for cls in (IREnvelope, Renamed):
        env = cls([0.5, 0.5])
        with pytest.raises(AssemblyError) as info:
            bytes(env)
        assert info.value.args == (f"The type of {cls.__name__}.envelop must be one of np.ndarray or wf.Waveform",)
        for query in (len, repr):
            with pytest.raises(AttributeError):
                query(env)


def test_envelope_image_of_a_large_envelope_matches_numpy():
    samples = np.random.default_rng(1).uniform(-1.2, 1.2, 1_000_003)
    assert bytes(IREnvelope(samples)) == reference_image(samples)


# ---------------------------------------------------------------------------
# IREnvelope and the optional waveforms package


def test_envelope_holds_samples_of_a_waveforms_waveform(wf):
    shape = (wf.gaussian(20e-9) >> 10e-9) * 0.8
    samples = shape(np.arange(0, 20e-9, 1 / 8e9))
    env = IREnvelope(samples)
    assert len(env) == 160
    assert bytes(env) == reference_image(samples)


def test_envelope_refuses_a_waveforms_object_as_its_image(wf):
    env = IREnvelope(wf.cosPulse(20e-9))
    assert env.envelope_type == "ndarray"
    with pytest.raises(AssemblyError, match=r"must be one of np\.ndarray or wf\.Waveform"):
        bytes(env)
    with pytest.raises(AttributeError):
        len(env)


def test_module_works_without_the_waveforms_package(run_python):
    out = run_python("""
        import sys
        sys.modules["waveforms"] = None  # any import of it now fails
        import numpy as np
        from velkdriver.orvane import _ir
        env = _ir.IREnvelope(np.array([0.5, -0.5]), np.array([1.0]))
        assert bytes(env) == bytes.fromhex("ff1f01e0ff3f")
        print("ok")
    """)
    assert out.strip() == "ok"


# ---------------------------------------------------------------------------
# Probe waveform, demodulation data, frequency list, arbitrary waveform


@pytest.mark.parametrize("make, text", [
    (lambda: IRWaveform(np.zeros((2, 1024))), "(2, 1024)"),
    (lambda: IRWaveform(np.zeros(1024)), "(1024,)"),
    (lambda: IRWaveform(wave=np.zeros((3, 1, 2))), "(3, 1, 2)"),
    (lambda: IRDemodule(np.ones(4)), ""),
    (lambda: IRDemodule(wave=np.ones(4)), ""),
    (lambda: IRFreqlist([1e8, 2e8]), ""),
    (lambda: IRFreqlist(freq_list=[]), ""),
])
def test_probe_data_carriers(make, text):
    ir = make()
    assert (str(ir), len(ir), ir.overhead, ir.wait_time, ir.kernel) == (text, len(text), 1, 1, None)
    assert repr(ir) == f"<{type(ir).__name__}: {ir.tag}>: {text}"
    assert isinstance(ir, PreIR)


def test_probe_data_carriers_keep_their_argument():
    wave, freqs = np.zeros(8), [1.0]
    assert IRWaveform(wave).wave is wave
    assert IRDemodule(wave).wave is wave
    assert IRFreqlist(freqs).freq_list is freqs


def test_probe_waveform_text_follows_the_current_wave():
    ir = IRWaveform(np.zeros(4))
    ir.wave = np.zeros((5, 2))
    assert str(ir) == "(5, 2)"
    ir.wave = [1, 2]
    with pytest.raises(AttributeError):
        str(ir)


class MyList(list):
    pass


class MyStr(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: IRWaveform(np.zeros(2), kernel=Kernel()), "unexpected keyword argument 'kernel'"),
    (lambda: IRDemodule(np.zeros(2), kernel=Kernel()), "unexpected keyword argument 'kernel'"),
    (lambda: IRFreqlist([], kernel=Kernel()), "unexpected keyword argument 'kernel'"),
    (lambda: IRWaveform(), "missing 1 required positional argument: 'wave'"),
    (lambda: IRDemodule(np.zeros(2), np.zeros(2)), "takes 2 positional arguments but 3 were given"),
    (lambda: IRFreqlist((1e8, 2e8)), "'freq_list'.*expected list, got tuple"),
    (lambda: IRFreqlist(MyList()), "'freq_list'.*expected list, got MyList"),
    (lambda: IRFreqlist(None), "'freq_list'.*expected list, got NoneType"),
    (lambda: IRArbWaveform(MyStr("a"), np.zeros(2)), "'name'.*expected str, got MyStr"),
    (lambda: IRArbWaveform(None, np.zeros(2)), "'name'.*expected str, got NoneType"),
    (lambda: IRArbWaveform(3, np.zeros(2)), "'name'.*expected str, got int"),
    (lambda: IRArbWaveform("a"), "missing 1 required positional argument: 'waveform'"),
])
def test_carrier_constructor_refusals(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_arbitrary_waveform_defaults():
    samples = np.zeros(100, dtype=np.int16)
    k = Kernel()
    ir = IRArbWaveform("a", samples, kernel=k, unused=1)
    assert (ir.name, ir.waveform, ir.wave_type, ir.offset, ir.step, ir.kernel) == ("a", samples, np.int16, 0, 32768, k)
    assert (str(ir), ir.overhead, ir.wait_time) == ("", 0, 0)


def test_arbitrary_waveform_without_dtype_fails_after_storing_name_and_samples():
    class Probe(IRArbWaveform):
        def __init__(self, *args, **kwargs):
            try:
                super().__init__(*args, **kwargs)
            except AttributeError:
                self.failed = True

    ir = Probe("a", [1, 2])
    assert (ir.failed, ir.name, ir.waveform) == (True, "a", [1, 2])
    assert not hasattr(ir, "offset")
