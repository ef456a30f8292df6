// Membership of an object in several class families at once, over one walk.
#pragma once

#include <velk/family.hpp>
#include <velk/portable.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>

namespace opt {

// Bit i of of(obj) is isinstance(obj, bases[i]), each family asked through
// velk::Family (exactly isinstance(), ABC registration and __instancecheck__
// honoured).  The answers for one type are kept together in a small table, so
// a walk over IRs of many kinds pays one probe per IR, whatever the number of
// families, where separate Families would each scan their list of types.  As
// with Family, a type that overrides __class__ (its instances may answer
// apart) is asked every time, and one Kinds serves one walk: what user code
// registers meanwhile is seen by the next walk.
class Kinds {
 public:
  explicit Kinds(std::initializer_list<py::handle> bases) {
    for (py::handle base : bases) families_.emplace_back(base);
  }
  ~Kinds() {
    for (auto& s : table_) Py_XDECREF(reinterpret_cast<PyObject*>(s.type));
  }
  Kinds(const Kinds&) = delete;
  Kinds& operator=(const Kinds&) = delete;

  unsigned of(py::handle obj) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    const Slot& s = table_[slot(t)];
    return s.type == t ? s.bits : lookup(obj.ptr(), t);
  }

 private:
  struct Slot {
    PyTypeObject* type = nullptr;  // strong
    unsigned bits = 0;
  };
  static constexpr std::size_t kSlots = 64;
  static std::size_t slot(PyTypeObject* t) {
    auto p = reinterpret_cast<std::uintptr_t>(t);
    return ((p >> 4) ^ (p >> 10)) & (kSlots - 1);
  }

  unsigned lookup(PyObject* obj, PyTypeObject* t) {
    unsigned bits = 0, bit = 1;
    for (auto& family : families_) {
      if (family.contains(obj)) bits |= bit;
      bit <<= 1;
    }
    static PyObject* const object_class =
        velk::type_lookup(&PyBaseObject_Type, velk::intern("__class__"));
    if (Py_TYPE(obj) == t && velk::type_lookup(t, VELK_STR("__class__")) == object_class) {
      Slot& s = table_[slot(t)];
      Py_INCREF(reinterpret_cast<PyObject*>(t));
      Py_XDECREF(reinterpret_cast<PyObject*>(s.type));
      s = {t, bits};
    }
    return bits;
  }

  std::deque<velk::Family> families_;
  std::array<Slot, kSlots> table_{};
};

}  // namespace opt
