"""Runs ir_pass over 20,480 mixed IRs with bodies, with each optimizer and with
all four, and a translator that does nothing; reports microseconds per IR.

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_pass.py
"""
import time

import numpy as np

from velkdriver.orvane import _ir
from velkdriver.orvane._optimizations import (
    JumpImmOptimizer, LoopOptimizer, PlayDDROptimizer, PlyiAmpOptimizer,
)
from velkdriver.orvane._trevin import ir_pass
from velkdriver.orvane.kernel import Kernel

BLOCKS = 1024  # of 20 IRs each, bodies included
OPTIMIZERS = [PlyiAmpOptimizer, LoopOptimizer, JumpImmOptimizer, PlayDDROptimizer]


class Translator:
    """A translator that does nothing: the pass without translation."""

    def translate_ir(self, ir_list, **kwargs):
        return ir_list


def program(kernel):
    """20 IRs per block: plays, waits, delays, a DDR playback, adjacent loops
    at top level and in a wait-for-trigger body, and two body owners."""
    k = {"kernel": kernel}
    envelope = _ir.IREnvelope(np.hanning(640), **k)
    wave = _ir.IRArbWaveform("w", np.zeros(1024), **k)
    irs = []
    for _ in range(BLOCKS):
        target = _ir.IRPlaceholder(**k)
        trig = _ir.IRWaitTrig(**k)
        trig.ir_sub = [_ir.IRFrameRst(**k), _ir.IRPlayImm(0, envelope, 0.5, 0, 1e8, 0.0, **k),
                       _ir.IRLoop(2, target, **k), _ir.IRNativeLoop(3, target, **k)]
        jump = _ir.IRJumpImmediate(0)
        jump.ir_sub = [_ir.IRPlayImm(0, envelope, 0.25, 0, 1e8, 0.0, **k), _ir.IRWait(1e-7, **k)]
        irs += [
            _ir.IRFrame(1e8, 0.0, 0, **k), target, trig,
            _ir.IRPlayImm(0, envelope, 0.5, 0, 1e8, 0.0, **k), _ir.IRNop(**k),
            _ir.IRCapture([1e8], 1e-6, 1e-7, 1e-6, **k), _ir.IRWait(2e-7, **k),
            _ir.IRPlayDDRImm(wave, **k), _ir.IRProt(0, 1 + 0j, **k), _ir.IRDelay(1e-7, **k),
            _ir.IRMov(1, 0, **k), _ir.IRLoop(2, target, **k), _ir.IRLoop(2, target, **k), jump,
        ]
    return irs


def count(irs):
    return sum(1 + (count(ir.ir_sub) if isinstance(ir, _ir.UnfixIR) else 0) for ir in irs)


def best(fn, runs=9):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    kernel = Kernel(compile_params={"base_clock": 4e-9})
    kernel.instruction_list = program(kernel)
    n = count(kernel.instruction_list)
    assert n == 20 * BLOCKS

    def run(optimizers):
        kernel.pass_params = {"checkers": [], "optimizers": optimizers, "translate": Translator}
        return best(lambda: ir_pass(kernel))

    # The first pass changes the program (amplitudes rounded, bodies separated);
    # the figures below are for passes over the program as it then stays.
    fresh = Kernel(compile_params={"base_clock": 4e-9})
    fresh.instruction_list = program(fresh)
    fresh.pass_params = {"checkers": [], "optimizers": OPTIMIZERS, "translate": Translator}
    t = time.perf_counter()
    ir_pass(fresh)
    first = time.perf_counter() - t
    kernel.pass_params = fresh.pass_params
    ir_pass(kernel)

    driver = run([])
    print(f"IRs: {n} ({BLOCKS} blocks of 20, bodies included)")
    print(f"{'driver alone':24s} {driver * 1e3:7.2f} ms  {driver / n * 1e6:.4f} us per IR")
    for opt in OPTIMIZERS:
        t = run([opt]) - driver
        print(f"{opt.__name__:24s} {t * 1e3:7.2f} ms  {t / n * 1e6:.4f} us per IR")
    whole = run(OPTIMIZERS)
    print(f"{'driver + all four':24s} {whole * 1e3:7.2f} ms  {whole / n * 1e6:.4f} us per IR"
          "  (target 0.3)")
    print(f"{'first pass, all four':24s} {first * 1e3:7.2f} ms  {first / n * 1e6:.4f} us per IR"
          f"  (makes {8 * BLOCKS} IRNops)")


if __name__ == "__main__":
    main()
