"""Program assembler: registry and class tree, every mnemonic's words, operand
forms and their errors, the two passes of Abi.compile, instruction objects,
and user-defined instruction classes.  Word and error tables run through the
native path, through per-line Python-level objects and through the fully
Python-level compile, which must agree."""
import struct

import pytest

from velkdriver.compiler import assembler
from velkdriver.compiler.assembler import (
    Abi, AddAbi, AsmSyntaxError, BaseAbi, CommentFlag, NopAbi, SectionFlag,
)

HEADER = bytes.fromhex("00000000010009800000000002000a800000000004000b80")

MNEMONICS = (
    "nop stop mov movi dbg swi sw lw add addi sub subi mul muli sll slli srl srli not and andi "
    "or ori xor xori eq eqi sltu sltiu jal jali jr j blt blti beq beqi bneqi bnqi jeq jeqi jj jji "
    "cse csei jsw wtg gtsi gtg wit witi wnt lop lopi lopd lopid lopt lopit lopq lopiq jmov elw "
    "eclr nlw ctrd ctmov orv wjr caps cap capi capi16 capj capij pth prot fms fmsi fma fmai ply "
    "plyi plyic plyiddr lodiddr frst drst cten ctdis ctsto clrpulse rdriedge rdpulsecnt "
    "slcpulsecntchnl slctrigsrc"
).split()


def words(*values):
    return b"".join(struct.pack("<Q", v) for v in values)


@pytest.fixture
def registry():
    """Restores the process-wide registry after a test that defines classes."""
    saved = dict(Abi.abi_map)
    yield Abi.abi_map
    Abi.abi_map.clear()
    Abi.abi_map.update(saved)


@pytest.fixture(params=["native", "python-lines", "python-compile"])
def assemble(request, monkeypatch):
    """Abi.compile through each of its paths."""
    if request.param == "python-lines":
        # Every class now has a member that is not the module's own, so each
        # line is built and packed through the Python-level protocol.
        original = BaseAbi.__dict__["get_reg_id"]
        monkeypatch.setattr(BaseAbi, "get_reg_id", lambda self, tag: original(self, tag))
    elif request.param == "python-compile":
        class PythonLevel(Abi):
            pass
        return PythonLevel.compile
    return Abi.compile


# ---------------------------------------------------------------------------
# Module objects and registry


def test_registry_and_tables():
    assert list(Abi.abi_map) == ["none", "commentflag", "sectionflag"] + MNEMONICS
    assert len(MNEMONICS) == 95
    assert Abi.abi_map["none"] is BaseAbi
    assert Abi.abi_map["commentflag"] is CommentFlag
    assert Abi.abi_map["sectionflag"] is SectionFlag
    assert Abi.abi_map["orv"] is assembler.OrvAbi
    assert Abi.header_instructions == ["caps 1 %PCD", "caps 2 %PDL", "caps 4 %PAL"]
    assert (Abi.comment_tag, Abi.section_tag) == ("#", ".")
    assert issubclass(Abi, type) and issubclass(AsmSyntaxError, SyntaxError)
    assert type(BaseAbi) is Abi and BaseAbi.__bases__ == (object,)
    assert BaseAbi.__annotations__ == {"mnemonic": str}
    assert assembler.struct.pack and assembler.inspect.signature


@pytest.mark.parametrize("cls, base, attrs", [
    ("NopAbi", "BaseAbi", {"mnemonic": "nop", "abi_count": 1, "bytes_fmt": "iBBBB"}),
    ("SubAbi", "AddAbi", {"op_id": 0x09, "op_code": 0x55, "abi_count": 1}),
    ("SltiuAbi", "AddiAbi", {"op_id": 0x13, "op_code": 0x00}),
    ("JrAbi", "JalAbi", {"abi_count": 3, "bytes_fmt": "iBBBB"}),
    ("JjiAbi", "JaliAbi", {"abi_count": 3, "bytes_fmt": "IHBB"}),
    ("BnqiAbi", "BltiAbi", {"op_id": 0x23, "bytes_fmt": "IHBB"}),
    ("GtsiAbi", "NopAbi", {"abi_count": 2, "bytes_fmt": "BBIHBBHHH", "op_id": 0x3C, "long_id": 0xC0}),
    ("LopdAbi", "LopAbi", {"loop_reg": 1, "bytes_fmt": "iBBBB"}),
    ("LopiqAbi", "LopiAbi", {"loop_reg": 3, "bytes_fmt": "IHBB"}),
    ("CapijAbi", "CapiAbi", {"enable_judg": 1, "bytes_fmt": "HHHBB"}),
    ("CapSetAbi", "NopAbi", {"mnemonic": "caps", "bytes_fmt": "iHBB", "enable_judg": 0}),
    ("FmaAbi", "FmsAbi", {"op_id": 0x43, "abi_count": 1}),
    ("PlyicAbi", "PlyiAbi", {"op_id": 0x46, "abi_count": 2, "bytes_fmt": "IBBBB"}),
    ("LodiDDRAbi", "PlyiDDRAbi", {"op_id": 0x4A, "abi_count": 2, "bytes_fmt": "IHBB"}),
    ("SlcTrigSrcAbi", "NopAbi", {"bytes_fmt": "BBIBB"}),
    ("CommentFlag", "BaseAbi", {"mnemonic": "none", "abi_count": 0}),
])
def test_class_tree_and_attributes(cls, base, attrs):
    c = getattr(assembler, cls)
    assert c.__bases__ == (getattr(assembler, base),)
    for name, value in attrs.items():
        assert getattr(c, name) == value


def test_user_class_registers_under_its_own_key(registry):
    class MyThing(NopAbi):
        pass

    class Inheriting(assembler.MovAbi):  # an inherited mnemonic does not count
        pass

    assert registry["mything"] is MyThing and registry["inheriting"] is Inheriting
    assert Inheriting.mnemonic == "mov"


@pytest.mark.parametrize("mnemonic, key", [("NOP", "nop"), ("Mov", "mov"), ("none", "none")])
def test_duplicate_mnemonic_fails_and_stays_unregistered(registry, mnemonic, key):
    before = dict(registry)
    with pytest.raises(RuntimeError) as e:
        type(BaseAbi)("Again", (NopAbi,), {"mnemonic": mnemonic})
    assert str(e.value) == "重复定义的abi: " + key
    assert registry == before


# ---------------------------------------------------------------------------
# Words of every mnemonic

WORDS = [
    ("nop", [0]),
    ("nop %A1", [0]),
    ("stop", [0xFF00000000000000]),
    ("mov %a1, %a2", [0x0220000100000000]),
    ("movi %A3, -1", [0x01000003FFFFFFFF]),
    ("movi %a8, 1", [0x0100001000000001]),
    ("dbg %a5", [0x0350000000000000]),
    ("swi 7, &3", [0x0400000300000007]),
    ("sw %A2, &3", [0x0520000300000000]),
    ("lw %A2, &300", [0x060000020000012C]),
    ("lw %A2, &0x10", [0x0600000200000010]),
    ("add %A1, %A2, %A3", [0x0923AA0100000000]),
    ("sub %A1, %A2, %A3", [0x0923550100000000]),
    ("mul %A1, %A2, %A3", [0x0B23000100000000]),
    ("sll %A1, %A2, %A3", [0x0D23AA0100000000]),
    ("srl %A1, %A2, %A3", [0x0D23550100000000]),
    ("and %A1, %A2, %A3", [0x1023AA0100000000]),
    ("or %A1, %A2, %A3", [0x1023550100000000]),
    ("xor %A1, %A2, %A3", [0x1023A50100000000]),
    ("eq %A1, %A2, %A3", [0x1223000100000000]),
    ("sltu %A1, %A2, %A3", [0x1423000100000000]),
    ("add %A1, %WA, %WA", [0x09FFAA0100000000]),
    ("addi %A1, %A2, 5", [0x0820AA0100000005]),
    ("subi %A1, %A2, -5", [0x08205501FFFFFFFB]),
    ("muli %A1, %A2, 0x10", [0x0A20000100000010]),
    ("slli %A1, %A1, 2", [0x0C10AA0100000002]),
    ("srli %A1, %A1, 2", [0x0C10550100000002]),
    ("andi %A1, %A2, 0b101", [0x0F20AA0100000005]),
    ("ori %A1, %A2, 0o17", [0x0F2055010000000F]),
    ("xori %A1, %A2, 1_000", [0x0F20A501000003E8]),
    ("eqi %A1, %A2, 9", [0x1120000100000009]),
    ("sltiu %A1, %A2, !E3|!EVTG", [0x132000010000000C]),
    ("not %A1, %A2", [0x0E02AA0100000000]),
    ("jal %A0 %A1", [0x2100000000000000]),
    ("jali $0", [0x2000000300000000]),
    ("jr %A1", [0x2100000100000000, 0, 0]),
    ("j $0", [0x2000000300000000, 0, 0]),
    ("blt %A1, %A2, %A3", [0x2412000300000000]),
    ("blti %A2 0x10 $0", [0x2220000300000010]),
    ("blti %A2 4294967295 $0", [0x22200003FFFFFFFF]),
    ("beq %A1, %A2, %A3", [0x2512000300000000]),
    ("beqi %A2 0x10 $0", [0x2B20000300000010]),
    ("bneqi %A2 0x10 $0", [0x2320000300000010]),
    ("bnqi %A2 0x10 $0", [0x2320000300000010]),
    ("jeq %A3, %A2", [0x2630000200000000]),
    ("jeqi 0x1234, $0", [0x2700000300001234]),
    ("jj %A3, %A2", [0x2630000200000000, 0, 0]),
    ("jji $0", [0x2000000300000000, 0, 0]),
    ("csei 2, $0", [0x2800000200000003]),
    ("jsw %A1", [0x2A10001000000000]),
    ("wtg 5", [0x3000000000000000]),
    ("gtsi 0x1FFFFFFFF,1,2,3,4", [0x3C01FFFFFFFF0001, 0xC000000200030004]),
    ("gtsi 0x1FFFFFFFF 1 100 0 8", [0x3C01FFFFFFFF0001, 0xC000006400000008]),
    ("gtsi 0x100000002,0x1234,0x5678,0x9abc,0xdef0", [0x3C0100000002 << 16 | 0x1234, 0xC00056789ABCDEF0]),
    ("GTSI 0x5, 3, 125, 2, 1", [0x3C00000000050003, 0xC000007D00020001]),
    ("gtg 0x1FFFFFFFF", [0x3D000001FFFFFFFF]),
    ("gtg 0x100000001", [0x3D00000100000001]),
    ("gtg -1", [0x3D000001FFFFFFFF]),
    ("wit 7", [0x3100000000000001]),
    ("witi 0x10", [0x3100000000000010]),
    ("witi -1", [0x31000000FFFFFFFF]),
    ("wnt x", [0x3200000000000000]),
    ("lop %A1 %A2", [0x3401000200000000]),
    ("lopd %A1 %A2", [0x3401000200000000]),
    ("lopt %A1 %A2", [0x3401000200000000]),
    ("lopq %A1 %A2", [0x3401000200000000]),
    ("lopi 10 $0", [0x330000030000000A]),
    ("lopid 10 $0", [0x331000030000000A]),
    ("lopit 10 $0", [0x332000030000000A]),
    ("lopiq 10 $0", [0x333000030000000A]),
    ("jmov %WA", [0x3500000F00000000]),
    ("elw %A2 %A3", [0x3B00000200000000]),
    ("eclr !E15", [0x3A00000000008000]),
    ("eclr !E0|!E3", [0x3A00000000000009]),
    ("eclr !E0|!DRED", [0x3A00000000000001]),
    ("nlw %S0", [0x3600000800000000]),
    ("ctrd %A3 2", [0xB020000300000000]),
    ("ctrd %A15 0x1F", [0xB0F0001700000000]),
    ("ctmov %A1 5", [0xB150000100000000]),
    ("orv %A5", [0x3750000000000000]),
    ("orv %WA", [0x37F0000000000000]),
    ("wjr 1 2", [0x3900000000000000]),
    ("caps 1 %PCD", [0x8009000100000000]),
    ("caps 0x10 %A8", [0x8010001000000000]),
    ("cap 0x5 3", [0x9305000000000000]),
    ("cap 0x5 0x13", [0x9305000000000000]),
    ("cap 0x5 -1", [0x9F05000000000000]),
    ("capj 0x5 3", [0x9305000000000000]),
    ("capi 0b00000001 250 25 0 0b0111", [0xB70100FA00190000]),
    ("capi 0b00000011 512 0 600 0b1111", [0xBF03020000000258]),
    ("capi 0xFF 65535 65535 65535 0xF", [0xBFFFFFFFFFFFFFFF]),
    ("capij 0b00000011 100 200 300 0b0101", [0xB503006400C8012C]),
    ("capi16 0x1234 100 200 300 5", [0xB51234000643212C]),
    ("capi16 0x1FFFF 1023 1023 1023 15", [0xBFFFFF003FFFFFFF]),
    ("capi16 1 1024 1025 1026 16", [0xB000010000000402]),
    ("pth 0x1 16384", [0x8301000000000000, 0xC000000000004000]),
    ("pth 0x3 -1", [0x83030000FFFFFFFF, 0xC0000000FFFFFFFF]),
    ("pth 0x80 0x123456789", [0x8380000000000001, 0xC000000023456789]),
    ("pth 0x1 0x1234567890abcdef01", [0x8301000034567890, 0xC0000000ABCDEF01]),
    ("prot 0xff 32768 -16384", [0x84FF000000008000, 0xC0000000FFFFC000]),
    ("fmsi 0b1 100 200", [0x4000000000000064, 0xC0000001000000C8]),
    ("Fmai 0x80000001 1 2", [0x4200800000000001, 0xC000000100000002]),
    ("fmsi 0x1FFFFFFFF 1 2", [0x4000FFFF00000001, 0xC000FFFF00000002]),
    ("fmsi -1 1 2", [0x4000FFFF00000001, 0xC000FFFF00000002]),
    ("plyi 1 0x1234 5 0x7FFF 3 100 200", [0x4501123400000064, 0xC07FFF03000500C8]),
    ("plyic 2 16 4 32767 0 1073741824 0", [0x4602001040000000, 0xC07FFF0000040000]),
    # The phase keeps to its 16 bits: the length is never changed by it.
    ("plyi 0 0 5 0 0 0 65536", [0x4500000000000000, 0xC000000000050000]),
    ("plyi 0 0 5 0 0 0 -1", [0x4500000000000000, 0xC00000000005FFFF]),
    ("plyiddr 0x100, 0x20, 0x1234, 7, 1, 2, 1", [0x4A12800600000100, 0xF034002000000007]),
    ("plyiddr 0,0,0x12345,0,3,7,2", [0x4A23000F00000000, 0xF045000000000000]),
    ("lodiddr 0x100, 0x20, 1, 3", [0x4A00400300000100, 0xF001002000000000]),
    ("frst 5", [0x4800000000000000]),
    ("drst", [0x49000000FFFFFFFF]),
    ("cten 0x05", [0x3E00000000000005]),
    ("ctdis 0xfff", [0x3F00000000000FFF]),
    ("ctsto 19", [0xB130000000000000]),
    ("ctsto -1", [0xB1F0000000000000]),
    ("clrpulse", [0xAF00000000000000]),
    ("rdriedge x", [0xB000000000000000]),
    ("rdpulsecnt", [0xB100000000000000]),
    ("slcpulsecntchnl 3", [0xB200000000000003]),
    ("slctrigsrc 5 1", [0xB300000000000105]),
    ("none 1 2", []),
]


@pytest.mark.parametrize("line, expected", WORDS, ids=[w[0] for w in WORDS])
def test_words(assemble, line, expected):
    assert assemble(line) == HEADER + words(*expected)


def test_whole_table_is_identical_on_every_path(monkeypatch):
    program = "\n".join(line for line, _ in WORDS)
    expected = HEADER + b"".join(words(*w) for _, w in WORDS)
    assert Abi.compile(program) == expected
    native_symbols = dict(Abi.jump_symbol)

    class PythonLevel(Abi):
        pass

    assert PythonLevel.compile(program) == expected
    assert Abi.jump_symbol == native_symbols
    original = BaseAbi.__dict__["get_real_value"]
    monkeypatch.setattr(BaseAbi, "get_real_value", lambda self, tag: original(self, tag))
    assert Abi.compile(program) == expected
    assert Abi.jump_symbol == native_symbols


# ---------------------------------------------------------------------------
# Errors


def usage(prefix, hint):
    return (AsmSyntaxError, f"in line 3: {prefix} \n{hint}")


def packing(prefix, text):
    return (AsmSyntaxError, f"in line 3: {prefix} {text}")


def struct_text(fmt, value):
    """The packing facility's own wording, which varies between interpreter versions."""
    try:
        struct.pack(fmt, value)
    except struct.error as e:
        return str(e)
    raise AssertionError(f"{value} fits {fmt}")


UBYTE = struct_text("<B", 256)
USHORT = struct_text("<H", 65536)
UINT = struct_text("<I", 2**32)
SINT = struct_text("<i", 2**31)
RANGE = struct_text("<I", -1)
NIBBLE = "4-bit register field requires 0 <= number <= 15"

ERRORS = [
    # operand count, while the line is read
    ("mov %A0", usage("mov %A0", "mov [target], [src]")),
    ("addi", usage("addi ", "addi [target], [src], [value]")),
    ("jr", usage("jr ", "jr [reg]")),
    ("gtsi 0x1,1,2", usage("gtsi 0x1, 1, 2", "gtsi [ch_choose], [shot_num], [period], [delay], [trig_width]")),
    ("capi 1 2 3 4", usage("capi 1, 2, 3, 4", "capi [chnl], [delay], [cap_len], [ply_len], [mode]")),
    ("lodiddr 1 2 3", usage("lodiddr 1, 2, 3", "lodiddr [addr], [last_page], [times], [fifo]")),
    ("slctrigsrc 5", usage("slctrigsrc 5", "slctrigsrc [src], [mode]")),
    ("fma", usage("fma ", "fma [dds_id]")),
    ("cse", usage("cse ", "cse [reg]")),
    # refusing classes
    ("cse %A0", (RuntimeError, "No active exception to reraise")),
    ("fms 1", (RuntimeError, "No active exception to reraise")),
    ("ply", (RuntimeError, "No active exception to reraise")),
    # unknown mnemonic
    ("foo 1,2", (AsmSyntaxError, "in line 3: foo 1,2 \nfoo con`t be found")),
    ("\tnop", (AsmSyntaxError, "in line 3: \tnop \n\tnop con`t be found")),
    # registers, values, events, cache and jump addresses
    ("caps 1 %pcd", (AsmSyntaxError, "in line 3: caps 1, %pcd \nreg %pcd con`t be found")),
    ("mov %A0, %a16", (AsmSyntaxError, "in line 3: mov %A0, %a16 \nreg %A16 con`t be found")),
    ("elw %a4", (AsmSyntaxError, "in line 3: elw %a4 \nreg %a4 con`t be found")),
    ("movi %A0, 0xZZ", (AsmSyntaxError, "in line 3: movi %A0, 0xZZ \nreg 0xZZ con`t be format")),
    ("movi %A0, 0X1F", (AsmSyntaxError, "in line 3: movi %A0, 0X1F \nreg 0X1F con`t be format")),
    ("witi 1__0", (AsmSyntaxError, "in line 3: witi 1__0 \nreg 1__0 con`t be format")),
    ("witi -0x10", (AsmSyntaxError, "in line 3: witi -0x10 \nreg -0x10 con`t be format")),
    ("witi 1e3", (AsmSyntaxError, "in line 3: witi 1e3 \nreg 1e3 con`t be format")),
    ("eclr 5", (AsmSyntaxError, "in line 3: eclr 5 \nevent 5 con`t be found")),
    ("eclr !E0|E1", (AsmSyntaxError, "in line 3: eclr !E0|E1 \nevent E1 con`t be found")),
    ("eclr !E0|", (AsmSyntaxError, "in line 3: eclr !E0| \nevent  con`t be found")),
    ("witi !e0", (AsmSyntaxError, "in line 3: witi !e0 \nevent !e0 con`t be found")),
    ("witi !E16", (AsmSyntaxError, "in line 3: witi !E16 \nevent !E16 con`t be found")),
    ("lw %A2, 12", (AsmSyntaxError, "in line 3: lw %A2, 12 \ncache addr 12 con`t be format")),
    ("lw %A2, &abc", (AsmSyntaxError, "in line 3: lw %A2, &abc \ncache addr abc con`t be format")),
    ("lw %A2, &", (AsmSyntaxError, "in line 3: lw %A2, & \ncache addr  con`t be format")),
    ("jali loop", (AsmSyntaxError, "in line 3: jali loop \nabi addr loop con`t be format")),
    ("jali .nowhere", (AsmSyntaxError, "in line 3: jali .nowhere \nabi addr .nowhere con`t be format")),
    ("jali $00", (AsmSyntaxError, "in line 3: jali $00 \nabi addr $00 con`t be format")),
    ("jali $+0", (AsmSyntaxError, "in line 3: jali $+0 \nabi addr $+0 con`t be format")),
    ("jali $", (AsmSyntaxError, "in line 3: jali $ \nabi addr $ con`t be format")),
    ("jali $1", (AsmSyntaxError, "in line 3: jali $1 \nabi addr $1 con`t be format")),
    # packing
    ("movi %A3, 2147483648", packing("movi %A3, 2147483648", SINT)),
    ("sw %A2, &300", packing("sw %A2, &300", UBYTE)),
    ("caps 65536 %A0", packing("caps 65536, %A0", USHORT)),
    ("cten -1", packing("cten -1", RANGE)),
    ("blti %A0 -1 $0", packing("blti %A0, -1, $0", RANGE)),
    ("mov %A0, %A8", packing("mov %A0, %A8", UBYTE)),
    ("jsw %A8", packing("jsw %A8", UBYTE)),
    ("orv %A8", packing("orv %A8", UBYTE)),
    ("gtsi 0x1,1,65536,0,0", packing("gtsi 0x1, 1, 65536, 0, 0", struct_text(">H", 65536))),
    ("witi 2147483648", packing("witi 2147483648", SINT)),
    ("slctrigsrc 256 0", packing("slctrigsrc 256, 0", UBYTE)),
    ("cap 0x100 0", packing("cap 0x100, 0", UBYTE)),
    ("capi 3 65536 0 0 0", packing("capi 3, 65536, 0, 0, 0", USHORT)),
    ("fmsi 1 -1 0", packing("fmsi 1, -1, 0", RANGE)),
    ("plyi 0 65536 0 0 0 0 0", packing("plyi 0, 65536, 0, 0, 0, 0, 0", UBYTE)),
    ("plyi 0 0 0 -1 0 0 0", packing("plyi 0, 0, 0, -1, 0, 0, 0", UBYTE)),
    ("plyi 0 0 65536 0 0 0 0", packing("plyi 0, 0, 65536, 0, 0, 0, 0", UINT)),
    ("plyi 0 0 -1 0 0 0 5", packing("plyi 0, 0, -1, 0, 0, 0, 5", RANGE)),
    ("nop\njj %A0, %A1\njali $2", (AsmSyntaxError, "in line 5: jali $2 \nabi addr $2 con`t be format")),
    # a register above 15 never carries into its neighbour's four bits
    ("add %A1, %A2, %A8", packing("add %A1, %A2, %A8", NIBBLE)),
    ("blt %A1, %A8, %A3", packing("blt %A1, %A8, %A3", NIBBLE)),
    ("beq %A1, %A15, %A3", packing("beq %A1, %A15, %A3", NIBBLE)),
    # integers read by the constructor
    ("slcpulsecntchnl 0x3", (ValueError, "invalid literal for int() with base 10: '0x3'")),
    ("slctrigsrc 5 0x1", (ValueError, "invalid literal for int() with base 10: '0x1'")),
    ("sectionflag", (IndexError, "tuple index out of range")),
    # labels name one place
    (".a\nnop\n.A", (AsmSyntaxError, "in line 5: .A \nlabel .A is already defined")),
    # error order: every line is read before any word is built
    ("jali .x\nmov %A0", (AsmSyntaxError, "in line 4: mov %A0 \nmov [target], [src]")),
    ("movi %A0, 0xZZ\nmovi %A1, 0xYY", (AsmSyntaxError, "in line 3: movi %A0, 0xZZ \nreg 0xZZ con`t be format")),
    ("plyi 0 0xZZ 0 0 0 0xYY 0", (AsmSyntaxError, "in line 3: plyi 0, 0xZZ, 0, 0, 0, 0xYY, 0 \nreg 0xZZ con`t be format")),
    ("fmsi 0xZZ 0xYY 0", (AsmSyntaxError, "in line 3: fmsi 0xZZ, 0xYY, 0 \nreg 0xYY con`t be format")),
    ("add %A9, %A1, %a2", (AsmSyntaxError, "in line 3: add %A9, %A1, %a2 \nreg %a2 con`t be found")),
    ("lopi 0xZZ .none", (AsmSyntaxError, "in line 3: lopi 0xZZ, .none \nabi addr .none con`t be format")),
]


@pytest.mark.parametrize("program, error", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(assemble, program, error):
    kind, message = error
    with pytest.raises(kind) as e:
        assemble(program)
    assert type(e.value) is kind
    assert str(e.value) == message


def test_errors_keep_their_cause():
    with pytest.raises(AsmSyntaxError) as e:
        Abi.compile("movi %A0, 0xZZ")
    assert isinstance(e.value.__context__, ValueError)
    with pytest.raises(AsmSyntaxError) as e:
        Abi.compile("caps 65536 %A0")
    assert isinstance(e.value.__context__, struct.error)


def test_refusal_ignores_the_exception_being_handled():
    try:
        raise KeyError("outer")
    except KeyError:
        with pytest.raises(RuntimeError, match="No active exception to reraise"):
            Abi.compile("ply")


# ---------------------------------------------------------------------------
# Program layout: lines, tokens, labels, addresses


@pytest.mark.parametrize("program, expected", [
    ("", b""),
    ("nop\r\nstop\r\n", words(0, 0xFF00000000000000)),
    ("st\rop", words(0xFF00000000000000)),
    ("\n   \n,, ,\n# nop\n#\n", b""),
    ("mov %A0,%A1\nmov %A0 %A1\nmov , %A0 ,, %A1", words(*[0x0210000000000000] * 3)),
    ("NOP\nNop # done", words(0, 0)),
    ("commentflag 1 2\nnone\nnop", words(0)),
])
def test_layout(assemble, program, expected):
    assert assemble(program) == HEADER + expected


@pytest.mark.parametrize("program, symbols", [
    ("", {"$0": 0, "$1": 1, "$2": 2}),
    ("# c\nnop\n.Loop\nplyi 0 0 0 0 0 0 0\n.end\n.End2",
     {"$3": 3, "$4": 4, ".loop": 4, "$6": 6, ".end": 6, ".end2": 6}),
    ("none\njr %A0\nsectionflag x y\nnop", {"$3": 3, "$6": 6, "x": 6}),
])
def test_jump_symbol_holds_this_program_only(assemble, program, symbols):
    Abi.jump_symbol["stale"] = 99
    assemble(program)
    assert Abi.jump_symbol == {"$0": 0, "$1": 1, "$2": 2, **symbols}


class Refusing(dict):
    """A symbol table that keeps addresses but refuses labels."""

    def __setitem__(self, key, value):
        if key.startswith("$"):
            super().__setitem__(key, value)


def test_a_dict_subclass_symbol_table_is_used_as_it_behaves(assemble, monkeypatch):
    program = ".Loop\nnop\njali .loop"
    assert assemble(program) == HEADER + words(0, 0x2000000300000000)
    monkeypatch.setattr(Abi, "jump_symbol", Refusing())
    with pytest.raises(AsmSyntaxError, match="loop"):
        assemble(program)
    assert ".loop" not in Abi.jump_symbol and Abi.jump_symbol["$3"] == 3


@pytest.mark.parametrize("program, expected", [
    # labels resolve before and after their line, in any case
    ("jali .LOOP\nnop\n.Loop\njali .loop", words(0x2000000500000000, 0, 0x2000000500000000)),
    # a label on the last line lies just past the last word
    ("jali .end\njr %A0\n.end", words(0x2000000700000000, 0x2100000000000000, 0, 0)),
    # program addresses count from the first line, in words
    ("plyi 0 0 0 0 0 0 0\nlopi 1 $2\njali $0", words(0x4500000000000000, 0xC000000000000000,
                                                     0x3300000500000001, 0x2000000300000000)),
])
def test_labels_and_program_addresses(assemble, program, expected):
    assert assemble(program) == HEADER + expected


def test_label_from_an_earlier_program_does_not_resolve():
    Abi.compile(".old\nnop")
    with pytest.raises(AsmSyntaxError, match="abi addr .old con`t be format"):
        Abi.compile("jali .old")


def test_program_must_be_text():
    with pytest.raises(TypeError):
        Abi.compile(None)
    assert Abi.add_header("nop") == "caps 1 %PCD\ncaps 2 %PDL\ncaps 4 %PAL\nnop"


# ---------------------------------------------------------------------------
# Instruction objects


def test_instruction_object_protocol():
    add = Abi.parse("ADD %A1,, %A2 %A3 # seq", 7)
    assert type(add) is AddAbi
    assert add.abi_param == ("%A1", "%A2", "%A3", "#", "seq")
    assert (add.line_num, add.target, add.src_a, add.src_b) == (7, "%A1", "%A2", "%A3")
    assert len(add) == 1 and add.raw == list(add) == [0, 1, 0xAA, 0x23, 0x09]
    assert bytes(add) == words(0x0923AA0100000000)
    assert add.reg_symbol["%A8"] == 16 and add.event_symbol["!EVTG"] == 4
    other = Abi.parse("nop")
    assert other.reg_symbol is not add.reg_symbol and other.line_num == 0

    base = BaseAbi()
    assert (len(base), base.raw, list(base), bytes(base), base.line_num) == (0, [], [], b"", -1)
    assert type(Abi.parse(" # x", 1)) is CommentFlag and type(Abi.parse("", 1)) is CommentFlag
    label = Abi.parse(".Here there", 2)
    assert type(label) is SectionFlag and (label.flag, label.idx) == (".Here", -1)

    mov = Abi.parse("mov %a1 %a2")
    assert (mov.target, mov.src, mov.abi_param) == ("%A1", "%A2", ("%a1", "%a2"))
    ddr = Abi.parse("lodiddr 1 2 3 4")
    assert (ddr.delay, ddr.mode, ddr.is_load, ddr.has_load, ddr.fifo) == ("0", "0b0", "0b1", "0", "4")
    assert Abi.parse("slctrigsrc 5 1").trigin_mask == 5
    assert Abi.parse("gtsi 1 2 3 4 5").num == "2"
    assert Abi.parse("blt %A1 %A2 %A3").c == "%A3"


@pytest.mark.parametrize("method, operand, value", [
    ("get_reg_id", "%A8", 16),
    ("get_reg_id", "%WA", 15),
    ("get_reg_id", "%S0", 8),
    ("get_real_value", "0x1f", 31),
    ("get_real_value", "0b101", 5),
    ("get_real_value", "0o17", 15),
    ("get_real_value", "+12", 12),
    ("get_real_value", "007", 7),
    ("get_real_value", "0x_ff", 255),
    ("get_real_value", "!E3|!EVTG", 12),
    ("get_event_id", "!E15 | !E0", 32769),
    ("get_cache_addr", "&-1", -1),
    ("get_cache_addr", "&0b11", 3),
])
def test_resolvers(method, operand, value):
    assert getattr(Abi.parse("nop", 3), method)(operand) == value


# ---------------------------------------------------------------------------
# User-defined classes and overrides


def test_user_classes_assemble_like_built_in_ones(registry):
    class PairAbi(NopAbi):
        mnemonic = "pair"
        abi_count = 2

        def _init(self, first, second, *args, **kwargs):
            self.first, self.second = first, second

        def _raw(self):
            return [self.get_real_value(self.first), 0, 0, 0, 0x77,
                    self.get_abi_addr(self.second), 0, 0, 0, 0x78]

    class LoudMov(assembler.MovAbi):
        mnemonic = "loudmov"

        def get_reg_id(self, reg_tag):
            return 7

    program = "pair 5 .there\nloudmov %A0 %nothing\n.there\nnop"
    assert Abi.compile(program) == HEADER + words(0x7700000000000005, 0x7800000000000006,
                                                  0x0270000700000000, 0)
    with pytest.raises(AsmSyntaxError) as e:
        Abi.compile("nop\npair 5")
    assert str(e.value) == "in line 4: pair 5 \npair [first], [second]"


def test_changes_to_built_in_classes_are_honoured(monkeypatch):
    program = "add %A1, %A2, %A3\nsub %A1, %A2, %A3\nnop"
    native = Abi.compile(program)
    monkeypatch.setattr(AddAbi, "op_code", 0x11)
    assert Abi.compile(program) == HEADER + words(0x092311_0100000000, 0x0923550100000000, 0)
    monkeypatch.setattr(NopAbi, "_raw", lambda self: [1, 0, 0, 0, 0])
    assert Abi.compile("nop\nsub %A1, %A2, %A3")[24:] == words(1, 0x0923550100000000)
    monkeypatch.undo()
    assert Abi.compile(program) == native


def test_an_extending_instruction_packs_what_its_base_packs_now(assemble, monkeypatch):
    # jr packs jal's words through super(), then zero words
    monkeypatch.setattr(assembler.JalAbi, "_raw", lambda self: [9, 0, 0, 0, 0x21])
    assert assemble("jr %A1") == HEADER + words(0x2100000000000009, 0, 0)
    # and with no _raw left after it along the MRO, super() finds none
    for cls in (assembler.JalAbi, NopAbi, BaseAbi):
        monkeypatch.delattr(cls, "_raw")
    with pytest.raises(AttributeError, match="'super' object has no attribute '_raw'"):
        assemble("jr %A1")


def test_changes_made_while_a_program_assembles_are_honoured(registry, monkeypatch):
    class Mutate(NopAbi):
        mnemonic = "mutate"

        def _init(self, *args, **kwargs):
            monkeypatch.setattr(AddAbi, "op_code", 0x11)
            Abi.jump_symbol[".late"] = 9

    program = "add %A1, %A2, %A3\njali .late\nmutate\nadd %A1, %A2, %A3"
    expected = HEADER + words(0x092311_0100000000, 0x2000000900000000, 0, 0x092311_0100000000)
    assert Abi.compile(program) == expected


def test_the_stream_is_what_the_objects_pack_whatever_size_they_report(registry):
    class Claims(NopAbi):
        mnemonic = "claims"
        abi_count = 2**50  # words it says it takes, not what it packs

        def __bytes__(self):
            return b"\x01" * 8

    assert Abi.compile("claims\nnop") == HEADER + b"\x01" * 8 + words(0)


class Patching(dict):
    """A symbol table whose lookups change an instruction class."""

    def __contains__(self, key):
        AddAbi.op_code = 0x11
        return super().__contains__(key)


def test_code_run_while_a_line_packs_is_seen_by_the_lines_after_it(assemble, monkeypatch):
    monkeypatch.setattr(AddAbi, "op_code", AddAbi.op_code)  # restored afterwards
    monkeypatch.setattr(Abi, "jump_symbol", Patching())
    # the label's lookup in the second pass changes `add` between its two lines
    program = "add %A1, %A2, %A3\njali .x\nadd %A1, %A2, %A3\n.x"
    assert assemble(program) == HEADER + words(0x0923AA0100000000, 0x2000000600000000,
                                               0x0923110100000000)
