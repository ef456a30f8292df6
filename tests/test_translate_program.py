"""Program generation: word addresses, the address maps published to the
kernel and the IRs, the padded line layout with its address comments, and the
word-count table."""
import re

import numpy as np
import pytest

from velkdriver.compiler.assembler import Abi, AsmSyntaxError
from velkdriver.orvane import _ir
from velkdriver.orvane._ir import (
    AssemblyError, IRAdd, IRArbWaveform, IRCapture, IRDelay, IRDemodule, IREnvelope, IRFrame,
    IRFrameAdd, IRFrameRst, IRFreqlist, IRJumpConditional, IRJumpConditionalGt,
    IRJumpConditionalGte, IRJumpConditionalLt, IRJumpConditionalLte, IRJumpConditionalNeq,
    IRJumpInside, IRLoadDDRImm, IRLoop, IRMov, IRNop, IRPlaceholder, IRPlayContinue,
    IRPlayDDRImm, IRPlayImm, IRPlaycImm, IRProt, IRPth, IRTimingPlaceholder,
    IRTriggerConfigure, IRWait, IRWaitPoints, IRWaitTrig, IRWaveform,
)
from velkdriver.orvane._translate import MULTI_WORD, NormalTranslator, PlayDDRTranslator
from velkdriver.orvane.kernel import Kernel

COMMENT = "# seq idx tag "


def words_of(ir):
    """Word count of an IR: the first class of its MRO that the table names."""
    for cls in type(ir).__mro__:
        if cls in MULTI_WORD:
            return MULTI_WORD[cls]
    return 1


def layout(irs):
    """The program text of an unfolded list, from str() of each IR."""
    texts = [str(ir) for ir in irs]
    width = max(len(t) for t in texts) + 8
    lines, addr = [], 0
    for ir, text in zip(irs, texts):
        lines.append(f"{text:<{width}}{COMMENT}{addr}")
        addr += words_of(ir)
    return "\n".join(lines)


def gen(irs, kernel, translator=None):
    return (translator or NormalTranslator()).gen_program(irs, kernel)


# ---------------------------------------------------------------------------
# Every IR kind of the IR module, in one program whose jumps all land in it.


def every_kind(k):
    kw = {"kernel": k}
    env = IREnvelope(np.linspace(0, 1, 64), **kw)
    env.envelope_slice = slice(0, 64, 1)
    arb = IRArbWaveform("w", np.zeros(100), **kw)
    first, p = IRNop(**kw), IRPlaceholder(**kw)
    wt = IRWaitTrig(**kw)
    wt.ir_sub = [IRFrameRst(**kw), IRWait(1e-6, **kw), IRNop(**kw)]
    branches = [c(1, 5, 2, **kw) for c in (IRJumpConditional, IRJumpConditionalNeq, IRJumpConditionalGt)]
    for b in branches:
        b.placeholder = p
    return [
        first, IRFrame(1e8, 0.5, 0, **kw), IRFrameAdd([0, 1], 1e6, 0.1, **kw), IRFrameRst(**kw),
        IRPlayImm(0, env, 0.5, 0, 1e8, 0.0, **kw), IRPlaycImm(0, env, 0.5, 0, 1e8, 0.0, **kw),
        IRPlayContinue(0, env, 0.5, 0, 1e8, 0.0, **kw),
        IRCapture([1e8], 1e-6, 1e-7, 1e-6, **kw), IRProt([1e8], 0.5 + 0.5j, **kw),
        IRPth([1e8], 0.25, **kw), IRPlayDDRImm(arb, **kw), IRLoadDDRImm(arb, **kw),
        IRMov(1, 5, **kw), _ir.IRMovReassign(2, 6, **kw), _ir.IROrv(1, **kw), _ir.IRNlw(2, **kw),
        _ir.IRJmov(3, **kw), _ir.IRMov2Debug(1, **kw), _ir.IRDbg(2, **kw),
        _ir.IRADDIM(1, 2, 3, **kw), _ir.IRADD(1, 2, 3, **kw), _ir.IRSHLI(1, 2, 3, **kw),
        _ir.IRSHRI(1, 2, 3, **kw), _ir.IRSHL(1, 2, 3, **kw), _ir.IRSHR(1, 2, 3, **kw),
        IRAdd(**kw), IRDelay(1e-7, **kw), IRWait(2e-7, **kw), IRWaitPoints(64, **kw),
        _ir.IRWaitDDR(**kw), wt, IRNop(**kw),
        IRTriggerConfigure(0, 6.4e-8, 4, 3.2e-7, ["S2"], **kw), _ir.IRTrigger("S2", "FS1", **kw),
        _ir.IRStartCount(["T_1"], **kw), _ir.IRStopCount(["T_2"], **kw), _ir.IRCtrd(1, **kw),
        _ir.IRCrCheck(1, **kw), _ir.IRCtrdprotocol(1, **kw), _ir.IRCtrd8ch(1, **kw),
        _ir.IRClrPulse(**kw), _ir.IRRdRiEdge(**kw), _ir.IRRdPulseCnt(**kw),
        _ir.IRSlcPulseCntChnl("CH_8_3", **kw), _ir.IRSlcTrigSrc(["T_1"], 0, **kw),
        _ir.IRLoadEvent(1, **kw), _ir.IRClearEvent("!E0", **kw),
        _ir.IRJumpEvent(2, "!E0", first, **kw), IRLoop(3, first, **kw),
        _ir.IRNativeLoop(3, first, **kw), _ir.IRJumpImmNormal(first, **kw),
        _ir.IRJumpImmTiming(first, **kw), _ir.IRJumpImmediate(0),
        p, IRNop(**kw), IRJumpInside(p, **kw), *branches, _ir.IRMatchHeader(2, **kw),
        _ir.IRMatch(1, **kw), _ir.IRCaseEndJump(p, **kw), IRTimingPlaceholder(**kw), IRNop(**kw),
        IRWaveform(np.zeros((2, 8))), IRDemodule(np.zeros(3)), IRFreqlist([1.0]), arb, env,
    ]


FAMILY_BASES = {"IRBase", "PreIR", "UnfixIR", "FixIR", "OverlapIR", "ReconstitutionIR", "FakeIR",
                "LoadDDRIR", "SimulationIR", "JumpImmIR", "HalfPreIR"}
# Kinds whose line the IR module refuses: no instruction exists for them.
REFUSED = [IRJumpConditionalLt, IRJumpConditionalLte, IRJumpConditionalGte]


def test_every_kind_covers_the_ir_module(k):
    classes = {n for n in _ir.__all__
               if isinstance(getattr(_ir, n), type) and issubclass(getattr(_ir, n), _ir.IRBase)}
    covered = {type(ir).__name__ for ir in every_kind(k)} | {c.__name__ for c in REFUSED}
    assert classes - FAMILY_BASES <= covered


def unfolded(irs):
    from velkdriver.orvane._translate import unfold_ir
    return unfold_ir(list(irs))


def test_native_rendering_equals_str_on_every_kind(k):
    irs = every_kind(k)
    program = gen(irs, k)
    assert program == layout(unfolded(irs))
    assert "$-1" not in program


class UserMov(IRMov):
    pass


class PackedOwn(IRNop):
    def _pack_cmd(self):
        return "movi %A7 1"


class StrOwn(IRMov):
    def __str__(self):
        return "movi %A3 3"


class Wide(IRNop):
    def _pack_cmd(self):
        return "nop  \u4e2d\u6587"


class Wider(IRNop):
    def _pack_cmd(self):
        return "nop \U0001f600"


class TextSub(str):
    pass


class StrSubclass(IRNop):
    def __str__(self):
        return TextSub("nop")


def instance_override(k):
    ir = IRNop(kernel=k)
    ir._pack_cmd = lambda: "movi %A2 9"
    return ir


@pytest.mark.parametrize("make", [
    lambda k: UserMov(1, 2, kernel=k),
    lambda k: PackedOwn(kernel=k),
    lambda k: StrOwn(1, 2, kernel=k),
    lambda k: Wide(kernel=k),
    lambda k: Wider(kernel=k),
    lambda k: StrSubclass(kernel=k),
    instance_override,
])
def test_native_rendering_equals_str_with_user_classes(k, make):
    irs = [IRNop(kernel=k), make(k), IRFrame(1e8, 0, 0, kernel=k), make(k), IRMov(1, 1, kernel=k)]
    assert gen(irs, k) == layout(irs)


@pytest.mark.parametrize("cls, member, value", [
    (IRNop, "_pack_cmd", lambda self: "movi %A4 4"),
    (IRMov, "_check_attr", lambda self: setattr(self, "value", 77)),
    (_ir.PreIR, "__str__", lambda self: "nop"),
    (_ir.IRBase, "_marker", 1),  # any change to a base counts
])
def test_a_changed_class_renders_through_its_change(k, cls, member, value):
    irs = [IRNop(kernel=k), IRMov(1, 2, kernel=k)]
    had = member in vars(cls)
    old = vars(cls).get(member)
    setattr(cls, member, value)
    try:
        program = gen(irs, k)
        assert program == layout(irs)
    finally:
        if had:
            setattr(cls, member, old)
        else:
            delattr(cls, member)
    assert gen(irs, k) == layout(irs)


class Patching(IRMov):
    """Rebinds IRNop's __str__ while it renders."""

    def _pack_cmd(self):
        IRNop.__str__ = lambda self: "movi %A5 5"
        return "movi %A1 1"


def test_a_class_changed_during_rendering_renders_through_its_change(k):
    irs = [IRNop(kernel=k), Patching(1, 1, kernel=k), IRNop(kernel=k)]
    try:
        program = gen(irs, k)
    finally:
        del IRNop.__str__
    assert [line.split(COMMENT)[0].rstrip() for line in program.split("\n")] == [
        "nop", "movi %A1 1", "movi %A5 5"]


# ---------------------------------------------------------------------------
# Line layout


def test_single_line_has_no_newline(k):
    assert gen([IRMov(1, 200, kernel=k)], k) == "movi %A1 200" + " " * 8 + COMMENT + "0"


def test_two_lines_share_the_comment_column(k):
    program = gen([IRNop(kernel=k), IRMov(1, 20, kernel=k)], k)
    assert program == ("nop" + " " * 16 + COMMENT + "0\n"
                       + "movi %A1 20" + " " * 8 + COMMENT + "1")


def test_two_word_instruction_advances_by_two(k):
    irs = [IRNop(kernel=k) for _ in range(4)] + [IRFrame(1e8, 0, 0, kernel=k), IRNop(kernel=k)]
    lines = gen(irs, k).split("\n")
    assert [int(line.rsplit(" ", 1)[1]) for line in lines] == [0, 1, 2, 3, 4, 6]
    assert {line.index(COMMENT) for line in lines} == {max(len(str(ir)) for ir in irs) + 8}


def test_blank_line_takes_no_word_and_jumps_land_on_the_next(k):
    a, blank, b = IRNop(kernel=k), IRWaitPoints(64, kernel=k), IRMov(1, 1, kernel=k)
    loop = IRLoop(3, blank, kernel=k)
    lines = gen([a, blank, b, loop], k).split("\n")
    assert lines[1] == " " * 18 + COMMENT + "1"
    assert lines[2].endswith(COMMENT + "1")
    assert lines[3].startswith("lopi 3 $1 ")


def test_placeholder_target_resolves_to_the_next_instruction(k):
    a, p, b = IRNop(kernel=k), IRPlaceholder(kernel=k), IRFrame(1e8, 0, 0, kernel=k)
    loop, inside = IRLoop(2, p, kernel=k), IRJumpInside(p, kernel=k)
    p_tag = p.tag
    program = gen([a, p, b, loop, inside], k)
    lines = program.split("\n")
    assert len(lines) == 4 and b.tag == p_tag
    assert lines[2].startswith("lopi 2 $1 ") and lines[3].startswith("jali $1 ")


def test_placeholder_run_every_tag_lands_on_the_next_instruction(k):
    a, p1, p2, b = IRNop(kernel=k), IRPlaceholder(kernel=k), IRPlaceholder(kernel=k), IRMov(1, 1, kernel=k)
    loops = [IRLoop(2, p1, kernel=k), IRLoop(3, p2, kernel=k)]
    lines = gen([a, p1, p2, b] + loops, k).split("\n")
    assert lines[1].strip() == COMMENT.strip() + " 1"       # p1: blank, 0 words
    assert lines[3].startswith("lopi 2 $1 ") and lines[4].startswith("lopi 3 $1 ")


def test_envelope_in_a_body_is_a_blank_line_that_widens_nothing(k):
    wt = IRWaitTrig(kernel=k)
    env = IREnvelope(np.zeros(500), kernel=k)
    wt.ir_sub = [env, IRFrameRst(kernel=k)]
    lines = gen([wt, IRNop(kernel=k)], k).split("\n")
    assert lines == ["wtg" + " " * 9 + COMMENT + "0", "nop" + " " * 9 + COMMENT + "1",
                     " " * 12 + COMMENT + "2", "drst" + " " * 8 + COMMENT + "2"]


def test_data_carrier_in_a_body_gets_a_line(k):
    wt = IRWaitTrig(kernel=k)
    wt.ir_sub = [IRFreqlist([1.0]), IRDemodule(np.zeros(2)), IRArbWaveform("a", np.zeros(4))]
    lines = gen([wt, IRNop(kernel=k)], k).split("\n")
    assert [line.rsplit(" ", 1)[1] for line in lines] == ["0", "1", "2", "2", "2"]


# ---------------------------------------------------------------------------
# Address maps


def test_maps_are_published_before_rendering(k):
    a, b, c = IRNop(kernel=k), IRFrame(1e8, 0, 0, kernel=k), IRMov(1, 1, kernel=k)
    dropped = IRWait(1e-6, kernel=k)
    old_map = dropped.index_map
    k.instr_target_map["from-an-earlier-compile"] = 99
    k.instr_target_map[a.tag] = 50
    gen([a, dropped, b, c], k)
    expected = {a.tag: 0, b.tag: 1, c.tag: 3}
    assert k.instr_target_map == {**expected, "from-an-earlier-compile": 99}
    assert a.index_map == expected
    assert a.index_map is b.index_map is c.index_map
    assert dropped.index_map is old_map and old_map == {}


def test_one_ir_twice_keeps_its_last_address(k):
    a, b = IRNop(kernel=k), IRMov(1, 1, kernel=k)
    lines = gen([a, b, a], k).split("\n")
    assert [line.rsplit(" ", 1)[1] for line in lines] == ["0", "1", "2"]
    assert k.instr_target_map[a.tag] == 2 == a.index_map[a.tag]


def test_a_later_call_gives_a_new_map(k):
    a = IRNop(kernel=k)
    gen([a], k)
    first = a.index_map
    gen([IRMov(1, 1, kernel=k), a], k)
    assert a.index_map is not first and first == {a.tag: 0} and a.index_map[a.tag] == 1


@pytest.mark.parametrize("jump_kernel, address", [(Kernel(), "-1"), (None, "-1")])
def test_jump_with_another_kernel_resolves_through_that_kernel(k, jump_kernel, address):
    target = IRNop(kernel=k)
    loop = IRLoop(2, target, kernel=jump_kernel)
    assert gen([target, loop], k).split("\n")[1].startswith(f"lopi 2 ${address} ")


def test_caller_list_is_not_changed(k):
    p, b = IRPlaceholder(kernel=k), IRNop(kernel=k)
    irs = [IRNop(kernel=k), p, b]
    gen(irs, k)
    assert irs[1] is p and len(irs) == 3


# ---------------------------------------------------------------------------
# Jumps to IRs outside the program


def test_jump_to_an_ir_outside_the_program_is_refused_before_anything_is_published(k):
    outside = IRNop(kernel=k)
    k.instr_target_map[outside.tag] = 5            # left by an earlier compile
    a = IRNop(kernel=k)
    loop = IRLoop(2, outside, kernel=k)
    with pytest.raises(AssemblyError) as info:
        gen([a, loop, IRNop(kernel=k)], k)
    message = str(info.value)
    assert "IRLoop" in message and loop.tag in message and outside.tag in message
    assert k.instr_target_map == {outside.tag: 5}
    assert a.index_map == {} and loop.index_map == {}


def odd_tags(*irs):
    for ir in irs:
        ir.tag = "tag\udc80" + ir.tag
    return irs


# Tags reach the refusal as an f-string writes them, lone surrogates included.
@pytest.mark.parametrize("build, named", [
    (lambda k: odd_tags(IRLoop(2, IRNop(kernel=k), kernel=k)) + (IRNop(kernel=k),), [0]),
    (lambda k: (IRNop(kernel=k),) + odd_tags(IRPlaceholder(kernel=k)), [1]),
])
def test_refusals_name_tags_intact(k, build, named):
    irs = list(build(k))
    with pytest.raises(AssemblyError) as info:
        gen(irs, k)
    assert all(irs[i].tag in str(info.value) for i in named)


def test_jump_into_a_body_that_is_not_unfolded_is_refused(k):
    inner_owner = IRWaitTrig(kernel=k)
    hidden = IRNop(kernel=k)
    inner_owner.ir_sub = [hidden]
    outer = IRWaitTrig(kernel=k)
    outer.ir_sub = [inner_owner]
    with pytest.raises(AssemblyError, match=hidden.tag):
        gen([outer, IRNop(kernel=k), IRLoop(1, hidden, kernel=k)], k)


def test_jump_without_a_target_tag_is_left_to_rendering(k):
    loop = IRLoop(2, None, kernel=k)
    with pytest.raises(AttributeError):
        gen([IRNop(kernel=k), loop], k)
    assert loop.index_map != {}  # maps were published first


class Counting(IRNop):
    calls = 0

    def _pack_cmd(self):
        type(self).calls += 1
        return "nop"


def test_refused_jump_renders_nothing(k):
    Counting.calls = 0
    with pytest.raises(AssemblyError):
        gen([Counting(kernel=k), IRLoop(1, IRNop(), kernel=k)], k)
    assert Counting.calls == 0


def test_each_ir_is_rendered_once(k):
    Counting.calls = 0
    c = Counting(kernel=k)
    gen([c, IRMov(1, 1, kernel=k), c, Counting(kernel=k)], k)
    assert Counting.calls == 3


# ---------------------------------------------------------------------------
# Widths


def test_get_longest_len_counts_text_even_of_envelopes(k):
    ir_list = [IRNop(kernel=k), IREnvelope(np.zeros(100)), IRMov(1, 20, kernel=k)]
    assert NormalTranslator.get_longest_len(ir_list) == 11
    assert NormalTranslator.get_longest_len(tuple(ir_list[:2])) == 3
    assert NormalTranslator().get_longest_len([IREnvelope(np.zeros(100))]) == 0


def test_get_longest_len_reads_the_text_not_len():
    class LongLen(IRNop):
        def __len__(self):
            return 50
    assert NormalTranslator.get_longest_len([LongLen()]) == 3


def test_get_longest_len_of_nothing():
    with pytest.raises(ValueError) as info:
        NormalTranslator.get_longest_len([])
    with pytest.raises(ValueError) as builtin:
        max([])
    assert str(info.value) == str(builtin.value)


def test_gen_program_takes_the_width_through_self(k):
    class Wide20(NormalTranslator):
        @staticmethod
        def get_longest_len(ir_list):
            return 20
    program = gen([IRNop(kernel=k)], k, Wide20())
    assert program == "nop" + " " * 25 + COMMENT + "0"


def test_empty_program_is_refused(k):
    k.instr_target_map["x"] = 1
    with pytest.raises(ValueError):
        gen([IRWait(1e-6, kernel=k)], k)
    assert k.instr_target_map == {"x": 1}


@pytest.mark.parametrize("arg", [None, (), type("L", (list,), {})()])
def test_gen_program_takes_exactly_a_list(k, arg):
    with pytest.raises(TypeError, match="'ir_list'"):
        gen(arg, k)


def test_rendering_error_propagates_after_publishing(k):
    bad = IRJumpConditionalLt(1, 2, 3, kernel=k)
    a = IRNop(kernel=k)
    with pytest.raises(AssemblyError, match="less-than"):
        gen([a, bad, IRNop(kernel=k)], k)
    assert k.instr_target_map[a.tag] == 0 and a.index_map is bad.index_map


def test_kernel_without_a_map(k):
    with pytest.raises(AttributeError):
        gen([IRNop(kernel=k)], object())


# ---------------------------------------------------------------------------
# Word counts

TWO_WORDS = [IRTriggerConfigure, IRPlayImm, IRPlayContinue, IRPlaycImm, IRFrame, IRFrameAdd,
             IRProt, IRPth, IRPlayDDRImm, IRLoadDDRImm]
NO_WORD = [IRWait, IRWaitPoints, IRAdd, IRPlaceholder, IRTimingPlaceholder, IREnvelope,
           IRFreqlist, IRDemodule, IRArbWaveform]


def test_word_table():
    assert MULTI_WORD == {**{c: 2 for c in TWO_WORDS}, **{c: 0 for c in NO_WORD}}
    assert type(MULTI_WORD) is dict


def test_word_counts_follow_the_mro(k):
    class MyPlay(IRPlayImm):
        pass

    class MyWait(IRWaitPoints):
        pass

    env = IREnvelope(np.zeros(64), kernel=k)
    irs = [MyPlay(0, env, 0.5, 0, 0.0, 0.0, kernel=k), MyWait(64, kernel=k), IRNop(kernel=k)]
    lines = gen(irs, k).split("\n")
    assert [line.rsplit(" ", 1)[1] for line in lines] == ["0", "2", "2"]


def test_word_table_changes_are_seen(k):
    MULTI_WORD[IRMov] = 3
    try:
        lines = gen([IRMov(1, 1, kernel=k), IRNop(kernel=k)], k).split("\n")
    finally:
        del MULTI_WORD[IRMov]
    assert lines[1].endswith(COMMENT + "3")


def test_word_counts_agree_with_the_assembler(k):
    irs = [ir for ir in every_kind(k) if not isinstance(ir, IRWaveform)]
    program = gen(irs, k)
    lines = program.split("\n")
    total = sum(words_of(ir) for ir in unfolded(irs))
    assert len(Abi.compile(program)) == (3 + total) * 8
    for line, ir in zip(lines, unfolded(irs)):
        alone = re.sub(r"\$-?\d+", "$0", line)
        assert len(Abi.compile(alone)) // 8 - 3 == words_of(ir), line


def test_program_with_a_waveform_line_does_not_assemble(k):
    program = gen([IRNop(kernel=k), IRWaveform(np.zeros((2, 4)))], k)
    assert program.split("\n")[1].startswith("(2, 4)")
    with pytest.raises(AsmSyntaxError, match=r"\(2 con`t be found"):
        Abi.compile(program)


def test_ddr_translator_inherits_program_generation():
    assert PlayDDRTranslator.gen_program is NormalTranslator.gen_program
    assert PlayDDRTranslator.get_longest_len is NormalTranslator.get_longest_len


def test_gen_program_unfolds_through_the_module_function(k, monkeypatch):
    from velkdriver.orvane import _translate
    seen = []

    def unfold(ir_list):
        seen.append(ir_list)
        return ir_list[::-1]

    monkeypatch.setattr(_translate, "unfold_ir", unfold)
    a, b = IRNop(kernel=k), IRMov(1, 1, kernel=k)
    irs = [a, b]
    lines = gen(irs, k).split("\n")
    assert seen[0] == irs and seen[0] is not irs
    assert lines[0].startswith("movi %A1 1") and k.instr_target_map == {b.tag: 0, a.tag: 1}
