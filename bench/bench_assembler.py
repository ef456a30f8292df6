"""Assembles a 100,000-line program that uses every mnemonic that assembles,
labels and program addresses; reports lines per second for the native path
of Abi.compile and for the Python-level protocol (the path that user-defined
instruction classes take).

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_assembler.py
"""
import time

N = 100_000

# One line per mnemonic; "{L}" is the block's label, "{P}" a program address
# inside the block.
BLOCK = """\
nop
stop
mov %A1, %A2
movi %A3, -1
dbg %A5
swi 7, &3
sw %A2, &3
lw %A2, &300
add %A1, %A2, %A3
addi %A1, %A2, 5
sub %A1, %A2, %A3
subi %A1, %A2, -5
mul %A1, %A2, %A3
muli %A1, %A2, 0x10
sll %A1, %A2, %A3
slli %A1, %A1, 2
srl %A1, %A2, %A3
srli %A1, %A1, 2
not %A1, %A2
and %A1, %A2, %A3
andi %A1, %A2, 0b101
or %A1, %A2, %A3
ori %A1, %A2, 0o17
xor %A1, %A2, %A3
xori %A1, %A2, 1_000
eq %A1, %A2, %A3
eqi %A1, %A2, 9
sltu %A1, %A2, %A3
sltiu %A1, %A2, 9
jal %A4
jali {L}
jr %A1
j {P}
blt %A1, %A2, %A3
blti %A2, 0x10, {P}
beq %A1, %A2, %A3
beqi %A2, !E3|!EVTG, {L}
bneqi %A2, 0x10, {P}
bnqi %A2, 0x10, {L}
jeq %A3, %A2
jeqi 0x1234, {P}
jj %A3, %A2
jji {L}
csei 2, {P}
jsw %A1
wtg
gtsi 0x1FFFFFFFF,1,100,0,8
gtg 0x1FFFFFFFF
wit
witi 100
wnt
lop %A1, %A2
lopi 10, {L}
lopd %A1, %A2
lopid 10, {P}
lopt %A1, %A2
lopit 10, {L}
lopq %A1, %A2
lopiq 10, {P}
jmov %WA
elw %A2
eclr !E0|!E3
nlw %S0
ctrd %A3, 2
ctmov %A1, 5
orv %A5
wjr
caps 0x10, %A8
cap 0x5, 3
capi 0b00000011, 100, 200, 300, 0b0101
capi16 0x1234, 100, 200, 300, 5
capj 0x5, 3
capij 3, 100, 200, 300, 5
pth 0x1, -5
prot 0x3, 16384, -16384
fmsi 0b1, 100, 200
Fmai 0x80000001, 1, 2
plyi 1, 0x1234, 5, 0x7FFF, 3, 100, 200
plyic 2, 16, 4, 32767, 0, 1073741824, 0
plyiddr 0x100, 0x20, 0x1234, 7, 1, 2, 1
lodiddr 0x100, 0x20, 1, 3
frst
drst
cten 0x05
ctdis 0xfff
ctsto 3
clrpulse
rdriedge
rdpulsecnt
slcpulsecntchnl 3
slctrigsrc 5, 1
"""

WORDS = {"jr": 3, "j": 3, "jj": 3, "jji": 3, "gtsi": 2, "pth": 2, "prot": 2, "fmsi": 2,
         "fmai": 2, "plyi": 2, "plyic": 2, "plyiddr": 2, "lodiddr": 2}


def program(n_lines):
    body = BLOCK.splitlines()
    block_words = sum(WORDS.get(line.split()[0].lower(), 1) for line in body)
    lines, block = [], 0
    while len(lines) < n_lines:
        lines.append(f".L{block}")
        # Jumps reach the first hundred blocks (a word address has 16 bits).
        early = block % 100
        text = BLOCK.format(L=f".l{early}", P=f"${early * block_words + 30}")
        # Some lines carry the address comment that the translator writes.
        lines.extend(f"{line} # seq idx tag {i}" if i % 3 == 0 else line
                     for i, line in enumerate(text.splitlines()))
        lines.append("# a comment line")
        block += 1
    return "\n".join(lines[:n_lines])


def rate(compile_, text, runs):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        compile_(text)
        best = min(best, time.perf_counter() - t0)
    return N / best


def main():
    from velkdriver.compiler.assembler import Abi

    class PythonLevel(Abi):
        """A metaclass of its own: its compile reads every line through parse,
        builds an instruction object per line and packs it with bytes()."""

    text = program(N)
    assert Abi.compile(text) == PythonLevel.compile(text)
    native = rate(Abi.compile, text, 10)
    python = rate(PythonLevel.compile, text, 3)
    print(f"native path:       {native:12,.0f} lines/s")
    print(f"Python-level path: {python:12,.0f} lines/s")


if __name__ == "__main__":
    main()
