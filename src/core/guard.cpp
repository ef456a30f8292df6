// Guards for native hot paths (see velk/guard.hpp).
#include <velk/portable.hpp>
#include <velk/guard.hpp>

#include <string>
#include <vector>

namespace velk {

ClassGuard::ClassGuard(py::handle cls, std::initializer_list<const char*> names) {
  if (!PyType_Check(cls.ptr())) raise(PyExc_SystemError, "ClassGuard needs a class");
  type_ = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.ptr()));
  for (const char* n : names) watch(n);
}

void ClassGuard::watch(const char* name) {
  PyObject* key = intern(name);
  for (auto& e : entries_)
    if (e.first == key) return;
  PyObject* found = type_lookup(type_, key);  // borrowed, never raises
  Py_XINCREF(found);
  entries_.emplace_back(key, found);
}

bool ClassGuard::intact() const {
  for (auto& e : entries_)
    if (type_lookup(type_, e.first) != e.second) return false;
  return true;
}

bool resolves_natively(PyTypeObject* t, PyObject* name, PyObject* expected) {
  return t->tp_getattro == PyObject_GenericGetAttr && type_lookup(t, name) == expected;
}

void watch_copy_protocol(ClassGuard& guard) {
  for (const char* n : {"__copy__", "__reduce_ex__", "__reduce__", "__getstate__", "__setstate__",
                        "__getnewargs_ex__", "__getnewargs__", "__new__", "__getattribute__", "__getattr__"})
    guard.watch(n);
}

namespace {
bool in_dict(PyObject* table, PyObject* key) {
  if (!table || !PyDict_Check(table)) return false;
  int r = PyDict_Contains(table, key);
  if (r < 0) throw_error();
  return r != 0;
}
}  // namespace

bool copies_plainly(PyObject* cls, PyObject* copy_dispatch, PyObject* copyreg_table) {
  if (in_dict(copy_dispatch, cls) || in_dict(copyreg_table, cls)) return false;
  PyObject* names = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls)->tp_dict,
                                            intern("__slotnames__"));
  if (!names) {
    if (PyErr_Occurred()) throw_error();
    return true;
  }
  return PyList_CheckExact(names) && PyList_GET_SIZE(names) == 0;
}

namespace {
bool is_dunder(PyObject* key) {
  return PyUnicode_GET_LENGTH(key) >= 2 && PyUnicode_READ_CHAR(key, 0) == '_' &&
         PyUnicode_READ_CHAR(key, 1) == '_';
}
}  // namespace

py::object quiet_instance_dict(py::handle obj, std::initializer_list<PyObject*> names) {
  if (Py_TYPE(obj.ptr())->tp_getattro != PyObject_GenericGetAttr) return {};
  for (PyObject* name : names)
    if (!plain_attribute(obj, name)) return {};
  PyObject* dict;
  {
    NoCollection held;
    dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  }
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();  // no instance dict: no read is a plain one
    return {};
  }
  // The object holds its dict: letting go of this reference runs nothing.
  py::object held = steal(dict);
  return str_keyed(dict) ? held : py::object();
}

py::object copy_plain(PyObject* obj) {
  py::object src = steal(PyObject_GenericGetDict(obj, nullptr));
  if (!PyDict_CheckExact(src.ptr())) return {};
  // An instance-level hook (a dunder entry) or a key that is not an exact
  // str asks for the protocol, which copy.copy consults before it makes the
  // copy.  The walk runs no Python code.
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(src.ptr(), &pos, &key, &value))
    if (!PyUnicode_CheckExact(key) || is_dunder(key)) return {};
  PyTypeObject* t = Py_TYPE(obj);
  // copy.copy takes an empty instance dict as no state at all.
  const bool stateless = PyDict_GET_SIZE(src.ptr()) == 0;
  py::object no_args = steal(PyTuple_New(0));
  py::object dup = steal(t->tp_new(t, no_args.ptr(), nullptr));
  if (stateless) return dup;
  // Making the copy may have started a collection, whose finalizers may
  // have changed the instance dict: copy.copy reads the state after making
  // the copy too, so the entries are read from here on, each held while it
  // is set (a set may allocate again).
  constexpr std::size_t kInline = 24;
  PyObject* inline_entries[2 * kInline];
  std::vector<PyObject*> heap;
  const std::size_t n = static_cast<std::size_t>(PyDict_GET_SIZE(src.ptr()));
  PyObject** entries = inline_entries;
  if (n > kInline) {
    heap.resize(2 * n);
    entries = heap.data();
  }
  bool shadowed = false;  // a class data descriptor has the name of an entry
  bool str_keys = true;
  std::size_t k = 0;
  pos = 0;
  while (k < n && PyDict_Next(src.ptr(), &pos, &key, &value)) {
    entries[2 * k] = Py_NewRef(key);
    entries[2 * k + 1] = Py_NewRef(value);
    ++k;
  }
  struct Release {
    PyObject** e;
    std::size_t k;
    ~Release() {
      for (std::size_t i = 0; i < 2 * k; ++i) Py_DECREF(e[i]);
    }
  } release{entries, k};
  for (std::size_t i = 0; i < k; ++i) {
    PyObject* name = entries[2 * i];
    if (!PyUnicode_CheckExact(name)) {
      str_keys = false;
      break;
    }
    PyObject* attr = type_lookup(t, name);
    shadowed = shadowed || (attr && Py_TYPE(attr)->tp_descr_set);
  }
  if (shadowed || !str_keys) {  // copy.copy's own step: y.__dict__.update(state)
    py::object dict = steal(PyObject_GenericGetDict(dup.ptr(), nullptr));
    if (PyDict_Update(dict.ptr(), src.ptr()) < 0) throw_error();
    return dup;
  }
  // The same entries set one by one, which leaves them where the interpreter
  // keeps a fresh instance's attributes (inline from 3.11, a key-sharing
  // dict before): cheaper to make and to read than a dict filled by update.
  for (std::size_t i = 0; i < k; ++i)
    if (PyObject_GenericSetAttr(dup.ptr(), entries[2 * i], entries[2 * i + 1]) < 0) throw_error();
  return dup;
}

py::object getattr_optional(py::handle obj, PyObject* name) {
  PyObject* r = nullptr;
  if (get_optional_attr(obj.ptr(), name, &r) < 0) throw_error();
  return py::reinterpret_steal<py::object>(r);
}

py::object item_optional(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* r = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (r) return py::reinterpret_borrow<py::object>(r);
    if (PyErr_Occurred()) throw_error();
    return py::object();
  }
  PyObject* r = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
  PyErr_Clear();
  return py::object();
}

}  // namespace velk
