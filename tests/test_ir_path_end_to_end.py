"""The whole IR path: a kernel's program through the pass driver with every
rule checker, the optimizers and a translator, then through the assembler."""
import numpy as np
import pytest

from velkdriver.compiler.assembler import Abi
from velkdriver.orvane import _checkers, _ir, _optimizations
from velkdriver.orvane._errors import TimingError
from velkdriver.orvane._translate import NormalTranslator, PlayDDRTranslator
from velkdriver.orvane._trevin import ir_pass
from velkdriver.orvane.kernel import Kernel

CHECKERS = [_checkers.OverlapChecker, _checkers.EnvelopeChecker, _checkers.TwoCapiChecker,
            _checkers.PlyChecker, _checkers.DrstChecker, _checkers.CapiChecker,
            _checkers.FmsiChecker, _checkers.IRNumberChecker, _checkers.WaveformChecker,
            _checkers.ProtChecker, _checkers.EmptyWtgChecker]
HEADER = [0x8009000100000000, 0x800A000200000000, 0x800B000400000000]
COMMENT = "# seq idx tag "


def program_text(lines):
    """The translator's layout of (text, address) pairs."""
    width = max(len(text) for text, _ in lines) + 8
    return "\n".join(f"{text:<{width}}{COMMENT}{address}" for text, address in lines)


def machine_words(text):
    words = Abi.compile(text)
    return [int.from_bytes(words[i:i + 8], "little") for i in range(0, len(words), 8)]


# ---------------------------------------------------------------------------
# A program of envelope plays


@pytest.fixture
def normal():
    k = Kernel(compile_params={"base_clock": 4e-9, "da_srate": 8e9})
    kw = {"kernel": k}
    first = _ir.IREnvelope(np.linspace(0, 0.5, 80), **kw)
    second = _ir.IREnvelope(np.full(100, 0.25), **kw)
    second.envelope_slice = slice(0, 100, 1)   # the host's own guess, for the checkers
    start = _ir.IRPlaceholder(**kw)
    trigger = _ir.IRWaitTrig(**kw)
    trigger.ir_sub = [_ir.IRFrameRst(**kw)]
    irs = {
        "first": first, "frame": _ir.IRFrame(100e6, 0.0, 0, **kw), "start": start,
        "trigger": trigger, "play": _ir.IRPlayImm(0, second, 0.5, 0, 100e6, 0.0, **kw),
        "nop": _ir.IRNop(**kw), "capture": _ir.IRCapture([100e6], 1.024e-6, 1e-7, 1.024e-6, **kw),
        "delay": _ir.IRDelay(2e-6, **kw), "loop3": _ir.IRLoop(3, start, **kw),
        "loop2": _ir.IRLoop(2, start, **kw), "last": _ir.IRNop(**kw), "second": second,
    }
    k.instruction_list = list(irs.values())
    k.pass_params = {
        "checkers": CHECKERS,
        "optimizers": [_optimizations.LoopOptimizer, _optimizations.PlyiAmpOptimizer,
                       _optimizations.JumpImmOptimizer],
        "translate": NormalTranslator,
    }
    return k, irs


def test_normal_program(normal):
    k, irs = normal
    start_tag = irs["start"].tag
    given = list(k.instruction_list)
    envelope, waveform, freqlist, demodulation, text = ir_pass(k)

    # One record: the delay does not fit in the capture's window.
    assert k.errors == [[["Instructions can not arrange", irs["capture"], irs["delay"], irs["loop3"],
                          TimingError, "0x1000"]]]

    # The envelopes are laid out on play-address boundaries, and the play reads
    # its envelope's place: address 96 // 32 = 3, 100 // 32 = 3 cycles.
    assert irs["first"].envelop_slice == irs["first"].envelope_slice == slice(0, 80, 1)
    assert irs["second"].envelop_slice == irs["second"].envelope_slice == slice(96, 196, 1)
    assert envelope.shape == (196,) and np.array_equal(envelope[:80], np.linspace(0, 0.5, 80))
    assert not envelope[80:96].any() and np.array_equal(envelope[96:], np.full(100, 0.25))
    assert (waveform, freqlist, demodulation) == ([], [], [])

    # The wait for trigger takes the placeholder's tag; four no-ops keep the
    # loops apart; both loops go back to the wait for trigger, word 2.
    assert irs["trigger"].tag == start_tag
    assert text == program_text([
        ("fmsi 0b00000000000000000000000000000001 53687091 0", 0),
        ("wtg", 2), ("drst", 3),
        ("plyi 0 3 3 16383 0 53687091 0", 4),
        ("nop", 6),
        ("capi 0b00000000 256 25 256 0b0111", 7),
        ("witi 500", 8),
        ("lopi 3 $2", 9), ("nop", 10), ("nop", 11), ("nop", 12), ("nop", 13),
        ("lopi 2 $2", 14), ("nop", 15),
    ])
    assert k.instr_target_map[start_tag] == 2 and k.instr_target_map[irs["last"].tag] == 15
    assert irs["loop3"].index_map is irs["last"].index_map is irs["trigger"].index_map

    assert machine_words(text) == HEADER + [
        0x4000000003333333, 0xC000000100000000,    # fmsi: frequency word, frame 1
        0x3000000000000000,                        # wtg
        0x49000000FFFFFFFF,                        # drst
        0x4500000303333333, 0xC03FFF0000030000,    # plyi: address 3, 3 cycles, amplitude 16383
        0x0000000000000000,                        # nop
        0xB700010000190100,                        # capi
        0x31000000000001F4,                        # witi 500
        0x3300000500000003,                        # lopi 3 to word 2 + 3 header words
        0, 0, 0, 0,
        0x3300000500000002,                        # lopi 2, the same target
        0,
    ]
    assert k.instruction_list == given


def test_normal_program_twice_gives_the_same_words(normal):
    k, _ = normal
    first = ir_pass(k)[4]
    second = ir_pass(k)[4]
    assert machine_words(second) == machine_words(first)
    assert len(k.errors) == 2 and k.errors[0] == k.errors[1]


# ---------------------------------------------------------------------------
# A program of DDR playback


def test_ddr_program():
    k = Kernel(compile_params={"ddr_play_bwidth": 4})
    kw = {"kernel": k}
    long_wave = _ir.IRArbWaveform("first", np.zeros(20000), **kw)
    short_wave = _ir.IRArbWaveform("second", np.zeros(2048), **kw)
    trigger = _ir.IRWaitTrig(**kw)
    first_play = _ir.IRPlayDDRImm(long_wave, **kw)
    trigger.ir_sub = [_ir.IRWait(6.4e-8, **kw), first_play]
    load = _ir.IRLoadDDRImm(short_wave, **kw)
    second_play = _ir.IRPlayDDRImm(short_wave, **kw)
    k.instruction_list = [long_wave, short_wave, trigger, load, _ir.IRWait(3.2e-7, **kw), second_play,
                          _ir.IRWaitDDR(**kw), _ir.IRNop(**kw)]
    k.pass_params = {"checkers": CHECKERS, "optimizers": [_optimizations.PlayDDROptimizer],
                     "translate": PlayDDRTranslator}

    names, text = ir_pass(k)
    assert k.errors == [[]]
    assert names == ["first", "second"]
    # 4 bytes per sample, for the layout and for every play and preload
    assert (long_wave.offset, short_wave.offset) == (0, 80000)
    assert first_play.b_width == load.b_width == second_play.b_width == 4
    # the waits became the plays' delays
    assert (first_play.wave_delay, first_play.mode) == (6.4e-8, 2)
    assert (second_play.wave_delay, second_play.mode) == (3.2e-7, 2)

    # 80000 bytes: three blocks of 32768, the last of 14464; delays in units
    # of 8 ns
    assert text == program_text([
        ("plyiddr 0, 14464, 3, 8, 2, 0, 0", 0),
        ("lodiddr 80000, 8192, 1, 0", 2),
        ("plyiddr 80000, 8192, 1, 40, 2, 0, 0", 4),
        ("wnt", 6),
        ("nop", 7),
    ])
    assert machine_words(text) == HEADER + [
        0x4A00000800000000, 0xF003388000000008,   # plyiddr: mode 2 in the flags; 3 blocks, delay 8
        0x4A00400000013880, 0xF001200000000000,   # lodiddr: the load flag, offset 80000
        0x4A00000800013880, 0xF001200000000028,   # plyiddr: offset 80000, delay 40
        0x3200000000000000,                       # wnt
        0,                                        # nop
    ]
