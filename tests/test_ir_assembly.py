"""The IR classes and the program assembler against each other: every IR
class whose line the assembler reads, rendered with str() and assembled by
Abi.compile, gives the words of the assembler's encoder for it, also with the
translator's line address comment after it.  One table over both modules,
so that a change of a line form or of an encoding cannot pass unnoticed."""
import struct

import numpy as np
import pytest

from velkdriver.compiler.assembler import Abi
from velkdriver.orvane import _ir
from velkdriver.orvane._ir import *  # noqa: F401,F403  (the table names every class)
from velkdriver.orvane.kernel import Kernel

HEADER = bytes.fromhex("00000000010009800000000002000a800000000004000b80")
PAD = 12  # nop lines after the IR's own, so that every program address named exists

K = Kernel(compile_params={"base_clock": 4e-9})
TARGET = IRNop(kernel=K)  # a jump target at word address 5
K.instr_target_map[TARGET.tag] = 5
ENV = IREnvelope(np.ones(64), kernel=K)
ENV.envelope_slice = slice(32, 96, 1)
PLACE = IRPlaceholder(kernel=K)


def placed(ir):
    """Puts the placeholder at word address 7 in the IR's map."""
    ir.index_map = {PLACE.tag: 7}
    return ir


def branch(ir):
    ir.placeholder = PLACE
    return placed(ir)


def header(ir):
    ir.index_map = {ir.tag: 9}
    return ir


def intra(ir):
    """The branch's intra-channel form."""
    ir.intra_enable = True
    return ir


def arb():
    return IRArbWaveform("w", np.zeros(64), kernel=K)


# name, IR, its line, the words its encoder gives (opcode in the top byte)
TABLE = [
    ('IRMov', lambda: IRMov(3, 100, kernel=K),
     'movi %A3 100', [0x0100000300000064]),
    ('IRMov negative', lambda: IRMov(3, -5, kernel=K),
     'movi %A3 -5', [0x01000003FFFFFFFB]),
    ('IRMovReassign', lambda: IRMovReassign(3, 0x1F, kernel=K),
     'movi %A3 31', [0x010000030000001F]),
    ('IRADD', lambda: IRADD(1, 2, 3, kernel=K),
     'add %A1 %A2 %A3', [0x0923AA0100000000]),
    ('IRSHL', lambda: IRSHL(1, 2, 3, kernel=K),
     'sll %A1 %A2 %A3', [0x0D23AA0100000000]),
    ('IRSHR', lambda: IRSHR(1, 2, 3, kernel=K),
     'srl %A1 %A2 %A3', [0x0D23550100000000]),
    ('IRSHLI', lambda: IRSHLI(1, 2, 4, kernel=K),
     'slli %A1 %A2 4', [0x0C20AA0100000004]),
    ('IRSHRI', lambda: IRSHRI(4, 4, 2, kernel=K),
     'srli %A4 %A4 2', [0x0C40550400000002]),
    ('IRADDIM', lambda: IRADDIM(1, 2, 7, kernel=K),
     'addi %A1 %A2 7', [0x0820AA0100000007]),
    ('IRADDIM negative', lambda: IRADDIM(1, 2, -3, kernel=K),
     'addi %A1 %A2 -3', [0x0820AA01FFFFFFFD]),
    ('IRMov2Debug', lambda: IRMov2Debug(3, kernel=K),
     'ctsto 3', [0xB130000000000000]),
    ('IROrv', lambda: IROrv(3, kernel=K),
     'orv %A3', [0x3730000000000000]),
    ('IRNlw', lambda: IRNlw(2, kernel=K),
     'nlw %A2', [0x3600000200000000]),
    ('IRJmov', lambda: IRJmov(4, kernel=K),
     'jmov %A4', [0x3500000400000000]),
    ('IRDbg', lambda: IRDbg(7, kernel=K),
     'dbg %A7', [0x0370000000000000]),
    ('IRNop', lambda: IRNop(kernel=K),
     'nop', [0x0000000000000000]),
    ('IRWaitDDR', lambda: IRWaitDDR(kernel=K),
     'wnt', [0x3200000000000000]),
    ('IRWaitTrig', lambda: IRWaitTrig(kernel=K),
     'wtg', [0x3000000000000000]),
    ('IRDelay', lambda: IRDelay(1e-6, kernel=K),
     'witi 250', [0x31000000000000FA]),
    ('IRCtrd', lambda: IRCtrd(0, kernel=K),
     'ctrd %A0 0', [0xB000000000000000]),
    ('IRCtrdprotocol', lambda: IRCtrdprotocol(7, kernel=K),
     'ctrd %A7 1', [0xB010000700000000]),
    ('IRCrCheck', lambda: IRCrCheck(12, kernel=K),
     'ctrd %A12 2', [0xB020001400000000]),
    ('IRCtrd8ch', lambda: IRCtrd8ch(3, kernel=K),
     'ctrd %A3 3', [0xB030000300000000]),
    ('IRClrPulse', lambda: IRClrPulse(kernel=K),
     'clrpulse', [0xAF00000000000000]),
    ('IRRdRiEdge', lambda: IRRdRiEdge(kernel=K),
     'rdriedge', [0xB000000000000000]),
    ('IRRdPulseCnt', lambda: IRRdPulseCnt(kernel=K),
     'rdpulsecnt', [0xB100000000000000]),
    ('IRStartCount', lambda: IRStartCount(["ALICE_P", "CH_8_1"], kernel=K),
     'cten 0x11', [0x3E00000000000011]),
    ('IRStopCount', lambda: IRStopCount(["BOB_Z"], kernel=K),
     'ctdis 0x08', [0x3F00000000000008]),
    ('IRSlcPulseCntChnl', lambda: IRSlcPulseCntChnl("CH_8_3", kernel=K),
     'slcpulsecntchnl 6', [0xB200000000000006]),
    ('IRSlcTrigSrc', lambda: IRSlcTrigSrc([], 0, kernel=K),
     'slctrigsrc 0 0', [0xB300000000000000]),
    ('IRClearEvent', lambda: IRClearEvent("!E3", kernel=K),
     'eclr !E3', [0x3A00000000000008]),
    ('IRLoadEvent', lambda: IRLoadEvent(3, kernel=K),
     'elw %A3', [0x3B00000300000000]),
    ('IRTrigger', lambda: IRTrigger("S2", kernel=K),
     'gtg 0x000000001', [0x3D00000000000001]),
    ('IRTriggerConfigure', lambda: IRTriggerConfigure(6.4e-7, 3.2e-7, 10, 1e-4, ["S2", "S3"], kernel=K),
     'gtsi 0x000000003,10,25000,160,80', [0x3C0000000003000A, 0xC00061A800A00050]),
    ('IRJumpImmNormal', lambda: IRJumpImmNormal(TARGET, kernel=K),
     'jali $5', [0x2000000800000000]),
    ('IRJumpImmTiming', lambda: _ir.IRJumpImmTiming(TARGET, kernel=K),
     'jali $5', [0x2000000800000000]),
    ('IRLoop', lambda: IRLoop(3, TARGET, kernel=K),
     'lopi 3 $5', [0x3300000800000003]),
    ('IRNativeLoop', lambda: IRNativeLoop(3, TARGET, kernel=K),
     'lopi 3 $5', [0x3300000800000003]),
    ('IRJumpEvent', lambda: IRJumpEvent(2, "!E0", TARGET, kernel=K),
     'beqi %A2 !E0 $5', [0x2B20000800000001]),
    ('IRJumpImmediate', lambda: IRJumpImmediate(12),
     'jali $12', [0x2000000F00000000]),
    ('IRJumpInside', lambda: placed(IRJumpInside(PLACE, kernel=K)),
     'jali $7', [0x2000000A00000000]),
    ('IRCaseEndJump', lambda: placed(IRCaseEndJump(PLACE, kernel=K)),
     'jali $7', [0x2000000A00000000]),
    ('IRJumpConditional', lambda: branch(IRJumpConditional(1, 2, 3, kernel=K)),
     'beqi %A1 0x030002 $7', [0x2B10000A00030002]),
    ('IRJumpConditional intra', lambda: intra(branch(IRJumpConditional(1, 2, 3, kernel=K))),
     'jeqi 0x00000002 $7', [0x2700000A00000002]),
    ('IRJumpConditionalNeq', lambda: branch(IRJumpConditionalNeq(1, 2, 3, kernel=K)),
     'bneqi %A1 0x030002 $7', [0x2310000A00030002]),
    ('IRJumpConditionalGt', lambda: branch(IRJumpConditionalGt(1, 2, 3, kernel=K)),
     'blti %A1 0x030002 $7', [0x2210000A00030002]),
    ('IRMatchHeader', lambda: header(IRMatchHeader(2, kernel=K)),
     'csei 2 $9', [0x280000020000000C]),
    ('IRMatch', lambda: IRMatch(5, kernel=K),
     'jsw %A5', [0x2A50005000000000]),
    ('IRFrame', lambda: IRFrame(100e6, 0.5, 3, kernel=K),
     'fmsi 0b00000000000000000000000000001000 53687091 10680707', [0x4000000003333333, 0xC000000800A2F983]),
    ('IRFrameAdd', lambda: IRFrameAdd([0, 2], 1e6, 0.25, kernel=K),
     'Fmai 0b00000000000000000000000000000101 536871 5340354', [0x4200000000083127, 0xC000000500517CC2]),
    ('IRFrameRst', lambda: IRFrameRst(kernel=K),
     'drst', [0x49000000FFFFFFFF]),
    ('IRPlayImm', lambda: IRPlayImm(2, ENV, 0.5, 0, 1e6, 0.1, kernel=K),
     'plyi 2 1 2 16383 0 536871 33', [0x4502000100083127, 0xC03FFF0000020021]),
    ('IRPlaycImm', lambda: IRPlaycImm(2, ENV, 0.5, 0, 1e6, 0.1, kernel=K),
     'plyic 2 1 2 16383 0 536871 33', [0x4602000100083127, 0xC03FFF0000020021]),
    ('IRPlayContinue', lambda: IRPlayContinue(2, ENV, 0.5, 0, 1e6, 0.1, kernel=K),
     'plyi 2 1 0 16383 0 536871 33', [0x4502000100083127, 0xC03FFF0000000021]),
    ('IRCapture', lambda: IRCapture([100e6, 200e6], 1e-6, 0.0, 2e-6, kernel=K),
     'capi 0b00000000 250 0 500 0b0111', [0xB70000FA000001F4]),
    ('IRProt', lambda: IRProt([100e6], 0.5, kernel=K),
     'prot 0x0 16384 0', [0x8400000000004000, 0xC000000000000000]),
    ('IRPth', lambda: IRPth([100e6], 0.25, kernel=K),
     'pth 0x0 8192', [0x8300000000000000, 0xC000000000002000]),
    ('IRPlayDDRImm', lambda: IRPlayDDRImm(arb(), kernel=K),
     'plyiddr 0, 128, 1, 0, 0, 0, 0', [0x4A00000000000000, 0xF001008000000000]),
    ('IRLoadDDRImm', lambda: IRLoadDDRImm(arb(), kernel=K),
     'lodiddr 0, 128, 1, 0', [0x4A00400000000000, 0xF001008000000000]),
]

# Classes that render no line of their own (an empty or blank line, or no
# instruction at all), and the bases.
WITHOUT_LINE = {
    "IRBase", "PreIR", "UnfixIR", "FixIR", "OverlapIR", "ReconstitutionIR", "HalfPreIR", "LoadDDRIR",
    "FakeIR", "SimulationIR", "JumpImmIR", "IRSHBase", "IREnvelope", "IRDemodule", "IRWaveform", "IRFreqlist",
    "IRArbWaveform", "IRPlaceholder", "IRTimingPlaceholder", "IRWait", "IRWaitPoints", "IRAdd",
    "IRJumpConditionalLt", "IRJumpConditionalLte", "IRJumpConditionalGte",
}


def words(values):
    return b"".join(struct.pack("<Q", v) for v in values)


def program(line):
    return line + "\nnop" * PAD


class PythonLevel(Abi):
    """Abi.compile through the Python-level protocol alone."""


@pytest.mark.parametrize("make, line, expected", [r[1:] for r in TABLE], ids=[r[0] for r in TABLE])
@pytest.mark.parametrize("compile_", [Abi.compile, PythonLevel.compile], ids=["native", "python-level"])
def test_ir_lines_assemble_to_their_words(compile_, make, line, expected):
    ir = make()
    assert str(ir) == line
    image = HEADER + words(expected) + bytes(8 * PAD)
    assert compile_(program(line)) == image
    # as the translator lays it out: padded, then the line address comment
    assert compile_(program(f"{line:<{len(line) + 8}}# seq idx tag 0")) == image


def test_every_class_with_a_line_is_in_the_table():
    classes = {n for n, c in vars(_ir).items() if isinstance(c, type) and issubclass(c, IRBase)}
    covered = {type(make()).__name__ for _, make, _, _ in TABLE}
    assert classes - WITHOUT_LINE == covered
