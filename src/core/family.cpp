// Family membership at native speed (see velk/family.hpp).
#include <velk/family.hpp>
#include <velk/portable.hpp>

namespace velk {

Family::Family(py::handle base) : base_(Py_NewRef(base.ptr())) {}

Family::~Family() {
  for (auto& s : seen_) Py_DECREF(reinterpret_cast<PyObject*>(s.first));
  Py_DECREF(base_);
}

namespace {

// True when every instance of t answers isinstance() as t itself does: the
// interpreter consults obj.__class__ besides type(obj), so a type that
// overrides __class__ may have instances that answer apart.
bool plain_class_attribute(PyTypeObject* t) {
  static PyObject* const object_class =
      type_lookup(&PyBaseObject_Type, intern("__class__"));
  return type_lookup(t, VELK_STR("__class__")) == object_class;
}

}  // namespace

bool Family::lookup(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  for (auto& s : seen_)
    if (s.first == t) {
      last_type_ = t;
      last_answer_ = s.second;
      return s.second;
    }
  int r = PyObject_IsInstance(obj, base_);
  if (r < 0) throw_error();
  if (!plain_class_attribute(t)) return r != 0;
  Py_INCREF(reinterpret_cast<PyObject*>(t));
  seen_.emplace_back(t, r != 0);
  last_type_ = t;
  last_answer_ = r != 0;
  return r != 0;
}

}  // namespace velk
