"""An example program compiled through both paths of velkdriver.

IR path: a host kernel builds instruction objects, the checkers hold them to
the instrument's limits, they render as assembly lines, and the program
assembler turns the text into 64-bit machine words.

Command path: the programs of two drive channels are recorded through the
wave programming interface, compiled to device commands, and linked by the
command assembler into envelope, drive-command and probe-command images.

Timeline: the timing simulator replays an IR program against periodic
triggers and serves its output samples as slices.
"""
import numpy as np

from velkdriver.compiler import tessel
from velkdriver.compiler.assembler import Abi
from velkdriver.orvane import _checkers, _ir
from velkdriver.orvane._simulator import WaveTimingSimulator
from velkdriver.orvane.kernel import Kernel


def ir_path():
    kernel = Kernel(compile_params={"base_clock": 4e-9, "da_srate": 8e9})
    k = {"kernel": kernel}

    envelope = _ir.IREnvelope(0.8 * np.hanning(64), **k)
    envelope.envelope_slice = slice(0, 64, 1)
    body_start = _ir.IRWaitTrig(**k)
    program = [
        _ir.IRMov(1, 0, **k),
        _ir.IRFrame(100e6, 0.0, 0, **k),
        body_start,
        _ir.IRTrigger("S2", "FS1", **k),
        _ir.IRPlayImm(0, envelope, 0.5, 0, 100e6, 0.0, **k),
        _ir.IRCapture([100e6, 120e6], 1e-6, 1e-7, 1e-6, **k),
        _ir.IRDelay(2e-6, **k),
        _ir.IRStartCount(["T_1", "T_2"], **k),
        _ir.IRADDIM(1, 1, 1, **k),
    ]
    program.append(_ir.IRLoop(100, body_start, **k))
    program.append(_ir.IRNop(**k))

    # The checkers hold the program to the instrument's limits; each returns
    # the list to hand on and one record per violation.
    print("IR path: checker records")
    for name in _checkers.__all__:
        program, errors = getattr(_checkers, name)().check_ir(program)
        for msg, _, ir, _, kind, code in errors:
            print(f"  {name}: {msg} ({kind.__name__} {code}) at {str(ir)!r}")

    # Lay the program out: each line takes as many words as its instruction
    # needs, and jumps resolve through the kernel's tag -> address map.
    address = 0
    for ir in program:
        kernel.instr_target_map[ir.tag] = address
        line = str(ir).strip()
        if line:
            address += Abi.abi_map[line.split()[0].lower()].abi_count
    index = dict(kernel.instr_target_map)
    for ir in program:
        ir.index_map = index
    width = max(len(ir) for ir in program)
    text = "\n".join(f"{ir:<{width}} # {i} {ir.tag}" for i, ir in enumerate(program))

    print("IR path: assembly program")
    print(text)
    words = Abi.compile(text)
    print(f"IR path: {len(words) // 8} machine words")
    for i in range(0, len(words), 8):
        print(f"  {i // 8:3d}: {int.from_bytes(words[i:i + 8], 'little'):016x}")


def command_path():
    def channel(freq, amp):
        """One drive channel: after each trigger, the pulse three times, then a readout."""
        ch = tessel.InsChannel()
        frame = ch.ins_frame(freq)
        pulse = ch.evlp_gaussian(100e-9)
        ch.ins_variable("pulses", 0)
        ch.wait_for_trigger()
        with ch.ins_loop(3) as loop:
            loop.play_wave(frame * pulse, amp=amp)
            loop.play_zero(2e-7)
            loop.ins_add("pulses", 1)
        ch.capture(1e-6)
        return ch

    first, second = channel(100e6, 0.5), channel(120e6, 0.25)
    print("command path: the command list of drive channel 3")
    np.set_printoptions(threshold=8)  # envelope samples in short form
    first.lookup()

    asm = tessel.Assembler()
    asm.set_drive_delay(4, 1e-7)
    asm.set_chnl_cmdq(3, first.compile())
    asm.set_chnl_cmdq(4, second.compile())
    envelopes, drive, probe = asm.assemble()
    print("command path: memory images of probe channel 1")
    print(f"  envelope image {envelopes[1].shape} {envelopes[1].dtype}, "
          f"drive image {drive[1].shape} {drive[1].dtype}, probe image {probe[1].shape} {probe[1].dtype}")
    for ch in (3, 4):
        first_word = drive[1][ch - 3][:8]
        print(f"  drive channel {ch}: {len(asm.drive_cmdq[ch])} commands; first word "
              + " ".join(f"{w:08x}" for w in first_word))
    print(f"  captures: {asm.probe_count(1)} per trigger, widths {asm.probe_list(1)} s")


def timeline():
    kernel = Kernel()
    k = {"kernel": kernel}
    pulse = _ir.IRArbWaveform("pulse", np.sin(np.linspace(0, np.pi, 32)))
    start = _ir.IRPlaceholder(**k)
    # Three times: wait for a trigger, a pulse, 16 samples of pause, a pulse.
    kernel.instruction_list = [
        start,
        _ir.IRWaitTrig(**k),
        _ir.IRPlayDDRImm(pulse, **k),
        _ir.IRWaitPoints(16, **k),
        _ir.IRPlayDDRImm(pulse, **k),
        _ir.IRLoop(2, start, **k),
    ]
    sim = WaveTimingSimulator(kernel)
    sim.analyze()
    samples = sim.play_with_trig(200, 3)  # a trigger every 200 samples
    end = 2 * 200 + 80
    print(f"timeline: {end} samples, one mark per 8 ('#' where the output is not 0)")
    print("  " + "".join("#" if samples[t:t + 8].any() else "." for t in range(0, end, 8)))
    print(f"  spans: {list(samples.wave_cache)[:4]} ...")
    print(f"  samples[40:56:4] = {np.round(samples[40:56:4], 3)}")


def main():
    ir_path()
    print()
    command_path()
    print()
    timeline()


if __name__ == "__main__":
    main()
