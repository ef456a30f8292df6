"""IR checkers: the play, envelope, rotation, capture, frame-reset, frame-frequency,
waveform-shape, instruction-count and DDR wait-for-trigger rules."""
import numpy as np
import pytest

from velkdriver.orvane import _checkers, _ir
from velkdriver.orvane._checkers import (
    CapiChecker, DrstChecker, EmptyWtgChecker, EnvelopeChecker, FmsiChecker, IRNumberChecker,
    PlyChecker, ProtChecker, TwoCapiChecker, WaveformChecker,
)
from velkdriver.orvane._errors import CaptureError, PlayError, TimingError

from test_checkers import (
    KERNEL, capture, ddr, delay, envelope, frame, mov, nop, play, prot, record, rst, same, wait,
    wtg,
)


def at(where, k, msg, cls, code="0x1000"):
    """The record of position k of the list `where`."""
    return record(msg, where[k - 1] if k else None, where[k],
                  where[k + 1] if k + 1 < len(where) else None, cls, code)


def run(checker, irs, same_list=True):
    out, error = checker.check_ir(irs)
    assert (out is irs) == same_list and out == irs
    return error


def play_amp(amp, cycles=2):
    ir = play(cycles=cycles)
    ir.amp = amp
    return ir


class FloatCosts(_ir.IRPlayImm):
    """A play whose length comes from its own costs."""

    def __init__(self, wait_time, overhead):
        super().__init__(frame(1e8), envelope([0.5]), 1.0, 0, 0, 0)
        self._costs = wait_time, overhead

    wait_time = property(lambda self: self._costs[0])
    overhead = property(lambda self: self._costs[1])


# ---------------------------------------------------------------------------
# PlyChecker, check_ply

AMP = "Play-Wave has a playback amplitude of more than 1"
LEN = "The play-wave length is less than 2"


@pytest.mark.parametrize("ir, messages", [
    (play(1.0, cycles=2), []),
    (play(1.0001, cycles=2), [AMP]),
    (play_amp(32767), []),
    (play_amp(32768), [AMP]),
    (play_amp(32767.5), [AMP]),
    (play(-1.0, cycles=2), []),
    (play_amp(-32767), []),
    (play(-1.0001, cycles=2), [AMP]),       # magnitudes are compared
    (play_amp(-32768), [AMP]),
    (play(1.0, cycles=1), [LEN]),
    (play(1.0), [LEN]),                     # the constructor's slice: no length
    (FloatCosts(3.9, 2), [LEN]),            # 1.9 truncates to 1
    (FloatCosts(4.0, 2.0), []),
    (FloatCosts(0, 5), [LEN]),
    (play(1.0001, cycles=1), [AMP, LEN]),
])
def test_play_rule(ir, messages):
    irs = [mov(), ir, nop()]
    same(run(PlyChecker(), irs), [at(irs, 1, m, PlayError) for m in messages])
    error = []
    assert _checkers.check_ply(irs, 1, error) is error
    same(error, [at(irs, 1, m, PlayError) for m in messages])


def test_plays_in_bodies_and_order():
    bad1, bad2, bad3 = play(2.0, 2), play(2.0, 2), play(1.0, 1)
    only = play(2.0, 2)
    deep = wtg(play(2.0, 2))
    body = [mov(), bad2, deep, bad3]
    irs = [bad1, wtg(*body), wtg(only), play(1.0, 2), _ir.IRPlaycImm(frame(1e8), envelope([1]), 5.0, 0, 0, 0),
           _ir.IRPlayContinue(frame(1e8), envelope([1]), 5.0, 0, 0, 0)]
    same(run(PlyChecker(), irs), [
        at(irs, 0, AMP, PlayError),
        at(body, 1, AMP, PlayError), at(body, 3, LEN, PlayError),
        record(AMP, None, only, None, PlayError),
    ])


def test_check_ply_reads_what_it_is_given():
    assert _checkers.check_ply(ir_list=[play(1.0, 2)], index=0, error=[]) == []
    with pytest.raises(AttributeError):
        _checkers.check_ply([mov()], 0, [])
    with pytest.raises(IndexError):
        _checkers.check_ply([play(1.0, 2)], 1, [])
    broken = play(1.0, 2)
    broken.envelope = None                    # the play's costs need its envelope
    with pytest.raises(AttributeError):
        PlyChecker().check_ir([broken])


# ---------------------------------------------------------------------------
# EnvelopeChecker, check_envelope

ENV = "Envelope amplitude is more than 1"
TOTAL = "The total length of the envelope is more than 131072 points"


@pytest.mark.parametrize("samples, reported", [
    ([0.5, 1.0, -1.0], False),
    ([0.5, 1.0001], True),
    ([-1.0001, 0.0], True),
    ([np.nan, 2.0], True),                  # a NaN hides no later sample
    ([2.0, np.nan], True),
    ([np.nan, 0.5], False),                 # nor is it above 1 itself
    (np.array([np.nan, -3.0], dtype=np.float32), True),
    (np.array([np.nan, 0.5], dtype=np.float32), False),
    (np.array([3, -1], dtype=np.int16), True),
    (np.array([1, -1], dtype=np.int64), False),
    (np.array([0.5, -3.0], dtype=np.float32), True),
    (np.array([0.5, 0.25, -2.0, 0.0])[::2], True),   # a strided view
    (np.array([0.5, 0.25, -2.0, 0.0])[1::2], False),
])
def test_envelope_amplitude(samples, reported):
    env = envelope([0])
    env.envelope = np.asarray(samples)
    irs = [mov(), env]
    want = [at(irs, 1, ENV, PlayError)] if reported else []
    same(run(EnvelopeChecker(), irs, same_list=False), want)
    error, length = _checkers.check_envelope(irs, 1, [])
    assert length == len(samples) and type(length) is int
    same(error, want)


def test_envelope_length_counts_i_and_q():
    env = _ir.IREnvelope(np.ones(3), np.full(3, 0.5), kernel=KERNEL)
    error, length = _checkers.check_envelope([env], 0, [])
    assert (error, length) == ([], 6)


def test_envelope_other_envelope_types():
    env = envelope([0.5])
    env.envelope = np.zeros((2, 3))      # the maximum over the first axis is a row
    with pytest.raises(ValueError):
        EnvelopeChecker().check_ir([env])
    env.envelope = np.zeros(0)
    with pytest.raises(ValueError):
        EnvelopeChecker().check_ir([env])


def total_case(lengths, extra=()):
    return [envelope(np.zeros(n)) for n in lengths] + list(extra)


@pytest.mark.parametrize("irs, position", [
    (total_case([131072]), None),
    (total_case([65536, 65536], [play(), wait(1)]), None),
    (total_case([65536, 65537], [play(), wait(1)]), 1),
    (total_case([131072, 1]), 1),
    (total_case([200000]), 0),              # a single element: reported where it stands
    ([mov()] + total_case([200000]), 1),
    ([wtg(envelope(np.zeros(200000)))], None),  # envelopes in bodies are not counted
])
def test_envelope_total(irs, position):
    error = run(EnvelopeChecker(), irs, same_list=False)
    same(error, [] if position is None else [at(irs, position, TOTAL, PlayError)])


def test_envelope_records_in_order_total_last():
    big = envelope(np.full(131072, 2.0))
    irs = [mov(), big, envelope([0.5]), envelope([-3.0])]
    same(run(EnvelopeChecker(), irs, same_list=False),
         [at(irs, 1, ENV, PlayError), at(irs, 3, ENV, PlayError), at(irs, 1, TOTAL, PlayError)])
    assert run(EnvelopeChecker(), [], same_list=False) == []


def test_envelope_length_comes_before_the_samples():
    reads = []

    class Traced(_ir.IREnvelope):
        def __len__(self):
            reads.append("len")
            return 5

        @property
        def envelope(self):
            reads.append("envelope")
            return np.zeros(5)

        @envelope.setter
        def envelope(self, value):
            pass

    ir = Traced(np.zeros(5))
    assert _checkers.check_envelope([ir], 0, []) == ([], 5)
    assert reads == ["len", "envelope"]


# ---------------------------------------------------------------------------
# ProtChecker

ROT = "Rotation factor exceed 1"


@pytest.mark.parametrize("rotation, count", [
    (1 + 0j, 0), (1 + 1j, 0), (-1 - 1j, 0), (2 + 0j, 1), (0 + 2j, 1), (2 + 2j, 2),
    (-2 - 2j, 2), (-1.0001 + 0j, 1),
])
def test_rotation_rule(rotation, count):
    ir = prot(rotation)
    irs = [ir, mov()]
    same(run(ProtChecker(), irs), [at(irs, 0, ROT, PlayError)] * count)


def test_rotations_in_bodies():
    inner = prot(2 + 0j)
    body = [mov(), inner, wtg(prot(2 + 0j))]
    irs = [prot(0 + 3j), wtg(*body), prot(1 + 0j)]
    same(run(ProtChecker(), irs), [at(irs, 0, ROT, PlayError), at(body, 1, ROT, PlayError)])
    assert run(ProtChecker(), []) == []


# ---------------------------------------------------------------------------
# CapiChecker

CAPI = "capi acq_time is not divisible"


@pytest.mark.parametrize("width, reported", [
    (1.6e-8, False), (3.2e-8, False), (2.048e-6, False), (0.0, False), (5e-10, False),
    (2.4e-8, True), (1e-8, True), (1e-6, True), (8.5e-9, True), (7.9e-9, True),
    (-1.6e-8, False), (-8e-9, True), (24e-9 / 3 * 2, False),
])
def test_capture_width_rule(width, reported):
    irs = [mov(), capture(width), mov()]
    same(run(CapiChecker(), irs), [at(irs, 1, CAPI, CaptureError)] if reported else [])


@pytest.mark.parametrize("width, reported", [
    (16, False), (np.float64(2.4e-8), True), (2.4e-8 + 0j, None), (float("nan"), None),
    (float("inf"), None),
])
def test_capture_width_other_numbers(width, reported):
    ir = capture()
    ir.acq_width = width
    if reported is None:
        with pytest.raises((TypeError, ValueError, OverflowError)):
            CapiChecker().check_ir([ir])
    else:
        same(run(CapiChecker(), [ir]), [at([ir], 0, CAPI, CaptureError)] if reported else [])


def test_captures_in_bodies():
    bad = capture(1e-8)
    deep = wtg(capture(1e-8))
    body = [mov(), bad, deep]
    irs = [capture(2.4e-8), wtg(*body)]
    same(run(CapiChecker(), irs), [at(irs, 0, CAPI, CaptureError), at(body, 1, CAPI, CaptureError)])


# ---------------------------------------------------------------------------
# TwoCapiChecker, two_capi_check

TWO = "Two consecutive capture is forbidden"


def two(where, k):
    return at(where, k, TWO, TimingError, "0x1001")


C = capture


@pytest.mark.parametrize("irs, positions", [
    ([C(), nop(), delay(1), C()], [3]),
    ([C(), play(), C()], []),
    ([C(), wait(1), C()], []),
    ([C(), None, "x", C()], [3]),
    ([C(), C(), C()], [1, 2]),
    ([C(), wtg(C())], []),
    ([], []),
])
def test_two_captures(irs, positions):
    same(run(TwoCapiChecker(), irs), [two(irs, k) for k in positions])


def test_two_captures_across_bodies():
    body1 = [mov(), C(), C()]
    irs = [wtg(play(), C()), C(), wtg(*body1), nop(), delay(1), C(), wtg(mov())]
    same(run(TwoCapiChecker(), irs), [two(irs, 1), two(body1, 2), two(irs, 5)])
    deep = wtg(mov(), C())
    irs = [C(), wtg(deep)]
    assert run(TwoCapiChecker(), irs) == []


def test_two_capi_check_directly():
    a, b = C(), C()
    error, before = _checkers.two_capi_check([a, b], 1, [], a, "m")
    same(error, [record("m", a, b, None, TimingError, None)])
    assert before is b
    error, before = _checkers.two_capi_check([a, nop()], 1, [], a, "m", error_code="c")
    assert error == [] and before is a
    error, before = _checkers.two_capi_check(ir_list=[None], index=0, error=[], ir_before="x",
                                             msg="m")
    assert (error, before) == ([], "x")
    with pytest.raises(IndexError):
        _checkers.two_capi_check([a], 1, [], a, "m")


# ---------------------------------------------------------------------------
# DrstChecker, drst_before_check

DRST = "drst position is wrong"


def drst(where, k):
    return at(where, k, DRST, TimingError)


R, N, P = rst, nop, mov


def T():
    return wait(5)


@pytest.mark.parametrize("irs, positions", [
    ([wtg(), R()], []),
    ([T(), R()], []),
    ([T(), N(), delay(1), N(), R()], []),
    ([R()], [0]),
    ([wtg(), P(), R()], [2]),
    ([wtg(), R(), R()], [2]),
    ([wtg(), None, R()], []),
    ([_ir.IRWaitPoints(64, kernel=KERNEL), R()], [1]),
    ([type("UserWait", (_ir.IRWait,), {})(1e-8, kernel=KERNEL), R()], []),
    ([], []),
])
def test_frame_reset_rule(irs, positions):
    same(run(DrstChecker(), irs), [drst(irs, k) for k in positions])


def test_frame_resets_in_bodies():
    body = [R(), P()]
    assert run(DrstChecker(), [wtg(*body)]) == []
    other = _ir.IRTimingPlaceholder(kernel=KERNEL)
    other.ir_sub.extend(body)
    same(run(DrstChecker(), [other]), [drst(body, 0)])
    body = [P(), R()]
    irs = [wtg(*body), P()]
    same(run(DrstChecker(), irs), [drst(body, 1)])
    irs = [wtg(P()), R()]
    same(run(DrstChecker(), irs), [drst(irs, 1)])


def test_drst_before_check_directly():
    r = R()
    error, before = _checkers.drst_before_check([r], 0, [], wtg(), "m")
    assert error == [] and before is r
    error, before = _checkers.drst_before_check([r], 0, [], r, "m")
    same(error, [record("m", None, r, None, TimingError)])
    error, before = _checkers.drst_before_check([N()], 0, [], "start", "m")
    assert (error, before) == ([], "start")


# ---------------------------------------------------------------------------
# FmsiChecker

FREQ = "Additional frequencies exceed 10GHz"


@pytest.mark.parametrize("freq, reported", [
    (1e10, False), (10 ** 10, False), (1e10 + 1, True), (10 ** 10 + 1, True), (2e10, True),
    (-1e10, False), (-(10 ** 10), False), (-2e10, True), (-(10 ** 10) - 1, True),
    (10 ** 30, True), (np.float32(2e10), True), (float("nan"), False), (float("inf"), True),
])
def test_frame_frequency_rule(freq, reported):
    irs = [mov(), frame(freq)]
    same(run(FmsiChecker(), irs), [at(irs, 1, FREQ, PlayError)] if reported else [])


def test_frame_frequencies_in_bodies():
    bad = frame(2e10)
    body = [bad, mov(), wtg(frame(2e10)), _ir.IRFrameAdd([0], 2e10, 0, kernel=KERNEL)]
    irs = [frame(3e10), wtg(*body), mov()]
    same(run(FmsiChecker(), irs), [at(irs, 0, FREQ, PlayError), at(body, 0, FREQ, PlayError)])


def test_frame_frequency_failures():
    ir = frame(1)
    ir.freq = "1e11"
    with pytest.raises(TypeError):
        FmsiChecker().check_ir([ir])
    del ir.freq
    with pytest.raises(AttributeError):
        FmsiChecker().check_ir([ir])


# ---------------------------------------------------------------------------
# WaveformChecker

SHAPE = "dimensions of Probe waveform is should be [freq, points]"


@pytest.mark.parametrize("wave, reported", [
    (np.zeros((2, 16)), False), (np.zeros((1, 16)), True), (np.zeros((3, 16)), True),
    (np.zeros(2), False), ([[1], [2]], False), ([1, 2, 3], True),
])
def test_waveform_shape_rule(wave, reported):
    irs = [mov(), _ir.IRWaveform(wave), wtg(_ir.IRWaveform(np.zeros(5)))]
    same(run(WaveformChecker(), irs), [at(irs, 1, SHAPE, PlayError)] if reported else [])


def test_waveform_without_a_length():
    with pytest.raises(TypeError):
        WaveformChecker().check_ir([_ir.IRWaveform(5)])


# ---------------------------------------------------------------------------
# IRNumberChecker

COUNT = "The number of instructions exceeds 20K"


def test_instruction_count():
    n = nop()
    irs = [mov()] + [n] * 20479
    assert run(IRNumberChecker(), irs) == []
    irs.append(n)
    same(run(IRNumberChecker(), irs), [at(irs, 0, COUNT, PlayError)])
    irs = [mov(), None] + [n] * 20479
    assert run(IRNumberChecker(), irs) == []


def test_instruction_count_opens_one_level_of_bodies():
    n = nop()
    full = wtg(*[n] * 20480)
    same(run(IRNumberChecker(), [full]), [record(COUNT, None, full, None, PlayError)])
    inner = wtg(*[n] * 30000)
    assert run(IRNumberChecker(), [wtg(inner)]) == []
    assert run(IRNumberChecker(), []) == []
    assert run(IRNumberChecker(), (n,) * 5) == []


# ---------------------------------------------------------------------------
# EmptyWtgChecker

EMPTY = "There must be a 'play' between two 'wait_for_trig' statements."


def empty(where, k):
    return at(where, k, EMPTY, TimingError, "0x2000")


def jump_with(*body):
    ir = _ir.IRJumpImmediate(0)
    ir.ir_sub.extend(body)
    return ir


def test_no_ddr_playback_no_records():
    checker = EmptyWtgChecker()
    assert run(checker, [wtg(), wtg(), mov()]) == []
    assert checker.enable is False
    assert run(checker, [jump_with(ddr()), wtg()]) == []   # DDR only in another body
    assert checker.enable is False


def test_ddr_programs():
    checker = EmptyWtgChecker()
    irs = [wtg(), ddr(), wtg(ddr()), wtg(mov())]
    same(run(checker, irs), [empty(irs, 0), empty(irs, 3)])
    assert checker.enable is True
    irs = [mov(), wtg(ddr()), wtg()]
    same(run(EmptyWtgChecker(), irs), [empty(irs, 2)])
    # Once enabled, a program without DDR playback is reported too.
    irs = [wtg(), mov()]
    same(run(checker, irs), [empty(irs, 0)])


def test_ddr_checker_failures():
    bad = wtg()
    bad.ir_sub = None
    with pytest.raises(TypeError):
        EmptyWtgChecker().check_ir([bad])
    # A sequence is read twice.
    irs = (ddr(), wtg(ddr()))
    out, error = EmptyWtgChecker().check_ir(irs)
    assert out is irs and error == []
