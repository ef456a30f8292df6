"""An example program compiled through both paths of velkdriver.

IR path: a host kernel builds instruction objects, the pass driver checks,
optimizes and translates them into assembly text, and the program assembler
turns the text into 64-bit machine words.

Command path: the programs of two drive channels are recorded through the
wave programming interface, compiled to device commands, and linked by the
command assembler into envelope, drive-command and probe-command images.

Timeline: the timing simulator replays an IR program against periodic
triggers and serves its output samples as slices.
"""
import numpy as np

from velkdriver.compiler import tessel
from velkdriver.compiler.assembler import Abi
from velkdriver.orvane import _checkers, _ir, _optimizations
from velkdriver.orvane._simulator import WaveTimingSimulator
from velkdriver.orvane._translate import NormalTranslator
from velkdriver.orvane._trevin import ir_pass
from velkdriver.orvane.kernel import Kernel


# Every rule checker of the IR path.
CHECKERS = [_checkers.OverlapChecker, _checkers.EnvelopeChecker, _checkers.TwoCapiChecker,
            _checkers.PlyChecker, _checkers.DrstChecker, _checkers.CapiChecker,
            _checkers.FmsiChecker, _checkers.IRNumberChecker, _checkers.WaveformChecker,
            _checkers.ProtChecker, _checkers.EmptyWtgChecker]


def ir_path():
    kernel = Kernel(compile_params={"base_clock": 4e-9, "da_srate": 8e9})
    k = {"kernel": kernel}

    envelope = _ir.IREnvelope(0.8 * np.hanning(64), **k)
    envelope.envelope_slice = slice(0, 64, 1)  # its length, for the checkers; the translator places it
    start = _ir.IRPlaceholder(**k)           # the loop's target
    trigger = _ir.IRWaitTrig(**k)
    trigger.ir_sub = [_ir.IRFrameRst(**k)]   # runs right after each trigger
    kernel.instruction_list = [
        envelope,
        _ir.IRMov(1, 0, **k),
        _ir.IRFrame(100e6, 0.0, 0, **k),
        start,
        trigger,
        _ir.IRTrigger("S2", "FS1", **k),
        _ir.IRPlayImm(0, envelope, 0.5, 0, 100e6, 0.0, **k),
        # Readout channels 0 and 1: the list holds channel numbers (0 to 7).
        _ir.IRCapture([0, 1], 1.024e-6, 1e-7, 1.024e-6, **k),
        _ir.IRDelay(1e-6, **k),
        _ir.IRStartCount(["T_1", "T_2"], **k),
        _ir.IRADDIM(1, 1, 1, **k),
        _ir.IRLoop(100, start, **k),
        _ir.IRNop(**k),
    ]
    kernel.pass_params = {
        "checkers": CHECKERS,
        "optimizers": [_optimizations.LoopOptimizer, _optimizations.PlyiAmpOptimizer,
                       _optimizations.JumpImmOptimizer],
        "translate": NormalTranslator,
    }

    # The pass driver checks the program, optimizes it and translates it: the
    # envelope leaves the list for envelope memory, every IR gets its word
    # address, and the jumps resolve through those addresses.
    envelopes, _, _, _, text = ir_pass(kernel)
    print("IR path: assembly program")
    print(text)
    print(f"IR path: {len(envelopes)} envelope samples, {len(kernel.errors[-1])} checker records")
    for msg, _, ir, _, kind, code in kernel.errors[-1]:
        print(f"  {msg} ({kind.__name__} {code}) at {str(ir)!r}")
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
