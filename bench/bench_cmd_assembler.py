"""The command path at the scale of a full instrument: 12 drive channels of
10,000 commands each, loaded into the command assembler and assembled, with
the garbage collector on.  Reports:

- load: time per command of set_chnl_cmdq, and the same lists copied at the
  Python level (a dict copy of each command's instance dict) for comparison;
- assemble(): time per call and per command, against one copy of its images;
- whole cycle: a fresh Assembler loading freshly built lists, then the first
  assemble();
- envelope conversion: bytes(QInsEnvelop) against bytes(IREnvelope) for the
  same 65,536 samples.

Run by hand after installing the package (or with PYTHONPATH=<build>/stage),
on each interpreter of interest:
    python3 bench/bench_cmd_assembler.py
"""
import gc
import math
import sys
import time

import numpy as np

from velkdriver.compiler.cadrel import (
    Assembler, QInsCapture, QInsEnd, QInsEnvelop, QInsFrame, QInsIncPhase, QInsJump,
    QInsJumpWithReg, QInsMov, QInsPlayWave, QInsPlayZero, QInsResetF, QInsWait, QInsWaitTrig,
)
from velkdriver.orvane._ir import IREnvelope

COMMANDS = 10_000
RUNS = 5


def channel_program(ch):
    """One channel's command list: frames and envelopes, then a body of
    plays, silences, captures, frame and register commands and jumps, split
    into periods by trigger waits."""
    frames = [QInsFrame(tag=f"f{ch}_{i}", freq=1e8 * (i + 1)) for i in range(4)]
    envelopes = [QInsEnvelop(tag=f"e{ch}_{i}", envelop=np.hanning(64 * (i + 1)))
                 for i in range(8)]
    body = []
    n = COMMANDS - len(frames) - len(envelopes) - 1
    for i in range(n):
        k = i % 20
        tag = f"c{ch}_{i}"
        if i % 200 == 0:
            body.append(QInsWaitTrig(tag=tag))
        elif k in (1, 5, 9, 13):
            body.append(QInsPlayWave(tag=tag, frame=frames[i % 4].tag, envelop=envelopes[i % 8].tag,
                                     amp=0.25 + (i % 3) * 0.25, attach_freq=1e6 * (i % 7),
                                     attach_phase=(i % 5) * math.pi / 4))
        elif k in (2, 6, 10, 14, 17):
            body.append(QInsPlayZero(tag=tag, width=4e-9 * (i % 50)))
        elif k in (3, 11):
            body.append(QInsCapture(tag=tag, width=1.6e-8 * (1 + i % 100)))
        elif k == 4:
            body.append(QInsIncPhase(tag=tag, phase=0.1 * (i % 9), frame=frames[i % 4].tag))
        elif k == 7:
            body.append(QInsResetF(tag=tag, type="phase", frame=frames[i % 4].tag))
        elif k == 8:
            body.append(QInsMov(tag=tag, reg=i % 16, value=i, type="+" if i % 2 else "="))
        elif k == 12:
            body.append(QInsJumpWithReg(tag=tag, reg=i % 16, value=3, target=body[-5].tag))
        elif k == 15:
            body.append(QInsJump(tag=tag, target=body[-2].tag))
        else:  # k in (0, 16, 18, 19)
            body.append(QInsWait(tag=tag))
    return frames + envelopes + body + [QInsEnd(tag=f"end{ch}")]


def best(f, runs=RUNS):
    """The shortest of `runs` calls of f, and the last result."""
    shortest, result = math.inf, None
    for _ in range(runs):
        t = time.perf_counter()
        result = f()
        shortest = min(shortest, time.perf_counter() - t)
    return shortest, result


def setup(asm):
    channels = [ch for chans in asm.ch_map.values() for ch in chans]
    for ch in channels[::2]:
        asm.set_drive_delay(ch, 2e-7)
    asm.set_probe_delay(1, 1e-7)
    return channels


def main():
    gc.enable()
    # Whole cycle: fresh lists (as a recording compiles them), a fresh
    # assembler, the loads and the first assemble().
    cycles = []
    for _ in range(3):
        asm = Assembler()
        channels = setup(asm)
        programs = {ch: channel_program(ch) for ch in channels}
        t = time.perf_counter()
        for ch in channels:
            asm.set_chnl_cmdq(ch, programs[ch])
        asm.assemble()
        cycles.append(time.perf_counter() - t)
    count = sum(len(p) for p in programs.values())

    def load_all():
        for ch in channels:
            asm.set_chnl_cmdq(ch, programs[ch])

    load, _ = best(load_all)
    dict_copy, _ = best(lambda: [dict(vars(c)) for ch in channels for c in programs[ch]])
    run, images = best(asm.assemble)
    copy, _ = best(lambda: [a.copy() for table in images for a in table.values()])
    queued = sum(len(asm.drive_cmdq[ch]) for ch in channels) + sum(len(q) for q in asm.probe_cmdq.values())

    samples = np.random.default_rng(1).uniform(-1, 1, 65536)
    ir, cmd = IREnvelope(samples), QInsEnvelop(tag="e", envelop=samples)
    ir_bytes, _ = best(lambda: [bytes(ir) for _ in range(100)])
    cmd_bytes, _ = best(lambda: [bytes(cmd) for _ in range(100)])

    size = sum(a.nbytes for table in images for a in table.values())
    print(f"Python {sys.version.split()[0]}, collector on")
    print(f"channels:     {len(channels)} x {COMMANDS} commands ({queued} queued)")
    print(f"load:         {load / count * 1e6:8.2f} us per command  "
          f"(dict copy {dict_copy / count * 1e6:.2f} us, ratio {load / dict_copy:.2f})")
    print(f"assemble():   {run * 1e3:8.2f} ms  ({run / queued * 1e9:.0f} ns per command; "
          f"image copy {copy * 1e3:.2f} ms of {size / 2**20:.1f} MiB, ratio {run / copy:.1f})")
    print(f"whole cycle:  {min(cycles) * 1e3:8.2f} ms  (fresh lists: loads, then the first assemble())")
    print(f"envelope:     {cmd_bytes / 100 * 1e6:8.1f} us  bytes(QInsEnvelop) of 65536 samples "
          f"(bytes(IREnvelope) {ir_bytes / 100 * 1e6:.1f} us, ratio {cmd_bytes / ir_bytes:.2f})")


if __name__ == "__main__":
    main()
