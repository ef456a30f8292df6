// velk/family.hpp — membership of objects in a class family at native speed.
//
// A walk over a list asks, for every item, whether it belongs to a family
// base (FixIR, OverlapIR, ...).  `Family` answers isinstance(obj, base)
// exactly: an object of exactly the base's type is a member at once; for any
// other type the interpreter's isinstance() decides (so ABC registration,
// __instancecheck__ and __class__ overrides are honoured), and its answer is
// kept for that type for the rest of the walk.  Types whose instances may
// answer differently (a __class__ other than object's) are asked every time.
//
// A class registered with an abstract base class turns isinstance() answers
// from False to True at once, also in the middle of a walk; the interpreter
// counts registrations in the ABC cache token (abc.get_cache_token()).  Kept
// answers are dropped whenever the token has changed since they were taken.
// By default the token is asked before every kept answer is used; a walk
// that reports each step that may run Python code (`code_ran()`) may ask for
// it only after such a step (TokenCheck::kAfterCode).  Make one Family per
// family per walk.
#pragma once

#include <velk/core.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace velk {

// True when isinstance() answers for every instance of t as for t itself:
// the interpreter consults obj.__class__ besides type(obj), so instances of a
// type that overrides __class__ may answer apart.  Per-type caches of
// membership hold only for such types.
VELK_API bool isinstance_by_type(PyTypeObject* t);

// The ABC cache token under which answers were kept.
class VELK_API AbcToken {
 public:
  AbcToken() = default;
  ~AbcToken() { Py_XDECREF(token_); }
  AbcToken(const AbcToken&) = delete;
  AbcToken& operator=(const AbcToken&) = delete;

  // True when abc.get_cache_token() still gives the token held.  Otherwise
  // (also the first time) the current token is held from now on, and the
  // answers kept so far must be dropped: false.
  bool holds() {
    // The interpreter's own function, a C function without arguments, is
    // called directly; the same token is the same (cached) int.
    PyObject* now = direct_ ? direct_(self_, nullptr) : read();
    if (now && now == token_) {
      Py_DECREF(now);
      return true;
    }
    return changed(now);
  }

 private:
  static PyObject* read();  // finds the function first
  bool changed(PyObject* now);
  static PyCFunction direct_;
  static PyObject* self_;
  PyObject* token_ = nullptr;
};

// When a walk asks the ABC cache token again.
enum class TokenCheck {
  // Before every kept answer: right whatever runs between two answers.
  kEachAnswer,
  // Only after code_ran(), or after isinstance() itself has run: for a walk
  // that calls code_ran() after every step that may run Python code (a call,
  // the attribute protocol, an operator on foreign objects, and the
  // allocation of a container, whose collection may run finalizers).
  kAfterCode,
};

class VELK_API Family {
 public:
  explicit Family(py::handle base, TokenCheck check = TokenCheck::kEachAnswer);
  ~Family();
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // isinstance(obj, base).  Raises what isinstance() raises.
  bool contains(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (reinterpret_cast<PyObject*>(t) == base_) return true;
    // A kept True needs no token: registration only ever adds members, and
    // isinstance() keeps its own True answers as long.
    if (t == last_type_ && (last_answer_ || !stale_ || current())) return last_answer_;
    return lookup(obj);
  }
  bool contains(py::handle obj) { return contains(obj.ptr()); }
  PyObject* base() const { return base_; }
  // Python code may have run since the last answer (TokenCheck::kAfterCode).
  void code_ran() { stale_ = true; }

 private:
  // Asks the token; false (and nothing kept) when it changed.
  bool current() {
    stale_ = each_answer_;
    if (token_.holds()) return true;
    forget();
    return false;
  }
  bool lookup(PyObject* obj);
  void forget();
  PyObject* base_;
  // Types seen in this walk (strong references) with their answer.
  std::vector<std::pair<PyTypeObject*, bool>> seen_;
  PyTypeObject* last_type_ = nullptr;
  bool last_answer_ = false;
  bool each_answer_;
  bool stale_ = true;  // the token must be asked before a kept answer is used
  AbcToken token_;
};

}  // namespace velk

namespace velk {

// Membership in several families at once over one walk: bit i of of(obj) is
// isinstance(obj, bases[i]).  The answers for a type are kept together, in a
// small table probed first, so a walk over objects of many types pays one
// probe per object whatever the number of families.  Types that fail
// isinstance_by_type() are asked every time; the ABC cache token is asked as
// for a Family.  One Families serves one walk.
class VELK_API Families {
 public:
  explicit Families(std::initializer_list<py::handle> bases,
                    TokenCheck check = TokenCheck::kEachAnswer);
  ~Families();
  Families(const Families&) = delete;
  Families& operator=(const Families&) = delete;

  std::uint32_t of(PyObject* obj) {
    if (stale_) {
      stale_ = each_answer_;
      if (!token_.holds()) forget();
    }
    PyTypeObject* t = Py_TYPE(obj);
    const Slot& s = table_[slot(t)];
    return s.type == t ? s.bits : lookup(obj);
  }
  std::uint32_t of(py::handle obj) { return of(obj.ptr()); }
  // Python code may have run since the last answer (TokenCheck::kAfterCode).
  void code_ran() { stale_ = true; }

 private:
  struct Slot {
    PyTypeObject* type = nullptr;  // held by seen_
    std::uint32_t bits = 0;
  };
  static constexpr std::size_t kSlots = 64;
  static std::size_t slot(PyTypeObject* t) {
    auto p = reinterpret_cast<std::uintptr_t>(t);
    return ((p >> 4) ^ (p >> 10)) & (kSlots - 1);
  }
  std::uint32_t lookup(PyObject* obj);
  void forget();

  std::vector<PyObject*> bases_;  // strong
  std::vector<Slot> seen_;        // every type kept, with a strong reference
  Slot table_[kSlots] = {};
  bool each_answer_;
  bool stale_ = true;
  AbcToken token_;
};

}  // namespace velk
