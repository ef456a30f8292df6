"""Runs every IR checker over one program of 20,480 mixed IRs (the instruction
limit) laid out as a pass hands it over: data carriers, then blocks of a wait
for trigger with a body of plays, captures, waits, delays and register moves.
Reports the time per IR of each checker, of all eleven in a row, and the
envelope checker's time per sample over the program's envelopes.  For comparison, the same
program with every IR moved to a trivial user subclass (read through the
attribute protocol).

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_checkers.py
"""
import time

import numpy as np

from velkdriver.orvane import _checkers, _ir
from velkdriver.orvane.kernel import Kernel

N = 20_480
ENVELOPES = 16
SAMPLES = 8_192
REPEATS = 7

CHECKERS = [_checkers.OverlapChecker, _checkers.EnvelopeChecker, _checkers.TwoCapiChecker,
            _checkers.PlyChecker, _checkers.DrstChecker, _checkers.CapiChecker,
            _checkers.FmsiChecker, _checkers.IRNumberChecker, _checkers.WaveformChecker,
            _checkers.ProtChecker, _checkers.EmptyWtgChecker]


def program():
    kernel = Kernel(compile_params={"base_clock": 4e-9})
    rng = np.random.default_rng(1)
    envelopes = []
    for _ in range(ENVELOPES):
        env = _ir.IREnvelope(rng.uniform(-1, 1, SAMPLES), kernel=kernel)
        env.envelope_slice = slice(0, 256, 1)  # the host places envelopes before the pass
        envelopes.append(env)
    frames = [_ir.IRFrame(1e8 * (i + 1), 0, i, kernel=kernel) for i in range(4)]
    irs = envelopes + frames + [_ir.IRWaveform(np.zeros((2, 64))), _ir.IRProt([0, 1], 0.5 + 0.5j, kernel=kernel)]
    count = len(irs)

    def block(i):
        env, frame = envelopes[i % ENVELOPES], frames[i % 4]
        return [
            _ir.IRFrameRst(kernel=kernel),
            _ir.IRMov(1, i, kernel=kernel),
            _ir.IRPlayImm(frame, env, 0.5, 0, 0, 0, kernel=kernel),
            _ir.IRNop(kernel=kernel),
            _ir.IRDelay(1.6e-8, kernel=kernel),
            _ir.IRCapture([0], 1.024e-6, 0, 0, kernel=kernel),
            _ir.IRWait(2e-7, kernel=kernel),
            _ir.IRPlayImm(frame, env, 0.25, 0, 0, 0, kernel=kernel),
            _ir.IRNop(kernel=kernel),
            _ir.IRNop(kernel=kernel),
            _ir.IRProt([0], 0.7 + 0.1j, kernel=kernel),
            _ir.IRFrame(2e8, 0, 0, kernel=kernel),
        ]

    i = 0
    while count < N:
        wtg = _ir.IRWaitTrig(kernel=kernel)
        body = block(i)[: N - count - 1]
        wtg.ir_sub.extend(body)
        irs.append(wtg)
        count += 1 + len(body)
        i += 1
        if count + 3 <= N:
            irs += [_ir.IRWait(4e-7, kernel=kernel), _ir.IRMov(2, i, kernel=kernel),
                    _ir.IRLoop(3, wtg, kernel=kernel)]
            count += 3
    return irs


def every_ir(irs):
    for ir in irs:
        yield ir
        if isinstance(ir, _ir.UnfixIR):
            yield from ir.ir_sub


def best(fn):
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def measure(irs):
    figures = {}
    for cls in CHECKERS:
        figures[cls.__name__] = best(lambda: cls().check_ir(irs))
    figures["all eleven"] = best(lambda: [cls().check_ir(irs) for cls in CHECKERS])
    return figures


def main():
    irs = program()
    n = sum(1 for _ in every_ir(irs))
    assert n == N, n
    records = sum(len(cls().check_ir(irs)[1]) for cls in CHECKERS)
    native = measure(irs)
    envelopes = [ir for ir in irs if isinstance(ir, _ir.IREnvelope)]
    scan = best(lambda: _checkers.EnvelopeChecker().check_ir(envelopes))

    subclasses = {}
    for ir in every_ir(irs):
        cls = type(ir)
        if cls not in subclasses:
            subclasses[cls] = type(cls)("User" + cls.__name__, (cls,), {})
        ir.__class__ = subclasses[cls]
    protocol = measure(irs)

    print(f"IRs: {n} ({len(irs)} top-level), records: {records}, "
          f"envelope samples: {ENVELOPES * SAMPLES}")
    print(f"{'checker':18} {'us per IR':>10} {'ms':>8}   {'user subclasses, us per IR':>26}")
    for name, t in native.items():
        print(f"{name:18} {t / n * 1e6:10.3f} {t * 1e3:8.2f}   {protocol[name] / n * 1e6:26.3f}")
    print(f"EnvelopeChecker over the {len(envelopes)} envelopes alone: {scan * 1e3:.3f} ms, "
          f"{scan / (ENVELOPES * SAMPLES) * 1e9:.2f} ns per sample")


if __name__ == "__main__":
    main()
