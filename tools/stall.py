"""pytest plugin: the process stalls in native code right after every arming
of an interval timer, as on a machine too busy to run it for a while.

    PYTHONPATH=tools:$PYTHONPATH python3 -m pytest -p stall tests

VELK_STALL_MS sets the stall (5 ms by default).  The stall is one call of
C code that checks no signal (sum over a range), so a timer that expires
during it is answered by the first Python code that runs afterwards: the
caller of setitimer, not the code the timer was armed for.
"""
import os
import signal
import time

import pytest

STALL = float(os.environ.get("VELK_STALL_MS", "5")) / 1000


def _spin_count():
    """A length of range whose sum takes at least STALL seconds here."""
    n = 1 << 16
    while True:
        start = time.perf_counter()
        sum(range(n))
        if time.perf_counter() - start >= STALL:
            return n
        n *= 2


@pytest.hookimpl
def pytest_configure(config):
    if not hasattr(signal, "setitimer") or STALL <= 0:
        return
    count = _spin_count()
    armed = signal.setitimer

    def setitimer(which, seconds, interval=0.0):
        previous = armed(which, seconds, interval)
        if seconds:
            sum(range(count))
        return previous

    signal.setitimer = setitimer
    config.add_cleanup(lambda: setattr(signal, "setitimer", armed))
