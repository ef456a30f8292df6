"""The two translators: the module's names, the data carriers lifted out of the
list, the envelope layout, DDR offsets and byte widths, and the result tuples."""
import copy
import inspect

import numpy as np
import pytest

from velkdriver.orvane import _ir, _translate
from velkdriver.orvane._ir import (
    AssemblyError, IRArbWaveform, IRDemodule, IREnvelope, IRFrameRst, IRFreqlist,
    IRLoadDDRImm, IRMov, IRNop, IRPlayDDRImm, IRPlayImm, IRWaitTrig, IRWaveform,
)
from velkdriver.orvane._translate import NormalTranslator, PlayDDRTranslator
from velkdriver.orvane.kernel import Kernel

COMMENT = "# seq idx tag "
IMPORTED = ["FixIR", "IRWait", "IRDelay", "IREnvelope", "IRTimingPlaceholder", "IRFreqlist",
            "IRPlaceholder", "JumpImmIR", "IRFrame", "UnfixIR", "PreIR", "IRDemodule", "OverlapIR",
            "IRArbWaveform", "IRTriggerConfigure", "IRWaveform", "IRNop", "FakeIR", "IRPlayImm"]


@pytest.fixture
def k():
    return Kernel(compile_params={"base_clock": 4e-9, "da_srate": 8e9})


def lines(program):
    return [line.split(COMMENT)[0].rstrip() for line in program.split("\n")]


# ---------------------------------------------------------------------------
# The module


def test_module_names():
    assert _translate.__all__ == ["NormalTranslator", "PlayDDRTranslator"]
    assert _translate.np is np and _translate.copy is copy
    for name in IMPORTED:
        assert getattr(_translate, name) is getattr(_ir, name)
    assert not hasattr(_translate, "Kernel")
    assert PlayDDRTranslator.__bases__ == (NormalTranslator,)
    assert NormalTranslator.__bases__ == (object,)


def test_class_members_and_signatures():
    own = [n for n in vars(NormalTranslator) if not n.startswith("__")]
    assert own == ["get_longest_len", "gen_program", "get_envelope", "get_waveform",
                   "get_freqlist", "get_demodulation", "translate_ir"]
    assert [n for n in vars(PlayDDRTranslator) if not n.startswith("__")] == ["get_arb", "translate_ir"]
    assert str(inspect.signature(NormalTranslator.translate_ir)) == \
        "(self, ir_list: 'list', **kwargs) -> 'tuple'"
    assert str(inspect.signature(PlayDDRTranslator.translate_ir)) == \
        "(self, ir_list: 'list', **kwargs) -> 'tuple[list[str], str]'"
    assert str(inspect.signature(PlayDDRTranslator.get_arb)) == "(ir_list, b_width)"
    assert str(inspect.signature(NormalTranslator.get_longest_len)) == "(ir_list) -> 'int'"
    assert NormalTranslator.__init__ is object.__init__
    assert vars(NormalTranslator()) == {} and vars(PlayDDRTranslator()) == {}


# ---------------------------------------------------------------------------
# The normal translator's result


def test_program_without_carriers(k):
    irs = [IRNop(kernel=k), IRMov(1, 2, kernel=k)]
    result = NormalTranslator().translate_ir(irs, kernel=k, base_clock=4e-9, other=1)
    assert type(result) is tuple and len(result) == 5
    envelope, waveform, freqlist, demodulation, program = result
    assert envelope.dtype == np.float64 and envelope.shape == (0,)
    assert waveform == [] and freqlist == [] and demodulation == []
    assert type(waveform) is list and type(freqlist) is list and type(demodulation) is list
    assert lines(program) == ["nop", "movi %A1 2"]


def test_last_carrier_of_each_kind_is_returned(k):
    w1, w2 = np.zeros((2, 4)), np.ones((2, 4))
    f1, f2 = [1.0], [2.0, 3.0]
    d1, d2 = np.zeros(2), np.ones(3)
    irs = [IRWaveform(w1), IRFreqlist(f1), IRNop(kernel=k), IRDemodule(d1), IRWaveform(w2),
           IRFreqlist(f2), IRDemodule(d2), IRMov(1, 1, kernel=k)]
    given = list(irs)
    _, waveform, freqlist, demodulation, program = NormalTranslator().translate_ir(irs, kernel=k)
    assert waveform is w2 and freqlist is f2 and demodulation is d2
    assert lines(program) == ["nop", "movi %A1 1"]
    assert irs == given


@pytest.mark.parametrize("method, make, attr", [
    ("get_waveform", lambda v: IRWaveform(v), "wave"),
    ("get_freqlist", lambda v: IRFreqlist(v), "freq_list"),
    ("get_demodulation", lambda v: IRDemodule(v), "wave"),
])
def test_lifting_one_kind(method, make, attr):
    a, b = IRNop(), IRMov(1, 1)
    first, second = make([1.0]), make([2.0])
    for given in ([a, first, b, second], (a, first, b, second), iter([a, first, b, second])):
        data, kept = getattr(NormalTranslator(), method)(given)
        assert data is getattr(second, attr) and kept == [a, b] and type(kept) is list
    data, kept = getattr(NormalTranslator(), method)([a])
    assert data == [] and type(data) is list and kept == [a]


def test_carriers_in_a_body_stay_in_the_program(k):
    wt = IRWaitTrig(kernel=k)
    wt.ir_sub = [IRFreqlist([5.0]), IRFrameRst(kernel=k)]
    _, _, freqlist, _, program = NormalTranslator().translate_ir([wt, IRNop(kernel=k)], kernel=k)
    assert freqlist == []
    assert lines(program) == ["wtg", "nop", "", "drst"]


def test_only_carriers_is_refused(k):
    with pytest.raises(ValueError):
        NormalTranslator().translate_ir([IREnvelope(np.zeros(4)), IRFreqlist([1.0])], kernel=k)


@pytest.mark.parametrize("kwargs", [{}, {"kernel": None}, {"base_clock": 4e-9}])
def test_kernel_is_required(k, kwargs):
    env = IREnvelope(np.zeros(64), kernel=k)
    before = env.envelope_slice
    for translator in (NormalTranslator(), PlayDDRTranslator()):
        with pytest.raises(RuntimeError, match="^kernel is None$"):
            translator.translate_ir([env, IRNop(kernel=k)], **kwargs)
    assert env.envelope_slice is before and not hasattr(env, "envelop_slice")


@pytest.mark.parametrize("arg", [None, (), type("L", (list,), {})(), "x"])
def test_ir_list_is_checked_before_the_kernel(arg):
    for translator in (NormalTranslator(), PlayDDRTranslator()):
        with pytest.raises(TypeError, match=rf"'ir_list'.*expected list, got {type(arg).__name__}"):
            translator.translate_ir(arg, kernel=None)


def test_steps_are_called_through_self(k):
    calls = []

    class Traced(NormalTranslator):
        def get_envelope(self, ir_list):
            calls.append("envelope")
            return "E", list(ir_list)

        def get_waveform(self, ir_list):
            calls.append("waveform")
            return super().get_waveform(ir_list)

        def gen_program(self, ir_list, kernel):
            calls.append(("program", len(ir_list), kernel))
            return "P"

    result = Traced().translate_ir([IRNop(kernel=k), IRFreqlist([4.0])], kernel=k)
    assert result == ("E", [], [4.0], [], "P")
    assert calls == ["envelope", "waveform", ("program", 1, k)]


@pytest.mark.parametrize("returned, error, match", [
    (lambda irs: (1, tuple(irs)), TypeError, "list"),
    (lambda irs: (1, type("L", (list,), {})(irs)), TypeError, "list"),
    (lambda irs: (1, irs, 2), ValueError, "too many values to unpack"),
    (lambda irs: (1,), ValueError, "not enough values to unpack"),
    (lambda irs: 5, TypeError, "int"),
])
def test_step_results_are_checked(k, returned, error, match):
    class Odd(NormalTranslator):
        def get_freqlist(self, ir_list):
            return returned(list(ir_list))

    with pytest.raises(error, match=match):
        Odd().translate_ir([IRNop(kernel=k)], kernel=k)


# ---------------------------------------------------------------------------
# Envelopes: each on a play-address boundary, zeros between


def play(k, env):
    return IRPlayImm(0, env, 0.5, 0, 0.0, 0.0, kernel=k)


@pytest.mark.parametrize("params, sizes, starts", [
    ({}, [100, 60], [0, 128]),
    ({}, [64, 32, 1], [0, 64, 96]),
    ({}, [0, 10], [0, 0]),
    ({"da_srate": 8e9, "base_clock": 8e-9}, [70, 60], [0, 128]),     # 64 per cycle
    ({"da_srate": 6e9, "base_clock": 8e-9}, [100, 60], [0, 192]),    # 48: lcm 96
    ({"da_srate": 4e9, "base_clock": 4e-9}, [70, 60], [0, 96]),      # 16: lcm 32
])
def test_envelope_layout(params, sizes, starts):
    k = Kernel(compile_params=params)
    rng = np.random.default_rng(1)
    samples = [rng.uniform(-1, 1, n) for n in sizes]
    envs = [IREnvelope(s, kernel=k) for s in samples]
    envelope, kept = NormalTranslator().get_envelope(envs + [IRNop()])
    assert len(kept) == 1
    for env, s, start in zip(envs, samples, starts):
        assert env.envelop_slice == slice(start, start + len(s), 1)
        assert env.envelope_slice is env.envelop_slice
        assert np.array_equal(envelope[start:start + len(s)], s)
    assert len(envelope) == starts[-1] + sizes[-1]
    used = np.zeros(len(envelope), bool)
    for start, n in zip(starts, sizes):
        used[start:start + n] = True
    assert not envelope[~used].any()


def test_plays_read_the_layout(k):
    e100, e60 = IREnvelope(np.full(100, 0.5), kernel=k), IREnvelope(np.full(60, 0.25), kernel=k)
    irs = [e100, e60, play(k, e100), play(k, e60)]
    envelope, *_, program = NormalTranslator().translate_ir(irs, kernel=k)
    assert lines(program) == ["plyi 0 0 3 16383 0 0 0", "plyi 0 4 1 16383 0 0 0"]
    assert envelope.shape == (188,) and envelope.dtype == np.float64
    with pytest.raises(ValueError):
        envelope[0] = 1.0


def test_complex_envelope_takes_both_halves():
    env = IREnvelope(np.zeros(50), np.ones(50))
    after = IREnvelope(np.ones(3))
    envelope, _ = NormalTranslator().get_envelope([env, after])
    assert env.envelop_slice == slice(0, 100, 1) and after.envelop_slice == slice(128, 131, 1)
    assert np.array_equal(envelope[50:100], np.ones(50))


@pytest.mark.parametrize("samples", [
    np.array([1, -2, 3, 16383], dtype=np.int16),
    np.array([0.5, -0.25, 0.125], dtype=np.float32),
    np.array([1, 0, 1], dtype=bool),
    np.arange(10.0)[::3],                         # not contiguous
    np.arange(4.0).astype(">f8"),                 # other byte order
])
def test_envelope_samples_keep_their_values(samples):
    after = IREnvelope(np.ones(3))
    envelope, _ = NormalTranslator().get_envelope([IREnvelope(samples), after])
    assert np.array_equal(envelope[:len(samples)], samples.astype(np.float64))
    assert np.array_equal(envelope[32:], np.ones(3))


def test_float64_samples_are_copied_bit_for_bit():
    samples = np.array([np.nan, -0.0, 1e-310, np.inf])
    envelope, _ = NormalTranslator().get_envelope([IREnvelope(samples)])
    assert envelope.tobytes() == samples.tobytes()


@pytest.mark.parametrize("samples, error", [
    (object(), AttributeError),              # no size: len(ir) fails
    (np.array(["a", "b"]), ValueError),       # no float64 values
])
def test_envelope_samples_that_cannot_be_joined(samples, error):
    env = IREnvelope(np.zeros(4))
    env.envelope = samples
    with pytest.raises(error):
        NormalTranslator().get_envelope([env])


def test_converted_samples_whose_size_is_no_integer(run_python):
    # numpy's conversion is taken when first used: replaced before that, it
    # hands back an object whose size is text, refused as int() refuses it.
    out = run_python("""
        import numpy as np
        class Odd:
            size = "many"
        np.ascontiguousarray = lambda samples, dtype: Odd()
        from velkdriver.orvane._ir import IREnvelope
        from velkdriver.orvane._translate import NormalTranslator
        try:
            NormalTranslator().get_envelope([IREnvelope(np.zeros(4))])
        except TypeError as e:
            print(e)
    """)
    assert out == "'str' object cannot be interpreted as an integer\n"


def test_envelope_range_follows_len(k):
    class Longer(IREnvelope):
        def __len__(self):
            return 40

    a, b = Longer(np.ones(10)), IREnvelope(np.ones(5))
    envelope, _ = NormalTranslator().get_envelope([a, b])
    assert a.envelop_slice == slice(0, 40, 1) and b.envelop_slice == slice(64, 69, 1)
    assert len(envelope) == 69 and not envelope[10:64].any()


# ---------------------------------------------------------------------------
# The DDR translator


def arb(k, name, n):
    return IRArbWaveform(name, np.zeros(n), kernel=k)


@pytest.mark.parametrize("b_width, sizes, offsets", [
    (2, [1000, 24, 10], [0, 2000, 2048]),
    (4, [1000, 24], [0, 4000]),
    (1.5, [2, 2], [0, 3.0]),
])
def test_get_arb_layout(b_width, sizes, offsets):
    k = Kernel()
    waves = [arb(k, f"w{i}", n) for i, n in enumerate(sizes)]
    mixed = [IRNop(), waves[0], IRMov(1, 1)] + waves[1:]
    names, kept = PlayDDRTranslator.get_arb(tuple(mixed), b_width)
    assert names == [w.name for w in waves] and kept == [mixed[0], mixed[2]]
    assert [w.offset for w in waves] == offsets
    assert PlayDDRTranslator().get_arb(ir_list=mixed, b_width=b_width)[0] == names


def test_get_arb_same_waveform_twice():
    w, other = arb(Kernel(), "a", 10), arb(Kernel(), "b", 5)
    names, _ = PlayDDRTranslator.get_arb([w, other, w], 2)
    assert names == ["a", "b", "a"] and w.offset == 30 and other.offset == 20


def test_get_arb_failure_keeps_offsets_set():
    good, bad = arb(Kernel(), "a", 10), arb(Kernel(), "b", 5)
    bad.waveform = object()
    bad.offset = 77
    with pytest.raises(AttributeError):
        PlayDDRTranslator.get_arb([good, bad], 2)
    assert good.offset == 0 and bad.offset == 20


def ddr_program(k):
    w1, w2 = arb(k, "first", 1000), arb(k, "second", 24)
    p1, p2 = IRPlayDDRImm(w1, kernel=k), IRPlayDDRImm(w2, kernel=k)
    wt = IRWaitTrig(kernel=k)
    load = IRLoadDDRImm(w2, kernel=k)
    wt.ir_sub = [load, p2]
    return [w1, w2, p1, wt, IRNop(kernel=k)], (w1, w2, p1, p2, load)


@pytest.mark.parametrize("params, width, play_lines", [
    ({}, 2, ["plyiddr 0, 2000, 1, 0, 0, 0, 0", "lodiddr 2000, 48, 1, 0", "plyiddr 2000, 48, 1, 0, 0, 0, 0"]),
    ({"ddr_play_bwidth": 4}, 4,
     ["plyiddr 0, 4000, 1, 0, 0, 0, 0", "lodiddr 4000, 96, 1, 0", "plyiddr 4000, 96, 1, 0, 0, 0, 0"]),
])
def test_ddr_translation(params, width, play_lines):
    k = Kernel(compile_params=params)
    irs, (w1, w2, p1, p2, load) = ddr_program(k)
    for ir in (p1, p2, load):
        ir.b_width = 7
    result = PlayDDRTranslator().translate_ir(irs, kernel=k, **params, unused="x")
    assert type(result) is tuple and len(result) == 2
    names, program = result
    assert names == ["first", "second"]
    assert (w1.offset, w2.offset) == (0, 1000 * width)
    assert p1.b_width == p2.b_width == load.b_width == width
    assert lines(program) == [play_lines[0], "wtg", "nop", play_lines[1], play_lines[2]]


def test_normal_translator_sets_the_ddr_width_too():
    k = Kernel(compile_params={"ddr_play_bwidth": 4})
    w = arb(k, "w", 100)
    play = IRPlayDDRImm(w, kernel=k)
    deep = IRWaitTrig(kernel=k)
    deeper = IRLoadDDRImm(w, kernel=k)
    deep.ir_sub = [deeper]
    wt = IRWaitTrig(kernel=k)
    wt.ir_sub = [deep]
    NormalTranslator().translate_ir([play, wt, IRNop(kernel=k)], kernel=k, ddr_play_bwidth=4)
    assert play.b_width == 4
    assert deeper.b_width == 2  # two body levels down: not part of the program


def test_ddr_translator_keeps_other_carriers_as_blank_lines(k):
    wt = IRWaitTrig(kernel=k)
    wt.ir_sub = [arb(k, "inner", 8)]
    env = IREnvelope(np.zeros(300), kernel=k)
    names, program = PlayDDRTranslator().translate_ir(
        [env, IRFreqlist([1.0]), IRDemodule(np.zeros(2)), wt, IRNop(kernel=k)], kernel=k)
    assert names == [] and wt.ir_sub[0].offset == 0
    assert program.split("\n")[0] == " " * 11 + COMMENT + "0"
    assert lines(program) == ["", "", "", "wtg", "nop", ""]


def test_ddr_translator_passes_a_waveform_line_on(k):
    names, program = PlayDDRTranslator().translate_ir([IRWaveform(np.zeros((2, 3))), IRNop(kernel=k)],
                                                      kernel=k)
    assert lines(program)[0] == "(2, 3)"


def test_ddr_only_waveforms(k):
    w = arb(k, "w", 10)
    w2 = arb(k, "v", 10)
    with pytest.raises(ValueError):
        PlayDDRTranslator().translate_ir([w, w2], kernel=k)
    assert w2.offset == 20


def test_ddr_kernel_none_keeps_offsets(k):
    w = arb(k, "w", 10)
    w.offset = 5
    with pytest.raises(RuntimeError, match="kernel is None"):
        PlayDDRTranslator().translate_ir([arb(k, "v", 3), w], kernel=None)
    assert w.offset == 5


@pytest.mark.parametrize("returned, error", [
    (lambda irs: ([], tuple(irs)), TypeError),
    (lambda irs: ([],), ValueError),
    (lambda irs: None, TypeError),
])
def test_ddr_get_arb_result_is_checked(k, returned, error):
    class Odd(PlayDDRTranslator):
        @staticmethod
        def get_arb(ir_list, b_width):
            return returned(ir_list)

    with pytest.raises(error):
        Odd().translate_ir([IRNop(kernel=k)], kernel=k)


def test_ddr_steps_are_called_through_self(k):
    class Traced(PlayDDRTranslator):
        @staticmethod
        def get_arb(ir_list, b_width):
            return ["x", b_width], list(ir_list)

        def gen_program(self, ir_list, kernel):
            return f"{len(ir_list)} IRs"

    assert Traced().translate_ir([IRNop(kernel=k)], kernel=k, ddr_play_bwidth=8) == (["x", 8], "1 IRs")
