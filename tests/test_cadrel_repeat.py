"""Command assembler: repeated assemble() calls.  Every call packs every
queued command, on every interpreter, by one path: whatever changes between
(or during) two calls shows in the next call's images, which must equal the
bytes() of the commands queued at the time of the call."""
import gc
import weakref

import numpy as np
import pytest

from velkdriver.compiler import cadrel
from velkdriver.compiler.cadrel import (
    Assembler, QInsCapture, QInsEnd, QInsEnvelop, QInsFrame, QInsIncPhase, QInsJump, QInsJumpWithReg,
    QInsMov, QInsPlayWave, QInsPlayZero, QInsResetF, QInsWait, QInsWaitTrig, QNumber, _QInsPTrigDelay,
    orv_config,
)

# Each test starts from the configuration at load and leaves it so.
pytestmark = pytest.mark.usefixtures("cadrel_config")


def program(amp=0.5):
    env = QInsEnvelop(tag="e", envelop=np.hanning(128))
    return [
        QInsFrame(tag="f", freq=1e8), env, QInsWaitTrig(tag="t"),
        QInsPlayWave(tag="p", frame="f", envelop="e", amp=amp, attach_freq=1e6, attach_phase=0.5),
        QInsPlayZero(tag="z", width=8e-9), QInsCapture(tag="c", width=1.6e-7),
        QInsIncPhase(tag="i", phase=0.3, frame="f"), QInsResetF(tag="r", type="phase", frame="f"),
        QInsMov(tag="m", reg=2, value=7, type="+"), QInsJumpWithReg(tag="jr", reg=2, value=3, target="t"),
        QInsWaitTrig(tag="t2"), QInsCapture(tag="c2", width=3.2e-7, probe_delay=3.2e-8),
        QInsJump(tag="j", target="t"), QInsWait(tag="w"), QInsEnd(tag="end"),
    ]


def loaded():
    """Three loaded channels in two groups, a drive delay on channel 3 and a
    probe delay holder queued in group 2."""
    asm = Assembler()
    asm.set_drive_delay(3, 2e-7)
    for ch in (3, 4, 11):
        asm.set_chnl_cmdq(ch, program())
    asm.probe_cmdq[2].insert(1, _QInsPTrigDelay(tag="d", delay=asm.ad_delay[2]))
    return asm


@pytest.fixture
def asm():
    return loaded()


def image_of(queue):
    return b"".join(bytes(c) for c in queue)


def exact_images(asm):
    """assemble(), checked against the bytes of every queued command."""
    env, drive, probe = asm.assemble()
    for group, chans in asm.ch_map.items():
        for r, ch in enumerate(chans):
            packed = image_of(asm.drive_cmdq[ch])
            row = drive[group][r]
            assert row[:len(packed) // 4].tobytes() == packed and not row[len(packed) // 4:].any()
            assert np.array_equal(env[group][r], asm.envelop_cache[ch])
        assert probe[group].tobytes() == image_of(asm.probe_cmdq[group])
    return {g: a.copy() for g, a in drive.items()}, {g: a.copy() for g, a in probe.items()}


def same(a, b):
    return all(np.array_equal(x[g], y[g]) for x, y in zip(a, b) for g in x)


def first(queue, cls):
    return next(i for i, c in enumerate(queue) if type(c) is cls)


def set_attr(queue, cls, name, value):
    setattr(queue[first(queue, cls)], name, value)


class PackedOther(QInsJump):
    def _pack_cmd(self):
        return [0x18, 0, 0, 99, 0, 0, 0, 0, 0]


def replace_dict(queue):
    play = queue[first(queue, QInsPlayWave)]
    play.__dict__ = {**vars(play), "amp": 0.75}


def shadow(queue):
    shadow_first(queue, QInsWait)


def shadow_first(queue, cls):
    queue[first(queue, cls)]._pack_cmd = lambda: [0xAB] + [0] * 8


def rebind_config(monkeypatch):
    monkeypatch.setattr(cadrel, "global_config", {**cadrel.global_config, "OUTSrate": 4e9})


def double_holders(monkeypatch):
    monkeypatch.setattr(QNumber, "__float__", lambda self: 2.0 * self.value)


# Each change is made between two assemble() calls: (asm, monkeypatch) -> None.
CHANGES = {
    "record attribute": lambda a, m: set_attr(a.drive_cmdq[3], QInsPlayWave, "amp", 0.25),
    "probe record attribute": lambda a, m: set_attr(a.probe_cmdq[1], QInsCapture, "width", 4.8e-7),
    "instance attribute shadowing a method": lambda a, m: shadow(a.drive_cmdq[3]),
    "instance dict replaced": lambda a, m: replace_dict(a.drive_cmdq[11]),
    "table read by the packing": lambda a, m: a.drive_cmdq[3][first(a.drive_cmdq[3], QInsMov)]
    .type2head.__setitem__("+", 0x77),
    "probe table read by the packing": lambda a, m: a.probe_cmdq[1][first(a.probe_cmdq[1], QInsCapture)]
    .ch_flag.__setitem__("all", 1),
    "record replaced in a queue": lambda a, m: a.drive_cmdq[3].__setitem__(
        first(a.drive_cmdq[3], QInsPlayWave), QInsWaitTrig(tag="x")),
    "record appended": lambda a, m: a.drive_cmdq[4].append(QInsWaitTrig(tag="x")),
    "record without an instance dict appended": lambda a, m: a.drive_cmdq[4].append(
        QInsWaitTrig.__new__(QInsWaitTrig)),
    "record removed": lambda a, m: a.probe_cmdq[2].pop(1),
    "probe record appended": lambda a, m: a.probe_cmdq[1].append(
        QInsCapture(tag="x", width=1.6e-7, probe_delay=3.2e-8)),
    "probe queue made a tuple": lambda a, m: a.probe_cmdq.__setitem__(2, tuple(a.probe_cmdq[2][:-1])),
    "queue list replaced": lambda a, m: a.drive_cmdq.__setitem__(5, [QInsEnd(tag="x")]),
    "class assigned": lambda a, m: setattr(a.drive_cmdq[3][first(a.drive_cmdq[3], QInsWait)], "__class__",
                                           QInsWaitTrig),
    "subclass assigned": lambda a, m: setattr(a.drive_cmdq[4][first(a.drive_cmdq[4], QInsJump)], "__class__",
                                              PackedOther),
    "subclass instance queued": lambda a, m: a.drive_cmdq[11].insert(0, PackedOther(tag="s", target="t")),
    "record class patched": lambda a, m: m.setattr(QInsWaitTrig, "_pack_cmd", lambda self: [0xCD] + [0] * 8),
    "holder class patched": lambda a, m: double_holders(m),
    "drive delay set": lambda a, m: a.set_drive_delay(3, 4e-7),
    "probe delay set": lambda a, m: a.set_probe_delay(2, 3.2e-7),
    "holder value set": lambda a, m: setattr(a.da_delay[3], "value", 1e-6),
    "configuration entry": lambda a, m: orv_config("OUTSrate", 4e9),
    "configuration table rebound": lambda a, m: rebind_config(m),
    "another channel loaded": lambda a, m: a.set_chnl_cmdq(5, program(amp=0.125)),
    "channel reloaded": lambda a, m: a.set_chnl_cmdq(3, program(amp=0.125)[:-3]),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_images_follow_every_change_between_calls(asm, monkeypatch, change):
    before = exact_images(asm)
    assert same(exact_images(asm), before)
    change(asm, monkeypatch)
    after = exact_images(asm)
    assert not same(after, before)
    assert same(exact_images(asm), after)


class Meddler(QInsWait):
    """A drive command whose bytes() first runs an action."""
    action = None

    def __bytes__(self):
        if Meddler.action:
            Meddler.action()
        return super().__bytes__()


def replace_attr(queue, cls, name, value):
    cmd = queue[first(queue, cls)]
    cmd.__dict__ = {**vars(cmd), name: value}


# What the first command's bytes() does during an assemble(), to commands
# packed after it (the next few are read ahead of their packing: in drive
# queue 3, the frame at 1 and the silence at 3): (asm, monkeypatch) -> action.
DURING = {
    "record attribute": lambda a, m: lambda: set_attr(a.drive_cmdq[4], QInsPlayWave, "amp", 0.25),
    "next record's attribute": lambda a, m: lambda: set_attr(a.drive_cmdq[3], QInsFrame, "freq", 2e8),
    "next record's dict replaced": lambda a, m: lambda: replace_attr(a.drive_cmdq[3], QInsFrame, "freq", 2e8),
    "next record shadowing a method": lambda a, m: lambda: shadow_first(a.drive_cmdq[3], QInsFrame),
    "next record removed": lambda a, m: lambda: a.drive_cmdq[3].pop(1) if len(a.drive_cmdq[3]) == 17 else None,
    "record ahead's dict replaced": lambda a, m: lambda: replace_attr(a.drive_cmdq[3], QInsPlayZero, "width",
                                                                      1.6e-7),
    "later record attribute": lambda a, m: lambda: set_attr(a.drive_cmdq[3], QInsPlayWave, "amp", 0.25),
    "record replaced": lambda a, m: lambda: a.drive_cmdq[3].__setitem__(-1, QInsWaitTrig(tag="x")),
    "record class patched": lambda a, m: lambda: m.setattr(QInsFrame, "_pack_cmd",
                                                           lambda self: [0xCD] + [0] * 8),
    "configuration entry": lambda a, m: lambda: orv_config("OUTSrate", 4e9),
}


@pytest.mark.parametrize("action", DURING.values(), ids=DURING.keys())
def test_images_follow_changes_made_during_a_call(asm, monkeypatch, action):
    asm.drive_cmdq[3].insert(0, Meddler(tag="x"))
    monkeypatch.setattr(Meddler, "action", None)
    before = exact_images(asm)
    Meddler.action = action(asm, monkeypatch)
    after = exact_images(asm)  # the queues' bytes() run the action again: it must hold still
    assert not same(after, before)


def test_nothing_is_held_for_later_calls():
    asm = loaded()
    exact_images(asm)
    old = weakref.ref(asm.drive_cmdq[3][3])
    asm.set_chnl_cmdq(3, program(amp=0.25))
    exact_images(asm)
    owner = weakref.ref(asm)
    del asm
    gc.collect()
    assert old() is None and owner() is None
