// The native body a method call on an object reaches (see velk/guard.hpp,
// own_method).
#include <velk/guard.hpp>
#include <velk/portable.hpp>

#include <algorithm>

namespace velk {

namespace {

// own_method; with `bound`, what obj.name reads unless the body found is
// one of `wanted`.
Body resolve(py::handle obj, PyObject* name, std::initializer_list<Body> wanted, py::object* bound) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  PyObject* descr = t->tp_getattro == PyObject_GenericGetAttr ? type_lookup(t, name) : nullptr;
  const Function* f = Function::from(descr);
  if (!f || f->kind != FnKind::Method) {
    if (bound) *bound = getattr(obj, name);
    return nullptr;
  }
  // The method found is what the call would run unless the instance dict
  // shadows it, even if the class is changed meanwhile, as the interpreter's
  // own lookup keeps the descriptor it found first.  Its body is read now,
  // and the descriptor and the type are held: making the instance dict may
  // start a collection, and the dict's lookup may run a key's __eq__,
  // either of which may drop them.
  const Body body = f->body;
  const bool mine = !bound || std::find(wanted.begin(), wanted.end(), body) != wanted.end();
  py::object held_descr, held_type;
  if (!mine) {
    held_descr = borrow(descr);
    held_type = borrow(reinterpret_cast<PyObject*>(t));
  }
  // A native_function is not a data descriptor: an instance attribute of the
  // same name comes first.
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict) {
    py::object held = steal(dict);
    // One lookup, as the call's own: a key that compares through its own
    // __eq__ runs it once.
    if (PyObject* found = PyDict_GetItemWithError(dict, name)) {
      if (bound) *bound = borrow(found);
      return nullptr;
    }
    if (PyErr_Occurred()) throw_error();
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();  // no instance dict: nothing can shadow the method
  }
  if (mine) return body;
  // Another native method: bound to obj as the attribute protocol binds it.
  *bound = steal(Py_TYPE(descr)->tp_descr_get(held_descr.ptr(), obj.ptr(), held_type.ptr()));
  return nullptr;
}

}  // namespace

Body own_method(py::handle obj, PyObject* name) { return resolve(obj, name, {}, nullptr); }

Body own_method(py::handle obj, PyObject* name, std::initializer_list<Body> wanted, py::object& bound) {
  return resolve(obj, name, wanted, &bound);
}

}  // namespace velk
