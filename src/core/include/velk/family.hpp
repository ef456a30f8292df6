// velk/family.hpp — membership of objects in a class family at native speed.
//
// A walk over a list asks, for every item, whether it belongs to a family
// base (FixIR, OverlapIR, ...).  `Family` answers isinstance(obj, base)
// exactly: an object of exactly the base's type is a member at once; for any
// other type the interpreter's isinstance() decides (so ABC registration,
// __instancecheck__ and __class__ overrides are honoured), and its answer is
// kept for that type for the rest of the walk.  Types whose instances may
// answer differently (a __class__ other than object's) are asked every time.
// Make one Family per family per walk: what user code registers between
// walks is seen by the next one.
#pragma once

#include <velk/core.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

namespace velk {

// True when isinstance() answers for every instance of t as for t itself:
// the interpreter consults obj.__class__ besides type(obj), so instances of a
// type that overrides __class__ may answer apart.  Per-type caches of
// membership hold only for such types.
VELK_API bool isinstance_by_type(PyTypeObject* t);

class VELK_API Family {
 public:
  explicit Family(py::handle base);
  ~Family();
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // isinstance(obj, base).  Raises what isinstance() raises.
  bool contains(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (reinterpret_cast<PyObject*>(t) == base_) return true;
    if (t == last_type_) return last_answer_;
    return lookup(obj);
  }
  bool contains(py::handle obj) { return contains(obj.ptr()); }
  PyObject* base() const { return base_; }

 private:
  bool lookup(PyObject* obj);
  PyObject* base_;
  // Types seen in this walk (strong references) with their answer.
  std::vector<std::pair<PyTypeObject*, bool>> seen_;
  PyTypeObject* last_type_ = nullptr;
  bool last_answer_ = false;
};

}  // namespace velk

namespace velk {

// Membership in several families at once over one walk: bit i of of(obj) is
// isinstance(obj, bases[i]), each asked through a Family.  The answers for a
// type are kept together in a small table, so a walk over objects of many
// types pays one probe per object whatever the number of families.  Types
// that fail isinstance_by_type() are asked every time; one Families serves
// one walk.
class VELK_API Families {
 public:
  explicit Families(std::initializer_list<py::handle> bases);
  ~Families();
  Families(const Families&) = delete;
  Families& operator=(const Families&) = delete;

  std::uint32_t of(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    const Slot& s = table_[slot(t)];
    return s.type == t ? s.bits : lookup(obj);
  }
  std::uint32_t of(py::handle obj) { return of(obj.ptr()); }

 private:
  struct Slot {
    PyTypeObject* type = nullptr;  // strong
    std::uint32_t bits = 0;
  };
  static constexpr std::size_t kSlots = 64;
  static std::size_t slot(PyTypeObject* t) {
    auto p = reinterpret_cast<std::uintptr_t>(t);
    return ((p >> 4) ^ (p >> 10)) & (kSlots - 1);
  }
  std::uint32_t lookup(PyObject* obj);

  std::deque<Family> families_;
  std::array<Slot, kSlots> table_{};
};

}  // namespace velk
