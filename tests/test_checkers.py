"""IR checkers: the module, the checker protocol, error records and typed arguments.

The factories at the top build the IRs the other checker test files use too.
"""
import inspect

import numpy as np
import pytest

from velkdriver.orvane import _checkers, _ir
from velkdriver.orvane._checkers import (
    BaseChecker, CapiChecker, DrstChecker, EmptyWtgChecker, EnvelopeChecker, FmsiChecker,
    IRNumberChecker, OverlapChecker, PlyChecker, ProtChecker, SequenceChecker, TwoCapiChecker,
    WaveformChecker, append_error,
)
from velkdriver.orvane._errors import CaptureError, PlayError, TimingError
from velkdriver.orvane.kernel import Kernel

KERNEL = Kernel()

# ---------------------------------------------------------------------------
# IR factories (default compile parameters: 4 ns base clock, 32 DA samples per cycle)


def nop():
    return _ir.IRNop()


def mov():
    """A plain set-up IR: PreIR, overhead 1, wait_time 1."""
    return _ir.IRMov(1, 2, kernel=KERNEL)


def wait(cycles):
    """A timed wait (FixIR): overhead 0, wait_time `cycles`."""
    return _ir.IRWait(cycles * 4e-9, kernel=KERNEL)


def delay(cycles):
    """A delay (FixIR, never an opener): overhead 2, wait_time `cycles`."""
    return _ir.IRDelay(cycles * 4e-9, kernel=KERNEL)


def wtg(*body):
    ir = _ir.IRWaitTrig(kernel=KERNEL)
    ir.ir_sub.extend(body)
    return ir


def rst():
    """A frame reset (OverlapIR): overhead 1, wait_time 8."""
    return _ir.IRFrameRst(kernel=KERNEL)


def capture(width=1.6e-8):
    return _ir.IRCapture([0], width, 0, 0, kernel=KERNEL)


def envelope(samples):
    return _ir.IREnvelope(np.asarray(samples, dtype=float), kernel=KERNEL)


def play(amp=1.0, cycles=None):
    """A play; `cycles` sets its envelope slice so that wait_time - overhead == cycles."""
    env = envelope(np.full(64, 0.5))
    if cycles is not None:
        env.envelope_slice = slice(0, 32 * cycles, 1)
    frame = _ir.IRFrame(1e8, 0, 0, kernel=KERNEL)
    return _ir.IRPlayImm(frame, env, amp, 0, 0, 0, kernel=KERNEL)


def prot(rotation):
    return _ir.IRProt([0], rotation, kernel=KERNEL)


def frame(freq):
    return _ir.IRFrame(freq, 0, 0, kernel=KERNEL)


def ddr():
    return _ir.IRPlayDDRImm(_ir.IRArbWaveform("w", np.zeros(8)), kernel=KERNEL)


def record(msg, prev, ir, nxt, cls, code="0x1000"):
    return [msg, prev, ir, nxt, cls, code]


def same(records, expected):
    """Records equal, with the IRs compared by identity."""
    assert len(records) == len(expected), records
    for got, want in zip(records, expected):
        assert type(got) is list and len(got) == 6
        assert got[0] == want[0] and got[4] is want[4] and got[5] == want[5], got
        for g, w in zip(got[1:4], want[1:4]):
            assert g is w, (got, want)


CHECKERS = [BaseChecker, OverlapChecker, EnvelopeChecker, TwoCapiChecker, SequenceChecker,
            PlyChecker, DrstChecker, CapiChecker, FmsiChecker, IRNumberChecker, WaveformChecker,
            ProtChecker, EmptyWtgChecker]
FUNCTIONS = ["count_nops", "ir_calculate_time", "append_error", "check_wait_time",
             "check_overlap_time", "check_limit", "drst_before_check", "two_capi_check",
             "check_envelope", "check_ply"]
DEFINITION_ORDER = FUNCTIONS + [
    "BaseChecker", "OverlapChecker", "SequenceChecker", "EnvelopeChecker", "PlyChecker",
    "DrstChecker", "CapiChecker", "FmsiChecker", "IRNumberChecker", "TwoCapiChecker",
    "WaveformChecker", "ProtChecker", "EmptyWtgChecker"]

# ---------------------------------------------------------------------------
# The module


def test_exports_are_the_thirteen_classes_in_order():
    assert _checkers.__all__ == [c.__name__ for c in CHECKERS]
    namespace = {}
    exec("from velkdriver.orvane._checkers import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(_checkers.__all__)


def test_imported_names_then_definitions_in_order():
    names = list(vars(_checkers))
    imported = list(_ir.__all__) + ["copy", "CaptureError", "TimingError", "PlayError"]
    for n in _ir.__all__:
        assert getattr(_checkers, n) is getattr(_ir, n)
    import copy
    assert _checkers.copy is copy
    assert (_checkers.CaptureError, _checkers.TimingError, _checkers.PlayError) == (
        CaptureError, TimingError, PlayError)
    positions = [names.index(n) for n in imported + DEFINITION_ORDER]
    assert positions == sorted(positions)
    defined = [n for n in names if n in DEFINITION_ORDER]
    assert defined == DEFINITION_ORDER


def test_classes_and_functions_belong_to_the_module():
    for c in CHECKERS:
        assert c.__module__ == "velkdriver.orvane._checkers"
        assert c.__bases__ == ((object,) if c is BaseChecker else (BaseChecker,))
    for n in FUNCTIONS:
        f = getattr(_checkers, n)
        assert f.__name__ == n and f.__module__ == "velkdriver.orvane._checkers"


@pytest.mark.parametrize("name, params", [
    ("count_nops", "(start_index, IR_list)"),
    ("ir_calculate_time", "(index, IR_list)"),
    ("append_error", "(index, ir_list, error, msg, error_type, error_code='0x1000')"),
    ("check_wait_time", "(ir_list, error)"),
    ("check_overlap_time", "(ir_list, error)"),
    ("check_limit", "(index, ir_list, error)"),
    ("drst_before_check", "(ir_list, index, error, ir_before, msg)"),
    ("two_capi_check", "(ir_list, index, error, ir_before, msg, error_code=None)"),
    ("check_envelope", "(ir_list, index, error)"),
    ("check_ply", "(ir_list, index, error)"),
])
def test_function_signatures(name, params):
    assert str(inspect.signature(getattr(_checkers, name))) == params


def test_check_ir_parameter_names():
    assert list(inspect.signature(BaseChecker.check_ir).parameters) == ["self", "IR_list"]
    for c in CHECKERS[1:]:
        assert list(inspect.signature(c.check_ir).parameters) == ["self", "ir_list"], c


def test_loading_without_the_host_error_classes_fails(run_python):
    out = run_python("""
        import sys, types
        stub = types.ModuleType("velkdriver.orvane._errors")
        stub.CaptureError = stub.TimingError = Exception
        sys.modules["velkdriver.orvane._errors"] = stub
        try:
            import velkdriver.orvane._checkers
        except ImportError as e:
            # The extension's loader may chain the message as the cause.
            print("ImportError", "cannot import name 'PlayError'" in f"{e} {e.__cause__}")
    """)
    assert out.strip() == "ImportError True"


# ---------------------------------------------------------------------------
# Construction and the protocol


@pytest.mark.parametrize("cls", CHECKERS)
def test_constructors_take_no_argument(cls):
    a, b = cls(), cls()
    assert a is not b
    expected = {"enable": False} if cls is EmptyWtgChecker else {}
    assert vars(a) == expected
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        a.check_ir()
    with pytest.raises(TypeError):
        a.check_ir([], [])


def test_shared_class_lists():
    lists = ("warnings_instruction", "error_instruction", "IR_list")
    for name in lists:
        shared = vars(BaseChecker)[name]
        assert shared == [] and type(shared) is list
        for c in CHECKERS:
            assert getattr(c(), name) is shared
    assert len({id(vars(BaseChecker)[n]) for n in lists}) == 3


# Checkers whose first result is the very list given, and those that copy it.
PASSES_SAME = [PlyChecker, DrstChecker, CapiChecker, FmsiChecker, IRNumberChecker,
               TwoCapiChecker, WaveformChecker, ProtChecker, EmptyWtgChecker]
PASSES_COPY = [BaseChecker, SequenceChecker, OverlapChecker, EnvelopeChecker]


@pytest.mark.parametrize("cls", CHECKERS)
def test_check_ir_returns_a_pair(cls):
    irs = [mov(), nop(), wait(10), mov()]
    result = cls().check_ir(irs)
    assert type(result) is tuple and len(result) == 2
    out, errors = result
    assert errors == [] and type(errors) is list
    assert out == irs and all(a is b for a, b in zip(out, irs))
    if cls in PASSES_SAME:
        assert out is irs
    else:
        assert out is not irs and type(out) is list


@pytest.mark.parametrize("cls, needs_list", [
    (PlyChecker, play(2.0, 2)),                      # check_ply takes only a list
    (EnvelopeChecker, envelope([0.5])),              # so does check_envelope
    (CapiChecker, capture(1e-8)),                    # and append_error, for a record
    (FmsiChecker, frame(2e10)),
    (WaveformChecker, _ir.IRWaveform(np.zeros(3))),
    (ProtChecker, prot(2)),
    (TwoCapiChecker, mov()),                         # called for every element
    (DrstChecker, mov()),
])
def test_rule_checkers_walk_other_sequences_until_a_rule_needs_a_list(cls, needs_list):
    with pytest.raises(TypeError, match="'ir_list'"):
        cls().check_ir((needs_list,))
    fine = () if cls in (TwoCapiChecker, DrstChecker) else (mov(), nop())
    out, errors = cls().check_ir(fine)
    assert errors == [] and list(out) == list(fine)


@pytest.mark.parametrize("cls", [BaseChecker, SequenceChecker])
def test_rule_less_checkers_copy_and_report_nothing(cls):
    out, errors = cls().check_ir([])
    assert out == [] and errors == []
    bad = [_ir.IRDelay(1e-6), rst()]  # would fail any rule that read a cost
    out, errors = cls().check_ir(bad)
    assert out == bad and out is not bad and errors == []


def test_base_checker_keyword_name():
    assert BaseChecker().check_ir(IR_list=[]) == ([], [])
    assert SequenceChecker().check_ir(ir_list=[]) == ([], [])
    with pytest.raises(TypeError):
        BaseChecker().check_ir(ir_list=[])


@pytest.mark.parametrize("cls", [BaseChecker, SequenceChecker, OverlapChecker])
@pytest.mark.parametrize("arg", [(), None, type("L", (list,), {})()])
def test_copying_checkers_require_a_list(cls, arg):
    with pytest.raises(TypeError, match="list"):
        cls().check_ir(arg)


# ---------------------------------------------------------------------------
# append_error

A, B, C = mov(), nop(), wait(5)


@pytest.mark.parametrize("index, irs, cls, code, expected", [
    (0, [A, B, C], PlayError, None, [None, A, B]),
    (1, [A, B, C], PlayError, None, [A, B, C]),
    (2, [A, B, C], TimingError, "0x1001", [B, C, None]),
    (0, [A], PlayError, None, [None, A, None]),
    (1.0, [A, B, C], PlayError, None, [A, B, C]),
    (np.int64(2), [A, B, C], PlayError, None, [B, C, None]),
    (True, [A, B, C], PlayError, None, [A, B, C]),
    (3, [A, B, C], PlayError, None, None),
    (1, [A], PlayError, None, None),
    (0, [], PlayError, None, None),
])
def test_append_error_neighbours(index, irs, cls, code, expected):
    error = []
    args = (index, irs, error, "m", cls) + ((code,) if code else ())
    assert append_error(*args) is error
    if expected is None:
        assert error == []
    else:
        same(error, [["m", *expected, cls, code or "0x1000"]])


def test_append_error_stores_its_arguments_unchanged():
    error = [["earlier"]]
    append_error(ir_list=[A, B], index=0, error=error, msg=7, error_type="not a class",
                 error_code=None)
    append_error(1, [A, B], error, "second", CaptureError)
    assert error[0] == ["earlier"]
    assert error[1] == [7, None, A, B, "not a class", None]
    same(error[2:], [["second", A, B, None, CaptureError, "0x1000"]])


TYPED = [
    # (function, arguments, name of the refused parameter)
    ("append_error", ("1", [A], [], "m", PlayError), "index"),
    ("append_error", (None, [A], [], "m", PlayError), "index"),
    ("append_error", (0, (A,), [], "m", PlayError), "ir_list"),
    ("append_error", (0, type("L", (list,), {})([A]), [], "m", PlayError), "ir_list"),
    ("append_error", (0, [A], None, "m", PlayError), "error"),
    ("ir_calculate_time", ("0", [A, B]), "index"),
    ("ir_calculate_time", (0, (A, B)), "IR_list"),
    ("check_wait_time", ((), []), "ir_list"),
    ("check_wait_time", ([], ()), "error"),
    ("check_overlap_time", (None, []), "ir_list"),
    ("check_overlap_time", ([], None), "error"),
    ("check_limit", (0, (A,), []), "ir_list"),
    ("check_limit", (0, [A], ()), "error"),
    ("drst_before_check", ((A,), 0, [], [], "m"), "ir_list"),
    ("drst_before_check", ([A], "0", [], [], "m"), "index"),
    ("drst_before_check", ([A], 0, (), [], "m"), "error"),
    ("drst_before_check", ([A], 0, [], [], b"m"), "msg"),
    ("two_capi_check", ((A,), 0, [], [], "m"), "ir_list"),
    ("two_capi_check", ([A], [0], [], [], "m"), "index"),
    ("two_capi_check", ([A], 0, None, [], "m"), "error"),
    ("two_capi_check", ([A], 0, [], [], None), "msg"),
    ("check_envelope", ((A,), 0, []), "ir_list"),
    ("check_envelope", ([A], 0, ()), "error"),
    ("check_ply", ((A,), 0, []), "ir_list"),
    ("check_ply", ([A], 0, None), "error"),
]


@pytest.mark.parametrize("name, args, param", TYPED)
def test_typed_parameters(name, args, param):
    with pytest.raises(TypeError, match=f"'{param}'"):
        getattr(_checkers, name)(*args)


def test_typed_checks_come_before_any_read():
    class Loud(_ir.IRCapture):
        def __getattribute__(self, name):
            raise AssertionError("read " + name)

    loud = Loud.__new__(Loud)
    for name, args in [("two_capi_check", ([loud], 0, (), [], "m")),
                       ("drst_before_check", ([loud], 0, [], [], 5)),
                       ("check_ply", ([loud], 0, ())),
                       ("check_envelope", ([loud], 0, ())),
                       ("check_limit", (0, [loud], ()))]:
        with pytest.raises(TypeError):
            getattr(_checkers, name)(*args)


def test_int_parameters_convert_numbers():
    irs = [capture(), capture()]
    error, before = _checkers.two_capi_check(irs, 1.9, [], irs[0], "m", "c")
    same(error, [["m", irs[0], irs[1], None, TimingError, "c"]])
    assert before is irs[1]
    assert _checkers.ir_calculate_time(np.float32(0.5), [wait(3), nop(), mov()]) == 2
