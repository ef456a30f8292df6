"""Hostile callers on the command path.

Recordings, bodies and delay holders nested into themselves, or deeper than
the C stack holds, end in RecursionError, or compile where the recursion
limit allows it: each case runs in a fresh interpreter, so a crash fails its
test instead of the suite.  User code that changes the list being walked, or
raises, while a recording is compiled or listed and while the command
assembler loads, links, packs and answers its capture queries, gives what
the written algorithm gives on the same objects: the same result, or the
same exception."""
import collections
import contextlib
import io
import json
import textwrap

import numpy as np
import pytest

from velkdriver.compiler import cadrel
from velkdriver.compiler.cadrel import (
    Assembler, QInsCapture, QInsEnd, QInsFrame, QInsJump, QInsPlayZero, QInsWait, QInsWaitTrig, QNumber,
    _QInsPTrigDelay, _QInsPWaitTrig,
)
from velkdriver.compiler.tessel import InsChannel, InsLoop, InstructionQ, QInsPlaceholder

from test_tessel_compile import channel_statement, outcome

pytestmark = pytest.mark.usefixtures("cadrel_config")

# ---------------------------------------------------------------------------
# Nesting: each case is the body of attempt() in a fresh interpreter, run
# under the recursion limit given (None: the default), with the results it
# may end in.  Afterwards the collector must be on again and a channel must
# still compile.

CHILD = """
import gc, sys
from velkdriver.compiler.tessel import Assembler, InsChannel, InsLoop, InstructionQ, QInsEnd, QInsPlayZero, QInsWait
from velkdriver.compiler.cadrel import QNumber
if {limit}:
    sys.setrecursionlimit({limit})

def attempt():
{body}

try:
    result = attempt()
except RecursionError:
    result = "RecursionError"
print(repr(result))
print(gc.isenabled(), len(InsChannel().compile()))
"""

DEPTH = "'RecursionError'"

NESTING = {
    "a loop body recorded into itself": (None, """
        ch = InsChannel()
        body = ch.ins_loop(2)
        body._append_ins(body)
        ch.compile()
    """, {DEPTH}),
    "a channel recorded into itself, then listed": (None, """
        ch = InsChannel()
        ch._append_ins(ch)
        ch.lookup()
    """, {DEPTH}),
    "an if body recorded into its own else body": (None, """
        ch = InsChannel()
        branch = ch.ins_if("FREQ_0 == 1")
        ch.ins_else()._append_ins(branch)
        ch.compile()
    """, {DEPTH}),
    "20,000 nested if bodies": (None, """
        ch = body = InsChannel()
        for _ in range(20000):
            body = body.ins_if("FREQ_1 == 1")
        ch.compile()
    """, {DEPTH}),
    "20,000 nested if bodies under a raised limit": (100000, """
        ch = body = InsChannel()
        for _ in range(20000):
            body = body.ins_if("FREQ_1 == 1")
        body.play_zero(1e-8).tag = "deepest"
        cmds = ch.compile()
        return len(cmds), [c.tag for c in cmds].index("deepest")
    """, {"(220003, 220000)"}),
    "50,000 nested queues that compile through an override": (100000, """
        class Through(InstructionQ):
            def _compile(self):
                return super()._compile()
        ch = body = InsChannel()
        for _ in range(50000):
            inner = Through()
            body._append_ins(inner)
            body = inner
        body._append_ins(QInsPlayZero(tag="deepest", width=1e-8))
        return len(ch.compile())
    """, {DEPTH, "3"}),
    "a body that is its own channel": (None, """
        body = InsChannel().ins_loop(2)
        body.channel = body
        body._map_var("x")
    """, {DEPTH}),
    "a body that is its own channel, under a raised limit": (100000, """
        body = InsChannel().ins_loop(2)
        body.channel = body
        body._map_var("x")
    """, {DEPTH}),
    "50,000 bodies handing a name on to the next": (100000, """
        ch = InsChannel()
        bodies = [InsLoop.from_channel(ch) for _ in range(50000)]
        for body, nxt in zip(bodies, bodies[1:]):
            body.channel = nxt
        bodies[-1].channel = ch
        return bodies[0]._map_var("x"), ch.symbol_set
    """, {"(0, {'x': 0})"}),
    "a delay holder holding itself": (None, """
        q = QNumber()
        q.value = q
        out = []
        for convert in (float, int, bool, str, repr):
            try:
                convert(q)
            except RecursionError:
                out.append(convert.__name__)
        return out
    """, {"['float', 'int', 'bool', 'str', 'repr']"}),
    "60,000 delay holders, each holding the next": (100000, """
        holders = [QNumber() for _ in range(60000)]
        for q, nxt in zip(holders, holders[1:]):
            q.value = nxt
        holders[-1].value = 1.5
        return float(holders[0])
    """, {DEPTH, "1.5"}),
    "a load step that loads again": (100000, """
        class Again(Assembler):
            def divide_cmd(self, ch_id, cmdq):
                return self.set_chnl_cmdq(ch_id, cmdq)
        Again().set_chnl_cmdq(3, [QInsWait(tag="w"), QInsEnd(tag="e")])
    """, {DEPTH}),
    "a body whose compile compiles its channel again": (100000, """
        class Again(InstructionQ):
            def _compile(self):
                return ch.compile()
        ch = InsChannel()
        ch._append_ins(Again())
        ch.compile()
    """, {DEPTH}),
    "a command whose bytes assemble again": (100000, """
        class Again(QInsWait):
            def __bytes__(self):
                asm.assemble()
        asm = Assembler()
        asm.drive_cmdq[3] = [Again(tag="w")]
        asm.assemble()
    """, {DEPTH}),
}


@pytest.mark.parametrize("case", list(NESTING))
def test_nesting_ends_in_a_result_or_recursion_error(run_python, case):
    limit, body, results = NESTING[case]
    body = "\n".join("    " + line for line in body.strip("\n").splitlines())
    lines = run_python(CHILD.format(limit=limit, body=body)).splitlines()
    assert lines[0] in results
    assert lines[1] == "True 2"


# ---------------------------------------------------------------------------
# Compiling: each case records a channel with a hook; the channel compiles
# as the written algorithm compiles an identical one.


def copy_clears_the_recording(ch):
    class Clearing(QInsPlayZero):
        def __copy__(self):
            ch.i_set.clear()
            return QInsPlayZero(tag=self.tag, width=self.width)

    ch.play_zero(1e-8).tag = "r1"
    ch._append_ins(Clearing(tag="r2", width=1e-8))
    ch.play_zero(1e-8).tag = "r3"


def copy_extends_the_recording(ch):
    class Extending(QInsPlayZero):
        def __copy__(self):
            if len(ch.i_set) < 4:
                ch.i_set.append(QInsPlayZero(tag="r9", width=1e-8))
            return QInsPlayZero(tag=self.tag, width=self.width)

    ch._append_ins(Extending(tag="r1", width=1e-8))
    ch.play_zero(1e-8).tag = "r2"


def copy_drops_the_rest_of_a_loop(ch):
    loop = ch.ins_loop(2)

    class Dropping(QInsPlayZero):
        def __copy__(self):
            del loop.i_set[1:]
            return QInsPlayZero(tag=self.tag, width=self.width)

    loop._append_ins(Dropping(tag="r1", width=1e-8))
    loop.play_zero(1e-8).tag = "r2"
    ch.play_zero(1e-8).tag = "r3"


def copy_raises(ch):
    class Refusing(QInsPlayZero):
        def __copy__(self):
            raise LookupError("refused")

    ch.play_zero(1e-8).tag = "r1"
    ch._append_ins(Refusing(tag="r2", width=1e-8))


def nested_compile_clears_its_parent(ch):
    class Clearing(InstructionQ):
        def _compile(self):
            ch.i_set.clear()
            return [QInsPlayZero(tag="r8", width=1e-8)]

    ch.play_zero(1e-8).tag = "r1"
    ch._append_ins(Clearing())
    ch.play_zero(1e-8).tag = "r2"


def loop_count_clears_the_channel(ch):
    class Counting(InsLoop):
        @property
        def times(self):
            ch.i_set[1:] = []
            return self._times

        @times.setter
        def times(self, value):
            self._times = value

    loop = Counting.from_channel(ch)
    loop.times = 2
    ch._append_ins(loop)
    loop.play_zero(1e-8).tag = "r1"
    ch.play_zero(1e-8).tag = "r2"


def recording_rebound_during_its_walk(ch):
    loop = ch.ins_loop(3)

    class Rebinding(QInsPlayZero):
        def __copy__(self):
            loop.i_set = [QInsPlayZero(tag="r9", width=1e-8)]
            return QInsPlayZero(tag=self.tag, width=self.width)

    loop._append_ins(Rebinding(tag="r1", width=1e-8))
    loop.play_zero(1e-8).tag = "r2"


def else_body_dropped_during_the_if_body(ch):
    branch = ch.ins_if("FREQ_2 == 0")
    ch.ins_else().play_zero(1e-8).tag = "r3"

    class Dropping(QInsPlayZero):
        def __copy__(self):
            branch.ins_else = None
            return QInsPlayZero(tag=self.tag, width=self.width)

    branch._append_ins(Dropping(tag="r1", width=1e-8))


def command_claims_to_be_a_body(ch):
    class Claiming(QInsPlayZero):
        @property
        def __class__(self):
            return InsChannel

    ch._append_ins(Claiming(tag="r1", width=1e-8))


def _claims_a_body_when_tagged_r2(self, name):
    if name == "__class__" and object.__getattribute__(self, "tag") == "r2":
        return InsLoop
    return object.__getattribute__(self, name)


def commands_claim_to_be_a_body_through_their_lookup(ch):
    class Claiming(QInsPlayZero):
        __getattribute__ = _claims_a_body_when_tagged_r2

    ch._append_ins(Claiming(tag="r1", width=1e-8))
    ch._append_ins(Claiming(tag="r2", width=1e-8))


def command_class_given_a_lookup_during_the_walk(ch):
    class Claiming(QInsPlayZero):
        pass

    class Giving(QInsPlayZero):
        def __copy__(self):
            Claiming.__getattribute__ = _claims_a_body_when_tagged_r2
            return QInsPlayZero(tag=self.tag, width=self.width)

    ch._append_ins(Claiming(tag="r1", width=1e-8))
    ch._append_ins(Giving(tag="r3", width=1e-8))
    ch._append_ins(Claiming(tag="r2", width=1e-8))


def body_compile_is_an_instance_attribute(ch):
    inner = InstructionQ()
    inner.play_zero(1e-8).tag = "r1"
    inner._compile = lambda: [QInsPlayZero(tag="r5", width=1e-8)]
    ch._append_ins(inner)


def jump_target_raises_in_the_marker_pass(ch):
    class Odd(QInsJump):
        @property
        def target(self):
            raise KeyError("no target")

        @target.setter
        def target(self, value):
            pass

    ch._append_ins(Odd(tag="r1", target="r2"))
    ch._append_ins(QInsPlaceholder(tag="r2"))


def definition_clears_the_recording(ch):
    class Definition:
        def format(self):
            ch.i_set.clear()
            return QInsFrame(tag="r0", freq=1e8)

    ch.f_set[0] = Definition()
    ch.play_zero(1e-8).tag = "r1"


def counter_register_refused(ch):
    class Full(InsChannel):
        def _map_var(self, var):
            raise RuntimeError("Up to 16 variables can be configured")

    loop = InsLoop.from_channel(Full())
    loop.times = 2
    ch._append_ins(loop)


COMPILING = [copy_clears_the_recording, copy_extends_the_recording, copy_drops_the_rest_of_a_loop, copy_raises,
             nested_compile_clears_its_parent, loop_count_clears_the_channel, recording_rebound_during_its_walk,
             else_body_dropped_during_the_if_body, command_claims_to_be_a_body,
             commands_claim_to_be_a_body_through_their_lookup, command_class_given_a_lookup_during_the_walk,
             body_compile_is_an_instance_attribute, jump_target_raises_in_the_marker_pass,
             definition_clears_the_recording, counter_register_refused]


@pytest.mark.parametrize("case", COMPILING, ids=lambda f: f.__name__)
def test_hooks_in_a_compile_act_as_in_the_written_algorithm(case):
    native, written = InsChannel(), InsChannel()
    case(native)
    case(written)
    assert outcome(InsChannel.compile, native) == outcome(channel_statement, written)


def test_a_listing_whose_commands_clear_the_recording():
    ch = InsChannel()

    class Clearing(QInsPlayZero):
        def __str__(self):
            ch.i_set.clear()
            return "cleared"

    ch._append_ins(Clearing(tag="c", width=1e-8))
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        ch.lookup()
    listed = json.loads(out.getvalue())
    assert listed[0] == "cleared" and listed[1].startswith("QInsWait(") and listed[2].startswith("QInsEnd(")
    assert ch.i_set == []


# ---------------------------------------------------------------------------
# What a compile takes over: the list a _compile returns becomes the listing
# only when nothing else holds it; and a collection in the middle of a
# flattening (its finalizers empty the recording and replace the commands'
# dicts) costs nothing read ahead.


@pytest.mark.parametrize("kept", [True, False], ids=["kept by the caller", "fresh"])
def test_a_compile_leaves_a_flattening_it_does_not_own_alone(kept):
    def flattening():
        return [QInsPlaceholder(tag="r1"), QInsPlayZero(tag="r2", width=1e-8), QInsJump(tag="r3", target="r1")]

    ch = InsChannel()
    ch.ins_frame(1e8)
    held = flattening()
    ch._compile = (lambda: held) if kept else flattening
    before = list(held)
    cmds = ch.compile()
    assert [type(c).__name__ for c in cmds] == ["QInsFrame", "QInsPlayZero", "QInsJump", "QInsWait", "QInsEnd"]
    assert cmds[2].target == "r2"
    assert len(held) == 3 and all(a is b for a, b in zip(held, before))


# A channel recorded by `record`, walked by `walk` in a fresh interpreter
# while collections start at nearly every allocation: a cycle with a
# finalizer, which leaves another behind, runs `act` at every collection, up
# to `count` of them.  The script prints what `report` prints; `collected`
# there tells whether collections ran (inside the walk up to 3.11).
UNDER_COLLECTIONS = """
import gc, sys
from velkdriver.compiler.tessel import InsChannel, QInsPlayZero, QInsWait

{record}
runs = [0]

class Collected:
    def __init__(self):
        self.me = self

    def __del__(self):
        runs[0] += 1
{act}
        if runs[0] < {count}:
            Collected()

gc.set_threshold(1)
Collected()
out = {walk}
gc.set_threshold(700)
# From 3.12 the collector runs between bytecodes only, not inside a native walk.
collected = runs[0] > 0 or sys.version_info >= (3, 12)
{report}
"""


def under_collections(run_python, record, act, count, report, walk="ch._compile()"):
    def block(text, indent=""):
        return textwrap.indent(textwrap.dedent(text).strip(), indent)

    return run_python(UNDER_COLLECTIONS.format(record=block(record), act=block(act, " " * 8), count=count,
                                               walk=walk, report=block(report))).split()


def test_a_collection_during_a_flattening_changes_nothing_read_ahead(run_python):
    assert under_collections(run_python, record="""
        ch = InsChannel()
        for i in range(600):
            ch.play_zero(1e-8 * (1 + i % 3)).tag = f"r{i}"
        """, act="""
        for cmd in ch.i_set:
            cmd.__dict__ = dict(cmd.__dict__)
        if runs[0] % 7 == 0:
            del ch.i_set[-len(ch.i_set) // 10:]
        """, count=300, walk="[ch._compile() for _ in range(3)][-1]",
        report="print(collected, all(type(c) is QInsPlayZero for c in out), len(out) <= 600)") == ["True"] * 3


# ---------------------------------------------------------------------------
# Code that runs where a compile reads: a key of an instance or class dict
# that hashes like the name looked up (its __eq__ runs at the lookup), a
# recording that is no list, user numbers, finalizers.  Each case records a
# channel; it compiles as the written algorithm compiles an identical one,
# or as the interpreter's own lookup and call give.

import copyreg  # noqa: E402 - this section's own names

from velkdriver.compiler.tessel import InsElse, QInsJumpWithJudge  # noqa: E402


class Collide:
    """A key that hashes like `name`; its n-th comparison (from 1, `on`), or
    every one (`on` None), runs `act`.  It is never equal to anything."""

    def __init__(self, name, act, on=1):
        self.name, self.act, self.on, self.calls = name, act, on, 0

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.calls += 1
        if self.on is None or self.calls == self.on:
            self.act()
        return False


class InstanceDict(dict):
    """An instance dict the interpreter reads through every time: from 3.12
    it serves repeated reads of an exact instance dict from a hint, which
    skips the colliding key once the read is warm."""


def colliding(obj, key):
    """Puts `key` in front of obj's instance dict, so that every lookup of
    the name it hashes like compares with it first (the entry of that name,
    put in after it, is compared with it once: not counted)."""
    obj.__dict__ = InstanceDict({key: None, **vars(obj)})
    key.calls = 0


def else_body_rebound_between_its_two_reads(ch):
    branch = ch.ins_if("FREQ_2 == 0")
    ch.ins_else().play_zero(1e-8).tag = "r1"
    other = InsElse.from_channel(ch)
    other.play_zero(1e-8).tag = "r2"
    other.wait().tag = "r3"

    def rebind():
        branch.ins_else = other

    colliding(branch, Collide("ins_else", rebind, on=2))


def condition_rebound_between_its_two_reads(ch):
    branch = ch.ins_if("FREQ_1 == 1")
    branch.play_zero(1e-8).tag = "r1"

    def rebind():
        branch.key_ins = QInsJumpWithJudge(tag="r9", value=0, mask=1, target="r1")

    colliding(branch, Collide("key_ins", rebind, on=2))


def counter_renamed_by_the_method_lookup(ch):
    ch.ins_variable("a", 1)
    loop = ch.ins_loop(2)
    loop.play_zero(1e-8).tag = "r1"

    def rename():
        loop.var = "a"

    colliding(ch, Collide("_map_var", rename))


def recording_cleared_by_its_own_lookup(ch):
    loop = ch.ins_loop(2)
    loop.play_zero(1e-8).tag = "r1"
    loop.play_zero(1e-8).tag = "r2"

    def clear():
        del loop.i_set[1:]

    colliding(loop, Collide("i_set", clear))


def register_table_rebound_by_its_own_key(ch):
    ch.ins_variable("a", 1)
    loop = ch.ins_loop(2)
    loop.play_zero(1e-8).tag = "r1"

    def rebind():
        ch.symbol_set = {"b": 7}

    ch.symbol_set = {Collide(loop.var, rebind): 3, **ch.symbol_set}


class Count(int):
    """A loop count whose comparison with 1 runs `act`."""

    def __lt__(self, other):
        self.act()
        return int(self) < other


def loop_count_clears_its_body(ch):
    loop = ch.ins_loop(2)
    loop.play_zero(1e-8).tag = "r1"
    loop.play_zero(1e-8).tag = "r2"
    loop.times = Count(3)
    loop.times.act = loop.i_set.clear


def loop_count_rebinds_the_register_table(ch):
    loop = ch.ins_loop(2)
    loop.play_zero(1e-8).tag = "r1"
    loop.times = Count(2)

    def rebind():
        ch.symbol_set = {"z": 5}

    loop.times.act = rebind


COLLIDING = [else_body_rebound_between_its_two_reads, condition_rebound_between_its_two_reads,
             counter_renamed_by_the_method_lookup, recording_cleared_by_its_own_lookup,
             register_table_rebound_by_its_own_key, loop_count_clears_its_body,
             loop_count_rebinds_the_register_table]


@pytest.mark.parametrize("case", COLLIDING, ids=lambda f: f.__name__)
def test_code_run_by_the_compile_s_reads_acts_as_in_the_written_algorithm(case):
    native, written = InsChannel(), InsChannel()
    case(native)
    case(written)
    assert outcome(InsChannel.compile, native) == outcome(channel_statement, written)


class Recording(list):
    """A recording that is no exact list: its iteration runs `act` before
    the item at `at`."""

    def __iter__(self):
        for i, item in enumerate(list.__iter__(self)):
            if i == self.at:
                self.act()
            yield item


def test_a_recording_whose_iteration_changes_the_copy_protocol():
    results = []
    for compile_it in (InsChannel.compile, channel_statement):
        ch = InsChannel()
        loop = ch.ins_loop(2)
        for i in range(4):
            loop.play_zero(1e-8).tag = f"r{i}"
        loop.i_set = Recording(loop.i_set)
        loop.i_set.at = 2
        loop.i_set.act = lambda: copyreg.dispatch_table.__setitem__(QInsPlayZero, lambda c: (QInsWait, ("r8",)))
        try:
            results.append(outcome(compile_it, ch))
        finally:
            copyreg.dispatch_table.pop(QInsPlayZero, None)
    assert results[0] == results[1]
    assert [row[:2] for row in results[0][0][1:5]] == [("QInsPlayZero", "r0"), ("QInsPlayZero", "r1"),
                                                      ("QInsWait", "r8"), ("QInsWait", "r8")]


# A constructor's super().__init__ looks through a class dict whose key gives
# the class a new MRO and reuses the memory of the old one: the lookup goes on
# along the MRO it started with, as super() holds it.  Run in a fresh
# interpreter, so that a crash fails only this test.
REBASED = """
import warnings
from velkdriver.compiler.tessel import InsChannel, InsLoop

warnings.simplefilter("ignore")  # a non-str key in a class dict
kept = []

class Collide:
    armed = False

    def __hash__(self):
        return hash("__init__")

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            size = len(Sub.__mro__)
            Sub.__bases__ = (InsLoop,)
            kept.extend(tuple(range(size)) for _ in range(4))  # where the old MRO was
        return False

key = Collide()
Mid = type("Mid", (InsChannel,), {key: None})
Sub = type("Sub", (InsLoop, Mid), {})
key.armed = True
body = Sub()
print(list(vars(body)) == list(vars(InsLoop())), Sub.__mro__[1:3] == (InsLoop, InsChannel))
"""


def test_a_super_call_whose_class_gets_a_new_mro_during_its_lookup(run_python):
    assert run_python(REBASED).split() == ["True", "True"]


# A method deleted from its class by the lookup of its name in an instance
# dict: the call runs the method found before the lookup, as the
# interpreter's own lookup holds it.  The classes are changed for good, so
# each runs in a fresh interpreter.
RELEASED = """
from velkdriver.compiler.tessel import InsChannel, InsLoop, InstructionQ

class Collide:
    def __init__(self, name, act):
        self.name, self.act = name, act
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        act, self.act = self.act, lambda: None
        act()
        return False

def codes(cmds):
    return " ".join(type(c).__name__ for c in cmds)

{body}
"""

RELEASED_CASES = {
    "a loop body's _compile": """
ch = InsChannel()
ch.ins_loop(2).play_zero(1e-8)
expected = codes(ch.compile())
ch = InsChannel()
loop = ch.ins_loop(2)
loop.play_zero(1e-8)

def release():
    del InsLoop._compile

loop.__dict__ = {Collide("_compile", release): None, **vars(loop)}
print(codes(ch.compile()) == expected, "_compile" in vars(InsLoop))
""",
    "a channel's _map_var reached from its body": """
ch = InsChannel()
loop = ch.ins_loop(2)

def release():
    del InstructionQ._map_var

ch.__dict__ = {Collide("_map_var", release): None, **vars(ch)}
print(loop._map_var("x") == 0 and ch.symbol_set == {"x": 0}, hasattr(InsChannel, "_map_var"))
""",
}


@pytest.mark.parametrize("case", list(RELEASED_CASES))
def test_a_method_released_by_its_own_lookup_still_runs(run_python, case):
    assert run_python(RELEASED.format(body=RELEASED_CASES[case])).split() == ["True", "False"]


# A finalizer that changes the copy protocol in the middle of a flattening
# (the collector on, as a direct _compile() call leaves it): the commands
# copied after it are copied through the protocol, as copy.copy would copy
# them from then on.
def test_a_finalizer_that_changes_the_copy_protocol_mid_walk(run_python):
    assert under_collections(run_python, record="""
        ch = InsChannel()
        for i in range(300):
            ch.play_zero(1e-8).tag = f"r{i}"
        """, act="""
        if runs[0] == 40:
            QInsPlayZero.__copy__ = lambda self: QInsWait(tag=self.tag)
        """, count=200, report="""
        kinds = "".join("W" if type(c) is QInsWait else "Z" for c in out)
        print(len(out) == 300, kinds.lstrip("Z").strip("W") == "", "W" in kinds or sys.version_info >= (3, 12))
        """) == ["True"] * 3


# A finalizer that replaces the attributes of every recorded command while
# a copy is being made (the copy's own allocation starts the collection: on
# 3.11 the instance's attributes no longer fit the class's shared keys, so
# the copy's dict is made in the middle of it).  Each copy holds values the
# command held, never a freed one.
def test_a_finalizer_that_replaces_the_attributes_being_copied(run_python):
    assert under_collections(run_python, record="""
        class Value:
            def __init__(self, n):
                self.n = n

        ch = InsChannel()
        for i in range(200):
            cmd = ch.play_zero(1e-8)
            for k in range(40):
                setattr(cmd, f"x{k}", Value(k))
        """, act="""
        for cmd in ch.i_set:
            for k in range(40):
                setattr(cmd, f"x{k}", Value(k))
        junk = [Value(-1) for _ in range(200)]  # takes the memory of the values freed
        """, count=100, report="""
        held = all(type(getattr(c, f"x{k}")) is Value and getattr(c, f"x{k}").n == k for c in out for k in range(40))
        print(collected, held)
        """) == ["True"] * 2


# ---------------------------------------------------------------------------
# The command load: a copy hook of a command in the caller's list changes
# that list while the load walks it.


def loaded(hook):
    class Hooked(QInsPlayZero):
        def __copy__(self):
            hook(cmdq)
            return QInsPlayZero(tag=self.tag, width=self.width)

    cmdq = [QInsWaitTrig(tag="t"), Hooked(tag="h", width=1e-8), QInsPlayZero(tag="z", width=1e-8),
            QInsEnd(tag="e")]
    asm = Assembler()
    asm.set_chnl_cmdq(3, [QInsEnd(tag="before")])
    try:
        asm.set_chnl_cmdq(3, cmdq)
    except LookupError as e:
        return str(e), [c.tag for c in asm.drive_cmdq[3]]
    return [c.tag for c in asm.drive_cmdq[3]], [type(c).__name__ for c in asm.probe_cmdq[1]]


def refuse(cmdq):
    raise LookupError("refused")


@pytest.mark.parametrize("hook, expected", [
    (lambda q: q.clear(), (["t", "h"], ["_QInsPWaitTrig", "_QInsPWaitTrig", "_QInsPTrigDelay", "_QInsPJump"])),
    (lambda q: q.pop(2), (["t", "h", "e"], ["_QInsPWaitTrig", "_QInsPWaitTrig", "_QInsPTrigDelay",
                                                   "_QInsPJump"])),
    (lambda q: q.append(QInsPlayZero(tag="late", width=1e-8)) if len(q) < 5 else None,
     (["t", "h", "z", "e", "late"], ["_QInsPWaitTrig", "_QInsPWaitTrig", "_QInsPTrigDelay", "_QInsPJump"])),
    (refuse, ("refused", ["before"])),
], ids=["cleared", "shrunk", "extended", "raising"])
def test_a_load_walks_the_caller_s_list_as_it_is_now(hook, expected):
    assert loaded(hook) == expected


@pytest.mark.parametrize("split", [
    lambda asm, cmdq: asm._link_wave(3, cmdq)[0],
    lambda asm, cmdq: asm.divide_cmd(3, cmdq)[0],
], ids=["_link_wave", "divide_cmd"])
@pytest.mark.parametrize("hook, expected", [
    (lambda q: q.clear(), ["a"]),
    (lambda q: q.remove(q[1]), ["a", "c"]),
    (lambda q: q.append(QInsEnd(tag="late")), ["a", "b", "c", "late"]),
], ids=["cleared", "shrunk", "extended"])
def test_the_split_walks_its_list_as_it_is_now(split, hook, expected):
    class Hooked(QInsPlayZero):
        @property
        def overhead(self):
            hook(cmdq)
            return 1.6e-8

    cmdq = [Hooked(tag="a", width=1e-8), QInsPlayZero(tag="b", width=1e-8), QInsWait(tag="c")]
    assert [c.tag for c in split(Assembler(), cmdq)] == expected


# ---------------------------------------------------------------------------
# The probe-delay merge: written algorithm


def merge_statement(asm, queue):
    symbol, idx, run, result = {}, 0, [], []
    for cmd in queue:
        if isinstance(cmd, _QInsPTrigDelay):
            run.append(cmd)
            continue
        total = 0
        for d in run:
            total += float(d.delay)
        merged = _QInsPTrigDelay(tag=asm.generate_tag, delay=total)
        if merged.delay != 0:
            result.append(merged)
            symbol[merged.tag] = idx
            idx += 1
        result.append(cmd)
        symbol[cmd.tag] = idx
        idx += 1
        run = []
    return result, symbol


class Probe:
    """A probe-side command whose tag runs a hook when it is read."""

    def __init__(self, tag, hook=None):
        self._tag, self.hook = tag, hook

    @property
    def tag(self):
        if self.hook:
            self.hook()
        return self._tag


class Delay(float):
    """A delay whose conversion to a float runs a hook."""

    def __new__(cls, value, hook):
        obj = super().__new__(cls, value)
        obj.hook = hook
        return obj

    def __float__(self):
        self.hook()
        return float.__float__(self)


def merge_queue(kind):
    """A probe queue, built fresh, whose hook changes it as `kind` says."""
    queue = []

    def hook():
        if kind == "extend" and len(queue) < 7:
            queue.append(Probe("late"))
        elif kind == "clear":
            queue.clear()
        elif kind == "shrink":
            del queue[3:]
        elif kind == "raise":
            raise LookupError("refused")

    queue += [_QInsPWaitTrig(tag="w"), _QInsPTrigDelay(tag="d1", delay=Delay(1e-8, hook)), Probe("c", hook),
              _QInsPTrigDelay(tag="d2", delay=2e-8), _QInsPTrigDelay(tag="d3", delay=1e-8), Probe("j")]
    return queue


def merged(merge, kind):
    asm = Assembler()
    try:
        result, symbol = merge(asm, merge_queue(kind))
    except LookupError as e:
        return str(e)
    names = [("delay", c.delay) if type(c) is _QInsPTrigDelay else c.tag for c in result]
    return names, list(symbol.values())


@pytest.mark.parametrize("kind", ["extend", "clear", "shrink", "raise"])
def test_the_merge_walks_its_queue_as_it_is_now(kind):
    assert merged(Assembler._optimize_probe_q, kind) == merged(merge_statement, kind)


def test_the_merge_takes_any_iterable():
    by_iterator = merged(lambda asm, queue: asm._optimize_probe_q(iter(queue)), "none")
    assert by_iterator == merged(merge_statement, "none")
    assert by_iterator[0] == ["w", ("delay", 1e-8), "c", ("delay", 2e-8 + 1e-8), "j"]


# ---------------------------------------------------------------------------
# Capture queries: written algorithms


QUERIES = {
    "probe_list": lambda asm, p: [w for period in asm.capture_points[p] for w in period if w != 0],
    "probe_points": lambda asm, p: sum((w for period in asm.capture_points[p] for w in period), 0),
    "longest_points": lambda asm, p: max((w for period in asm.capture_points[p] for w in period), default=0),
    "probe_count": lambda asm, p: sum(asm.capture_count[p]),
}


class Width(float):
    """A width whose comparisons and sums run a hook."""

    def __new__(cls, value, hook):
        obj = super().__new__(cls, value)
        obj.hook = hook
        return obj

    def _run(self, result):
        self.hook()
        return result

    def __ne__(self, other):
        return self._run(float(self) != other)

    def __gt__(self, other):
        return self._run(float(self) > other)

    def __lt__(self, other):
        return self._run(float(self) < other)

    def __add__(self, other):
        return self._run(float(self) + other)

    __radd__ = __add__


def queried(query, kind):
    asm = Assembler()
    points, counts = asm.capture_points[1], asm.capture_count[1]

    def hook():
        if kind == "extend" and len(points[0]) < 5:
            points[0].append(3e-8)
            counts.append(1)
        elif kind == "clear":
            points[0].clear()
            counts.clear()
        elif kind == "shrink":
            del points[1:]
            del counts[1:]
        elif kind == "raise":
            raise LookupError("refused")

    points += [[1.6e-8, Width(4.8e-8, hook), 0.0, 3.2e-8], [6.4e-8]]
    counts += [1, Width(2, hook), 1]
    try:
        return query(asm, 1)
    except LookupError as e:
        return str(e)


@pytest.mark.parametrize("kind", ["extend", "clear", "shrink", "raise"])
@pytest.mark.parametrize("name", list(QUERIES))
def test_capture_queries_walk_the_bookkeeping_as_it_is_now(name, kind):
    assert queried(getattr(Assembler, name), kind) == queried(QUERIES[name], kind)


# ---------------------------------------------------------------------------
# assemble(): written algorithm


def assemble_statement(asm):
    length = len(next(iter(asm.envelop_cache.values())))
    envelope_images, drive_images = {}, {}
    for probe, chans in asm.ch_map.items():
        image = np.zeros((len(chans), 81920), dtype=np.uint32)
        for r, ch in enumerate(chans):
            words = np.frombuffer(b"".join(bytes(c) for c in asm.drive_cmdq[ch]), dtype=np.uint32)
            image[r, :len(words)] = words
        drive_images[probe] = image
        rows = [asm.envelop_cache[ch].copy() for ch in chans]
        envelope_images[probe] = np.stack(rows) if rows else np.zeros((0, length), dtype=np.int16)
    probe_images = {}
    for probe, queue in asm.probe_cmdq.items():
        probe_images[probe] = np.frombuffer(b"".join(bytes(c) for c in queue), dtype=np.int32)
    return envelope_images, drive_images, probe_images


def assembly(kind):
    """An assembler, built fresh, one of whose commands runs a hook as it is
    packed."""
    asm = Assembler({1: [3, 4], 2: [5]})

    def hook():
        if kind == "shrink":
            del asm.drive_cmdq[3][2:]
        elif kind == "extend" and len(asm.drive_cmdq[3]) < 5:
            asm.drive_cmdq[3].append(QInsEnd(tag="late"))
        elif kind == "clear":
            asm.drive_cmdq[3].clear()
        elif kind == "new group":
            asm.ch_map[9] = []
        elif kind == "new channel":
            asm.ch_map[1].append(5)
        elif kind == "channels dropped":
            asm.ch_map[1].clear()
        elif kind == "queues replaced":
            asm.drive_cmdq = dict(asm.drive_cmdq)
            asm.drive_cmdq[4] = [QInsWaitTrig(tag="other")]
        elif kind == "new probe group":
            asm.probe_cmdq[9] = []
        elif kind == "deque":
            asm.drive_cmdq[3].append(QInsEnd(tag="late"))
        elif kind == "raise":
            raise LookupError("refused")

    class Hooked(QInsWait):
        def __bytes__(self):
            hook()
            return super().__bytes__()

    probe_side = kind == "new probe group"  # the hook runs while the probe queues are packed
    queue = [QInsWaitTrig(tag="t"), (QInsWait if probe_side else Hooked)(tag="h"),
             QInsPlayZero(tag="z", width=1e-8), QInsEnd(tag="e")]
    asm.drive_cmdq[3] = collections.deque(queue) if kind == "deque" else queue
    asm.drive_cmdq[4] = [QInsWait(tag="w4"), QInsEnd(tag="e4")]
    asm.probe_cmdq[1] = [_QInsPWaitTrig(tag="p"), *([Hooked(tag="hp")] if probe_side else []),
                         QInsCapture(tag="c", width=1e-7)]
    return asm


def images_of(assemble, kind):
    try:
        images = assemble(assembly(kind))
    except (LookupError, RuntimeError, IndexError) as e:
        return type(e), str(e)
    return [{k: (a.dtype.str, a.shape, a.tobytes()) for k, a in table.items()} for table in images]


@pytest.mark.parametrize("kind", ["shrink", "extend", "clear", "new group", "new channel", "channels dropped",
                                  "queues replaced", "new probe group", "deque", "raise"])
def test_assemble_walks_its_tables_as_they_are_now(kind):
    assert images_of(Assembler.assemble, kind) == images_of(assemble_statement, kind)


# ---------------------------------------------------------------------------
# Code that runs between two native reads: a key of another type with the
# same hash as a name the command module looks up (its __eq__ runs), number
# types with hooks in their arithmetic, finalizers.  Each case gives what the
# Python-level path gives on the same objects.

from velkdriver.compiler.cadrel import QInsEnvelop, QInsJumpWithReg, QInsMov, QInsPlayWave, _QInsPJump  # noqa: E402


def twin_keyed(table, name, hook):
    """A copy of `table` whose lookup of `name` meets a colliding key first,
    which runs `hook` at every comparison (armed once the copy is made)."""
    armed = []
    out = {Collide(name, lambda: armed and hook(), on=None): None}
    out.update(table)
    armed.append(True)
    return out


def packed_queue():
    """A drive queue of records whose int fields the packing reads, and
    records that read the configuration."""
    queue = [QInsFrame(tag="f", freq=1.25e8)]
    for i in range(24):
        queue += [QInsMov(tag=f"m{i}", reg=i % 16, value=1000 + 7 * i),
                  QInsJumpWithReg(tag=f"j{i}", reg=3, value=70000 + i, target="m0"),
                  QInsPlayZero(tag=f"z{i}", width=4e-9 * (i + 1))]
    queue[-2].ins_idx = 12345
    return queue + [QInsEnd(tag="e")]


def fresh_ints(asm):
    """Every int field of every queued record becomes an equal int in a new
    object: the old one is freed."""
    for queue in [*asm.drive_cmdq.values(), *asm.probe_cmdq.values()]:
        for cmd in queue:
            for name, value in list(vars(cmd).items()):
                if type(value) is int:
                    setattr(cmd, name, int(str(value)) + 0)


def change_rate(asm, saved):
    if not hasattr(asm, "changed"):  # once: the store compares with the key too
        asm.changed = True
        cadrel.global_config["OUTSrate"] = 4e9


ASSEMBLE_HOOKS = {
    "equal-values": lambda asm, saved: fresh_ints(asm),
    "table-rebound": lambda asm, saved: setattr(cadrel, "global_config", dict(saved)),
    "rate-changed": change_rate,
    "class-patched": lambda asm, saved: setattr(QInsMov, "_pack_cmd", lambda self: [0x38, 1, 2] + [0] * 6),
}


def assembled_under_collision(assemble, hook):
    saved = cadrel.global_config
    asm = Assembler({1: [3, 4]})
    asm.drive_cmdq[3] = packed_queue()
    asm.drive_cmdq[4] = [QInsWait(tag="w"), QInsEnd(tag="e4")]
    asm.probe_cmdq[1] = [_QInsPWaitTrig(tag="p"), QInsCapture(tag="c", width=1e-7), _QInsPTrigDelay(tag="d", delay=3.2e-8)]
    calls = []
    cadrel.global_config = twin_keyed(saved, "OUTSrate", lambda: (calls.append(1), hook(asm, saved)))
    had = QInsMov.__dict__.get("_pack_cmd")
    try:
        images = assemble(asm)
    finally:
        cadrel.global_config = saved
        QInsMov._pack_cmd = had
    return [{k: a.tobytes() for k, a in table.items()} for table in images], len(calls)


@pytest.mark.parametrize("hook", list(ASSEMBLE_HOOKS))
def test_assemble_with_a_colliding_configuration_key(hook):
    hook = ASSEMBLE_HOOKS[hook]
    assert assembled_under_collision(Assembler.assemble, hook) == \
        assembled_under_collision(assemble_statement, hook)


def released_between_rows(assemble):
    # The packing of channel 3's queue takes it out of the table, so that the
    # queue's last reference is the packing's own: letting go of it runs a
    # finalizer that changes how channel 4's record packs.
    asm = Assembler({1: [3, 4]})

    class Parting(QInsWait):
        def __del__(self):
            QInsMov._pack_cmd = lambda self: [0x38, 1, 2] + [0] * 6

    class Replacing(QInsWait):
        def __bytes__(self):
            asm.drive_cmdq[3] = [QInsEnd(tag="e3")]
            return super().__bytes__()

    asm.drive_cmdq[3] = [Replacing(tag="r"), Parting(tag="p"), QInsMov(tag="m3", reg=2, value=7)]
    asm.drive_cmdq[4] = [QInsMov(tag="m4", reg=1, value=5), QInsEnd(tag="e4")]
    had = QInsMov.__dict__.get("_pack_cmd")
    try:
        return [{k: a.tobytes() for k, a in table.items()} for table in assemble(asm)]
    finally:
        QInsMov._pack_cmd = had


def test_a_queue_let_go_of_between_two_rows_has_run_its_finalizers():
    assert released_between_rows(Assembler.assemble) == released_between_rows(assemble_statement)


def test_assemble_packs_what_a_colliding_key_left_equal():
    # The images of a plain assemble(): the key only gave each int an equal
    # value in a new object.
    plain, _ = assembled_under_collision(Assembler.assemble, lambda asm, saved: None)
    hooked, calls = assembled_under_collision(Assembler.assemble, ASSEMBLE_HOOKS["equal-values"])
    assert hooked == plain and calls > 0


# The command load: an envelope step whose arithmetic, or a configuration
# key whose comparison, grows the envelope's array in place.  The
# Python-level load takes the envelope's bytes first, then computes the
# place, then copies: the 64 samples measured.


def grow(arr):
    arr.resize(5_000_000, refcheck=False)


def step_with(method):
    class Step(int):
        pass

    def hooked(self, other):
        grow(Step.arr)
        return getattr(int, method)(int(self), other)

    setattr(Step, method, hooked)
    return Step


def step_hook(method):
    def install(arr, monkeypatch):
        Step = step_with(method)
        Step.arr = arr
        cadrel.orv_config("envelope_step", Step(64))
    return install


def key_hook(arr, monkeypatch):
    monkeypatch.setattr(cadrel, "global_config", twin_keyed(cadrel.global_config, "envelope_step", lambda: grow(arr)))


ENVELOPE_HOOKS = {
    "__radd__": step_hook("__radd__"),
    "__rmul__": step_hook("__rmul__"),
    "__rfloordiv__": step_hook("__rfloordiv__"),
    "colliding-key": key_hook,
}


class Shaped(QInsEnvelop):
    """Loaded through bytes(): the Python-level path."""


@pytest.mark.parametrize("cls", [QInsEnvelop, Shaped], ids=["native", "bytes()"])
@pytest.mark.parametrize("hook", list(ENVELOPE_HOOKS))
def test_the_load_places_the_samples_it_measured(cls, hook, monkeypatch):
    samples = np.linspace(-1, 1, 64)
    arr = samples.copy()
    ENVELOPE_HOOKS[hook](arr, monkeypatch)
    asm = Assembler()
    asm.set_chnl_cmdq(3, [cls(tag="e", envelop=arr), QInsEnd(tag="x")])
    memory = asm.envelop_cache[3]
    assert np.array_equal(memory[16:80], (samples * 16383).astype(np.int16))
    assert not memory[80:].any() and arr.size == 5_000_000
    assert asm.envelop_symbol[3]["e"].envelop_slice == slice(0, 128, 128)


# The load: code that runs inside it (a colliding key in a record's instance
# dict, in an assembler table or in global_config, a configuration value of
# a number type with hooks) patches a record class, replaces uuid.uuid4 or
# overrides a linking step.  The load gives what the separate steps, called
# through the instance, give: the same queues and the same calls.

from test_cadrel_assembler import Stepwise  # noqa: E402
import uuid  # noqa: E402


def patch_class(calls, monkeypatch):
    init = _QInsPTrigDelay.__init__

    def counted(self, *args, **kwargs):
        calls.append("init")
        init(self, *args, **kwargs)

    monkeypatch.setattr(_QInsPTrigDelay, "__init__", counted)


def replace_uuid4(calls, monkeypatch):
    counter = iter(range(10**6))

    def counted():
        calls.append("uuid4")
        return uuid.UUID(int=next(counter))

    monkeypatch.setattr(uuid, "uuid4", counted)


def override_step(calls, monkeypatch):
    merge = Assembler._optimize_probe_q

    def counted(self, queue):
        calls.append(("merge", len(queue)))
        return merge(self, queue)

    monkeypatch.setattr(Assembler, "_optimize_probe_q", counted)


LOAD_ACTIONS = {"class-patched": patch_class, "uuid4-replaced": replace_uuid4, "step-overridden": override_step}


class Rate(float):
    """A configuration number whose arithmetic runs a hook."""

    def __rtruediv__(self, other):
        self.hook()
        return other / float(self)

    def __rmul__(self, other):
        self.hook()
        return other * float(self)


class HookedTag(str):
    """A tag whose hash runs a hook."""

    def __hash__(self):
        self.hook()
        return str.__hash__(self)


def hooked_load(where, fire, asm, cmdq, monkeypatch):
    """Puts `fire` where the load meets it."""
    if where == "record-dict":
        cmdq[3].__dict__[Collide("frame_idx", fire, on=None)] = 0
    elif where == "assembler-table":
        seen = []  # the third lookup of the channel: the split's own
        asm.frame_symbol = twin_keyed(asm.frame_symbol, 3, lambda: (seen.append(1), len(seen) == 3 and fire()))
    elif where == "configuration-key":
        monkeypatch.setattr(cadrel, "global_config", twin_keyed(cadrel.global_config, "capture_step", fire))
    elif where == "record-value":  # a tag the split enters into its tables
        cmdq[3].tag = HookedTag("z1")
        HookedTag.hook = staticmethod(fire)
    elif where == "class-attribute":  # a name the load reads from every record
        monkeypatch.setattr(QInsWait, "frame_idx", property(lambda self: fire() or 0), raising=False)
    elif where == "definition-dict":  # an envelope whose slice the split reads, from a dict of a subclass
        env = QInsEnvelop(tag="env", envelop=np.ones(16))
        cmdq[1:1] = [env, QInsPlayWave(tag="pw", frame="f", envelop="env", amp=1.0, attach_freq=0.0,
                                       attach_phase=0.0)]
        colliding(env, Collide("envelop_slice", fire, on=2))  # the load's placement, then the split's read
    elif where == "number-type":
        step = Rate(cadrel.global_config["capture_step"])
        step.hook = fire
        cadrel.orv_config("capture_step", step)


def load_outcome(cls, where, action, monkeypatch):
    calls = []
    with monkeypatch.context() as m:
        fired = []

        def fire():
            if not fired:
                fired.append(True)
                LOAD_ACTIONS[action](calls, m)

        asm = cls()
        cmdq = [QInsFrame(tag="f", freq=1e8), QInsWaitTrig(tag="t"), QInsPlayZero(tag="z0", width=1e-8),
                QInsPlayZero(tag="z1", width=2e-8), QInsCapture(tag="c", width=1e-7), QInsWait(tag="w"),
                QInsJump(tag="j", target="z0"), QInsEnd(tag="e")]
        hooked_load(where, fire, asm, cmdq, m)
        asm.set_drive_delay(3, 8e-9)
        asm.set_chnl_cmdq(3, cmdq)

        def shape(queue):
            return [(type(c).__name__, {k: float(v) if isinstance(v, QNumber) else v for k, v in vars(c).items()
                                        if type(k) is str and k not in ("tag", "target", "ch_flag")})
                    for c in queue]

        return shape(asm.drive_cmdq[3]), shape(asm.probe_cmdq[1]), calls, bool(fired)


@pytest.mark.parametrize("action", list(LOAD_ACTIONS))
@pytest.mark.parametrize("where", ["record-dict", "definition-dict", "record-value", "assembler-table",
                                   "configuration-key", "number-type", "class-attribute"])
def test_code_run_inside_a_load_acts_as_in_the_separate_steps(where, action, monkeypatch):
    native = load_outcome(Assembler, where, action, monkeypatch)
    assert native == load_outcome(Stepwise, where, action, monkeypatch)
    assert native[3]  # the hook ran


# The load's own copies, reached through the collector's list of objects by
# code that a colliding key runs as the extracted envelopes are stored: the
# frame's copy gets a key that empties the list being loaded when the
# frames are numbered.  The load numbers them as the frame step called
# through the instance does.  Run in a fresh interpreter, so that a crash
# fails only this test.
REACHED = """
import gc
from velkdriver.compiler.cadrel import Assembler, QInsEnd, QInsFrame, QInsWaitTrig
from test_reentrancy_command import Collide, InstanceDict

class Framed(Assembler):
    def extract_frame(self, cmdq):
        return super().extract_frame(cmdq)

def loaded(cls):
    asm = cls()
    cmdq = [QInsFrame(tag="f", freq=1e8), QInsWaitTrig(tag="t"), QInsEnd(tag="e")]

    def reach():
        for obj in gc.get_objects():
            if type(obj) is list and obj is not cmdq and list(map(type, obj)) == list(map(type, cmdq)):
                key, copy = Collide("tag", obj.clear, 0), obj[0]
                copy.__dict__ = InstanceDict({key: None, **vars(copy)})
                key.calls, key.on = 0, 1
                return

    table = {Collide(3, reach, 3): None}  # the third lookup of channel 3: the store after the extraction
    table.update(asm.envelop_symbol)
    asm.envelop_symbol = table
    asm.set_chnl_cmdq(3, cmdq)
    return sorted(asm.frame_symbol[3]), [type(c).__name__ for c in asm.drive_cmdq[3]]

print(loaded(Assembler) == loaded(Framed) == (["f"], []))
"""


def test_a_load_copy_reached_through_the_collector(run_python):
    assert run_python(REACHED).split() == ["True"]


# Finalizers.  In a load: a value that only the load's copy still holds is
# released by the split, and its finalizer patches a record class (or
# replaces uuid.uuid4, or overrides a step).  In assemble(): a record packed
# through bytes() turns the collector on, and each collection's finalizer
# gives every queued record's ints equal values in new objects.


class Finalized:
    def __init__(self, hook):
        self.hook = hook

    def __del__(self):
        self.hook()


@pytest.mark.parametrize("action", list(LOAD_ACTIONS))
def test_a_finalizer_run_inside_a_load_acts_as_in_the_separate_steps(action, monkeypatch):
    def outcome(cls):
        calls = []
        with monkeypatch.context() as m:
            play = QInsPlayWave(tag="p", frame="f", envelop="e", amp=0.5, attach_freq=0.0, attach_phase=0.0)
            play.frame_idx = Finalized(lambda: LOAD_ACTIONS[action](calls, m))

            class Envelope(QInsEnvelop):
                def __getattribute__(self, name):
                    if name == "envelop" and "frame_idx" in vars(play):
                        del play.frame_idx  # the load's copy now holds the value alone
                    return super().__getattribute__(name)

            asm = cls()
            asm.set_chnl_cmdq(3, [QInsFrame(tag="f", freq=1e8), Envelope(tag="e", envelop=np.ones(32)),
                                  QInsWaitTrig(tag="t"), play, QInsPlayZero(tag="z", width=1e-8),
                                  QInsCapture(tag="c", width=1e-7), QInsEnd(tag="x")])
            return ([type(c).__name__ for c in asm.drive_cmdq[3]], [type(c).__name__ for c in asm.probe_cmdq[1]],
                    calls)

    native = outcome(Assembler)
    assert native == outcome(Stepwise) and native[2]


COLLECTING = """
import gc, sys
import numpy as np
from velkdriver.compiler.cadrel import Assembler, QInsEnd, QInsJumpWithReg, QInsMov, QInsWait

def fresh_ints(asm):
    for cmd in asm.drive_cmdq[3]:
        for name in ("reg", "value", "ins_idx"):  # not vars(): that would make the dicts here
            value = getattr(cmd, name, None)
            if type(value) is int:
                setattr(cmd, name, int(str(value)) + 0)

class Cycle:
    runs, kept = 0, []
    def __init__(self, asm):
        self.asm, self.me = asm, self
    def __del__(self):
        if Cycle.runs < 300:
            Cycle.runs += 1
            fresh_ints(self.asm)
            Cycle.kept += [int(str(60000 + k)) for k in range(16)]  # reuses what was freed
            Cycle(self.asm)  # the next collection finds another

class On(QInsWait):
    def __bytes__(self):
        Cycle.kept += [{} for _ in range(200)]  # no dict left to reuse: each new one is counted
        gc.set_threshold(1)
        gc.enable()
        Cycle(self.asm)
        return super().__bytes__()

def assembled(hooked):
    asm = Assembler({1: [3]})
    first = On(tag="on") if hooked else QInsWait(tag="on")
    first.asm = asm
    queue = [first]
    for i in range(200):
        queue += [QInsMov(tag=f"m{i}", reg=i % 16, value=1000 + i),
                  QInsJumpWithReg(tag=f"j{i}", reg=3, value=70000 + i, target="m0")]
    asm.drive_cmdq[3] = queue + [QInsEnd(tag="e")]
    threshold = gc.get_threshold()
    try:
        return asm.assemble()[1][1].tobytes()
    finally:
        gc.set_threshold(*threshold)

plain = assembled(False)
print(assembled(True) == plain, Cycle.runs)
"""


def test_finalizers_of_collections_inside_assemble_change_nothing_it_packs(run_python):
    same, runs = run_python(COLLECTING).split()
    if runs == "0":
        # From 3.12 the collector runs between bytecodes only, not inside the
        # native packing; on 3.9 the script's allocations do not start one
        # inside it either.
        pytest.skip("no collection started inside assemble() on this interpreter")
    assert same == "True"


def test_assemble_writes_images_that_no_caller_code_holds(monkeypatch):
    # numpy.empty replaced by one that keeps what it makes, and a record whose
    # bytes() resizes all of it in place while the packing writes its rows.
    kept, empty = [], np.empty

    def keeping(*args, **kwargs):
        kept.append(empty(*args, **kwargs))
        return kept[-1]

    class Shrinking(QInsWait):
        def __bytes__(self):
            for a in kept:
                a.resize(0, refcheck=False)
            return super().__bytes__()

    def fresh():
        asm = Assembler({1: [3, 4]})
        asm.drive_cmdq[3] = [Shrinking(tag="s")] + [QInsMov(tag=f"m{i}", reg=1, value=i) for i in range(300)]
        asm.drive_cmdq[4] = [QInsEnd(tag="e")]
        return asm

    expected = [{k: a.tobytes() for k, a in t.items()} for t in assemble_statement(fresh())]
    monkeypatch.setattr(np, "empty", keeping)
    assert [{k: a.tobytes() for k, a in t.items()} for t in fresh().assemble()] == expected
