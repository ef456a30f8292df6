"""The native simulation against the Python-level protocol.

The reference below is the simulator written in plain Python the way the
system describes it (core steps, run generator, wrapper and cache lookup).
The native simulator must give the same timelines, printed lines, errors and
core state on the same programs, and so must the native code when user
subclasses override what it calls (durations, sample data, core steps, the
cache lookup).
"""
import contextlib
import io
import random

import numpy as np
import pytest

from velkdriver.orvane import _simulator
from velkdriver.orvane._ir import (
    IRADDIM, IRArbWaveform, IRJumpImmNormal, IRLoop, IRPlaceholder, IRPlayDDRImm, IRWaitPoints,
    IRWaitTrig, JumpImmIR, SimulationIR,
)
from velkdriver.orvane._simulator import FakeVELKCCore, WaveTimingSimulator, WaveTimingWrapper
from velkdriver.orvane.kernel import Kernel

T = SimulationIR.SimIRType


# ---------------------------------------------------------------------------
# The Python-level reference


class ReferenceCore(FakeVELKCCore):
    def process_event(self):
        if self.trig_num == 0:
            return
        last = self.trig_line[-1] if self.trig_line else 0
        for k in range(self.trig_num):
            self.trig_line.append(last + self.trig_period * k)
        self.trig_num = 0

    def _time_to_next_trig(self, clock_count):
        for t in self.trig_line:
            if clock_count <= t:
                return t - clock_count
        return None

    def _process_jump(self):
        for i, ir in enumerate(self.sequence):
            self.jump_target[ir] = i

    def _target(self, ir, seq_deep):
        target = self.jump_target.get(ir.target, seq_deep)
        if target >= seq_deep:
            raise ValueError("Invalid jump target")
        return target

    def run(self):
        try:
            if not getattr(self, "sequence", None):
                raise ValueError("Sequence is empty or not defined")
            if not getattr(self, "jump_target", None):
                raise ValueError("Jump target is empty or not defined")
            seq_deep = len(self.sequence)
            if self.current_pointer < 0:
                raise ValueError("Invalid current_pointer or sequence length")
            counters = {}
            while self.current_pointer < seq_deep:
                self.process_event()
                ir = self.sequence[self.current_pointer]
                kind = ir.sim_ir_type
                if kind & T.WAIT == T.WAIT:
                    points = self._time_to_next_trig(self.clock_count)
                    if points is None:
                        print("An error occurred: No points to wait for")
                        return
                    ir = IRWaitPoints(points, kernel=self.simulator.kernel)
                elif kind & T.BRANCH == T.BRANCH:
                    raise ValueError("BRANCH actions cannot be simulated")
                elif kind & T.LOOP == T.LOOP:
                    pos = self.current_pointer
                    if ir.count > counters.get(pos, 0):
                        self.current_pointer = self._target(ir, seq_deep)
                        counters[pos] = counters.get(pos, 0) + 1
                        continue
                    counters[pos] = 0
                elif kind & T.JUMP == T.JUMP:
                    if not isinstance(ir, JumpImmIR):
                        raise ValueError("Jump target of a JUMP action that is not a JumpImmIR "
                                         "cannot be resolved")
                    self.current_pointer = self._target(ir, seq_deep)
                    continue
                elif kind & T.IGNORE == T.IGNORE:
                    self.current_pointer += 1
                    continue
                yield ir
                self.clock_count += ir.duration
                self.current_pointer += 1
            self.idle = True
        except Exception as e:
            print(f"An error occurred: {e}")
            raise


def reference_from_cache(cache, start, stop):
    spans = sorted(cache)
    first = last = None
    for i, (t0, t1) in enumerate(spans):
        if t0 <= start < t1:
            first = i
        if t0 < stop <= t1:
            last = i
    if first is None or last is None:
        return None
    (s0, _), (e0, _) = spans[first], spans[last]
    if first == last:
        return cache[spans[first]][start - s0:stop - s0]
    middle = [cache[s] for s in spans[first + 1:last]]
    return np.hstack([cache[spans[first]][start - s0:], *middle, cache[spans[last]][:stop - e0]])


class ReferenceWrapper(WaveTimingWrapper):
    def _from_cache(self, start, stop):
        return reference_from_cache(self.wave_cache, start, stop)

    def __getitem__(self, item):  # integer slices only
        start, stop, step = item.start or 0, item.stop, item.step or 1
        found = self._from_cache(start, stop)
        if found is None:
            p = self.wave_pointer
            try:
                for ir in self.iter:
                    data, d = ir.sim_data(), ir.duration
                    if d > 0:
                        self.wave_cache[(p, p + d)] = data
                    p += d
                    if p >= stop:
                        break
            finally:
                self.wave_pointer = p
            found = self._from_cache(start, stop)
        if found is None:
            return np.array([])
        if start > stop:
            return np.array([])
        return found[:stop - start:step]


# ---------------------------------------------------------------------------
# Programs


class PyDDR(IRPlayDDRImm):
    """A DDR play whose duration and samples come from Python."""

    @property
    def duration(self):
        return len(self.wave.waveform)

    def sim_data(self):
        return self.wave.waveform


class PyPoints(IRWaitPoints):
    @property
    def duration(self):
        return int(self.points)

    def sim_data(self):
        return np.zeros(self.duration)


class DelegatingCore(FakeVELKCCore):
    """Core steps reached through the method protocol."""

    def process_event(self):
        return super().process_event()

    def _time_to_next_trig(self, clock_count):
        return super()._time_to_next_trig(clock_count)

    def _process_jump(self):
        return super()._process_jump()


def random_program(seed, k, play=IRPlayDDRImm):
    """Waits, plays, timed waits, placeholders, loops back, jumps forward."""
    rng = random.Random(seed)
    kinds = [rng.choice("WWwAAAANPPLJ") for _ in range(rng.randint(3, 14))]
    loops = 0
    program = []
    for i, kind in enumerate(kinds):
        marks_before = [ir for ir in program if type(ir) is IRPlaceholder]
        later = [j for j in range(i + 1, len(kinds)) if kinds[j] == "P"]
        if kind == "W":
            program.append(IRWaitTrig(kernel=k))
        elif kind == "w":
            program.append(IRADDIM(1, 1, 1, kernel=k))
        elif kind == "A":
            samples = np.round(np.array([rng.uniform(-1, 1) for _ in range(rng.randint(0, 60))]), 3)
            program.append(play(IRArbWaveform("w", samples), kernel=k))
        elif kind == "N":
            program.append(IRWaitPoints(rng.randint(0, 40), kernel=k))
        elif kind == "L" and marks_before and loops < 3:
            loops += 1
            program.append(IRLoop(rng.randint(0, 2), rng.choice(marks_before), kernel=k))
        elif kind == "J" and later:
            program.append(IRJumpImmNormal(rng.choice(later), kernel=k))  # index for now
        else:
            program.append(IRPlaceholder(kernel=k))
    for ir in program:  # forward jump targets exist now
        if type(ir) is IRJumpImmNormal:
            ir.target = program[ir.target]
    trig = (rng.randint(0, 150), rng.randint(0, 6))
    requests = [(rng.randint(-5, 400), rng.randint(0, 120), rng.randint(1, 5)) for _ in range(8)]
    return program, trig, [(s, s + n, step) for s, n, step in requests]


def replay(make_core, make_wrapper, program, trig, requests):
    """Everything observable of one simulation: results, lines, errors, state."""
    k = Kernel(program)
    sim = WaveTimingSimulator(k)
    sim.velkc = make_core(sim)
    sim.analyze()
    out = io.StringIO()
    seen = []
    with contextlib.redirect_stdout(out):
        if make_wrapper is None:
            w = sim.play_with_trig(*trig)
        else:
            sim.velkc.trig(*trig)
            w = make_wrapper(sim.velkc.run())
        for start, stop, step in requests + [(0, 10**6, 1), (0, 10**6 - 1, 7)]:
            try:
                r = w[start:stop:step]
                seen.append((r.dtype, r.tolist()))
            except Exception as e:  # compared like any result
                seen.append((type(e), str(e)))
    core = sim.velkc
    seen.append((out.getvalue(), core.clock_count, core.current_pointer, core.idle, core.trig_line,
                 list(w.wave_cache), w.wave_pointer))
    return seen


NATIVE = (FakeVELKCCore, None)
REFERENCE = (ReferenceCore, ReferenceWrapper)


@pytest.mark.parametrize("seed", range(60))
def test_native_simulation_equals_the_reference(seed):
    program, trig, requests = random_program(seed, Kernel())
    assert replay(*NATIVE, program, trig, requests) == replay(*REFERENCE, program, trig, requests)


def _error_programs():
    k = Kernel()
    mark = IRPlaceholder(kernel=k)

    class Branch(SimulationIR):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.sim_ir_type = T.BRANCH

    play = IRPlayDDRImm(IRArbWaveform("w", np.arange(5.0)), kernel=k)
    return [
        [IRWaitTrig(kernel=k), play, IRJumpImmNormal(None, kernel=k)],
        [mark, play, IRWaitTrig(kernel=k), Branch(kernel=k)],
        [IRWaitTrig(kernel=k), play, IRLoop(1, IRPlaceholder(kernel=k), kernel=k)],
        [],
    ]


@pytest.mark.parametrize("program", _error_programs())
def test_native_errors_equal_the_reference(program):
    requests = [(0, 3, 1), (0, 20, 2), (2, 8, 1)]
    assert replay(*NATIVE, program, (10, 3), requests) == replay(*REFERENCE, program, (10, 3), requests)


@pytest.mark.parametrize("seed", range(30))
def test_overrides_take_the_python_level_protocol_with_the_same_result(seed, monkeypatch):
    program, trig, requests = random_program(seed, Kernel())
    native = replay(*NATIVE, program, trig, requests)
    program, trig, requests = random_program(seed, Kernel(), play=PyDDR)
    monkeypatch.setattr(_simulator, "IRWaitPoints", PyPoints)
    made = []

    class Logged(WaveTimingWrapper):
        def _from_cache(self, start, stop):
            made.append((start, stop))
            return super()._from_cache(start, stop)

    assert replay(DelegatingCore, Logged, program, trig, requests) == native
    assert made  # the lookup went through the subclass


def test_synthetic_waits_are_made_by_the_module_level_class(monkeypatch):
    monkeypatch.setattr(_simulator, "IRWaitPoints", PyPoints)
    core = FakeVELKCCore(WaveTimingSimulator(Kernel()))
    core.reset([IRWaitTrig()])
    core.trig(5, 1)
    assert type(next(core.run())) is PyPoints


def _exact(array):
    return array.dtype.str, array.shape, array.tobytes()


def _unaligned(a):
    """a in a buffer 1 byte in: every item at an odd address."""
    raw = bytearray(b"\0" + a.tobytes())
    return np.frombuffer(raw, a.dtype, offset=1)


JOIN_TYPES = [">f8", ">f4", ">f2", ">i8", ">u2", ">c16", ">c8", "<f8", "=i4", "|u1", "?"]
JOIN_LAYOUTS = {
    "contiguous": lambda a: a,
    "unaligned": _unaligned,
    "strided": lambda a: np.repeat(a, 2)[::2],
    "unaligned, strided": lambda a: _unaligned(np.repeat(a, 2))[::2],
}


@pytest.mark.parametrize("layout", JOIN_LAYOUTS)
@pytest.mark.parametrize("dtype", JOIN_TYPES)
def test_a_joined_range_is_what_numpy_joins(dtype, layout):
    # Two cached spans of one element type, in either byte order: the range
    # across them has the type and bytes numpy's join of the pieces gives.
    make = JOIN_LAYOUTS[layout]
    values = (np.arange(-6, 14) * 3 + 1).astype(dtype)  # unsigned types wrap
    first, second = make(values[:10].copy()), make(values[10:].copy())
    assert first.dtype == np.dtype(dtype) and first.dtype.str == second.dtype.str
    w = WaveTimingWrapper(iter([]))
    w.wave_cache = {(0, 10): first, (10, 20): second}
    for start, stop in [(0, 20), (3, 17), (9, 11)]:
        expected = reference_from_cache(w.wave_cache, start, stop)
        assert _exact(w._from_cache(start, stop)) == _exact(expected)
        assert _exact(w[start:stop]) == _exact(expected)
        assert _exact(w[start:stop:3]) == _exact(expected[::3])


@pytest.mark.parametrize("seed", range(40))
def test_lookup_matches_the_written_algorithm_on_any_cache(seed):
    # overlapping, unordered, empty and inverted spans, arrays of other lengths
    rng = random.Random(seed)
    cache = {}
    for _ in range(rng.randint(0, 8)):
        t0 = rng.randint(-5, 60)
        t1 = t0 + rng.randint(-3, 25)
        cache[(t0, t1)] = np.arange(float(max(0, t1 - t0 + rng.choice([0, 0, -2, 3]))))
    w = WaveTimingWrapper(iter([]))
    w.wave_cache = cache
    for _ in range(30):
        start = rng.randint(-5, 70)
        stop = start + rng.randint(1, 40)
        expected = reference_from_cache(cache, start, stop)
        got = w._from_cache(start, stop)
        if expected is None:
            assert got is None, (start, stop)
        else:
            assert np.array_equal(got, expected), (start, stop)
