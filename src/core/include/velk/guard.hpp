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

// getattr(obj, name) where an AttributeError means "absent" (hasattr's rule):
// null for a missing attribute, any other error propagates.
VELK_API py::object getattr_optional(py::handle obj, PyObject* name);

// mapping[key] where a KeyError means "absent": null when the key is missing.
VELK_API py::object item_optional(py::handle mapping, py::handle key);


}  // namespace velk
