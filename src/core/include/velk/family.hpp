// velk/family.hpp — membership of objects in a class family at native speed.
//
// A walk over a list asks, for every item, whether it belongs to a family
// base (FixIR, OverlapIR, ...).  `Family` answers isinstance(obj, base)
// exactly: an object of exactly the base's type is a member at once; for any
// other type the interpreter's isinstance() decides (so ABC registration,
// __instancecheck__ and __class__ overrides are honoured), and its answer is
// kept for that type for the rest of the walk.  Types whose instances may
// answer differently (a __class__ other than object's, or an attribute
// lookup of their own) are asked every time.  An answer is kept with the
// type's MRO (held) and used only while the type still has that MRO and the
// generic lookup: code that runs mid-walk may assign a class's __bases__ or
// __getattribute__, which changes its instances' answers.
//
// A class registered with an abstract base class turns isinstance() answers
// from False to True at once, also in the middle of a walk; the interpreter
// counts registrations in the ABC cache token (abc.get_cache_token()).  Kept
// answers are dropped whenever the token has changed since they were taken.
// By default the token is asked before every kept False is used; a walk
// that reports each step that may run Python code (`code_ran()`) may ask for
// it only after such a step (TokenCheck::kAfterCode, or one CodeSteps shared
// by the walk's Family objects).  Make one Family per family per walk.
#pragma once

#include <velk/core.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace velk {

// True when isinstance() answers for every instance of t as for t itself:
// the interpreter consults obj.__class__ besides type(obj), read through the
// attribute protocol, so instances of a type that overrides __class__ or the
// attribute lookup itself may answer apart.  Per-type caches of membership
// hold only for such types.
VELK_API bool isinstance_by_type(PyTypeObject* t);
// Whether answers kept for t under `mro` still hold as far as t is
// concerned: t has that MRO still (code may assign __bases__) and the
// generic attribute lookup (code may assign __getattribute__).
inline bool kept_answers_hold(PyTypeObject* t, PyObject* mro) {
  return t->tp_mro == mro && t->tp_getattro == PyObject_GenericGetAttr;
}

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

// The steps of one walk that may run Python code, for Family objects that
// ask the ABC cache token only after such a step (TokenCheck::kAfterCode).
// The walk reports each step through code_ran(); every isinstance() a
// Family of the walk runs counts as one too, so that a registration made by
// the code one Family's isinstance() runs reaches the answers the others
// keep.  The token is asked once per step for all of them.
class VELK_API CodeSteps {
 public:
  void code_ran() { ++epoch_; }
  // The count of token changes seen so far, the token asked first when a
  // step may have run code since it was last asked: answers kept under an
  // earlier count must be dropped.
  std::uint64_t generation() {
    if (asked_ != epoch_) ask();
    return generation_;
  }

 private:
  void ask() {
    asked_ = epoch_;
    if (!token_.holds()) ++generation_;
  }
  std::uint64_t epoch_ = 1, asked_ = 0, generation_ = 0;
  AbcToken token_;
};

class VELK_API Family {
 public:
  // TokenCheck::kAfterCode: the Family reports to its own CodeSteps.
  explicit Family(py::handle base, TokenCheck check = TokenCheck::kEachAnswer);
  // Reports to `steps`, shared with the walk's other Family objects.
  Family(py::handle base, CodeSteps& steps);
  ~Family();
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // isinstance(obj, base).  Raises what isinstance() raises.  isinstance()
  // may run Python code, so the caller holds obj (a strong reference) for
  // the call.
  bool contains(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    if (reinterpret_cast<PyObject*>(t) == base_) return true;
    for (std::size_t i = slot(t);; i = (i + 1) & (kSlots - 1)) {
      const Slot& s = table_[i];
      if (s.type == t) {
        if (!kept_answers_hold(t, s.mro)) break;  // new bases or lookup: asked again

        // A kept True needs no token: registration only ever adds members,
        // and isinstance() keeps its own True answers as long.
        if (s.answer || current()) return s.answer;
        break;
      }
      if (!s.type) break;
    }
    return lookup(obj);
  }
  bool contains(py::handle obj) { return contains(obj.ptr()); }
  PyObject* base() const { return base_; }
  // Python code may have run since the last answer (TokenCheck::kAfterCode).
  void code_ran() {
    if (steps_) steps_->code_ran();
  }

 private:
  struct Slot {
    PyTypeObject* type = nullptr;  // held by seen_
    PyObject* mro = nullptr;       // the type's MRO when answered, held by seen_
    bool answer = false;
  };
  struct Seen {
    PyTypeObject* type;  // strong
    PyObject* mro;       // strong
    bool answer;
  };
  static constexpr std::size_t kSlots = 32;
  static std::size_t slot(PyTypeObject* t) {
    auto p = reinterpret_cast<std::uintptr_t>(t) >> 4;
    return static_cast<std::size_t>((p * 0x9E3779B97F4A7C15ull) >> 59);
  }
  // True when the kept answers stand; asks the token (before every answer,
  // or after a step that may have run code) and drops them when it changed.
  bool current() {
    if (steps_) {
      if (steps_->generation() == generation_) return true;
    } else if (token_.holds()) {
      return true;
    }
    forget();
    return false;
  }
  bool lookup(PyObject* obj);
  void forget();
  void keep(PyTypeObject* t, bool answer);
  PyObject* base_;
  // Types seen in this walk with their MRO and answer; the table indexes
  // the first kSlots / 2 of them by type (open addressing, never full).
  std::vector<Seen> seen_;
  Slot table_[kSlots];
  CodeSteps own_;
  CodeSteps* steps_;            // null: the token is asked before every kept answer
  std::uint64_t generation_ = 0;  // of steps_, when the answers were kept
  AbcToken token_;              // without steps_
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

  // The caller holds obj (a strong reference) for the call.
  std::uint32_t of(PyObject* obj) {
    std::uint32_t bits;
    return kept(obj, bits) ? bits : lookup(obj);
  }
  std::uint32_t of(py::handle obj) { return of(obj.ptr()); }
  // True, with of(obj) in `bits`, when it is answered from what the walk
  // keeps without running Python code: no isinstance() runs (the ABC cache
  // token may be asked, the interpreter's own C function), and the answers
  // a changed token drops held no last reference.
  bool kept(PyObject* obj, std::uint32_t& bits) {
    if (stale_) {
      stale_ = each_answer_;
      if (!token_.holds() && forget()) return false;
    }
    PyTypeObject* t = Py_TYPE(obj);
    const Slot& s = table_[slot(t)];
    if (s.type == t && kept_answers_hold(t, s.mro)) {
      bits = s.bits;
      return true;
    }
    return kept_beyond(t, bits);
  }
  // Python code may have run since the last answer (TokenCheck::kAfterCode).
  void code_ran() { stale_ = true; }

 private:
  struct Slot {
    PyTypeObject* type = nullptr;  // held by seen_
    PyObject* mro = nullptr;       // the type's MRO when answered, held by seen_
    std::uint32_t bits = 0;
  };
  static constexpr std::size_t kSlots = 64;
  static std::size_t slot(PyTypeObject* t) {
    auto p = reinterpret_cast<std::uintptr_t>(t);
    return ((p >> 4) ^ (p >> 10)) & (kSlots - 1);
  }
  std::uint32_t lookup(PyObject* obj);
  bool kept_beyond(PyTypeObject* t, std::uint32_t& bits);  // the types the table does not index
  bool forget();  // true when it let go of a last reference (which may have run code)

  std::vector<PyObject*> bases_;  // strong
  std::vector<Slot> seen_;        // every type kept, with strong references to it and its MRO
  Slot table_[kSlots] = {};
  bool each_answer_;
  bool stale_ = true;
  AbcToken token_;
};

}  // namespace velk
