"""Fixtures shared by the test modules: the optional waveforms package, a
fresh interpreter for import-time behaviour, configuration tables restored
after a test, and the usual host kernel and recording channel."""
import os
import subprocess
import sys
import textwrap

import pytest

try:
    import waveforms
except ImportError:  # optional: envelopes are then numpy arrays only
    waveforms = None


@pytest.fixture
def wf():
    """The optional waveforms package; a test that takes it is skipped without it."""
    if waveforms is None:
        pytest.skip("the optional waveforms package is not installed")
    return waveforms


@pytest.fixture
def installed_wf():
    """The waveforms package, or None when it is not installed."""
    return waveforms


@pytest.fixture
def run_python():
    """run_python(script) runs the (dedented) script in a fresh interpreter on
    this test run's import path and returns what it printed; the test fails
    with the script's stderr when it does not exit cleanly."""
    def run(script):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                                capture_output=True, text=True, env=env)
        assert result.returncode == 0, result.stderr
        return result.stdout
    return run


def _restored(table):
    saved = dict(table)
    yield table
    table.clear()
    table.update(saved)


@pytest.fixture
def ir_config():
    """The IR module's global_config, restored after the test."""
    from velkdriver.orvane import _ir
    yield from _restored(_ir.global_config)


@pytest.fixture
def cadrel_config():
    """The command module's global_config, restored after the test."""
    from velkdriver.compiler import cadrel
    yield from _restored(cadrel.global_config)


@pytest.fixture
def k():
    """A host kernel at the instrument's 4 ns base clock."""
    from velkdriver.orvane.kernel import Kernel
    return Kernel(compile_params={"base_clock": 4e-9})


@pytest.fixture
def ch():
    """A fresh recording channel."""
    from velkdriver.compiler.tessel import InsChannel
    return InsChannel()
