"""Family membership over one walk follows ABC registrations made during it.

The core keeps isinstance() answers per type for a walk; a class registered
with an abstract base class while the walk runs (by the code that feeds it, or
by code that isinstance() itself runs) must be seen from the next item on, as
a Python statement of the walk sees it.
"""
import abc

import pytest

from velkdriver import _testcore


def fresh_classes():
    class Late(abc.ABC):
        pass

    class Other(abc.ABC):
        pass

    class Plain:
        pass

    return Late, Other, Plain


def registering(items, when, register):
    """The items, with register() called before the item at position `when`."""
    for i, x in enumerate(items):
        if i == when:
            register()
        yield x


def walk_members(items, base):
    return _testcore.members(items, base)


def walk_bits(items, base):
    return _testcore.member_bits(items, (int, base, str))


@pytest.mark.parametrize("walk, member", [
    (walk_members, lambda found: found),
    (walk_bits, lambda found: 2 if found else 0),
])
@pytest.mark.parametrize("register_with", ["base", "sub-ABC"])
def test_registration_between_items(walk, member, register_with):
    Late, _, Plain = fresh_classes()

    class SubLate(Late):
        pass

    target = Late if register_with == "base" else SubLate
    items = [Plain(), Plain(), None, Plain()]
    got = walk(registering(items, 2, lambda: target.register(Plain)), Late)
    assert got == [member(False), member(False), member(False), member(True)]


def test_registration_made_by_isinstance_itself():
    # The first family's own check registers the item's class with the
    # second: the second family's answer for that class changes after it.
    Late, _, Plain = fresh_classes()

    class Hook(type):
        def __instancecheck__(cls, obj):
            Late.register(Plain)
            return False

    class Hooked(metaclass=Hook):
        pass

    items = [Plain(), Plain()]
    assert _testcore.member_bits(items, (Late, Hooked, str)) == [0, 1]
    assert [(isinstance(x, Late), isinstance(x, Hooked)) for x in items] == [(True, False)] * 2


def test_unrelated_registration_keeps_answers_right():
    Late, Other, Plain = fresh_classes()
    items = [Plain(), Plain(), Plain()]
    got = _testcore.members(registering(items, 1, lambda: Other.register(Plain)), Late)
    assert got == [False, False, False]


@pytest.mark.parametrize("walk, member", [
    (walk_members, lambda found: found),
    (walk_bits, lambda found: 2 if found else 0),
])
@pytest.mark.parametrize("change", ["drop the base", "gain the base", "gain a __class__"])
def test_new_bases_between_items(walk, member, change):
    # Code that runs between two items assigns a class's __bases__: its
    # instances answer from then on as their new MRO says.
    class Base:
        pass

    class Other:
        pass

    class Disguised:
        __class__ = property(lambda self: Base)

    class Sub(Base if change == "drop the base" else Other):
        pass

    new_bases = {"drop the base": (Other,), "gain the base": (Base,), "gain a __class__": (Disguised,)}
    items = [Sub(), Sub(), Sub()]
    got = walk(registering(items, 1, lambda: setattr(Sub, "__bases__", new_bases[change])), Base)
    before = change == "drop the base"
    assert got == [member(before), member(not before), member(not before)]


def _own_class(self, name):
    if name == "__class__" and object.__getattribute__(self, "disguised"):
        return _Base
    return object.__getattribute__(self, name)


class _Base:
    pass


@pytest.mark.parametrize("walk, member", [
    (walk_members, lambda found: found),
    (walk_bits, lambda found: 2 if found else 0),
])
@pytest.mark.parametrize("when", ["from the start", "given between items"])
def test_instances_that_answer_their_class_through_their_own_lookup(walk, member, when):
    # isinstance() reads obj.__class__ through the attribute protocol: a
    # __getattribute__ of the class may answer it per instance, so no answer
    # is kept for the type.
    class Item:
        def __init__(self, disguised):
            self.disguised = disguised

    if when == "from the start":
        Item.__getattribute__ = _own_class
    items = [Item(False), Item(False), Item(True), Item(False)]
    give = (lambda: None) if when == "from the start" else (lambda: setattr(Item, "__getattribute__", _own_class))
    got = walk(registering(items, 1, give), _Base)
    assert got == [member(x.disguised) for x in items] == [member(isinstance(x, _Base)) for x in items]
