// velk/instance_dict.hpp — the instance dict an object already has, read
// from where the interpreter keeps it, for walks that read their objects
// ahead of their use (a prefetch of the dict's entries).  Interpreter-
// specific, like the hints of velk/portable.hpp; the fallback knows no dict.
#pragma once

#include <velk/portable.hpp>

namespace velk {

// The instance dict obj already has (borrowed), or null when it has none
// yet or where it is kept is not known here.  Never makes one, so it
// allocates nothing and runs no code.  The answer holds only while nothing
// runs that could change the object: read it, use it and let go of it in one
// stretch of native code.  Where the interpreter keeps the dict:
//  - up to 3.10, in the instance's own slot (a positive tp_dictoffset);
//  - 3.11 and 3.13, for a class whose instances have a managed dict, in the
//    word three before the object (null while the attributes are kept inline);
//  - 3.12, in the same word, which holds the inline attributes instead
//    (tagged by its low bit) while there is no dict.
inline PyObject* existing_instance_dict(PyObject* obj) {
#if VELK_PORTABLE
  (void)obj;
  return nullptr;
#else
  PyTypeObject* t = Py_TYPE(obj);
#if PY_VERSION_HEX >= 0x030B0000
  if (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
    auto word = reinterpret_cast<std::uintptr_t*>(obj)[-3];
#if PY_VERSION_HEX < 0x030D0000 && PY_VERSION_HEX >= 0x030C0000
    if (word & 1) return nullptr;
#endif
    return reinterpret_cast<PyObject*>(word);
  }
#endif
  const Py_ssize_t offset = t->tp_dictoffset;
  return offset > 0 ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset) : nullptr;
#endif
}

// Whether existing_instance_dict() finds the dict of `obj`, an instance of a
// plain class (no __slots__), on this interpreter: asked once, on an object
// the caller made for it, before the answers are used.  Makes obj's dict.
inline bool existing_instance_dict_holds(PyObject* obj) {
  PyObject* before = existing_instance_dict(obj);
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) {
    PyErr_Clear();
    return false;
  }
  bool holds = existing_instance_dict(obj) == dict && (!before || before == dict);
  Py_DECREF(dict);
  return holds;
}

}  // namespace velk
