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

// Whether the property `prop` holds `fget` as its getter now.  The class may
// keep the same property while its getter changes: property.__init__ may be
// called again on it.  Read as the attribute protocol reads prop.fget: the
// property type's own `fget` descriptor, a member, which runs no code.
bool gets_with(PyObject* prop, PyObject* fget) {
  static PyObject* const member = velk::type_lookup(&PyProperty_Type, velk::intern("fget"));
  static const descrgetfunc get =
      member && Py_TYPE(member) == &PyMemberDescr_Type ? Py_TYPE(member)->tp_descr_get : nullptr;
  PyObject* now = get ? get(member, prop, reinterpret_cast<PyObject*>(&PyProperty_Type))
                      : PyObject_GetAttr(prop, VELK_STR("fget"));
  if (!now) velk::throw_error();
  Py_DECREF(now);  // the property holds it
  return now == fget;
}

// Small enough that a sum or difference of two stays a C integer.
constexpr long long kSmall = 1LL << 61;

}  // namespace

// ---------------------------------------------------------------------------
// Walk

Walk::~Walk() {
  for (auto& k : kinds_) {
    Py_DECREF(reinterpret_cast<PyObject*>(k.type));
    Py_XDECREF(k.mro);
    for (Getter& g : k.getters) {
      Py_XDECREF(g.prop);
      Py_XDECREF(g.fget);
    }
  }
}

PyObject* Walk::global(Name n) {
  py::object& slot = globals_[static_cast<size_t>(n)];
  if (!slot) {
    static PyObject* names[static_cast<size_t>(Name::kCount)] = {};
    PyObject*& name = names[static_cast<size_t>(n)];
    if (!name) name = velk::intern(kNames[static_cast<size_t>(n)]);
    slot = py::reinterpret_borrow<py::object>(registry().global(name));
    // The module dict may hold a key of another type that compares with the
    // name through its own __eq__.
    ran();
  }
  return slot.ptr();
}

const int Walk::kNoSlots[1] = {-1};
Walk::Kind Walk::none_;

Walk::Kind& Walk::add(PyTypeObject* t) {
  Kind k;
  k.type = t;
  k.stable = velk::isinstance_by_type(t);
  k.checked = epoch_;
  k.mro = Py_XNewRef(t->tp_mro);
  // The type's lookup may have met a key of another type in a class's dict,
  // compared through its own __eq__: asked again at the first kept False.
  ran();
  Py_INCREF(reinterpret_cast<PyObject*>(t));
  kinds_.push_back(k);
  if (kinds_.size() * 2 > index_.size()) {
    index_.assign(index_.empty() ? 64 : index_.size() * 2, -1);
    mask_ = index_.size() - 1;
    for (size_t i = 0; i < kinds_.size(); ++i) {
      size_t s = slot_of(kinds_[i].type, mask_);
      while (index_[s] >= 0) s = (s + 1) & mask_;
      index_[s] = static_cast<int>(i);
    }
    slots_ = index_.data();
  } else {
    size_t s = slot_of(t, mask_);
    while (index_[s] >= 0) s = (s + 1) & mask_;
    index_[s] = static_cast<int>(kinds_.size() - 1);
  }
  return *(last_ = &kinds_.back());
}

bool Walk::refresh() {
  asked_ = epoch_;
  if (token_.holds()) return true;
  for (auto& k : kinds_) k.known = k.member = 0;
  return false;
}

bool Walk::body_read_quietly(py::handle obj, py::handle body) {
  PyObject* name = VELK_STR("ir_sub");
  py::object dict = velk::quiet_instance_dict(obj, {name});
  // An exact str looked up among exact strs: the lookup runs no code and
  // cannot fail.
  return dict && PyDict_GetItemWithError(dict.ptr(), name) == body.ptr();
}

bool Walk::recheck(Kind& k) {
  if (asked_ != epoch_ && !refresh()) return false;
  k.checked = epoch_;
  // A `__class__` given to the type, or an attribute lookup of its own
  // (isinstance() reads obj.__class__ through it), makes isinstance()
  // consult each instance's: the kept answers no longer speak for it.
  // Setting an attribute on a class cannot put `__class__` in its dict (that
  // sets the class's own class), so only new bases can give one, and they
  // give the type a new MRO; a `__getattribute__` assigned to a class gives
  // it another lookup.
  if (k.type->tp_mro == k.mro && (!k.stable || k.type->tp_getattro == PyObject_GenericGetAttr)) return true;
  // New bases or lookup: the kept answers are asked again.
  k.known = k.member = 0;
  k.stable = velk::isinstance_by_type(k.type);
  py::object old = py::reinterpret_steal<py::object>(k.mro);
  k.mro = Py_XNewRef(k.type->tp_mro);
  if (velk::release(old)) ran();  // a base it held may have been freed, its finalizers run
  return false;
}

Mask Walk::settle(Kind& k, py::handle obj, Mask wanted) {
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
    // The code isinstance() ran may have given obj another class: the answer
    // is obj's, not its old type's.
    if (k.stable && Py_TYPE(obj.ptr()) == k.type) {
      if (in) k.member |= b;
      k.known |= b;
    }
  }
  return member;
}

void Walk::learn(Kind& k, Getter& g, PyObject* name) {
  PyTypeObject* t = k.type;
  // What the attribute protocol calls for obj.<name>: under the generic
  // lookup, the getter of a property the type finds (a data descriptor,
  // ahead of the instance dict).
  PyObject* prop = t->tp_getattro == PyObject_GenericGetAttr ? velk::type_lookup(t, name) : nullptr;
  py::object fget;
  if (prop && Py_TYPE(prop) == &PyProperty_Type)
    fget = steal(PyObject_GetAttr(prop, VELK_STR("fget")));  // a member: no code runs
  const velk::Function* f = fget ? velk::Function::from(fget.ptr()) : nullptr;
  if (!f || !f->sig || !f->sig->self_only()) {
    f = nullptr;
    prop = nullptr;
    fget = py::object();
  }
  PyObject* old[2] = {g.prop, g.fget};
  g.prop = prop ? Py_NewRef(prop) : nullptr;
  g.fget = fget.release().ptr();
  g.fn = f;
  for (PyObject* o : old) Py_XDECREF(o);
}

py::object Walk::cost(py::handle obj, Cost which) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  Kind& k = kind(t);
  PyObject* name = which == Cost::WaitTime ? VELK_STR("wait_time") : VELK_STR("overhead");
  Getter& g = k.getters[static_cast<int>(which)];
  if (g.checked != epoch_) {
    // Unless the type still finds the property met before, learn what it finds.
    if (!g.prop || t->tp_getattro != PyObject_GenericGetAttr ||
        velk::type_lookup(t, name) != g.prop || !gets_with(g.prop, g.fget))
      learn(k, g, name);
    g.checked = epoch_;
  }
  py::object v;
  if (const velk::Function* f = g.fn) {
    // The getter's body, as the property's call of it runs it.
    PyObject* self = obj.ptr();
    velk::Args a(f, &self, 1, nullptr);
    a.bind_self();
    v = f->body(a);
    if (!v) v = py::none();
  } else {
    v = velk::getattr(obj, name);
  }
  // The getter reads the IR's attributes and kernel, which may be the user's.
  ran();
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
  if (!plain(x.ptr()) || !plain(y.ptr())) w.ran();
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
  if (!plain(x.ptr()) || !plain(y.ptr())) w.ran();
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
  w.ran();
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
