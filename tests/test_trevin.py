"""The pass driver: ir_pass, IRPass and IRPassBase.

The stages here are classes of the tests' own that log what happens to them,
so the phase order, the lists handed on and the keyword arguments can be read
back exactly."""
import collections.abc
import inspect
import types
import typing

import copy as copy_module
import pytest

from velkdriver.orvane import _trevin
from velkdriver.orvane._trevin import IRPass, IRPassBase, ir_pass
from velkdriver.orvane.kernel import Kernel


class Boom(Exception):
    """Raised by a stage on purpose."""


class Kernelish(Kernel):
    """The host kernel with logged reads of the members the driver uses."""

    def __init__(self, log, instruction_list=(), pass_params=None, compile_params=None):
        super().__init__(instruction_list, pass_params, compile_params)
        self.log = log

    def __getattribute__(self, name):
        if name in ("instruction_list", "pass_params", "compile_params"):
            object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)

    def with_error(self, errors):
        self.log.append("with_error")
        super().with_error(errors)


def stage(log, name, method, result=None, fail_at=None):
    """A stage class named `name` whose construction logs "name()" and whose
    stage method logs "name.method" and records its arguments in `calls`.
    `result(ir_list)` gives the return value (default: the list received);
    the event named by `fail_at` raises Boom after it is logged."""

    def event(text):
        log.append(text)
        if text == fail_at:
            raise Boom(text)

    def __init__(self):
        event(f"{name}()")

    def call(self, ir_list, *args, **kwargs):
        cls.calls.append((ir_list, args, kwargs))
        event(f"{name}.{method}")
        return result(ir_list) if result else ir_list

    cls = type(name, (), {"__init__": __init__, method: call, "calls": []})
    return cls


DEFAULT = object()


def pipeline(log, fail_at=None, instruction_list=("a", "b"), compile_params=DEFAULT, **results):
    """A kernel listing rules A, B, checkers C1, C2, optimizers O1, O2 and the
    translator T, all logging into `log`."""
    make = {}
    for name, method in [("A", "order_ins"), ("B", "order_ins"), ("C1", "check_ir"),
                         ("C2", "check_ir"), ("O1", "optimize_ir"), ("O2", "optimize_ir"),
                         ("T", "translate_ir")]:
        default = (lambda l: (l, [])) if method == "check_ir" else None
        make[name] = stage(log, name, method, results.get(name, default), fail_at)
    params = {"rules": [make["A"], make["B"]], "checkers": [make["C1"], make["C2"]],
              "optimizers": [make["O1"], make["O2"]], "translate": make["T"]}
    kernel = Kernelish(log, list(instruction_list), params)
    kernel.compile_params = {"base_clock": 4e-9} if compile_params is DEFAULT else compile_params
    return kernel, make


def pass_events(rules=True):
    """The events of one pass with checkers C1, C2, optimizers O1, O2,
    translator T and, if `rules`, the rules A and B, in order."""
    rule_events = ["A()", "B()", "compile_params", "A.order_ins", "compile_params",
                   "B.order_ins"] if rules else []
    return ["instruction_list", "pass_params", *rule_events,
            "pass_params", "C1()", "C2()", "C1.check_ir", "C2.check_ir",
            "with_error",
            "pass_params", "O1()", "O2()", "O1.optimize_ir", "O2.optimize_ir",
            "pass_params", "T()", "compile_params", "T.translate_ir"]


PASS_EVENTS = pass_events()


# ---------------------------------------------------------------------------
# The module and its classes


def test_module_namespace():
    assert _trevin.copy is copy_module
    assert _trevin.TYPE_CHECKING is typing.TYPE_CHECKING is False
    assert _trevin.Tuple is typing.Tuple and _trevin.TypeVar is typing.TypeVar
    assert not hasattr(_trevin, "__all__")
    public = {n for n in vars(_trevin) if not n.startswith("__")}
    assert public == {"copy", "TYPE_CHECKING", "Tuple", "TypeVar", "IRPassBase", "IRPass",
                      "ir_pass"}
    # the annotation-only names never exist at run time
    for name in ("T", "Kernel", "BaseRule", "BaseChecker", "BaseOptimizer", "NormalTranslator"):
        assert not hasattr(_trevin, name)


def test_classes():
    assert IRPassBase.__bases__ == (object,) and IRPass.__bases__ == (IRPassBase,)
    assert {n for n in vars(IRPassBase)} <= {"__module__", "__qualname__", "__doc__",
                                              "__dict__", "__weakref__"}
    assert {n for n in vars(IRPass) if not n.startswith("__")} == {"with_kernel", "run"}
    assert "__init__" in vars(IRPass)
    assert isinstance(vars(IRPass)["with_kernel"], classmethod)
    for cls in (IRPassBase, IRPass):
        assert cls.__module__ == "velkdriver.orvane._trevin"
    assert IRPass.run.__qualname__ == "IRPass.run"
    kernel = Kernel()
    p = IRPass(kernel)
    assert vars(p) == {"kernel": kernel}
    assert vars(IRPass(kernel=kernel)) == {"kernel": kernel}


def test_ir_pass_is_the_class_method_bound_to_irpass():
    assert ir_pass.__self__ is IRPass
    assert ir_pass == IRPass.with_kernel
    assert ir_pass.__func__ is vars(IRPass)["with_kernel"].__func__


@pytest.mark.parametrize("function, annotations, text", [
    (IRPass.__init__, {"kernel": "'Kernel'"}, "(self, kernel: \"'Kernel'\")"),
    (IRPass.with_kernel, {"kernel": "'Kernel'", "return": "'Tuple[T, str]'"},
     "(kernel: \"'Kernel'\") -> \"'Tuple[T, str]'\""),
    (IRPass.run, {"return": "'Tuple[T, str]'"}, "(self) -> \"'Tuple[T, str]'\""),
])
def test_annotations_are_text(function, annotations, text):
    assert function.__annotations__ == annotations
    assert str(inspect.signature(function)) == text


def test_imports_nothing_of_the_package(run_python):
    out = run_python("""
        import sys, velkdriver.orvane._trevin
        print(sorted(m for m in sys.modules if m.startswith('velkdriver')))
    """)
    assert eval(out) == ["velkdriver", "velkdriver.orvane", "velkdriver.orvane._trevin"]


# ---------------------------------------------------------------------------
# One pass: phase order, lists handed on, keyword arguments


def test_phases_run_in_order_and_each_list_is_read_when_its_phase_begins():
    log = []
    kernel, _ = pipeline(log)
    ir_pass(kernel)
    assert log == PASS_EVENTS


def test_each_stage_receives_the_very_object_the_one_before_returned():
    log = []
    made = {n: [n] for n in ("A", "B", "L1", "L2", "O1", "O2")}
    records = [["r1"], ["r2"], ["r3"]]
    result = object()
    kernel, s = pipeline(
        log,
        A=lambda l: made["A"], B=lambda l: made["B"],
        C1=lambda l: (made["L1"], [records[0]]), C2=lambda l: (made["L2"], records[1:]),
        O1=lambda l: made["O1"], O2=lambda l: made["O2"], T=lambda l: result)
    first = kernel.instruction_list
    assert ir_pass(kernel) is result
    received = {n: s[n].calls[0][0] for n in s}
    assert received["A"] == first and received["A"] is not first
    assert received["B"] is made["A"] and received["C1"] is made["B"]
    assert received["C2"] is made["L1"] and received["O1"] is made["L2"]
    assert received["O2"] is made["O1"] and received["T"] is made["O2"]
    assert kernel.errors == [records] and type(kernel.errors[0]) is list
    assert kernel.instruction_list is first and first == ["a", "b"]


def test_stage_methods_get_the_list_alone_or_with_the_keywords():
    log = []
    kernel, s = pipeline(log, compile_params={"base_clock": 4e-9, "da_srate": 8e9})
    ir_pass(kernel)
    expected = {"base_clock": 4e-9, "da_srate": 8e9, "kernel": kernel}
    for name in ("A", "B", "T"):
        (_, args, kwargs), = s[name].calls
        assert args == () and kwargs == expected and kwargs["kernel"] is kernel
    for name in ("C1", "C2", "O1", "O2"):
        assert [c[1:] for c in s[name].calls] == [((), {})]
    assert kernel.compile_params == {"base_clock": 4e-9, "da_srate": 8e9}


def test_keywords_are_built_afresh_for_each_call():
    log = []

    def rebind(ir_list):
        kernel.compile_params = {"x": 2}
        return ir_list

    def change(ir_list):
        kernel.compile_params["y"] = 3
        return ir_list

    kernel, s = pipeline(log, compile_params={"x": 1}, A=rebind, O1=change)
    ir_pass(kernel)
    assert s["A"].calls[0][2] == {"x": 1, "kernel": kernel}
    assert s["B"].calls[0][2] == {"x": 2, "kernel": kernel}
    assert s["T"].calls[0][2] == {"x": 2, "y": 3, "kernel": kernel}
    assert kernel.compile_params == {"x": 2, "y": 3}


class ReadOnly(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class Sub(dict):
    pass


@pytest.mark.parametrize("params", [
    ReadOnly({"base_clock": 1e-9}), types.MappingProxyType({"base_clock": 1e-9}),
    Sub(base_clock=1e-9), {"base_clock": 1e-9},
])
def test_any_mapping_serves_as_compile_params(params):
    log = []
    kernel, s = pipeline(log, compile_params=params)
    ir_pass(kernel)
    assert s["A"].calls[0][2] == s["T"].calls[0][2] == {"base_clock": 1e-9, "kernel": kernel}


def test_keyword_only_parameters_receive_the_values():
    got = []

    class Rule:
        def order_ins(self, ir_list, *, kernel, base_clock):
            got.append((kernel, base_clock))
            return ir_list

    class Translate:
        def translate_ir(self, ir_list, base_clock=None, kernel=None):
            return ir_list, base_clock, kernel

    kernel = Kernel(["x"], {"rules": [Rule], "checkers": [], "optimizers": [],
                            "translate": Translate}, {"base_clock": 2e-9})
    assert ir_pass(kernel) == (["x"], 2e-9, kernel)
    assert got == [(kernel, 2e-9)]


def test_rules_are_optional():
    log = []
    kernel, _ = pipeline(log)
    del kernel.pass_params["rules"]
    log.clear()
    ir_pass(kernel)
    assert log == pass_events(rules=False)


def test_smallest_pass_params():
    class Translate:
        def translate_ir(self, ir_list, **kwargs):
            return ir_list

    kernel = Kernel(["x", "y"], {"checkers": [], "optimizers": [], "translate": Translate})
    out = ir_pass(kernel)
    assert out == kernel.instruction_list and out is not kernel.instruction_list
    assert kernel.errors == [[]]


def test_stage_lists_may_be_any_iterable_read_once_when_the_phase_begins():
    log = []
    kernel, s = pipeline(log)
    pp = kernel.pass_params
    pp["rules"] = tuple(pp["rules"])
    pp["checkers"] = (c for c in pp["checkers"])
    pp["optimizers"] = iter(pp["optimizers"])
    log.clear()
    ir_pass(kernel)
    assert log == PASS_EVENTS


def test_a_stage_may_change_pass_params_for_the_later_phases():
    log = []
    extra = stage(log, "O9", "optimize_ir")

    def swap(ir_list):
        params = dict(kernel.pass_params)
        params["optimizers"] = [extra]
        kernel.pass_params = params
        return ir_list

    kernel, s = pipeline(log, C2=lambda l: (swap(l), []))
    ir_pass(kernel)
    assert "O9.optimize_ir" in log and "O1()" not in log


def test_working_list_is_a_shallow_copy_made_by_copy_copy():
    class Program(list):
        def __copy__(self):
            return ["copied"] + list(self)

    log = []
    kernel, s = pipeline(log)
    kernel.instruction_list = Program(["a"])
    ir_pass(kernel)
    assert s["A"].calls[0][0] == ["copied", "a"]
    # whatever the type: copy.copy of a tuple is the tuple itself
    kernel.instruction_list = ("a", "b")
    s["A"].calls.clear()
    ir_pass(kernel)
    assert s["A"].calls[0][0] is kernel.instruction_list


def test_stages_change_the_working_list_in_place_never_the_kernels():
    log = []

    def grow(ir_list):
        ir_list.append("added")
        return ir_list

    kernel, s = pipeline(log, A=grow, O2=grow, T=lambda l: l)
    first = kernel.instruction_list
    assert ir_pass(kernel) == ["a", "b", "added", "added"]
    assert kernel.instruction_list is first and first == ["a", "b"]
    assert "kernel" not in kernel.compile_params


def test_optimizer_returning_none_hands_none_on():
    log = []
    kernel, s = pipeline(log, O1=lambda l: None)
    ir_pass(kernel)
    assert s["O2"].calls[0][0] is None


# ---------------------------------------------------------------------------
# with_error


def test_records_of_all_checkers_are_reported_once_in_order():
    log = []
    kernel, _ = pipeline(log, C1=lambda l: (l, ("r1",)), C2=lambda l: (l, iter(["r2", "r3"])))
    ir_pass(kernel)
    assert kernel.errors == [["r1", "r2", "r3"]]
    assert log.count("with_error") == 1


@pytest.mark.parametrize("checkers", [[], ()])
def test_with_error_is_called_without_checkers(checkers):
    log = []
    kernel, _ = pipeline(log)
    kernel.pass_params["checkers"] = checkers
    ir_pass(kernel)
    assert kernel.errors == [[]]


def test_records_are_reported_before_optimizers_are_looked_up():
    log = []
    kernel, _ = pipeline(log, C1=lambda l: (l, ["r1"]))
    del kernel.pass_params["optimizers"]
    with pytest.raises(KeyError) as info:
        ir_pass(kernel)
    assert info.value.args == ("optimizers",)
    assert kernel.errors == [["r1"]]


# ---------------------------------------------------------------------------
# Failures: nothing is caught; later steps do not happen


@pytest.mark.parametrize("fail_at", [e for e in PASS_EVENTS if e[0].isupper()])
def test_a_raising_stage_ends_the_pass(fail_at):
    log = []
    kernel, _ = pipeline(log, fail_at=fail_at)
    with pytest.raises(Boom) as info:
        ir_pass(kernel)
    assert info.value.args == (fail_at,)
    assert log == PASS_EVENTS[:PASS_EVENTS.index(fail_at) + 1]
    assert kernel.errors == ([[]] if "with_error" in log else [])


def test_raising_with_error_ends_the_pass():
    log = []
    kernel, _ = pipeline(log)

    def with_error(errors):
        log.append("with_error")
        raise Boom()

    kernel.with_error = with_error
    with pytest.raises(Boom):
        ir_pass(kernel)
    assert log == PASS_EVENTS[:PASS_EVENTS.index("with_error") + 1]


@pytest.mark.parametrize("key", ["checkers", "optimizers", "translate"])
def test_missing_key_raises_when_its_phase_begins(key):
    log = []
    kernel, _ = pipeline(log)
    del kernel.pass_params[key]
    log.clear()
    with pytest.raises(KeyError) as info:
        ir_pass(kernel)
    assert info.value.args == (key,)
    phase_start = {"checkers": 8, "optimizers": 14, "translate": 19}[key]
    assert log == PASS_EVENTS[:phase_start + 1]


@pytest.mark.parametrize("with_rules", [True, False])
@pytest.mark.parametrize("params, message", [
    (None, "argument after ** must be a mapping, not NoneType"),
    ([("base_clock", 1e-9)], "argument after ** must be a mapping, not list"),
    ({"kernel": 1}, "function() got multiple values for keyword argument 'kernel'"),
    ({"x": 1, "kernel": None}, "function() got multiple values for keyword argument 'kernel'"),
])
def test_bad_compile_params_fail_at_the_first_call_that_spreads_them(params, message,
                                                                      with_rules):
    log = []
    kernel, _ = pipeline(log, compile_params=params)
    if not with_rules:
        kernel.pass_params["rules"] = []
    log.clear()
    with pytest.raises(TypeError) as info:
        ir_pass(kernel)
    assert str(info.value) == message
    if with_rules:
        assert log[-1] == "compile_params" and "A.order_ins" not in log
        assert kernel.errors == []
    else:
        assert log == pass_events(rules=False)[:-1]
        assert kernel.errors == [[]]
    if isinstance(params, dict):
        assert kernel.compile_params == params


def test_keywords_that_are_not_text_are_refused_by_the_call():
    log = []
    kernel, _ = pipeline(log, compile_params={1: 2})
    with pytest.raises(TypeError):
        ir_pass(kernel)
    assert "A.order_ins" not in log


def seq(*items):
    return lambda l: items


def gen(*items):
    return lambda l: (x for x in items)


@pytest.mark.parametrize("result, error, message", [
    (seq([], [], []), ValueError, "too many values to unpack (expected 2)"),
    (lambda l: [[], [], [], []], ValueError, "too many values to unpack (expected 2)"),
    (gen([], [], []), ValueError, "too many values to unpack (expected 2)"),
    (seq([]), ValueError, "need more than 1 value to unpack"),
    (lambda l: [[]], ValueError, "need more than 1 value to unpack"),
    (gen([]), ValueError, "need more than 1 value to unpack"),
    (seq(), ValueError, "need more than 0 values to unpack"),
    (gen(), ValueError, "need more than 0 values to unpack"),
    (lambda l: None, TypeError, None),
    (lambda l: 5, TypeError, None),
    (seq([], None), TypeError, None),
    (seq([], 5), TypeError, None),
])
def test_checker_results_must_unpack_into_a_list_and_records(result, error, message):
    log = []
    kernel, s = pipeline(log, C1=result)
    with pytest.raises(error) as info:
        ir_pass(kernel)
    if message:
        assert str(info.value) == message
    assert log[-1] == "C1.check_ir" and kernel.errors == []


@pytest.mark.parametrize("result", [
    lambda l: [l, ["r"]], gen([], ["r"]), lambda l: ([], iter(["r"])), lambda l: ([], ("r",)),
])
def test_checker_results_of_any_iterable_shape(result):
    log = []
    kernel, s = pipeline(log, C1=result)
    ir_pass(kernel)
    assert kernel.errors == [["r"]]


@pytest.mark.parametrize("n, error, message", [
    (0, ValueError, "need more than 0 values to unpack"),
    (1, ValueError, "need more than 1 value to unpack"),
    (2, TypeError, "'IRNop' object is not iterable"),
    (3, ValueError, "too many values to unpack (expected 2)"),
])
def test_a_checker_returning_a_bare_copy_ends_the_pass(n, error, message):
    from velkdriver.orvane._ir import IRNop

    class BareCopyChecker:
        def check_ir(self, ir_list):
            return copy_module.copy(ir_list)

    class Translate:
        def translate_ir(self, ir_list, **kwargs):
            return ir_list

    kernel = Kernel([IRNop() for _ in range(n)],
                    {"checkers": [BareCopyChecker], "optimizers": [], "translate": Translate})
    with pytest.raises(error) as info:
        ir_pass(kernel)
    assert str(info.value) == message
    assert kernel.errors == []


# ---------------------------------------------------------------------------
# Entry points and runs


def test_the_three_entry_points_run_the_same_pass():
    results = []
    for run in (ir_pass, IRPass.with_kernel, lambda k: IRPass(k).run()):
        log = []
        out = object()
        kernel, _ = pipeline(log, T=lambda l: out)
        assert run(kernel) is out
        results.append(log)
    assert results == [PASS_EVENTS] * 3


def test_with_kernel_makes_an_instance_of_the_class_it_is_called_on():
    class MyPass(IRPass):
        def run(self):
            return "mine", self

    kernel = Kernel()
    tag, inst = MyPass.with_kernel(kernel)
    assert tag == "mine" and type(inst) is MyPass and inst.kernel is kernel
    log = []
    kernel, _ = pipeline(log, T=lambda l: "translated")
    assert ir_pass(kernel) == "translated"  # ir_pass is bound to IRPass itself


def test_a_second_run_starts_anew():
    log = []

    def mark(ir_list):
        for ir in ir_list:
            ir.seen = getattr(ir, "seen", 0) + 1
        ir_list.append(types.SimpleNamespace())
        return ir_list

    irs = [types.SimpleNamespace(), types.SimpleNamespace()]
    kernel, s = pipeline(log, instruction_list=irs, A=mark, T=len)
    p = IRPass(kernel)
    assert p.run() == 3 and p.run() == 3
    assert log == PASS_EVENTS * 2
    assert kernel.instruction_list == irs and [ir.seen for ir in irs] == [2, 2]
    assert vars(p) == {"kernel": kernel}


def test_the_kernel_is_read_from_the_instance():
    log = []
    kernel, _ = pipeline(log, T=lambda l: "first")
    other, _ = pipeline([], T=lambda l: "second")
    p = IRPass(kernel)
    p.kernel = other
    assert p.run() == "second" and log == []


@pytest.mark.parametrize("call", [
    lambda: IRPass(), lambda: IRPass(Kernel(), 1), lambda: IRPass(kern=Kernel()),
    lambda: IRPass(Kernel(), kernel=Kernel()), lambda: IRPass(Kernel()).run(1),
    lambda: IRPass(Kernel()).run(kernel=1), lambda: IRPass.with_kernel(),
    lambda: IRPass.with_kernel(foo=Kernel()), lambda: ir_pass(), lambda: ir_pass(Kernel(), 2),
])
def test_wrong_calls_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_kernel_without_members_fails_with_the_attribute_error():
    with pytest.raises(AttributeError):
        ir_pass(object())
