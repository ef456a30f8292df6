// Family membership at native speed (see velk/family.hpp).
#include <velk/family.hpp>
#include <velk/portable.hpp>

namespace velk {

namespace {

// abc.get_cache_token, looked up once: whichever module gives it, the token
// is the interpreter's own count of registrations.
PyObject* token_function() {
  static PyObject* const f = [] {
    py::module_ abc = py::module_::import("abc");
    return py::object(abc.attr("get_cache_token")).release().ptr();
  }();
  return f;
}

// abc.get_cache_token(): the interpreter's own, a C function without
// arguments, is called directly.
PyObject* current_token() {
  PyObject* f = token_function();
  if (PyCFunction_Check(f) &&
      (PyCFunction_GET_FLAGS(f) & ~(METH_CLASS | METH_STATIC | METH_COEXIST)) == METH_NOARGS)
    return PyCFunction_GET_FUNCTION(f)(PyCFunction_GET_SELF(f), nullptr);
  return PyObject_CallNoArgs(f);
}

}  // namespace

bool AbcToken::holds() {
  PyObject* now = current_token();
  if (!now) throw_error();
  int same = now == token_;
  if (!same && token_) same = PyObject_RichCompareBool(now, token_, Py_EQ);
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
  return type_lookup(t, VELK_STR("__class__")) == object_class;
}

// ---------------------------------------------------------------------------
// Family

Family::Family(py::handle base, TokenCheck check)
    : base_(Py_NewRef(base.ptr())), each_answer_(check == TokenCheck::kEachAnswer) {}

Family::~Family() {
  for (auto& s : seen_) Py_DECREF(reinterpret_cast<PyObject*>(s.first));
  Py_DECREF(base_);
}

void Family::forget() {
  // Released once the state is consistent: freeing a type may run code.
  std::vector<std::pair<PyTypeObject*, bool>> dropped;
  dropped.swap(seen_);
  last_type_ = nullptr;
  for (auto& s : dropped) Py_DECREF(reinterpret_cast<PyObject*>(s.first));
}

bool Family::current() {
  stale_ = each_answer_;
  if (token_.holds()) return true;
  forget();
  return false;
}

bool Family::lookup(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  std::size_t i = 0;
  while (i < seen_.size() && seen_[i].first != t) ++i;
  if (i < seen_.size() && (seen_[i].second || !stale_ || current())) {
    last_type_ = t;
    last_answer_ = seen_[i].second;
    return last_answer_;
  }
  if (stale_) current();
  // The token was taken before isinstance() runs, so a registration made by
  // the code it runs is seen at the next answer.
  int r = PyObject_IsInstance(obj, base_);
  stale_ = true;
  if (r < 0) throw_error();
  if (!isinstance_by_type(t)) return r != 0;
  Py_INCREF(reinterpret_cast<PyObject*>(t));
  seen_.emplace_back(t, r != 0);
  last_type_ = t;
  last_answer_ = r != 0;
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
  for (auto& s : seen_) Py_DECREF(reinterpret_cast<PyObject*>(s.type));
  for (PyObject* b : bases_) Py_DECREF(b);
}

void Families::forget() {
  std::vector<Slot> dropped;
  dropped.swap(seen_);
  for (auto& s : table_) s = Slot();
  for (auto& s : dropped) Py_DECREF(reinterpret_cast<PyObject*>(s.type));
}

void Families::current() {
  stale_ = each_answer_;
  if (!token_.holds()) forget();
}

std::uint32_t Families::lookup(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  for (const Slot& s : seen_)
    if (s.type == t) return (table_[slot(t)] = s).bits;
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
    Py_INCREF(reinterpret_cast<PyObject*>(t));
    seen_.push_back({t, bits});
    table_[slot(t)] = seen_.back();
  }
  return bits;
}

}  // namespace velk
