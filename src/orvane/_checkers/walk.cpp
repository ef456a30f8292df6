// The walk context of the checker rules: module names as bound at the call,
// family membership, native cost reads of the IR module's own classes, and
// the number, sequence and argument helpers the rules share.
#include "checkers.hpp"

#include <velk/portable.hpp>

#include <cmath>

namespace checkers {

using velk::steal;

namespace {

const char* const kNames[] = {
    "IRBase", "FixIR", "OverlapIR", "PreIR", "UnfixIR", "LoadDDRIR", "IRDelay", "IRNop", "IRWait",
    "IRWaitTrig", "IRFrame", "IRFrameRst", "IRCapture", "IRPlayImm", "IREnvelope", "IRProt",
    "IRWaveform", "CaptureError", "TimingError", "PlayError", "count_nops", "ir_calculate_time",
    "append_error", "check_overlap_time", "check_limit", "drst_before_check", "two_capi_check",
    "check_envelope", "check_ply",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Name::kCount),
              "one text per Name");

// Plain ints and floats: operators on them run no user code.
bool plain(PyObject* o) { return PyLong_CheckExact(o) || PyFloat_CheckExact(o); }

// Small enough that a sum or difference of two stays a C integer.
constexpr long long kSmall = 1LL << 61;

}  // namespace

// ---------------------------------------------------------------------------
// Walk

namespace {

void release(PyObject* (&refs)[2]) {
  for (PyObject*& r : refs) Py_CLEAR(r);
}

}  // namespace

Walk::~Walk() {
  for (auto& k : kinds_) {
    Py_DECREF(reinterpret_cast<PyObject*>(k.type));
    release(k.getters);
    release(k.props);
  }
}

PyObject* Walk::global(Name n) {
  py::object& slot = globals_[static_cast<size_t>(n)];
  if (!slot) {
    static PyObject* names[static_cast<size_t>(Name::kCount)] = {};
    PyObject*& name = names[static_cast<size_t>(n)];
    if (!name) name = velk::intern(kNames[static_cast<size_t>(n)]);
    slot = py::reinterpret_borrow<py::object>(registry().global(name));
  }
  return slot.ptr();
}

Walk::Kind& Walk::find(PyTypeObject* t) {
  size_t mask = slots_.size() - 1;
  if (!slots_.empty()) {
    for (size_t s = Walk::slot_of(t, mask);; s = (s + 1) & mask) {
      int i = slots_[s];
      if (i < 0) break;
      if (kinds_[i].type == t) return kinds_[i];
    }
  }
  // A type not met yet in this walk.
  Kind k;
  k.type = t;
  k.stable = velk::isinstance_by_type(t);
  Py_INCREF(reinterpret_cast<PyObject*>(t));
  kinds_.push_back(k);
  if (kinds_.size() * 2 > slots_.size()) {
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, -1);
    mask = slots_.size() - 1;
    for (size_t i = 0; i < kinds_.size(); ++i) {
      size_t s = Walk::slot_of(kinds_[i].type, mask);
      while (slots_[s] >= 0) s = (s + 1) & mask;
      slots_[s] = static_cast<int>(i);
    }
  } else {
    size_t s = Walk::slot_of(t, mask);
    while (slots_[s] >= 0) s = (s + 1) & mask;
    slots_[s] = static_cast<int>(kinds_.size() - 1);
  }
  return kinds_.back();
}

bool Walk::native(Kind& k) {
  if (k.built == Built::Unknown) {
    k.built = ir_registry().as_built(k.type) ? Built::Yes : Built::No;
    if (k.built == Built::Yes) {
      // The cost properties as the IR module built them: their native getters.
      PyObject* names[2] = {VELK_STR("wait_time"), VELK_STR("overhead")};
      for (int c = 0; c < 2; ++c) {
        PyObject* prop = velk::type_lookup(k.type, names[c]);
        if (!prop || Py_TYPE(prop) != &PyProperty_Type) continue;
        PyObject* fget = PyObject_GetAttr(prop, VELK_STR("fget"));
        if (!fget) velk::throw_error();
        if (velk::Function::from(fget)) {
          k.getters[c] = fget;
          k.props[c] = Py_NewRef(prop);
        } else {
          Py_DECREF(fget);
        }
      }
    }
  }
  return k.built == Built::Yes;
}

void Walk::foreign() {
  ran();
  // What is not as built has its protocol reads, exact whatever happens; only
  // the native answers must be proven again.
  for (auto& k : kinds_)
    if (k.built == Built::Yes) {
      k.built = Built::Unknown;
      release(k.getters);
      release(k.props);
    }
}

bool Walk::refresh() {
  asked_ = epoch_;
  if (token_.holds()) return true;
  for (auto& k : kinds_) k.known = k.member = 0;
  return false;
}

Mask Walk::settle(Kind& k, py::handle obj, Mask wanted) {
  if (asked_ != epoch_) {
    refresh();
    if (k.stable && (k.known & wanted) == wanted) return k.member & wanted;  // still held
  }
  Mask member = 0;
  for (int n = 0; n < kFamilies; ++n) {
    Mask b = Mask(1) << n;
    if (!(wanted & b)) continue;
    if (asked_ != epoch_) refresh();  // an isinstance() before may have run code
    if (k.stable && (k.known & b)) {
      member |= k.member & b;
      continue;
    }
    // isinstance(obj, <class bound to n>); the token was asked before it
    // runs, so a registration made by the code it runs is seen next time.
    PyObject* cls = global(static_cast<Name>(n));
    int r = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls ? 1 : PyObject_IsInstance(obj.ptr(), cls);
    if (r < 0) velk::throw_error();
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) != cls) ran();
    bool in = r != 0;
    if (in) member |= b;
    if (k.stable) {
      if (in) k.member |= b;
      k.known |= b;
    }
  }
  return member;
}

py::object Walk::cost(py::handle obj, Cost which) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  Kind& k = kind(t);
  bool own_class = native(k);
  PyObject* name = which == Cost::WaitTime ? VELK_STR("wait_time") : VELK_STR("overhead");
  int c = static_cast<int>(which);
  // The getter is what the attribute protocol calls while the lookup is the
  // generic one and finds the property met first: code run since (the
  // getters read the IR's kernel, which may be the user's) may have
  // replaced it.
  if (PyObject* getter = k.getters[c];
      getter && t->tp_getattro == PyObject_GenericGetAttr && velk::type_lookup(t, name) == k.props[c]) {
    PyObject* self = obj.ptr();
    py::object keep = py::reinterpret_borrow<py::object>(getter);
    py::object v = steal(PyObject_Vectorcall(getter, &self, 1, nullptr));
    ran();
    return v;
  }
  py::object v = velk::getattr(obj, name);
  if (own_class) ran();
  else foreign();
  return v;
}

py::object Walk::attr(py::handle obj, PyObject* name) {
  bool own_class = native(kind(Py_TYPE(obj.ptr())));
  py::object v = velk::getattr(obj, name);
  if (own_class) ran();
  else foreign();
  return v;
}

// ---------------------------------------------------------------------------
// Numbers

Num Num::of(py::object value) {
  Num n;
  if (PyLong_CheckExact(value.ptr())) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) velk::throw_error();
    if (!overflow && v <= kSmall && v >= -kSmall) return small(v);
  }
  n.o_ = std::move(value);
  return n;
}

py::object Num::object() const { return small_ ? velk::int_from(v_) : o_; }

namespace {

Num combine(const Num& a, const Num& b, Walk& w, binaryfunc op) {
  py::object x = a.object(), y = b.object();
  if (!plain(x.ptr()) || !plain(y.ptr())) w.foreign();
  return Num::of(steal(op(x.ptr(), y.ptr())));
}

}  // namespace

// Sums and differences of two small values fit a long long; the result stays
// small while it is within the bound, else it becomes a Python int.
Num Num::fit(long long v) {
  if (v <= kSmall && v >= -kSmall) return small(v);
  Num n;
  n.o_ = velk::int_from(v);
  return n;
}

Num Num::plus(const Num& b, Walk& w) const {
  if (small_ && b.small_) return fit(v_ + b.v_);
  return combine(*this, b, w, PyNumber_Add);
}

Num Num::minus(const Num& b, Walk& w) const {
  if (small_ && b.small_) return fit(v_ - b.v_);
  return combine(*this, b, w, PyNumber_Subtract);
}

bool Num::compare(const Num& b, int op, Walk& w) const {
  if (small_ && b.small_) {
    switch (op) {
      case Py_GT: return v_ > b.v_;
      case Py_GE: return v_ >= b.v_;
      case Py_LT: return v_ < b.v_;
      default: break;
    }
  }
  py::object x = object(), y = b.object();
  int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), op);
  if (r < 0) velk::throw_error();
  if (!plain(x.ptr()) || !plain(y.ptr())) w.foreign();
  return r != 0;
}

bool beyond(Walk& w, py::handle value, long long limit, PyObject* py_limit, PyObject* py_neg) {
  PyObject* v = value.ptr();
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) velk::throw_error();
    return overflow != 0 || x > limit || x < -limit;
  }
  if (PyFloat_CheckExact(v)) {
    double x = PyFloat_AS_DOUBLE(v), l = static_cast<double>(limit);
    return x > l || x < -l;
  }
  int r = PyObject_RichCompareBool(v, py_limit, Py_GT);
  if (r == 0) r = PyObject_RichCompareBool(v, py_neg, Py_LT);
  w.foreign();
  if (r < 0) velk::throw_error();
  return r != 0;
}

// ---------------------------------------------------------------------------
// Sequences and arguments

Py_ssize_t position(py::handle index_int) {
  return PyNumber_AsSsize_t(index_int.ptr(), nullptr);  // clipped, never raises for an int
}

py::object int_param(py::handle value, const char* name) {
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyNumber_Check(value.ptr())) return velk::to_int(value);
  velk::argument_type_error(name, "int", value);
}

Py_ssize_t subscript_position(py::handle list, py::handle index, PyObject* first_attr) {
  if (PyIndex_Check(index.ptr())) {
    Py_ssize_t i = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) velk::throw_error();
    return i;
  }
  // Not an index: the subscription raises (a float, a str), or a slice gives
  // a list, which lacks the attribute the rule reads first.
  py::object got = steal(PyObject_GetItem(list.ptr(), index.ptr()));
  velk::getattr(got, first_attr);
  velk::raise(PyExc_TypeError, "list indices must be integers");
}

}  // namespace checkers
