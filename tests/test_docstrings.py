"""What help() shows: every module, every public entry point, every IR class a
user builds and every instruction class of the assembler carries a docstring
of its own, and documenting a class leaves its dict as a class statement with
that docstring would make it.  An instruction class's docstring is checked
against what the assembler does with its lines (the form its syntax error
prints, its words, its operands' ranges) and against the lines of the IRs it
names; help(Abi) against the symbol table; and the host kernel's table of
compile parameters against what the IRs and translators compute."""
import ast
import importlib
import inspect
import re

import numpy as np
import pytest

from velkdriver.compiler import assembler, cadrel, tessel
from velkdriver.compiler.assembler import Abi, AsmSyntaxError, BaseAbi, CommentFlag, SectionFlag
from velkdriver.orvane import _checkers, _ir, _optimizations, _simulator, _translate, _trevin
from velkdriver.orvane.kernel import Kernel

from test_ir_assembly import TABLE as IR_LINES, K, TARGET, branch, header, intra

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
    # The base, the two line markers and every instruction class, as the
    # registry holds them.
    *(c for c in Abi.abi_map.values() if c.__module__ == assembler.__name__),
    Kernel,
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

# The checker module's record builder, instruction-time helpers and rule
# functions.
RULE_FUNCTIONS = ["append_error", "check_envelope", "check_limit", "check_overlap_time", "check_ply",
                  "check_wait_time", "count_nops", "drst_before_check", "ir_calculate_time",
                  "two_capi_check"]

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
    *((f"_checkers.{n}", getattr(_checkers, n)) for n in RULE_FUNCTIONS),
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


# The classes the extension modules build from their tables (the host
# kernel is a class statement of its own), with their dicts as the modules
# built them, before any test ran (a test that deletes a member and puts it
# back moves it to the end).
BUILT = {cls: list(vars(cls)) for cls in CLASSES
         if cls.__module__ in {m.__name__ for m in MODULES}}


@pytest.mark.parametrize("cls", BUILT, ids=lambda c: f"{c.__module__.rpartition('.')[2]}.{c.__name__}")
def test_documented_class_dict_is_a_class_statements(cls):
    # class <name>(<bases>): "<doc>" <members in table order>: the docstring
    # right after __module__, no key added, dropped or moved.
    namespace = {"__module__": cls.__module__, "__qualname__": cls.__qualname__,
                 "__doc__": own_doc(cls)}
    namespace.update((k, vars(cls)[k]) for k in BUILT[cls]
                     if k not in namespace and k not in ADDED)
    # The assembler's metaclass would register the statement's class under
    # the mnemonic again; its type.__new__ call makes the same class dict.
    make = type(cls) if not isinstance(cls, Abi) else lambda *a: type.__new__(Abi, *a)
    statement = make(cls.__name__, cls.__bases__, namespace)
    assert [k for k in BUILT[cls] if k != "__slotnames__"] == list(vars(statement))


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


# ---------------------------------------------------------------------------
# help(Abi): what jump_symbol holds


def test_help_of_abi_says_what_jump_symbol_holds():
    # The example help(Abi) gives, compiled after another program: the table
    # holds the example's entries alone, and the example's "$0" operand (word
    # 0 after the header) assembles as the word address the text names.
    doc = own_doc(Abi)
    example = re.search(r'after\s+Abi\.compile\((".*?")\)\s+it\s+is\s+(\{.*?\})', doc, re.S)
    program, table = ast.literal_eval(example.group(1)), ast.literal_eval(example.group(2))
    address = int(re.search(r'"\$0".*?assembles\s+as\s+(\d+)', doc, re.S).group(1))
    Abi.compile(".Other\nnop\nplyi 0 0 0 0 0 0 0\nnop\njali .other")
    words = Abi.compile(program)
    assert Abi.jump_symbol == table
    assert program.splitlines()[-1] == "jali $0"
    assert (int.from_bytes(words[-8:], "little") >> 32) & 0xFFFF == address == table["$3"]


# ---------------------------------------------------------------------------
# The rule functions: one or two lines each


@pytest.mark.parametrize("name", RULE_FUNCTIONS)
def test_rule_function_docstring_is_one_or_two_lines(name):
    lines = getattr(_checkers, name).__doc__.splitlines()
    assert 1 <= len(lines) <= 2 and all(0 < len(line) <= 79 for line in lines)
    assert "Returns" in " ".join(lines)


# ---------------------------------------------------------------------------
# The instruction classes: what their docstrings say, held to what the
# assembler does with their lines

MARKERS = (BaseAbi, CommentFlag, SectionFlag)

# Every mnemonic of the registry with the module's class registered under it.
INSTRUCTIONS = [(key, cls) for key, cls in Abi.abi_map.items()
                if cls.__module__ == assembler.__name__ and cls not in MARKERS]


def test_every_instruction_class_is_walked():
    # The registry holds 95 mnemonics; each names its own class.
    assert len(INSTRUCTIONS) == 95
    assert all(cls.mnemonic == key for key, cls in INSTRUCTIONS)


@pytest.mark.parametrize("mnemonic, cls", INSTRUCTIONS, ids=[k for k, _ in INSTRUCTIONS])
def test_instruction_docstring_gives_the_form_its_syntax_error_prints(mnemonic, cls):
    doc = own_doc(cls)
    assert isinstance(doc, str)
    form = doc.splitlines()[0]
    assert form.split()[0] == mnemonic
    try:
        words = Abi.compile(mnemonic)  # no operands
    except AsmSyntaxError as e:
        # "in line 3: <mnemonic>  \n<form>"
        assert str(e).split("\n", 1)[1] == form
        if "never assembles" in doc:
            # with all its operands, the line is refused
            with pytest.raises(RuntimeError, match="No active exception to reraise"):
                Abi.compile(" ".join([mnemonic] + ["1"] * form.count("[")))
        else:
            assert "\nOperands:\n" in doc
    except RuntimeError:
        assert form == mnemonic and "never assembles" in doc
    else:
        # An instruction without operands: its form is the bare mnemonic, and
        # operands written after it change nothing.
        assert form == mnemonic and "takes no operands" in doc
        assert Abi.compile(f"{mnemonic} 1, %A2, x") == words


def test_base_class_tells_how_to_read_an_instruction_docstring():
    doc = own_doc(BaseAbi)
    for part in ("First line", "Operands", "Word layout", "Written by", "register", "value",
                 "event expression", "cache address", "jump address", "decimal integer", "AsmSyntaxError"):
        assert part in doc
    assert own_doc(CommentFlag) and own_doc(SectionFlag)


# How an instruction's docstring says each operand is written, and a line
# token of that form with the number it stands for: the i-th operand gets its
# own value.
def token(form, i):
    if form == "register":
        return f"%A{i + 1}", i + 1
    if form == "event expression":
        return f"!E{i + 1}", 1 << (i + 1)
    if form == "cache address":
        return f"&{7 + i}", 7 + i
    if form == "jump address":
        return "$0", 3  # the line itself, behind the three header words
    return str(5 + i), 5 + i  # a value or a decimal integer


FORMS = "register|value|event expression|cache address|jump address|decimal integer"
OPERAND = re.compile(rf"^  (\w+) +({FORMS})(.*)$")
FIELD = re.compile(r"^  bits +(\d+)- *(\d+)  (u?int\d+) +(.+)$")


def parse_instruction_doc(doc):
    """(operands [(name, form, rest of line)], fixed {name: value},
    words [(fields [(low, high, expression)] or the word's constant)])."""
    lines = doc.splitlines()
    operands, fixed, words = [], {}, []
    i = 0
    while i < len(lines):
        line = lines[i]
        m = OPERAND.match(line)
        if m and words == []:
            rest = m.group(3)
            while i + 1 < len(lines) and lines[i + 1].startswith("      ") and "bits" not in lines[i + 1][:8]:
                i += 1
                rest += " " + lines[i].strip()
            operands.append((m.group(1), m.group(2), rest))
        elif line.startswith("Fixed by this class:"):
            for part in line.split(":", 1)[1].rstrip(".").split(","):
                name, value = part.split("=")
                fixed[name.strip()] = int(value.strip(), 0)
        elif re.match(r"^Word( \d+)?: always 0x[0-9A-F]{16}$", line):
            words.append(int(line.rsplit(" ", 1)[1], 16))
        elif re.match(r"^Word( \d+)? layout:$", line):
            words.append([])
        elif FIELD.match(line):
            low, high, _, expression = FIELD.match(line).groups()
            while i + 1 < len(lines) and lines[i + 1].startswith(" " * 20):
                i += 1
                expression += " " + lines[i].strip()
            words[-1].append((int(low), int(high), expression.split(" = ")[0]))
        i += 1
    return operands, fixed, words


def line_words(line):
    """The 64-bit words of one line, without the header."""
    data = Abi.compile(line)[24:]
    return [int.from_bytes(data[k:k + 8], "little") for k in range(0, len(data), 8)]


ASSEMBLING = [(k, c) for k, c in INSTRUCTIONS if "never assembles" not in own_doc(c)]


def operand_lines(mnemonic, cls):
    """The operands the docstring lists, and assemble(i, text): the words of
    the line with each operand at its own value but the i-th written text."""
    operands, _, _ = parse_instruction_doc(own_doc(cls))
    base = [token(form, i)[0] for i, (_, form, _) in enumerate(operands)]

    def assemble(i, text):
        return line_words(" ".join([mnemonic] + base[:i] + [text] + base[i + 1:]))

    return operands, assemble


@pytest.mark.parametrize("mnemonic, cls", ASSEMBLING, ids=[k for k, _ in ASSEMBLING])
def test_instruction_word_layout_is_what_it_assembles_to(mnemonic, cls):
    # Each field's expression, evaluated with the numbers the line's operands
    # stand for, is what the assembled word holds in those bits.
    operands, fixed, layout = parse_instruction_doc(own_doc(cls))
    assert len(operands) == len(inspect.signature(cls._init).parameters) - 3  # self, *args, **kwargs
    tokens, names = [], dict(fixed)
    for i, (name, form, _) in enumerate(operands):
        text, number = token(form, i)
        tokens.append(text)
        names[name] = number
    words = line_words(" ".join([mnemonic] + tokens))
    assert len(words) == len(layout) == cls.abi_count
    for word, fields in zip(words, layout):
        if isinstance(fields, int):
            assert word == fields
            continue
        covered = 0
        for low, high, expression in fields:
            width = high - low + 1
            constants = {n: getattr(cls, n) for n in re.findall(r"(?<!\w)[a-z_]\w*", expression)
                         if n not in names}  # op_id and the like
            value = eval(expression, {"__builtins__": {}}, {**names, **constants})
            assert (word >> low) & ((1 << width) - 1) == value & ((1 << width) - 1), expression
            covered |= ((1 << width) - 1) << low
        assert covered == (1 << 64) - 1


RANGE = re.compile(r"^, (?:word address )?(-?\d+) to (-?\d+):")
KEPT = re.compile(r"^, (?:low (\d+) bits|bits? ([\d, -]+)) used:")


@pytest.mark.parametrize("mnemonic, cls", ASSEMBLING, ids=[k for k, _ in ASSEMBLING])
def test_instruction_operand_ranges_are_what_packs(mnemonic, cls):
    # A range's ends assemble and the numbers beyond them fail; bits that an
    # operand's line says are unused change no word.
    operands, assemble = operand_lines(mnemonic, cls)
    for i, (name, form, rest) in enumerate(operands):
        prefix = "&" if form == "cache address" else ""
        if form == "register":
            top = 15 if "numbered 0-15" in rest else 23
            assemble(i, "%WA" if top == 15 else "%A15")
            if top == 15:
                with pytest.raises(AsmSyntaxError):
                    assemble(i, "%A8")
        elif form == "jump address":
            assert RANGE.match(rest)  # a word address; no program here reaches its end
        elif RANGE.match(rest):
            lo, hi = map(int, RANGE.match(rest).groups())
            for inside, beyond in ((lo, lo - 1), (hi, hi + 1)):
                assemble(i, f"{prefix}{inside}")
                with pytest.raises(AsmSyntaxError):
                    assemble(i, f"{prefix}{beyond}")
        elif KEPT.match(rest):
            low, listed = KEPT.match(rest).groups()
            if low:
                used = set(range(int(low)))
            else:
                used = set()
                for run in listed.split(","):
                    a, _, b = run.strip().partition("-")
                    used |= set(range(int(a), int(b or a) + 1))
            unused = min(set(range(65)) - used)
            value = token(form, i)[1]
            assert assemble(i, f"{prefix}{value | 1 << unused}") == assemble(i, f"{prefix}{value}"), name
        else:
            assert form == "event expression" and "16-bit mask" in rest, (name, rest)


def test_help_shows_an_instruction_and_the_kernel(run_python):
    # What help() prints (rendered in an interpreter of its own: pydoc adds
    # an empty __annotations__ to the classes it renders).
    text = run_python("""
        import pydoc
        from velkdriver.compiler.assembler import PlyiAbi
        from velkdriver.orvane.kernel import Kernel
        print(pydoc.render_doc(PlyiAbi, renderer=pydoc.plaintext))
        print(pydoc.render_doc(Kernel, renderer=pydoc.plaintext))
    """)
    for part in ("class PlyiAbi(NopAbi)",
                 " |  plyi [frame], [addr], [length], [amp], [bias], [freq], [phase]",
                 " |    addr    value, 0 to 65535: word 1 bits 32-47",
                 " |    bits  0-31  uint32  (length << 16) + (phase & 0xFFFF)",
                 " |    bits 56-63  uint8   op_id = 0x45",
                 "class Kernel(builtins.object)",
                 ' |    "checkers"    required',
                 ' |    "base_clock" = 4e-9 (seconds per base-clock cycle)',
                 ' |    "base_clock" = 3.2e-8 (seconds per base-clock cycle)'):
        assert part in text


def listed_bits(rest, count):
    """The bits an operand's line says it lands in, as one mask per word."""
    masks = [0] * count
    for part in rest.rsplit(": ", 1)[1].split(";"):
        m = re.match(r"^\s*(?:word (\d+) )?bits? ([\d, -]+)$", part)
        for run in m.group(2).split(","):
            a, _, b = run.strip().partition("-")
            for bit in range(int(a), int(b or a) + 1):
                masks[int(m.group(1) or 1) - 1] |= 1 << bit
    return masks


@pytest.mark.parametrize("mnemonic, cls", ASSEMBLING, ids=[k for k, _ in ASSEMBLING])
def test_instruction_operand_bits_are_those_it_changes(mnemonic, cls):
    # Against an operand at 0 (register %A0), its other values change
    # exactly the bits its line lists: each bit of a register number in
    # turn, every bit of a range's far end, every bit it says are used.
    operands, assemble = operand_lines(mnemonic, cls)
    for i, (name, form, rest) in enumerate(operands):
        prefix = "&" if form == "cache address" else ""
        if form == "register":
            zero = "%A0"
            others = ["%A1", "%A2", "%A4", "%S0"] + ([] if "numbered 0-15" in rest else ["%A8"])
        elif form == "event expression":
            zero, others = "!E0", ["!E1"] + [f"!E0|!E{b}" for b in range(1, 16)]
        elif form == "jump address":
            continue
        elif RANGE.match(rest):
            lo, hi = map(int, RANGE.match(rest).groups())
            zero, others = f"{prefix}0", [f"{prefix}{hi}"] + ([f"{prefix}-1"] if lo < 0 else [])
        else:
            low, listed = KEPT.match(rest).groups()
            used = (1 << int(low)) - 1 if low else sum(listed_bits(": bits " + listed, 1))
            zero, others = f"{prefix}0", [f"{prefix}{used}"]
        reference = assemble(i, zero)
        changed = [0] * cls.abi_count
        for other in others:
            for w, word in enumerate(assemble(i, other)):
                changed[w] |= word ^ reference[w]
        assert changed == listed_bits(rest, cls.abi_count), name


# ---------------------------------------------------------------------------
# Which IRs write an instruction's lines, and what they write into its
# operands, held to the lines the IRs render

IR_NAME = re.compile(r"velkdriver\.orvane\._ir\.(\w+)")


def writers(doc):
    """[(IR names, {operand: description})] of the "Written by" sections of an
    instruction docstring; the descriptions are empty where it gives none."""
    sections = []
    for block in doc.split("\n\n"):
        if not block.startswith("Written by "):
            continue
        lines = block.splitlines()
        end = next(i for i, line in enumerate(lines) if line.endswith((":", ".")))
        slots = {}
        for line in lines[end + 1:]:
            m = re.match(r"^  (\w+)  +(.*)$", line)
            if m:
                operand = m.group(1)
                slots[operand] = m.group(2)
            else:
                slots[operand] += " " + line.strip()
        sections.append((IR_NAME.findall(" ".join(lines[:end + 1])), slots))
    return sections


def named_writers(cls):
    return {ir for irs, _ in writers(own_doc(cls)) for ir in irs}


# mnemonic -> the IR classes whose rendered line begins with it, from one
# instance of every IR class with a line of its own (and the branch's intra
# form)
RENDERED = {}
for _, make, _, _ in IR_LINES:
    ir = make()
    RENDERED.setdefault(str(ir).split()[0].lower(), set()).add(type(ir).__name__)


@pytest.mark.parametrize("mnemonic, cls", INSTRUCTIONS, ids=[k for k, _ in INSTRUCTIONS])
def test_instruction_help_names_only_irs_that_write_its_lines(mnemonic, cls):
    # Each IR the help names, built and rendered, gives a line of this
    # mnemonic.
    assert named_writers(cls) <= RENDERED.get(mnemonic, set())


def test_every_mnemonic_the_irs_render_names_them_in_its_help():
    for mnemonic, irs in RENDERED.items():
        assert irs <= named_writers(Abi.abi_map[mnemonic]), mnemonic


def ddr(cls):
    """A DDR IR of a 70000-sample waveform at DDR offset 65536 (five blocks of
    32768 bytes, 8928 in the last) on FIFO 2; a play preloaded, in mode 3,
    64 ns late."""
    wave = _ir.IRArbWaveform("w", np.zeros(70000), kernel=K)
    wave.offset = 65536
    ir = cls(wave, kernel=K)
    ir.fifo_id = 2
    if cls is _ir.IRPlayDDRImm:
        ir.mode, ir.pre_load, ir.wave_delay = 3, True, 6.4e-8
    return ir


LOOP = {"repeat count": "3", "word address of target": "$5"}
COMPARE = {"the register": "%A1", "feedback channel": "0x030002", "placeholder marks": "$7"}

# (mnemonic, IR) -> the IR built with distinct known values, and a phrase of
# each operand's description with the operand the IR's line holds there
# (TARGET is at word 5, a branch's placeholder at 7, a case header at 9)
SLOT_PROBES = {
    ("addi", "IRADDIM"): (lambda: _ir.IRADDIM(1, 2, 7, kernel=K),
                          {"receives": "%A1", "added to": "%A2", "immediate": "7"}),
    ("nlw", "IRNlw"): (lambda: _ir.IRNlw(2, kernel=K), {"feedback read channel": "%A2"}),
    ("ctsto", "IRMov2Debug"): (lambda: _ir.IRMov2Debug(3, kernel=K), {"number of the register": "3"}),
    ("cten", "IRStartCount"): (lambda: _ir.IRStartCount(["ALICE_P", "CH_8_1"], kernel=K),
                               {"counter mask": "0x11"}),
    ("ctdis", "IRStopCount"): (lambda: _ir.IRStopCount(["BOB_Z"], kernel=K), {"counter mask": "0x08"}),
    ("lopi", "IRLoop"): (lambda: _ir.IRLoop(3, TARGET, kernel=K), LOOP),
    ("lopi", "IRNativeLoop"): (lambda: _ir.IRNativeLoop(3, TARGET, kernel=K), LOOP),
    ("csei", "IRMatchHeader"): (lambda: header(_ir.IRMatchHeader(2, kernel=K)),
                                {"case number": "2", "own word address": "$9"}),
    ("beqi", "IRJumpEvent"): (lambda: _ir.IRJumpEvent(2, "!E0", TARGET, kernel=K),
                              {"the register": "%A2", "event expression": "!E0", "word address of target": "$5"}),
    ("beqi", "IRJumpConditional"): (lambda: branch(_ir.IRJumpConditional(1, 2, 3, kernel=K)), COMPARE),
    ("bneqi", "IRJumpConditionalNeq"): (lambda: branch(_ir.IRJumpConditionalNeq(1, 2, 3, kernel=K)), COMPARE),
    ("blti", "IRJumpConditionalGt"): (lambda: branch(_ir.IRJumpConditionalGt(1, 2, 3, kernel=K)), COMPARE),
    ("jeqi", "IRJumpConditional"): (lambda: intra(branch(_ir.IRJumpConditional(1, 2, 3, kernel=K))),
                                    {"expected result": "0x00000002", "placeholder marks": "$7"}),
    ("fmsi", "IRFrame"): (lambda: _ir.IRFrame(100e6, 0.5, 3, kernel=K),
                          {"frame mask": f"0b{1 << 3:032b}", "frequency word": "53687091",
                           "phase word": "10680707"}),
    ("fmai", "IRFrameAdd"): (lambda: _ir.IRFrameAdd([0, 2], 1e6, 0.25, kernel=K),
                             {"frame mask": f"0b{0b101:032b}", "frequency word": "536871",
                              "phase word": "5340354"}),
    ("capi", "IRCapture"): (lambda: _ir.IRCapture([1, 3], 1e-6, 2e-7, 3e-6, True, False, True, False, kernel=K),
                            {"channel mask": "0b00001010", "acquisition width": "250", "delay width": "50",
                             "play width": "750", "store flags": "0b0101"}),
    ("prot", "IRProt"): (lambda: _ir.IRProt([1, 3], 0.5 - 0.25j, kernel=K),
                         {"channel mask": "0xa", "real part": "16384", "imaginary part": "-8192"}),
    ("pth", "IRPth"): (lambda: _ir.IRPth([2], 0.25, kernel=K), {"channel mask": "0x4", "threshold": "8192"}),
    ("gtsi", "IRTriggerConfigure"): (lambda: _ir.IRTriggerConfigure(6.4e-7, 3.2e-7, 10, 1e-4, ["S2", "S3"], kernel=K),
                                     {"channel mask": "0x000000003", "number of pulses": "10",
                                      "the period": "25000", "offset": "160", "trigger_width": "80"}),
    ("plyiddr", "IRPlayDDRImm"): (lambda: ddr(_ir.IRPlayDDRImm),
                                  {"DDR offset": "98304", "last block": "8928", "number of blocks": "4",
                                   "wave_delay": "64", "mode, as set": "3", "FIFO number": "2",
                                   "pre_load": "1"}),
    ("lodiddr", "IRLoadDDRImm"): (lambda: ddr(_ir.IRLoadDDRImm),
                                  {"DDR offset": "65536", "last block": "8928", "one block": "1",
                                   "FIFO number": "2"}),
}

# (mnemonic, IR, {operand: description}) of every IR an instruction's help
# describes operand by operand
DESCRIBED = [(mnemonic, ir, slots) for mnemonic, cls in INSTRUCTIONS
             for irs, slots in writers(own_doc(cls)) if slots for ir in irs]


def test_every_described_writer_is_probed():
    assert {(m, ir) for m, ir, _ in DESCRIBED} == set(SLOT_PROBES)


@pytest.mark.parametrize("mnemonic, ir, slots", DESCRIBED, ids=[f"{m}-{ir}" for m, ir, _ in DESCRIBED])
def test_described_operands_hold_what_the_ir_writes(mnemonic, ir, slots):
    # Each operand's description names the value the IR's rendered line
    # holds in that operand.
    make, phrases = SLOT_PROBES[mnemonic, ir]
    built = make()
    tokens = str(built).replace(",", " ").split()
    assert type(built).__name__ == ir and tokens[0].lower() == mnemonic
    assert list(slots) == re.findall(r"\[(\w+)\]", own_doc(Abi.abi_map[mnemonic]).splitlines()[0])
    assert len(tokens) - 1 == len(slots)
    used = set()
    for (operand, text), token in zip(slots.items(), tokens[1:]):
        found = [p for p in phrases if p in text]
        assert len(found) == 1 and phrases[found[0]] == token, (operand, text, token)
        used.add(found[0])
    assert used == set(phrases)


# ---------------------------------------------------------------------------
# help(Kernel): the pass_params keys and the compile_params table, held to
# what the pass driver, the IRs and the translators read

KERNEL_DOC = inspect.getdoc(Kernel)
ENTRY = re.compile(r'^ {2}"([^"]+)" = (\S+) \(([^)]+)\)$')
READER = re.compile(r"^(\w+) \(([^)]+)\)$")


def compile_param_table():
    """[(key, default, unit, [(reader, member)])] as help(Kernel) lists them."""
    rows = []
    for line in KERNEL_DOC.splitlines():
        m = ENTRY.match(line)
        if m:
            rows.append((m.group(1), ast.literal_eval(m.group(2)), m.group(3), []))
        elif rows and line.startswith("      ") and not line.strip() == "":
            rows[-1][3].append(line.strip())
        elif rows and rows[-1][3] and not line.startswith("      "):
            break
    table = []
    for key, default, unit, lines in rows:
        readers = []
        for part in " ".join(lines).split(";"):
            name, members = READER.match(part.strip()).groups()
            readers += [(name, member.strip()) for member in members.split(",")]
        table.append((key, default, unit, readers))
    return table


TABLE = compile_param_table()
TYPE_DEFAULT = next(d for k, d, _, _ in TABLE if k == "target_chnl_type")


def key_read(key):
    """The key a table row names: "<target_chnl_type>_srate" is read as the
    default channel type's rate."""
    return key.replace("<target_chnl_type>", TYPE_DEFAULT)


def test_compile_param_table_is_read():
    keys = {k for k, _, _, _ in TABLE}
    assert keys == {"base_clock", "da_srate", "ad_srate", "target_chnl_type",
                    "<target_chnl_type>_srate", "ddr_play_bwidth"}
    # Two readers' defaults for each of these keys.
    assert {d for k, d, _, _ in TABLE if k == "base_clock"} == {4e-9, 3.2e-8}
    assert {d for k, d, _, _ in TABLE if k == "da_srate"} == {8e9, 4e9}
    assert all(unit and readers for _, _, unit, readers in TABLE)


# One observation of each reader's member, for a kernel with the given
# compile parameters: the IRs' text, wait_time and duration, the normal
# translator's envelope layout, and the DDR sample width both translators
# give the program.
def new_envelope(k, n=64):
    e = _ir.IREnvelope(0.5 * np.hanning(n), kernel=k)
    e.envelope_slice = slice(64, 64 + 256)
    return e


def new_ddr_play(k):
    play = _ir.IRPlayDDRImm(_ir.IRArbWaveform("w", np.zeros(20000), kernel=k), kernel=k)
    play.wave_delay = 6.4e-8
    play.wave.offset = 0
    return play


IR_READERS = {
    "IRPlayImm": lambda k: _ir.IRPlayImm(0, new_envelope(k), 0.5, 0, 100e6, 0.0, kernel=k),
    "IRPlayContinue": lambda k: _ir.IRPlayContinue(0, new_envelope(k), 0.5, 0, 100e6, 0.0, kernel=k),
    "IRPlaycImm": lambda k: _ir.IRPlaycImm(0, new_envelope(k), 0.5, 0, 100e6, 0.0, kernel=k),
    "IRCapture": lambda k: _ir.IRCapture([100e6], 1.024e-6, 1e-7, 1.024e-6, kernel=k),
    "IRDelay": lambda k: _ir.IRDelay(1e-6, kernel=k),
    "IRWait": lambda k: _ir.IRWait(6.4e-7, kernel=k),
    "IRWaitPoints": lambda k: _ir.IRWaitPoints(1000, kernel=k),
    "IRPlayDDRImm": new_ddr_play,
    "IRLoadDDRImm": lambda k: _ir.IRLoadDDRImm(_ir.IRArbWaveform("w", np.zeros(20000), kernel=k), kernel=k),
    "IRTriggerConfigure": lambda k: _ir.IRTriggerConfigure(1e-6, 1e-7, 3, 2e-6, ["S2"], kernel=k),
}
IR_MEMBERS = {"text": str, "wait_time": lambda ir: ir.wait_time, "duration": lambda ir: ir.duration}


def kernel_with(params):
    """A kernel that reads the very mapping given (the constructor copies)."""
    k = Kernel()
    k.compile_params = params
    return k


def through_pass(params, translator, make):
    k = kernel_with(params)
    k.instruction_list = make(k)
    k.pass_params = {"checkers": [], "optimizers": [], "translate": translator}
    return k, _trevin.ir_pass(k)


def envelope_layout(params):
    def make(k):
        # 96 samples: the second envelope starts where the alignment puts it
        return [_ir.IREnvelope(0.5 * np.hanning(96), kernel=k),
                _ir.IREnvelope(0.5 * np.hanning(64), kernel=k), _ir.IRNop(kernel=k)]
    k, _ = through_pass(params, _translate.NormalTranslator, make)
    return [ir.envelope_slice for ir in k.instruction_list[:2]]


def ddr_sample_width(translator):
    def observe(params):
        def make(k):
            waves = [_ir.IRArbWaveform("a", np.zeros(20000), kernel=k),
                     _ir.IRArbWaveform("b", np.zeros(100), kernel=k)]
            return waves + [_ir.IRPlayDDRImm(waves[0], kernel=k), _ir.IRNop(kernel=k)]
        k, result = through_pass(params, translator, make)
        return result[-1], k.instruction_list[2].b_width, getattr(k.instruction_list[1], "offset", None)
    return observe


OTHER_READERS = {
    ("NormalTranslator", "envelope layout"): envelope_layout,
    ("NormalTranslator", "DDR sample width"): ddr_sample_width(_translate.NormalTranslator),
    ("PlayDDRTranslator", "DDR sample width"): ddr_sample_width(_translate.PlayDDRTranslator),
}
PROBES = {**{(ir, member): (lambda params, ir=ir, member=member:
                            IR_MEMBERS[member](IR_READERS[ir](kernel_with(params))))
             for ir in IR_READERS for member in IR_MEMBERS
             if (ir, member) not in {("IRDelay", "duration"), ("IRLoadDDRImm", "duration"),
                                     ("IRTriggerConfigure", "duration")}},
          **OTHER_READERS}

# Settings other than every reader's default: each changes what its readers
# compute.  The channel type comes with a rate of its own.
OTHER_SETTINGS = {"base_clock": {"base_clock": 8e-9}, "da_srate": {"da_srate": 1e10},
                  "ad_srate": {"ad_srate": 2e9},
                  "target_chnl_type": {"target_chnl_type": "xx", "xx_srate": 2e9},
                  "ddr_play_bwidth": {"ddr_play_bwidth": 4}}

DEFAULT_ROWS = [(key, default, reader) for key, default, _, readers in TABLE for reader in readers]


@pytest.mark.parametrize("key, default, reader", DEFAULT_ROWS,
                         ids=[f"{k}={d}-{r[0]}.{r[1]}" for k, d, r in DEFAULT_ROWS])
def test_compile_param_default_is_what_its_reader_applies(key, default, reader):
    # Without the key, the reader computes what it computes with the key at
    # its documented default.
    observe = PROBES[reader]
    assert observe({}) == observe({key_read(key): default})


@pytest.mark.parametrize("reader", list(PROBES), ids=[f"{r}.{m}" for r, m in PROBES])
def test_compile_param_readers_are_those_listed(reader):
    # A reader's result changes with exactly the keys the table lists it
    # under.
    listed = {key_read(k) for k, _, _, readers in TABLE if reader in readers}
    changed = {key for key, params in OTHER_SETTINGS.items()
               if PROBES[reader](params) != PROBES[reader]({})}
    assert changed == listed


class Recording(dict):
    """compile_params that remember every key looked up."""
    seen = set()

    def get(self, key, default=None):
        Recording.seen.add(key)
        return super().get(key, default)


def test_help_of_kernel_names_every_key_the_system_reads():
    text = KERNEL_DOC
    # compile_params: every key read while every reader computes, and while
    # the README's programs compile and simulate.
    Recording.seen = set()
    for observe in PROBES.values():
        observe(Recording())
    k = kernel_with(Recording())
    kw = {"kernel": k}
    pulse = _ir.IREnvelope(0.5 * np.hanning(64), **kw)
    start = _ir.IRPlaceholder(**kw)
    k.instruction_list = [pulse, start, _ir.IRWaitTrig(**kw),
                          _ir.IRPlayImm(0, pulse, 1.0, 0, 100e6, 0.0, **kw),
                          _ir.IRCapture([0], 1e-6, 0, 0, **kw), _ir.IRDelay(2e-6, **kw),
                          _ir.IRLoop(10, start, **kw), _ir.IRNop(**kw)]
    k.pass_params = {"checkers": [getattr(_checkers, n) for n in _checkers.__all__[1:]],
                     "optimizers": [getattr(_optimizations, n) for n in _optimizations.__all__[1:]],
                     "translate": _translate.NormalTranslator}
    _trevin.ir_pass(k)
    sim = _simulator.WaveTimingSimulator(k)
    sim.analyze()
    sim.play_with_trig(200, 2)[0:400]
    assert Recording.seen and Recording.seen <= {key_read(key) for key, _, _, _ in TABLE}
    for key, _, _, _ in TABLE:
        assert f'"{key}"' in text

    # pass_params: the keys the driver reads, and which it cannot do without.
    read = []

    class Stages(dict):
        def __getitem__(self, key):
            read.append(key)
            return super().__getitem__(key)

        def get(self, key, default=None):
            read.append(key)
            return super().get(key, default)

    stages = {"rules": [], "checkers": [], "optimizers": [], "translate": _translate.NormalTranslator}
    kernel = Kernel([_ir.IRNop()])
    kernel.pass_params = Stages(stages)  # the constructor would copy it into a dict
    _trevin.ir_pass(kernel)
    documented = dict(re.findall(r'^ {2}"(\w+)" +(required|optional)', KERNEL_DOC, re.M))
    assert list(documented) == read == list(stages)
    for key, need in documented.items():
        kernel = Kernel([_ir.IRNop()], {k: v for k, v in stages.items() if k != key})
        if need == "required":
            with pytest.raises(KeyError, match=key):
                _trevin.ir_pass(kernel)
        else:
            _trevin.ir_pass(kernel)
