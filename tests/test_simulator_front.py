"""The simulator front end: the module's names, the class tree, analyze,
reset, the trigger requests, and whole programs read as timelines."""
import numpy as np
import pytest

from velkdriver.orvane import _ir, _simulator
from velkdriver.orvane._ir import (
    IRArbWaveform, IREnvelope, IRLoop, IRMov, IRPlaceholder, IRPlayDDRImm, IRWait, IRWaitPoints,
    IRWaitTrig,
)
from velkdriver.orvane._simulator import (
    BaseSimulator, FakeVELKCCore, SimulatorMeta, WaveTimingSimulator, WaveTimingWrapper,
)
from velkdriver.orvane.kernel import Kernel


def ddr(samples, kernel):
    return IRPlayDDRImm(IRArbWaveform("w", np.asarray(samples, dtype=float)), kernel=kernel)


def simulate(program, period, num, kernel=None):
    kernel = kernel or Kernel()
    kernel.instruction_list = list(program)
    sim = WaveTimingSimulator(kernel)
    sim.analyze()
    return sim, sim.play_with_trig(period, num)


# ---------------------------------------------------------------------------
# Module and classes


def test_module_binds_its_imports_and_defines_its_names():
    assert _simulator.np is np
    for name in ("SimulationIR", "JumpImmIR", "IRWaitPoints"):
        assert getattr(_simulator, name) is getattr(_ir, name)
    assert callable(_simulator._rebuild_slice_str)
    for cls in (FakeVELKCCore, WaveTimingWrapper, SimulatorMeta, BaseSimulator, WaveTimingSimulator):
        assert cls.__module__ == "velkdriver.orvane._simulator"
    assert "Kernel" not in vars(_simulator)  # named in annotations only


def test_class_tree():
    assert SimulatorMeta.__bases__ == (type,)
    assert not {k for k in vars(SimulatorMeta) if not k.startswith("__")}
    assert type(BaseSimulator) is SimulatorMeta and BaseSimulator.__bases__ == (object,)
    assert type(WaveTimingSimulator) is SimulatorMeta
    assert WaveTimingSimulator.__bases__ == (BaseSimulator,)
    assert FakeVELKCCore.__bases__ == (object,) and WaveTimingWrapper.__bases__ == (object,)

    class Mine(WaveTimingSimulator):  # the metaclass is inherited
        pass

    assert type(Mine) is SimulatorMeta


def test_base_simulator_stores_the_kernel_and_ignores_extras():
    k = Kernel()
    for sim in (BaseSimulator(k), BaseSimulator(kernel=k, extra=1)):
        assert vars(sim) == {"kernel": k}
        assert sim.reset() is None and sim.analyze() is None
    with pytest.raises(TypeError):
        BaseSimulator()


def test_wave_timing_simulator_owns_one_core():
    k = Kernel()
    sim = WaveTimingSimulator(k, extra=1)
    assert list(vars(sim)) == ["kernel", "actions", "velkc"]
    assert sim.kernel is k and sim.actions == []
    core = sim.velkc
    assert type(core) is FakeVELKCCore and core.simulator is sim
    assert core.sequence == [] and core.sequence is not sim.actions


def test_cooperative_construction_through_a_subclass():
    class Mixin(BaseSimulator):
        def __init__(self, kernel, **kwargs):
            self.seen = kwargs
            super().__init__(kernel, **kwargs)

    class Sim(WaveTimingSimulator, Mixin):
        pass

    sim = Sim(Kernel(), note="x")
    assert sim.seen == {"note": "x"} and isinstance(sim.velkc, FakeVELKCCore)


# ---------------------------------------------------------------------------
# analyze and reset


def test_analyze_takes_the_top_level_simulated_actions():
    k = Kernel()
    inner = ddr(np.ones(8), k)
    body = IRWaitTrig(kernel=k)
    body.fetch_ir(inner)
    mark, play, wait = IRPlaceholder(kernel=k), ddr(np.ones(4), k), IRWait(1e-8, kernel=k)
    k.instruction_list = [IREnvelope(np.ones(8), kernel=k), IRMov(1, 2, kernel=k), mark, body, play,
                          wait, IRLoop(1, mark, kernel=k)]
    sim = WaveTimingSimulator(k)
    assert sim.analyze() is None
    assert sim.actions == [mark, body, play, wait, k.instruction_list[-1]]
    assert inner not in sim.actions
    core = sim.velkc
    assert core.sequence is sim.actions
    assert core.jump_target == {ir: i for i, ir in enumerate(sim.actions)}


def test_analyze_appends_and_reads_the_list_anew():
    k = Kernel()
    a, b = ddr(np.ones(2), k), ddr(np.ones(3), k)
    k.instruction_list = [a]
    sim = WaveTimingSimulator(k)
    sim.analyze()
    k.instruction_list = (ir for ir in [b])  # any iterable
    sim.analyze()
    sim.analyze()  # the generator is spent: nothing more
    assert sim.actions == [a, b] and sim.velkc.jump_target == {a: 0, b: 1}


def test_analyze_failures_keep_what_was_appended():
    k = Kernel()
    a = ddr(np.ones(2), k)

    def broken():
        yield a
        raise KeyError("list")

    sim = WaveTimingSimulator(k)
    k.instruction_list = broken()
    with pytest.raises(KeyError):
        sim.analyze()
    assert sim.actions == [a] and sim.velkc.sequence == [] and sim.velkc.jump_target == {}
    del k.instruction_list
    with pytest.raises(AttributeError):
        sim.analyze()
    k.instruction_list = 5
    with pytest.raises(TypeError):
        sim.analyze()
    assert sim.actions == [a]


def test_reset_empties_the_actions_the_core_shares(capsys):
    sim, w = simulate([ddr(np.ones(4), Kernel())], 10, 1)
    actions = sim.actions
    assert sim.reset() is None
    assert sim.actions is actions == [] and sim.velkc.sequence is actions
    assert (sim.velkc.current_pointer, sim.velkc.clock_count) == (0, 0)
    w = sim.play_with_trig(10, 1)  # succeeds; its first slice fails
    with pytest.raises(ValueError, match="^Sequence is empty or not defined$"):
        w[0:4]
    assert capsys.readouterr().out == "An error occurred: Sequence is empty or not defined\n"


def test_a_program_without_simulated_actions_fails_when_sliced(capsys):
    sim, w = simulate([IRMov(1, 2)], 10, 1)
    assert sim.actions == []
    with pytest.raises(ValueError, match="Sequence is empty or not defined"):
        w[0:10]


# ---------------------------------------------------------------------------
# Trigger requests


def test_play_with_trig_hands_over_a_request_and_a_lazy_wrapper():
    sim, w = simulate([ddr(np.ones(4), Kernel())], 100.9, 3.0)
    core = sim.velkc
    assert type(w) is WaveTimingWrapper and (w.wave_cache, w.wave_pointer) == ({}, 0)
    assert (core.trig_period, core.trig_num, core.trig_line, core.clock_count) == (100, 3, [], 0)
    assert type(core.trig_period) is int
    assert iter(w.iter) is w.iter and hasattr(w.iter, "send") and hasattr(w.iter, "throw")


@pytest.mark.parametrize("method", ["play_with_trig", "capture_with_trig"])
@pytest.mark.parametrize("period, num, name", [("100", 3, "period"), (100, None, "num"),
                                               (b"1", 3, "period")])
def test_trigger_arguments_must_be_numbers(method, period, num, name):
    sim = WaveTimingSimulator(Kernel())
    with pytest.raises(TypeError, match=f"'{name}'"):
        getattr(sim, method)(period, num)
    assert (sim.velkc.trig_period, sim.velkc.trig_num) == (0, 0)


def test_capture_with_trig_changes_nothing():
    sim, w = simulate([ddr(np.ones(4), Kernel())], 100, 3)
    before = dict(vars(sim.velkc)), list(sim.actions)
    assert sim.capture_with_trig(50.5, True) is None
    assert dict(vars(sim.velkc)) == before[0] and sim.actions == before[1]


def test_wrappers_of_one_simulator_share_its_core():
    k = Kernel()
    sim, first = simulate([IRWaitTrig(kernel=k), ddr(np.arange(4.0), k)], 100, 1, k)
    assert list(first[0:4]) == [0.0, 1.0, 2.0, 3.0]
    # the core sits on the play the first wrapper pulled last: a new run
    # executes it again, then finds the end of the program
    second = sim.play_with_trig(100, 1)
    assert list(second[0:4]) == [0.0, 1.0, 2.0, 3.0]
    assert second[0:5].shape == (0,) and sim.velkc.idle
    # a fresh replay
    sim.reset()
    sim.analyze()
    third = sim.play_with_trig(100, 1)
    assert list(third[0:4]) == [0.0, 1.0, 2.0, 3.0]


# ---------------------------------------------------------------------------
# Whole programs


def flat_program(k):
    w1, w2, w3 = np.linspace(-1, 1, 48), np.sin(np.arange(32.0)), np.arange(16.0)
    program = [
        IREnvelope(np.ones(8), kernel=k),       # not simulated
        IRWaitTrig(kernel=k), ddr(w1, k), IRWait(1e-8, kernel=k), ddr(w2, k),
        IRWaitTrig(kernel=k), ddr(w3, k), IRWaitPoints(7, kernel=k),
        IRWaitTrig(kernel=k), ddr(w1, k),
    ]
    z = np.zeros
    #            trigger 0         80 at 8e9/s   to 256           to 512
    timeline = [w1, z(80), w2, z(96), w3, z(7), z(233), w1]
    return program, timeline


@pytest.mark.parametrize("num, length, printed", [
    (3, 560, ""), (9, 560, ""),
    (2, 279, "An error occurred: No points to wait for\n"),
])
def test_flat_program_of_waits_and_plays_gives_the_exact_timeline(num, length, printed, capsys):
    k = Kernel()
    program, parts = flat_program(k)
    sim, w = simulate(program, 256, num, k)
    expected = np.concatenate(parts)[:length]
    assert np.array_equal(w[0:length], expected)
    assert w[0:length + 1].shape == (0,)
    assert capsys.readouterr().out == printed
    # read back in pieces, from the cache
    got = np.concatenate([w[i:min(i + 50, length)] for i in range(0, length, 50)])
    assert np.array_equal(got, expected)
    assert np.array_equal(w[3:length:7], expected[3::7])
    spans = [(0, 48), (48, 128), (128, 160), (160, 256), (256, 272), (272, 279), (279, 512),
             (512, 560)]
    assert list(w.wave_cache) == [s for s in spans if s[1] <= length]
    assert w.wave_cache[(0, 48)] is program[2].wave.waveform  # kept as handed out
    assert (sim.velkc.clock_count, sim.velkc.idle) == (length, num >= 3)


def test_a_counted_loop_repeats_its_body_on_each_trigger():
    k = Kernel()
    mark, pulse = IRPlaceholder(kernel=k), np.arange(1.0, 11.0)
    program = [mark, IRWaitTrig(kernel=k), ddr(pulse, k), IRLoop(2, mark, kernel=k)]
    sim, w = simulate(program, 100, 3, k)
    gap = np.zeros(90)
    assert np.array_equal(w[0:210], np.concatenate([pulse, gap, pulse, gap, pulse]))
    assert w[0:211].shape == (0,) and sim.velkc.idle


def test_plays_inside_a_wait_body_simulate_as_waits():
    # analyze reads the top level only: the body's plays are not actions
    k = Kernel()
    program = [IRWaitTrig(kernel=k), IRWaitPoints(10, kernel=k), IRWaitTrig(kernel=k)]
    for wait in program[::2]:
        wait.fetch_ir(ddr(np.ones(30), k))
    sim, w = simulate(program, 100, 2, k)
    assert np.array_equal(w[0:100], np.zeros(100))
    assert list(w.wave_cache) == [(0, 10), (10, 100)]
