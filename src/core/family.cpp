// Family membership at native speed (see velk/family.hpp).
#include <velk/family.hpp>
#include <velk/portable.hpp>

namespace velk {

namespace {

// abc.get_cache_token, looked up once: whichever module gives it, the token
// is the interpreter's own count of registrations.  (Set under the
// interpreter lock, without a guarded static: the import may let another
// thread run.)
PyObject* token_function() {
  static PyObject* f = nullptr;
  if (!f) {
    py::module_ abc = py::module_::import("abc");
    f = py::object(abc.attr("get_cache_token")).release().ptr();
  }
  return f;
}

}  // namespace

PyCFunction AbcToken::direct_ = nullptr;
PyObject* AbcToken::self_ = nullptr;

PyObject* AbcToken::read() {
  PyObject* f = token_function();
  if (PyCFunction_Check(f) &&
      (PyCFunction_GET_FLAGS(f) & ~(METH_CLASS | METH_STATIC | METH_COEXIST)) == METH_NOARGS) {
    self_ = PyCFunction_GET_SELF(f);
    direct_ = PyCFunction_GET_FUNCTION(f);
    return direct_(self_, nullptr);
  }
  return PyObject_CallNoArgs(f);
}

bool AbcToken::changed(PyObject* now) {
  if (!now) throw_error();
  int same = token_ ? PyObject_RichCompareBool(now, token_, Py_EQ) : 0;
  if (same < 0) {
    Py_DECREF(now);
    throw_error();
  }
  if (same) {
    Py_DECREF(now);
    return true;
  }
  PyObject* old = token_;
  token_ = now;
  Py_XDECREF(old);
  return false;
}

bool isinstance_by_type(PyTypeObject* t) {
  static PyObject* const object_class =
      type_lookup(&PyBaseObject_Type, intern("__class__"));
  return t->tp_getattro == PyObject_GenericGetAttr && type_lookup(t, VELK_STR("__class__")) == object_class;
}

// ---------------------------------------------------------------------------
// Family

Family::Family(py::handle base, TokenCheck check)
    : base_(Py_NewRef(base.ptr())), steps_(check == TokenCheck::kAfterCode ? &own_ : nullptr) {}

Family::Family(py::handle base, CodeSteps& steps) : base_(Py_NewRef(base.ptr())), steps_(&steps) {}

Family::~Family() {
  for (auto& s : seen_) {
    Py_DECREF(s.mro);
    Py_DECREF(reinterpret_cast<PyObject*>(s.type));
  }
  Py_DECREF(base_);
}

void Family::forget() {
  // Released once the state is consistent: freeing a type may run code.
  std::vector<Seen> dropped;
  dropped.swap(seen_);
  for (auto& s : table_) s = Slot();
  for (auto& s : dropped) {
    Py_DECREF(s.mro);
    Py_DECREF(reinterpret_cast<PyObject*>(s.type));
  }
}

void Family::keep(PyTypeObject* t, bool answer) {
  // At most half the slots are taken, so that a probe always ends at an
  // empty one; the types beyond are found in seen_.
  if (seen_.size() > kSlots / 2) return;
  std::size_t i = slot(t);
  while (table_[i].type) i = (i + 1) & (kSlots - 1);
  table_[i] = {t, seen_.back().mro, answer};
}

bool Family::lookup(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  // The token is asked before isinstance() runs, so a registration made by
  // the code it runs is seen at the next answer.
  if (steps_) {
    std::uint64_t now = steps_->generation();
    if (now != generation_) {
      forget();
      generation_ = now;
    }
  }
  bool stale = false;  // kept under an MRO or a lookup the type no longer has
  for (auto& s : seen_) {
    if (s.type != t) continue;
    if (!kept_answers_hold(t, s.mro)) {
      stale = true;
      break;
    }
    if (s.answer || current()) return s.answer;
    break;
  }
  if (stale) {
    forget();
    if (steps_) generation_ = steps_->generation();
  }
  if (!steps_) current();
  int r = PyObject_IsInstance(obj, base_);
  code_ran();
  if (r < 0) throw_error();
  // isinstance() may have run user code; obj's type is what it was.
  if (Py_TYPE(obj) != t || !isinstance_by_type(t)) return r != 0;
  seen_.push_back({reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(t))),
                   Py_NewRef(t->tp_mro), r != 0});
  keep(t, r != 0);
  return r != 0;
}

// ---------------------------------------------------------------------------
// Families

Families::Families(std::initializer_list<py::handle> bases, TokenCheck check)
    : each_answer_(check == TokenCheck::kEachAnswer) {
  if (bases.size() > 32) raise(PyExc_SystemError, "velk::Families: at most 32 families");
  for (py::handle base : bases) bases_.push_back(Py_NewRef(base.ptr()));
}

Families::~Families() {
  for (auto& s : seen_) {
    Py_DECREF(s.mro);
    Py_DECREF(reinterpret_cast<PyObject*>(s.type));
  }
  for (PyObject* b : bases_) Py_DECREF(b);
}

bool Families::forget() {
  std::vector<Slot> dropped;
  dropped.swap(seen_);
  for (auto& s : table_) s = Slot();
  bool last = false;
  for (auto& s : dropped) {
    last = last || Py_REFCNT(s.mro) == 1 || Py_REFCNT(reinterpret_cast<PyObject*>(s.type)) == 1;
    Py_DECREF(s.mro);
    Py_DECREF(reinterpret_cast<PyObject*>(s.type));
  }
  return last;
}

bool Families::kept_beyond(PyTypeObject* t, std::uint32_t& bits) {
  for (const Slot& s : seen_) {
    if (s.type != t) continue;
    if (!kept_answers_hold(t, s.mro)) return false;
    bits = (table_[slot(t)] = s).bits;
    return true;
  }
  return false;
}

std::uint32_t Families::lookup(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  for (const Slot& s : seen_) {
    if (s.type != t) continue;
    // Kept under other bases or before a lookup of the type's own (kept()
    // answers the rest): every answer is asked again.
    forget();
    break;
  }
  std::uint32_t bits = 0, bit = 1;
  bool ran = false;
  for (PyObject* base : bases_) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == base) {
      bits |= bit;
    } else {
      int r = PyObject_IsInstance(obj, base);
      ran = true;
      if (r < 0) {
        stale_ = true;
        throw_error();
      }
      if (r) bits |= bit;
    }
    bit <<= 1;
  }
  if (ran) stale_ = true;
  // isinstance() may have run user code; obj's type is what it was.
  if (Py_TYPE(obj) == t && isinstance_by_type(t)) {
    seen_.push_back({reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(t))),
                     Py_NewRef(t->tp_mro), bits});
    table_[slot(t)] = seen_.back();
  }
  return bits;
}

}  // namespace velk
