"""The project files a developer meets first: the README's development set-up
installs what the build itself requires, and the example program does what
its comments say."""
import contextlib
import importlib.util
import io
import pathlib
import re
import shlex

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _build_requires():
    text = (ROOT / "pyproject.toml").read_text()
    block = re.search(r"^\[build-system\]\s*\nrequires = \[(.*?)\]", text, re.M | re.S).group(1)
    return re.findall(r'"([^"]+)"', block)


def test_the_development_install_brings_what_tools_dev_build_needs():
    readme = (ROOT / "README.md").read_text()
    development = readme[readme.index("## Development"):]
    command = next(line for line in development.splitlines() if "pip install" in line)
    words = shlex.split(command)
    wanted = set(words[words.index("install") + 1:])
    pybind11 = next(r for r in _build_requires() if r.startswith("pybind11"))
    assert {pybind11, "cmake", "ninja"} <= wanted
    assert "pybind11" in (ROOT / "tools" / "dev-build").read_text()


def test_the_example_captures_on_the_channels_it_names():
    spec = importlib.util.spec_from_file_location("example_main", ROOT / "examples" / "main.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        example.ir_path()
    masks = re.findall(r"^capi 0b([01]{8}) ", out.getvalue(), re.M)
    assert masks == ["00000011"]  # readout channels 0 and 1
