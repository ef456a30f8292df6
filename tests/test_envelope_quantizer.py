"""The envelope sample conversion shared by the IR module (bytes(IREnvelope))
and the command module (bytes(QInsEnvelop) and the command assembler's
envelope memory): one table of sample arrays of every layout and element
type, each converted on every path and compared with numpy's arithmetic."""
import numpy as np
import pytest

from velkdriver.compiler import cadrel
from velkdriver.compiler.cadrel import Assembler, QInsEnvelop
from velkdriver.orvane import _ir
from velkdriver.orvane._ir import IREnvelope


def misaligned(values, dtype=np.float64):
    """An array whose data starts one byte past an aligned address."""
    raw = b"\0" + np.asarray(values, dtype=dtype).tobytes()
    a = np.frombuffer(raw, dtype=dtype, offset=1)
    assert not a.flags.aligned
    return a


def odd_bools(values):
    """A bool array whose bytes are not all 0 or 1."""
    a = np.frombuffer(bytes(values), dtype=bool)
    assert a.view(np.uint8).max() > 1
    return a


SAMPLES = {
    "float64": np.linspace(-1, 1, 1001),
    "random": np.random.default_rng(3).uniform(-1.1, 1.1, 4099),
    "float32": np.linspace(-1, 1, 257, dtype=np.float32),
    "beyond range": np.array([2.5, -2.5, np.nan, np.inf, -np.inf, 8191.5 / 16383, -8191.5 / 16383]),
    "int16": np.array([1, -1, 0, 3, -3], dtype=np.int16),
    "uint8": np.array([0, 1, 2, 255], dtype=np.uint8),
    "int64 extremes": np.array([2**62, -2**62, 2**63 - 1, -2**63], dtype=np.int64),
    "bool": np.array([True, False, True]),
    "bool bytes from a buffer": odd_bools([0, 1, 2, 255, 128, 0]),
    "bool view": np.array([0, 3, 1, 0, 64], dtype=np.uint8).view(bool),
    "misaligned float64": misaligned(np.linspace(-1, 1, 37)),
    "misaligned float32": misaligned(np.linspace(-1, 1, 19), np.float32),
    "strided": np.linspace(-1, 1, 3000)[::3],
    "reversed": np.linspace(-1, 1, 1200)[::-1],
    "2-d": np.linspace(-1, 1, 2400).reshape(40, 60),
    "fortran": np.asfortranarray(np.linspace(-1, 1, 2400).reshape(40, 60)),
    "big-endian": np.linspace(-1, 1, 700).astype(">f8"),
    "float16": np.array([0.5, -0.25, 1.0], dtype=np.float16),
    "empty": np.array([]),
}


def reference(samples, quant=16383):
    """numpy's product (float32 kept in float32, integers exact), truncated
    toward zero, clipped to int16, NaN as 0; a bool is 1 for any byte but 0."""
    if samples.dtype == bool:
        samples = samples.view(np.uint8) != 0
    if samples.dtype.kind in "f":
        products = (samples * quant).astype(np.float64)
    else:
        products = np.array([float(int(x) * quant) for x in samples.ravel()]).reshape(samples.shape)
    products = np.nan_to_num(np.asarray(products, dtype=np.float64), nan=0.0, posinf=np.inf, neginf=-np.inf)
    return np.clip(np.trunc(products), -32768, 32767).astype(np.int16).tobytes()


def memory_image(cmd):
    asm = Assembler({1: [3]})
    asm.extract_envelop(3, [cmd])
    s = cmd.envelop_slice
    return asm.envelop_cache[3][16 + s.start // 2:16 + (s.start + s.step) // 2].tobytes()


class OwnEnvelope(QInsEnvelop):
    """Takes the byte conversion on the load's protocol path."""


@pytest.mark.parametrize("samples", SAMPLES.values(), ids=SAMPLES.keys())
def test_every_path_converts_alike(samples):
    kept = samples.copy()
    expected = reference(samples)
    assert bytes(IREnvelope(samples)) == expected
    assert bytes(QInsEnvelop(tag="e", envelop=samples)) == expected
    assert memory_image(QInsEnvelop(tag="e", envelop=samples)) == expected
    assert memory_image(OwnEnvelope(tag="e", envelop=samples)) == expected
    np.testing.assert_array_equal(samples, kept)


EDGES = [2.1, -2.1, np.nan, 0.5, -0.5, np.inf, -np.inf, -8191.5 / 16383, 8191.5 / 16383, 1.0, -1.0,
         32767.9 / 16383, -32768.9 / 16383, -0.0, 1e300, -1e-300, 32767.0 / 16383, -32768.0 / 16383]


@pytest.mark.parametrize("count", [1, 7, 8, 9, 15, 16, 17, 18, 35])
def test_every_value_in_every_position(count):
    """The vector steps and the scalar rest agree: each edge value lands in
    every position of a step and in the rest."""
    for shift in range(len(EDGES)):
        samples = np.resize(np.roll(np.array(EDGES), shift), count)
        expected = reference(samples)
        assert bytes(IREnvelope(samples)) == expected
        assert memory_image(QInsEnvelop(tag="e", envelop=samples)) == expected


@pytest.mark.parametrize("quant, dtype", [
    (8191, np.int16), (8191.5, "int16"), (np.float64(100.0), np.int16), (16383, np.int8), (16383, ">i2"),
    (16383, np.uint16), (16383, np.int32), (16383, np.int64), (16383, np.float32),
])
def test_both_modules_read_their_configuration_alike(ir_config, cadrel_config, quant, dtype):
    samples = np.array([1.0, -1.0, 0.5, 3.0, -0.001, np.nan])
    for module in (cadrel, _ir):
        module.orv_config("envelope_quant", quant)
        module.orv_config("envelope_dtype", dtype)
    image = bytes(IREnvelope(samples))
    with np.errstate(invalid="ignore"):
        products = samples * quant
    if np.dtype(dtype).kind == "f":
        assert image == products.astype(dtype).tobytes()
    else:
        info = np.iinfo(dtype)
        clipped = np.clip(np.trunc(np.nan_to_num(products, nan=0.0)), info.min, info.max)
        assert image == clipped.astype(dtype).tobytes()
    assert bytes(QInsEnvelop(tag="e", envelop=samples)) == image
