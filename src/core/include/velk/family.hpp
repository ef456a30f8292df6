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

#include <vector>

namespace velk {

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
