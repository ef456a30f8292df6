"""An example program compiled through both paths of velkdriver.

IR path: a host kernel builds instruction objects, they render as assembly
lines, and the program assembler turns the text into 64-bit machine words.

Command path: device commands for two drive channels are linked by the
command assembler into envelope, drive-command and probe-command images.
"""
import numpy as np

from velkdriver.compiler.assembler import Abi
from velkdriver.orvane import _ir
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


def main():
    ir_path()


if __name__ == "__main__":
    main()
