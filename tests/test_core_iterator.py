"""The core's iterator type against a real generator on the running
interpreter: what throw() does before the first step and at a yield, the
StopIteration rule, and what a thrown exception is chained to.  The rules
differ between interpreter versions (a StopIteration thrown into a generator
that has not started becomes a RuntimeError up to 3.11 and comes out as it is
from 3.12), so the expectations are always taken from a generator here."""
import pytest

from test_core import countdown_py
from velkdriver import _testcore
from velkdriver.orvane._ir import IRPlaceholder
from velkdriver.orvane._simulator import FakeVELKCCore
from velkdriver.orvane.kernel import Kernel


class Stop(StopIteration):
    pass


def described(error):
    """What a caller can see of an error: its kind and text, and those of its
    cause and context."""
    def one(e):
        return None if e is None else (type(e).__name__, e.args)
    return (one(error), one(error.__cause__), error.__context__ is error.__cause__,
            one(error.__context__), error.__suppress_context__)


def outcome(step):
    try:
        return ("value", step())
    except BaseException as e:  # noqa: BLE001 - the outcome is what is compared
        return described(e)


def after(it):
    """The iterator's state afterwards: what the next pull gives."""
    return outcome(lambda: next(it))


THROWN = {
    "StopIteration class": lambda: StopIteration,
    "StopIteration with a value": lambda: StopIteration("value"),
    "StopIteration subclass": lambda: Stop(),
    "another error": lambda: KeyError("k"),
    "ValueError (handled at a yield)": lambda: ValueError("v"),
}


@pytest.mark.parametrize("pulls", [0, 1], ids=["before the first step", "at a yield"])
@pytest.mark.parametrize("name", list(THROWN))
def test_throw_follows_the_generator_rules(name, pulls):
    def run(it):
        for _ in range(pulls):
            next(it)
        return outcome(lambda: it.throw(THROWN[name]())), after(it)

    assert run(_testcore.countdown(3)) == run(countdown_py(3))


@pytest.mark.parametrize("pulls", [0, 1, 4], ids=["new", "suspended", "finished"])
def test_a_thrown_exception_is_not_chained_to_one_being_handled(pulls):
    def run(it):
        for _ in range(pulls):
            next(it, None)
        try:
            raise IndexError("being handled")
        except IndexError:
            return outcome(lambda: it.throw(KeyError("thrown")))

    assert run(_testcore.countdown(3)) == run(countdown_py(3))


class Halting:
    """A sent value whose use stops with StopIteration inside the step."""

    def __index__(self):
        raise StopIteration("inside")

    def __le__(self, other):
        raise StopIteration("inside")


def test_a_stop_iteration_raised_inside_a_step_becomes_a_runtime_error():
    def run(it):
        next(it)
        return outcome(lambda: it.send(Halting())), after(it)

    assert run(_testcore.countdown(3)) == run(countdown_py(3))


def _generator_run():
    """The simulator's run as a generator of the same shape: its checks come
    after the first step has begun."""
    yield from ()


@pytest.mark.parametrize("name", [n for n in THROWN if "handled" not in n])
def test_the_simulator_run_throws_like_a_generator_before_its_first_step(name, capsys):
    core = FakeVELKCCore(None)
    core.reset([IRPlaceholder(kernel=Kernel())])
    run = core.run()
    expected = outcome(lambda: _generator_run().throw(THROWN[name]()))
    assert outcome(lambda: run.throw(THROWN[name]())) == expected
    assert after(run)[0] == ("StopIteration", ())
    assert capsys.readouterr().out == ""  # nothing ran: no error line
