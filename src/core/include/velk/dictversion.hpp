// velk/dictversion.hpp — proving that a dict is unchanged since a moment.
//
// Up to Python 3.11 every dict carries a version tag drawn from one global
// counter: a new dict gets a fresh value and every change of its content
// another one.  A version recorded at some moment therefore names one dict in
// one state: a dict that shows it is that dict, with the content it had then.
// A cache of what was computed from a dict's content (an instance's
// attributes, a table) is checked with one load per dict.
//
// Later interpreters no longer keep the tag; there VELK_DICT_VERSIONS is 0 and
// callers compute instead of caching.
#pragma once

#include <velk/core.hpp>
#include <velk/portable.hpp>

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX < 0x030C0000
#define VELK_DICT_VERSIONS 1
#else
#define VELK_DICT_VERSIONS 0
#endif

namespace velk {

#if VELK_DICT_VERSIONS

inline std::uint64_t dict_version(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// The instance dict of obj (borrowed), made from its attributes if they are
// still held inline; null when obj has none.
inline PyObject* instance_dict(PyObject* obj) {
  PyObject** slot = _PyObject_GetDictPtr(obj);
  return slot ? *slot : nullptr;
}

// Where obj keeps its instance dict, as a byte offset from obj: the same for
// every instance of its type when the type has fixed-size instances.  False
// otherwise.
inline bool dict_offset(PyObject* obj, std::ptrdiff_t& offset) {
  if (Py_TYPE(obj)->tp_itemsize) return false;
  PyObject** slot = _PyObject_GetDictPtr(obj);
  if (!slot) return false;
  offset = reinterpret_cast<char*>(slot) - reinterpret_cast<char*>(obj);
  return true;
}

// What the dict slot at `offset` (from dict_offset() for obj's type) holds
// now: null while the attributes are still held inline, so a dict seen there
// is the instance dict.
inline PyObject* dict_at(PyObject* obj, std::ptrdiff_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// Asks the memory system for the cache line of a dict's version.
inline void prefetch_version(PyObject* dict) {
  prefetch(&reinterpret_cast<PyDictObject*>(dict)->ma_version_tag);
}

#endif

}  // namespace velk
