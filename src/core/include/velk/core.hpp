// velk/core.hpp — the class mechanism shared by every velkdriver extension module.
//
// Python-visible classes are real Python classes.  A module describes each one
// in a C++ table (ClassDef: name, bases, metaclass, own members) and builds it at
// module init by calling the metaclass, exactly as a class statement would.  The
// method and property bodies are C++ functions wrapped in `native_function`
// objects: descriptors that bind like Python functions, take vectorcall
// arguments, bind them against a Python-style signature, and know the class that
// defines them, so a body can chain to the next class of the instance's MRO the
// way `super()` does.  Instance state lives in the ordinary instance dict.
#pragma once

#include <pybind11/pybind11.h>
#include <velk/export.hpp>
#include <velk/portable.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

#if PY_VERSION_HEX < 0x030A0000
inline PyObject* Py_NewRef(PyObject* o) { Py_INCREF(o); return o; }
inline PyObject* Py_XNewRef(PyObject* o) { Py_XINCREF(o); return o; }
#endif

namespace velk {

// ---------------------------------------------------------------------------
// Errors

// Sets a Python exception and throws, so that the wrapper returns NULL.
[[noreturn]] VELK_API void raise(PyObject* type, const std::string& message);
[[noreturn]] VELK_API void raise(PyObject* type, py::handle value);
// Throws for an exception that is already set.
[[noreturn]] VELK_API void throw_error();
// Throws unless `p` is non-null; steals the reference.
inline py::object steal(PyObject* p) {
  if (!p) throw_error();
  return py::reinterpret_steal<py::object>(p);
}
// A new reference to a borrowed object.
inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
// Lets go of the reference `o` held; true when it was the last one, so that
// the object's finalizer and weakref callbacks (and those of what it held)
// ran: a step that may have run Python code.
inline bool release(py::object& o) {
  const bool last = o && Py_REFCNT(o.ptr()) == 1;
  o = py::object();
  return last;
}
// slot = value, the object it held let go of as release() does.
inline bool replace(py::object& slot, py::object value) {
  py::object old = std::move(slot);
  slot = std::move(value);
  return release(old);
}

// Sets the Python error for the C++ exception being handled; call it inside
// a catch block where native code returns to the interpreter.  A Python
// error passes unchanged; an allocation failure becomes the interpreter's
// plain MemoryError(); anything else a SystemError of this package's own
// (no C++ text reaches Python).
VELK_API void set_error_from_exception() noexcept;

// One level of a native recursion over nesting a caller built (bodies inside
// bodies, a recording inside a recording, an object inside itself).  Made
// before the level descends; it raises RecursionError("maximum recursion
// depth exceeded" + where), as a Python statement of the walk would, when
//  - the native levels open on this thread reach sys.getrecursionlimit()
//    (the same bound on every interpreter),
//  - the interpreter's own count refuses (Py_EnterRecursiveCall), or
//  - the thread's C stack runs low (stack_low()), so that no limit a caller
//    sets can overflow it.
// `where` is a literal, such as " in LoopOptimizer".
class VELK_API Nesting {
 public:
  explicit Nesting(const char* where);
  ~Nesting();
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
};

// Where Python code enters native code (native_function calls, iterator
// steps): sets RecursionError and returns true when the thread's C stack
// runs low, so that a cycle through a caller's hooks (a hook that calls the
// native function that called it) ends before the C stack does, whatever
// the recursion limit.  The interpreter's own count still applies within.
VELK_API bool refuse_entry() noexcept;  // sets the RecursionError; true
inline bool entry_stack_refused() noexcept { return stack_low() && refuse_entry(); }

// The bound of a walk that keeps its own stack instead of recursing: raises
// the same RecursionError when `depth` levels reach sys.getrecursionlimit().
VELK_API void check_depth(std::size_t depth, const char* where);

// An interned str that lives for the whole process; cached per call site.
VELK_API PyObject* intern(const char* text);
#define VELK_STR(text)                                    \
  ([]() -> PyObject* {                                    \
    static PyObject* const s_ = ::velk::intern(text);     \
    return s_;                                            \
  }())

// Attribute access through the ordinary protocol (descriptors, overrides).
inline py::object getattr(py::handle obj, PyObject* name) {
  return steal(PyObject_GetAttr(obj.ptr(), name));
}
inline void setattr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw_error();
}
// Whether reading obj.name is a plain instance-dict read: the type's
// attribute lookup is the generic one and no class of its MRO defines
// `name`, so the read gives the instance dict's entry (or an
// AttributeError).  The dict's lookup itself may still run Python code: a
// key of another type with the same hash as `name` is compared through its
// own __eq__ (see str_keyed).
inline bool plain_attribute(py::handle obj, PyObject* name) {
  PyTypeObject* t = Py_TYPE(obj.ptr());
  return t->tp_getattro == PyObject_GenericGetAttr && !type_lookup(t, name);
}
// Whether looking an exact str up in `dict` runs no Python code: an exact
// dict whose keys are all exact strs, whose comparisons are the str type's
// own.  Any key of another type (a str subclass included) may be compared
// through its own __eq__ when its hash meets the looked-up name's, and that
// code may change anything.  Walks the keys; runs no Python code itself.
inline bool str_keyed(PyObject* dict) {
  if (!PyDict_CheckExact(dict)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key)) return false;
  return true;
}
// obj's instance dict when reading each of `names` from obj is a plain
// instance-dict read that runs no Python code: the type's lookup is the
// generic one, no class of its MRO defines a name (plain_attribute), and
// the dict is an exact dict of exact-str keys (str_keyed); else null.  The
// dict is made first where the interpreter has not made it yet, with the
// collector held off (an allocation could start a collection up to 3.11).
// Runs no Python code itself.
VELK_API py::object quiet_instance_dict(py::handle obj, std::initializer_list<PyObject*> names);
// obj.name(*args) through the method protocol (honours subclass overrides).
VELK_API py::object call_method(py::handle obj, PyObject* name,
                       std::initializer_list<py::handle> args = {});
// callable(*args)
VELK_API py::object call(py::handle callable, std::initializer_list<py::handle> args = {});

// ---------------------------------------------------------------------------
// Signatures and argument binding

// A Python-style parameter list, parsed once from text such as
//   "self, register_idx, value, jumpaddr=0, *args, key=None, **kwargs".
// Defaults are Python literals.  "/" and "*" markers are understood.
// Annotations are kept as text, never evaluated, as a module compiled with
// `from __future__ import annotations` keeps them:
//   "self, ir_list: list, kernel: 'Kernel' = None -> Tuple[list, list]"
// gives __annotations__ {'ir_list': 'list', 'kernel': "'Kernel'",
// 'return': 'Tuple[list, list]'}.
class VELK_API Signature {
 public:
  Signature() = default;
  explicit Signature(std::string_view text);

  struct Param {
    PyObject* name = nullptr;     // interned
    PyObject* default_ = nullptr; // owned; null when required
    bool kw_only = false;
    bool pos_only = false;
    std::string annotation;       // text; empty: none
  };
  std::vector<Param> params;      // positional params first, then keyword-only
  Py_ssize_t n_positional = 0;    // params that can be given by position
  bool var_positional = false;
  bool var_keyword = false;
  std::string var_positional_name = "args", var_keyword_name = "kwargs";
  std::string var_positional_annotation, var_keyword_annotation, return_annotation;
  // Every parameter can be given by position or keyword (no "/", "*" or
  // keyword-only parameters): keywords then bind by name alone.
  bool plain = true;
  // Exactly one required positional parameter and nothing else ("self"):
  // property getters and most rendering methods.
  bool self_only() const {
    return params.size() == 1 && n_positional == 1 && !params[0].default_ && !var_positional &&
           !var_keyword;
  }
  PyObject* signature_object() const;  // inspect.Signature
  // A new dict of the annotations, in parameter order, "return" last.
  PyObject* annotations() const;
  std::string text;
};

class Function;

// The arguments of one call, after binding to the function's signature.
class VELK_API Args {
 public:
  static constexpr Py_ssize_t kMaxParams = 24;

  Args(const Function* fn, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames)
      : fn_(fn), argv_(argv), nargs_(nargs), kwnames_(kwnames),
        nkw_(kwnames ? PyTuple_GET_SIZE(kwnames) : 0) {}

  // Bound parameter i (in signature order, self included); never null after
  // binding.  Unbound signatures use positional() instead.
  py::handle operator[](Py_ssize_t i) const { return bound_[i]; }
  // First positional argument: the instance for methods, the class for
  // class methods.
  py::handle self() const { return nargs_ ? argv_[0] : nullptr; }
  PyObject* self_ptr() const { return nargs_ ? argv_[0] : nullptr; }
  // The class whose table defines the running function (the first argument
  // of super()).
  PyObject* owner() const;
  const Function& function() const { return *fn_; }
  // The table row the function was made with (Member::row / FunctionDef::row).
  template <class T>
  const T& row() const;

  // *args beyond the named positional parameters.
  Py_ssize_t n_varargs() const { return n_var_; }
  py::handle vararg(Py_ssize_t i) const { return argv_[var_start_ + i]; }
  py::tuple varargs() const;
  // Keywords that matched no named parameter (what **kwargs collects).
  Py_ssize_t n_extra_kw() const { return n_extra_kw_; }
  py::dict kwargs() const;
  bool has_kwarg(PyObject* name) const; // among the extra keywords
  PyObject* kwarg(PyObject* name) const; // borrowed, or null

  // Raw view (unbound functions).
  Py_ssize_t nargs() const { return nargs_; }
  PyObject* const* argv() const { return argv_; }
  PyObject* kwnames() const { return kwnames_; }

  // Calls `callable(first, *varargs?, **extra keywords)` as vectorcall, the way
  // a cooperative constructor forwards `**kwargs`.
  py::object forward(PyObject* callable, PyObject* first, bool with_varargs = false) const;
  // super(owner, self).<name>(**extra keywords), without building a super
  // object: walks type(self).__mro__ after owner.
  py::object call_next(PyObject* name, bool with_varargs = false) const;
  // cls.<name>(self, **extra keywords): an explicit base-class call.
  py::object call_class(PyObject* cls, PyObject* name, bool with_varargs = false) const;

  void bind(const Signature& sig);
  // Binding of a self-only signature called with exactly its one argument.
  void bind_self() { bound_[0] = argv_[0]; }

 private:
  friend class Function;
  bool extra(Py_ssize_t k) const {
    return k < 64 ? !((consumed_ >> k) & 1u) : !consumed_big_[k - 64];
  }
  void bind_keywords(const Signature& sig);
  // Builds [first, (varargs), extra kw values] and the kwnames tuple.
  py::object vectorcall_forward(PyObject* callable, PyObject* first, bool with_varargs) const;

  const Function* fn_;
  PyObject* const* argv_;
  Py_ssize_t nargs_;
  PyObject* kwnames_;
  Py_ssize_t nkw_;
  PyObject* bound_[kMaxParams];
  Py_ssize_t var_start_ = 0, n_var_ = 0;
  Py_ssize_t n_extra_kw_ = 0;
  std::uint64_t consumed_ = 0;
  std::unique_ptr<bool[]> consumed_big_;  // keywords beyond the 64th (rare)
};

using Body = py::object (*)(Args&);

// ---------------------------------------------------------------------------
// native_function: the callable that carries a C++ body.

enum class FnKind { Method, ClassMethod, StaticMethod, Getter, Setter };

class VELK_API Function {
 public:
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Body body;
  const Signature* sig;   // null: no binding, the body reads positional()
  PyObject* owner;        // defining class, set once the class exists
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* dict;
  FnKind kind;
  const void* row;        // the table row the body serves, or null

  // The C++ body of `descr` when it is one of ours, else null: lets a hot
  // path skip the Python call protocol for the system's own classes.
  static const Function* from(PyObject* descr);
  static PyTypeObject* type();
  static py::object create(Body body, const Signature* sig, FnKind kind, PyObject* name,
                           PyObject* qualname, PyObject* module, const char* doc,
                           const void* row = nullptr);
  // True when `descr` is a native_function running `b` (any module's).
  static bool runs(PyObject* descr, Body b) {
    const Function* f = from(descr);
    return f && f->body == b;
  }
};

template <class T>
const T& Args::row() const {
  return *static_cast<const T*>(fn_->row);
}

// ---------------------------------------------------------------------------
// Class tables

class ModuleBuilder;

struct Member {
  enum Kind { kMethod, kClassMethod, kStaticMethod, kProperty, kValue };
  Kind kind = kMethod;
  const char* name = nullptr;
  const char* sig = nullptr;       // methods: parameter text, self included
  Body body = nullptr;             // method body or property getter
  Body setter = nullptr;           // property setter, or null (read-only)
  bool abstract = false;
  const char* doc = nullptr;
  std::function<py::object(ModuleBuilder&)> value; // kValue: the class attribute
  const void* row = nullptr;       // handed to the body(ies) as Args::row()
};

inline Member method(const char* name, const char* sig, Body body, const char* doc = nullptr) {
  Member m; m.kind = Member::kMethod; m.name = name; m.sig = sig; m.body = body; m.doc = doc;
  return m;
}
inline Member classmethod(const char* name, const char* sig, Body body, const char* doc = nullptr) {
  Member m = method(name, sig, body, doc); m.kind = Member::kClassMethod; return m;
}
inline Member staticmethod(const char* name, const char* sig, Body body, const char* doc = nullptr) {
  Member m = method(name, sig, body, doc); m.kind = Member::kStaticMethod; return m;
}
inline Member property(const char* name, Body getter, Body setter = nullptr,
                       const char* doc = nullptr) {
  Member m; m.kind = Member::kProperty; m.name = name; m.body = getter; m.setter = setter;
  m.doc = doc;
  return m;
}
inline Member value(const char* name, std::function<py::object(ModuleBuilder&)> make) {
  Member m; m.kind = Member::kValue; m.name = name; m.value = std::move(make); return m;
}
// Declares the member abstract (abc): a class that does not override it cannot
// be instantiated; the body is what an explicit call on the base reaches.
inline Member abstract(Member m) { m.abstract = true; return m; }
// The member's bodies serve `row` of a table: one body for every row, each
// reading its own through a.row<T>().
template <class T>
inline Member with_row(Member m, const T* row) { m.row = row; return m; }

struct ClassDef {
  using Finish = std::function<py::object(ModuleBuilder&, py::object)>;

  // Tables are written {"Name", {bases}, {members}}; the later fields are
  // optional and usually set by name afterwards.
  ClassDef(const char* name = nullptr, std::vector<const char*> bases = {},
           std::vector<Member> members = {}, const char* metaclass = nullptr,
           const char* doc = nullptr, const char* qualname = nullptr, Finish finish = nullptr)
      : name(name), bases(std::move(bases)), members(std::move(members)), metaclass(metaclass),
        doc(doc), qualname(qualname), finish(std::move(finish)) {}

  const char* name;
  // Bases as declared: names defined earlier in the module, or dotted import
  // paths ("abc.ABC", "builtins.RuntimeError").  Empty: no bases (object).
  std::vector<const char*> bases;
  std::vector<Member> members;
  const char* metaclass;  // same naming rules; null: derived from bases
  const char* doc;
  const char* qualname;   // for nested classes
  // Runs on the finished class (decorators such as dataclasses.dataclass).
  Finish finish;
};

// Builds the module's Python-level objects in definition order.
class VELK_API ModuleBuilder {
 public:
  explicit ModuleBuilder(py::module_ module);
  py::module_& module() { return module_; }
  const std::string& module_name() const { return module_name_; }

  // A name defined earlier in the module, or a dotted import path.
  py::object resolve(const char* name);
  // Creates the class from its table, binds it in the module, returns it.
  py::object add_class(const ClassDef& def);
  // Creates the class without binding it in the module (nested classes).
  py::object make_class(const ClassDef& def);
  void set(const char* name, py::handle value);
  // A module-level function with a native body; its owner is the module, so
  // the body reaches module globals through a.owner().
  py::object add_function(const char* name, const char* sig, Body body, const char* doc = nullptr,
                          const void* row = nullptr);

 private:
  py::module_ module_;
  std::string module_name_;
};

// The most derived metaclass among `bases`' types (what a class statement uses).
VELK_API py::object calculate_metaclass(py::handle bases);

// ---------------------------------------------------------------------------
// Interpreter semantics, written once

// What f"{value}" produces: str unchanged, int in decimal, float in its
// shortest round-trip form, True/False/None, anything else via format(v, "").
VELK_API std::string fstr(py::handle value);
VELK_API void append_fstr(std::string& out, py::handle value);
// UTF-8 text to a str (lone surrogates that came from operands survive).
VELK_API py::str to_str(const std::string& utf8);
// round(value): halves to even; any number with __round__.
VELK_API py::object round_half_even(py::handle value);
// int(value): truncation toward zero for floats; int() for anything else.
VELK_API py::object to_int(py::handle value);
// float(value).
VELK_API double to_double(py::handle value);
// Unbounded integer helpers.
VELK_API py::object int_from(long long v);
// Raises TypeError(message) unless type(value) is exactly `type`.
VELK_API void require_exact(py::handle value, PyTypeObject* type, const std::string& message);
// The check of a typed parameter: TypeError "Argument 'name' has incorrect
// type (expected T, got U)" unless type(value) is exactly `type`.
VELK_API void require_type(py::handle value, PyTypeObject* type, const char* argname);
[[noreturn]] VELK_API void argument_type_error(const char* argname, const char* expected, py::handle value);

// A fresh tag: the first ten hex digits of a random (version 4) UUID.  Drawn
// natively while uuid.uuid4 is the interpreter's own; a replacement installed
// by the caller (for instance to make tags repeatable) is honoured.
VELK_API py::str generate_tag();

// The GenTagMixin class table: one property `generate_tag` giving a fresh tag
// on every read.  Each module that defines the mixin builds its own class
// from it.
VELK_API ClassDef tag_mixin_def();

// bool(value), `key in container`, isinstance(obj, cls): the protocol
// operations, raising what they raise.
VELK_API bool truthy(py::handle value);
VELK_API bool contains(py::handle container, py::handle key);
VELK_API bool is_instance(py::handle obj, py::handle cls);

// `a, b, ... = value` for n targets: the n items, or the interpreter's
// TypeError ("cannot unpack non-iterable ...") or ValueError ("not enough" /
// "too many values to unpack"), asking the iterator for one item past n and
// no further.  An exact tuple or list of n items is read without an iterator.
VELK_API std::vector<py::object> unpack(py::handle value, std::size_t n);

// An __init__ body that is `super().__init__(**kwargs)` and nothing else.
VELK_API py::object chain_init(Args& a);

// A member body returning the int N (fixed costs in base-clock cycles).
template <long N>
py::object constant(Args&) {
  return py::int_(N);
}

// A number object made once per call site and kept for the process.
#define VELK_INT(v)                                                  \
  ([]() -> py::object {                                              \
    static PyObject* const n_ = PyLong_FromLongLong(v);              \
    return py::reinterpret_borrow<py::object>(n_);                   \
  }())
#define VELK_FLOAT(v)                                                \
  ([]() -> py::object {                                              \
    static PyObject* const n_ = PyFloat_FromDouble(v);               \
    return py::reinterpret_borrow<py::object>(n_);                   \
  }())

// print(*args) through builtins.print as it is bound at the call, so a
// replaced print or a redirected or captured sys.stdout receives the text.
VELK_API void print(std::initializer_list<py::handle> args);

// enum.IntFlag / enum.IntEnum built with the functional API.
VELK_API py::object make_enum(const char* enum_kind, const char* name, const char* qualname,
                     const std::string& module,
                     std::initializer_list<std::pair<const char*, long long>> members);

}  // namespace velk
