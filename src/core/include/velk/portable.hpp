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

}  // namespace velk
