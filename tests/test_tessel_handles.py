"""Wave programming interface: the module setting and the waveform handles
(frames, envelopes, signals and their products)."""
import copy
import enum

import numpy as np
import pytest

from velkdriver.compiler import cadrel, tessel
from velkdriver.compiler.tessel import (
    Envelope, Frame, InsChannel, InstructionQ, QInsEnvelop, QInsFrame, QInsPlaceholder, Signal, Wave,
)


# ---------------------------------------------------------------------------
# Module setting


def test_module_names(installed_wf):
    assert tessel.copy is copy and tessel.np is np
    assert tessel.HAS_WAVEFORM is (installed_wf is not None)
    assert getattr(tessel, "wf", None) is installed_wf
    assert tessel.IntEnum is enum.IntEnum
    assert not hasattr(tessel, "__all__")
    for name in cadrel.__all__:  # the command module's 19 names, the same objects
        assert getattr(tessel, name) is getattr(cadrel, name)
    assert len(cadrel.__all__) == 19
    for name in ("QNumber", "global_config", "_ProbeCommand", "_align_envelope_step"):
        assert not hasattr(tessel, name)


def test_classes_in_definition_order():
    public = [n for n, v in vars(tessel).items() if isinstance(v, type) and v.__module__ == tessel.__name__]
    assert public == ["QInsPlaceholder", "Wave", "Frame", "Envelope", "Signal", "InstructionQ",
                      "InsChannel", "InsIF", "InsElse", "InsLoop"]


def test_star_import_reaches_the_command_module():
    namespace = {}
    exec("from velkdriver.compiler.tessel import *", namespace)
    for name in cadrel.__all__ + ["InsChannel", "Frame", "QInsPlaceholder", "HAS_WAVEFORM", "np"]:
        assert name in namespace
    assert "_compile" not in namespace and "QNumber" not in namespace


def test_module_loads_without_the_waveforms_package(run_python):
    out = run_python("""
        import sys
        sys.modules["waveforms"] = None  # any import of it now fails
        from velkdriver.compiler import tessel
        print(tessel.HAS_WAVEFORM, hasattr(tessel, "wf"), tessel.InsChannel.__name__)
    """)
    assert out.split() == ["False", "False", "InsChannel"]


def test_only_an_import_error_is_tolerated(run_python):
    out = run_python("""
        import sys, types

        class Finder:
            def find_spec(self, name, path=None, target=None):
                if name == "waveforms":
                    raise ZeroDivisionError("broken waveforms")

        sys.modules.pop("waveforms", None)
        sys.meta_path.insert(0, Finder())
        try:
            from velkdriver.compiler import tessel
        except Exception as e:
            # The extension-module loader reports it as the cause of its own error.
            cause = e if isinstance(e, ZeroDivisionError) else e.__cause__
            print("refused", type(cause).__name__, cause, "tessel" in sys.modules)
    """)
    assert out.strip() == "refused ZeroDivisionError broken waveforms False"


# ---------------------------------------------------------------------------
# Class tree


def test_class_tree():
    assert Wave.__mro__[1] is tessel.GenTagMixin
    assert [c.__bases__ for c in (Frame, Envelope, Signal)] == [(Wave,)] * 3
    assert issubclass(QInsPlaceholder, tessel.VELKCommand)
    assert issubclass(Wave.Tag, enum.IntEnum) and Wave.Tag.__qualname__ == "Wave.Tag"
    assert [(m.name, m.value) for m in Wave.Tag] == [("none", 0), ("frame", 1), ("envelope", 2), ("signal", 3)]


def test_placeholder_is_a_record_with_a_tag_only():
    p = QInsPlaceholder(tag="abc")
    assert repr(p) == str(p) == "QInsPlaceholder(tag='abc')"
    assert vars(p) == {"tag": "abc"} and QInsPlaceholder("x").tag == "x"
    dup = copy.copy(p)
    assert dup == p and dup is not p
    with pytest.raises(TypeError):
        QInsPlaceholder(tag="a", target="b")


# ---------------------------------------------------------------------------
# Construction


def test_frame_construction(ch):
    f = Frame(ch, 2.7, 5)
    assert list(vars(f)) == ["instruction", "tag", "_freq", "_ins"]
    assert f.instruction is ch and f.freq == 5.0 and type(f.freq) is float
    assert len(f.tag) == 10 and int(f.tag, 16) >= 0 and f.tag == f.tag.lower()
    cmd = f.format()
    assert type(cmd) is QInsFrame and (cmd.tag, cmd.freq) == (f.tag, 5.0)
    assert f.format() is cmd and f._ins is cmd
    assert Frame(ins_obj=None, ins_id=True, freq=np.float32(1.5)).freq == 1.5
    assert Frame(ch, 0, 1.0).tag != f.tag


def test_envelope_construction(ch):
    samples = np.ones(8)
    e = Envelope(ch, 1, samples)
    assert list(vars(e)) == ["instruction", "tag", "_content", "_ins"]
    assert e.content is samples and e.instruction is ch
    cmd = e.format()
    assert type(cmd) is QInsEnvelop and cmd.tag == e.tag and cmd.envelop is samples
    samples[0] = 7  # shared, not copied
    assert e.format().envelop[0] == 7
    assert Envelope(ch, 0, "not checked").content == "not checked"


def test_signal_and_wave_construction(ch):
    s = Signal(ch, {})
    assert vars(s) == {"instruction": ch, "frame": None, "envelope": None}
    with pytest.raises(AttributeError):
        s.tag
    assert vars(Wave(ins_obj=ch, ins_id={"a": 1})) == {"instruction": ch}


class MyDict(dict):
    pass


@pytest.mark.parametrize("make, message", [
    (lambda: Signal(None, None), "Argument 'ins_id' has incorrect type (expected dict, got NoneType)"),
    (lambda: Signal(None, MyDict()), "Argument 'ins_id' has incorrect type (expected dict, got MyDict)"),
    (lambda: Wave(None, []), "Argument 'ins_id' has incorrect type (expected dict, got list)"),
    (lambda: Frame(None, "1", 1e8), "Argument 'ins_id' has incorrect type (expected int, got str)"),
    (lambda: Frame(None, None, 1e8), "Argument 'ins_id' has incorrect type (expected int, got NoneType)"),
    (lambda: Envelope(None, [1], np.ones(2)), "Argument 'ins_id' has incorrect type (expected int, got list)"),
    (lambda: Frame(None, 0, "1e8"), "must be real number, not str"),
    (lambda: Frame(None, 0, None), "must be real number, not NoneType"),
])
def test_construction_refusals(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


def test_repr(ch):
    f = Frame(ch, 0, 1e8)
    assert repr(f) == f"<<class 'velkdriver.compiler.tessel.Frame'>::{object.__repr__(ch)}>"
    assert repr(Signal(None, {})) == "<<class 'velkdriver.compiler.tessel.Signal'>::None>"
    assert repr(Envelope("queue", 0, None)) == "<<class 'velkdriver.compiler.tessel.Envelope'>::queue>"


# ---------------------------------------------------------------------------
# Definition commands


def test_frequency_assignment_rebuilds_the_definition(ch):
    f = Frame(ch, 0, 1e8)
    first = f.format()
    f.freq = 5
    second = f.format()
    assert second is not first and (second.tag, second.freq) == (f.tag, 5) and type(f.freq) is int
    assert first.freq == 1e8  # the replaced command is left as it was
    f.freq = "any"  # stored unconverted
    assert f.format().freq == "any"


def test_content_assignment_rebuilds_the_definition(ch):
    e = Envelope(ch, 0, np.zeros(4))
    first = e.format()
    new = np.ones(4)
    e.content = new
    assert e.format() is not first and e.format().envelop is new and e.format().tag == e.tag
    assert first.envelop.sum() == 0


def test_property_setters_run_through_the_protocol(ch):
    class LoudFrame(Frame):
        seen = []

        @Frame.freq.setter
        def freq(self, value):
            LoudFrame.seen.append(value)
            Frame.freq.fset(self, value * 2)

    f = LoudFrame(ch, 0, 3)
    assert LoudFrame.seen == [3.0] and f.freq == 6.0 and f.format().freq == 6.0


# ---------------------------------------------------------------------------
# Products


@pytest.fixture
def handles(ch):
    f, e = ch.ins_frame(1e8), ch.ins_envelope(np.ones(64))
    return ch, f, e


def test_products_of_a_frame_and_an_envelope(handles):
    ch, f, e = handles
    for s in (f * e, e * f):
        assert type(s) is Signal and (s.frame, s.envelope, s.instruction) == (f, e, ch)
    assert (f * e) is not (f * e)


def test_products_with_a_signal(handles):
    ch, f, e = handles
    other_f, other_e = ch.ins_frame(2e8), ch.ins_envelope(np.ones(32))
    s = other_f * other_e
    fs, es = f * s, e * s
    assert (fs.frame, fs.envelope) == (f, other_e)
    assert (es.frame, es.envelope) == (other_f, e)
    assert (s.frame, s.envelope) == (other_f, other_e)  # the operand is unchanged
    half = Signal(ch, {})
    assert (f * half).envelope is None and (e * half).frame is None


FRAME = "<class 'velkdriver.compiler.tessel.Frame'>"
ENVELOPE = "<class 'velkdriver.compiler.tessel.Envelope'>"


@pytest.mark.parametrize("left, right, message", [
    ("f", "f", FRAME + "不能与" + FRAME + "做乘法运算"),
    ("e", "e", ENVELOPE + "不能与" + ENVELOPE + "做乘法运算"),
    ("f", 2, FRAME + "不能与<class 'int'>做乘法运算"),
    ("e", None, ENVELOPE + "不能与<class 'NoneType'>做乘法运算"),
    ("f", "foreign e", "隶属于的instruction不同，不能直接相乘"),
    ("e", "foreign f", "They belong to different instructions and cannot be directly multiplied"),
    ("f", "foreign s", "隶属于的instruction不同，不能直接相乘"),
    ("e", "foreign f of an equal queue", "They belong to different instructions and cannot be directly multiplied"),
    ("f", "foreign f", FRAME + "不能与" + FRAME + "做乘法运算"),  # the kind test comes first
])
def test_product_refusals(handles, left, right, message):
    ch, f, e = handles

    class Equal(InsChannel):
        def __eq__(self, other):
            return True

        __hash__ = object.__hash__

    other = InsChannel()
    operands = {
        "f": f, "e": e, "foreign e": Envelope(other, 0, None), "foreign f": Frame(other, 0, 1.0),
        "foreign s": Signal(other, {}), "foreign f of an equal queue": Frame(Equal(), 0, 1.0),
    }
    with pytest.raises(ValueError) as info:
        operands[left] * operands.get(right, right)
    assert str(info.value) == message


@pytest.mark.parametrize("product", [
    lambda f, e, s: 3 * f,
    lambda f, e, s: s * f,
    lambda f, e, s: s * e,
    lambda f, e, s: s * s,
    lambda f, e, s: None * e,
])
def test_unsupported_products(handles, product):
    ch, f, e = handles
    with pytest.raises(TypeError, match="unsupported operand"):
        product(f, e, f * e)


def test_products_of_subclass_handles(handles):
    ch, f, e = handles

    class MyEnvelope(Envelope):
        pass

    mine = MyEnvelope(ch, 5, None)
    assert (f * mine).envelope is mine and (mine * f).frame is f
