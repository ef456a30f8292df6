// velk/guard.hpp — checks that let a hot path treat the system's own objects
// natively while Python-level subclasses and patches keep their exact
// behaviour.
//
// A hot path may skip the call protocol for an object only when the object is
// verifiably one of the system's own, unmodified classes.  `ClassGuard`
// remembers what a class's attribute lookups resolved to when the module
// built it; `intact()` (one dictionary probe per watched name) tells whether
// every one of them still resolves, through the class's MRO, to that same
// object.  A caller checks it once per operation and takes the protocol path
// for a class that was patched, and always for subclasses.
#pragma once

#include <velk/core.hpp>

#include <initializer_list>
#include <utility>
#include <vector>

namespace velk {

class VELK_API ClassGuard {
 public:
  ClassGuard() = default;
  ClassGuard(py::handle cls, std::initializer_list<const char*> names);
  ClassGuard(const ClassGuard&) = delete;
  ClassGuard& operator=(const ClassGuard&) = delete;

  // Adds `name` with what it resolves to now (possibly nothing).
  void watch(const char* name);
  // True while every watched name resolves to the object it did.
  bool intact() const;
  PyTypeObject* type() const { return type_; }

 private:
  PyTypeObject* type_ = nullptr;
  // Interned name, original (a strong reference, never released: guards live
  // as long as the process) or null.
  std::vector<std::pair<PyObject*, PyObject*>> entries_;
};

// Whether obj.name, for an instance of t, is `expected` as found along t's
// MRO by the interpreter's own attribute lookup (t keeps the generic
// __getattribute__).  For a data descriptor, nothing in the instance dict
// can shadow it.
VELK_API bool resolves_natively(PyTypeObject* t, PyObject* name, PyObject* expected);

// copy.copy of a plain instance: cls.__new__(cls), then the instance dict's
// entries, in order.  That is what copy.copy does while copy.copy is the
// original, a guard over the copy-protocol names (watch_copy_protocol) is
// intact and copies_plainly(cls) holds.
VELK_API void watch_copy_protocol(ClassGuard& guard);
// Neither copy's dispatch table nor copyreg's
// (either may be null) names cls, and cls has no slot names.  copyreg caches
// a class's slot names in the class's own dict (an empty list for a class
// without slots) the first time one of its instances is copied; only names
// there would change the copy.
VELK_API bool copies_plainly(PyObject* cls, PyObject* copy_dispatch, PyObject* copyreg_table);
// The copy of obj, or null when its instance dict asks for the protocol: it
// is not an exact dict, or holds a key that is not an exact str or a dunder
// name (an instance-level hook, which copy.copy would look up).
VELK_API py::object copy_plain(PyObject* obj);

// getattr(obj, name) where an AttributeError means "absent" (hasattr's rule):
// null for a missing attribute, any other error propagates.
VELK_API py::object getattr_optional(py::handle obj, PyObject* name);

// mapping[key] where a KeyError means "absent": null when the key is missing.
VELK_API py::object item_optional(py::handle mapping, py::handle key);

// The native body that obj.<name>(...) would run with obj as self, or null
// when the call would run anything else: obj's type keeps the generic
// attribute lookup, `name` resolves along its MRO to a native_function
// method (any module's), and the instance dict holds no entry of that name
// (a method comes after it).  A walk that gets its own body back may do the
// body's work itself instead of making the call.
VELK_API Body own_method(py::handle obj, PyObject* name);
// The same, read once as a call reads it, for a walk that does the work of
// some of the bodies itself: the body found when it is one of `wanted`;
// else null, and what obj.name reads in `bound` (the instance dict's entry
// that shadows the method, another native method bound to obj, or the
// attribute through the protocol), which the caller calls.
VELK_API Body own_method(py::handle obj, PyObject* name, std::initializer_list<Body> wanted,
                         py::object& bound);

}  // namespace velk
