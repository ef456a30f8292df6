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
  // The method found is what the call would run unless the instance dict
  // shadows it, even if the class is changed meanwhile, as the interpreter's
  // own lookup keeps the descriptor it found first.  Its body is read now:
  // making the instance dict may start a collection, and the dict's lookup
  // may run a key's __eq__, either of which may drop the function.
  const Body body = f->body;
  // A native_function is not a data descriptor: an instance attribute of the
  // same name comes first.
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();  // no instance dict: nothing can shadow the method
    return body;
  }
  int shadowed = PyDict_Contains(dict, name);
  Py_DECREF(dict);
  if (shadowed < 0) throw_error();
  return shadowed ? nullptr : body;
}

}  // namespace velk
