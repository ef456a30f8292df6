// The native body a method call on an object reaches (see velk/guard.hpp,
// own_method).
#include <velk/guard.hpp>
#include <velk/portable.hpp>

namespace velk {

namespace {

// own_method; with `bound`, what obj.name reads when the answer is null.
Body resolve(py::handle obj, PyObject* name, py::object* bound) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  const Function* f =
      t->tp_getattro == PyObject_GenericGetAttr ? Function::from(type_lookup(t, name)) : nullptr;
  if (!f || f->kind != FnKind::Method) {
    if (bound) *bound = getattr(obj, name);
    return nullptr;
  }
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
  py::object held = steal(dict);
  // One lookup, as the call's own: a key that compares through its own
  // __eq__ runs it once.
  PyObject* found = PyDict_GetItemWithError(dict, name);
  if (found) {
    if (bound) *bound = borrow(found);
    return nullptr;
  }
  if (PyErr_Occurred()) throw_error();
  return body;
}

}  // namespace

Body own_method(py::handle obj, PyObject* name) { return resolve(obj, name, nullptr); }

Body own_method(py::handle obj, PyObject* name, py::object& bound) { return resolve(obj, name, &bound); }

}  // namespace velk
