// Family membership at native speed (see velk/family.hpp).
#include <velk/family.hpp>
#include <velk/portable.hpp>

namespace velk {

Family::Family(py::handle base) : base_(Py_NewRef(base.ptr())) {}

Family::~Family() {
  for (auto& s : seen_) Py_DECREF(reinterpret_cast<PyObject*>(s.first));
  Py_DECREF(base_);
}

bool isinstance_by_type(PyTypeObject* t) {
  static PyObject* const object_class =
      type_lookup(&PyBaseObject_Type, intern("__class__"));
  return type_lookup(t, VELK_STR("__class__")) == object_class;
}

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
  if (!isinstance_by_type(t)) return r != 0;
  Py_INCREF(reinterpret_cast<PyObject*>(t));
  seen_.emplace_back(t, r != 0);
  last_type_ = t;
  last_answer_ = r != 0;
  return r != 0;
}

Families::Families(std::initializer_list<py::handle> bases) {
  if (bases.size() > 32) raise(PyExc_SystemError, "velk::Families: at most 32 families");
  for (py::handle base : bases) families_.emplace_back(base);
}

Families::~Families() {
  for (auto& s : table_) Py_XDECREF(reinterpret_cast<PyObject*>(s.type));
}

std::uint32_t Families::lookup(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  std::uint32_t bits = 0, bit = 1;
  for (auto& family : families_) {
    if (family.contains(obj)) bits |= bit;
    bit <<= 1;
  }
  // isinstance() may have run user code; obj's type is what it was.
  if (Py_TYPE(obj) == t && isinstance_by_type(t)) {
    Slot& s = table_[slot(t)];
    Py_INCREF(reinterpret_cast<PyObject*>(t));
    Py_XDECREF(reinterpret_cast<PyObject*>(s.type));
    s = {t, bits};
  }
  return bits;
}

}  // namespace velk
