// Guards for native hot paths (see velk/guard.hpp).
#include <velk/portable.hpp>
#include <velk/guard.hpp>

#include <string>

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
