"""What help() shows: every module, every public entry point and every IR
class a user builds carries a docstring of its own, and documenting a class
leaves its dict as a class statement with that docstring would make it."""
import importlib
import inspect

import pytest

from velkdriver.compiler import assembler, cadrel, tessel
from velkdriver.orvane import _checkers, _ir, _optimizations, _simulator, _translate, _trevin

MODULES = [_ir, _checkers, _translate, _trevin, _optimizations, _simulator, assembler, cadrel, tessel]


def own_doc(cls):
    """The class's own docstring: inherited text (abc.ABC's, say) does not count."""
    return cls.__dict__.get("__doc__")


# Every IR class of the IR module: the root, the family bases, the shift base
# and each instruction and data carrier, exported or not.
IR_CLASSES = sorted(
    (c for c in vars(_ir).values()
     if isinstance(c, type) and c.__module__ == _ir.__name__ and issubclass(c, _ir.IRBase)),
    key=lambda c: c.__name__)

CLASSES = IR_CLASSES + [
    _ir.AssemblyError, _ir.GenTagMixin, _ir.S10MAPPING, _ir.COUNT_MAP,
    *(getattr(_checkers, n) for n in _checkers.__all__),
    *(getattr(_optimizations, n) for n in _optimizations.__all__),
    _translate.NormalTranslator, _translate.PlayDDRTranslator,
    _trevin.IRPass, _trevin.IRPassBase,
    _simulator.WaveTimingSimulator, _simulator.BaseSimulator, _simulator.FakeVELKCCore,
    _simulator.WaveTimingWrapper,
    assembler.Abi, assembler.AsmSyntaxError,
    cadrel.Assembler, cadrel.QNumber, cadrel.AssemblyError, cadrel.GenTagMixin,
    tessel.InstructionQ, tessel.InsChannel, tessel.InsIF, tessel.InsElse, tessel.InsLoop,
    tessel.Frame, tessel.Envelope, tessel.Signal,
]

RECORDING = ["wait", "wait_for_trigger", "play_wave", "play_zero", "capture", "inc_phase",
             "ins_reset_frame", "end", "ins_variable", "ins_add", "ins_frame", "ins_envelope",
             "ins_if", "ins_else", "ins_loop", "evlp_gaussian", "evlp_cospulse", "evlp_square",
             "clear", "compile", "lookup"]
ASSEMBLER = ["set_chnl_cmdq", "set_drive_delay", "set_probe_delay", "assemble", "trigger_count",
             "probe_count", "probe_points", "longest_points", "probe_list"]

# (where, function or method): each entry point as a user reaches it.
FUNCTIONS = [
    ("ir_pass", _trevin.ir_pass),
    ("IRPass.run", _trevin.IRPass.run),
    ("IRPass.with_kernel", _trevin.IRPass.with_kernel),
    ("Abi.compile", assembler.Abi.compile),
    ("Abi.parse", assembler.Abi.parse),
    *((f"{n}.check_ir", vars(getattr(_checkers, n))["check_ir"]) for n in _checkers.__all__),
    *((f"{n}.optimize_ir", vars(getattr(_optimizations, n))["optimize_ir"])
      for n in _optimizations.__all__),
    ("NormalTranslator.translate_ir", _translate.NormalTranslator.translate_ir),
    ("PlayDDRTranslator.translate_ir", _translate.PlayDDRTranslator.translate_ir),
    ("WaveTimingSimulator.analyze", _simulator.WaveTimingSimulator.analyze),
    ("WaveTimingSimulator.play_with_trig", _simulator.WaveTimingSimulator.play_with_trig),
    ("FakeVELKCCore.run", _simulator.FakeVELKCCore.run),
    ("WaveTimingWrapper.__getitem__", _simulator.WaveTimingWrapper.__getitem__),
    *((f"Assembler.{n}", getattr(cadrel.Assembler, n)) for n in ASSEMBLER),
    *((f"InsChannel.{n}", getattr(tessel.InsChannel, n)) for n in RECORDING),
    ("InstructionQ.length", tessel.InstructionQ.length),
    ("UnfixIR.fetch_ir", _ir.UnfixIR.fetch_ir),
    ("JumpImmIR.mapping_target", _ir.JumpImmIR.mapping_target),
]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_module_has_docstring(module):
    assert isinstance(module.__doc__, str) and module.__doc__.strip()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: f"{c.__module__.rpartition('.')[2]}.{c.__name__}")
def test_class_has_own_docstring(cls):
    doc = own_doc(cls)
    assert isinstance(doc, str) and doc.strip()
    assert inspect.getdoc(cls) == inspect.cleandoc(doc)  # what help() shows


@pytest.mark.parametrize("where, fn", FUNCTIONS, ids=[w for w, _ in FUNCTIONS])
def test_entry_point_has_docstring(where, fn):
    assert isinstance(fn.__doc__, str) and fn.__doc__.strip(), where


def test_help_of_an_ir_class_is_its_own():
    import abc
    text = inspect.getdoc(_ir.IRNop)
    assert "nop" in text and text != inspect.getdoc(abc.ABC)


# The keys a class statement's metaclass call adds itself; they are left to the
# metaclass in the statement below as well.
ADDED = {"__dict__", "__weakref__", "__abstractmethods__", "_abc_impl", "__slotnames__"}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: f"{c.__module__.rpartition('.')[2]}.{c.__name__}")
def test_documented_class_dict_is_a_class_statements(cls):
    # class <name>(<bases>): "<doc>" <members in table order>: the docstring
    # right after __module__, no key added, dropped or moved.
    namespace = {"__module__": cls.__module__, "__qualname__": cls.__qualname__,
                 "__doc__": own_doc(cls)}
    namespace.update((k, v) for k, v in vars(cls).items()
                     if k not in namespace and k not in ADDED)
    statement = type(cls)(cls.__name__, cls.__bases__, namespace)
    assert [k for k in vars(cls) if k != "__slotnames__"] == list(vars(statement))


def test_docstrings_survive_a_second_import(run_python):
    # A module is built once per process; importing it again binds the same
    # names, its docstring among them.
    out = run_python(f"""
        import importlib, sys
        names = {[m.__name__ for m in MODULES]!r}
        first = {{n: importlib.import_module(n).__doc__ for n in names}}
        for n in names:
            del sys.modules[n]
        again = {{n: importlib.import_module(n).__doc__ for n in names}}
        reloaded = {{n: importlib.reload(sys.modules[n]).__doc__ for n in names}}
        print(all(first[n] and first[n] == again[n] == reloaded[n] for n in names))
    """)
    assert out.split() == ["True"]
