"""IR checkers: the timing-window rule (OverlapChecker, check_overlap_time,
check_limit), count_nops, ir_calculate_time and check_wait_time."""
from fractions import Fraction

import numpy as np
import pytest

from velkdriver.orvane import _checkers, _ir
from velkdriver.orvane._checkers import OverlapChecker
from velkdriver.orvane._errors import TimingError

from test_checkers import (
    KERNEL, capture, delay, mov, nop, play, record, rst, same, wait, wtg,
)

MSG = "Instructions can not arrange"


def placeholder():
    """A marker of no tested family: plain, wait_time 3, overhead 1."""
    return _ir.IRPlaceholder(kernel=KERNEL)


def trigger(wait_time):
    """An OverlapIR whose wait_time can be set."""
    ir = _ir.IRTrigger("S2", kernel=KERNEL)
    ir.wait_time = wait_time
    return ir


def costed(base, wait_time, overhead=0):
    """An IR of a user subclass of `base` with the given costs."""
    cls = type("User" + base.__name__, (base,), {
        "wait_time": property(lambda self: self._wt),
        "overhead": property(lambda self: self._oh),
    })
    ir = cls(kernel=KERNEL)
    ir._wt, ir._oh = wait_time, overhead
    return ir


def overlap_records(irs):
    out, error = OverlapChecker().check_ir(irs)
    assert out == irs and out is not irs
    return error


def expect_at(irs, positions, body=None):
    """Records of the window rule at `positions` of `irs` (or of `body`)."""
    where = irs if body is None else body
    return [record(MSG, where[k - 1], where[k], where[k + 1] if k + 1 < len(where) else None,
                   TimingError) for k in positions]


# Each case: (list, positions reported in the top-level list).
WINDOW_CASES = {
    "single IR": ([wait(0)], []),
    "opener last": ([mov(), wait(0)], []),
    "timed after opener, overhead over the window": ([wait(1), play()], [1]),
    "timed after opener, overhead fills the window": ([wait(2), play()], []),
    "plain sum plus timed overhead fits exactly": ([wait(4), mov(), mov(), play()], []),
    "plain sum plus timed overhead overruns": ([wait(3), mov(), mov(), play()], [3]),
    "nop and placeholder count": ([wait(5), nop(), placeholder(), capture()], []),
    "nop and placeholder overrun": ([wait(4), nop(), placeholder(), capture()], [3]),
    "delay not last fits": ([wait(10), delay(8), mov()], []),
    "delay not last overruns": ([wait(9), delay(8), mov()], [1]),
    "delay last never compared": ([wait(0), delay(1000)], []),
    "only plain IRs to the end": ([wait(0), mov(), mov(), placeholder()], []),
    "overlap last compared": ([wait(7), rst()], [1]),
    "overlap fits": ([wait(8), rst(), mov()], []),
    "zero window, delay": ([wait(0), delay(0), mov()], [1]),
    "zero window, timed of zero cost": ([wait(0), wait(5)], []),
    "zero window, timed of positive cost": ([wait(0), capture()], [1]),
    "zero window, overlap of zero cost": ([wait(0), trigger(0), mov()], []),
    "zero window, overlap of positive cost": ([wait(0), trigger(1), mov()], [1]),
    "second opener opens its own window": ([wait(5), wait(0), capture()], [2]),
    "delay never opens a window": ([delay(0), capture(), mov()], []),
    "one record per opener, by opener position": (
        [wait(0), rst(), play(), mov(), mov(), rst()], [1, 5]),
    "UnfixIR counts as plain with its own wait_time": (
        [wait(22), wtg(mov(), mov()), play()], []),
    "UnfixIR wait_time overruns": ([wait(21), wtg(), play()], [2]),
    "negative window": ([costed(_ir.FixIR, 1, 3), costed(_ir.FixIR, 5, 0)], [1]),
}


@pytest.mark.parametrize("irs, positions", WINDOW_CASES.values(), ids=WINDOW_CASES.keys())
def test_window_rule(irs, positions):
    same(overlap_records(irs), expect_at(irs, positions))
    error = []
    assert _checkers.check_overlap_time(irs, error) is error
    same(error, expect_at(irs, positions))


def test_bodies_are_scanned_as_lists_of_their_own():
    inner = wtg(capture())                         # a body inside a body: never scanned
    inner.ir_sub[:0] = [wait(0)]
    body1 = [mov(), wait(0), capture(), inner]     # capture overruns at body position 2
    body2 = [mov(), wait(0)]                       # opener last in its body: no record
    irs = [wait(0), rst(), wtg(*body1), wtg(*body2), capture(), mov()]
    error = overlap_records(irs)
    expected = (expect_at(irs, [1]) + expect_at(irs, [2], body1))
    same(error, expected)


def test_costs_are_summed_as_read():
    F = Fraction
    irs = [costed(_ir.FixIR, 3.5, 1.0), costed(_ir.PreIR, 1.25), costed(_ir.PreIR, 1.25),
           costed(_ir.OverlapIR, 0.0)]
    assert overlap_records(irs) == []
    irs[3]._wt = 0.1
    same(overlap_records(irs), expect_at(irs, [3]))
    irs = [costed(_ir.FixIR, F(7, 3), F(1, 3)), costed(_ir.PreIR, F(2, 3)),
           costed(_ir.FixIR, 9, F(4, 3))]
    assert overlap_records(irs) == []
    irs[2]._oh = F(4, 3) + F(1, 10**30)
    same(overlap_records(irs), expect_at(irs, [2]))
    big = 2 ** 80
    irs = [costed(_ir.FixIR, big, 0), costed(_ir.PreIR, big - 2), costed(_ir.FixIR, 0, 2)]
    assert overlap_records(irs) == []
    irs[2]._oh = 3
    same(overlap_records(irs), expect_at(irs, [2]))


def test_costs_are_read_in_rule_order():
    reads = []

    def traced(base, wait_time, overhead, name):
        cls = type(name, (base,), {
            "wait_time": property(lambda self: reads.append((name, "wait_time")) or wait_time),
            "overhead": property(lambda self: reads.append((name, "overhead")) or overhead),
        })
        return cls(kernel=KERNEL)

    class UserDelay(_ir.IRDelay):
        wait_time = property(lambda self: reads.append(("D", "wait_time")) or 1)
        overhead = property(lambda self: reads.append(("D", "overhead")) or 1)

    d = UserDelay(0)
    irs = [traced(_ir.FixIR, 10, 1, "F"), traced(_ir.PreIR, 1, 1, "P"), d, traced(_ir.PreIR, 1, 1, "Q")]
    _checkers.check_limit(0, irs, [])
    assert reads == [("F", "wait_time"), ("F", "overhead"), ("P", "wait_time"),
                     ("D", "wait_time"), ("D", "overhead")]
    reads.clear()
    _checkers.check_limit(0, [irs[0], irs[1], d], [])
    assert reads == [("F", "wait_time"), ("F", "overhead"), ("P", "wait_time")]


def test_check_limit_directly():
    irs = [mov(), wait(1), play(), mov()]
    error = []
    assert _checkers.check_limit(1, irs, error) is error
    same(error, expect_at(irs, [2]))
    assert _checkers.check_limit(0, [wait(0)], []) == []
    assert _checkers.check_limit(index=0, ir_list=[wait(0), delay(1), mov()], error=[]) != []
    with pytest.raises(IndexError):
        _checkers.check_limit(4, irs, [])


@pytest.mark.parametrize("irs, exc", [
    ([wait(5), _ir.IRDelay(1e-6), mov()], AttributeError),  # a delay without a kernel
    ([wait(5), None, capture()], AttributeError),           # no IR: has no wait_time
    ([wtg(), wait(0)], None),
])
def test_failures_pass_through(irs, exc):
    if exc is None:
        irs[0].ir_sub = (wait(0), capture())
        with pytest.raises(TypeError, match="'ir_list'"):
            OverlapChecker().check_ir(irs)
    else:
        with pytest.raises(exc):
            OverlapChecker().check_ir(irs)


def test_records_before_a_failure_stay_in_the_callers_list():
    error = []
    with pytest.raises(AttributeError):
        _checkers.check_overlap_time([wait(0), capture(), wait(5), _ir.IRDelay(1e-6), mov()], error)
    assert len(error) == 1


# ---------------------------------------------------------------------------
# count_nops


@pytest.mark.parametrize("start, irs, count", [
    (0, [mov(), mov()], 1),
    (1, [mov(), mov()], 1),
    (5, [mov()], 1),
    (0, [mov(), nop(), nop(), nop(), play()], 4),
    (0, [mov()] + [nop() for _ in range(150)], 101),
    (100, [mov()] + [nop() for _ in range(150)], 51),
    (0, [mov(), nop(), delay(1), nop()], 2),
    (0, (mov(), nop(), nop()), 3),
    (np.int64(0), [mov(), nop()], 2),
    (0, [mov(), type("MyNop", (_ir.IRNop,), {})()], 2),
])
def test_count_nops(start, irs, count):
    assert _checkers.count_nops(start, irs) == count
    assert _checkers.count_nops(start_index=start, IR_list=irs) == count


def test_count_nops_follows_indexing_rules():
    with pytest.raises(TypeError):
        _checkers.count_nops(0.0, [mov(), nop()])
    assert _checkers.count_nops(0.0, [mov()]) == 1      # nothing to index
    with pytest.raises(TypeError):
        _checkers.count_nops(0, None)


# ---------------------------------------------------------------------------
# ir_calculate_time


@pytest.mark.parametrize("irs, cycles", [
    ([play(cycles=2), delay(25), mov()], 30),
    ([delay(3), delay(25), mov()], 30),
    ([play(cycles=2), nop(), nop(), nop(), mov()], 4),
    ([play(cycles=2), mov()], 1),
    ([mov(), delay(25)], 1),
    ([mov(), nop(), mov()], 2),
    ([wtg(), nop(), mov()], 2),
    ([rst(), nop(), nop(), mov()], 3),
    ([nop(), nop(), mov()], 0),
    ([placeholder(), nop(), mov()], 0),
    ([None, nop(), mov()], 0),
])
def test_ir_calculate_time(irs, cycles):
    assert _checkers.ir_calculate_time(0, irs) == cycles
    assert _checkers.ir_calculate_time(index=0.5, IR_list=irs) == cycles


@pytest.mark.parametrize("index, irs", [
    (1, [mov(), mov()]), (0, [mov()]), (5, [mov()]), (0, []), (-1, []),
])
def test_ir_calculate_time_refuses_the_last_position(index, irs):
    with pytest.raises(IndexError, match="^Index out of bounds$"):
        _checkers.ir_calculate_time(index, irs)


def test_ir_calculate_time_delay_failure_passes_through():
    with pytest.raises(AttributeError):
        _checkers.ir_calculate_time(0, [play(cycles=2), _ir.IRDelay(1e-6)])


# ---------------------------------------------------------------------------
# check_wait_time

WAIT_MSG = "instructions can not arrange"


def waittrig_head(irhead):
    ir = _ir.IRWaitTrig(kernel=KERNEL)
    ir.irhead = irhead
    return ir


@pytest.mark.parametrize("irs, positions", [
    ([], []),
    ([mov(), nop()], []),
    ([play(cycles=2), mov(), nop()], [0]),
    ([capture(), delay(0), nop()], []),
    ([wtg(), nop()], []),
    ([waittrig_head(3), nop()], [0]),
    ([waittrig_head(3), nop(), nop()], []),
    ([placeholder(), nop()], [0]),
    ([nop(), nop()], []),
])
def test_check_wait_time(irs, positions):
    error = []
    assert _checkers.check_wait_time(irs, error) is error
    same(error, [record(WAIT_MSG, irs[k - 1] if k else None, irs[k],
                        irs[k + 1] if k + 1 < len(irs) else None, TimingError) for k in positions])


def test_check_wait_time_refuses_a_last_ir_other_than_nop():
    with pytest.raises(IndexError, match="Index out of bounds"):
        _checkers.check_wait_time([mov(), mov()], [])
