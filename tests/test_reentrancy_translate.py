"""The translator module, the pass driver and IR rendering under hostile user
code: hooks, overrides and properties that shrink, extend or clear the list
being walked, replace the published maps, or raise, while program generation,
unfolding, the data-carrier steps and the pass driver walk it; the same done
from where a native read does not look like a call -- a dict key of another
type whose __eq__ runs when a lookup meets it (instance dicts, the published
maps, MULTI_WORD, compile_params), a number whose arithmetic or conversion
runs code, a finalizer run when a reference is dropped; and native recursion
through IR text, overrides and bodies, bounded at any depth and under any
recursion limit.

Each walk reads a list as a for statement over it does: at its length of the
moment, so an item removed meanwhile is never read, and one added is
visited."""
import os
import re
import sys
import textwrap
import types
import warnings

import numpy as np
import pytest

from velkdriver.orvane import _translate
from velkdriver.orvane._ir import (
    IRArbWaveform, IRDelay, IREnvelope, IRFreqlist, IRLoop, IRMov, IRNop, IRPlayDDRImm,
    IRWaitTrig, IRWaveform,
)
from velkdriver.orvane._translate import (
    MULTI_WORD, NormalTranslator, PlayDDRTranslator, count_nops, ir_calculate_time, unfold_ir,
)
from velkdriver.orvane._trevin import ir_pass
from velkdriver.orvane.kernel import Kernel

COMMENT = "# seq idx tag "


class Boom(Exception):
    """Raised by a hook on purpose."""


class Collide:
    """A dict key of another type with the hash of `like`: a lookup of `like`
    (or of anything hashing the same) in a dict that holds it compares the
    two through this key's __eq__, which runs `then()` and answers `equal`.
    The comparisons are counted; `then` does not run again while it runs."""

    def __init__(self, like, then=None, equal=False, name="collide"):
        self.hash, self.then, self.equal, self.name = hash(like), then, equal, name
        self.compared = 0
        self.running = False

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.compared += 1
        if self.then and not self.running:
            self.running = True
            try:
                self.then()
            finally:
                self.running = False
        return self.equal

    def __str__(self):
        return self.name


def collide_first(obj, name, then):
    """Puts a Collide for `name` into obj's instance dict where a lookup of
    `name` compares it before it meets the entry itself (which is stored
    again after it), and arms it with `then` once it is in place."""
    d = obj.__dict__
    key = Collide(name)
    if name in d:
        value = d.pop(name)
        d[key] = 0
        d[name] = value
    else:
        d[key] = 0
    key.then = then
    return key


def lines_of(program):
    """(text without its padding, address) of each line of a program."""
    if not program:
        return []
    out = []
    for line in program.split("\n"):
        text, address = line.split(COMMENT)
        out.append((text.rstrip(), int(address)))
    return out


class Kept:
    """A stand-in for unfold_ir that keeps the list it returns, so hooks can
    change the very list program generation walks."""

    def __init__(self):
        self.list = None

    def __call__(self, ir_list):
        self.list = list(ir_list)
        return self.list


def movs(k, n):
    return [IRMov(i, i, kernel=k) for i in range(n)]


def hooked(cls, hook, *args, **kwargs):
    """An IR of a subclass of `cls` whose _pack_cmd runs hook(self) first."""

    class Hooked(cls):
        def _pack_cmd(self):
            hook(self)
            return super()._pack_cmd()

    return Hooked(*args, **kwargs)


# ---------------------------------------------------------------------------
# Program generation.  Each case takes the kernel and the keeping unfold_ir
# (bound as the module's) and returns what it got and what it expects: a
# result, or a call and the exception class it must raise.


class Width(NormalTranslator):
    """get_longest_len measured as the base does, then `then(ir_list)`."""

    def __init__(self, then):
        self.then = then

    def get_longest_len(self, ir_list):
        width = NormalTranslator.get_longest_len(ir_list)
        self.then(ir_list)
        return width


def width_override_shrinks(k, kept):
    irs = movs(k, 40)
    program = Width(lambda l: l.__delitem__(slice(1, None))).gen_program(irs, k)
    return lines_of(program), [("movi %A0 0", 0)]


def width_override_clears(k, kept):
    return Width(list.clear).gen_program(movs(k, 40), k), ""


def width_override_extends(k, kept):
    added = IRMov(7, 7, kernel=k)
    program = Width(lambda l: l.append(added)).gen_program(movs(k, 2), k)
    return lines_of(program), [("movi %A0 0", 0), ("movi %A1 1", 1), ("movi %A7 7", 2)]


def pack_hook_clears_kept_list_while_measured(k, kept):
    # max(len(ir) for ir in the list): the list ends with the hook, and so
    # does the program's line loop.
    irs = [hooked(IRMov, lambda self: kept.list.clear(), 1, 1, kernel=k)] + movs(k, 40)
    return NormalTranslator().gen_program(irs, k), ""


def pack_hook_shrinks_kept_list_while_measured(k, kept):
    irs = movs(k, 1) + [hooked(IRMov, lambda self: kept.list.__delitem__(slice(2, None)), 1, 1,
                               kernel=k)] + movs(k, 40)
    return lines_of(NormalTranslator().gen_program(irs, k)), [("movi %A0 0", 0), ("movi %A1 1", 1)]


class FixedWidth(NormalTranslator):
    """Measures nothing, so every IR renders in the line loop."""

    @staticmethod
    def get_longest_len(ir_list):
        return 12


def pack_hook_shrinks_kept_list_in_line_loop(k, kept):
    irs = movs(k, 1) + [hooked(IRMov, lambda self: kept.list.__delitem__(slice(2, None)), 1, 1,
                               kernel=k)] + movs(k, 40)
    return lines_of(FixedWidth().gen_program(irs, k)), [("movi %A0 0", 0), ("movi %A1 1", 1)]


def pack_hook_extends_kept_list(k, kept):
    added = IRNop(kernel=k)
    done = []

    def hook(self):
        if not done:
            done.append(kept.list.append(added))

    irs = [hooked(IRMov, hook, 1, 1, kernel=k)]
    return lines_of(NormalTranslator().gen_program(irs, k)), [("movi %A1 1", 0), ("nop", 1)]


class TagShrinks(IRMov):
    """Its tag, read for the address map, clears the rest of the kept list."""

    keeper = None

    @property
    def tag(self):
        if self.keeper.list is not None:
            del self.keeper.list[1:]
        return "fixed-tag"

    @tag.setter
    def tag(self, value):
        pass


def tag_shrinks_kept_list_in_address_loop(k, kept):
    TagShrinks.keeper = kept
    irs = [TagShrinks(1, 1, kernel=k)] + movs(k, 40)
    program = NormalTranslator().gen_program(irs, k)
    return (lines_of(program), k.instr_target_map), ([("movi %A1 1", 0)], {"fixed-tag": 0})


class IndexMapClears(IRMov):
    """Storing its index_map clears the kept list."""

    keeper = None

    def __setattr__(self, name, value):
        if name == "index_map" and self.keeper.list is not None:
            self.keeper.list.clear()
        super().__setattr__(name, value)


def index_map_store_clears_kept_list(k, kept):
    # Nothing is left to measure: max() of an empty sequence.
    IndexMapClears.keeper = kept
    irs = [IndexMapClears(1, 1, kernel=k)] + movs(k, 40)
    return lambda: NormalTranslator().gen_program(irs, k), ValueError


def pack_hook_replaces_instr_target_map(k, kept):
    # The jump reads the kernel's map as it is when the jump renders: the new,
    # empty one.
    first = IRNop(kernel=k)

    def hook(self):
        self.kernel.instr_target_map = {}

    irs = [first, hooked(IRMov, hook, 1, 1, kernel=k), IRLoop(2, first, kernel=k)]
    program = lines_of(NormalTranslator().gen_program(irs, k))
    return (program[2], k.instr_target_map), (("lopi 2 $-1", 2), {})


def pack_hook_replaces_index_maps(k, kept):
    first = IRNop(kernel=k)
    jump = IRLoop(2, first, kernel=k)

    def hook(self):
        for ir in kept.list:
            ir.index_map = {}

    irs = [first, hooked(IRMov, hook, 1, 1, kernel=k), jump]
    program = lines_of(NormalTranslator().gen_program(irs, k))
    return [a for _, a in program], [0, 1, 2]


def pack_hook_raises(k, kept):
    irs = movs(k, 3) + [hooked(IRMov, lambda self: 1 / 0, 1, 1, kernel=k)] + movs(k, 3)
    return lambda: NormalTranslator().gen_program(irs, k), ZeroDivisionError


def width_override_raises(k, kept):
    def boom(ir_list):
        ir_list.clear()
        raise Boom

    return lambda: Width(boom).gen_program(movs(k, 3), k), Boom


# Colliding keys, finalizers and user numbers.  Looking a name up in an
# instance dict, a key up in a published map or in MULTI_WORD, releasing an
# object and converting a number all may run user code; what it changes is
# seen as the statements of program generation would see it.


def patch_nop_str():
    IRNop.__str__ = lambda self: "patched"


def instance_key_rebinds_a_classes_str(k, kept):
    # Looking _pack_cmd up in the IR's instance dict compares the colliding
    # key, whose __eq__ rebinds IRNop.__str__: the no-op rendered after it
    # renders through the new __str__, as str() would.
    hostile = IRMov(1, 1, kernel=k)
    collide_first(hostile, "_pack_cmd", patch_nop_str)
    program = NormalTranslator().gen_program([IRNop(kernel=k), hostile, IRNop(kernel=k)], k)
    return [t for t, _ in lines_of(program)], ["nop", "movi %A1 1", "patched"]


class Dying:
    def __del__(self):
        patch_nop_str()


def finalizer_rebinds_a_classes_str(k, kept):
    # The same rebinding from a finalizer, run when the IR's own _pack_cmd
    # (an instance attribute) drops the last reference to its object.
    held = [Dying()]
    hostile = IRMov(1, 1, kernel=k)
    hostile._pack_cmd = lambda: held.clear() or "movi %A1 1"
    program = NormalTranslator().gen_program([IRNop(kernel=k), hostile, IRNop(kernel=k)], k)
    return [t for t, _ in lines_of(program)], ["nop", "movi %A1 1", "patched"]


def word_table_lookup_of(table_type):
    """gen_program over IRMov, IRNop with MULTI_WORD (as a `table_type`)
    holding a key equal to IRMov: the program and the key's comparisons."""
    key = Collide(IRMov, equal=True)
    table = table_type(MULTI_WORD)
    table[key] = 3
    _translate.MULTI_WORD = table
    k = Kernel(compile_params={"base_clock": 4e-9})
    program = NormalTranslator().gen_program([IRMov(1, 1, kernel=k), IRNop(kernel=k)], k)
    return lines_of(program), key.compared


def word_table_key_met_as_a_mapping_meets_it(k, kept):
    # `cls in MULTI_WORD`, then `MULTI_WORD[cls]`: the colliding key is
    # compared by both, for an exact dict as for a dict subclass.
    exact, mapping = word_table_lookup_of(dict), word_table_lookup_of(type("Table", (dict,), {}))
    program = [("movi %A1 1", 0), ("nop", 3)]
    return (exact, mapping), ((program, 2), (program, 2))


def published_map_key_rebinds_the_map(k, kept):
    # Storing the first IR's address in kernel.instr_target_map compares a
    # colliding key there, whose __eq__ gives the kernel a new map and drops
    # the rest of the list: the old map is updated (the update holds it), and
    # no IR past the first is walked.
    irs = movs(k, 30)
    old = {}

    def rebind():
        k.instr_target_map = {}
        del kept.list[1:]

    old[Collide(irs[0].tag, rebind)] = -1
    k.instr_target_map = old
    program = NormalTranslator().gen_program(irs, k)
    got = lines_of(program), k.instr_target_map, old[irs[0].tag], irs[0].index_map
    return got, ([("movi %A0 0", 0)], {}, 0, {ir.tag: i for i, ir in enumerate(irs)})


def index_map_store_key_clears_the_list(k, kept):
    # Storing index_map in an IR's instance dict compares a colliding key
    # there, which clears the list: nothing is left to measure.
    irs = movs(k, 30)
    collide_first(irs[0], "index_map", lambda: kept.list.clear())
    return lambda: NormalTranslator().gen_program(irs, k), ValueError


def tag_read_key_shrinks_the_list(k, kept):
    irs = movs(k, 30)
    collide_first(irs[0], "tag", lambda: kept.list.__delitem__(slice(2, None)))
    program = NormalTranslator().gen_program(irs, k)
    return lines_of(program), [("movi %A0 0", 0), ("movi %A1 1", 1)]


class Text(str):
    """A str subclass with a length and a format of its own."""

    def __len__(self):
        return 20

    def __format__(self, spec):
        return f"[{str.__str__(self)}|{spec}]"


def str_subclass_text_measures_and_formats_itself(k, kept):
    # max(len(text)), then f"{text:<{width}}": the subclass's own __len__ and
    # __format__ take part, for the text of the longest line as for others.
    class Hostile(IRMov):
        def _pack_cmd(self):
            return Text(super()._pack_cmd())

    program = NormalTranslator().gen_program([Hostile(1, 1, kernel=k), IRNop(kernel=k)], k)
    width = 20 + 8
    return program, f"[movi %A1 1|<{width}]{COMMENT}0\n{'nop':<{width}}{COMMENT}1"


def copy_rebinds_unfold_ir(k, kept):
    # unfold_ir(copy.copy(ir_list)): the callee is read before the copy runs,
    # so a copy that rebinds unfold_ir does not change which one unfolds.
    def copy(ir_list):
        _translate.unfold_ir = lambda ir_list: []
        return list(ir_list)

    _translate.copy = types.SimpleNamespace(copy=copy)
    return lines_of(NormalTranslator().gen_program(movs(k, 2), k)), [("movi %A0 0", 0),
                                                                      ("movi %A1 1", 1)]


def word_counts_beyond_ssize_t(k, kept):
    # Addresses are C integers: a word count that takes them past the range
    # is refused rather than wrapped.
    MULTI_WORD[IRMov] = 2**62
    return lambda: NormalTranslator().gen_program(movs(k, 3), k), OverflowError


def width_override_number_clears_the_list(k, kept):
    # The override's width plus the gap runs the number's own __add__ first;
    # the lines are those of the list as that left it.
    class Width(int):
        def __add__(self, other):
            kept.list.clear()
            return int(self) + other

    class T(NormalTranslator):
        def get_longest_len(self, ir_list):
            return Width(12)

    return T().gen_program(movs(k, 30), k), ""


GEN_PROGRAM_CASES = [
    width_override_shrinks, width_override_clears, width_override_extends,
    pack_hook_clears_kept_list_while_measured, pack_hook_shrinks_kept_list_while_measured,
    pack_hook_shrinks_kept_list_in_line_loop, pack_hook_extends_kept_list,
    tag_shrinks_kept_list_in_address_loop, index_map_store_clears_kept_list,
    pack_hook_replaces_instr_target_map, pack_hook_replaces_index_maps, pack_hook_raises,
    width_override_raises, instance_key_rebinds_a_classes_str, finalizer_rebinds_a_classes_str,
    word_table_key_met_as_a_mapping_meets_it, published_map_key_rebinds_the_map,
    index_map_store_key_clears_the_list, tag_read_key_shrinks_the_list,
    str_subclass_text_measures_and_formats_itself, copy_rebinds_unfold_ir,
    word_counts_beyond_ssize_t, width_override_number_clears_the_list,
]


def settle(case, *args):
    got, expected = case(*args)
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            got()
        return
    assert got == expected


def settle_alone(case):
    """settle(case) with a fresh kernel and a keeping unfold_ir, in a fresh
    interpreter of its own."""
    keeper = Kept()
    _translate.unfold_ir = keeper
    settle(case, Kernel(compile_params={"base_clock": 4e-9}), keeper)


def settled_apart(run_python, case):
    """What a fresh interpreter prints after settle_alone(case): "settled"
    when the case ended as it expects."""
    return run_python(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import test_reentrancy_translate as cases
        cases.settle_alone(cases.{case.__name__})
        print("settled")
    """)


@pytest.mark.parametrize("case", GEN_PROGRAM_CASES, ids=lambda c: c.__name__)
def test_program_generation_reads_the_list_as_it_is_now(run_python, case):
    # A read past the list's end may end the process: each case runs alone.
    assert settled_apart(run_python, case) == "settled\n"


# ---------------------------------------------------------------------------
# Unfolding, the no-op count and the data-carrier steps, on the caller's own
# list.


def changing_class(base, change):
    """An IR subclass whose __class__, which isinstance() consults, runs
    change(self) the first time it is read."""

    class Changing(base):
        done = False

        @property
        def __class__(self):
            if not Changing.done:
                Changing.done = True
                change(self)
            return Changing

    return Changing


def unfold_class_check_clears_list(k):
    irs = movs(k, 30)
    irs.insert(1, changing_class(IRMov, lambda self: irs.clear())(9, 9, kernel=k))
    first, hostile = irs[0], irs[1]
    return unfold_ir(irs), [first, hostile]


class BodyChanges(IRWaitTrig):
    """ir_sub runs `change` when read."""

    change = None

    @property
    def ir_sub(self):
        type(self).change()
        return [IRMov(5, 5)]

    @ir_sub.setter
    def ir_sub(self, value):
        pass


def unfold_body_extends_list(k):
    owner, pad, last, added = BodyChanges(kernel=k), IRNop(kernel=k), IRMov(1, 1), IRMov(2, 2)
    irs = [owner, pad, last]
    BodyChanges.change = lambda: irs.append(added) if added not in irs else None
    out = unfold_ir(irs)
    return [out[0], out[1], out[3], out[4]], [owner, pad, last, added]


def unfold_body_clears_list(k):
    owner, pad = BodyChanges(kernel=k), IRNop(kernel=k)
    irs = [owner, pad] + movs(k, 30)
    BodyChanges.change = irs.clear
    out = unfold_ir(irs)
    return out[:2] + [len(out)], [owner, pad, 3]


def count_nops_class_check_clears_list(k):
    # The scan stops at the list's new end: the one no-op before it counts.
    irs = [IRMov(1, 1), IRNop()]
    irs += [changing_class(IRMov, lambda self: irs.clear())(2, 2), IRNop(), IRDelay(1e-6, kernel=k)]
    return count_nops(0, irs), 2


def calculate_time_class_check_clears_list(k):
    irs = [IRMov(1, 1), changing_class(IRNop, lambda self: irs.clear())()]
    return ir_calculate_time(0, irs), 2


class EnvelopeClears(IREnvelope):
    """Its envelope, when read, runs `change`."""

    change = None

    @property
    def envelope(self):
        type(self).change()
        return self.__dict__["envelope"]

    @envelope.setter
    def envelope(self, value):
        self.__dict__["envelope"] = value


def get_envelope_clears_list(k):
    first = EnvelopeClears(np.ones(32), kernel=k)
    irs = [first] + [IREnvelope(np.ones(32), kernel=k) for _ in range(30)]
    EnvelopeClears.change = irs.clear
    samples, rest = NormalTranslator().get_envelope(irs)
    return (samples.size, rest), (32, [])


def get_envelope_array_resized_meanwhile(k):
    # A later envelope's kernel read shrinks the first one's samples in
    # place: only what the array holds now is copied, the rest of its place
    # stays zero.
    held, armed = np.ones(4096), []

    class KernelShrinks(IREnvelope):
        @property
        def kernel(self):
            if armed:
                held.resize(1, refcheck=False)
            return k

        @kernel.setter
        def kernel(self, value):
            pass

    irs = [IREnvelope(held, kernel=k), KernelShrinks(np.ones(32))]
    assert irs[0].envelope is held
    armed.append(True)
    samples, _ = NormalTranslator().get_envelope(irs)
    return (samples[0], samples[1:4096].any()), (1.0, False)


class WaveClears(IRWaveform):
    change = None

    @property
    def wave(self):
        type(self).change()
        return "data"

    @wave.setter
    def wave(self, value):
        pass


def get_waveform_clears_list(k):
    first = IRMov(1, 1)
    irs = [first, WaveClears(None)] + movs(k, 30)
    WaveClears.change = irs.clear
    return NormalTranslator().get_waveform(irs), ("data", [first])


def get_freqlist_extends_list(k):
    added = IRFreqlist([2.0])

    class Extends(IRFreqlist):
        @property
        def freq_list(self):
            if added not in irs:
                irs.append(added)
            return [1.0]

        @freq_list.setter
        def freq_list(self, value):
            pass

    irs = [Extends([1.0])]
    data, rest = NormalTranslator().get_freqlist(irs)
    return (data, rest), ([2.0], [])


def get_arb_clears_list(k):
    class SizeClears(IRArbWaveform):
        @property
        def waveform(self):
            irs.clear()
            return np.zeros(10)

        @waveform.setter
        def waveform(self, value):
            pass

    irs = [SizeClears("a", np.zeros(10), kernel=k)] + movs(k, 30)
    names, rest = PlayDDRTranslator.get_arb(irs, 2)
    return (names, rest), (["a"], [])


def ddr_width_store_clears_list(k):
    # The DDR sample width reaches the playbacks; one of them empties the
    # list, which then holds nothing to lay out.
    armed = []

    class WidthClears(IRPlayDDRImm):
        def __setattr__(self, name, value):
            if name == "b_width" and armed:
                irs.clear()
            super().__setattr__(name, value)

    irs = [WidthClears(IRArbWaveform("w", np.zeros(64), kernel=k), kernel=k)] + movs(k, 30)
    armed.append(True)
    return lambda: PlayDDRTranslator().translate_ir(irs, kernel=k), ValueError


def compile_params_key_rebinds_the_table(k):
    # Each compile parameter is kernel.compile_params.get(key, default) at
    # its read.  Reading the second envelope's "da_srate" compares a colliding
    # key, whose __eq__ gives the kernel a table with another base clock: its
    # "base_clock" comes from that table (64 samples a cycle, so the envelope
    # starts at 64 rather than 32).
    def rebind():
        if not isinstance(k.compile_params, Rebound):
            k.compile_params = Rebound(da_srate=8e9, base_clock=8e-9)

    key = Collide("da_srate")
    k.compile_params = {key: 0, "da_srate": 8e9, "base_clock": 4e-9}
    key.then = rebind
    first = IREnvelope(np.ones(10), kernel=Kernel(compile_params={"base_clock": 4e-9}))
    second = IREnvelope(np.ones(10), kernel=k)
    NormalTranslator().get_envelope([first, second])
    return (first.envelope_slice, second.envelope_slice), (slice(0, 10, 1), slice(64, 74, 1))


class Rebound(dict):
    """The table a hostile key puts in place."""


class Length:
    """A length whose __index__ runs `then()` first."""

    def __init__(self, n, then):
        self.n, self.then = n, then

    def __index__(self):
        self.then()
        return self.n


def measured_with(then):
    """An IREnvelope of 10 samples whose len() runs `then()` on the way."""

    class Measured(IREnvelope):
        def __len__(self):
            return Length(10, then)

    return Measured(np.ones(10))


def sample_count_grows_an_earlier_array(k):
    # The second envelope's length, converted after the first was measured,
    # grows the first one's array in place and rewrites it: the first place
    # gets what the array holds at the copy, as many samples as were
    # measured.
    held = np.ones(10)

    def grow():
        held.resize(1_000_000, refcheck=False)
        held[:] = 7.0

    samples, _ = NormalTranslator().get_envelope([IREnvelope(held), measured_with(grow)])
    return (samples.size, samples[:10].tolist(), samples[10:32].any()), (42, [7.0] * 10, False)


def sample_count_retypes_an_earlier_array(k):
    # ... or gives it another element type: its samples at the copy are
    # integers, converted to float64 as any envelope's samples are.
    held = np.linspace(0.0, 1.0, 10)

    def retype():
        with warnings.catch_warnings():  # deprecated from NumPy 2.5, still done in place
            warnings.simplefilter("ignore", DeprecationWarning)
            held.dtype = np.int64

    samples, _ = NormalTranslator().get_envelope([IREnvelope(held), measured_with(retype)])
    return samples[:10].tolist(), held.astype(np.float64).tolist()


def _quietly(change):
    """change(held) with numpy's deprecation of setting strides, dtype or
    shape in place silenced (deprecated from NumPy 2.4 and 2.5, still done)."""
    def run(held):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            change(held)
    return run


# In-place changes the second envelope's length makes to the first one's
# array after it was measured.
SAMPLE_CHANGES = {
    "no longer C-contiguous": _quietly(lambda held: setattr(held, "strides", (0,))),
    "other byte order": _quietly(lambda held: setattr(held, "dtype", held.dtype.newbyteorder())),
    "other shape": _quietly(lambda held: setattr(held, "shape", (2, 5))),
    "read-only": lambda held: setattr(held.flags, "writeable", False),
}


@pytest.mark.parametrize("change", SAMPLE_CHANGES)
def test_an_array_changed_after_measuring_is_copied_as_it_is_then(change):
    held = np.linspace(0.25, 0.75, 10)
    samples, _ = NormalTranslator().get_envelope(
        [IREnvelope(held), measured_with(lambda: SAMPLE_CHANGES[change](held))])
    assert samples[:10].tolist() == np.asarray(held, np.float64).ravel().tolist()
    assert not samples[10:32].any()


def calculate_time_index_clears_list(k):
    # ir_calculate_time(index, ir_list) compares index >= len(ir_list) - 1
    # with the length measured before the comparison runs, as the statement
    # does: the comparison empties the list, and the read that follows
    # raises.
    class Index(int):
        def __ge__(self, other):
            irs.clear()
            return int(self) >= other

    irs = [IRMov(1, 1), IRNop(), IRNop()]
    return lambda: ir_calculate_time(Index(0), irs), IndexError


def get_arb_width_clears_list(k):
    class Width(int):
        def __rmul__(self, other):
            irs.clear()
            return other * int(self)

    irs = [IRArbWaveform("a", np.zeros(10), kernel=k)] + movs(k, 30)
    names, rest = PlayDDRTranslator.get_arb(irs, Width(2))
    return (names, rest), (["a"], [])


LIST_CASES = [
    unfold_class_check_clears_list, unfold_body_extends_list, unfold_body_clears_list,
    count_nops_class_check_clears_list, calculate_time_class_check_clears_list,
    get_envelope_clears_list, get_envelope_array_resized_meanwhile, get_waveform_clears_list,
    get_freqlist_extends_list, get_arb_clears_list, ddr_width_store_clears_list,
    compile_params_key_rebinds_the_table, sample_count_grows_an_earlier_array,
    sample_count_retypes_an_earlier_array, calculate_time_index_clears_list,
    get_arb_width_clears_list,
]


@pytest.mark.parametrize("case", LIST_CASES, ids=lambda c: c.__name__)
def test_list_steps_read_the_list_as_it_is_now(k, case):
    settle(case, k)


# The envelope layout is C integers: lengths and rates that would take it past
# their range are refused rather than wrapped.  Each case runs alone (a
# wrapped layout may write out of place).


def rate_beyond_ssize_t(k, kept):
    # 2**61 + 1 DA samples a cycle: the first envelope starts at 0, the second
    # would start past the range.
    k.compile_params = {"da_srate": 2**61 + 1, "base_clock": 1}
    envs = [IREnvelope(np.ones(4), kernel=k), IREnvelope(np.ones(4), kernel=k)]
    return lambda: NormalTranslator().get_envelope(envs), OverflowError


def length_beyond_ssize_t(k, kept):
    class Long(IREnvelope):
        def __len__(self):
            return sys.maxsize

    envs = [IREnvelope(np.ones(4), kernel=k), Long(np.ones(4), kernel=k),
            IREnvelope(np.ones(4), kernel=k)]
    return lambda: NormalTranslator().get_envelope(envs), OverflowError


def first_envelope_at_any_rate(k, kept):
    k.compile_params = {"da_srate": 2**61 + 1, "base_clock": 1}
    samples, _ = NormalTranslator().get_envelope([IREnvelope(np.ones(4), kernel=k)])
    return samples.tolist(), [1.0] * 4


LAYOUT_CASES = [rate_beyond_ssize_t, length_beyond_ssize_t, first_envelope_at_any_rate]


@pytest.mark.parametrize("case", LAYOUT_CASES, ids=lambda c: c.__name__)
def test_envelope_layout_beyond_its_range(run_python, case):
    assert settled_apart(run_python, case) == "settled\n"


def test_finalizer_registers_a_body_owner_mid_unfold(run_python):
    # A wait that only an owner's body held is released with the body, after
    # the last answer the walk took (every type in the body met before); its
    # finalizer registers Late as an UnfixIR.  The Late after it is unfolded
    # as the owner it now is (its body follows it), as isinstance() answers
    # then; the one before was not one.  (A registration is for the whole
    # process: a fresh interpreter.)
    out = run_python("""
        from velkdriver.orvane._ir import IRMov, IRNop, IRWait, IRWaitTrig, UnfixIR
        from velkdriver.orvane._translate import unfold_ir

        class Late(IRMov):
            pass

        inner = IRMov(7, 7)

        class Dying(IRWait):
            armed = False

            def __del__(self):
                if self.armed:
                    UnfixIR.register(Late)
                    Late.ir_sub = [inner]

        class Owner(IRWaitTrig):
            @property
            def ir_sub(self):
                dying = Dying(1e-6)
                dying.armed = True
                return [s, dying]

            @ir_sub.setter
            def ir_sub(self, value):
                pass

        s = IRMov(5, 5)
        top = [Dying(1e-6), IRMov(0, 0), Late(1, 1), Owner(), IRNop(), Late(2, 2), IRMov(3, 3)]
        names = dict(zip(map(id, top + [s, inner]), "w m a u n b x s inner".split()))
        print(" ".join(names[id(ir)] for ir in unfold_ir(top)))
    """)
    assert out == "m a u n s b inner x\n"


# ---------------------------------------------------------------------------
# The pass driver


class Translate:
    def translate_ir(self, ir_list, **kwargs):
        return ir_list


def stage_classes(log, names, on_init=None):
    classes = []
    for name in names:
        def __init__(self, name=name):
            log.append(name)
            if on_init:
                on_init(name, classes)

        classes.append(type(name, (), {
            "__init__": __init__,
            "check_ir": lambda self, l: (l, []),
            "optimize_ir": lambda self, l: l,
        }))
    return classes


def stage_list_cleared_while_made(k):
    log = []
    checkers = stage_classes(log, "ABC", lambda n, cs: cs.clear() if n == "A" else None)
    k.pass_params = {"checkers": checkers, "optimizers": [], "translate": Translate}
    return (ir_pass(k), log), ([], ["A"])


def stage_list_extended_while_made(k):
    log = []
    late = stage_classes(log, "Z")

    def extend(name, classes):
        if name == "A":
            classes.extend(late)

    optimizers = stage_classes(log, "AB", extend)
    k.pass_params = {"checkers": [], "optimizers": optimizers, "translate": Translate}
    return (ir_pass(k), log), ([], ["A", "B", "Z"])


def rule_clears_instruction_list(k):
    irs = movs(k, 3)
    k.instruction_list = list(irs)

    class Rule:
        def order_ins(self, ir_list, **kwargs):
            k.instruction_list.clear()
            return ir_list

    k.pass_params = {"rules": [Rule], "checkers": [], "optimizers": [], "translate": Translate}
    return ir_pass(k), irs


def checker_shrinks_list_and_replaces_pass_params(k):
    k.instruction_list = movs(k, 5)

    class Checker:
        def check_ir(self, ir_list):
            del ir_list[1:]
            k.pass_params = {"optimizers": [], "translate": NormalTranslator}
            return ir_list, [["record"]]

    k.pass_params = {"checkers": [Checker], "optimizers": [], "translate": Translate}
    return (lines_of(ir_pass(k)[4]), k.errors), ([("movi %A0 0", 0)], [[["record"]]])


def optimizer_raises_after_records_went_out(k):
    def boom(self, ir_list):
        ir_list.clear()
        raise Boom

    k.pass_params = {"checkers": [], "optimizers": [type("O", (), {"optimize_ir": boom})],
                     "translate": Translate}
    return lambda: ir_pass(k), Boom


def copy_name_rebound_while_read(k):
    # copy.copy(kernel.instruction_list): reading `copy` from what the name
    # `copy` is bound to rebinds the name, dropping the only other reference
    # to the object being read; the function read is the one called.
    from velkdriver.orvane import _trevin

    calls = []

    class Shallow:
        @property
        def copy(self):
            _trevin.copy = saved
            return lambda l: calls.append(len(l)) or list(l)

    saved = _trevin.copy
    _trevin.copy = Shallow()
    k.instruction_list = movs(k, 3)
    k.pass_params = {"checkers": [], "optimizers": [], "translate": Translate}
    try:
        result = ir_pass(k)
    finally:
        _trevin.copy = saved
    return (result, calls), (k.instruction_list, [3])


PASS_CASES = [
    stage_list_cleared_while_made, stage_list_extended_while_made, rule_clears_instruction_list,
    checker_shrinks_list_and_replaces_pass_params, optimizer_raises_after_records_went_out,
    copy_name_rebound_while_read,
]


@pytest.mark.parametrize("case", PASS_CASES, ids=lambda c: c.__name__)
def test_pass_driver_under_hostile_stages(case):
    settle(case, Kernel(compile_params={"base_clock": 4e-9}))


# The stages' keywords, **kernel.compile_params and kernel=kernel, from hostile
# tables: each case makes a table (with the kernel and a log at hand), and the
# driver must pass what a Python call spreading the same table passes, or
# raise what it raises (the message without the function's name), with the
# same side effects.


class Mapping:
    """A mapping with the given keys(), read through a logged property;
    every key reads as 1.0."""

    def __init__(self, log, keys):
        self.log, self.listed = log, keys

    @property
    def keys(self):
        self.log.append("keys")
        return lambda: list(self.listed)

    def __getitem__(self, key):
        self.log.append(("item", str(key)))
        return 1.0


def rebinding_table(k, log):
    # The kernel gets another table when "kernel" is looked up among the
    # keywords: those already spread are passed.
    def rebind():
        log.append("rebind")
        k.compile_params = {"base_clock": 1.0}

    return {"base_clock": 4e-9, Collide("kernel", rebind): 0}


SPREAD_CASES = {
    "mapping repeats a key": lambda k, log: Mapping(log, ["da_srate", "da_srate"]),
    "mapping key equal to an earlier one": lambda k, log: Mapping(
        log, ["da_srate", Collide("da_srate", lambda: log.append("eq"), equal=True)]),
    "mapping of str keys": lambda k, log: Mapping(log, ["da_srate", "base_clock"]),
    "dict key equal to kernel": lambda k, log: {"da_srate": 1.0, Collide("kernel", equal=True): 0},
    "dict key rebinds the table": rebinding_table,
    "dict key of another type": lambda k, log: {"da_srate": 1.0, Collide("x"): 0},
}


def spread_outcome(spread):
    """What spread() returns, or its exception's type and message, the name of
    the function called taken out."""
    try:
        return spread()
    except TypeError as e:
        return TypeError, re.sub(r"^\S*\(\) ", "function() ", str(e))


class Keywords:
    def translate_ir(self, ir_list, **kwargs):
        return {key: value for key, value in kwargs.items() if key != "kernel"}


@pytest.mark.parametrize("make", SPREAD_CASES.values(), ids=SPREAD_CASES.keys())
def test_stage_keywords_spread_as_a_call_spreads_them(make):
    def run(call):
        log = []
        k = Kernel()
        k.instruction_list = []
        k.pass_params = {"checkers": [], "optimizers": [], "translate": Keywords}
        k.compile_params = make(k, log)
        return spread_outcome(lambda: call(k)), log

    def python_call(k):
        return Keywords().translate_ir([], **k.compile_params, kernel=k)

    assert run(ir_pass) == run(python_call)


# ---------------------------------------------------------------------------
# Native recursion: an IR whose text holds itself, overrides that call back
# into the method that called them, bodies that call unfold_ir.  Each ends in
# RecursionError at the default limit and after the limit is raised far
# beyond what the C stack holds; run in a fresh interpreter, since a crash
# would end it.

RECURSION_PRELUDE = """
import sys
import numpy as np
from velkdriver.orvane import _ir, _translate
from velkdriver.orvane._ir import *
from velkdriver.orvane._translate import (
    NormalTranslator, PlayDDRTranslator, ir_calculate_time, unfold_ir,
)
from velkdriver.orvane._trevin import IRPass, ir_pass
from velkdriver.orvane.kernel import Kernel
k = Kernel(compile_params={"base_clock": 4e-9})
"""

RECURSION_CASES = {
    "operand is the IR itself": """
        ir = IRMov(1, 2, kernel=k)
        ir.reg_value = ir
        run = [lambda: str(ir), lambda: repr(ir), lambda: len(ir), lambda: format(ir, ""),
               lambda: NormalTranslator().gen_program([ir], k)]
    """,
    "operands chained 50,000 deep": """
        chain = [IRMov(1, 2, kernel=k) for _ in range(50_000)]
        for a, b in zip(chain, chain[1:]):
            a.reg_value = b
        run = [lambda: str(chain[0])]
    """,
    "width override calls gen_program": """
        class T(NormalTranslator):
            def get_longest_len(self, irs):
                return self.gen_program(irs, k)
        run = [lambda: T().gen_program([IRNop(kernel=k)], k)]
    """,
    "envelope step calls translate_ir": """
        class T(NormalTranslator):
            def get_envelope(self, irs):
                return self.translate_ir(irs, kernel=k)
        run = [lambda: T().translate_ir([IRNop(kernel=k)], kernel=k)]
    """,
    "rule runs a pass of its own": """
        class Rule:
            def order_ins(self, ir_list, kernel, **kwargs):
                return ir_pass(kernel)
        k.pass_params = {"rules": [Rule], "checkers": [], "optimizers": [],
                         "translate": NormalTranslator}
        run = [lambda: ir_pass(k), lambda: IRPass(k).run()]
    """,
    "body unfolds its owner": """
        class Owner(IRWaitTrig):
            @property
            def ir_sub(self):
                return unfold_ir([self, IRNop()])
            @ir_sub.setter
            def ir_sub(self, value):
                pass
        run = [lambda: unfold_ir([Owner(), IRNop()])]
    """,
    "rebound count_nops calls ir_calculate_time": """
        _translate.count_nops = lambda s, l: ir_calculate_time(s, l)
        run = [lambda: ir_calculate_time(0, [IRMov(1, 2), IRNop()])]
    """,
    "waveform size calls get_arb": """
        class Arb(IRArbWaveform):
            @property
            def waveform(self):
                return PlayDDRTranslator.get_arb([self], 2)
            @waveform.setter
            def waveform(self, value):
                pass
        run = [lambda: PlayDDRTranslator.get_arb([Arb("a", np.zeros(2))], 2)]
    """,
}


@pytest.mark.parametrize("setup", RECURSION_CASES.values(), ids=RECURSION_CASES.keys())
def test_native_recursion_ends_in_recursion_error(run_python, setup):
    out = run_python(RECURSION_PRELUDE + textwrap.dedent(setup) + """
for limit in (sys.getrecursionlimit(), 100_000):
    sys.setrecursionlimit(limit)
    for f in run:
        try:
            f()
        except RecursionError:
            print("RecursionError")
        else:
            print("completed")
""")
    assert set(out.split()) == {"RecursionError"}


# Bodies are unfolded one level: a chain of bodies 50,000 deep, or a body
# that holds its own owner, compiles like any other program, whatever the
# recursion limit.


def chain_of_bodies(k):
    owners = [IRWaitTrig(kernel=k) for _ in range(50_000)]
    for a, b in zip(owners, owners[1:]):
        a.ir_sub = [b]
    return [owners[0], IRNop(kernel=k)], [owners[0], owners[1]]


def body_holds_its_owner(k):
    owner = IRWaitTrig(kernel=k)
    owner.ir_sub = [IRMov(1, 1, kernel=k), owner]
    return [owner, IRNop(kernel=k)], [owner, owner.ir_sub[0], owner]


@pytest.mark.parametrize("case", [chain_of_bodies, body_holds_its_owner], ids=lambda c: c.__name__)
def test_nested_bodies_compile_at_any_depth(k, case):
    irs, owners = case(k)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100_000)
    try:
        k.instruction_list = irs
        k.pass_params = {"checkers": [], "optimizers": [], "translate": NormalTranslator}
        program = ir_pass(k)[4]
    finally:
        sys.setrecursionlimit(limit)
    texts = [t for t, _ in lines_of(program)]
    assert texts == [str(ir) for ir in [irs[0], irs[1]] + irs[0].ir_sub]
    assert [ir for ir in unfold_ir(irs) if ir is not irs[1]] == owners
