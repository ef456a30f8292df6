"""Simulates 1,000 trigger periods of 10 plays each and reads the timeline.

The program is 1,000 x [wait for trigger, 10 plays of 640 samples], played
with play_with_trig(8192, 1000): about 8.2 M samples.  The whole timeline is
read in slices of 4,096 samples twice: the first pass produces it (the core
runs, every action's samples are stored), the second is served from the
cache.  Reports samples per second for both passes and the memory the cache
keeps per timeline sample.

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_simulator.py
"""
import time
import tracemalloc

import numpy as np

from velkdriver.orvane import _ir
from velkdriver.orvane._simulator import WaveTimingSimulator
from velkdriver.orvane.kernel import Kernel

PERIODS, PLAYS, SAMPLES, PERIOD, SLICE = 1000, 10, 640, 8192, 4096


def program(kernel):
    envelope = _ir.IREnvelope(np.hanning(SAMPLES) * 0.5, kernel=kernel)
    envelope.envelope_slice = slice(0, SAMPLES, 1)
    irs = []
    for _ in range(PERIODS):
        irs.append(_ir.IRWaitTrig(kernel=kernel))
        irs += [_ir.IRPlayImm(0, envelope, 0.5, 0, 100e6, 0.0, kernel=kernel) for _ in range(PLAYS)]
    return irs


def read(wrapper, total):
    got = 0
    for start in range(0, total, SLICE):
        got += len(wrapper[start:min(start + SLICE, total)])
    return got


def main():
    kernel = Kernel(compile_params={"base_clock": 4e-9})
    kernel.instruction_list = program(kernel)
    total = (PERIODS - 1) * PERIOD + PLAYS * SAMPLES

    def fresh():
        sim = WaveTimingSimulator(kernel)
        sim.analyze()
        return sim.play_with_trig(PERIOD, PERIODS)

    best_first = best_second = float("inf")
    for _ in range(3):
        w = fresh()
        t0 = time.perf_counter()
        assert read(w, total) == total
        t1 = time.perf_counter()
        assert read(w, total) == total
        t2 = time.perf_counter()
        best_first, best_second = min(best_first, t1 - t0), min(best_second, t2 - t1)
        spans = len(w.wave_cache)
        del w

    tracemalloc.start()
    w = fresh()
    before = tracemalloc.get_traced_memory()[0]
    read(w, total)
    kept = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    index = spans * 2 * 24  # the native span index (not traced): at most twice its 24-byte entries

    print(f"timeline:      {total:,} samples in {spans:,} spans "
          f"({PERIODS} x [wait, {PLAYS} plays of {SAMPLES}], trigger every {PERIOD})")
    print(f"first read:    {best_first * 1e3:8.1f} ms  ({total / best_first / 1e6:7.1f} M samples/s, "
          f"slices of {SLICE}, best of 3)")
    print(f"second read:   {best_second * 1e3:8.1f} ms  ({total / best_second / 1e6:7.1f} M samples/s)")
    print(f"cache memory:  {(kept + index) / total:8.3f} bytes per sample "
          f"({(kept + index) / (8 * total):.3f} x 8 bytes)")


if __name__ == "__main__":
    main()
