"""Compiles one IR program of 20,480 IRs through the whole IR path and reports
where the time goes, per IR.

The program repeats a frame, a placeholder, a wait for trigger whose body holds
a frame reset, a play of 640 samples, a no-op, a capture, a timed wait and a
rotation, then a no-op and a loop back to the placeholder, as often as the
instruction-count limit (20,480, envelope included) allows.  It goes through
`ir_pass` with every rule checker, the four optimizers and `NormalTranslator`,
then through `Abi.compile`.

The split runs the same stages one after the other the way the pass driver
does: checkers, optimizers, the translator (its rendering measured apart as
one native rendering of every IR of the unfolded list; the rest is lifting the
data carriers, unfolding, word addresses, the published maps and writing the
text), and the assembler.

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_translate.py
"""
import time

import numpy as np

from velkdriver.compiler.assembler import Abi
from velkdriver.orvane import _checkers, _ir, _optimizations, _translate
from velkdriver.orvane._trevin import ir_pass
from velkdriver.orvane.kernel import Kernel

LIMIT = 20_480
CHECKERS = [_checkers.OverlapChecker, _checkers.EnvelopeChecker, _checkers.TwoCapiChecker,
            _checkers.PlyChecker, _checkers.DrstChecker, _checkers.CapiChecker,
            _checkers.FmsiChecker, _checkers.IRNumberChecker, _checkers.WaveformChecker,
            _checkers.ProtChecker, _checkers.EmptyWtgChecker]
OPTIMIZERS = [_optimizations.LoopOptimizer, _optimizations.PlyiAmpOptimizer,
              _optimizations.JumpImmOptimizer, _optimizations.PlayDDROptimizer]
REPEATS = 7


def program(kernel):
    kw = {"kernel": kernel}
    envelope = _ir.IREnvelope(0.5 * np.hanning(640), **kw)
    envelope.envelope_slice = slice(0, 640, 1)

    def frame():
        placeholder = _ir.IRPlaceholder(**kw)
        trigger = _ir.IRWaitTrig(**kw)
        trigger.ir_sub = [_ir.IRFrameRst(**kw)]
        return [
            _ir.IRFrame(100e6, 0.0, 0, **kw), placeholder, trigger,
            _ir.IRPlayImm(0, envelope, 0.5, 0, 100e6, 0.0, **kw), _ir.IRNop(**kw),
            _ir.IRCapture([100e6], 1.024e-6, 1e-7, 1.024e-6, **kw), _ir.IRWait(2e-6, **kw),
            _ir.IRProt([100e6], 0.5 + 0.5j, **kw), _ir.IRNop(**kw),
            _ir.IRLoop(10, placeholder, **kw),
        ]

    per_frame = len(frame()) + 1  # the body's frame reset counts too
    repeats = (LIMIT - 1) // per_frame
    irs = [envelope] + [ir for _ in range(repeats) for ir in frame()]
    return irs, repeats, 1 + repeats * per_frame


def best(run):
    times = []
    for _ in range(REPEATS):
        t = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - t)
    return min(times), result


def stages(kernel):
    """The pass driver's phases one by one, each timed alone."""
    def checkers():
        irs, errors = list(kernel.instruction_list), []
        for cls in CHECKERS:
            irs, found = cls().check_ir(irs)
            errors.extend(found)
        return irs

    def optimizers(irs):
        for cls in OPTIMIZERS:
            irs = cls().optimize_ir(irs)
        return irs

    params = dict(kernel.compile_params)
    t_check, checked = best(checkers)
    t_opt, optimized = best(lambda: optimizers(list(checked)))
    translator = _translate.NormalTranslator()
    t_translate, result = best(lambda: translator.translate_ir(list(optimized), **params, kernel=kernel))
    unfolded = _translate.unfold_ir([ir for ir in optimized if not isinstance(ir, _ir.IREnvelope)])
    t_render, _ = best(lambda: translator.get_longest_len(unfolded))
    t_str, _ = best(lambda: [str(ir) for ir in unfolded])
    t_asm, words = best(lambda: Abi.compile(result[4]))
    return {
        "checkers": t_check,
        "optimizers": t_opt,
        "lifting + unfold + addresses": t_translate - t_render,
        "rendering": t_render,
        "(the same through str())": t_str,
        "assembly": t_asm,
    }, len(unfolded), len(words) // 8


def main():
    kernel = Kernel(compile_params={"base_clock": 4e-9, "da_srate": 8e9})
    irs, repeats, counted = program(kernel)
    kernel.instruction_list = irs
    kernel.pass_params = {"checkers": CHECKERS, "optimizers": OPTIMIZERS,
                          "translate": _translate.NormalTranslator}

    t_pass, result = best(lambda: ir_pass(kernel))
    t_whole, _ = best(lambda: Abi.compile(ir_pass(kernel)[4]))
    split, lines, words = stages(kernel)

    n = counted
    print(f"program:   {n} IRs ({repeats} repeats; {lines} program lines, {words} machine words, "
          f"{len(kernel.errors[-1])} error records)")
    print(f"ir_pass:   {t_pass * 1e3:8.1f} ms  {t_pass / n * 1e6:6.3f} us per IR  (target 1.5)")
    print(f"+ compile: {t_whole * 1e3:8.1f} ms  {t_whole / n * 1e6:6.3f} us per IR  (target 2)")
    print("split (each stage alone, best of %d):" % REPEATS)
    for name, t in split.items():
        print(f"  {name:30s} {t * 1e3:8.1f} ms  {t / n * 1e6:6.3f} us per IR")
    print(f"  {'(rendering target 0.3)':30s}")


if __name__ == "__main__":
    main()
