"""Playback instructions: envelope plays ("plyi", "plyic", continue) and DDR
playback and preload ("plyiddr", "lodiddr")."""
import math

import numpy as np
import pytest

from velkdriver.orvane._ir import (
    AssemblyError, FixIR, IRArbWaveform, IRCapture, IREnvelope, IRLoadDDRImm, IRPlayContinue,
    IRPlayDDRImm, IRPlayImm, IRPlaycImm, LoadDDRIR, OverlapIR, SimulationIR,
)
from velkdriver.orvane.kernel import Kernel

PLAYS = [IRPlayImm, IRPlaycImm, IRPlayContinue]
SimIRType = SimulationIR.SimIRType


def envelope(start=0, stop=2):
    env = IREnvelope(np.zeros(4))
    env.envelope_slice = slice(start, stop, 1)
    return env


def play(cls, env=None, amp=0.5, freq=1e8, phase=np.pi / 2, frame=0, bias=0, **settings):
    return cls(frame, env if env is not None else envelope(), amp, bias, freq, phase,
               kernel=Kernel(compile_params=settings))


def operands(ir):
    return str(ir).split(" ")


# ---------------------------------------------------------------------------
# Structure shared by the simulated instructions


@pytest.mark.parametrize("make", [
    lambda **kw: IRPlayImm(0, envelope(), 1, 0, 0, 0, **kw),
    lambda **kw: IRPlaycImm(0, envelope(), 1, 0, 0, 0, **kw),
    lambda **kw: IRPlayContinue(0, envelope(), 1, 0, 0, 0, **kw),
    lambda **kw: IRPlayDDRImm(IRArbWaveform("w", np.zeros(8)), **kw),
    lambda **kw: IRCapture([0], 1e-6, 0, 0, **kw),
], ids=["plyi", "plyic", "continue", "plyiddr", "capi"])
def test_simulated_instructions_run_the_simulation_base_twice(make, monkeypatch):
    draws = []
    original = SimulationIR.generate_tag
    monkeypatch.setattr(SimulationIR, "generate_tag",
                        property(lambda self: draws.append(1) or original.fget(self)), raising=False)
    k = Kernel()
    ir = make(kernel=k, ignored="x")
    assert len(draws) == 2  # the chained constructor, then SimulationIR.__init__ again
    assert ir.kernel is k and ir.sim_ir_type is SimIRType.NORMAL
    assert isinstance(ir, FixIR) and isinstance(ir, SimulationIR)


# ---------------------------------------------------------------------------
# Envelope plays: text and costs


@pytest.mark.parametrize("cls, window, settings, text, wait_time", [
    (IRPlayImm, (0, 2), {}, "plyi 0 0 0 16383 0 53687091 512", 2),
    (IRPlayImm, (96, 160), {}, "plyi 0 3 2 16383 0 53687091 512", 4),
    (IRPlaycImm, (96, 160), {}, "plyic 0 3 2 16383 0 53687091 512", 4),
    (IRPlayContinue, (96, 160), {}, "plyi 0 3 0 16383 0 53687091 512", 4),
    (IRPlayImm, (96, 160), {"da_srate": 4e9}, "plyi 0 6 4 16383 0 53687091 512", 6),
    (IRPlaycImm, (96, 160), {"da_srate": 4e9}, "plyic 0 3 2 16383 0 53687091 512", 4),
    (IRPlayContinue, (96, 160), {"da_srate": 4e9}, "plyi 0 6 0 16383 0 107374182 512", 6),
    (IRPlayImm, (96, 160), {"base_clock": 8e-9}, "plyi 0 1 1 16383 0 53687091 512", 3),
    (IRPlayImm, (96, 160), {"da_srate": 16, "base_clock": 2}, "plyi 0 3 2 16383 0 53687091 512", 4),
    # the samples per cycle round half to even: 16.5 gives 16, 17.5 gives 18
    (IRPlayImm, (96, 160), {"da_srate": 33, "base_clock": 0.5}, "plyi 0 6 4 16383 0 53687091 512", 6),
    (IRPlayContinue, (96, 160), {"da_srate": 35, "base_clock": 0.5}, "plyi 0 5 0 16383 0 12271335131428572 512", 5),
    (IRPlayImm, (0, 40), {}, "plyi 0 0 1 16383 0 53687091 512", 3),
    # floor division: a slice one sample backwards is -1 cycle long
    (IRPlayImm, (5, 4), {}, "plyi 0 0 -1 16383 0 53687091 512", 1),
    (IRPlaycImm, (5, 4), {}, "plyic 0 0 -1 16383 0 53687091 512", 1),
    (IRPlayImm, (-40, 0), {}, "plyi 0 -2 1 16383 0 53687091 512", 3),
    # the fixed play truncates its length to an integer before dividing
    (IRPlaycImm, (0, 40.7), {"da_srate": 1}, "plyic 0 0 1 16383 0 53687091 512", 3),
])
def test_play_text_and_wait_time(cls, window, settings, text, wait_time):
    ir = play(cls, envelope(*window), **settings)
    assert str(ir) == text
    assert ir.wait_time == wait_time
    assert ir.overhead == 2
    assert ir.duration == int(window[1] - window[0])
    assert len(ir) == len(text)


@pytest.mark.parametrize("freq, phase, word, phase_word", [
    (1e8, np.pi / 2, 53687091, 512),
    (-1e8, -np.pi / 2, -53687091, -512),
    (100_000_000, 0, 53687091, 0),
    (0.9313225746154785, np.pi, 0, 1024),       # 0.5 rounds to 0
    (2.7939677238464355, 2 * np.pi, 2, 2048),   # 1.5 rounds to 2
    (4.656612873077393, 0.0, 2, 0),             # 2.5 rounds to 2
    (np.float64(1e6), np.float64(1.0), 536871, 326),
    (10**30, 0, round(10**30 * 4294967296 / 2.5e8 / 32), 0),  # exact product, then a float
])
@pytest.mark.parametrize("cls", PLAYS)
def test_play_frequency_and_phase_words(cls, freq, phase, word, phase_word):
    fields = operands(play(cls, freq=freq, phase=phase))
    assert (int(fields[6]), int(fields[7])) == (word, phase_word)


@pytest.mark.parametrize("freq, srate, word", [
    (1e8, 8e9, 53687091),
    (1e8, 4e9, 107374182),
    (1e8, 2e9, 214748365),
    (-2e8, 16e9, -53687091),
])
def test_continue_play_frequency_word_follows_the_da_rate(freq, srate, word):
    assert int(operands(play(IRPlayContinue, freq=freq, da_srate=srate))[6]) == word
    assert int(operands(play(IRPlayImm, freq=freq, da_srate=srate))[6]) == 53687091 * round(freq / 1e8)


@pytest.mark.parametrize("amp, stored", [
    (0.5, 16383), (-0.5, -16383), (0.99999, 32766), (1, 32767), (2, 65534),
    (np.float64(0.5), 16383), (True, 32767),
])
def test_play_amplitude_is_truncated_to_an_integer(amp, stored):
    for cls in PLAYS:
        ir = play(cls, amp=amp)
        assert ir.amp == stored and type(ir.amp) is int
        assert operands(ir)[4] == str(stored)


@pytest.mark.parametrize("amp, error", [
    (float("nan"), ValueError), (float("inf"), OverflowError), (None, TypeError), ("x", ValueError),
])
def test_play_amplitude_errors(amp, error):
    with pytest.raises(error):
        play(IRPlayImm, amp=amp)


def test_play_operands_are_written_as_stored():
    ir = play(IRPlayImm, frame="f3", bias=0.25)
    assert operands(ir)[1] == "f3" and operands(ir)[5] == "0.25"


def test_play_reads_slice_and_settings_at_every_call():
    k = Kernel()
    env = envelope(0, 64)
    ir = IRPlayImm(1, env, 1, 0, 0, 0, kernel=k)
    env.envelope_type = "complex"
    assert ir.envelope_type == "ndarray"
    assert (str(ir), ir.wait_time, ir.duration) == ("plyi 1 0 2 32767 0 0 0", 4, 64)
    env.envelope_slice = slice(64, 192)
    assert (str(ir), ir.wait_time, ir.duration) == ("plyi 1 2 4 32767 0 0 0", 6, 128)
    k.compile_params["da_srate"] = 4e9
    assert (str(ir), ir.wait_time) == ("plyi 1 4 8 32767 0 0 0", 10)


def test_play_attributes():
    env = envelope()
    ir = IRPlayImm(3, env, 0.5, 7, 1e8, 0.5, kernel=None, extra=1)
    assert (ir.frame, ir.envelope, ir.amp, ir.bias, ir.freq, ir.phase, ir.envelope_type) == (
        3, env, 16383, 7, 1e8, 0.5, "ndarray")
    by_name = IRPlayImm(frame=3, envelope=env, amp=0.5, bias=7, freq=1e8, phase=0.5)
    assert by_name.amp == 16383 and by_name.envelope is env


@pytest.mark.parametrize("cls", PLAYS)
def test_play_without_kernel(cls):
    ir = cls(0, envelope(96, 160), 1, 0, 1e8, 0)
    assert (ir.overhead, ir.duration) == (2, 64)
    if cls is IRPlaycImm:
        assert (str(ir), ir.wait_time) == ("plyic 0 3 2 32767 0 53687091 0", 4)
    else:
        for query in (str, lambda ir: ir.wait_time):
            with pytest.raises(AttributeError):
                query(ir)


@pytest.mark.parametrize("call, error", [
    (lambda: IRPlayImm(0, envelope(), 1, 0, 0), TypeError),
    (lambda: IRPlayImm(0, envelope(), 1, 0, 0, 0, 0), TypeError),
    (lambda: IRPlayImm(0, envelope(), 1, 0, 0, 0, frame=1), TypeError),
    (lambda: IRPlaycImm(0, object(), 1, 0, 0, 0), AttributeError),
])
def test_play_constructor_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("settings, window, error", [
    ({"da_srate": 1e8}, (0, 2), ZeroDivisionError),   # less than one sample per cycle
    ({"da_srate": "8e9"}, (0, 2), TypeError),
    ({}, (None, 2), TypeError),
])
def test_play_cost_errors(settings, window, error):
    ir = play(IRPlayImm, envelope(*window), **settings)
    with pytest.raises(error):
        ir.wait_time
    with pytest.raises(error):
        str(ir)


@pytest.mark.parametrize("freq, phase, error", [
    (float("nan"), 0, ValueError), (float("inf"), 0, OverflowError), (0, float("nan"), ValueError),
])
def test_play_word_errors(freq, phase, error):
    for cls in PLAYS:
        with pytest.raises(error):
            str(play(cls, freq=freq, phase=phase))


# ---------------------------------------------------------------------------
# DDR playback and preload


def ddr(size=40000, settings=None, **attributes):
    wave = IRArbWaveform("w", np.zeros(size, dtype=np.int16))
    ir = IRPlayDDRImm(wave, kernel=Kernel(compile_params=settings or {}))
    for name, value in attributes.items():
        if name == "offset":
            wave.offset = value
        else:
            setattr(ir, name, value)
    return ir


def test_ddr_play_attributes():
    wave = IRArbWaveform("w", np.zeros(8))
    ir = IRPlayDDRImm(wave=wave)
    assert (ir.wave, ir.wave_delay, ir.b_width, ir.mode, ir.fifo_id, ir.pre_load, ir.wait_trig) == (
        wave, 0, 2, 0, 0, False, False)
    assert isinstance(ir, LoadDDRIR) and ir.overhead == 2
    load = IRLoadDDRImm(wave)
    assert (load.wave, load.b_width, load.fifo_id) == (wave, 2, 0)
    assert isinstance(load, OverlapIR) and not isinstance(load, SimulationIR)
    assert not any(hasattr(load, n) for n in ("mode", "wave_delay", "pre_load", "sim_ir_type"))


@pytest.mark.parametrize("size, attributes, settings, text, wait_time", [
    (40000, {"wave_delay": 1e-6}, {}, "plyiddr 0, 14464, 3, 125, 0, 0, 0", 156),
    (40000, {"wave_delay": 1e-6, "pre_load": True}, {}, "plyiddr 32768, 14464, 2, 125, 0, 0, 1", 156),
    (65536, {}, {}, "plyiddr 0, 32768, 4, 0, 0, 0, 0", 256),
    (1000, {"pre_load": True, "offset": 65536}, {}, "plyiddr 98304, 2000, 0, 0, 0, 0, 1", 3),
    (1000, {"wave_delay": 2.5e-7}, {}, "plyiddr 0, 2000, 1, 31, 0, 0, 0", 3),
    (40000, {"b_width": 4, "mode": 1, "fifo_id": 3}, {}, "plyiddr 0, 28928, 5, 0, 1, 3, 0", 156),
    (0, {}, {}, "plyiddr 0, 32768, 0, 0, 0, 0, 0", 0),
    # the delay unit: the clock in whole ns over the samples per ns
    (40000, {"wave_delay": 1e-6}, {"base_clock": 4e-9}, "plyiddr 0, 14464, 3, 1000, 0, 0, 0", 1250),
    (40000, {"wave_delay": 1e-6}, {"da_srate": 8e9}, "plyiddr 0, 14464, 3, 250, 0, 0, 0", 156),
    (40000, {"wave_delay": 1e-6}, {"da_srate": 8e9, "base_clock": 1.2e-8}, "plyiddr 0, 14464, 3, 500, 0, 0, 0", 416),
    (40000, {"wave_delay": 1e-6}, {"da_srate": 8e9, "base_clock": 2e-8}, "plyiddr 0, 14464, 3, 500, 0, 0, 0", 250),
    (40000, {"wave_delay": -1e-9}, {}, "plyiddr 0, 14464, 3, -1, 0, 0, 0", 156),
])
def test_ddr_play_text_and_wait_time(size, attributes, settings, text, wait_time):
    ir = ddr(size, settings, **attributes)
    assert str(ir) == text
    assert ir.wait_time == wait_time
    assert ir.duration == size


@pytest.mark.parametrize("settings", [
    {"da_srate": 8e9, "base_clock": 4e-9},   # 4 ns over 8 samples per ns rounds to 0
    {"da_srate": 4e8},                        # no whole sample per ns
])
def test_ddr_play_refuses_settings_without_a_delay_unit(settings):
    ir = ddr(40000, settings)
    with pytest.raises(AssemblyError) as info:
        str(ir)
    message = info.value.args[0]
    assert "da_srate" in message and "base_clock" in message
    assert repr(settings["da_srate"]) in message
    assert ir.wait_time == 40000 // round(settings["da_srate"] * settings.get("base_clock", 3.2e-8))


def test_ddr_play_data_is_the_waveform_itself():
    samples = np.arange(10.0)
    ir = IRPlayDDRImm(IRArbWaveform("w", samples))
    assert ir.sim_data() is samples and ir.sim_data(1, 2, x=3) is samples
    assert ir.duration == 10
    for query in (str, lambda ir: ir.wait_time):
        with pytest.raises(AttributeError):
            query(ir)


def test_ddr_play_recomputes_from_current_values():
    ir = ddr(40000)
    ir.wave.offset = 1 << 40
    ir.wave.waveform = np.zeros(10)
    ir.wave_delay = 8e-9
    ir.kernel.compile_params["da_srate"] = 2e9
    assert str(ir) == f"plyiddr {1 << 40}, 20, 1, 0, 0, 0, 0"
    assert ir.wait_time == 10 // 64


@pytest.mark.parametrize("change, error", [
    (lambda ir: setattr(ir.wave, "step", 0), ZeroDivisionError),
    (lambda ir: setattr(ir, "wave", object()), AttributeError),
    (lambda ir: setattr(ir.kernel, "compile_params", {"base_clock": None}), TypeError),
])
def test_ddr_play_errors(change, error):
    ir = ddr(100)
    change(ir)
    with pytest.raises(error):
        str(ir)


@pytest.mark.parametrize("size, offset, fifo, text", [
    (40000, 0, 0, "lodiddr 0, 14464, 1, 0"),
    (65536, 32768, 2, "lodiddr 32768, 32768, 1, 2"),
    (1000, 7, 1, "lodiddr 7, 2000, 1, 1"),
])
def test_ddr_preload_line(size, offset, fifo, text):
    wave = IRArbWaveform("w", np.zeros(size))
    wave.offset = offset
    ir = IRLoadDDRImm(wave)
    ir.fifo_id = fifo
    assert (str(ir), ir.overhead, ir.wait_time, ir.kernel) == (text, 2, 6, None)
    play_ir = IRPlayDDRImm(wave, kernel=Kernel())
    play_ir.pre_load = True
    assert str(play_ir).split(", ")[1] == text.split(", ")[1]


def test_ddr_constructor_errors():
    for cls in (IRPlayDDRImm, IRLoadDDRImm):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls(IRArbWaveform("w", np.zeros(2)), 1)
