// The native body a method call on an object reaches (see velk/guard.hpp,
// own_method).
#include <velk/guard.hpp>
#include <velk/portable.hpp>

namespace velk {

Body own_method(py::handle obj, PyObject* name) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  if (t->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  const Function* f = Function::from(type_lookup(t, name));
  if (!f || f->kind != FnKind::Method) return nullptr;
  // A native_function is not a data descriptor: an instance attribute of the
  // same name comes first.
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();  // no instance dict: nothing can shadow the method
    return f->body;
  }
  int shadowed = PyDict_Contains(dict, name);
  Py_DECREF(dict);
  if (shadowed < 0) throw_error();
  return shadowed ? nullptr : f->body;
}

}  // namespace velk
