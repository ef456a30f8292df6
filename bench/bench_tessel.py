"""Records a channel program of 8,000 commands through the wave
programming interface (plays, silences, waits, variables, phase steps,
captures, if/else bodies and loops), compiles it and loads it into the
command assembler; reports the time per recorded command, per compile and
per load.  The same program is then recorded and compiled with the records
made through the class call and copied through copy.copy (the Python-level
protocol, what a modified class gets) for comparison.  Last, the compile
cost per command of the same kind of program at 10,000 and at 100,000
recorded commands, with the collector on, and their ratio (1.0: linear).

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_tessel.py
"""
import copy
import functools
import time

import numpy as np

from velkdriver.compiler import tessel

BLOCKS = 400  # each block records 20 commands (the first 19: no wait before its trigger wait)
RUNS = 5
KINDS = ["QInsWait", "QInsWaitTrig", "QInsEnd", "QInsPlaceholder", "QInsFrame", "QInsEnvelop", "QInsPlayWave",
         "QInsPlayZero", "QInsCapture", "QInsIncPhase", "QInsResetF", "QInsMov", "QInsJump", "QInsJumpWithReg",
         "QInsJumpWithJudge"]


SCALES = (10_000, 100_000)  # recorded commands of the scaling programs


def record(blocks=BLOCKS):
    ch = tessel.InsChannel()
    frames = [ch.ins_frame(1e8 * (i + 1)) for i in range(4)]
    pulses = [ch.ins_envelope(np.hanning(64 * (i + 1))) for i in range(8)]
    ch.ins_variable("shots", 0)
    for b in range(blocks):
        f, e = frames[b % 4], pulses[b % 8]
        ch.wait_for_trigger()
        ch.ins_add("shots", 1)
        for i in range(6):
            ch.play_wave(f * e, amp=0.25 + i * 0.1, phase=0.1 * i)
            ch.play_zero(4e-9 * (i + 1))
        ch.inc_phase(f, 0.25)
        ch.capture(1.6e-8 * (1 + b % 100))
        if b % 40 or b >= BLOCKS:  # at most ten loops, whatever the length
            branch = ch.ins_if("FREQ_1 == 1")
            branch.play_wave(f * e)
            ch.ins_else().play_zero(1e-8)
        else:  # every loop takes one of the 16 registers
            with ch.ins_loop(3) as loop:
                loop.play_wave(f * e, amp=0.5)
                loop.play_zero(8e-9)
        ch.ins_reset_frame("phase", f)
    return ch


def best(f):
    times, result = [], None
    for _ in range(RUNS):
        t = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - t)
    return min(times), result


def measure():
    rec, ch = best(record)
    recorded = sum(1 for _ in walk(ch))
    comp, program = best(ch.compile)
    asm = tessel.Assembler()
    load, _ = best(lambda: asm.set_chnl_cmdq(3, program))
    return rec, recorded, comp, len(program), load


def scaling():
    """Compile time per recorded command at each of SCALES: the program is
    closed first, so that every compile lists the same commands, and the
    list of the previous compile is freed before the clock starts."""
    per_command = []
    for n in SCALES:
        ch = record(n // 20)
        ch.end()
        recorded = sum(1 for _ in walk(ch))
        compile_, times, program = ch.compile, [], None
        for _ in range(RUNS):
            program = None
            t = time.perf_counter()
            program = compile_()
            times.append(time.perf_counter() - t)
        per_command.append(min(times) / recorded)
        del ch, program
    return per_command


def walk(queue):
    for item in queue.i_set:
        if isinstance(item, tessel.InstructionQ):
            yield from walk(item)
            if getattr(item, "ins_else", None) is not None and isinstance(item, tessel.InsIF):
                yield from walk(item.ins_else)
        else:
            yield item


def main():
    rec, recorded, comp, listed, load = measure()
    print(f"program:      {recorded} recorded commands -> {listed} listed")
    print(f"record:       {rec / recorded * 1e6:8.3f} us per command ({rec * 1e3:.2f} ms)")
    print(f"compile():    {comp * 1e3:8.2f} ms  ({comp / listed * 1e6:.3f} us per listed command)")
    print(f"load:         {load * 1e3:8.2f} ms  (set_chnl_cmdq, for comparison)")

    # The Python-level protocol: every record through the class call, every
    # copy through copy.copy.
    saved = {name: getattr(tessel, name) for name in KINDS}
    original_copy = copy.copy
    try:
        for name in KINDS:
            setattr(tessel, name, functools.partial(saved[name]))
        copy.copy = lambda x: original_copy(x)
        prec, _, pcomp, _, _ = measure()
    finally:
        for name, cls in saved.items():
            setattr(tessel, name, cls)
        copy.copy = original_copy
    print(f"protocol:     record {prec / recorded * 1e6:.3f} us per command, compile() {pcomp * 1e3:.2f} ms")
    print(f"ratio:        record {prec / rec:.2f}x, compile {pcomp / comp:.2f}x  (protocol / native)")

    small, large = scaling()
    print(f"scaling:      compile() {small * 1e6:.3f} us per command at {SCALES[0]:,}, "
          f"{large * 1e6:.3f} us at {SCALES[1]:,}: {large / small:.2f}x")


if __name__ == "__main__":
    main()
