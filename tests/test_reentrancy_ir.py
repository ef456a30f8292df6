"""The IR module under hostile user code: lookups that run code (a key of
another type hashing like the name looked up, in the kernel's compile
parameters, in global_config, or in the IR's or the kernel's instance dict),
operands and settings of number types whose arithmetic or formatting runs
code, and finalizers that run in the middle of a body.

Each case runs a query natively, on exact dicts and plain instances, and
compares it with what the Python-level path gives: the query's statement
written in Python on a twin of the fixture, and the native body again with
the hostile object behind the protocol (a dict subclass for a table, an
override of __getattribute__ for an IR or a kernel).  Results, errors and
the order of the hostile code's side effects must be the same."""
import math
import textwrap

import numpy as np
import pytest

from velkdriver.orvane import _ir
from velkdriver.orvane._ir import (
    IRArbWaveform, IRCapture, IRDelay, IREnvelope, IRJumpImmNormal, IRMov, IRNop, IRPlayDDRImm,
    IRPlayImm, IRWait, IRWaitPoints,
)
from velkdriver.orvane.kernel import Kernel


class Boom(Exception):
    """Raised by hostile code on purpose."""


def outcome(query):
    try:
        return ("ok", query())
    except Exception as e:  # the error is part of the behaviour compared
        return ("error", type(e), str(e))


class Collide:
    """A key of another type with the hash of `name`.  A lookup of `name` in a
    dict where this key sits ahead of it compares the two through __eq__,
    which, once armed, logs the call and runs `action(n)` (n counts the
    calls)."""

    def __init__(self, name, log, action):
        self.name, self.log, self.action = name, log, action
        self.armed, self.calls = False, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.calls += 1
            self.log.append(("eq", self.name, self.calls))
            self.action(self.calls)
        return False


def ahead(key, mapping, cls=dict):
    """A new table holding `key` first, so that it sits ahead of the entry of
    the same hash in every lookup's probe order."""
    table = cls()
    table[key] = None
    table.update(mapping)
    return table


class Table(dict):
    """A dict subclass: the native bodies read it through its get."""


def through_protocol(cls):
    """A subclass of cls whose attribute reads go through __getattribute__:
    the native bodies read its attributes as separate protocol reads."""
    return type("Protocol" + cls.__name__, (cls,),
                {"__getattribute__": lambda self, name: object.__getattribute__(self, name)})


# ---------------------------------------------------------------------------
# The queries, each with its statement written in Python.


def get(ir, key, default):
    return ir.kernel.compile_params.get(key, default)


def sample_rate(ir):
    kind = get(ir, "target_chnl_type", "da")
    return get(ir, f"{kind}_srate", 8e9)


def envelope(samples=640):
    env = IREnvelope(np.zeros(4))
    env.envelope_slice = slice(0, samples, 1)
    return env


def points_wait_time(ir):
    rate = sample_rate(ir)
    return math.ceil(ir.points / int(round(rate * 4e-9)))


def wait_duration(ir):
    rate = sample_rate(ir)
    return round(float(ir.width * rate))


def play_wait_time(ir):
    srate = get(ir, "da_srate", 8e9)
    clock = get(ir, "base_clock", 4e-9)
    block = int(round(srate * clock))
    span = ir.envelope.envelope_slice
    stop = span.stop
    return (stop - span.start) // block + 2


def ddr_wait_time(ir):
    srate = get(ir, "da_srate", 8e9)
    clock = get(ir, "base_clock", 3.2e-8)
    block = round(srate * clock)
    return ir.wave.waveform.size // block


def delay_text(ir):
    clock = get(ir, "base_clock", 4e-9)
    return f"witi {round(float(ir.width) / clock)}"


# name: (class, its arguments, the native query, the query's statement)
QUERIES = {
    "IRWaitPoints.wait_time": (IRWaitPoints, lambda: (100,), lambda ir: ir.wait_time, points_wait_time),
    "IRWait.duration": (IRWait, lambda: (1e-6,), lambda ir: ir.duration, wait_duration),
    "IRPlayImm.wait_time": (IRPlayImm, lambda: (0, envelope(), 0.5, 0, 1e8, 0.25), lambda ir: ir.wait_time,
                            play_wait_time),
    "IRPlayDDRImm.wait_time": (IRPlayDDRImm, lambda: (IRArbWaveform("w", np.zeros(640)),),
                               lambda ir: ir.wait_time, ddr_wait_time),
    "str(IRDelay)": (IRDelay, lambda: (1e-6,), str, delay_text),
}


# ---------------------------------------------------------------------------
# Hostile fixtures.  Each takes the log, the query's IR maker and whether to
# put the hostile object behind the protocol, and returns the IR with the
# hostile code armed.

SETTINGS = {"da_srate": 8e9, "base_clock": 4e-9}


def table_key(name, action, settings=SETTINGS):
    """compile_params holds a key hashing like `name`; its __eq__ runs
    action(kernel, table, n)."""
    def build(log, make, protocol):
        k = Kernel()
        key = Collide(name, log, lambda n: action(k, table, n))
        table = ahead(key, settings, Table if protocol else dict)
        k.compile_params = table
        ir = make(k)
        key.armed = True
        return ir
    return build


def rebind_table(new):
    def action(k, table, n):
        k.compile_params = dict(new)
    return action


def ir_dict_key(action):
    """The IR's instance dict holds a key hashing like "kernel" ahead of it;
    its __eq__ runs action(ir, n)."""
    def build(log, make, protocol):
        k = Kernel(compile_params=dict(SETTINGS))
        ir = make(k) if not protocol else make.protocol(k)
        key = Collide("kernel", log, lambda n: action(ir, n))
        ir.__dict__ = ahead(key, vars(ir))
        key.armed = True
        return ir
    return build


def kernel_dict_key(action):
    """The kernel's instance dict holds a key hashing like "compile_params"
    ahead of it; its __eq__ runs action(kernel, n)."""
    def build(log, make, protocol):
        k = (through_protocol(Kernel) if protocol else Kernel)(compile_params=dict(SETTINGS))
        key = Collide("compile_params", log, lambda n: action(k, n))
        k.__dict__ = ahead(key, vars(k))
        ir = make(k)
        key.armed = True
        return ir
    return build


class Rate(float):
    """A setting whose arithmetic runs code: its product or quotient runs
    action(n) first."""

    def __new__(cls, value, log, action):
        self = super().__new__(cls, value)
        self.log, self.action, self.calls = log, action, 0
        return self

    def _run(self, what):
        self.calls += 1
        self.log.append((what, float.__float__(self), self.calls))
        self.action(self.calls)
        return float.__float__(self)

    def __mul__(self, other):
        return self._run("mul") * other

    def __rmul__(self, other):
        return other * self._run("rmul")

    def __truediv__(self, other):
        return self._run("div") / other

    def __float__(self):
        return self._run("float")


class Kind(str):
    """A channel type whose formatting runs action(n)."""

    def __new__(cls, value, log, action):
        self = super().__new__(cls, value)
        self.log, self.action, self.calls = log, action, 0
        return self

    def __format__(self, spec):
        self.calls += 1
        self.log.append(("format", str(self), self.calls))
        self.action(self.calls)
        return str.__format__(self, spec)


def setting(name, make_value):
    """compile_params[name] is make_value(log, kernel)."""
    def build(log, make, protocol):
        k = Kernel()
        table = dict(SETTINGS)
        table[name] = make_value(log, k)
        k.compile_params = Table(table) if protocol else table
        return make(k)
    return build


def width_of(make_value):
    """The IR's width (or points) is make_value(log, ir)."""
    def build(log, make, protocol):
        k = Kernel(compile_params=dict(SETTINGS))
        ir = make(k) if not protocol else make.protocol(k)
        name = "points" if isinstance(ir, IRWaitPoints) else "width"
        setattr(ir, name, make_value(log, ir))
        return ir
    return build


OTHER = {"da_srate": 2e9, "base_clock": 2e-9}


def second_call(action):
    return lambda *args: action(*args[:-1]) if args[-1] == 2 else None


CASES = {
    # The type's lookup rebinds the table; the rate is read from the new
    # one (2e9 per second: 8 samples per cycle, 13 cycles for 100 points).
    "table key like target_chnl_type rebinds the table": (
        table_key("target_chnl_type", rebind_table({"da_srate": 2e9}), {}),
        ["IRWaitPoints.wait_time", "IRWait.duration"]),
    "table key like da_srate rebinds the table": (
        table_key("da_srate", rebind_table(OTHER)),
        ["IRPlayImm.wait_time", "IRPlayDDRImm.wait_time"]),
    "table key like da_srate changes the table in place": (
        table_key("da_srate", lambda k, table, n: table.update(OTHER) if n == 1 else None),
        ["IRPlayImm.wait_time", "IRPlayDDRImm.wait_time"]),
    "table key like base_clock raises": (
        table_key("base_clock", lambda k, table, n: (_ for _ in ()).throw(Boom("eq"))),
        ["IRPlayImm.wait_time", "str(IRDelay)"]),
    "IR dict key like kernel moves the IR at the second read": (
        ir_dict_key(second_call(lambda ir: setattr(ir, "kernel", Kernel(compile_params=dict(OTHER))))),
        ["IRWaitPoints.wait_time", "IRPlayImm.wait_time", "IRPlayDDRImm.wait_time"]),
    "IR dict key like kernel counts the reads": (
        ir_dict_key(lambda ir, n: None),
        ["IRWait.duration", "IRPlayImm.wait_time", "str(IRDelay)"]),
    "kernel dict key like compile_params rebinds it at the second read": (
        kernel_dict_key(second_call(lambda k: setattr(k, "compile_params", dict(OTHER)))),
        ["IRPlayImm.wait_time", "IRWait.duration", "IRWaitPoints.wait_time"]),
    "kernel dict key like compile_params raises at the second read": (
        kernel_dict_key(second_call(lambda k: (_ for _ in ()).throw(Boom("eq")))),
        ["IRPlayDDRImm.wait_time", "IRWaitPoints.wait_time"]),
    "da_srate whose product rebinds the table": (
        setting("da_srate", lambda log, k: Rate(8e9, log, lambda n: setattr(
            k, "compile_params", dict(OTHER)))),
        ["IRPlayImm.wait_time", "IRPlayDDRImm.wait_time"]),
    "target_chnl_type whose formatting rebinds the table": (
        setting("target_chnl_type", lambda log, k: Kind("ad", log, lambda n: setattr(
            k, "compile_params", {"ad_srate": 2e9}))),
        ["IRWaitPoints.wait_time", "IRWait.duration"]),
    "width whose arithmetic moves the IR to another kernel": (
        width_of(lambda log, ir: Rate(1e-6 if not isinstance(ir, IRWaitPoints) else 100, log, lambda n: setattr(
            ir, "kernel", Kernel(compile_params=dict(OTHER))))),
        ["IRWait.duration", "str(IRDelay)", "IRWaitPoints.wait_time"]),
}


def maker(query):
    """The query's IR maker; its .protocol makes one of a subclass whose
    attributes are read through __getattribute__."""
    cls, args = QUERIES[query][:2]
    m = lambda k: cls(*args(), kernel=k)  # noqa: E731
    m.protocol = lambda k: through_protocol(cls)(*args(), kernel=k)
    return m


@pytest.mark.parametrize("case, query", [(c, q) for c, (_, qs) in CASES.items() for q in qs],
                         ids=lambda v: v)
def test_hostile_reads_give_what_the_python_level_path_gives(case, query):
    build, _ = CASES[case]
    native_query, statement = QUERIES[query][2:]
    make = maker(query)
    with np.errstate(all="ignore"):
        runs = {}
        for name, protocol, q in (("native", False, native_query), ("statement", False, statement),
                                  ("protocol", True, native_query)):
            log = []
            ir = build(log, make, protocol)
            runs[name] = (outcome(lambda: q(ir)), log)
    assert runs["statement"][1], "the hostile code never ran"
    assert runs["native"] == runs["statement"]
    assert runs["protocol"] == runs["statement"]


def test_a_table_rebound_by_its_own_key_gives_the_new_table_s_rate():
    # A key hashing like "target_chnl_type" rebinds the kernel's table: the
    # rate comes from the new table, 2e9 per second.
    log = []
    ir = table_key("target_chnl_type", rebind_table({"da_srate": 2e9}), {})(log, maker(
        "IRWaitPoints.wait_time"), False)
    assert ir.wait_time == 13
    assert ir.kernel.compile_params == {"da_srate": 2e9}


# ---------------------------------------------------------------------------
# global_config: each setting read from the module's table as bound at its
# read; the samples measured after both.


@pytest.fixture
def module_config(ir_config, monkeypatch):
    """global_config may be rebound: the module's binding is restored too."""
    monkeypatch.setattr(_ir, "global_config", _ir.global_config)
    return ir_config


def image_statement(env):
    samples = env.envelope
    quant = _ir.global_config["envelope_quant"]
    dtype = _ir.global_config["envelope_dtype"]
    info = np.iinfo(dtype)
    products = np.asarray(samples, dtype=np.float64) * quant
    return np.clip(np.trunc(products), info.min, info.max).astype(dtype).tobytes()


def quant_rebinds_config(log, env):
    _ir.global_config = {"envelope_quant": 100, "envelope_dtype": np.int32}


def dtype_resizes_samples(log, env):
    env.envelope.resize(100_000, refcheck=False)
    env.envelope[:] = 0.25


GLOBAL_CASES = {
    "key like envelope_quant rebinds global_config": ("envelope_quant", quant_rebinds_config),
    "key like envelope_dtype grows the samples in place": ("envelope_dtype", dtype_resizes_samples),
}


@pytest.mark.parametrize("name, action", GLOBAL_CASES.values(), ids=GLOBAL_CASES.keys())
def test_envelope_image_reads_global_config_as_statements_do(module_config, name, action):
    results = []
    for query in (bytes, image_statement):
        log = []
        env = IREnvelope(np.full(64, 0.5))
        key = Collide(name, log, lambda n: action(log, env) if n == 1 else None)
        _ir.global_config = ahead(key, module_config)
        key.armed = True
        results.append((outcome(lambda: query(env)), log, env.envelope.size))
    assert results[0] == results[1]


# ---------------------------------------------------------------------------
# Finalizers and walks: code that runs while a body is between two steps.


class Finalized:
    """An object whose release runs action()."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()

    def __format__(self, spec):
        return "finalized"


def jump_hook_set_by_finalizer(k):
    # _check_attr releases the old cmd_idx; its finalizer gives the IR a
    # _pack_cmd of its own, which the next statement calls.
    ir = IRJumpImmNormal(IRNop(kernel=k), kernel=k)
    ir.cmd_idx = Finalized(lambda: setattr(ir, "_pack_cmd", lambda: "own line"))
    return ir


def jump_class_hook_set_by_finalizer(k):
    class Jump(IRJumpImmNormal):
        pass

    ir = Jump(IRNop(kernel=k), kernel=k)
    ir.cmd_idx = Finalized(lambda: setattr(Jump, "_pack_cmd", lambda self: "class line"))
    return ir


def hole_released_rebinds_next_hole(k):
    # Each hole's value is released once written, before the next is read.
    class Mov(IRMov):
        @property
        def idx(self):
            return Finalized(lambda: setattr(self, "reg_value", 99))

        @idx.setter
        def idx(self, value):
            pass

    return Mov(1, 2, kernel=k)


class Clearing(int):
    """A channel whose comparison with 0 empties the list it is in."""

    def __ge__(self, other):
        CHANNELS.clear()
        return int(self) >= other


CHANNELS = []


def channel_compare_empties_the_list(k):
    ir = IRCapture([0], 1e-6, 1e-7, 1e-6, kernel=k)
    CHANNELS[:] = [Clearing(0), 1, 2]
    ir.fre = CHANNELS
    return ir


def render_statement(ir):
    ir._check_attr()
    return ir._pack_cmd()


FINALIZER_CASES = {
    "finalizer sets the instance's _pack_cmd": (
        jump_hook_set_by_finalizer, render_statement, "own line"),
    "finalizer sets the class's _pack_cmd": (
        jump_class_hook_set_by_finalizer, render_statement, "class line"),
    "released hole rebinds the next hole": (
        hole_released_rebinds_next_hole,
        lambda ir: (lambda i: f"movi %A{i} {ir.reg_value}")(format(ir.idx, "")), "movi %Afinalized 99"),
    # The walk ends where a for loop over the list ends: channel 0 alone.
    "channel comparison empties the list": (
        channel_compare_empties_the_list, None, "capi 0b00000001 250 25 250 0b0111"),
}


@pytest.mark.parametrize("build, statement, expected", FINALIZER_CASES.values(), ids=FINALIZER_CASES.keys())
def test_code_run_between_two_steps_of_a_body(build, statement, expected):
    k = Kernel(compile_params={"base_clock": 4e-9})
    assert str(build(k)) == expected
    if statement:
        assert statement(build(k)) == expected


# Each mask is a for statement over a list: its variable holds an item until
# the next one is read, and the last one to the end of the body.  An item
# that leaves the list while it is used is released only then, so what its
# finalizer adds to the list is not walked.


def leaving(base, hook):
    """A class of items that leave `home` when the walk calls `hook` on them,
    and append `extra` to it when released."""
    def leave(self, *args):
        for i, x in enumerate(self.home):
            if x is self:
                del self.home[i]
                break
        return getattr(base, hook)(self, *args)

    def release(self):
        self.home.append(self.extra)

    return type("Leaving" + base.__name__, (base,), {hook: leave, "__del__": release})


LeavingInt = leaving(int, "__ge__")        # compared with 0 by a readout mask
LeavingShift = leaving(int, "__rlshift__")  # shifted into a frame mask
LeavingName = leaving(str, "__hash__")      # looked up in a channel table


def item(cls, value, home, extra):
    x = cls(value)
    x.home, x.extra = home, extra
    home.append(x)


def capture(k, channels):
    ir = IRCapture([0], 1e-6, 1e-7, 1e-6, kernel=k)
    ir.fre = channels
    return ir


MASK_CASES = {
    "capture channels": (LeavingInt, 0, [1], 5, capture),
    "frame-add frames": (LeavingShift, 0, [1], 5, lambda k, frames: _ir.IRFrameAdd(frames, 1e8, 0.5, kernel=k)),
    "counter names": (LeavingName, "T_1", ["T_3"], "T_8", lambda k, names: _ir.IRStartCount(names, kernel=k)),
    "trigger configuration names": (
        LeavingName, "S2", ["S3"], "S9", lambda k, names: _ir.IRTriggerConfigure(0, 1e-7, 3, 1e-6, names, kernel=k)),
}


@pytest.mark.parametrize("cls, first, rest, extra, make", MASK_CASES.values(), ids=MASK_CASES.keys())
def test_an_item_released_by_a_mask_walk_is_released_where_a_for_loops_variable_is(cls, first, rest, extra, make):
    k = Kernel(compile_params={"base_clock": 4e-9})
    home = []
    item(cls, first, home, extra)
    home += rest
    ir = make(k, home)
    # The walk meets the first item, which leaves; the list then has no
    # second item for the statement's loop, which ends.
    assert str(ir) == str(make(k, [type(first)(first)]))
    assert home == rest + [extra]


# ---------------------------------------------------------------------------
# Rendering nests through operands: a cycle or a deep chain ends in
# RecursionError whatever the recursion limit and the thread's stack.  Run in
# a fresh interpreter, since a crash would end it.


@pytest.mark.parametrize("stack_size", [None, 256 * 1024, 1024 * 1024])
def test_rendering_cycles_end_in_recursion_error_on_any_stack(run_python, stack_size):
    out = run_python(textwrap.dedent(f"""
        import sys, threading
        from velkdriver.orvane._ir import IRMov
        from velkdriver.orvane.kernel import Kernel
        k = Kernel(compile_params={{}})
        me = IRMov(1, 2, kernel=k)
        me.reg_value = me
        chain = [IRMov(1, 2, kernel=k) for _ in range(50_000)]
        for a, b in zip(chain, chain[1:]):
            a.reg_value = b
        def run():
            for limit in (sys.getrecursionlimit(), 100_000):
                sys.setrecursionlimit(limit)
                for ir in (me, chain[0]):
                    for f in (str, repr, len, lambda ir: format(ir, "")):
                        try:
                            f(ir)
                        except RecursionError:
                            print("RecursionError")
                        else:
                            print("completed")
            sys.setrecursionlimit(1000)
        size = {stack_size!r}
        if size is None:
            run()
        else:
            threading.stack_size(size)
            t = threading.Thread(target=run)
            t.start()
            t.join()
    """))
    assert out.split() == ["RecursionError"] * 16
