// velk/portable.hpp — the one place for what differs between interpreters,
// compilers, operating systems and processors.  Everything else in the
// package is written against these names; each has a plain standard fallback,
// so only speed, never behaviour, depends on the platform.
#pragma once

#include <Python.h>

namespace velk {

// What `name` resolves to through type t's MRO, without running descriptors
// (borrowed, or null; never raises).
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }

// A statically allocated type object before PyType_Ready: every slot zero and
// the object header as PyVarObject_HEAD_INIT writes it for this interpreter
// (its reference count rules for static types differ between versions).
inline void init_static_type(PyTypeObject& t) {
  struct Head {
    PyVarObject ob_base;
  } head = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t = PyTypeObject{};
  t.ob_base = head.ob_base;
}

}  // namespace velk
