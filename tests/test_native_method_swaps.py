"""A class that binds one of its native methods under another's name.

The native walks do the work of their own methods themselves, and call
whatever else the name reads.  A native method bound under another name is
"whatever else": it runs as the call `self.name(...)` would run it, the same
as when a Python function forwards to it.
"""
import contextlib
import io

import numpy as np
import pytest

from velkdriver.compiler.cadrel import Assembler, QInsEnd, QInsPlayZero
from velkdriver.compiler.tessel import InsChannel, InsLoop, InstructionQ
from velkdriver.orvane._ir import IRArbWaveform, IRLoop, IRPlaceholder, IRPlayDDRImm, IRWaitTrig
from velkdriver.orvane._simulator import FakeVELKCCore, WaveTimingSimulator, WaveTimingWrapper
from velkdriver.orvane.kernel import Kernel


def outcome(run):
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            result = run()
    except Exception as e:  # noqa: BLE001 - compared like any result
        result = (type(e), str(e))
    return result, out.getvalue()


def load(asm_class):
    asm = asm_class()
    asm.set_chnl_cmdq(3, [QInsPlayZero(tag="z", width=1e-8), QInsEnd(tag="e")])
    return [c.tag for c in asm.drive_cmdq[3]]


def compile_loop(loop_class):
    ch = InsChannel()
    body = loop_class.from_channel(ch)
    ch._append_ins(body)
    body.play_zero(1e-8).tag = "inner"
    return [getattr(c, "tag", None) for c in ch.compile()]


def map_in_body(channel_class):
    ch = channel_class()
    return InsLoop.from_channel(ch)._map_var("x"), dict(ch.symbol_set)


def simulate(core_class):
    mark = IRPlaceholder()
    sim = WaveTimingSimulator(Kernel([mark, IRWaitTrig(), IRPlayDDRImm(IRArbWaveform("w", np.arange(5.0))),
                                      IRLoop(3, mark)]))
    sim.velkc = core_class(sim)
    sim.analyze()
    sim.velkc.trig(20, 4)
    return WaveTimingWrapper(sim.velkc.run())[0:60].tolist()


CASES = {
    "envelope step bound to the split": (load, Assembler, "extract_envelop", Assembler.divide_cmd),
    "split bound to the envelope step": (load, Assembler, "divide_cmd", Assembler.extract_envelop),
    "split bound to the wave link": (load, Assembler, "divide_cmd", Assembler._link_wave),
    "a loop body's compile bound to clear": (compile_loop, InsLoop, "_compile", InstructionQ.clear),
    "a loop body's compile bound to end": (compile_loop, InsLoop, "_compile", InstructionQ.end),
    "the channel's register map bound to clear": (map_in_body, InsChannel, "_map_var", InstructionQ.clear),
    "the channel's register map bound to _append_ins": (map_in_body, InsChannel, "_map_var",
                                                       InstructionQ._append_ins),
    "the core's event step bound to the jump step": (simulate, FakeVELKCCore, "process_event",
                                                     FakeVELKCCore._process_jump),
    "the core's trigger wait bound to trig": (simulate, FakeVELKCCore, "_time_to_next_trig",
                                              FakeVELKCCore.trig),
}


@pytest.mark.parametrize("case", list(CASES))
def test_another_native_method_under_the_name_runs_as_a_forwarding_function_would(case):
    run, base, name, method = CASES[case]
    native = type(base.__name__, (base,), {name: method})
    forwarding = type(base.__name__, (base,), {name: lambda self, *args: method(self, *args)})
    assert outcome(lambda: run(native)) == outcome(lambda: run(forwarding))
