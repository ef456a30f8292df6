"""The shared core: module assembly, one native function type per process,
table rows, annotations, the iterator type, family membership, registries,
console output and the portable helpers -- driven through velkdriver._testcore."""
import abc
import builtins
import contextlib
import copy
import inspect
import io
import os
import random
import sys
import types

import pytest

from velkdriver import _testcore
from velkdriver.compiler import assembler, cadrel
from velkdriver.orvane import _ir


# ---------------------------------------------------------------------------
# Module assembly


def test_assembly_builds_in_order_and_exports():
    m = _testcore.assemble("demo", [("B", ["A"]), ("A", [])], ["A", "B"], ["B"])
    assert m.__all__ == ["B"]
    assert m.B.__bases__ == (m.A,)
    assert (m.A.__module__, m.B.__qualname__) == ("demo", "B")
    names = [n for n in vars(m) if n in ("__all__", "A", "B")]
    assert names == ["__all__", "A", "B"]


@pytest.mark.parametrize(
    "classes, order, exports, message",
    [
        ([("A", []), ("B", [])], ["A"], [],
         "demo: class 'B' has a table but no place in the definition order"),
        ([("A", [])], ["A", "Ghost"], [],
         "demo: 'Ghost' is in the definition order but has no definition"),
        ([("A", [])], ["A", "A"], [], "demo: 'A' is twice in the definition order"),
        ([("A", []), ("A", [])], ["A"], [], "demo: 'A' is defined twice"),
        ([("A", [])], ["A"], ["A", "Missing"],
         "demo: __all__ names 'Missing', which the module does not define"),
        # A base named before it is defined.
        ([("B", ["A"]), ("A", [])], ["B", "A"], [],
         "class table of demo names 'A' before it is defined"),
    ],
)
def test_assembly_refuses_inconsistent_definitions(classes, order, exports, message):
    with pytest.raises(SystemError) as err:
        _testcore.assemble("demo", classes, order, exports)
    assert str(err.value) == message


def test_refused_assembly_builds_nothing():
    # The lists are checked before anything is built or bound.
    m = types.ModuleType("probe")
    before = dict(vars(m))
    with pytest.raises(SystemError):
        _testcore.assemble(m, [("A", []), ("B", [])], ["A"], [])
    assert vars(m) == before
    assert hasattr(_testcore.assemble(m, [("A", [])], ["A"], ["A"]), "A")  # the same call, whole


# ---------------------------------------------------------------------------
# One native function type and one core per process


def test_every_module_shares_the_native_function_type():
    kinds = {
        type(_ir.IRBase.__str__),
        type(assembler.BaseAbi.__init__),
        type(cadrel.QNumber.__init__),
        type(_testcore.countdown),
    }
    assert len(kinds) == 1
    assert all(_testcore.is_native(f) for f in (_ir.IRNop.__init__, cadrel.Assembler.assemble))
    assert not _testcore.is_native(lambda: None)


def test_a_native_body_is_recognised_across_modules():
    ir_tag = _ir.GenTagMixin.generate_tag.fget
    cmd_tag = cadrel.GenTagMixin.generate_tag.fget
    assert ir_tag is not cmd_tag  # two classes, two function objects...
    assert _testcore.same_body(ir_tag, cmd_tag)  # ...running one body
    assert not _testcore.same_body(ir_tag, _ir.IRBase.__str__)
    assert not _testcore.same_body(ir_tag, lambda self: None)


def test_rows_give_one_body_per_table():
    obj = _testcore.Annotated()
    assert (obj.hello(), obj.hi()) == ("hello", "hihihi")
    assert _testcore.same_body(_testcore.Annotated.hello, _testcore.Annotated.hi)


# ---------------------------------------------------------------------------
# Annotations


def test_annotations_are_the_texts_in_parameter_order():
    run = _testcore.Annotated.run
    assert run.__annotations__ == {
        "ir_list": "list",
        "kernel": "'Kernel'",
        "args": "int",
        "flag": "Dict[str, Tuple[int, int]]",
        "kwargs": "Any",
        "return": "Tuple[list, list]",
    }
    assert list(run.__annotations__) == ["ir_list", "kernel", "args", "flag", "kwargs", "return"]
    sig = inspect.signature(run)
    assert str(sig) == ("(self, ir_list: 'list', kernel: \"'Kernel'\" = None, *args: 'int', "
                        "flag: 'Dict[str, Tuple[int, int]]' = {'a': (1, 2)}, **kwargs: 'Any') "
                        "-> 'Tuple[list, list]'")
    # The default and the annotation texts do not change binding.
    assert _testcore.Annotated().run([1], flag=0) == [1]


def test_annotations_without_any_and_assignment():
    plain = _testcore.Annotated.plain
    assert plain.__annotations__ == {}
    assert plain.__annotations__ is plain.__annotations__  # kept once made
    run = _testcore.Annotated.run
    saved = run.__annotations__
    try:
        run.__annotations__ = {"x": "int"}
        assert run.__annotations__ == {"x": "int"}
        with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
            run.__annotations__ = 3
        del run.__annotations__
        assert run.__annotations__ == {}
    finally:
        run.__annotations__ = saved


# ---------------------------------------------------------------------------
# Argument binding, against Python functions with the same parameter lists


class Binder:
    """The reference: what each method of _testcore.Binder binds."""

    def only_self(self):
        return (self, (), {})

    def defaults(self, a, b=2):
        return (self, a, b, (), {})

    def forwarding(self, a, b=2, **kwargs):
        return (self, a, b, (), kwargs)

    def collecting(self, *args, **kwargs):
        return (self, args, kwargs)

    def marked(self, a, /, b, *, c, d=4):
        return (self, a, b, c, d, (), {})

    def keywords(self, **kwargs):
        return (self, (), kwargs)

    @property
    def getter(self):
        return (self, (), {})


def made(text):
    """An equal str that is not the interned one the parameter list holds."""
    return "".join(list(text))


CALLS = [
    ((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}),
    ((), {"a": 1}), ((), {made("a"): 1, made("b"): 5}), ((1,), {"b": 3}), ((1,), {"a": 2}),
    ((1, 2), {"b": 3}), ((), {"b": 3}), ((1,), {"x": 9}), ((), {"x": 9, "y": 8}),
    ((1,), {"self": 0}), ((), {"self": 0}), ((1, 2), {"c": 3}), ((1,), {"b": 2, "c": 3}),
    ((1,), {"b": 2, "c": 3, "d": 5}), ((), {"a": 1, "b": 2, "c": 3}), ((1,), {"kernel": None}),
    ((), {"kernel": None, made("kernel2"): 1}), ((1,), {"\u00e9t\u00e9": 1, "b\u4e2d": 2}),
    ((), {name: i for i, name in enumerate("abcdefghijklmnopqrstuvwxyz")}),
]


def outcome_of(call):
    try:
        return ("ok",) + call()[1:]
    except TypeError as e:
        return ("error", str(e).replace("Binder.", ""))


@pytest.mark.parametrize("name", ["only_self", "defaults", "forwarding", "collecting", "marked",
                                  "keywords"])
@pytest.mark.parametrize("args, kwargs", CALLS)
def test_binding_matches_a_python_function(name, args, kwargs):
    native, reference = getattr(_testcore.Binder(), name), getattr(Binder(), name)
    assert outcome_of(lambda: native(*args, **kwargs)) == outcome_of(lambda: reference(*args, **kwargs))
    # Called through the class with the instance first, and without it.
    native_cls, reference_cls = getattr(_testcore.Binder, name), getattr(Binder, name)
    assert (outcome_of(lambda: native_cls(_testcore.Binder(), *args, **kwargs))
            == outcome_of(lambda: reference_cls(Binder(), *args, **kwargs)))
    assert (outcome_of(lambda: native_cls(*args, **kwargs))[0]
            == outcome_of(lambda: reference_cls(*args, **kwargs))[0])


def test_a_getter_binds_its_instance_alone():
    obj = _testcore.Binder()
    assert obj.getter == (obj, (), {})
    fget = type(obj).__dict__["getter"].fget
    assert fget(obj) == (obj, (), {})
    with pytest.raises(TypeError, match=r"getter\(\) takes 1 positional argument but 2 were given"):
        fget(obj, 1)
    with pytest.raises(TypeError, match=r"getter\(\) missing 1 required positional argument: 'self'"):
        fget()
    with pytest.raises(TypeError, match=r"getter\(\) got multiple values for argument 'self'"):
        fget(obj, self=obj)
    assert fget(self=obj) == (obj, (), {})


# ---------------------------------------------------------------------------
# The iterator type, against a Python generator with the same steps


def countdown_py(n):
    """The reference: what _testcore.countdown does, as a generator."""
    while True:
        if n <= 0:
            return "done"
        current, n = n, n - 1
        try:
            sent = yield current
        except ValueError:
            sent = yield -1
        if sent is not None:
            n = sent


def outcome(step):
    try:
        return ("value", step())
    except StopIteration as e:
        return ("stop", e.value)
    except BaseException as e:  # noqa: BLE001 - the outcome is what is compared
        return (type(e).__name__, str(e))


SCRIPTS = {
    "drain": ["next", "next", "next", "next", "next"],
    "send restarts": ["next", ("send", 5), "next"],
    "send first": [("send", 1), "next"],
    "send None first": [("send", None), "next"],
    "throw handled": ["next", ("throw", ValueError("v")), "next", "next"],
    "throw unhandled": ["next", ("throw", KeyError("k")), "next"],
    "throw first": [("throw", ValueError("early")), "next"],
    "throw class": ["next", ("throw3", KeyError, "why", None), "next"],
    "throw bad": ["next", ("throw", 3), "next"],
    "throw instance and value": ["next", ("throw3", KeyError("k"), "v", None)],
    "close early": ["close", "next"],
    "close running": ["next", "close", "next", "close"],
    "throw after end": ["next", "next", "next", "next", ("throw", KeyError("late"))],
    "iter is self": ["iter", "next"],
}


def run_script(it, script):
    out = []
    for op in script:
        if op == "next":
            out.append(outcome(lambda: next(it)))
        elif op == "close":
            out.append(outcome(it.close))
        elif op == "iter":
            out.append(("iter", iter(it) is it))
        elif op[0] == "send":
            out.append(outcome(lambda: it.send(op[1])))
        elif op[0] == "throw":
            out.append(outcome(lambda: it.throw(op[1])))
        else:
            out.append(outcome(lambda: it.throw(*op[1:])))
    return out


@pytest.mark.filterwarnings("ignore:the \\(type, exc, tb\\) signature:DeprecationWarning")
@pytest.mark.parametrize("name", list(SCRIPTS))
def test_iterator_protocol_matches_a_generator(name):
    script = SCRIPTS[name]
    expected = run_script(countdown_py(3), script)
    assert run_script(_testcore.countdown(3), script) == expected


def test_iterator_throw_keeps_the_given_traceback_and_names_itself():
    try:
        raise KeyError("k")
    except KeyError as e:
        tb = e.__traceback__
    it = _testcore.countdown(2)
    next(it)
    with pytest.raises(KeyError) as err:
        it.throw(KeyError, KeyError("k"), tb)
    assert err.value.__traceback__ is not None
    assert (it.__name__, it.__qualname__) == ("countdown", "countdown")
    assert repr(it).startswith("<iterator object countdown at ")
    assert list(_testcore.countdown(3)) == [3, 2, 1]


def test_iterator_cannot_be_entered_from_inside_itself():
    it = _testcore.countdown(3)

    class Reenter:
        def __index__(self):
            return next(it)

        __int__ = __index__

    next(it)
    # The sent value is converted inside the step, which re-enters the iterator.
    with pytest.raises(ValueError, match="generator already executing"):
        it.send(Reenter())


# ---------------------------------------------------------------------------
# Family membership


class Base:
    pass


class Child(Base):
    pass


class Registered(abc.ABC):
    pass


class Virtual:
    pass


Registered.register(Virtual)


class Meta(type):
    def __instancecheck__(cls, obj):
        return getattr(obj, "member", False)


class ByHook(metaclass=Meta):
    pass


class Masked:
    member = True

    @property
    def __class__(self):
        return Child if self.member else Masked


def masked(member):
    m = Masked()
    m.member = member
    return m


@pytest.mark.parametrize(
    "base, items",
    [
        (Base, [Base(), Child(), object(), Child(), 3, Base()]),
        (Registered, [Virtual(), Registered(), object(), Virtual()]),
        (ByHook, [masked(True), masked(False), masked(True), object()]),
        # Instances of one type that answer apart through __class__.
        (Base, [masked(True), masked(False), masked(True)]),
        (_ir.FixIR, [_ir.IRNop(), _ir.IRDelay(1e-6), _ir.IRFrameRst(), 3]),
    ],
)
def test_family_membership_is_isinstance(base, items):
    assert _testcore.members(items, base) == [isinstance(x, base) for x in items]


@pytest.mark.parametrize(
    "bases, items",
    [
        ((Base, Child, Registered), [Child(), Base(), Virtual(), object(), Child()]),
        ((ByHook, Base, Child), [masked(True), masked(False), masked(True), Base()]),
        ((_ir.FixIR, _ir.PreIR, _ir.SimulationIR),
         [_ir.IRNop(), _ir.IRDelay(1e-6), _ir.IRFrameRst(), _ir.IRWait(10), 3]),
    ],
)
def test_several_families_in_one_walk(bases, items):
    expected = [sum(1 << i for i, b in enumerate(bases) if isinstance(x, b)) for x in items]
    assert _testcore.member_bits(items, bases) == expected


def test_family_membership_sees_registration_between_walks():
    class Late(abc.ABC):
        pass

    items = [Virtual(), Virtual()]
    assert _testcore.members(items, Late) == [False, False]
    Late.register(Virtual)
    assert _testcore.members(items, Late) == [True, True]


def test_family_membership_propagates_errors():
    class Bad(type):
        def __instancecheck__(cls, obj):
            raise RuntimeError("no")

    class Fam(metaclass=Bad):
        pass

    with pytest.raises(RuntimeError, match="no"):
        _testcore.members([object()], Fam)


# ---------------------------------------------------------------------------
# Registries: is a class as its module built it?


def test_as_built_sees_changes_to_the_class_and_its_bases():
    ir = "velkdriver.orvane._ir"
    assert _testcore.as_built(ir, _ir.IRNop)

    class Sub(_ir.IRNop):
        pass

    assert not _testcore.as_built(ir, Sub)
    assert not _testcore.as_built(ir, cadrel.QNumber)  # another module's class
    for cls, name in [(_ir.IRNop, "_pack_cmd"), (_ir.IRBase, "__str__"), (_ir.PreIR, "extra")]:
        had = name in vars(cls)
        saved = vars(cls).get(name)
        setattr(cls, name, lambda self: "patched")
        try:
            assert not _testcore.as_built(ir, _ir.IRNop)
        finally:
            if had:
                setattr(cls, name, saved)
            else:
                delattr(cls, name)
        assert _testcore.as_built(ir, _ir.IRNop)


def test_as_built_survives_the_copy_modules_slot_name_cache():
    import copy

    ir = "velkdriver.orvane._ir"
    copy.copy(_ir.IRDelay(1e-6))  # caches IRDelay.__slotnames__ = []
    assert vars(_ir.IRDelay).get("__slotnames__") == []
    assert _testcore.as_built(ir, _ir.IRDelay)
    _ir.IRDelay.__slotnames__ = ["x"]  # slots named by hand do change copies
    try:
        assert not _testcore.as_built(ir, _ir.IRDelay)
    finally:
        _ir.IRDelay.__slotnames__ = []


# ---------------------------------------------------------------------------
# Console output goes through print and sys.stdout as bound at the call


def test_console_output_reaches_captured_and_redirected_stdout(capsys):
    _testcore.say("An error occurred:", 7)
    assert capsys.readouterr().out == "An error occurred: 7\n"
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        _testcore.say("x", None)
    assert buf.getvalue() == "x None\n"


def test_console_output_uses_a_replaced_print(monkeypatch):
    seen = []
    monkeypatch.setattr(builtins, "print", lambda *args: seen.append(args))
    _testcore.say("a", "b")
    assert seen == [("a", "b")]


def _counted(items, pulled):
    for item in items:
        pulled.append(item)
        yield item


def _python_unpack(value, n):
    code = f"{', '.join(f'v{i}' for i in range(n))}, = value" if n else "() = value"
    scope = {"value": value}
    exec(code, scope)
    return [scope[f"v{i}"] for i in range(n)]


@pytest.mark.parametrize("make", [
    lambda: (1, 2), lambda: [1, 2], lambda: (1, 2, 3), lambda: [1], lambda: (), lambda: "ab",
    lambda: {"a": 1, "b": 2}, lambda: iter(range(5)), lambda: 5, lambda: None, lambda: 1.5,
], ids=["tuple", "list", "long tuple", "short list", "empty", "str", "dict", "iterator", "int", "None",
        "float"])
@pytest.mark.parametrize("n", [0, 2, 3])
def test_unpack_is_the_interpreters(make, n):
    def outcome(run):
        try:
            return run(make(), n)
        except (TypeError, ValueError) as e:
            return type(e), str(e)

    assert outcome(_testcore.unpack) == outcome(_python_unpack)


@pytest.mark.parametrize("n", [1, 2])
def test_unpack_asks_for_one_item_past_the_targets(n):
    pulled, want = [], []
    with pytest.raises(ValueError, match="too many"):
        _testcore.unpack(_counted(range(10), pulled), n)
    with pytest.raises(ValueError, match="too many"):
        _python_unpack(_counted(range(10), want), n)
    assert pulled == want == list(range(n + 1))


# ---------------------------------------------------------------------------
# Portable helpers: the fast paths and the standard fallbacks (what builds
# without GCC, Linux or x86 run) against Python's exact arithmetic


def wrap(value, bits, signed=True):
    value &= (1 << bits) - 1
    return value - (1 << bits) if signed and value >> (bits - 1) else value


_rng = random.Random(20240611)
INT128_VALUES = [0, 1, -1, 2, 15, -16, 2**31, 2**32 - 1, 2**63 - 1, -2**63, 2**63, 2**64 - 1,
                 2**64, -2**64, 2**127 - 1, -2**127, 0x0123456789ABCDEF_FEDCBA9876543210] + [
                 _rng.randrange(-2**127, 2**127) for _ in range(12)]


@pytest.mark.parametrize("k", [0, 1, 4, 16, 32, 63, 64, 65, 100, 127])
def test_fallback_int128_is_exact_modulo_2_128(k):
    for a in INT128_VALUES:
        for b in INT128_VALUES:
            expected = tuple(wrap(v, 128) for v in (a + b, a - b, a * b, -a, a & b, a | b, ~a, a << k))
            expected += (a >> k, a < b, a <= b, a == b, wrap(a, 64))
            assert _testcore.int128_ops(a, b, k) == expected, (a, b, k)


def _edge_values(bits, signed):
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    root = 1 << (bits // 2)
    values = {0, 1, 2, 3, hi, hi - 1, hi // 2, hi // 2 + 1, root - 1, root, root + 1, hi // 3}
    if signed:
        values |= {-1, -2, lo, lo + 1, lo // 2, lo // 2 - 1, -root, -root - 1, lo // 3}
    return sorted(v for v in values if lo <= v <= hi), lo, hi


@pytest.mark.parametrize("op", ["+", "*"])
@pytest.mark.parametrize("bits", [8, 16, 32, 64])
@pytest.mark.parametrize("signed", [True, False])
def test_overflow_checks_match_exact_arithmetic(op, bits, signed):
    values, lo, hi = _edge_values(bits, signed)
    for a in values:
        for b in values:
            exact = a + b if op == "+" else a * b
            want = (not lo <= exact <= hi, wrap(exact, bits, signed))
            got = _testcore.overflow(op, bits, signed, a, b)
            assert got[:2] == want and got[2:] == want, (a, op, b)


@pytest.mark.parametrize("bits", [16, 32, 64])
def test_byteswap_reverses_the_bytes(bits):
    n = bits // 8
    for v in [0, 1, 0x0102030405060708 & ((1 << bits) - 1), (1 << bits) - 1, 1 << (bits - 1)]:
        want = int.from_bytes(v.to_bytes(n, "little"), "big")
        assert _testcore.byteswap(bits, v) == (want, want)


def test_host_byte_order():
    little = sys.byteorder == "little"
    assert _testcore.little_endian() == (little, little)


_HOST, _OTHER = ("<", ">") if sys.byteorder == "little" else (">", "<")


@pytest.mark.parametrize("format, itemsize, want", [
    ("d", 8, "native"), ("@d", 8, "native"), ("=d", 8, "native"), ("^d", 8, "native"),
    (_HOST + "d", 8, "native"), (_OTHER + "d", 8, "swapped"),
    ("!d", 8, "native" if sys.byteorder == "big" else "swapped"),
    ("d", 4, "other"), ("f", 8, "other"), ("|d", 8, "other"), ("dd", 8, "other"),
    ("2d", 8, "other"), ("=", 8, "other"), ("", 8, "other"), ("<>d", 8, "other"),
    (None, 8, "other"), (None, 1, "other"),
])
def test_buffer_item_order(format, itemsize, want):
    assert _testcore.item_order(format, itemsize, "d", 8) == want


def test_buffer_item_order_of_numpy_arrays():
    """What numpy writes for each layout of float64 and int16 items."""
    import numpy as np

    def unaligned(dtype):
        return np.frombuffer(b"\0" * 17, dtype, count=2, offset=1)

    def swapped(array):
        return array.view(array.dtype.newbyteorder())

    for array, code, want in [
        (np.zeros(2), "d", "native"), (unaligned("=f8"), "d", "native"),
        (np.zeros(4)[::-2], "d", "native"),
        (swapped(np.zeros(2)), "d", "swapped"),
        (swapped(unaligned("=f8")), "d", "swapped"),
        (np.zeros(2, np.float32), "d", "other"), (np.zeros(2, np.longdouble), "d", "other"),
        (np.zeros(2, np.int16), "h", "native"), (unaligned("=i2"), "h", "native"),
        (swapped(np.zeros(2, np.int16)), "h", "swapped"),
        (np.zeros(2, np.uint16), "h", "other"),
    ]:
        view = memoryview(array)
        assert _testcore.item_order(view.format, view.itemsize, code, array.itemsize) == want, view.format
    assert memoryview(unaligned("=f8")).format == "=d"  # what copy_samples once refused
    assert _testcore.item_order(None, 1, "B", 1) == "native"


class _Meta(type):
    on_meta = "meta"


class _Left:
    shared = "left"
    only_left = 1

    @property
    def prop(self):
        return "p"


class _Right:
    shared = "right"
    only_right = 2


class _Diamond(_Left, _Right, metaclass=_Meta):
    pass


class _IntChild(int):
    pass


_MISSING = (False, None)


@pytest.mark.parametrize("cls, name, want", [
    (_Diamond, "shared", (True, "left")),           # the first class of the MRO wins
    (_Diamond, "only_right", (True, 2)),
    (_Diamond, "prop", (True, _Left.__dict__["prop"])),  # the descriptor itself, not run
    (_Diamond, "on_meta", _MISSING),                # the metaclass is not on the MRO
    (_Diamond, "nothing", _MISSING),
    (_IntChild, "__add__", (True, int.__dict__["__add__"])),  # a static built-in base
    (_IntChild, "__init__", (True, object.__dict__["__init__"])),
    (int, "real", (True, int.__dict__["real"])),
    (type, "__call__", (True, type.__dict__["__call__"])),
])
def test_type_lookup_fast_path_and_fallback_agree(cls, name, want):
    for which in ("fast", "fallback"):
        assert _testcore.type_lookup(cls, name, which) == want, which


def test_type_lookup_sees_class_attributes_change():
    class Base:
        x = 1

    class Child(Base):
        pass

    for which in ("fast", "fallback"):
        assert _testcore.type_lookup(Child, "x", which) == (True, 1)
    Child.x = 2
    Base.y = 3
    for which in ("fast", "fallback"):
        assert _testcore.type_lookup(Child, "x", which) == (True, 2)
        assert _testcore.type_lookup(Child, "y", which) == (True, 3)
    del Child.x, Base.x
    for which in ("fast", "fallback"):
        assert _testcore.type_lookup(Child, "x", which) == _MISSING


class _Attrs:
    plain = 5

    @property
    def missing(self):
        raise AttributeError("inside the getter")

    @property
    def broken(self):
        raise ValueError("getter failed")

    def __getattr__(self, name):
        if name == "computed":
            return "by __getattr__"
        raise AttributeError(name)


@pytest.mark.parametrize("name, want", [
    ("plain", (True, 5)),
    ("computed", (True, "by __getattr__")),
    ("absent", _MISSING),
    ("missing", _MISSING),  # an AttributeError from a getter counts as missing
])
def test_optional_attr_fast_path_and_fallback_agree(name, want):
    for which in ("fast", "fallback"):
        assert _testcore.optional_attr(_Attrs(), name, which) == want, which


@pytest.mark.parametrize("which", ["fast", "fallback"])
def test_optional_attr_passes_other_errors_on(which):
    with pytest.raises(ValueError, match="getter failed"):
        _testcore.optional_attr(_Attrs(), "broken", which)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_a_forked_child_draws_its_own_tags():
    mixin = _ir.GenTagMixin()
    mixin.generate_tag  # the randomness pool now holds bytes the child inherits
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, mixin.generate_tag.encode())
        finally:
            os._exit(0)
    os.close(write_end)
    own = mixin.generate_tag
    child = os.read(read_end, 64).decode()
    os.close(read_end)
    os.waitpid(pid, 0)
    assert len(child) == 10 and child != own


def test_tags_follow_a_uuid4_replaced_before_the_first_draw(run_python):
    # A host that makes tags repeatable installs its uuid4 before anything
    # draws a tag, even before the package is imported: the IR path and the
    # command path both draw through it.  The interpreter's own uuid4, put
    # back, is served natively again.
    out = run_python("""
        import uuid
        original = uuid.uuid4
        counter = iter(range(1, 1000))
        uuid.uuid4 = lambda: uuid.UUID(int=next(counter) << 88)
        from velkdriver.orvane import _ir
        from velkdriver.compiler import cadrel, tessel
        print(_ir.IRNop().tag, cadrel.GenTagMixin().generate_tag, tessel.InsChannel().compile()[-1].tag)
        uuid.uuid4 = original
        print(len({_ir.IRNop().tag for _ in range(100)}), next(counter))
    """).split()
    assert out[:2] == ["0000000001", "0000000002"]
    assert int(out[2], 16) > 2      # the recording draws its tags in order after them
    assert out[3] == "100" and int(out[4]) == int(out[2], 16) + 1  # none drawn once restored


# ---------------------------------------------------------------------------
# Errors that leave native code, and the bound on native recursion

@pytest.mark.parametrize("kind, value, error, message", [
    ("bad_alloc", None, MemoryError, ""),            # the interpreter's own, no C++ text
    ("runtime_error", None, SystemError, "velkdriver: a native operation failed"),
    ("int", None, SystemError, "velkdriver: a native operation failed"),
    ("cast", "text", SystemError, "velkdriver: a value of an unexpected type reached native code"),
    ("message", "caf\u00e9 \ud800", ValueError, "bad value caf\u00e9 \ud800"),  # caller text kept
])
def test_errors_leave_native_code_without_cxx_text(kind, value, error, message):
    with pytest.raises(error) as info:
        _testcore.fail(kind, value)
    assert type(info.value) is error and str(info.value) == message


@contextlib.contextmanager
def _recursion_limit(n):
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(n)
    try:
        yield
    finally:
        sys.setrecursionlimit(old)


def test_native_nesting_stops_at_the_recursion_limit():
    assert _testcore.nest(50) == 50
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        _testcore.nest(sys.getrecursionlimit() + 10)
    with _recursion_limit(200):
        with pytest.raises(RecursionError):
            _testcore.nest(300)
    # A walk that keeps its own stack is held to the same limit.
    _testcore.deep(sys.getrecursionlimit() - 1)
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded in deep"):
        _testcore.deep(sys.getrecursionlimit())


def test_native_nesting_counts_python_levels_in_between():
    # Native levels that reach Python code which descends again are counted
    # together: the limit holds across the two.
    def again(k):
        return lambda: _testcore.nest(100, again(k - 1) if k else None)
    with pytest.raises(RecursionError):
        _testcore.nest(100, again(sys.getrecursionlimit() // 100))


@pytest.mark.parametrize("stack_size", [None, 256 * 1024, 1024 * 1024])
def test_native_nesting_never_outgrows_the_c_stack(run_python, stack_size):
    # However high the limit, a native recursion stops with RecursionError
    # before the thread's C stack is used up, on the main thread and on
    # threads with small stacks.
    out = run_python(f"""
        import sys, threading
        from velkdriver import _testcore
        sys.setrecursionlimit(10 ** 7)
        def run(out):
            try:
                _testcore.nest(10 ** 7)
            except RecursionError as e:
                out.append(str(e))
        out = []
        size = {stack_size!r}
        if size is None:
            run(out)
        else:
            threading.stack_size(size)
            t = threading.Thread(target=run, args=(out,))
            t.start()
            t.join()
        print(out)
        print(_testcore.nest(100))
    """)
    assert out.split("\n")[:2] == ["['maximum recursion depth exceeded in nest']", "100"]


def test_a_new_thread_does_not_inherit_an_exited_thread_s_stack_limit(run_python):
    # A thread with a large stack renders and exits; the system may then give
    # a later thread with a smaller stack the same thread pointer (its control
    # block placed where the old block ended).  That thread must still be
    # held to its own stack: a deep rendering ends in RecursionError, not in
    # a crash.
    out = run_python("""
        import sys, threading
        from velkdriver.orvane import _ir
        from velkdriver.orvane.kernel import Kernel

        kernel = Kernel()
        deep = _ir.IRMov(0, 1, kernel=kernel)
        for _ in range(5000):
            deep = _ir.IRMov(0, deep, kernel=kernel)
        sys.setrecursionlimit(6000)

        def start(size, body):
            threading.stack_size(size)
            t = threading.Thread(target=body)
            t.start()
            t.join()

        first = []
        start(128 << 20, lambda: first.append((threading.get_ident(), str(_ir.IRMov(0, 1, kernel=kernel)))))
        results = []
        def later():
            if threading.get_ident() != first[0][0]:
                return
            try:
                str(deep)
                results.append("rendered")
            except RecursionError:
                results.append("RecursionError")
        for size in [1 << 20, 8 << 20] * 3:
            start(size, later)
        print(results)
    """)
    results = eval(out)
    if not results:
        pytest.skip("no later thread was given the exited thread's pointer here")
    assert set(results) == {"RecursionError"}


def test_a_cooperative_call_walks_the_whole_mro_as_super_does():
    # super().up() from the native method: the next class's up, or, past
    # object, the AttributeError super() gives.
    class Up:
        def up(self):
            return "up"

    class Reaches(_testcore.Chain, Up):
        pass

    class Ends(_testcore.Chain):
        pass

    assert Reaches().up() == "up"
    with pytest.raises(AttributeError, match="^'super' object has no attribute 'up'$"):
        Ends().up()


# ---------------------------------------------------------------------------
# Code that runs in the middle of a native step

class _Made:
    """Its __new__ runs a hook, as a collection started by making the copy
    would run finalizers."""
    hook = None

    def __new__(cls):
        self = super().__new__(cls)
        if _Made.hook:
            _Made.hook()
        return self


class _Hash7:
    def __hash__(self):
        return 7

    def __eq__(self, other):
        return self is other


_NOT_A_NAME = _Hash7()


def _made_copy(way, hook, *setup):
    _Made.hook = None
    obj = _Made()
    for name, value in setup:
        setattr(obj, name, value)
    obj.__dict__  # made now, not by the step under test
    _Made.hook = lambda: hook(obj)
    try:
        return way(obj)
    except Exception as e:
        return type(e), str(e)
    finally:
        _Made.hook = None


@pytest.mark.parametrize("hook", [
    lambda o: setattr(o, "added", 3),
    lambda o: delattr(o, "a"),
    lambda o: o.__dict__.clear(),
    lambda o: o.__dict__.__setitem__(_NOT_A_NAME, "not a name"),
    lambda o: o.__dict__.__setitem__("__dict__", {"through": "the descriptor"}),
    lambda o: setattr(o, "__dict__", {"replaced": 1}),
], ids=["add", "delete", "clear", "non-str key", "dunder entry", "dict replaced"])
@pytest.mark.parametrize("setup", [(("a", 1), ("b", [2])), ()], ids=["state", "no state"])
def test_the_plain_copy_reads_the_state_as_copy_copy_does(hook, setup):
    # copy.copy makes the object, then takes the instance dict's entries as
    # they are then (an empty dict at the start: no state).
    def state(result):
        return result if isinstance(result, tuple) else sorted(vars(result).items(), key=repr)
    native = _made_copy(_testcore.copy_plain, hook, *setup)
    assert native is not None
    assert state(native) == state(_made_copy(copy.copy, hook, *setup))


def test_a_method_dropped_while_the_instance_dict_is_read_is_the_one_called(run_python):
    # The instance-dict lookup runs a colliding key's __eq__, which deletes
    # the method from its class; the call still runs the method it found
    # first, as the interpreter's own lookup does.
    out = run_python("""
        from velkdriver import _testcore

        class Collide:
            def __hash__(self):
                return hash("only_self")
            def __eq__(self, other):
                if _testcore.Binder.__dict__.get("only_self"):
                    del _testcore.Binder.only_self
                return False

        b = _testcore.Binder()
        b.__dict__[Collide()] = 0
        same = _testcore.Binder.defaults     # another method with the same body
        print(_testcore.own_body(b, "only_self", same), "only_self" in vars(_testcore.Binder))
    """)
    assert out.split() == ["True", "False"]


# ---------------------------------------------------------------------------
# Module loading

_MODULES = ["velkdriver.orvane._ir", "velkdriver.orvane._checkers", "velkdriver.orvane._translate",
            "velkdriver.orvane._optimizations", "velkdriver.orvane._trevin",
            "velkdriver.orvane._simulator", "velkdriver.compiler.assembler",
            "velkdriver.compiler.cadrel", "velkdriver.compiler.tessel"]


@pytest.mark.parametrize("stand_in, module, error", [
    # Only an ImportError of the optional waveforms package is tolerated;
    # any other error stops the load and arrives as it was raised.
    ("raise ZeroDivisionError('broken waveforms')", "velkdriver.compiler.cadrel",
     "ZeroDivisionError('broken waveforms') None"),
    ("raise ZeroDivisionError('broken waveforms')", "velkdriver.compiler.tessel",
     "ZeroDivisionError('broken waveforms') None"),
    ("raise ImportError('no waveforms here')", "velkdriver.compiler.tessel", "loaded"),
])
def test_module_load_errors_arrive_as_they_are(run_python, tmp_path, stand_in, module, error):
    (tmp_path / "waveforms.py").write_text(stand_in + "\n")
    out = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import {module}
            print("loaded")
        except BaseException as e:
            print(repr(e), repr(e.__cause__))
    """)
    assert out.strip() == error


def test_a_required_import_error_keeps_its_message(run_python, tmp_path):
    (tmp_path / "numpy.py").write_text("raise ImportError('numpy is not here')\n")
    out = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import velkdriver.orvane._ir
        except ImportError as e:
            print(type(e).__name__, e, e.__cause__)
    """)
    assert out.strip() == "ImportError numpy is not here None"


def test_a_failed_load_can_be_tried_again(run_python, tmp_path):
    (tmp_path / "waveforms.py").write_text("raise ZeroDivisionError('broken waveforms')\n")
    out = run_python(f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import velkdriver.compiler.tessel
        except ZeroDivisionError:
            pass
        sys.modules["waveforms"] = None      # now an ImportError: tolerated
        from velkdriver.compiler import tessel
        print(len(tessel.InsChannel().compile()))
    """)
    assert out.strip() == "2"


@pytest.mark.parametrize("how", ["del", "reload"])
def test_a_module_imported_again_holds_what_it_first_built(run_python, how):
    out = run_python(f"""
        import importlib, sys
        names = {_MODULES!r}
        for name in names:
            first = importlib.import_module(name)
            before = dict(vars(first))
            if {how!r} == "del":
                del sys.modules[name]
                again = importlib.import_module(name)
            else:
                again = importlib.reload(first)
            own = ("__name__", "__spec__", "__loader__", "__package__", "__file__")
            differ = [k for k in before if k not in own and vars(again).get(k) is not before[k]]
            print(name, differ)
        from velkdriver.compiler.tessel import InsChannel, Assembler
        asm = Assembler()
        asm.set_chnl_cmdq(3, InsChannel().compile())
        print(len(asm.assemble()))
    """)
    lines = out.strip().split("\n")
    assert lines[:-1] == [f"{name} []" for name in _MODULES]
    assert lines[-1] == "3"


@pytest.mark.parametrize("limit", [None, 10 ** 6])
def test_a_hook_that_reenters_its_native_caller_ends_in_recursion_error(run_python, limit):
    # print() of a native body reaches a replaced builtins.print that calls
    # the same native body again: a cycle through the caller's own code,
    # which ends in RecursionError at any limit, never in a crash.
    out = run_python(f"""
        import builtins, sys
        from velkdriver import _testcore
        if {limit!r}:
            sys.setrecursionlimit({limit!r})
        builtins.print = lambda *args, **kwargs: _testcore.say(*args)
        try:
            _testcore.say(1, 2)
        except RecursionError as e:
            sys.stdout.write(type(e).__name__ + "\\n")
    """)
    assert out == "RecursionError\n"
