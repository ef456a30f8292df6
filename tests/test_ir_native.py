"""The IR module's native paths against the Python-level protocol.

Texts and costs are computed natively for exact ints and floats and for
compile parameters held in an exact dict.  Each test here runs the same IRs
once with such values and once with values that take the protocol path --
int and float subclasses (whose arithmetic is the interpreter's own),
mappings and dict subclasses with their own `get`, kernels and IRs whose
attributes are properties -- and asserts the same results, the same errors
and the protocol steps a Python-level body would make.
"""
import math
import random

import numpy as np
import pytest

from velkdriver.orvane import _ir
from velkdriver.orvane.kernel import Kernel


class I(int):
    """An int that is not exactly an int: its arithmetic goes through the protocol."""


class F(float):
    """A float that is not exactly a float."""


def wrap(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return value
    return I(value) if isinstance(value, int) else F(value)


def outcome(query):
    try:
        value = query()
    except Exception as e:  # the error is part of the behaviour compared
        # The wrapped operands name their own types.
        return ("error", type(e), str(e).replace("'F'", "'float'").replace("'I'", "'int'"))
    kind = {I: int, F: float}.get(type(value), type(value))  # an operand handed back as it is
    return ("ok", kind, value if not (isinstance(value, float) and math.isnan(value)) else "nan")


def results(ir):
    return [outcome(lambda q=q: q(ir)) for q in (str, lambda ir: ir.wait_time,
                                                 lambda ir: ir.overhead,
                                                 lambda ir: getattr(ir, "duration", None))]


# Operand pools: ordinary values and the edges (zero, negative, halves, NaN,
# infinity, ints beyond 2^53 and 2^63).
INTS = [0, 1, 2, 3, 7, 8, 31, 32, 33, 61, 62, 63, 64, 100, 640, -1, -33, 2**53 + 1, 2**62, 2**63 + 5,
        2**70]
FLOATS = [0.0, -0.0, 1e-9, 2e-9, 4e-9, 3.2e-8, 1e-7, 2e-6, 8.192e-6, 1.5, 2.5, -2.5, 1e8, 1.25e8,
          8e9, 4e9, 1e300, math.nan, math.inf, -math.inf, 0.1 + 0.2]
NUMBERS = INTS + FLOATS


def draw(rng, pool=NUMBERS):
    return rng.choice(pool)


def envelope(rng):
    env = _ir.IREnvelope(np.zeros(4))
    env.envelope_slice = slice(draw(rng, INTS), draw(rng, INTS), 1)
    return env


def kernel_params(rng):
    params = {}
    for key in ("base_clock", "da_srate", "ad_srate"):
        if rng.random() < 0.8:
            params[key] = draw(rng, FLOATS + [1, 2, 8000000000, 0])
    return params


def make_irs(rng, params):
    """One IR of each computed kind, its operands drawn from the pools, and
    the attributes to wrap for the protocol path."""
    k = Kernel(compile_params=params)
    env = envelope(rng)
    frame = _ir.IRFrame(draw(rng), draw(rng), draw(rng, INTS[:12] + [-1, 70]), kernel=k)
    play_args = lambda: (draw(rng, INTS), env, rng.choice([0.5, 1, 0.25]), draw(rng, INTS),
                         draw(rng), draw(rng))
    plays = [cls(*play_args(), kernel=k) for cls in (_ir.IRPlayImm, _ir.IRPlaycImm, _ir.IRPlayContinue)]
    for p in plays:
        p.amp = draw(rng, INTS)
    channels = [draw(rng, INTS[:14] + [1.0, 7.5, -0.5, True]) for _ in range(rng.randrange(4))]
    capture = _ir.IRCapture([0], 1e-6, 1e-7, 1e-6, kernel=k)
    capture.fre = channels
    for name in ("acq_width", "delay_width", "play_width"):
        setattr(capture, name, draw(rng, FLOATS + [1, 0]))
    capture.para = draw(rng, [0, 5, 15, 31, -1, 2**70])
    prot = _ir.IRProt([0], 0.5 + 0.5j, kernel=k)
    prot.fre = list(channels)
    wait = _ir.IRWait(draw(rng, FLOATS + [1, 0]), kernel=k)
    delay = _ir.IRDelay(draw(rng, FLOATS + [1, 0]), kernel=k)
    points = _ir.IRWaitPoints(draw(rng, INTS + [1.5]), kernel=k)
    add = _ir.IRFrameAdd(list(channels[:2]) or [0], 1e8, 0.5, kernel=k)
    add.frequency, add.phase = draw(rng), draw(rng)
    wave = _ir.IRArbWaveform("w", np.zeros(rng.choice([1, 64, 1000])))
    ddr = _ir.IRPlayDDRImm(wave, kernel=k)
    ddr.wave_delay = draw(rng, FLOATS + [0, 8])
    return [
        (frame, ["freq", "phase", "idx"]),
        *[(p, ["amp", "bias", "freq", "phase"]) for p in plays],
        (capture, ["acq_width", "delay_width", "play_width", "para"]),
        (prot, []),
        (wait, ["width"]),
        (delay, ["width"]),
        (points, ["points"]),
        (add, ["frequency", "phase"]),
        (ddr, ["wave_delay"]),
    ]


def wrap_ir(ir, names):
    for name in names:
        setattr(ir, name, wrap(getattr(ir, name)))
    for name in ("fre", "frames"):
        if name in vars(ir):
            setattr(ir, name, [wrap(v) for v in getattr(ir, name)])


@pytest.mark.parametrize("seed", range(60))
def test_native_arithmetic_is_the_interpreters(seed):
    rng = random.Random(seed)
    params = kernel_params(rng)
    native = make_irs(rng, params)
    rng = random.Random(seed)
    kernel_params(rng)
    protocol = make_irs(rng, params)
    for ir, names in protocol:
        wrap_ir(ir, names)
        slice_ = getattr(getattr(ir, "envelope", None), "envelope_slice", None)
        if slice_ is not None:
            ir.envelope = _ir.IREnvelope(np.zeros(4))
            ir.envelope.envelope_slice = slice(wrap(slice_.start), wrap(slice_.stop), 1)
    wrapped = {key: wrap(value) for key, value in params.items()}
    for ir, _ in protocol:
        ir.kernel = Kernel(compile_params=wrapped)
    with np.errstate(all="ignore"):
        for (a, _), (b, _) in zip(native, protocol):
            got, want = results(a), results(b)
            if isinstance(a, _ir.IRCapture):
                # A capture's span is numpy's maximum unless both sides are
                # exact floats: a numpy float divides by a zero clock into
                # infinity (or NaN), which round() then refuses.
                for i, (x, y) in enumerate(zip(got, want)):
                    if x[:2] == ("error", ZeroDivisionError) and y[:2] in (("error", OverflowError),
                                                                        ("error", ValueError)):
                        want[i] = x
            assert got == want, type(a).__name__


# ---------------------------------------------------------------------------
# Compile parameters: read at every use, through any mapping


class LoggedDict(dict):
    """A dict subclass with its own get: every read is seen."""

    def __init__(self, log, *args):
        super().__init__(*args)
        self.log = log

    def get(self, key, default=None):
        self.log.append(("get", key, default))
        return super().get(key, default)


class Settings:
    """A mapping that is no dict at all."""

    def __init__(self, log, values):
        self.log, self.values = log, values

    def get(self, key, default=None):
        self.log.append(("get", key, default))
        return self.values.get(key, default)


class WatchedKernel(Kernel):
    """Every read of compile_params is seen."""

    def __init__(self, log, **kw):
        super().__init__(**kw)
        object.__setattr__(self, "log", log)

    def __getattribute__(self, name):
        if name == "compile_params":
            object.__getattribute__(self, "log").append("compile_params")
        return object.__getattribute__(self, name)


SETTINGS = {"base_clock": 2e-9, "da_srate": 4e9, "ad_srate": 2e9}
DA, BASE = ("get", "da_srate", 8e9), ("get", "base_clock", 4e-9)


def play_ir(kernel):
    env = _ir.IREnvelope(np.zeros(4))
    env.envelope_slice = slice(0, 640, 1)
    return _ir.IRPlayImm(0, env, 0.5, 0, 1e8, 0.25, kernel=kernel)


@pytest.mark.parametrize("make, query, reads", [
    # Each key a separate get, in order, whatever the mapping.
    (play_ir, str, [DA, BASE]),
    (play_ir, lambda ir: ir.wait_time, [DA, BASE]),
    (lambda k: _ir.IRWait(1e-6, kernel=k), lambda ir: ir.wait_time, [BASE]),
    (lambda k: _ir.IRWait(1e-6, kernel=k), lambda ir: ir.duration,
     [("get", "target_chnl_type", "da"), DA]),
    (lambda k: _ir.IRCapture([0], 1e-6, 0, 1e-6, kernel=k), str, [BASE]),
    (lambda k: _ir.IRCapture([0], 1e-6, 0, 1e-6, kernel=k), lambda ir: ir.duration,
     [("get", "ad_srate", 4e9)]),
    (lambda k: _ir.IRDelay(1e-6, kernel=k), str, [BASE]),
])
@pytest.mark.parametrize("table", ["dict", "subclass", "mapping"])
def test_compile_parameters_are_read_per_key_through_any_mapping(make, query, reads, table):
    log = []
    params = {"dict": dict, "subclass": lambda v: LoggedDict(log, v),
              "mapping": lambda v: Settings(log, v)}[table](SETTINGS)
    expected = query(make(Kernel(compile_params=dict(SETTINGS))))
    k = Kernel()
    k.compile_params = params  # the kernel's own constructor would copy it into a dict
    assert query(make(k)) == expected
    assert log == ([] if table == "dict" else reads)
    # The kernel's table is read again for each key: a read may run code
    # that rebinds it.
    log.clear()
    watched = WatchedKernel(log)
    object.__setattr__(watched, "compile_params", params)
    assert query(make(watched)) == expected
    assert log == [step for read in reads for step in ("compile_params",) + ((read,) if table != "dict" else ())]


def test_compile_parameters_changed_between_renders_and_inside_a_read():
    k = Kernel(compile_params={"base_clock": 4e-9, "da_srate": 8e9})
    ir = play_ir(k)
    first = (str(ir), ir.wait_time)
    k.compile_params["da_srate"] = 4e9
    second = (str(ir), ir.wait_time)
    assert first != second and second == (str(play_ir(Kernel(compile_params=dict(k.compile_params)))),
                                           play_ir(Kernel(compile_params=dict(k.compile_params))).wait_time)

    # A get that replaces the kernel's table: the next key is read from the new one.
    class Swapping(dict):
        def get(self, key, default=None):
            k2.compile_params = {"base_clock": 1e-9}
            return super().get(key, default)

    k2 = Kernel()
    k2.compile_params = Swapping({"da_srate": 8e9, "base_clock": 4e-9})
    # da_srate 8e9 from the first table, base_clock 1e-9 from the second:
    # 8 samples per cycle, 640 samples -> 80 cycles.
    assert play_ir(k2).wait_time == 640 // 8 + 2


def test_kernel_and_table_read_through_properties_and_instance_values():
    reads = []

    class PropertyIR(_ir.IRPlayImm):
        @property
        def kernel(self):
            reads.append("kernel")
            return self._k

        @kernel.setter
        def kernel(self, value):
            self._k = value

    env = _ir.IREnvelope(np.zeros(4))
    env.envelope_slice = slice(0, 640, 1)
    ir = PropertyIR(0, env, 0.5, 0, 1e8, 0.25, kernel=Kernel(compile_params={"da_srate": 4e9}))
    reads.clear()
    assert ir.wait_time == 640 // 16 + 2
    assert reads == ["kernel", "kernel"]

    class TableKernel(Kernel):
        @property
        def compile_params(self):
            reads.append("compile_params")
            return {"da_srate": 2e9, "base_clock": 4e-9}

        @compile_params.setter
        def compile_params(self, value):
            pass

    reads.clear()
    assert play_ir(TableKernel()).wait_time == 640 // 8 + 2
    assert reads == ["compile_params", "compile_params"]
    # A table given as a class attribute is read through the class each time.
    reads.clear()

    class ClassTable(Kernel):
        pass

    k = ClassTable()
    del k.compile_params
    ClassTable.compile_params = {"da_srate": 8e9}
    assert play_ir(k).wait_time == 640 // 32 + 2


def test_jump_addresses_through_any_mapping():
    target = _ir.IRNop()
    log = []
    for table in ({target.tag: 5}, LoggedDict(log, {target.tag: 5}), Settings(log, {target.tag: 5})):
        k = Kernel()
        k.instr_target_map = table
        loop = _ir.IRLoop(3, target, kernel=k)
        assert str(loop) == "lopi 3 $5"
    assert log == [("get", target.tag, -1)] * 2
    k.instr_target_map = {}
    assert str(_ir.IRLoop(3, target, kernel=k)) == "lopi 3 $-1"
    target.tag = ["unhashable"]
    for table in ({}, LoggedDict([], {})):
        k.instr_target_map = table
        with pytest.raises(TypeError, match="unhashable"):
            str(_ir.IRLoop(3, target, kernel=k))


def test_constant_lines_are_one_text():
    # A line without operands is the same text object each time, as a body
    # returning a literal gives it.
    nop = _ir.IRNop()
    assert str(nop) == "nop" and str(nop) is str(_ir.IRNop())
    assert str(_ir.IRWaitTrig()) == "wtg"
