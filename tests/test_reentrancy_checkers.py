"""The checkers and the optimizers under code that runs in the middle of their
walks: hostile IRs whose attributes, bodies, kernels or class answers shrink,
extend or clear the list being walked, rebind a body, register a class with
the IR family bases, or raise; code run by a dict lookup (a key of another
type hashing like the name looked up, in an instance dict or a compile
parameter table), by the arithmetic of user number types, or by the
finalizer of an IR dropped from the list while the walk holds it; rebound
module functions; bodies nested past the C stack and bodies that hold their
owner; Ctrl-C.

Each hostile case runs twice on fresh copies of one program, through the
native walk and through the same walk written in plain Python, and both must
end alike: the same records or the same new lists and IR states, or the same
exception.  Reads past a list's end show under the sanitizer build.
"""
import signal
import sys
import weakref

import numpy as np
import pytest

import test_checkers_native as plain
import test_optimizations as plain_opt
from test_checkers import KERNEL, capture, delay, envelope, frame, mov, nop, play, prot, rst, wait
from velkdriver.orvane import _checkers, _ir, _optimizations, _translate
from velkdriver.orvane.kernel import Kernel


class Hostile(Exception):
    pass


# A hook that raises inside a finalizer is ignored there, on both paths, as
# the interpreter ignores any exception a finalizer raises: it only reports
# it.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Exception ignored in.*finalize:pytest.PytestUnraisableExceptionWarning")


# ---------------------------------------------------------------------------
# Hostile IRs: an attribute that runs a hook at its first read

_HOSTILE = {}


def hostile_class(cls, attr, kind="hook"):
    """cls with `attr` a property that runs the instance's hook once (kind
    "hook"), or whose value is a user number that runs it (kind "number"), or
    that runs it and whose instances run `_on_del` when they are freed (kind
    "del")."""
    if (cls, attr, kind) not in _HOSTILE:
        base = getattr(cls, attr, None)
        store = "_kept_" + attr

        def get(self):
            hook = self.__dict__.pop("_hook", None)
            if hook and kind != "number":
                hook()
            if attr == "__class__":
                return type(self)
            value = base.fget(self) if isinstance(base, property) else self.__dict__[store]
            return hooked(value, hook) if hook and kind == "number" else value

        def put(self, value):
            if isinstance(base, property):
                base.fset(self, value)
            else:
                self.__dict__[store] = value

        def finalize(self):
            hook = self.__dict__.pop("_on_del", None)
            if hook:
                hook()

        members = {attr: property(get, put)}
        if kind == "del":
            members["__del__"] = finalize
        _HOSTILE[cls, attr, kind] = type(cls)(f"Hostile{cls.__name__}", (cls,), members)
    return _HOSTILE[cls, attr, kind]


# The IRs whose finalizers run a hook, as weak references.  An IR held in a
# reference cycle is freed by some later collection, possibly in the middle
# of another run or test: its hook would run there, and the report of one
# that raises keeps the frames it ran under, with the IRs they hold, alive
# past that run.  So each run disarms its finalizers when it ends.
_ARMED = []


def disarm():
    """Takes the hook from every finalizer armed so far."""
    while _ARMED:
        ir = _ARMED.pop()()
        if ir is not None:
            ir.__dict__.pop("_on_del", None)


@pytest.fixture(autouse=True)
def _disarmed_after():
    yield
    disarm()


def make_hostile(ir, attr, hook, kind="hook"):
    cls = hostile_class(type(ir), attr, kind)
    if kind == "del":
        _ARMED.append(weakref.ref(ir))
    if attr in ir.__dict__:
        ir.__dict__["_kept_" + attr] = ir.__dict__.pop(attr)
    ir.__class__ = cls
    ir._hook = hook
    return ir


class HostileKernel(Kernel):
    """A kernel whose table is behind a property that runs a hook once."""

    @property
    def compile_params(self):
        hook = self.__dict__.pop("_hook", None)
        if hook:
            hook()
        return self.__dict__["_params"]

    @compile_params.setter
    def compile_params(self, value):
        self.__dict__["_params"] = value


# ---------------------------------------------------------------------------
# Code run by a dict lookup and by number arithmetic


class Collide:
    """A dict key hashing like `name`: a lookup of the name that meets it
    compares them through this key's __eq__, which runs its hook once, at the
    `nth` comparison once armed."""

    def __init__(self, name, nth=1):
        self.hash = hash(name)
        self.hook = None
        self.nth = nth

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if self.hook and self.nth > 1:
            self.nth -= 1
            return NotImplemented
        hook, self.hook = self.hook, None
        if hook:
            hook()
        return NotImplemented


class InstanceDict(dict):
    """An instance dict the interpreter reads by the plain lookup at every
    attribute read (it reads an exact dict's entry directly where a read has
    met it before, comparing no key)."""


def collide(table, name, hook, kind=dict, nth=1):
    """A copy of `table` with a Collide key met first by every lookup of `name`."""
    key = Collide(name, nth)
    out = kind({key: 0})
    out.update(table)
    key.hook = hook  # armed once built: building it compares the keys
    return out


def _number_type(base):
    def run(self):
        hook = self.__dict__.pop("hook", None)
        if hook:
            hook()

    def wrap(name):
        def op(self, *args):
            run(self)
            return getattr(base, name)(self, *args)
        return op

    names = ["__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
             "__gt__", "__ge__", "__lt__", "__le__", "__eq__", "__ne__", "__abs__", "__neg__",
             "__round__", "__int__", "__float__", "__index__", "__or__", "__ror__", "__mod__"]
    members = {n: wrap(n) for n in names if hasattr(base, n)}
    members["__hash__"] = base.__hash__
    return type(f"Hooked{base.__name__.title()}", (base,), members)


HOOKED = {int: _number_type(int), float: _number_type(float)}


def hooked(value, hook):
    """value as an int or float subclass whose first operator runs `hook`."""
    number = HOOKED[float if isinstance(value, float) else int](value)
    number.hook = hook
    return number


# A class of no IR family whose instances the program holds at top level and
# in the body, with every attribute a rule or an optimizer reads of a family
# member; the action "register" registers it with the families, so that the
# instances met after that are members.
LATE_FAMILIES = ["IRCapture", "IRFrame", "IRProt", "IRPlayImm", "IREnvelope", "IRWaveform",
                 "IRFrameRst", "LoadDDRIR", "IRLoop", "IRWait"]


def late_class():
    return type(_ir.IRMov)("Late", (_ir.IRMov,), {
        "acq_width": 1e-8, "amp": 40000.5, "freq": 2e10, "rotation_real": 40000,
        "rotation_imag": 0, "envelope": np.full(4, 2.0), "wave": np.zeros((3, 4)),
        "width": 1e-8, "mode": 0, "wave_delay": 0.0, "__len__": lambda self: 4})


def late(cls):
    return cls(1, 5, kernel=KERNEL)


def register_late(target):
    cls = next(type(x) for x in target if type(x).__name__ == "Late")
    for name in LATE_FAMILIES:
        getattr(_ir, name).register(cls)


def disguise_late(target):
    """The Late class is given an attribute lookup that answers __class__ as
    a capture's: isinstance() reads it, so its instances join the captures
    from then on."""
    cls = next(type(x) for x in target if type(x).__name__ == "Late")

    def lookup(self, name):
        return _ir.IRCapture if name == "__class__" else object.__getattribute__(self, name)

    cls.__getattribute__ = lookup


def rebind_body(target):
    """The wait-for-trigger owner of the top-level list gets a new body."""
    owner = next(x for x in target if isinstance(x, _ir.IRWaitTrig))
    owner.ir_sub = [capture(1e-8), capture(1e-8), play(2.0, cycles=1), frame(3e10), prot(2 + 2j),
                    rst(), _ir.IRLoop(2, None, kernel=KERNEL), _ir.IRLoop(2, None, kernel=KERNEL)]


ACTIONS = {
    "shrink": lambda target: target.__delitem__(slice(1, None)),
    "extend": lambda target: target.extend(
        [capture(1e-8), capture(1e-8), play(2.0, cycles=1), frame(3e10), prot(2 + 2j), rst(),
         wait(1), nop(), envelope(np.full(4, 2.0))]),
    "clear": lambda target: target.clear(),
    "replace": lambda target: target.__setitem__(slice(None), [
        _ir.IRLoop(2, None, kernel=KERNEL) if i % 3 else capture(1e-8) for i in range(len(target))]),
    "raise": lambda target: (_ for _ in ()).throw(Hostile("hook")),
    "rebind": rebind_body,
    "register": register_late,
    "disguise": disguise_late,
}
# The lists each action is tried on: a body is rebound, and a class
# registered or disguised, from the top-level list.
ACTION_CASES = [(action, target) for action in sorted(ACTIONS)
                for target in (("top",) if action in ("rebind", "register", "disguise") else ("top", "body"))]


# ---------------------------------------------------------------------------
# One program that sets off every rule, each IR labelled by its place


def program():
    cls = late_class()
    body = [late(cls), capture(1e-8), capture(1e-8), play(2.0, cycles=1), frame(3e10),
            prot(2 + 0j), nop(), wait(3), rst(), mov(), late(cls), _ir.IRNop(kernel=KERNEL)]
    owner = _ir.IRWaitTrig(kernel=KERNEL)
    owner.ir_sub.extend(body)
    top = [wait(10), late(cls), mov(), capture(1e-8), capture(1e-8), nop(), play(2.0, cycles=1),
           frame(2e10), prot(2 + 2j), rst(), envelope(np.full(8, 1.5)),
           _ir.IRWaveform(np.zeros((3, 4))), owner, nop(), late(cls), mov(), delay(2), wait(4),
           late(cls), nop()]
    for n, ir in enumerate(top + body):
        ir.label = n
    return top, body, owner


def label(x):
    if x is None or type(x) in (list, str):  # no isinstance(): it may run a hook
        return x
    return getattr(x, "label", type(x).__name__)


def outcome(run):
    try:
        return "ok", run()
    except Exception as e:  # noqa: BLE001 - compared between the two runs
        return type(e).__name__, str(e)


def records(error):
    return [[r[0], label(r[1]), label(r[2]), label(r[3]), r[4].__name__, r[5]] for r in error]


# Where the hostile code runs: (what it is, the list it stands in) -> how to
# put `hook` there in a fresh program.
def pick(top, body, cls_name, where):
    """The first IR of class `cls_name` in the top list or the body."""
    return next(x for x in {"top": top, "body": body}[where] if type(x).__name__ == cls_name)


def on_attr(cls_name, attr, where):
    def place(top, body, owner, hook):
        ir = pick(top, body, cls_name, where)
        make_hostile(ir, attr, hook)
    place.__name__ = f"{cls_name}.{attr}@{where}"
    return place


def on_kernel(cls_name, where):
    def place(top, body, owner, hook):
        ir = pick(top, body, cls_name, where)
        k = HostileKernel(compile_params=dict(KERNEL.compile_params))
        k._hook = hook
        ir.kernel = k
    place.__name__ = f"{cls_name}.kernel@{where}"
    return place


def on_key(cls_name, attr, where, nth=1):
    """A key hashing like `attr` met first by its lookup in the IR's instance
    dict; the hook runs at the `nth` read of `attr`."""
    def place(top, body, owner, hook):
        ir = pick(top, body, cls_name, where)
        ir.__dict__ = collide(ir.__dict__, attr, hook, InstanceDict, nth)
    place.__name__ = f"{cls_name}.__dict__[~{attr}]@{where}" + (f"#{nth}" if nth > 1 else "")
    return place


def on_params(cls_name, where):
    """A key hashing like "base_clock", which the IR's costs read, met first in
    its kernel's compile parameters."""
    def place(top, body, owner, hook):
        ir = pick(top, body, cls_name, where)
        k = Kernel()
        k.compile_params = collide(dict(KERNEL.compile_params), "base_clock", hook)
        ir.kernel = k
    place.__name__ = f"{cls_name}.compile_params[~base_clock]@{where}"
    return place


def on_number(cls_name, attr, where):
    """The IR's `attr` a user number whose first operator runs the hook."""
    def place(top, body, owner, hook):
        ir = pick(top, body, cls_name, where)
        if isinstance(getattr(type(ir), attr, None), property):
            make_hostile(ir, attr, hook, "number")
        else:
            setattr(ir, attr, hooked(getattr(ir, attr), hook))
    place.__name__ = f"{cls_name}.{attr}:number@{where}"
    return place


def on_del(cls_name, attr, where):
    """The IR takes itself from its list when its `attr` is read; once the walk
    lets it go, its finalizer runs the hook."""
    def place(top, body, owner, hook):
        pool = {"top": top, "body": body}[where]
        ir = pick(top, body, cls_name, where)
        me = weakref.ref(ir)
        make_hostile(ir, attr, lambda: pool.__delitem__(
            next(i for i, x in enumerate(pool) if x is me())), "del")
        ir._on_del = hook
    place.__name__ = f"{cls_name}.{attr}:del@{where}"
    return place


BODY = on_attr("IRWaitTrig", "ir_sub", "top")
BODY_KEY = on_key("IRWaitTrig", "ir_sub", "top")
# The second read: the first statement of the body walk that reads the body
# again, with no other code run since the walk read it.
BODY_KEY_AGAIN = on_key("IRWaitTrig", "ir_sub", "top", nth=2)
CLASS_TOP = on_attr("IRMov", "__class__", "top")
CLASS_BODY = on_attr("IRMov", "__class__", "body")

CHECKER_SITES = {
    _checkers.OverlapChecker: [on_attr("IRNop", "wait_time", "top"),
                               on_attr("IRNop", "wait_time", "body"),
                               on_kernel("IRWait", "top"), BODY, CLASS_TOP, BODY_KEY,
                               on_params("IRWait", "top"), on_params("IRWait", "body"),
                               on_number("IRNop", "wait_time", "top"),
                               on_number("IRNop", "wait_time", "body")],
    _checkers.EnvelopeChecker: [on_attr("IREnvelope", "envelope", "top"), CLASS_TOP,
                                on_key("IREnvelope", "envelope", "top"),
                                on_del("IREnvelope", "envelope", "top")],
    _checkers.TwoCapiChecker: [BODY, CLASS_TOP, CLASS_BODY, BODY_KEY, BODY_KEY_AGAIN],
    _checkers.DrstChecker: [BODY, CLASS_TOP, CLASS_BODY, BODY_KEY],
    _checkers.PlyChecker: [on_attr("IRPlayImm", "amp", "top"), on_attr("IRPlayImm", "amp", "body"),
                           on_kernel("IRPlayImm", "top"), BODY, BODY_KEY_AGAIN,
                           on_key("IRPlayImm", "amp", "top"), on_key("IRPlayImm", "amp", "body"),
                           on_params("IRPlayImm", "top"), on_params("IRPlayImm", "body"),
                           on_number("IRPlayImm", "amp", "top"),
                           on_number("IRPlayImm", "wait_time", "body")],
    _checkers.CapiChecker: [on_attr("IRCapture", "acq_width", "top"),
                            on_attr("IRCapture", "acq_width", "body"), BODY,
                            on_key("IRCapture", "acq_width", "top"),
                            on_key("IRCapture", "acq_width", "body"),
                            on_number("IRCapture", "acq_width", "top"),
                            on_del("IRCapture", "acq_width", "top"),
                            on_del("IRCapture", "acq_width", "body")],
    _checkers.FmsiChecker: [on_attr("IRFrame", "freq", "top"), on_attr("IRFrame", "freq", "body"),
                            on_key("IRFrame", "freq", "top"), on_key("IRFrame", "freq", "body"),
                            on_number("IRFrame", "freq", "body")],
    _checkers.IRNumberChecker: [BODY, CLASS_TOP, CLASS_BODY, BODY_KEY],
    _checkers.WaveformChecker: [on_attr("IRWaveform", "wave", "top"), CLASS_TOP,
                                on_key("IRWaveform", "wave", "top")],
    _checkers.ProtChecker: [on_attr("IRProt", "rotation_real", "top"),
                            on_attr("IRProt", "rotation_real", "body"),
                            on_key("IRProt", "rotation_real", "top"),
                            on_key("IRProt", "rotation_imag", "body"),
                            on_number("IRProt", "rotation_real", "top"),
                            on_del("IRProt", "rotation_real", "top")],
    _checkers.EmptyWtgChecker: [BODY, CLASS_TOP, CLASS_BODY, BODY_KEY],
}
CHECKER_CASES = [(checker, site) for checker, sites in CHECKER_SITES.items() for site in sites]


def run_checker(native, checker, place, action, target):
    """What a checker run leaves: its records (and the list it hands on: the
    one given, or OverlapChecker's copy made before the walk), or its error,
    and the two lists as they end."""
    top, body, owner = program()
    place(top, body, owner, lambda: ACTIONS[action]({"top": top, "body": body}[target]))
    before = [label(x) for x in top]
    del owner  # no reference of the test's keeps an IR alive
    if native:
        out = outcome(lambda: checker().check_ir(top))
        if out[0] == "ok":
            handed, error = out[1]
            if checker is _checkers.OverlapChecker:
                handed = [label(x) for x in handed]
            elif checker is _checkers.EnvelopeChecker:
                handed = None  # the IRs walked, which the plain rules do not keep
            out = "ok", (handed is top or handed, records(error))
    else:
        out = outcome(lambda: plain.REFERENCE[checker](top))
        if out[0] == "ok":
            handed = {_checkers.OverlapChecker: before,
                      _checkers.EnvelopeChecker: None}.get(checker, True)
            out = "ok", (handed, records(out[1]))
    result = out, [label(x) for x in top], [label(x) for x in body]
    disarm()
    return result


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # a finalizer raising
@pytest.mark.parametrize("action, target", ACTION_CASES)
@pytest.mark.parametrize("checker, place", CHECKER_CASES,
                         ids=[f"{c.__name__}-{p.__name__}" for c, p in CHECKER_CASES])
def test_checker_walks_under_hostile_code(checker, place, action, target):
    native = run_checker(True, checker, place, action, target)
    assert native == run_checker(False, checker, place, action, target)


def test_a_class_patched_by_a_kernel_during_a_walk_is_read_as_patched(monkeypatch):
    # The second opener's cost reads its kernel, which patches IRNop; the
    # no-ops after it cost 100 cycles each from then on.
    kernel = HostileKernel(compile_params=dict(KERNEL.compile_params))
    kernel._hook = lambda: monkeypatch.setattr(_ir.IRNop, "wait_time", property(lambda s: 100))
    second = wait(10)
    second.kernel = kernel
    irs = [wait(10), nop(), rst(), second, nop(), nop(), rst()]
    error = _checkers.OverlapChecker().check_ir(irs)[1]
    assert [(r[0], r[1], r[2], r[3]) for r in error] == \
        [("Instructions can not arrange", irs[5], irs[6], None)]


RULE_HOOKS = ["append_error", "check_ply", "check_limit", "two_capi_check", "drst_before_check",
              "check_envelope"]
REF_NAMES = {"append_error": "ref_append", "check_ply": "ref_check_ply",
             "check_limit": "ref_check_limit", "two_capi_check": "ref_judge",
             "drst_before_check": "ref_judge", "check_envelope": None}
RULE_CHECKERS = {"append_error": list(CHECKER_SITES), "check_ply": [_checkers.PlyChecker],
                 "check_limit": [_checkers.OverlapChecker],
                 "two_capi_check": [_checkers.TwoCapiChecker],
                 "drst_before_check": [_checkers.DrstChecker],
                 "check_envelope": [_checkers.EnvelopeChecker]}
RULE_CASES = [(name, checker) for name in RULE_HOOKS for checker in RULE_CHECKERS[name]
              if REF_NAMES[name]]


@pytest.mark.parametrize("action, target", ACTION_CASES)
@pytest.mark.parametrize("name, checker", RULE_CASES,
                         ids=[f"{n}-{c.__name__}" for n, c in RULE_CASES])
def test_rebound_rule_functions_that_change_the_list(name, checker, action, target, monkeypatch):
    results = []
    for native in (True, False):
        fired = []

        def wrap(real):
            def hooked(*args, **kwargs):
                if not fired:
                    fired.append(True)
                    ACTIONS[action](boxes[target])
                return real(*args, **kwargs)
            return hooked

        boxes = {}
        if native:
            monkeypatch.setattr(_checkers, name, wrap(getattr(_checkers, name)))
        else:
            ref = REF_NAMES[name]
            monkeypatch.setattr(plain, ref, wrap(getattr(plain, ref)))

        def place(top, body, owner, hook):
            boxes.update(top=top, body=body)

        results.append(run_checker(native, checker, place, action, target))
        monkeypatch.undo()
    assert results[0] == results[1]


# ---------------------------------------------------------------------------
# The optimizers

def opt_program():
    """Adjacent loops, plays, waits before DDR playbacks and a delay, at top
    level and in a wait-for-trigger body."""
    def loop():
        return _ir.IRLoop(2, None, kernel=KERNEL)

    cls = late_class()
    owner = _ir.IRWaitTrig(kernel=KERNEL)
    owner.ir_sub.extend([late(cls), loop(), loop(), plain_opt.play(),
                         _ir.IRWait(2e-8, kernel=KERNEL), plain_opt.ddr(), late(cls), mov()])
    top = [_ir.IRWait(1e-8, kernel=KERNEL), late(cls), mov(), plain_opt.play(), loop(), loop(),
           _ir.IRDelay(4e-9, kernel=KERNEL), owner, plain_opt.play(), plain_opt.ddr(), late(cls),
           late(cls), _ir.IRWait(3e-8, kernel=KERNEL), mov(), plain_opt.ddr(), nop()]
    for n, ir in enumerate(top + owner.ir_sub):
        ir.label = n
        if hasattr(ir, "amp"):
            ir.amp = 2.5
    return top, owner.ir_sub, owner


def plainly(value):
    """A value as compared between the runs, without running a hook it holds."""
    if type(value) in HOOKED.values():
        return "hooked", type(value).__mro__[1].__repr__(value)
    return value


def opt_state(irs):
    """The state of each IR (weak references: a finalizer may free one)."""
    irs = [ref() for ref in irs]
    return [(label(ir), plainly(ir.__dict__.get("amp", ir.__dict__.get("_kept_amp"))),
             ir.__dict__.get("wave_delay"),
             plainly(ir.__dict__.get("mode", ir.__dict__.get("_kept_mode"))))
            if ir is not None else "freed" for ir in irs]


def opt_result(out):
    if not isinstance(out, list):
        return label(out)
    return [label(x) if not isinstance(x, _ir.UnfixIR) else (label(x), opt_result(x.ir_sub))
            for x in out]


OPTIMIZERS = {
    "LoopOptimizer": (lambda irs: _optimizations.LoopOptimizer().optimize_ir(irs),
                      plain_opt.reference_loop),
    "PlyiAmpOptimizer": (lambda irs: _optimizations.PlyiAmpOptimizer().optimize_ir(irs),
                         plain_opt.reference_amp),
    "PlayDDROptimizer": (lambda irs: _optimizations.PlayDDROptimizer().optimize_ir(irs),
                         lambda irs: plain_opt.ReferenceDDR().optimize_ir(irs)),
}
OPT_SITES = {
    "LoopOptimizer": [BODY, CLASS_TOP, CLASS_BODY, on_attr("IRLoop", "__class__", "body"),
                      BODY_KEY, on_del("IRWaitTrig", "ir_sub", "top")],
    "PlyiAmpOptimizer": [BODY, on_attr("IRPlayImm", "amp", "top"),
                         on_attr("IRPlayImm", "amp", "body"), CLASS_TOP, BODY_KEY,
                         on_key("IRPlayImm", "amp", "top"), on_key("IRPlayImm", "amp", "body"),
                         on_number("IRPlayImm", "amp", "top"), on_del("IRPlayImm", "amp", "top")],
    "PlayDDROptimizer": [BODY, on_attr("IRWait", "width", "top"), on_attr("IRWait", "width", "body"),
                         on_attr("IRPlayDDRImm", "mode", "top"), CLASS_TOP, CLASS_BODY, BODY_KEY,
                         on_key("IRWait", "width", "top"), on_key("IRPlayDDRImm", "mode", "body"),
                         on_number("IRPlayDDRImm", "mode", "body")],
}
OPT_CASES = [(name, site) for name, sites in OPT_SITES.items() for site in sites]


def run_optimizer(native, name, place, action, target):
    top, body, owner = opt_program()
    place(top, body, owner, lambda: ACTIONS[action]({"top": top, "body": body}[target]))
    every = [weakref.ref(x) for x in top + body]
    del owner
    out = outcome(lambda: OPTIMIZERS[name][0 if native else 1](top))
    if out[0] == "ok":
        out = "ok", opt_result(out[1])
    result = out, opt_state(every), [label(x) for x in top], [label(x) for x in body]
    disarm()
    return result


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # a finalizer raising
@pytest.mark.parametrize("action, target", ACTION_CASES)
@pytest.mark.parametrize("name, place", OPT_CASES, ids=[f"{n}-{p.__name__}" for n, p in OPT_CASES])
def test_optimizer_walks_under_hostile_code(name, place, action, target):
    native = run_optimizer(True, name, place, action, target)
    assert native == run_optimizer(False, name, place, action, target)


@pytest.mark.parametrize("action", sorted(ACTIONS))
def test_loop_separators_that_change_the_list(action, monkeypatch):
    results = []
    for native in (True, False):
        top, body, owner = opt_program()
        made = []

        def separator():
            if not made:
                ACTIONS[action](top)
            made.append(1)
            return _ir.IRNop()

        monkeypatch.setattr(_optimizations if native else plain_opt, "IRNop", separator)
        out = outcome(lambda: OPTIMIZERS["LoopOptimizer"][0 if native else 1](top))
        if out[0] == "ok":
            out = "ok", opt_result(out[1])
        results.append((out, len(made)))
        monkeypatch.undo()
    assert results[0] == results[1]


def test_loop_pairs_are_read_from_the_list_at_each_step():
    """Asking whether the first IR is a loop replaces the second; the next
    pair starts with the IR that stands there then."""
    def run(optimize):
        armed = []

        class Arming(_ir.IRWaitTrig):
            ir_sub = property(lambda self: armed.append(1) or [], lambda self, value: None)

        class Swapping(_ir.IRMov):
            @property
            def __class__(self):
                if armed == [1]:
                    armed.append(2)
                    top[1] = second
                return Swapping

        second = _ir.IRLoop(2, None)
        top = [Swapping(1, 0), Arming(), _ir.IRLoop(2, None)]
        first, last = top[0], top[2]
        out = optimize(top)
        return [x is first or x is second or x is last or type(x).__name__ for x in out]

    got = run(_optimizations.LoopOptimizer().optimize_ir)
    assert got == run(plain_opt.reference_loop) == [True, True] + ["IRNop"] * 4 + [True]


# ---------------------------------------------------------------------------
# Registration with a family base in the middle of a walk


def _by_property(irs, ir, hook):
    make_hostile(ir, "acq_width", hook)


def _by_instance_key(irs, ir, hook):
    ir.__dict__ = collide(ir.__dict__, "acq_width", hook, InstanceDict)


def _by_finalizer(irs, ir, hook):
    # Reading its width takes it from the list; the walk then lets it go.
    make_hostile(ir, "acq_width", lambda: irs.remove(ir), "del")
    ir._on_del = hook


def _by_number(irs, ir, hook):
    ir.acq_width = hooked(1.6e-8, hook)


REGISTERED_BY = {"property": _by_property, "instance dict key": _by_instance_key,
                 "finalizer": _by_finalizer, "number": _by_number}


@pytest.mark.parametrize("how", sorted(REGISTERED_BY))
def test_capture_checker_sees_a_class_registered_during_its_walk(how):
    """Code that runs at one capture registers a class; the captures before it
    have left every answer the walk needs kept."""
    class LateCapture:
        acq_width = 1e-8

    first, second = LateCapture(), LateCapture()
    irs = [first, mov(), capture(), capture(), capture(), mov(), second]
    REGISTERED_BY[how](irs, irs[4], lambda: _ir.IRCapture.register(LateCapture))
    error = _checkers.CapiChecker().check_ir(irs)[1]
    # A Python statement: the first is no capture yet, the second is one.
    assert [r[2] for r in error] == [second]


def test_capture_checker_sees_a_class_attribute_given_during_its_walk():
    """A `__class__` given to a class makes isinstance() ask each instance."""
    class Posing(_ir.IRMov):
        acq_width = 1e-8

    class Poser(_ir.IRMov):
        __class__ = property(lambda self: _ir.IRCapture)

    first, second = Posing(1, 2), Posing(1, 3)
    irs = [first, mov(), capture(), capture(), capture(), mov(), second]
    _by_instance_key(irs, irs[4], lambda: setattr(Posing, "__bases__", (Poser,)))
    error = _checkers.CapiChecker().check_ir(irs)[1]
    assert [r[2] for r in error] == [second]


def test_a_cost_getter_replaced_in_its_property_during_a_walk_is_called():
    """The second opener's kernel gives IRNop's wait_time property another
    getter (property.__init__ on the property the class holds); the no-ops
    after it cost 100 cycles each from then on."""
    prop = vars(_ir.IRNop)["wait_time"]
    getter = prop.fget
    kernel = HostileKernel(compile_params=dict(KERNEL.compile_params))
    kernel._hook = lambda: prop.__init__(lambda self: 100)
    second = wait(10)
    second.kernel = kernel
    irs = [wait(10), nop(), rst(), second, nop(), nop(), rst()]
    try:
        error = _checkers.OverlapChecker().check_ir(irs)[1]
    finally:
        prop.__init__(getter)
    assert [(r[0], r[1], r[2], r[3]) for r in error] == \
        [("Instructions can not arrange", irs[5], irs[6], None)]


def test_envelope_samples_at_any_byte_offset():
    # float64 samples one byte into their buffer: read where they lie.
    samples = np.frombuffer(bytes(1) + np.array([0.5, -1.5, 0.25]).tobytes(), dtype=float,
                            offset=1)
    assert samples.ctypes.data % 8 == 1
    env = envelope(np.zeros(3))
    env.envelope = samples
    error = _checkers.EnvelopeChecker().check_ir([env])[1]
    assert [r[0] for r in error] == ["Envelope amplitude is more than 1"]


def test_unfold_drops_a_class_registered_as_a_wait_during_its_walk():
    class LateWait(_ir.IRMov):
        pass

    class Registers(_ir.IRWaitTrig):
        @property
        def ir_sub(self):
            _ir.IRWait.register(LateWait)
            return []

        @ir_sub.setter
        def ir_sub(self, value):
            pass

    first, second = LateWait(1, 2), LateWait(1, 3)
    owner = Registers()
    irs = [first, owner, second]
    out = _translate.unfold_ir(irs)
    # A Python statement: the first is kept, the second is left out as a wait.
    assert out == [first, owner]


def test_optimizers_see_a_class_registered_during_their_walk():
    class LateLoop(_ir.IRMov):
        pass

    class Registers(_ir.IRWaitTrig):
        @property
        def ir_sub(self):
            _ir.IRLoop.register(LateLoop)
            return self.__dict__["_body"]

        @ir_sub.setter
        def ir_sub(self, value):
            self.__dict__["_body"] = value

    owner = Registers()
    a, b, c = LateLoop(1, 0), LateLoop(1, 1), _ir.IRLoop(2, None)
    owner.ir_sub = [a, b]
    before = [LateLoop(1, 2), owner, c, LateLoop(1, 3)]
    out = _optimizations.LoopOptimizer().optimize_ir(before)
    # The body is rebuilt, and the top level's pairs are judged, after the
    # registration: LateLoops are loops there.
    assert [type(x).__name__ for x in owner.ir_sub] == ["LateLoop"] + ["IRNop"] * 4 + ["LateLoop"]
    assert [type(x).__name__ for x in out] == \
        ["LateLoop", "Registers", "IRLoop"] + ["IRNop"] * 4 + ["LateLoop"]


# ---------------------------------------------------------------------------
# Nesting past the C stack, bodies that hold their owner


def test_loop_optimizer_walks_a_chain_deeper_than_the_c_stack(run_python):
    out = run_python("""
        import sys
        from velkdriver.orvane import _ir, _optimizations
        sys.setrecursionlimit(100000)
        top = _ir.IRWaitTrig()
        cur = top
        for _ in range(50000):
            nxt = _ir.IRWaitTrig()
            cur.ir_sub = [nxt, _ir.IRLoop(2, None), _ir.IRLoop(2, None)]
            cur = nxt
        out = _optimizations.LoopOptimizer().optimize_ir([top])
        depth, cur = 0, top
        while cur.ir_sub:
            assert len(cur.ir_sub) == 7, len(cur.ir_sub)
            cur, depth = cur.ir_sub[0], depth + 1
        print(out == [top], depth)
        sys.setrecursionlimit(1000)
        try:
            _optimizations.LoopOptimizer().optimize_ir([top])
        except RecursionError as e:
            print(e)
    """)
    assert out.split("\n")[:2] == ["True 50000",
                                   "maximum recursion depth exceeded in LoopOptimizer"]


@pytest.mark.parametrize("limit", [1000, 200000])
def test_loop_optimizer_on_a_body_that_holds_its_owner(run_python, limit):
    out = run_python(f"""
        import sys
        from velkdriver.orvane import _ir, _optimizations
        sys.setrecursionlimit({limit})
        owner = _ir.IRWaitTrig()
        owner.ir_sub = [_ir.IRLoop(2, None), owner]
        try:
            _optimizations.LoopOptimizer().optimize_ir([owner])
        except RecursionError as e:
            print(e)
    """)
    assert out == "maximum recursion depth exceeded in LoopOptimizer\n"


def test_checkers_and_one_level_optimizers_on_a_body_that_holds_its_owner():
    owner = _ir.IRWaitTrig(kernel=KERNEL)
    owner.ir_sub.extend([owner, capture(1e-8)])
    for checker in plain.REFERENCE:
        _, error = checker().check_ir([owner])
        assert records(error) == records(plain.REFERENCE[checker]([owner])), checker
    assert _optimizations.PlyiAmpOptimizer().optimize_ir([owner]) == [owner]
    assert _optimizations.PlayDDROptimizer().optimize_ir([owner]) == [owner]


# ---------------------------------------------------------------------------
# Ctrl-C in a long walk


class Interrupted(Exception):
    pass


class Owner(_ir.IRWaitTrig):
    """A body owner whose body is read through Python code."""

    def body(self):
        return []

    ir_sub = property(body, lambda self, value: None)


class Tail(_ir.IRMov):
    """A class met first at the end: its membership is asked through Python code."""


@pytest.fixture(scope="module")
def long_list():
    """Every Python call a walk makes over this list concerns its first items
    (the owner, the first instruction) or its last ones; between those calls
    lie millions of steps of native code only.  Some walks pass over the list
    twice, each pass with such a stretch.  (Made for these tests alone: a
    list this long slows every full collection while it lives.)"""
    return [Owner()] + [_ir.IRMov(1, 0)] * 6_000_000 + [Owner(), Tail(1, 0)]


LONG_WALKS = {
    "LoopOptimizer": lambda irs: _optimizations.LoopOptimizer().optimize_ir(irs),
    "PlyiAmpOptimizer": lambda irs: _optimizations.PlyiAmpOptimizer().optimize_ir(irs),
    "PlayDDROptimizer": lambda irs: _optimizations.PlayDDROptimizer().optimize_ir(irs),
    "IRNumberChecker": lambda irs: _checkers.IRNumberChecker().check_ir(irs),
    "EmptyWtgChecker": lambda irs: _checkers.EmptyWtgChecker().check_ir(irs),
    "check_overlap_time": lambda irs: _checkers.check_overlap_time(irs, []),
}


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
@pytest.mark.parametrize("walk", sorted(LONG_WALKS))
def test_long_walks_answer_a_signal_before_they_end(walk, long_list):
    # A timer ticks every millisecond for as long as the walk runs.  A tick
    # counts only when the walk's own native code hands it to the handler:
    # the innermost Python frame is the walk's caller, and the last Python
    # code the walk ran concerned the list's head, not its end, so the walk
    # is inside a native stretch.  Ticks handled anywhere else (before the
    # walk, in the Python code it runs at a stretch's ends, after it returns,
    # in whatever a stalled machine delays them to) pass unanswered and the
    # next one comes.  A walk that checks no signal returns, and fails here.
    call = LONG_WALKS[walk]
    head, end = long_list[:2], long_list[-2:]
    in_stretch = False

    def watch(frame, event, arg):  # the walk's Python calls, in order
        nonlocal in_stretch
        if event == "call":
            values = list(frame.f_locals.values())
            if any(v is item for v in values for item in head):
                in_stretch = True
            elif any(v is item for v in values for item in end):
                in_stretch = False

    def interrupt(signum, frame):
        if in_stretch and frame is not None and frame.f_code is call.__code__:
            raise Interrupted

    previous = signal.signal(signal.SIGALRM, interrupt)
    sys.setprofile(watch)
    try:
        with pytest.raises(Interrupted):
            signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
            call(long_list)
    finally:
        sys.setprofile(None)
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
