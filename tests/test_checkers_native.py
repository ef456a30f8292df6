"""IR checkers: the native walks against the Python-level protocol.

The checkers read the module's own unmodified IRs natively.  Here the same
random programs are checked three ways: as built, with every IR moved to a
trivial user subclass, and with the IR classes patched; all three must give
exactly the records of a plain-Python statement of the rules below.
"""
import random

import numpy as np
import pytest

from velkdriver.orvane import _checkers, _ir
from velkdriver.orvane._errors import CaptureError, PlayError, TimingError
from velkdriver.orvane._ir import (
    FixIR, IRBase, IRCapture, IRDelay, IREnvelope, IRFrame, IRFrameRst, IRNop, IRPlayImm,
    IRProt, IRWait, IRWaitTrig, IRWaveform, LoadDDRIR, OverlapIR, UnfixIR,
)

from test_checkers import KERNEL, capture, mov, nop, play, same, wait

# ---------------------------------------------------------------------------
# The rules in plain Python


def ref_append(index, where, error, msg, cls, code="0x1000"):
    n = len(where)
    if index < n:
        error.append([msg, where[index - 1] if index else None, where[index],
                      where[index + 1] if index + 1 < n else None, cls, code])
    return error


def ref_check_limit(index, irs, error):
    msg = "Instructions can not arrange"
    window = irs[index].wait_time - irs[index].overhead
    total, i = 0, 0
    if len(irs) == 1:
        return error
    while index + i + 1 < len(irs):
        k = index + i + 1
        x = irs[k]
        last = k == len(irs) - 1
        if isinstance(x, IRDelay):
            if not last:
                total = total + (x.wait_time + x.overhead)
                if total > window:
                    ref_append(k, irs, error, msg, TimingError)
            return error
        if isinstance(x, FixIR):
            if total + x.overhead > window:
                ref_append(k, irs, error, msg, TimingError)
            return error
        if isinstance(x, OverlapIR):
            if total + x.wait_time > window:
                ref_append(k, irs, error, msg, TimingError)
            return error
        if last:
            return error
        total = total + x.wait_time
        i += 1
    return error


def ref_windows(irs, error):
    for p, opener in enumerate(irs):
        if isinstance(opener, FixIR) and not isinstance(opener, IRDelay):
            error = ref_check_limit(p, irs, error)
    return error


def with_bodies(irs):
    """(where, position, IR) of the top-level list and of each top-level body;
    where() is the list a record names, read when the record is made."""
    for i, ir in enumerate(irs):
        yield (lambda: irs), i, ir
        if isinstance(ir, UnfixIR):
            for j, sub in enumerate(ir.ir_sub):
                yield (lambda owner=ir: owner.ir_sub), j, sub


def over(value, limit):
    return value > limit or value < -limit


def ref_overlap(irs):
    checked = list(irs)
    error = ref_windows(checked, [])
    for ir in irs:
        if isinstance(ir, UnfixIR):
            ref_windows(ir.ir_sub, error)
    return error


def ref_check_ply(irs, index, error):
    if over(irs[index].amp, 32767):
        ref_append(index, irs, error, "Play-Wave has a playback amplitude of more than 1", PlayError)
    if int(irs[index].wait_time - irs[index].overhead) < 2:
        ref_append(index, irs, error, "The play-wave length is less than 2", PlayError)
    return error


def ref_ply(irs):
    error = []
    for i, ir in enumerate(irs):
        if isinstance(ir, IRPlayImm):
            ref_check_ply(irs, i, error)
        elif isinstance(ir, UnfixIR):
            for j, sub in enumerate(ir.ir_sub):
                if isinstance(sub, IRPlayImm):
                    ref_check_ply(ir.ir_sub, j, error)
    return error


def ref_envelope(irs):
    error, total = [], 0
    for i, ir in enumerate(irs):
        if isinstance(ir, IREnvelope):
            total += len(irs[i])
            if (abs(irs[i].envelope) > 1).any():
                ref_append(i, irs, error, "Envelope amplitude is more than 1", PlayError)
    if total > 131072:
        ref_append(0 if len(irs) == 1 else 1, irs, error,
                   "The total length of the envelope is more than 131072 points", PlayError)
    return error


def ref_prot(irs):
    error = []
    for where, i, ir in with_bodies(irs):
        if isinstance(ir, IRProt):
            for part in ("rotation_real", "rotation_imag"):
                if over(getattr(ir, part), 32768):
                    ref_append(i, where(), error, "Rotation factor exceed 1", PlayError)
    return error


def ref_capi(irs):
    error = []
    for where, i, ir in with_bodies(irs):
        if isinstance(ir, IRCapture) and round(ir.acq_width * 1e9) % 16 != 0:
            ref_append(i, where(), error, "capi acq_time is not divisible", CaptureError)
    return error


def ref_judge(irs, index, error, before, test, msg, code):
    if test(irs[index], before):
        ref_append(index, irs, error, msg, TimingError, code)
    if isinstance(irs[index], IRBase) and not isinstance(irs[index], (IRNop, IRDelay)):
        before = irs[index]
    return error, before


def ref_previous(irs, test, msg, code):
    error, before = [], []
    for i, ir in enumerate(irs):
        error, before = ref_judge(irs, i, error, before, test, msg, code)
        if isinstance(ir, UnfixIR):
            for j, _ in enumerate(ir.ir_sub):
                error, before = ref_judge(ir.ir_sub, j, error, before, test, msg, code)
    return error


def ref_two_capi(irs):
    return ref_previous(irs, lambda ir, before: isinstance(ir, IRCapture) and
                        isinstance(before, IRCapture), "Two consecutive capture is forbidden",
                        "0x1001")


def ref_drst(irs):
    return ref_previous(irs, lambda ir, before: isinstance(ir, IRFrameRst) and
                        not isinstance(before, (IRWaitTrig, IRWait)), "drst position is wrong",
                        "0x1000")


def ref_fmsi(irs):
    error = []
    for where, i, ir in with_bodies(irs):
        if isinstance(ir, IRFrame) and over(ir.freq, 1e10):
            ref_append(i, where(), error, "Additional frequencies exceed 10GHz", PlayError)
    return error


def ref_waveform(irs):
    error = []
    for i, ir in enumerate(irs):
        if isinstance(ir, IRWaveform) and len(ir.wave) != 2:
            ref_append(i, irs, error, "dimensions of Probe waveform is should be [freq, points]",
                       PlayError)
    return error


def ref_number(irs):
    count = 0
    for i, ir in enumerate(irs):
        count += isinstance(ir, IRBase)
        if isinstance(ir, UnfixIR):
            count += sum(isinstance(sub, IRBase) for sub in ir.ir_sub)
    error = []
    if count > 20480:
        ref_append(0, irs, error, "The number of instructions exceeds 20K", PlayError)
    return error


def ref_empty_wtg(irs):
    enabled = any(isinstance(ir, LoadDDRIR) for ir in irs)
    error = []
    for i, ir in enumerate(irs):
        if isinstance(ir, IRWaitTrig):
            if any(isinstance(sub, LoadDDRIR) for sub in ir.ir_sub):
                enabled = True
            else:
                ref_append(i, irs, error,
                           "There must be a 'play' between two 'wait_for_trig' statements.",
                           TimingError, "0x2000")
    return error if enabled else []


def ref_wait_time(irs):
    error = []
    for p, ir in enumerate(irs):
        if isinstance(ir, IRNop):
            continue
        t = _checkers.ir_calculate_time(p, irs)
        need = ir.irhead if isinstance(ir, UnfixIR) else ir.overhead
        if not t >= need:
            ref_append(p, irs, error, "instructions can not arrange", TimingError)
    return error


REFERENCE = {
    _checkers.OverlapChecker: ref_overlap, _checkers.PlyChecker: ref_ply,
    _checkers.EnvelopeChecker: ref_envelope, _checkers.ProtChecker: ref_prot,
    _checkers.CapiChecker: ref_capi, _checkers.TwoCapiChecker: ref_two_capi,
    _checkers.DrstChecker: ref_drst, _checkers.FmsiChecker: ref_fmsi,
    _checkers.WaveformChecker: ref_waveform, _checkers.IRNumberChecker: ref_number,
    _checkers.EmptyWtgChecker: ref_empty_wtg,
}

# ---------------------------------------------------------------------------
# Random programs of built-in IRs


def random_ir(rng, depth=0):
    r = rng.random
    kinds = [
        lambda: nop(),
        lambda: mov(),
        lambda: wait(rng.randrange(0, 40)),
        lambda: _ir.IRDelay(rng.randrange(0, 40) * 4e-9, kernel=KERNEL),
        lambda: capture(rng.choice([1.6e-8, 2.4e-8, 3.2e-8, 1e-8, 8.5e-9])),
        lambda: play(rng.choice([1.0, 1.5, -1.5, 0.3]), cycles=rng.choice([None, 1, 2, 3])),
        lambda: _ir.IRFrameRst(kernel=KERNEL),
        lambda: _ir.IREnvelope(np.array([r() * 2.2 - 1.1 for _ in range(rng.randrange(1, 5))]),
                               kernel=KERNEL),
        lambda: _ir.IRProt([0], complex(rng.uniform(-2, 2), rng.uniform(-2, 2)), kernel=KERNEL),
        lambda: _ir.IRFrame(rng.choice([1e9, 2e10, -3e10, 10 ** 10 + 1]), 0, 0, kernel=KERNEL),
        lambda: _ir.IRWaveform(np.zeros((rng.randrange(1, 4), 4))),
        lambda: _ir.IRPlayDDRImm(_ir.IRArbWaveform("w", np.zeros(4)), kernel=KERNEL),
        lambda: _ir.IRPlaceholder(kernel=KERNEL),
        lambda: _ir.IRLoop(2, None, kernel=KERNEL),
        lambda: _ir.IRWaitPoints(rng.randrange(1, 200), kernel=KERNEL),
        lambda: _ir.IRFrameAdd([0], 2e10, 0, kernel=KERNEL),
        lambda: _ir.IRTrigger("S2", kernel=KERNEL),
        lambda: _ir.IRPlaycImm(None, play().envelope, 3.0, 0, 0, 0, kernel=KERNEL),
    ]
    if depth == 0:
        kinds += [lambda: body_of(_ir.IRWaitTrig(kernel=KERNEL), rng),
                  lambda: body_of(_ir.IRJumpImmediate(0), rng)]
    if depth == 1:
        kinds += [lambda: body_of(_ir.IRWaitTrig(kernel=KERNEL), rng, depth=2)]
    return rng.choice(kinds)()


def body_of(ir, rng, depth=1):
    ir.ir_sub.extend(random_ir(rng, depth) for _ in range(rng.randrange(0, 8)))
    return ir


def program(seed, length=120):
    rng = random.Random(seed)
    irs = [random_ir(rng) for _ in range(length)]
    irs.append(nop())  # check_wait_time refuses a last IR other than IRNop
    return irs


def every_ir(irs):
    for ir in irs:
        yield ir
        if isinstance(ir, UnfixIR):
            for sub in ir.ir_sub:
                yield sub
                if isinstance(sub, UnfixIR):
                    yield from sub.ir_sub


def check_all(irs):
    """Every checker's records and check_wait_time's, against the plain-Python rules."""
    for checker, ref in REFERENCE.items():
        out, error = checker().check_ir(irs)
        assert out == irs
        same(error, ref(irs))
    error = _checkers.check_wait_time(irs, [])
    same(error, ref_wait_time(irs))
    return sum(len(checker().check_ir(irs)[1]) for checker in REFERENCE)


SEEDS = range(6)


@pytest.mark.parametrize("seed", SEEDS)
def test_native_walk_matches_the_rules(seed):
    assert check_all(program(seed)) > 0


_SUBCLASSES = {}


def user_subclass(cls):
    if cls not in _SUBCLASSES:
        _SUBCLASSES[cls] = type(cls)("User" + cls.__name__, (cls,), {})
    return _SUBCLASSES[cls]


@pytest.mark.parametrize("seed", SEEDS)
def test_user_subclasses_give_the_same_records(seed):
    irs = program(seed)
    before = {c: c().check_ir(irs)[1] for c in REFERENCE}
    for ir in every_ir(irs):
        ir.__class__ = user_subclass(type(ir))
    for checker, records in before.items():
        same(checker().check_ir(irs)[1], records)
    check_all(irs)


def cost_classes():
    return [c for c in vars(_ir).values()
            if isinstance(c, type) and issubclass(c, IRBase)]


@pytest.mark.parametrize("patch", ["costs", "base"])
@pytest.mark.parametrize("seed", SEEDS[:3])
def test_patched_classes_give_the_same_records(seed, patch, monkeypatch):
    irs = program(seed)
    before = {c: c().check_ir(irs)[1] for c in REFERENCE}
    if patch == "costs":
        # The same getters, but no longer the classes as the module built them.
        for cls in cost_classes():
            for name in ("wait_time", "overhead"):
                if name in vars(cls):
                    old = vars(cls)[name]
                    monkeypatch.setattr(cls, name, property(old.fget, old.fset))
    else:
        monkeypatch.setattr(IRBase, "patched", True, raising=False)
    for checker, records in before.items():
        same(checker().check_ir(irs)[1], records)


def test_overridden_costs_are_read_through_the_override():
    class LongNop(IRNop):
        wait_time = 50

    class ShortPlay(IRPlayImm):
        @property
        def wait_time(self):
            return 6

    p = play(1.0)
    p.__class__ = ShortPlay
    irs = [wait(10), nop(), LongNop(), nop(), p, nop()]
    same(_checkers.OverlapChecker().check_ir(irs)[1],
         [["Instructions can not arrange", irs[3], irs[4], irs[5], TimingError, "0x1000"]])
    assert _checkers.PlyChecker().check_ir(irs)[1] == []   # 6 - 2 cycles: long enough
    check_all(irs)


def test_a_class_patched_during_a_walk_is_read_as_patched(monkeypatch):
    class Patcher(_ir.PreIR):
        @property
        def wait_time(self):
            monkeypatch.setattr(IRNop, "wait_time", property(lambda self: 100))
            return 1

    irs = [wait(10), nop(), Patcher(), nop(), capture(), nop()]
    same(_checkers.OverlapChecker().check_ir(irs)[1],
         [["Instructions can not arrange", irs[3], irs[4], irs[5], TimingError, "0x1000"]])


def test_membership_honours_abc_registration():
    class Foreign:
        acq_width = 1e-8

    IRCapture.register(Foreign)  # cannot be undone: the class stays private to this test
    irs = [mov(), Foreign()]
    same(_checkers.CapiChecker().check_ir(irs)[1],
         [["capi acq_time is not divisible", irs[0], irs[1], None, CaptureError, "0x1000"]])


def test_module_names_are_read_as_bound_at_the_call(monkeypatch):
    class OtherPlayError(Exception):
        pass

    calls = []
    real = _checkers.check_ply

    def spy(ir_list, index, error):
        calls.append(index)
        return real(ir_list, index, error)

    monkeypatch.setattr(_checkers, "PlayError", OtherPlayError)
    monkeypatch.setattr(_checkers, "check_ply", spy)
    irs = [mov(), play(2.0, cycles=2)]
    error = _checkers.PlyChecker().check_ir(irs)[1]
    assert calls == [1]
    assert error[0][4] is OtherPlayError


def test_exceptions_match_the_rules():
    irs = [wait(3), mov(), None, capture(), nop()]
    for checker, ref in REFERENCE.items():
        try:
            expected = ("ok", ref(irs))
        except Exception as e:  # noqa: BLE001
            expected = (type(e), None)
        try:
            got = ("ok", checker().check_ir(irs)[1])
        except Exception as e:  # noqa: BLE001
            got = (type(e), None)
        assert got[0] == expected[0], checker
        if got[0] == "ok":
            same(got[1], expected[1])


def test_lists_changed_during_a_walk():
    class Shrinker(_ir.PreIR):
        """Cuts the list it stands in when its cost is read."""

        def __init__(self, irs):
            super().__init__()
            self.irs = irs

        @property
        def wait_time(self):
            del self.irs[2:]
            return 1

    irs = [wait(5), None, mov(), capture(), nop()]
    irs[1] = Shrinker(irs)
    assert _checkers.check_overlap_time(irs, []) == []
    assert len(irs) == 2
