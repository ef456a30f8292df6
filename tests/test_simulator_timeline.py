"""The lazy output timeline: slicing, the span cache, index errors and their
messages, and the cache kept true to the public dict."""
import os
import textwrap

import numpy as np
import pytest

from velkdriver.orvane._simulator import WaveTimingWrapper, _rebuild_slice_str


class Action:
    """An action as the wrapper reads it; counts its sim_data() calls."""

    def __init__(self, data):
        self.data = np.asarray(data, dtype=float)
        self.duration = len(self.data)
        self.pulls = 0

    def sim_data(self):
        self.pulls += 1
        return self.data


def actions(*lengths):
    """Actions of the given lengths, each with samples of its own."""
    return [Action(np.arange(n) + 1000.0 * i) for i, n in enumerate(lengths)]


def timeline(acts):
    return np.concatenate([a.data for a in acts])


@pytest.fixture
def example():
    """The worked example: A of 40 samples, a zero-length action, B of 100."""
    acts = actions(40, 0, 100)
    return WaveTimingWrapper(iter(acts)), acts


# ---------------------------------------------------------------------------
# Pulling and stitching


def test_worked_example(example):
    w, (a, z, b) = example
    assert (w.wave_cache, w.wave_pointer) == ({}, 0)

    r = w[10:30]
    assert np.array_equal(r, a.data[10:30]) and r.base is a.data
    assert (a.pulls, z.pulls, b.pulls, w.wave_pointer) == (1, 0, 0, 40)

    r = w[30:90:2]
    assert np.array_equal(r, np.hstack([a.data[30:], b.data[:50]])[::2]) and len(r) == 30
    assert not np.shares_memory(r, a.data) and not np.shares_memory(r, b.data)
    assert (z.pulls, b.pulls, w.wave_pointer) == (1, 1, 140)

    assert np.array_equal(w[0:140], timeline([a, b]))
    assert (a.pulls, b.pulls) == (1, 1)  # served from the cache

    r = w[100:200]
    assert r.dtype == np.float64 and r.shape == (0,)
    assert list(w.wave_cache) == [(0, 40), (40, 140)]
    assert w.wave_cache[(0, 40)] is a.data and w.wave_cache[(40, 140)] is b.data


SLICES = [
    # (start, stop, step), over actions of 40, 0, 100, 7 samples (147 in all)
    (10, 30, None), (30, 90, 2), (0, 147, None), (0, 147, 5), (40, 140, 3), (39, 41, None),
    (0, 40, None), (40, 41, None), (None, 50, None), (146, 147, None), (5, 5, None),
    (1, 140, 200),
]


@pytest.mark.parametrize("start, stop, step", SLICES)
def test_slices_match_the_whole_timeline(start, stop, step):
    acts = actions(40, 0, 100, 7)
    w = WaveTimingWrapper(iter(acts))
    expected = timeline(acts)[start:stop:step]
    got = w[start:stop:step]
    assert np.array_equal(got, expected) and got.dtype == np.float64
    assert np.array_equal(w[start:stop:step], expected)  # again, from the cache


@pytest.mark.parametrize("index, pulled, pointer", [
    (slice(0, 0), 1, 40),          # an empty range still pulls once
    (slice(-5, 10), 1, 40),        # a negative start: nothing, after the pull up to the stop
    (slice(100, 200), 4, 147),     # past the end: nothing, and the source is exhausted
    (slice(140, 148), 4, 147),
    (slice(30, 10), 1, 40),        # start after stop
])
def test_ranges_without_samples_give_an_empty_float_array(index, pulled, pointer):
    acts = actions(40, 0, 100, 7)
    w = WaveTimingWrapper(iter(acts))
    r = w[index]
    assert r.dtype == np.float64 and r.shape == (0,)
    assert sum(a.pulls for a in acts) == pulled and w.wave_pointer == pointer


def test_a_request_inside_one_span_is_a_view_of_the_cached_array(example):
    w, (a, z, b) = example
    w[0:140]
    for r, base, offset in ((w[5:10], a.data, 5), (w[40:140:10], b.data, 0), (w[100:140], b.data, 60)):
        assert np.shares_memory(r, base)
        r[0] = -1
        assert base[offset] == -1


def test_each_request_continues_the_pull_and_pulls_at_least_once(example):
    w, (a, z, b) = example
    w[0:40]
    assert (a.pulls, z.pulls, b.pulls, w.wave_pointer) == (1, 0, 0, 40)
    w[0:40]  # cached: nothing pulled
    assert (z.pulls, b.pulls) == (0, 0)
    w[40:41]  # pulls the zero-length action, which stores nothing, then B
    assert (z.pulls, b.pulls, list(w.wave_cache)) == (1, 1, [(0, 40), (40, 140)])


def test_exhausted_source_serves_from_the_cache():
    acts = actions(10)
    w = WaveTimingWrapper(iter(acts))
    assert w[0:20].shape == (0,)
    assert np.array_equal(w[0:10], acts[0].data) and acts[0].pulls == 1


def test_arrays_of_other_types_are_kept_and_joined_as_numpy_joins_them():
    class Ints(Action):
        def __init__(self, data, dtype):
            super().__init__(data)
            self.data = self.data.astype(dtype)

    acts = [Ints(np.arange(4), np.int16), Ints(np.arange(3), np.int16), Ints(np.arange(5), np.int64)]
    w = WaveTimingWrapper(iter(acts))
    assert w[0:2].dtype == np.int16
    same = w[2:6]
    assert same.dtype == np.int16 and list(same) == [2, 3, 0, 1]
    mixed = w[5:9]
    assert mixed.dtype == np.int64 and list(mixed) == [1, 2, 0, 1]
    # non-contiguous arrays are read with their strides
    strided = Action(np.arange(20.0)[::2])
    w = WaveTimingWrapper(iter([strided, Action([7.0, 8.0])]))
    assert list(w[8:12]) == [16.0, 18.0, 7.0, 8.0]


def test_sources_of_any_iterable_kind():
    acts = actions(3, 4)
    w = WaveTimingWrapper(a for a in acts)
    assert list(w[2:5]) == [2.0, 1000.0, 1001.0]


# ---------------------------------------------------------------------------
# Index checks and their messages

MESSAGES = [
    ((slice(0, 10), slice(2, 3)),
     'Multiple index "xxx[x:x, x:x]" parameters are not supported. current index: [0:10, 2:3]'),
    ((slice(1, None), slice(None, 5), slice(None, None, 2)),
     'Multiple index "xxx[x:x, x:x]" parameters are not supported. current index: [1:, :5, ::2]'),
    (5, 'Integer index "xxx[x]" parameters are not supported. current index: [5]'),
    (2.5, 'Integer index "xxx[x]" parameters are not supported. current index: [2.5]'),
    (True, 'Integer index "xxx[x]" parameters are not supported. current index: [True]'),
    (np.int64(3), 'Integer index "xxx[x]" parameters are not supported. current index: [3]'),
    (np.float32(0.5), 'Integer index "xxx[x]" parameters are not supported. current index: [0.5]'),
    (slice(None), 'Index "xxx[:]" parameters are not supported. current index: [:]'),
    (slice(None, None, 2), 'Index "xxx[:]" parameters are not supported. current index: [::2]'),
    (slice(None, None, -1), 'Index "xxx[:]" parameters are not supported. current index: [::-1]'),
    (slice(0, 10, -1), "Invalid step: -1. current index: [0:10:-1]"),
    (slice(0, 10, 0), "Invalid step: 0. current index: [0:10:0]"),
    (slice(None, 10, -2.5), "Invalid step: -2.5. current index: [:10:-2.5]"),
]


@pytest.mark.parametrize("index, message", MESSAGES)
def test_unsupported_indexes_are_refused_before_anything_is_pulled(index, message):
    acts = actions(10)
    w = WaveTimingWrapper(iter(acts))
    with pytest.raises(ValueError) as info:
        w[index]
    assert str(info.value) == message
    assert acts[0].pulls == 0 and w.wave_pointer == 0 and w.wave_cache == {}


@pytest.mark.parametrize("index, exc, match", [
    # an open stop has no end of the timeline to read to
    (slice(10, None), TypeError, r'Open stop "xxx\[x:\]" parameters are not supported. '
                                 r"current index: \[10:\]"),
    (slice(10, None, 2), TypeError, r"current index: \[10::2\]"),
    (slice(0.5, 10), TypeError, "slice indices must be integers"),
    (slice(0, "10"), TypeError, "slice indices must be integers"),
    (slice(0, 10, 1.5), TypeError, "slice indices must be integers"),
    (slice(0, 10, "a"), TypeError, "'<=' not supported"),
    ("text", AttributeError, "'str' object has no attribute 'start'"),
    (np.arange(3), AttributeError, "'numpy.ndarray' object has no attribute 'start'"),
])
def test_bounds_that_are_not_integers_fail_before_anything_is_pulled(index, exc, match):
    acts = actions(10)
    w = WaveTimingWrapper(iter(acts))
    with pytest.raises(exc, match=match):
        w[index]
    assert acts[0].pulls == 0


def test_a_tuple_holding_other_indexes_still_gets_the_multiple_index_error():
    w = WaveTimingWrapper(iter([]))
    with pytest.raises(ValueError, match=r"current index: \[1, 2:3\]$"):
        w[1, 2:3]


def test_index_objects_are_read_through_start_stop_and_step():
    class Range:
        start, stop, step = 2, 6, 2

    acts = actions(10)
    assert list(WaveTimingWrapper(iter(acts))[Range()]) == [2.0, 4.0]


@pytest.mark.parametrize("slices, text", [
    ((slice(0, 10), slice(2, 3)), "[0:10, 2:3]"),
    ((slice(1, None),), "[1:]"),
    ((slice(None, 5),), "[:5]"),
    ((slice(None, None),), "[:]"),       # "::" loses one colon only
    ((slice(None, None, 2),), "[::2]"),
    ((slice(0, 10, -1),), "[0:10:-1]"),
    ((slice("a", 2.5, None),), "[a:2.5]"),
    ((), "[]"),
])
def test_rebuild_slice_str(slices, text):
    assert _rebuild_slice_str(slices) == text


# ---------------------------------------------------------------------------
# Failures while pulling


class Failing(Action):
    def __init__(self, data, where):
        super().__init__(data)
        self.where, self.armed = where, True

    def sim_data(self):
        if self.where == "sim_data" and self.armed:
            self.armed = False
            raise RuntimeError("no samples")
        return super().sim_data()

    @property
    def duration(self):
        if self.where == "duration" and self.armed:
            self.armed = False
            raise RuntimeError("no duration")
        return len(self.data)

    @duration.setter
    def duration(self, value):
        pass


class Resumable:
    """A source that goes on after an error of one of its actions."""

    def __init__(self, acts):
        self.acts = list(acts)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.acts:
            raise StopIteration
        return self.acts.pop(0)


@pytest.mark.parametrize("where", ["sim_data", "duration"])
def test_a_failing_pull_leaves_the_pointer_at_the_end_of_the_stored_spans(where):
    a, b = actions(40, 100)
    bad = Failing(np.arange(30.0), where)
    after = Action(np.arange(5.0))
    w = WaveTimingWrapper(Resumable([a, b, bad, after]))
    with pytest.raises(RuntimeError):
        w[0:1000]
    assert list(w.wave_cache) == [(0, 40), (40, 140)] and w.wave_pointer == 140
    # the source goes on after the failed action: new spans follow the stored ones
    assert np.array_equal(w[140:145], after.data)
    assert list(w.wave_cache) == [(0, 40), (40, 140), (140, 145)] and w.wave_pointer == 145
    assert np.array_equal(w[130:145], np.hstack([b.data[90:], after.data]))


def test_an_error_of_the_source_propagates_unchanged():
    def source():
        yield from actions(10)
        raise LookupError("source failed")

    w = WaveTimingWrapper(source())
    with pytest.raises(LookupError, match="source failed"):
        w[0:20]
    assert w.wave_pointer == 10 and w[0:20].shape == (0,)


# ---------------------------------------------------------------------------
# The public cache dict stays the truth


def pulled(*lengths):
    acts = actions(*lengths)
    w = WaveTimingWrapper(iter(acts))
    w[0:sum(lengths)]
    return w, acts


def test_a_replaced_value_is_read_from_the_dict():
    w, (a, b) = pulled(40, 100)
    w.wave_cache[(0, 40)] = np.full(40, 5.0)
    assert list(w[0:3]) == [5.0] * 3
    assert list(w[38:42]) == [5.0, 5.0, 1000.0, 1001.0]


def test_a_replaced_dict_is_read_from_scratch():
    w, (a, b) = pulled(40, 100)
    w.wave_cache = {(0, 5): np.arange(5.0) + 50}
    assert list(w[1:3]) == [51.0, 52.0]
    assert w[10:20].shape == (0,)  # the source is exhausted: nothing there now


def test_removed_and_added_spans_are_seen():
    w, (a, b) = pulled(40, 100)
    del w.wave_cache[(0, 40)]
    assert w[0:10].shape == (0,)
    w.wave_cache[(1000, 1010)] = np.arange(10.0)  # same size as before the removal
    assert list(w[1002:1004]) == [2.0, 3.0]
    w.wave_cache.clear()
    assert w[40:50].shape == (0,)


def test_a_cache_of_any_mapping_kind():
    import collections
    w = WaveTimingWrapper(iter(actions(4)))
    w.wave_cache = collections.UserDict({(0, 3): np.arange(3.0), (3, 5): np.arange(2.0) + 10})
    assert list(w[1:5]) == [1.0, 2.0, 10.0, 11.0]


def test_from_cache_returns_none_when_an_end_is_missing():
    w, (a, b) = pulled(40, 100)
    assert w._from_cache(0, 141) is None and w._from_cache(-1, 10) is None
    r = w._from_cache(10, 20)
    assert r.base is a.data and list(r) == list(range(10, 20))


def test_a_subclass_lookup_is_called_through_the_instance():
    class Logged(WaveTimingWrapper):
        calls = []

        def _from_cache(self, start, stop):
            self.calls.append((start, stop))
            return super()._from_cache(start, stop)

    acts = actions(10, 10)
    w = Logged(iter(acts))
    assert list(w[8:12:2]) == [8.0, 1000.0]
    assert Logged.calls == [(8, 12), (8, 12)]
    assert list(w[:3]) == [0.0, 1.0, 2.0] and Logged.calls[-1] == (0, 3)


def test_a_dropped_wrapper_releases_its_samples():
    import gc
    import weakref

    class Fresh:
        duration = 8

        def sim_data(self):
            return np.arange(8.0)

    w = WaveTimingWrapper(Fresh() for _ in range(3))
    assert list(w[6:10]) == [6.0, 7.0, 0.0, 1.0]
    kept = [weakref.ref(a) for a in w.wave_cache.values()]
    del w
    gc.collect()
    assert all(ref() is None for ref in kept)


def test_state_stays_in_the_instance_dict():
    w, _ = pulled(3)
    assert set(vars(w)) == {"iter", "wave_cache", "wave_pointer"}


# ---------------------------------------------------------------------------
# Running out of memory

# The child caps its address space a little above what it uses, then runs out
# of memory in native code; the error must be the interpreter's own plain
# MemoryError, with no text of the native library's.
_CAPPED = """
    import os
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import resource
    import numpy as np
    from velkdriver.orvane._ir import IRJumpImmNormal, IRPlaceholder, SimulationIR
    from velkdriver.orvane._simulator import FakeVELKCCore, WaveTimingWrapper

    class One(SimulationIR):
        duration = 1
        samples = np.zeros(1)

        def sim_data(self):
            return self.samples

    class Wide(float):
        def __format__(self, spec):
            return TEXT

    def run():
        if CASE == "timeline":  # an endless program pulled toward a far stop
            mark = IRPlaceholder()
            core = FakeVELKCCore(None)
            core.reset([mark, One(), IRJumpImmNormal(mark)])
            WaveTimingWrapper(core.run())[0:10**15]
        else:  # an index whose text is longer than the memory left
            WaveTimingWrapper(iter([]))[Wide(1.0)]

    TEXT = "x" * (200 << 20) if CASE == "index text" else ""  # made before the cap
    try:  # the C++ runtime makes its per-thread state at a thread's first error
        WaveTimingWrapper(iter([]))[0]
    except ValueError:
        pass
    with open("/proc/self/status") as status:
        used = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) << 10
    capped = (used + (CAP << 20), resource.RLIM_INFINITY)
    unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
    got = None
    try:
        resource.setrlimit(resource.RLIMIT_AS, capped)
        try:
            run()
        finally:  # the interpreter has room again for what follows
            resource.setrlimit(resource.RLIMIT_AS, unlimited)
    except MemoryError as e:
        got = e
    print(type(got).__name__, got.args)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs Linux process status")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's own memory does not fit a cap")
@pytest.mark.parametrize("case, cap", [  # MiB left: the allocation that fails differs
    ("timeline", 90), ("timeline", 100), ("timeline", 128), ("index text", 160)])
def test_running_out_of_memory_is_a_plain_memory_error(run_python, case, cap):
    out = run_python(f"CASE, CAP = {case!r}, {cap}\n" + textwrap.dedent(_CAPPED))
    assert out.splitlines()[-1] == "MemoryError ()"
