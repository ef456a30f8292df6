"""Runs ir_pass over 20,480 mixed IRs with bodies, with each optimizer and with
all four, and a translator that does nothing; reports microseconds per IR.

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_pass.py
"""
import gc
import sys
import time
import timeit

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


def program():
    """A kernel whose program repeats a block of 20 IRs: a frame, a placeholder,
    a wait for trigger whose body holds a frame reset, a play and two loops
    that close together, a play, a no-op, a capture, a timed wait, a DDR
    playback, a rotation, a delay, a register move, a jump whose body holds a
    play and a wait, a no-op and a loop back to the placeholder."""
    kernel = Kernel(compile_params={"base_clock": 4e-9})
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
            _ir.IRMov(1, 0, **k), jump, _ir.IRNop(**k), _ir.IRLoop(2, target, **k),
        ]
    kernel.instruction_list = irs
    return kernel


def count(irs):
    return sum(1 + (count(ir.ir_sub) if isinstance(ir, _ir.UnfixIR) else 0) for ir in irs)


def best(optimizers, runs=7):
    """The fastest of `runs` passes, each over a program built for it (a
    compile runs once per program: the loop optimizer makes its no-ops anew)."""
    times = []
    for _ in range(runs):
        kernel = program()
        kernel.pass_params = {"checkers": [], "optimizers": optimizers, "translate": Translator}
        gc.collect()
        t = time.perf_counter()
        ir_pass(kernel)
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    n = count(program().instruction_list)
    assert n == 20 * BLOCKS

    driver = best([])
    print(f"IRs: {n} ({BLOCKS} blocks of 20, bodies included); Python {sys.version.split()[0]}")
    print(f"{'driver alone':24s} {driver * 1e3:7.2f} ms  {driver / n * 1e6:.4f} us per IR")
    for opt in OPTIMIZERS:
        t = best([opt]) - driver
        print(f"{opt.__name__:24s} {t * 1e3:7.2f} ms  {t / n * 1e6:.4f} us per IR")
    whole = best(OPTIMIZERS)
    print(f"{'driver + all four':24s} {whole * 1e3:7.2f} ms  {whole / n * 1e6:.4f} us per IR"
          "  (target 0.3)")
    nops = min(timeit.repeat(_ir.IRNop, number=4 * BLOCKS, repeat=7))
    print(f"  of which {4 * BLOCKS} IRNop() {nops * 1e3:7.2f} ms  {nops / n * 1e6:.4f} us per IR"
          "  (the IR module's constructor)")


if __name__ == "__main__":
    main()
