"""The program assembler under hostile callers: keys of another type in the
mnemonic and symbol tables whose comparison changes a class or a table,
finalizers and numbers of the caller's that run code while a program
assembles, class tables read through descriptors, and instructions whose
packing changes what was measured or assembles another program.

Each case assembles its program through the native path, through the
native driver with every line an object (a member of BaseAbi replaced), and
through the Python-level protocol (a metaclass of its own, whose compile
reads every line through parse and packs an object per line).  All three
give the case's words or exception, and the side effects the case logs
happen the same number of times in the same order."""
import struct

import pytest

from velkdriver.compiler import assembler
from velkdriver.compiler.assembler import (
    Abi, AddAbi, AsmSyntaxError, BaseAbi, CommentFlag, JalAbi, JrAbi, MoviAbi, NopAbi, SectionFlag,
    SubAbi,
)

HEADER = bytes.fromhex("00000000010009800000000002000a800000000004000b80")
ADD = 0x0923AA0100000000   # add %A1 %A2 %A3
ADD_PATCHED = 0x0923110100000000  # the same with op_code 0x11
SUB = 0x0923550100000000   # sub %A1 %A2 %A3
NOP = 0


def words(*values):
    return HEADER + b"".join(struct.pack("<Q", v) for v in values)


class PythonLevel(Abi):
    """A metaclass of its own: its compile takes the Python-level protocol."""


def per_line_objects(mp):
    original = BaseAbi.__dict__["get_reg_id"]
    mp.setattr(BaseAbi, "get_reg_id", lambda self, tag: original(self, tag))
    return Abi.compile


PATHS = {
    "native": lambda mp: Abi.compile,
    "objects": per_line_objects,
    "python-level": lambda mp: PythonLevel.compile,
}


class Collide:
    """A key of another type whose hash is that of `text`: looking `text` up
    in a table that holds it compares the two through this __eq__, which
    runs `action` once it is set."""

    def __init__(self, text):
        self.hash = hash(text)
        self.action = None

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if self.action:
            self.action()
        return NotImplemented


def first(table, key, value):
    """Enters key ahead of every other key of table, so that a lookup of a
    key of equal hash meets it first."""
    items = list(table.items())
    table.clear()
    table[key] = value
    table.update(items)


class Finalized:
    """Runs `action` when the last reference to it goes."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def patch_add(log, what):
    def action():
        log.append(what)
        AddAbi.op_code = 0x11
    return action


def header_then(mp, action):
    """add_header that runs action() first."""
    original = Abi.__dict__["add_header"]

    def add_header(cls, program):
        action()
        return original.__get__(None, cls)(program)

    mp.setattr(Abi, "add_header", classmethod(add_header))


# ---------------------------------------------------------------------------
# The cases: each sets its hostile state up (with `mp`, a MonkeyPatch undone
# after the run) and returns its program and the words or the (exception
# class, message) every path gives.


def mnemonic_key_patches_a_class(mp, log):
    key = Collide("sub")
    first(Abi.abi_map, key, NopAbi)
    key.action = patch_add(log, "eq")
    return "add %A1 %A2 %A3\nsub %A1 %A2 %A3\nadd %A1 %A2 %A3", words(ADD_PATCHED, SUB, ADD_PATCHED)


def mnemonic_key_rebinds_the_table(mp, log):
    key, table = Collide("sub"), Abi.abi_map
    first(table, key, NopAbi)

    def rebind():
        log.append("eq")
        if Abi.abi_map is table:
            Abi.abi_map = {**{k: v for k, v in table.items() if k is not key}, "add": SubAbi}
    key.action = rebind
    return "sub %A1 %A2 %A3\nadd %A1 %A2 %A3", words(SUB, SUB)


def symbol_key_patches_a_class(mp, log):
    key = Collide("$5")
    header_then(mp, lambda: Abi.jump_symbol.__setitem__(key, 0))
    key.action = patch_add(log, "eq")
    return "add %A1 %A2 %A3\nnop\nadd %A1 %A2 %A3", words(ADD_PATCHED, NOP, ADD_PATCHED)


def symbol_key_removes_an_address(mp, log):
    key = Collide("$4")
    header_then(mp, lambda: Abi.jump_symbol.__setitem__(key, 0))

    def remove():
        log.append("eq")
        Abi.jump_symbol.pop("$3", None)
    key.action = remove
    return "nop\nnop\njali $0", (AsmSyntaxError, "in line 5: jali $0 \nabi addr $0 con`t be format")


def label_key_rebinds_the_symbol_table(mp, log):
    # A label of the caller's, whose text lowers to a key hashing like ".b",
    # stays in the set of labels once the next line has taken it from the
    # symbol table: checking ".b" against the set compares the two, and the
    # label is stored into the table as bound then.
    key, table = Collide(".b"), Abi.jump_symbol

    class Text(str):
        def lower(self):
            return key

    class Odd(SectionFlag):
        mnemonic = "odd"
        flag = property(lambda self: Text("odd"), lambda self, value: None)

    class Forget(NopAbi):
        mnemonic = "forget"

        def _init(self, *args, **kwargs):
            Abi.jump_symbol.pop(key)

    def rebind():
        log.append("eq")
        if Abi.jump_symbol is table:
            Abi.jump_symbol = dict(table)
    key.action = rebind
    return "odd x\nforget\nnop\n.b\njali .b", words(NOP, NOP, 0x2000000500000000)


def replaced_symbol_is_finalized(mp, log):
    header_then(mp, lambda: Abi.jump_symbol.__setitem__("$4", Finalized(patch_add(log, "del"))))
    return "add %A1 %A2 %A3\nadd %A1 %A2 %A3", words(ADD_PATCHED, ADD_PATCHED)


def released_symbol_table_is_finalized(mp, log):
    # The table is the compile's alone once the instruction rebinds it: its
    # entry's finalizer runs when the compile lets it go.
    mp.setattr(Abi, "jump_symbol", {})

    class Rebind(NopAbi):
        mnemonic = "rebind"

        def _init(self, *args, **kwargs):
            Abi.jump_symbol["kept"] = Finalized(patch_add(log, "del"))
            Abi.jump_symbol = {}

    return "add %A1 %A2 %A3\nrebind\nadd %A1 %A2 %A3", words(ADD_PATCHED, NOP, ADD_PATCHED)


def released_comment_is_finalized(mp, log):
    class Gone(CommentFlag):
        mnemonic = "gone"

        def __del__(self):
            patch_add(log, "del")()

    return "add %A1 %A2 %A3\ngone\nadd %A1 %A2 %A3", words(ADD_PATCHED, ADD_PATCHED)


class Count(int):
    """An instruction's word count whose sums stay Counts and run `on_add`."""
    on_add = None

    def __add__(self, other):
        if Count.on_add:
            Count.on_add()
        return Count(int(self) + int(other))

    def __radd__(self, other):
        return Count(int(other) + int(self))


def count_arithmetic_rebinds_the_table(mp, log):
    table = Abi.abi_map

    def rebind():
        log.append("add")
        if Abi.abi_map is table:
            Abi.abi_map = {**table, "add": SubAbi}
    mp.setattr(Count, "on_add", rebind)

    class Grow(NopAbi):
        mnemonic = "grow"
        abi_count = Count(1)

    return "grow\nnop\nadd %A1 %A2 %A3", words(NOP, NOP, SUB)


def count_formatting_patches_a_class(mp, log):
    class Shown(int):
        def __radd__(self, other):
            return Shown(int(other) + int(self))

        def __format__(self, spec):
            patch_add(log, "format")()
            return format(int(self), spec)

    class Big(NopAbi):
        mnemonic = "big"
        abi_count = Shown(1)

    return "big\nadd %A1 %A2 %A3\nadd %A1 %A2 %A3", words(NOP, ADD_PATCHED, ADD_PATCHED)


def header_length_runs_code(mp, log):
    class Logged(list):
        def __len__(self):
            log.append("len")
            return super().__len__()

    mp.setattr(Abi, "header_instructions", Logged(Abi.header_instructions))
    return "nop\njali $0\njali $1", words(NOP, 0x2000000300000000, 0x2000000400000000)


class Logged:
    """A class attribute read through a descriptor that logs each read."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def __get__(self, obj, owner):
        self.log.append("get")
        return self.value


def comment_tag_is_a_descriptor(mp, log):
    mp.setattr(Abi, "comment_tag", Logged("#", log))
    return "nop\n# a comment\nnop", words(NOP, NOP)


def symbol_table_is_a_descriptor(mp, log):
    mp.setattr(Abi, "jump_symbol", Logged({}, log))
    return ".a\nnop\njali .a\njali $1", words(NOP, 0x2000000300000000, 0x2000000400000000)


class Index:
    """A packed field whose conversion empties the list it came from."""

    def __init__(self, value, holder, log):
        self.value, self.holder, self.log = value, holder, log

    def __index__(self):
        self.log.append("index")
        self.holder.clear()
        return self.value


def packing_empties_its_fields(mp, log):
    class Emptying(NopAbi):
        mnemonic = "emptying"

        @property
        def raw(self):
            fields = []
            fields.extend(Index(v, fields, log) for v in (5, 1, 2, 3, 4))
            return fields

    return "emptying\nnop", words(0x0403020100000005, NOP)


def packing_converts_a_number_of_the_caller_s(mp, log):
    class Number:
        def __index__(self):
            patch_add(log, "index")()
            return 5

    class Loud(MoviAbi):
        mnemonic = "loud"

        def get_real_value(self, value_tag):
            return Number()

    return ("add %A1 %A2 %A3\nloud %A1 0\nadd %A1 %A2 %A3",
            words(ADD, 0x0100000100000005, ADD_PATCHED))


def packing_assembles_another_program(mp, log):
    class Nested(NopAbi):
        mnemonic = "nested"

        def __bytes__(self):
            log.append(Abi.compile("nop"))
            return bytes(8)

    # the nested program leaves jump_symbol holding its own labels alone
    return "nested\njali .end\n.end", (AsmSyntaxError, "in line 4: jali .end \nabi addr .end con`t be format")


CASES = [
    mnemonic_key_patches_a_class, mnemonic_key_rebinds_the_table, symbol_key_patches_a_class,
    symbol_key_removes_an_address, label_key_rebinds_the_symbol_table, replaced_symbol_is_finalized, released_symbol_table_is_finalized,
    released_comment_is_finalized, count_arithmetic_rebinds_the_table, count_formatting_patches_a_class,
    header_length_runs_code, comment_tag_is_a_descriptor, symbol_table_is_a_descriptor,
    packing_empties_its_fields, packing_converts_a_number_of_the_caller_s, packing_assembles_another_program,
]


def run(case, path):
    """(program, expected, what the path gave, the log) for one run of the case."""
    log = []
    saved = dict(Abi.abi_map)
    try:
        with pytest.MonkeyPatch.context() as mp:
            for cls in (AddAbi, Abi):  # whatever a case rebinds is put back
                for name in ("op_code", "abi_map", "jump_symbol", "header_instructions"):
                    if name in cls.__dict__:
                        mp.setattr(cls, name, cls.__dict__[name])
            compile_ = PATHS[path](mp)
            program, expected = case(mp, log)
            try:
                got = compile_(program)
            except Exception as e:
                got = (type(e), str(e))
    finally:
        Abi.abi_map.clear()
        Abi.abi_map.update(saved)
    return expected, got, log


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__)
def test_every_path_gives_the_python_level_result(case, path):
    expected, reference, reference_log = run(case, "python-level")
    assert reference == expected
    _, got, log = run(case, path)
    assert got == expected
    assert log == reference_log
