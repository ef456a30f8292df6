"""Constructs and renders 100,000 IRs; reports the time per IR and the import time.

Run by hand after installing the package (or with PYTHONPATH=<build>/stage):
    python3 bench/bench_ir.py
"""
import subprocess
import sys
import time

N = 100_000


def import_time(prelude=""):
    code = (f"{prelude}import time; t = time.perf_counter(); import velkdriver.orvane._ir; "
            "print(time.perf_counter() - t)")
    runs = [float(subprocess.check_output([sys.executable, "-c", code])) for _ in range(5)]
    return min(runs)


def main():
    import numpy  # noqa: F401  (imported by the module itself; keep it out of the figure)
    from velkdriver.orvane import _ir
    from velkdriver.orvane.kernel import Kernel

    kernel = Kernel(compile_params={"base_clock": 4e-9})
    target = _ir.IRNop(kernel=kernel)
    kernel.instr_target_map[target.tag] = 7
    makers = [
        lambda: _ir.IRMov(3, 1234, kernel=kernel),
        lambda: _ir.IRADD(1, 2, 3, kernel=kernel),
        lambda: _ir.IRWait(1e-6, kernel=kernel),
        lambda: _ir.IRDelay(2e-7, kernel=kernel),
        lambda: _ir.IRJumpImmNormal(target, kernel=kernel),
        lambda: _ir.IRStartCount(["T_1", "T_3"], kernel=kernel),
        lambda: _ir.IRTrigger("S2", "FS17", kernel=kernel),
        lambda: _ir.IRNop(kernel=kernel),
    ]
    per = N // len(makers)

    t0 = time.perf_counter()
    irs = [make() for make in makers for _ in range(per)]
    t1 = time.perf_counter()
    lines = [str(ir) for ir in irs]
    t2 = time.perf_counter()
    assert len(lines) == per * len(makers)

    n = len(irs)
    print(f"IRs:        {n}")
    print(f"construct:  {(t1 - t0) * 1e3:8.1f} ms  ({(t1 - t0) / n * 1e6:.2f} us per IR)")
    print(f"render:     {(t2 - t1) * 1e3:8.1f} ms  ({(t2 - t1) / n * 1e6:.2f} us per IR)")
    print(f"import _ir: {import_time() * 1e3:8.1f} ms  (best of 5, numpy included)")
    print(f"import _ir: {import_time('import numpy; ') * 1e3:8.1f} ms  (best of 5, numpy already loaded)")


if __name__ == "__main__":
    main()
