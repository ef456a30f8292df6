"""Command assembler: state and loading, envelope memory, linking of the drive
and probe queues, memory images and capture queries."""
import copy
import gc
import re
import struct
import uuid

import numpy as np
import pytest

from velkdriver.compiler import cadrel
from velkdriver.compiler.cadrel import (
    Assembler, AssemblyError, QInsCapture, QInsEnd, QInsEnvelop, QInsFrame, QInsIncPhase, QInsJump,
    QInsJumpWithJudge, QInsJumpWithReg, QInsMov, QInsPlayWave, QInsPlayZero, QInsResetF, QInsWait,
    QInsWaitTrig, QNumber, VELKCommand, _ProbeCommand, _QInsPJump, _QInsPTrigDelay, _QInsPWaitTrig,
    orv_config,
)

from test_cadrel_commands import probe_items

# Each test starts from the configuration at load and leaves it so.
pytestmark = pytest.mark.usefixtures("cadrel_config")

DEFAULT_DRIVES = [3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16]


def image_of(queue):
    return b"".join(bytes(c) for c in queue)


def play(tag="p", frame="f", envelop="e", amp=1.0):
    return QInsPlayWave(tag=tag, frame=frame, envelop=envelop, amp=amp, attach_freq=0.0, attach_phase=0.0)


def example(width=2e-6):
    """Frame, trigger wait, a play of an 8,000-sample envelope, a capture and the end."""
    env = QInsEnvelop(tag="e", envelop=np.full(8000, 0.5))
    return [QInsFrame(tag="f", freq=1e8), env, QInsWaitTrig(tag="t"), play(),
            QInsCapture(tag="c", width=width), QInsEnd(tag="end")]


def state(asm, ch=3, probe=1):
    """What a load of one drive channel may change, as comparable values."""
    return (
        asm.raw_cmdq[ch], copy.deepcopy(asm.capture_count[probe]), copy.deepcopy(asm.capture_points[probe]),
        asm.envelop_symbol[ch], asm.frame_symbol[ch], asm.drive_cmdq[ch], asm.probe_cmdq[probe],
        asm.drive_symbol[ch], asm.probe_symbol[probe], asm.envelop_cache[ch].tobytes(),
    )


# ---------------------------------------------------------------------------
# State and loading


def test_construction_with_the_default_map():
    asm = Assembler()
    assert asm.ch_map == {1: [3, 4, 5, 6, 7, 8], 2: [11, 12, 13, 14, 15, 16]}
    assert list(vars(asm)) == [
        "ch_map", "ad_delay", "da_delay", "capture_count", "capture_points", "drive2probe", "raw_cmdq",
        "probe_cmdq", "drive_cmdq", "envelop_cache", "frame_symbol", "envelop_symbol", "drive_symbol",
        "probe_symbol",
    ]
    assert asm.drive2probe == {ch: 1 if ch < 10 else 2 for ch in DEFAULT_DRIVES}
    for name in ("da_delay", "raw_cmdq", "drive_cmdq", "envelop_cache", "frame_symbol", "envelop_symbol",
                 "drive_symbol"):
        assert list(getattr(asm, name)) == DEFAULT_DRIVES
    for name in ("ad_delay", "capture_count", "capture_points", "probe_cmdq", "probe_symbol"):
        assert list(getattr(asm, name)) == [1, 2]
    memories = list(asm.envelop_cache.values())
    assert all(m.dtype == np.int16 and m.shape == (102400,) and not m.any() for m in memories)
    holders = list(asm.da_delay.values()) + list(asm.ad_delay.values())
    assert all(type(q) is QNumber and q.value == 0 for q in holders)
    assert len({id(x) for x in holders + memories + list(asm.drive_cmdq.values())}) == 12 * 3 + 2
    assert Assembler().ch_map is not asm.ch_map


def test_construction_with_a_custom_map():
    mapping = {"a": [1, 2], "b": [2, 5], "c": []}
    orv_config("envelope_cache", 1000)
    asm = Assembler(mapping)
    assert asm.ch_map is mapping
    assert asm.drive2probe == {1: "a", 2: "b", 5: "b"}  # the later probe channel owns 2
    assert asm.envelop_cache[5].shape == (500,)
    mapping["d"] = [9]
    mapping["a"].append(7)
    assert 9 not in asm.drive2probe and 7 not in asm.drive_cmdq and "d" not in asm.probe_cmdq
    empty = Assembler({})
    assert empty.drive2probe == {} and empty.probe_cmdq == {}
    with pytest.raises(AssemblyError, match="^OUT channel 3 does not exist$"):
        empty.set_chnl_cmdq(3, [])


@pytest.mark.parametrize("ch", [9, 1, "3"])
def test_loading_an_unknown_channel_changes_nothing(ch):
    asm = Assembler()
    asm.set_chnl_cmdq(3, example())
    before = state(asm)
    with pytest.raises(AssemblyError) as info:
        asm.set_chnl_cmdq(ch, example())
    assert str(info.value) == f"OUT channel {ch} does not exist"
    assert state(asm) == before


def test_load_stores_the_results_of_each_step():
    asm = Assembler()
    cmdq = example()
    kept = list(cmdq)
    asm.set_chnl_cmdq(3, cmdq)
    assert asm.raw_cmdq[3] is cmdq and cmdq == kept and all(a is b for a, b in zip(cmdq, kept))
    assert asm.envelop_symbol[3] == {"e": cmdq[1]} and asm.envelop_symbol[3]["e"] is cmdq[1]
    assert cmdq[1].envelop_slice == slice(0, 16000, 16000)  # the caller's own envelope command
    frame = asm.frame_symbol[3]["f"]
    assert frame == cmdq[0] and frame is not cmdq[0] and frame.frame_idx == 0
    assert [type(c) for c in asm.drive_cmdq[3]] == [QInsFrame, QInsWaitTrig, QInsPlayWave, QInsPlayZero, QInsEnd]
    assert asm.drive_cmdq[3][0] is frame and asm.drive_cmdq[3][1] is not cmdq[2]
    assert asm.drive_symbol[3] == {"f": 0, "t": 1, "p": 2, "c": 3, "end": 4}
    assert [type(c) for c in asm.probe_cmdq[1]] == [
        _QInsPWaitTrig, _QInsPWaitTrig, _QInsPTrigDelay, QInsCapture, _QInsPJump]
    assert asm.probe_symbol[1] == {c.tag: i for i, c in enumerate(asm.probe_cmdq[1])}
    assert asm.drive_cmdq[4] == [] and asm.probe_cmdq[2] == []


def test_frames_are_numbered_in_list_order_on_copies():
    cmdq = [QInsFrame(tag="z", freq=1.0), play(frame="a", envelop="e"), QInsFrame(tag="a", freq=2.0),
            QInsEnvelop(tag="e", envelop=np.zeros(32)), QInsIncPhase(tag="i", phase=0.5, frame="z")]
    asm = Assembler()
    asm.set_chnl_cmdq(3, cmdq)
    assert [asm.frame_symbol[3][t].frame_idx for t in "za"] == [0, 1]
    queue = asm.drive_cmdq[3]
    assert (queue[1].frame_idx, queue[3].frame_idx) == (1, 0)
    assert cmdq[0].frame_idx == cmdq[2].frame_idx == cmdq[1].frame_idx == 0


def test_loading_another_channel_of_the_group():
    asm = Assembler()
    asm.set_chnl_cmdq(3, example())
    drive3, memory3 = asm.drive_cmdq[3], asm.envelop_cache[3].copy()
    asm.set_chnl_cmdq(4, [QInsWaitTrig(tag="t"), QInsWaitTrig(tag="u")])
    assert asm.capture_count[1] == [0, 0, 0] and asm.capture_points[1] == [[], [], []]
    assert len(asm.probe_cmdq[1]) == 4 and set(asm.probe_symbol[1]) == {c.tag for c in asm.probe_cmdq[1]}
    assert asm.drive_cmdq[3] is drive3 and np.array_equal(asm.envelop_cache[3], memory3)


def test_loading_twice_gives_the_same_state():
    asm = Assembler()
    cmdq = example()
    asm.set_chnl_cmdq(3, cmdq)
    first = (asm.envelop_cache[3].copy(), list(asm.drive_cmdq[3]), [type(c) for c in asm.probe_cmdq[1]])
    asm.set_chnl_cmdq(3, cmdq)
    assert np.array_equal(asm.envelop_cache[3], first[0])
    assert asm.drive_cmdq[3] == first[1] and [type(c) for c in asm.probe_cmdq[1]] == first[2]


# A failed load changes nothing that the assembler holds.
FAILING_LOADS = [
    ((1, 2), TypeError),
    ([QInsEnvelop(tag="x", envelop=[1.0])], AssemblyError),
    ([QInsEnvelop(tag="x", envelop=np.zeros(10)), QInsEnvelop(tag="y", envelop=np.zeros(200000))], ValueError),
    ([QInsFrame(tag="g", freq=1.0), QInsCapture(tag="c", width=1e-7), play(frame="nowhere")], AssemblyError),
    ([QInsEnvelop(tag="x", envelop=np.zeros(64)), QInsWaitTrig(tag="w"), QInsCapture(tag="c", width=1e-7),
      QInsJump(tag="j", target="missing")], KeyError),
]


@pytest.mark.parametrize("cmdq, error", FAILING_LOADS)
def test_a_failed_load_keeps_the_previous_load(cmdq, error):
    asm = Assembler()
    asm.set_chnl_cmdq(3, example())
    before, images = state(asm), asm.assemble()
    with pytest.raises(error):
        asm.set_chnl_cmdq(3, cmdq)
    assert state(asm) == before
    after = asm.assemble()
    for old, new in zip(images, after):
        assert all(np.array_equal(old[k], new[k]) for k in old)


def test_a_failed_first_load_leaves_the_initial_state():
    asm = Assembler()
    initial = state(asm)
    with pytest.raises(AssemblyError):
        asm.set_chnl_cmdq(3, [QInsEnvelop(tag="e", envelop=np.ones(8)), QInsResetF(tag="r", type="all")])
    assert state(asm) == initial


class Placed(QInsEnvelop):
    """An envelope record that the load converts through bytes()."""


@pytest.mark.parametrize("count", [1, 3])
@pytest.mark.parametrize("cls", [QInsEnvelop, Placed])
def test_an_envelope_past_the_memory_end_fails_on_every_path(cls, count):
    asm = Assembler()
    asm.set_chnl_cmdq(3, example())
    before = state(asm)
    full = QInsEnvelop(tag="full", envelop=np.ones(102384))  # the whole data area
    with pytest.raises(ValueError) as info:
        asm.set_chnl_cmdq(3, [full, cls(tag="b", envelop=np.ones(count))])
    end = 16 + (204800 + 2 * count) // 2
    assert str(info.value) == (f"the envelope 'b' does not fit the envelope memory of channel 3: "
                               f"it would end at sample {end} of 102400")
    assert state(asm) == before


def test_a_record_class_patched_during_the_load_is_copied_through_its_patch(monkeypatch):
    class Patching:
        """Patches QInsWait.__copy__ when isinstance() asks for its class."""
        tag, overhead = "p", 0.0

        @property
        def __class__(self):
            monkeypatch.setattr(QInsWait, "__copy__", lambda self: QInsWait(tag=self.tag + "!"), raising=False)
            return Patching

    asm = Assembler()
    asm.set_chnl_cmdq(3, [QInsWait(tag="a"), Patching(), QInsWait(tag="b")])
    assert [c.tag for c in asm.drive_cmdq[3]] == ["a", "p", "b!"]


def _instance_reduce(record, mp):
    record.__reduce_ex__ = lambda protocol: (QInsEnd, ("reduced",))


def _descriptor_after_the_fact(record, mp):
    record.extra = 1
    mp.setattr(QInsWait, "extra", property(lambda self: 5), raising=False)


def _slot_names(record, mp):
    mp.setattr(QInsWait, "extra", 7, raising=False)
    mp.setattr(QInsWait, "__slotnames__", ["extra"], raising=False)


def _getnewargs(record, mp):
    calls = []
    mp.setattr(QInsWait, "__getnewargs__", lambda self: calls.append(1) or (), raising=False)
    return calls


# What makes copy.copy of a record differ from a copy of its instance dict:
# (record, monkeypatch) -> what the hook saw, if anything.
COPY_HOOKS = {
    "instance-level __reduce_ex__": _instance_reduce,
    "class data descriptor over an instance attribute": _descriptor_after_the_fact,
    "class slot names": _slot_names,
    "class __getnewargs__": _getnewargs,
}


@pytest.mark.parametrize("hook", COPY_HOOKS.values(), ids=COPY_HOOKS.keys())
def test_the_load_copies_records_as_copy_copy_does(hook, monkeypatch):
    record = QInsWait(tag="a")
    seen = hook(record, monkeypatch)
    want = copy.copy(record)
    asm = Assembler()
    asm.set_chnl_cmdq(3, [record])
    [got] = asm.drive_cmdq[3]
    assert (type(got), vars(got)) == (type(want), vars(want))
    assert seen is None or len(seen) == 2  # the protocol ran for both copies


def _three_items(pulled):
    for item in ([], {}, "extra", "never asked for"):
        pulled.append(item)
        yield item


@pytest.mark.parametrize("result", [5, None, lambda pulled: _three_items(pulled)], ids=["int", "None", "long"])
def test_a_load_step_result_unpacks_as_in_python(result):
    pulled, want_pulled = [], []

    def make(seen):
        return result(seen) if callable(result) else result

    class Returning(Assembler):
        def extract_envelop(self, ch_id, cmdq):
            return make(pulled)

    with pytest.raises((TypeError, ValueError)) as want:
        envelopes, rest = make(want_pulled)
    with pytest.raises(want.type, match=f"^{re.escape(str(want.value))}$"):
        Returning().set_chnl_cmdq(3, [QInsEnd(tag="e")])
    assert pulled == want_pulled


def test_tags_are_drawn_through_an_overridden_attribute_lookup():
    class Fixed(Assembler):
        def __getattribute__(self, name):
            return "fixed" if name == "generate_tag" else super().__getattribute__(name)

    class Declared(Assembler):
        generate_tag = "fixed"

    def probe_tags(cls):
        asm = cls()
        asm.set_chnl_cmdq(3, [QInsWaitTrig(tag="w"), QInsCapture(tag="c", width=1e-7), QInsEnd(tag="e")])
        return [c.tag for c in asm.probe_cmdq[asm.drive2probe[3]]]

    assert probe_tags(Fixed) == probe_tags(Declared)
    assert "fixed" in probe_tags(Fixed)


@pytest.mark.parametrize("enabled", [True, False])
def test_load_and_assemble_leave_the_collector_as_they_found_it(enabled):
    was = gc.isenabled()
    seen = []

    class Watching(Assembler):
        def extract_frame(self, cmdq):
            seen.append(gc.isenabled())
            return super().extract_frame(cmdq)

    try:
        (gc.enable if enabled else gc.disable)()
        asm = Watching()
        asm.set_chnl_cmdq(3, example())
        asm.assemble()
        with pytest.raises(AssemblyError):
            asm.set_chnl_cmdq(3, [play(frame="nowhere")])
        assert gc.isenabled() is enabled and seen == [False, False]
    finally:
        (gc.enable if was else gc.disable)()


def test_load_steps_are_called_through_the_instance():
    calls = []

    class Traced(Assembler):
        def extract_envelop(self, ch_id, cmdq):
            calls.append("envelop")
            return super().extract_envelop(ch_id, cmdq)

        @staticmethod
        def extract_frame(cmdq):
            calls.append("frame")
            return Assembler.extract_frame(cmdq)

        def _optimize_drive_q(self, queue, symbol):
            calls.append("drive")
            return queue[::-1], symbol

        @property
        def generate_tag(self):
            calls.append("tag")
            return f"T{calls.count('tag')}"

    asm = Traced()
    asm.set_chnl_cmdq(3, [QInsPlayZero(tag="a", width=8e-9), QInsEnd(tag="b")])
    assert calls[:2] == ["envelop", "frame"] and "drive" in calls
    assert [c.tag for c in asm.drive_cmdq[3]] == ["b", "a"]
    # the split draws T1 to T4 (wait, two delays, jump); the merge one per other command
    assert [c.tag for c in asm.probe_cmdq[1]] == ["T1", "T6", "T4"]


class Stepwise(Assembler):
    """Runs the linking step by step: the split, the merge and the jump
    linking through the instance, as separate calls."""

    def _link_wave(self, drive_ch, cmdq):
        return super()._link_wave(drive_ch, cmdq)


def loaded_view(asm, cmdq, ch=3):
    """What a load leaves, tags of the commands it made left out."""
    asm.set_drive_delay(ch, 8e-9)
    asm.set_probe_delay(asm.drive2probe[ch], 1e-7)
    asm.set_chnl_cmdq(ch, cmdq)
    probe = asm.drive2probe[ch]

    def value(v):
        return ("holder", v.value) if isinstance(v, QNumber) else v

    def shape(queue):
        return [(type(c).__name__, {k: value(v) for k, v in vars(c).items()
                                    if k != "tag" and not (k == "target" and type(c) is _QInsPJump)})
                for c in queue]

    images = [{k: a.tobytes() for k, a in table.items()} for table in asm.assemble()]
    return (shape(asm.drive_cmdq[ch]), shape(asm.probe_cmdq[probe]), list(asm.drive_symbol[ch].values()),
            list(asm.probe_symbol[probe].values()), asm.capture_count[probe], asm.capture_points[probe], images)


class OddCapture(QInsCapture):
    @property
    def overhead(self):
        return 1e-9


def odd_program():
    """Every kind, with values the native linking reads and some it leaves
    to the protocol."""
    zero = QInsPlayZero(tag="z2", width=0)
    return [QInsFrame(tag="f", freq=1e8), QInsEnvelop(tag="e", envelop=np.ones(100)), QInsWait(tag="w"),
            QInsWaitTrig(tag="t"), play(tag="p", amp=0.5), QInsPlayZero(tag="z", width=1e-8), zero,
            QInsCapture(tag="c", width=1e-7, probe_delay=3.2e-8), OddCapture(tag="o", width=4.8e-8),
            QInsIncPhase(tag="i", phase=1.0, frame="f"), QInsResetF(tag="r", type="ALL", frame="f"),
            QInsMov(tag="m", reg=1, value=2), QInsJumpWithReg(tag="jr", reg=1, value=0, target="p"),
            QInsJumpWithJudge(tag="jj", value=1, mask=1, target="c"), QInsJump(tag="j", target="t"),
            _QInsPTrigDelay(tag="d", delay=1e-8), QInsWaitTrig(tag="t2"), QInsEnd(tag="end")]


def test_the_linking_run_as_one_equals_the_separate_steps():
    assert loaded_view(Assembler(), odd_program()) == loaded_view(Stepwise(), odd_program())


def test_tags_from_a_replaced_uuid4_are_drawn_as_the_steps_draw_them(monkeypatch):
    def tags_after_load(cls):
        counter = iter(range(10**6))
        monkeypatch.setattr(uuid, "uuid4", lambda: uuid.UUID(int=next(counter)))
        asm = cls()
        asm.set_chnl_cmdq(3, odd_program())
        return [c.tag for c in asm.drive_cmdq[3] + asm.probe_cmdq[1]]

    assert tags_after_load(Assembler) == tags_after_load(Stepwise)


# ---------------------------------------------------------------------------
# Envelope memory


def memory_after(envelopes, others=()):
    asm = Assembler()
    cmds = [QInsEnvelop(tag=f"e{i}", envelop=e) for i, e in enumerate(envelopes)] + list(others)
    symbols, rest = asm.extract_envelop(3, cmds)
    return asm.envelop_cache[3], [c.envelop_slice for c in cmds[:len(envelopes)]], symbols, rest


def test_envelope_placement():
    memory, slices, symbols, rest = memory_after([np.full(100, 0.5), np.full(40, -0.25)])
    assert slices == [slice(0, 256, 200), slice(256, 384, 80)]
    assert memory[:16].tolist() == [2, 0, 0, 4096] + [0] * 12
    assert (memory[16:116] == 8191).all() and (memory[144:184] == -4095).all()
    assert not memory[116:144].any() and not memory[184:].any()
    assert list(symbols) == ["e0", "e1"] and rest == []


@pytest.mark.parametrize("lengths, expected", [
    ([32, 1], [slice(0, 64, 64), slice(64, 128, 2)]),
    ([3, 0, 5], [slice(0, 64, 6), slice(64, 64, 0), slice(64, 128, 10)]),
])
def test_envelope_slices(lengths, expected):
    assert memory_after([np.ones(n) for n in lengths])[1] == expected


def test_envelope_extraction_copies_the_other_commands():
    others = [QInsWait(tag="w"), QInsFrame(tag="f", freq=1.0)]
    memory, _, symbols, rest = memory_after([], others)
    assert symbols == {} and rest == others and all(a is not b for a, b in zip(rest, others))
    assert rest[1].frame_idx == 0 and memory[:4].tolist() == [2, 0, 0, 4096] and not memory[16:].any()


def test_envelope_places_come_from_the_alignment_as_bound_at_the_call(monkeypatch):
    seen = []

    def aligned(nbytes):
        seen.append(nbytes)
        return 256

    monkeypatch.setattr(cadrel, "_align_envelope_step", aligned)
    slices = memory_after([np.ones(3), np.ones(5)])[1]
    assert seen == [6, 10] and slices == [slice(0, 256, 6), slice(256, 512, 10)]


def test_envelope_memory_is_rebuilt_on_every_extraction():
    asm = Assembler()
    asm.extract_envelop(3, [QInsEnvelop(tag="a", envelop=np.ones(500))])
    asm.extract_envelop(3, [QInsEnvelop(tag="a", envelop=np.ones(10))])
    assert not asm.envelop_cache[3][26:].any()
    orv_config("envelope_head", np.arange(16, dtype=np.int16))
    asm.extract_envelop(3, [])
    assert asm.envelop_cache[3][:16].tolist() == list(range(16))


def test_envelopes_from_subclasses_and_waveforms_land_alike(wf):
    class Shaped(QInsEnvelop):
        pass

    shape = wf.cosPulse(20e-9) >> 10e-9
    shape.start, shape.stop = 0, 20e-9
    samples = shape.sample(8e9)
    asm = Assembler()
    cmds = [QInsEnvelop(tag="a", envelop=samples), Shaped(tag="b", envelop=samples), QInsEnvelop(tag="c", envelop=shape)]
    asm.extract_envelop(3, cmds)
    memory = asm.envelop_cache[3]
    expected = (samples * 16383).astype(np.int16)
    for cmd in cmds:
        s = cmd.envelop_slice
        assert np.array_equal(memory[16 + s.start // 2:16 + (s.start + s.step) // 2], expected)


def test_envelope_overflow_and_errors():
    asm = Assembler()
    with pytest.raises(ValueError):
        asm.extract_envelop(3, [QInsEnvelop(tag="a", envelop=np.ones(100000)),
                                QInsEnvelop(tag="b", envelop=np.ones(2385))])
    assert asm.envelop_cache[3][16] == 16383  # placed before the failure
    asm.extract_envelop(3, [QInsEnvelop(tag="a", envelop=np.ones(102384)), QInsEnvelop(tag="z", envelop=np.ones(0))])
    with pytest.raises(TypeError, match="cmdq"):
        asm.extract_envelop(3, (QInsWait(tag="w"),))
    with pytest.raises(AssemblyError, match="The type of QInsEnvelop.envelop must be one of"):
        asm.extract_envelop(3, [QInsEnvelop(tag="a", envelop=[1.0])])


# ---------------------------------------------------------------------------
# Linking


def test_linking_an_empty_list():
    asm = Assembler()
    drive, probe, dsym, psym = asm.divide_cmd(3, [])
    assert drive == [] and dsym == {}
    wait, jump = probe
    assert type(wait) is _QInsPWaitTrig and type(jump) is _QInsPJump
    assert jump.target == wait.tag and jump.ins_idx == 0 and psym == {wait.tag: 0, jump.tag: 1}
    assert asm.capture_count[1] == [0] and asm.capture_points[1] == [[]]


def test_linking_the_example():
    asm = Assembler()
    asm.set_chnl_cmdq(3, example())
    drive, probe = asm.drive_cmdq[3], asm.probe_cmdq[1]
    zero = drive[3]
    assert zero.tag == "c" and zero.width == 125 * 1.6e-8
    assert [c.delay for c in probe if type(c) is _QInsPTrigDelay] == [1e-6]
    capture = probe[3]
    assert capture.tag not in ("c",) and len(capture.tag) == 10 and capture.width == 2e-6
    assert asm.capture_count[1] == [0, 1] and asm.capture_points[1] == [[], [125 * 1.6e-8]]
    assert probe[-1].target == probe[0].tag and probe[-1].ins_idx == 0
    assert drive[2].envelop_slice == slice(0, 16000, 16000) and drive[2].overhead == 1e-6


def test_probe_delay_is_taken_at_the_load():
    asm = Assembler()
    asm.set_probe_delay(1, 1e-7)
    asm.set_chnl_cmdq(3, example())
    delay = asm.probe_cmdq[1][2]
    assert delay.delay == pytest.approx(1.1e-6) and probe_items(bytes(delay))[0][7] == 69
    asm.set_probe_delay(1, 5e-7)
    assert probe_items(image_of(asm.probe_cmdq[1])) == probe_items(asm.assemble()[2][1].tobytes())
    assert probe_items(asm.assemble()[2][1].tobytes())[2][7] == 69


def test_drive_delay_holder_follows_each_trigger_wait():
    asm = Assembler()
    asm.set_drive_delay(3, 2e-7)
    asm.set_chnl_cmdq(3, example())
    queue = asm.drive_cmdq[3]
    assert type(queue[2]) is QInsPlayZero and queue[2].width is asm.da_delay[3]
    row = lambda: asm.assemble()[1][1][0]
    assert row()[8 * 2:8 * 3].view(np.uint8)[6] == 50
    asm.set_drive_delay(3, 4e-7)
    assert row()[8 * 2:8 * 3].view(np.uint8)[6] == 100
    asm.set_drive_delay(4, 1e-6)  # zero at 4's load: nothing is inserted
    asm.set_drive_delay(4, 0)
    asm.set_chnl_cmdq(4, example())
    asm.set_drive_delay(4, 1e-6)
    assert len(asm.drive_cmdq[4]) == 5


@pytest.mark.parametrize("width, steps", [(8e-9, 0), (2.4e-8, 2), (4e-8, 2), (1e-6, 62)])
def test_capture_periods_record_rounded_widths(width, steps):
    asm = Assembler()
    asm.set_chnl_cmdq(3, [QInsCapture(tag="c", width=width)])
    assert asm.capture_count[1] == [1] and asm.capture_points[1] == [[steps * 1.6e-8]]
    assert asm.drive_cmdq[3][0].width == steps * 1.6e-8


def test_jumps_resolve_within_their_queue():
    cmdq = [QInsWaitTrig(tag="t"), play(tag="loop"), QInsJump(tag="j", target="loop"),
            QInsCapture(tag="c", width=3.2e-8), QInsJumpWithReg(tag="r", reg=1, value=2, target="c"),
            QInsJumpWithJudge(tag="g", value=1, mask=1, target="t"), QInsFrame(tag="f", freq=1.0),
            QInsEnvelop(tag="e", envelop=np.zeros(64))]
    asm = Assembler()
    asm.set_drive_delay(3, 8e-9)
    asm.set_chnl_cmdq(3, cmdq)
    queue = asm.drive_cmdq[3]
    assert [type(c).__name__ for c in queue] == [
        "QInsWaitTrig", "QInsPlayZero", "QInsPlayWave", "QInsJump", "QInsPlayZero", "QInsJumpWithReg",
        "QInsJumpWithJudge", "QInsFrame"]
    assert (queue[3].ins_idx, queue[5].ins_idx, queue[6].ins_idx) == (2, 4, 0)
    # the play counts once before the capture, though the jump repeats it
    probe = asm.probe_cmdq[1]
    assert [type(c).__name__ for c in probe] == [
        "_QInsPWaitTrig", "_QInsPWaitTrig", "_QInsPTrigDelay", "QInsCapture", "_QInsPJump"]
    assert probe[2].delay == 128 / 2 / 8e9


def test_reference_errors():
    asm = Assembler()
    asm.set_chnl_cmdq(4, [QInsFrame(tag="f", freq=1.0)])
    cases = [
        ([QInsResetF(tag="r", type="all")],
         "The frame tag required by instruction QInsResetF(tag='r', type='all', frame='') does not exist "
         "in the instruction queue of channel 3"),
        ([QInsFrame(tag="g", freq=1.0), play(frame="g", envelop="none")],
         "The envelop tag required by instruction QInsPlayWave(tag='p', frame='g', envelop='none', amp=1.0, "
         "attach_freq=0.0, attach_phase=0.0) does not exist in the instruction queue of channel 3"),
        ([play(frame="f", envelop="e")], "The frame tag required by instruction"),  # f is channel 4's
    ]
    for cmdq, message in cases:
        with pytest.raises(AssemblyError) as info:
            asm.set_chnl_cmdq(3, cmdq)
        assert str(info.value).startswith(message)
    with pytest.raises(AttributeError):  # names an envelope where a frame belongs
        asm.set_chnl_cmdq(3, [QInsEnvelop(tag="e", envelop=np.zeros(4)), play(frame="e", envelop="e")])


def test_a_list_that_begins_with_a_trigger_wait():
    asm = Assembler()
    asm.set_chnl_cmdq(3, [QInsWaitTrig(tag="t"), QInsWaitTrig(tag="u")])
    assert [type(c) for c in asm.probe_cmdq[1]] == [_QInsPWaitTrig] * 3 + [_QInsPJump]
    assert asm.capture_count[1] == [0, 0, 0]
    asm.divide_cmd(3, [QInsWaitTrig(tag="v")])
    assert asm.capture_count[1] == [0, 0, 0, 0, 0]


def test_extract_frame():
    frames = [QInsFrame(tag="a", freq=1.0), QInsWait(tag="w"), QInsFrame(tag="b", freq=2.0),
              QInsFrame(tag="a", freq=3.0)]
    table = Assembler.extract_frame(frames)
    assert [f.frame_idx for f in frames if type(f) is QInsFrame] == [0, 1, 2]
    assert table == {"a": frames[3], "b": frames[2]} and table["a"] is frames[3]
    assert Assembler().extract_frame([]) == {}
    with pytest.raises(TypeError, match="cmdq"):
        Assembler.extract_frame(tuple(frames))


def P(delay):
    return _QInsPTrigDelay(tag=f"d{delay}", delay=delay)


def test_probe_delay_merging():
    asm = Assembler()
    w, c, j = _QInsPWaitTrig(tag="w"), QInsCapture(tag="c", width=1e-7), _QInsPJump(target="w", tag="j")
    queue = [w, P(1e-8), P(2e-8), c, P(0.0), j]
    result, table = asm._optimize_probe_q(queue)
    assert [type(x) for x in result] == [_QInsPWaitTrig, _QInsPTrigDelay, QInsCapture, _QInsPJump]
    merged = result[1]
    assert merged.delay == 3.0000000000000004e-08 and merged.tag not in {d.tag for d in queue}
    assert table == {"w": 0, merged.tag: 1, "c": 2, "j": 3} and result[0] is w and len(queue) == 6
    assert asm._optimize_probe_q([w]) == ([w], {"w": 0})
    assert asm._optimize_probe_q([w, P(1e-8)]) == ([w], {"w": 0})
    assert asm._optimize_probe_q([P(-1e-8), w])[0][0].delay == -1e-8
    holder = QNumber()
    holder.value = 1e-7
    merged = asm._optimize_probe_q([P(holder), w])[0][0]
    holder.value = 2e-7
    assert merged.delay == 1e-07 and type(merged.delay) is float
    with pytest.raises(TypeError):
        asm._optimize_probe_q([P(None), w])


def test_jump_linking():
    asm = Assembler()
    jump = QInsJump(tag="j", target="x")
    with pytest.raises(KeyError, match="x"):
        asm._link_jump([jump], [], {}, {})
    with pytest.raises(KeyError):
        asm._link_jump([QInsJumpWithReg(tag="r", reg=0, value=0, target=None)], [], {}, {})
    with pytest.raises(TypeError, match="drive_queue"):
        asm._link_jump((jump,), [], {"x": 0}, {})
    drive, probe = [QInsWait(tag="w"), jump], (c for c in [_QInsPJump(target="p", tag="q")])
    out = asm._link_jump(drive, probe, {"x": 5}, {"p": 3})
    assert out[0] is drive and jump.ins_idx == 5
    assert asm._optimize_drive_q(drive, {"a": 1}) == (drive, {"a": 1})


def test_delay_setters_and_capture_reset():
    asm = Assembler()
    holder = asm.da_delay[3]
    assert asm.set_drive_delay(3, "any") is None and asm.da_delay[3] is holder and holder.value == "any"
    asm.set_probe_delay(2, 1e-7)
    assert asm.ad_delay[2].value == 1e-7
    for setter, ch in ((asm.set_drive_delay, 1), (asm.set_probe_delay, 3)):
        with pytest.raises(KeyError):
            setter(ch, 0)
    asm.set_chnl_cmdq(11, [QInsCapture(tag="c", width=1e-7)])
    counts = asm.capture_count[2]
    asm._clear_drive_cache(12)
    assert asm.capture_count[2] == [] and counts == [1] and asm.capture_points[2] == []
    with pytest.raises(KeyError):
        asm._clear_drive_cache(2)


def test_placement_follows_the_envelope_step():
    orv_config("envelope_step", 32)
    asm = Assembler()
    envs = [QInsEnvelop(tag=t, envelop=np.ones(17)) for t in "ab"]
    linked = play(envelop="b", frame="f")
    asm.set_chnl_cmdq(3, envs + [QInsFrame(tag="f", freq=0.0), linked])
    assert [e.envelop_slice for e in envs] == [slice(0, 64, 34), slice(64, 128, 34)]
    assert struct.unpack("=BBII", bytes(asm.drive_cmdq[3][1])[:10])[2:] == (2, 2)


# ---------------------------------------------------------------------------
# Memory images


def test_images_of_a_new_assembler():
    env, drive, probe = Assembler().assemble()
    assert list(env) == list(drive) == list(probe) == [1, 2]
    for k in (1, 2):
        assert env[k].shape == (6, 102400) and env[k].dtype == np.int16 and not env[k].any()
        assert drive[k].shape == (6, 81920) and drive[k].dtype == np.uint32 and not drive[k].any()
        assert probe[k].shape == (0,) and probe[k].dtype == np.int32


def test_images_after_loading_one_channel():
    asm = Assembler()
    asm.set_chnl_cmdq(4, example())
    env, drive, probe = asm.assemble()
    packed = np.frombuffer(image_of(asm.drive_cmdq[4]), np.uint32)
    assert np.array_equal(drive[1][1, :len(packed)], packed) and len(packed) == 40
    assert not drive[1][1, 40:].any() and not np.delete(drive[1], 1, axis=0).any()
    assert np.array_equal(env[1][1], asm.envelop_cache[4]) and not np.delete(env[1], 1, axis=0).any()
    assert probe[1].tobytes() == image_of(asm.probe_cmdq[1]) and not probe[1].flags.writeable
    env[1][1, 20] = 7
    drive[1][1, 0] = 7
    assert asm.envelop_cache[4][20] != 7 and asm.assemble()[1][1][1, 0] != 7


def test_probe_image_belongs_to_the_last_load_of_the_group():
    asm = Assembler()
    asm.set_chnl_cmdq(3, example())
    asm.set_chnl_cmdq(4, [])
    probe = asm.assemble()[2][1]
    assert len(probe) == 8 and [w[0] for w in probe_items(probe.tobytes())] == [0, 3]


@pytest.mark.parametrize("count, fails", [(1, False), (10240, False), (10241, True)])
def test_drive_row_capacity(count, fails):
    asm = Assembler()
    asm.drive_cmdq[3] = [QInsWaitTrig(tag="t")] * count
    if fails:
        with pytest.raises(ValueError) as info:
            asm.assemble()
        assert str(info.value) == (
            "the drive queue of channel 3 (probe channel 1) holds 10241 commands; a drive row holds 10240")
        return
    row = asm.assemble()[1][1][0]
    assert (row[:8 * count:8] == 0xF4).all() and not row[8 * count:].any()


def test_image_of_a_group_without_drive_channels():
    env, drive, probe = Assembler({1: [], 2: [3]}).assemble()
    assert drive[1].shape == (0, 81920) and env[1].shape[0] == 0 and env[1].size == 0


def test_a_group_without_drive_channels_takes_its_length_from_a_memory():
    asm = Assembler({1: []})
    asm.envelop_cache = {3: np.zeros(48, dtype=np.int16)}
    assert asm.assemble()[0][1].shape == (0, 48)
    asm.envelop_cache = {3: 5}  # len() of it fails
    with pytest.raises(TypeError, match="has no len"):
        asm.assemble()


@pytest.mark.parametrize("probe_queue, error", [
    ([QInsCapture(tag="c", width=3e-6)], AssemblyError),
    ([_QInsPTrigDelay(tag="d", delay=2e-3)], struct.error),
    ([QNumber()], TypeError),  # a delay holder has no bytes
])
def test_conversion_errors_stop_assemble(probe_queue, error):
    asm = Assembler()
    asm.probe_cmdq[1] = probe_queue
    with pytest.raises(error):
        asm.assemble()


class Spy(QInsJump):
    def _pack_cmd(self):
        return [0x18, 0, 0, 99, 0, 0, 0, 0, 0]


def every_kind():
    """Commands of every kind with values that the packing takes as they come
    or refuses to take natively: the images must equal their bytes()."""
    holder = QNumber()
    holder.value = 4.1e-8
    jump = QInsJump(tag="j", target="t")
    jump.ins_idx = 7
    linked = play(amp=0.75)
    linked.envelop_slice = slice(64, 320, 200)
    odd = play(amp=np.float64(0.5))
    odd.envelop_slice = slice(np.int64(128), 192, 5)
    frame = QInsFrame(tag="f", freq=-3e9)
    frame.frame_idx = np.int8(3)
    phase = QInsIncPhase(tag="i", phase=-1e-10, frame="f")
    phase.frame_idx = 63
    reset = QInsResetF(tag="r", type="Single")
    reset.frame_idx = 5
    over = QInsPlayZero(tag="z", width=holder)
    shadowed = QInsWait(tag="s")
    shadowed._pack_cmd = lambda: [0xAB] + [0] * 8
    weird = QInsMov(tag="m", reg=True, value=np.uint32(9), type="+")
    weird.type2head = {"+": 0x77}
    return [
        QInsWait(tag="w"), QInsWaitTrig(tag="t"), QInsEnd(tag="e"), VELKCommand(tag="v"), jump, Spy("j", "t"),
        linked, odd, frame, phase, reset, QInsPlayZero(tag="z", width=1e-8), over, QInsPlayZero(tag="z", width=7),
        QInsMov(tag="m", reg=3, value=2**32 - 1), weird, QInsJumpWithReg(tag="r", reg=255, value=0, target="x"),
        QInsJumpWithJudge(tag="g", value=65535, mask=65535, target="x"), shadowed,
        QInsCapture(tag="c", width=1e-7, probe_delay=3.2e-8), _QInsPTrigDelay(tag="d", delay=holder),
        _QInsPWaitTrig(tag="p"), _QInsPJump(target="p", tag="q"), _ProbeCommand(tag="b"),
        QInsCapture(tag="c", width=2.048e-6, probe_delay=-1.0),
        QInsEnvelop(tag="n", envelop=np.array([0.5, -0.25, 1.0, 0.0])),  # its bytes are its samples
    ]


def test_images_equal_the_commands_bytes():
    asm = Assembler({1: [3]})
    queue = every_kind()
    asm.drive_cmdq[3] = queue
    asm.probe_cmdq[1] = queue
    expected = image_of(queue)
    env, drive, probe = asm.assemble()
    assert probe[1].tobytes() == expected
    assert drive[1][0, :len(expected) // 4].tobytes() == expected
    orv_config("OUTSrate", 4e9)
    orv_config("capture_step", 3.2e-8)
    assert asm.assemble()[2][1].tobytes() == image_of(queue) != expected


def test_patched_classes_take_effect(monkeypatch):
    asm = Assembler({1: [3]})
    asm.probe_cmdq[1] = asm.drive_cmdq[3] = [QInsWait(tag="w"), _QInsPJump(target="p", tag="q")]
    monkeypatch.setattr(QInsWait, "_pack_cmd", lambda self: [0xCD] + [0] * 8)
    monkeypatch.setattr(_QInsPJump, "ins_idx", property(lambda self: 5), raising=False)
    _, drive, probe = asm.assemble()
    assert drive[1][0, 0] & 0xFF == 0xCD and probe_items(probe[1].tobytes())[-1][3] == 5


def test_delay_changes_reach_a_second_assemble():
    asm = Assembler()
    asm.set_drive_delay(3, 2e-7)
    asm.set_chnl_cmdq(3, example())
    first = asm.assemble()[1][1].copy()
    images = asm.assemble()
    asm.set_drive_delay(3, 4e-7)
    second = asm.assemble()[1][1]
    assert np.array_equal(images[1][1], first) and not np.array_equal(second, first)


# ---------------------------------------------------------------------------
# Capture queries


def queries(asm, probe=1):
    return (asm.trigger_count(probe), asm.probe_count(probe), asm.probe_points(probe),
            asm.longest_points(probe), asm.probe_list(probe))


@pytest.mark.parametrize("cmdq, expected", [
    (None, (-1, 0, 0, 0, [])),
    ([QInsWait(tag="w")], (0, 0, 0, 0, [])),
    ([QInsCapture(tag="a", width=1.6e-7), QInsCapture(tag="b", width=3.2e-7), QInsWaitTrig(tag="t"),
      QInsCapture(tag="c", width=8e-8)], (1, 3, 5.6e-07, 3.2e-07, [1.6e-07, 3.2e-07, 8e-08])),
    ([QInsWaitTrig(tag="t"), QInsWaitTrig(tag="u")], (2, 0, 0, 0, [])),
    ([QInsCapture(tag="a", width=8e-9), QInsWaitTrig(tag="t"), QInsCapture(tag="b", width=1.6e-8)],
     (1, 2, 1.6e-8, 1.6e-8, [1.6e-8])),
])
def test_capture_queries(cmdq, expected):
    asm = Assembler()
    if cmdq is not None:
        asm.set_chnl_cmdq(3, cmdq)
    result = queries(asm)
    assert result == expected and type(result[2]) is type(expected[2])


def test_capture_queries_of_recorded_widths():
    asm = Assembler()
    asm.capture_points[1] = [[], [2e-7, 0.0], [1e-7]]
    asm.capture_count[1] = [0, 2, 1]
    assert queries(asm) == (2, 3, 2e-7 + 0.0 + 1e-7, 2e-7, [2e-7, 1e-7])
    for query in ("trigger_count", "probe_count", "probe_points", "longest_points", "probe_list"):
        with pytest.raises(KeyError):
            getattr(asm, query)(5)
        with pytest.raises(KeyError):
            getattr(asm, query)(probe_ch=3)
