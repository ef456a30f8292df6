// Internal interface of velkdriver.orvane._checkers: the walk context the
// rules share, the rule functions as the checkers call them, and the tables
// of the module-level functions and checker classes.
#pragma once

#include <velk/core.hpp>
#include <velk/family.hpp>
#include <velk/module.hpp>
#include <velk/signals.hpp>

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

// A step every walk takes per IR, inlined into its callers.
#if defined(__GNUC__) || defined(__clang__)
#define CHECKERS_STEP inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define CHECKERS_STEP __forceinline
#else
#define CHECKERS_STEP inline
#endif

namespace checkers {

using velk::Args;

velk::Registry& registry();

// Module-level names the rules read, as the module binds them when a walk
// starts: the IR classes tested by membership, the host's error classes and
// the rule functions the checkers call.
enum class Name {
  IRBase, FixIR, OverlapIR, PreIR, UnfixIR, LoadDDRIR, IRDelay, IRNop, IRWait, IRWaitTrig,
  IRFrame, IRFrameRst, IRCapture, IRPlayImm, IREnvelope, IRProt, IRWaveform,
  CaptureError, TimingError, PlayError,
  count_nops, ir_calculate_time, append_error, check_overlap_time, check_limit,
  drst_before_check, two_capi_check, check_envelope, check_ply,
  kCount
};
constexpr int kFamilies = static_cast<int>(Name::IRWaveform) + 1;

// A set of family names, one bit each.
using Mask = std::uint32_t;
constexpr Mask bit(Name n) { return Mask(1) << static_cast<int>(n); }
template <class... N>
constexpr Mask bits(N... n) { return (bit(n) | ...); }

enum class Cost { WaitTime, Overhead };

// What one call of a rule or checker reads besides its arguments.
//
// Membership is isinstance() against the class bound to the name, and the
// answers for each type of object met are kept with the type for the rest of
// the walk, so a list of mixed IRs costs one type lookup per item.
//
// The walk counts the steps that may have run Python code (`ran()`, an
// epoch): a call, every attribute read (a property, or a key of another type
// in the instance dict whose own __eq__ the lookup runs), a cost getter, an
// operator on foreign numbers, an iterator, a container made (its collection
// may run finalizers), the last reference to an object dropped (its
// finalizer), a type met first (its lookups), the signal check.  What it
// learnt holds while no such step has come since:
//  - A class registered with an abstract base class turns isinstance()
//    answers from False to True at once, and so does a `__class__` given to a
//    type, so before a kept False is used after such a step the ABC cache
//    token (abc.get_cache_token()) is asked, and the kept answers are dropped
//    when it has changed, and the type is asked again whether it still
//    answers by itself.
//  - A cost (`wait_time`, `overhead`) whose lookup on the type is the generic
//    one and finds a property with a native getter has that getter's body
//    called directly, as the attribute protocol would call it; whether the
//    type still finds that property, holding that getter, is asked again
//    after such a step.
class Walk {
 public:
  Walk() = default;
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The module-level name as bound when this walk first read it (borrowed;
  // the walk holds it).
  PyObject* global(Name n);
  // The families among `wanted` that obj belongs to: isinstance(obj, <class
  // bound to n>) for each n of the set.
  CHECKERS_STEP Mask families(py::handle obj, Mask wanted) {
    Kind& k = kind(Py_TYPE(obj.ptr()));
    if (k.stable && (k.known & wanted) == wanted) {
      // Registration only adds members: a kept True holds whatever ran.
      Mask m = k.member & wanted;
      if (m == wanted || holds(k)) return m;
    }
    return settle(k, obj, wanted);
  }
  // True, with the answers in `out`, when families(obj, wanted) is answered
  // from what the walk keeps, without running any code.
  CHECKERS_STEP bool kept(py::handle obj, Mask wanted, Mask& out) {
    Kind& k = kind(Py_TYPE(obj.ptr()));
    if (!k.stable || (k.known & wanted) != wanted) return false;
    out = k.member & wanted;
    return out == wanted || holds(k);
  }
  CHECKERS_STEP bool is(Name n, py::handle obj) { return families(obj, bit(n)) != 0; }
  // obj.wait_time / obj.overhead.
  py::object cost(py::handle obj, Cost which);
  // getattr(obj, name): a step that may run Python code, whatever the class
  // (the instance dict may hold a key of another type that compares with
  // `name` through its own __eq__).
  py::object attr(py::handle obj, PyObject* name) {
    py::object v = velk::getattr(obj, name);
    ran();
    return v;
  }
  // The body list of an UnfixIR: obj.ir_sub.
  py::object body(py::handle obj) { return attr(obj, VELK_STR("ir_sub")); }
  // Whether reading obj.ir_sub again gives `body` and runs no Python code
  // while no step that may run code comes: the read is a plain instance
  // attribute (velk::plain_attribute) and the instance dict an exact dict of
  // exact str keys (velk::str_keyed) that holds `body` under the name.
  bool body_read_quietly(py::handle obj, py::handle body);
  // True when the module-level function bound to `n` is still `native`.
  bool own(Name n, velk::Body native) {
    signed char& o = own_[static_cast<size_t>(n)];
    if (o < 0) o = velk::Function::runs(global(n), native);
    return o != 0;
  }
  // Python code may have run: what the walk learnt of classes is asked again
  // before it is used, and what a rule reads again after such code is read
  // again.
  void ran() { ++epoch_; }
  // Counts the steps that may have run Python code.
  std::uint64_t epoch() const { return epoch_; }
  // Drops a reference the walk held.  When it was the last one, the object's
  // finalizer and weakref callbacks ran: a step that may have run Python code.
  void release(py::object& o) {
    if (velk::release(o)) ran();
  }
  // slot = value, the value it held released as above.
  void replace(py::object& slot, py::object value) {
    if (velk::replace(slot, std::move(value))) ran();
  }
  // One step of a walk: Ctrl-C is answered every few thousand (the handlers
  // are Python code).
  void step() {
    if (signals_.step()) ran();
  }

 private:
  // A cost getter as the type's lookup finds it, learnt at epoch `checked`.
  struct Getter {
    std::uint64_t checked = 0;           // 0: never
    PyObject* prop = nullptr;            // the property found (strong), or null
    PyObject* fget = nullptr;            // its getter (strong), when native
    const velk::Function* fn = nullptr;  // the getter's native function, else null
  };
  struct Kind {
    PyTypeObject* type = nullptr;  // strong
    bool stable = false;           // isinstance() answers by the type alone
    std::uint64_t checked = 0;     // the epoch at which `stable` was asked
    PyObject* mro = nullptr;       // the type's MRO then (strong)
    std::uint32_t known = 0, member = 0;  // family answers, one bit per Name
    Getter getters[2];             // wait_time, overhead
  };
  CHECKERS_STEP Kind& kind(PyTypeObject* t) {
    if (last_->type == t) return *last_;
    for (size_t s = slot_of(t, mask_);; s = (s + 1) & mask_) {
      int i = slots_[s];
      if (i < 0) return add(t);
      if (kinds_[static_cast<size_t>(i)].type == t) return *(last_ = &kinds_[static_cast<size_t>(i)]);
    }
  }
  static size_t slot_of(PyTypeObject* t, size_t mask) {
    auto h = reinterpret_cast<std::uintptr_t>(t) >> 4;
    return static_cast<size_t>(h * 0x9E3779B97F4A7C15ull >> 32) & mask;
  }
  Kind& add(PyTypeObject* t);  // a type not met yet
  Mask settle(Kind& k, py::handle obj, Mask wanted);  // the answers not kept
  bool refresh();                // asks the ABC cache token: true when it held
  // True when k's kept False answers hold at this epoch.
  CHECKERS_STEP bool holds(Kind& k) { return k.checked == epoch_ || recheck(k); }
  bool recheck(Kind& k);         // the token, then the type's own answer
  void learn(Kind& k, Getter& g, PyObject* name);    // settles g at this epoch

  std::array<py::object, static_cast<size_t>(Name::kCount)> globals_;
  std::array<signed char, static_cast<size_t>(Name::kCount)> own_ = make_unknown();
  static std::array<signed char, static_cast<size_t>(Name::kCount)> make_unknown() {
    std::array<signed char, static_cast<size_t>(Name::kCount)> a;
    a.fill(-1);
    return a;
  }
  std::vector<Kind> kinds_;
  // Open-addressing index into kinds_ (-1 empty), at least twice as many
  // slots as kinds; before the first kind, one empty slot.
  std::vector<int> index_;
  const int* slots_ = kNoSlots;
  size_t mask_ = 0;
  static const int kNoSlots[1];
  static Kind none_;              // the type of no object
  Kind* last_ = &none_;           // the kind answered last
  velk::AbcToken token_;          // under which the family answers were kept
  std::uint64_t epoch_ = 1, asked_ = 0;  // the token was asked at epoch asked_
  velk::SignalCheck signals_;
};

// A reference the walk holds in a scope, released through the walk when the
// scope ends (Walk::release).
class Held {
 public:
  Held(Walk& w, py::object& o) : w_(w), o_(o) {}
  ~Held() { w_.release(o_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Walk& w_;
  py::object& o_;
};

// ---------------------------------------------------------------------------
// Numbers as the rules compute with them

// A cost or a running total: a C integer while every operand is a plain int of
// moderate size, else the Python object, combined with the interpreter's
// operators.
class Num {
 public:
  static Num of(py::object value);
  static Num small(long long v) { Num n; n.small_ = true; n.v_ = v; return n; }
  static Num fit(long long v);
  Num plus(const Num& b, Walk& w) const;
  Num minus(const Num& b, Walk& w) const;
  bool greater(const Num& b, Walk& w) const { return compare(b, Py_GT, w); }
  bool at_least(const Num& b, Walk& w) const { return compare(b, Py_GE, w); }
  bool compare(const Num& b, int op, Walk& w) const;  // bool(self <op> b)
  py::object object() const;
  bool is_small() const { return small_; }  // a C integer

 private:
  bool small_ = false;
  long long v_ = 0;
  py::object o_;
};

// bool(value > limit or value < -limit), the limits given as C and Python numbers.
bool beyond(Walk& w, py::handle value, long long limit, PyObject* py_limit, PyObject* py_neg);

// ---------------------------------------------------------------------------
// Sequences

// `for i, x in enumerate(seq)`: a list is walked by position, re-reading its
// length at every step; anything else through the iterator protocol.  As the
// loop's variable, x is held until the next item has been read (its
// finalizer, if that drops the last reference, runs then).  fn(i, x), or
// fn(i, x, at) with the epoch at which x was read.
template <class F>
void each(Walk& w, py::handle seq, F&& fn) {
  auto call = [&](Py_ssize_t i, py::handle x, std::uint64_t at) {
    if constexpr (std::is_invocable_v<F&, Py_ssize_t, py::handle, std::uint64_t>)
      fn(i, x, at);
    else
      fn(i, x);
  };
  PyObject* s = seq.ptr();
  py::object x;
  if (PyList_CheckExact(s)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
      w.step();
      py::object next = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
      std::uint64_t at = w.epoch();
      w.replace(x, std::move(next));
      call(i, x, at);
    }
    w.release(x);
    return;
  }
  py::object it = velk::steal(PyObject_GetIter(s));
  w.ran();
  for (Py_ssize_t i = 0;; ++i) {
    w.step();
    PyObject* next = PyIter_Next(it.ptr());
    if (!PyTuple_CheckExact(s)) w.ran();
    if (!next) {
      w.release(x);
      if (PyErr_Occurred()) velk::throw_error();
      return;
    }
    std::uint64_t at = w.epoch();
    w.replace(x, velk::steal(next));
    call(i, x, at);
  }
}

// The tuple (a, b).
inline py::object pair(py::handle a, py::handle b) {
  return velk::steal(PyTuple_Pack(2, a.ptr(), b.ptr()));
}

// list[i] of an exact list, with Python's negative positions.
inline py::object item(py::handle list, Py_ssize_t i) {
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  if (i < 0) i += n;
  if (i < 0 || i >= n) velk::raise(PyExc_IndexError, "list index out of range");
  return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
}
// A position: an int parameter's value clipped to the C range.
Py_ssize_t position(py::handle index_int);
// A typed int parameter: an int unchanged, another number through int().
py::object int_param(py::handle value, const char* name);
// The position `list[index]` reads for an untyped index; raises what that
// subscription raises for anything that is no index.
Py_ssize_t subscript_position(py::handle list, py::handle index, PyObject* first_attr);

// ---------------------------------------------------------------------------
// The rule functions as the checkers call them: through the module-level name,
// natively while it is the module's own function.

py::object append_error(Walk& w, Py_ssize_t index, py::handle list, py::handle error,
                        PyObject* msg, py::handle error_type, py::handle code);
// `code` null: the call gives no code, the record gets the default.
py::object call_append_error(Walk& w, Py_ssize_t index, py::handle list, py::handle error,
                             PyObject* msg, Name error_type, py::handle code = py::handle());
py::object call_check_overlap_time(Walk& w, py::handle list, py::handle error);
py::object call_check_ply(Walk& w, py::handle list, Py_ssize_t index, py::handle error);
// (error, length)
std::pair<py::object, py::object> call_check_envelope(Walk& w, py::handle list, Py_ssize_t index,
                                                      py::handle error);
// The ordering rules for position `index` of `list`, where the walk has
// read `x`: error and the previous IR are updated.
// `at` is the epoch at which x was read from the list the walk iterates;
// `list` is the list the rule is handed, read since.
void call_two_capi_check(Walk& w, py::handle list, Py_ssize_t index, py::handle x,
                         std::uint64_t at, py::object& error, py::object& before, PyObject* msg,
                         PyObject* code);
void call_drst_before_check(Walk& w, py::handle list, Py_ssize_t index, py::handle x,
                            std::uint64_t at, py::object& error, py::object& before,
                            PyObject* msg);

// ---------------------------------------------------------------------------
// Tables

void add_functions(std::vector<velk::FunctionDef>& out);
void add_classes(std::vector<velk::ClassDef>& out);
// numpy.ndarray.
PyTypeObject* ndarray_type();

}  // namespace checkers
