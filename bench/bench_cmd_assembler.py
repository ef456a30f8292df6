"""Loads 12 drive channels of 10,000 commands each into the command assembler
and assembles them; reports the time per load and per assemble(), and the
time of one copy of the output images for comparison.

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_cmd_assembler.py
"""
import math
import time

import numpy as np

from velkdriver.compiler.cadrel import (
    Assembler, QInsCapture, QInsEnd, QInsEnvelop, QInsFrame, QInsIncPhase, QInsJump,
    QInsJumpWithReg, QInsMov, QInsPlayWave, QInsPlayZero, QInsResetF, QInsWait, QInsWaitTrig,
)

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


def timed(f):
    """The times of RUNS calls of f, and the last result."""
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - t)
    return times, result


def best(f):
    times, result = timed(f)
    return min(times), result


def main():
    asm = Assembler()
    channels = [ch for chans in asm.ch_map.values() for ch in chans]
    programs = {ch: channel_program(ch) for ch in channels}
    for ch in channels[::2]:
        asm.set_drive_delay(ch, 2e-7)
    asm.set_probe_delay(1, 1e-7)

    def load_all():
        for ch in channels:
            asm.set_chnl_cmdq(ch, programs[ch])

    load, _ = best(load_all)
    runs, images = timed(asm.assemble)
    run, first = min(runs), runs[0]
    copy, _ = best(lambda: [a.copy() for table in images for a in table.values()])

    size = sum(a.nbytes for table in images for a in table.values())
    words = sum(len(asm.drive_cmdq[ch]) for ch in channels)
    print(f"channels:     {len(channels)} x {COMMANDS} commands ({words} drive commands)")
    print(f"load:         {load / len(channels) * 1e3:8.2f} ms per channel")
    print(f"assemble():   {run * 1e3:8.2f} ms  (first after the loads: {first * 1e3:.2f} ms)")
    print(f"image copy:   {copy * 1e3:8.2f} ms  ({size / 2**20:.1f} MiB)")
    print(f"ratio:        {run / copy:8.2f}  (assemble / copy)")


if __name__ == "__main__":
    main()
