// native_function: a descriptor-callable carrying a C++ body, plus signature
// binding and cooperative (super-style) calls.
#include <velk/core.hpp>
#include <velk/portable.hpp>

#include <cstring>
#include <string>

namespace velk {

// ---------------------------------------------------------------------------
// Errors

void raise(PyObject* type, const std::string& message) {
  // UTF-8 as the package builds it: lone surrogates from a caller's text
  // (written by append_fstr) come back as they were.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "surrogatepass");
  // Text that is not valid UTF-8, even with surrogatepass, raises the decoding error instead of
  // `type`.
  if (!text) throw_error();
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  // The error is already set; error_already_set takes it up, and set_error_from_exception restores
  // it where the exception leaves native code.
  throw py::error_already_set();
}

void raise(PyObject* type, py::handle value) {
  PyErr_SetObject(type, value.ptr());
  throw py::error_already_set();
}

// For a failed C API call: the interpreter's error is thrown, and a SystemError stands in if none
// was set, so no exception is ever thrown without an error.
void throw_error() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw py::error_already_set();
}

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw_error();
  return s;  // immortal for our purposes: the reference is never dropped
}

// Slot 0 holds obj as the method's self, leaving room for at most seven further arguments.
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args) {
  PyObject* stack[8];
  size_t n = 0;
  stack[n++] = obj.ptr();
  for (auto a : args) {
    if (n == 8) raise(PyExc_SystemError, "velk::call_method: too many arguments");
    stack[n++] = a.ptr();
  }
  return steal(PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Slot 0 is scratch that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite (a bound method
// puts its self there); at most eight arguments fit.
py::object call(py::handle callable, std::initializer_list<py::handle> args) {
  PyObject* stack[9];
  size_t n = 1;
  stack[0] = nullptr;
  for (auto a : args) {
    if (n == 9) raise(PyExc_SystemError, "velk::call: too many arguments");
    stack[n++] = a.ptr();
  }
  return steal(PyObject_Vectorcall(callable.ptr(), stack + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr));
}

// ---------------------------------------------------------------------------
// Signature

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Default texts are parsed by ast.literal_eval, looked up once; the returned reference is new, and
// the Param that stores it keeps it for the process's life. "(1, 2)" yields a tuple.
PyObject* literal(std::string_view text) {
  static PyObject* literal_eval = [] {
    PyObject* ast = PyImport_ImportModule("ast");
    if (!ast) throw_error();
    PyObject* f = PyObject_GetAttrString(ast, "literal_eval");
    Py_DECREF(ast);
    if (!f) throw_error();
    return f;
  }();
  py::str src{std::string(text)};
  return call(literal_eval, {src}).release().ptr();
}


// Splits `text` at the top-level occurrences of `sep` (outside brackets and
// quotes), so annotations such as "Tuple[list, list]" and defaults such as
// "(1, 2)" stay whole.
std::vector<std::string_view> split_top(std::string_view text, std::string_view sep) {
  // For "a: Tuple[list, list], b=(1, 2)" split at "," the pieces are "a: Tuple[list, list]" and "
  // b=(1, 2)"; the commas inside the brackets do not split.
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      // A backslash skips the character after it, so an escaped quote does not end the quoted
      // text.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if (c == ')' || c == ']' || c == '}') --depth;
    else if (depth == 0 && text.compare(i, sep.size(), sep) == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + sep.size();
      // Set one before the resumption point because the loop's ++i follows; scanning resumes just
      // after the separator.
      i = start - 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

// For "self, x: int = 0, *, y=None -> bool" the result has params self, x and y (y keyword-only),
// n_positional 2, plain false because of "*", and the return annotation "bool".
Signature::Signature(std::string_view source) : text(source) {
  // "params -> return annotation"
  auto arrow = split_top(source, "->");
  std::string_view params_text = arrow[0];
  if (arrow.size() > 1) return_annotation = std::string(trim(arrow[1]));
  bool kw_only = false;
  for (auto raw : split_top(params_text, ",")) {
    auto tok = trim(raw);
    if (tok.empty()) continue;
    if (tok == "/") {
      // "/" makes every parameter listed before it positional-only, as in a def statement.
      for (auto& p : params) p.pos_only = true;
      plain = false;
      continue;
    }
    if (tok == "*") { kw_only = true; plain = false; continue; }
    // name[: annotation][= default]
    auto eq = split_top(tok, "=");
    std::string_view head = trim(eq[0]);
    auto colon = split_top(head, ":");
    std::string name(trim(colon[0]));
    std::string annotation = colon.size() > 1 ? std::string(trim(colon[1])) : std::string();
    if (name.substr(0, 2) == "**") {
      var_keyword = true;
      // "**kw" gives var_keyword_name "kw"; neither *args nor **kwargs enters params, so bound_
      // has one slot per named parameter.
      var_keyword_name = name.substr(2);
      var_keyword_annotation = annotation;
      continue;
    }
    if (name.substr(0, 1) == "*") {
      var_positional = true;
      var_positional_name = name.substr(1);
      var_positional_annotation = annotation;
      // Parameters after *args are keyword-only, as in a def.
      kw_only = true;
      continue;
    }
    Param p;
    // Interned so that bind can match a keyword to its parameter by identity before comparing
    // text.
    p.name = intern(name.c_str());
    p.annotation = annotation;
    // The default text is everything after the first top-level "=", trimmed.
    if (eq.size() > 1) p.default_ = literal(trim(tok.substr(eq[0].size() + 1)));
    p.kw_only = kw_only;
    // plain becomes false at "/", at "*" and at any keyword-only parameter; bind's keyword
    // shortcut needs it true.
    if (kw_only) plain = false;
    else ++n_positional;
    params.push_back(p);
  }
  // bound_ holds at most kMaxParams parameters, so a longer signature is refused when the table is
  // built.
  if (params.size() > static_cast<size_t>(Args::kMaxParams)) {
    raise(PyExc_SystemError, "velk: signature has too many parameters: " + text);
  }
}

namespace {

// Visits the parameters in the order a def statement lists them (the
// positional ones, *args, the keyword-only ones, **kwargs) as
// visit(name, kind, default or null, annotation text), `kind` naming the
// inspect.Parameter kind.
template <class Visit>
void each_param(const Signature& s, Visit visit) {
  // Relies on params holding the positional parameters first and the keyword-only ones after,
  // which the parse always yields.
  size_t i = 0;
  for (; i < s.params.size() && !s.params[i].kw_only; ++i)
    visit(py::handle(s.params[i].name), s.params[i].pos_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD",
          s.params[i].default_, s.params[i].annotation);
  if (s.var_positional)
    visit(py::str(s.var_positional_name), "VAR_POSITIONAL", nullptr, s.var_positional_annotation);
  for (; i < s.params.size(); ++i)
    visit(py::handle(s.params[i].name), "KEYWORD_ONLY", s.params[i].default_, s.params[i].annotation);
  if (s.var_keyword) visit(py::str(s.var_keyword_name), "VAR_KEYWORD", nullptr, s.var_keyword_annotation);
}

}  // namespace

// Only parameters with annotation text appear, mapped to that text as a str, never evaluated: "x:
// int" gives {'x': 'int'}. The caller owns the new dict.
PyObject* Signature::annotations() const {
  py::dict d;
  each_param(*this, [&](py::handle name, const char*, PyObject*, const std::string& ann) {
    if (!ann.empty()) d[name] = py::str(ann);
  });
  if (!return_annotation.empty()) d["return"] = py::str(return_annotation);
  return d.release().ptr();
}

// Builds a new inspect.Signature on each read, with the annotations as strings.
PyObject* Signature::signature_object() const {
  py::module_ inspect = py::module_::import("inspect");
  py::object P = inspect.attr("Parameter");
  py::list out;
  each_param(*this, [&](py::handle name, const char* kind, PyObject* dflt, const std::string& ann) {
    py::dict kw;
    if (dflt) kw["default"] = py::handle(dflt);
    if (!ann.empty()) kw["annotation"] = py::str(ann);
    out.append(P(name, P.attr(kind), **kw));
  });
  py::dict kw;
  if (!return_annotation.empty()) kw["return_annotation"] = py::str(return_annotation);
  return inspect.attr("Signature")(out, **kw).release().ptr();
}

// ---------------------------------------------------------------------------
// Args

PyObject* Args::owner() const { return fn_->owner; }

namespace {

// Matches the interpreter's missing-argument wording: ["a", "b"] gives "'a' and 'b'", ["a", "b",
// "c"] gives "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += "'" + names[i] + "'";
  }
  return s;
}

std::string utf8(PyObject* s) {
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  // Only used in error messages, so a name that cannot be encoded shows as "?" rather than raising
  // a second error.
  if (!p) { PyErr_Clear(); return "?"; }
  return std::string(p, n);
}

// Whether the keyword `key` names the parameter `name` (interned): the
// interpreter's rule, equal text, decided by identity in the usual case and
// else by comparing the code points without a call.
int same_name(PyObject* name, PyObject* key) {
  if (name == key) return 1;
#if PY_VERSION_HEX < 0x030C0000
  const bool ready = PyUnicode_Check(key) && PyUnicode_IS_READY(key);
#else
  const bool ready = PyUnicode_Check(key);
#endif
  // Before 3.12 a legacy string may not be ready and cannot be read through the kind macros, so
  // PyUnicode_Compare decides; a -1 with an error set is passed on.
  if (!ready) {
    int eq = PyUnicode_Compare(name, key);
    if (eq == -1 && PyErr_Occurred()) throw_error();
    return eq == 0;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  // Ready strings are stored in the narrowest kind that holds their code points, so equal text
  // always has equal length and kind, and a byte comparison of length times kind bytes settles it.
  if (PyUnicode_GET_LENGTH(key) != n || PyUnicode_KIND(key) != PyUnicode_KIND(name)) return 0;
  return std::memcmp(PyUnicode_DATA(name), PyUnicode_DATA(key),
                     static_cast<size_t>(n) * PyUnicode_KIND(name)) == 0;
}

}  // namespace

// With "self, x, y=1" called as f(obj, 5), nargs_ 2 does not exceed npos 3, self and x are bound
// from the arguments, y takes its default, i reaches np and binding is done without the general
// path.
void Args::bind(const Signature& sig) {
  const Py_ssize_t np = static_cast<Py_ssize_t>(sig.params.size());
  const Py_ssize_t npos = sig.n_positional;
  if (nargs_ <= npos && np == npos) {
    // The common calls: positional arguments only, every parameter positional,
    // the missing ones with defaults (property getters, most methods) ...
    Py_ssize_t i = 0;
    for (; i < nargs_; ++i) bound_[i] = argv_[i];
    if (nkw_ == 0) {
      // Stops at the first parameter without a default; one left unbound sends the call to the
      // general path for the interpreter's missing-argument message.
      for (; i < np && sig.params[i].default_; ++i) bound_[i] = sig.params[i].default_;
      if (i == np) return;
    } else if (sig.plain && nkw_ <= 64) {
      // ... or with keywords that bind by name (constructors forwarding
      // **kwargs).  Anything irregular is left to the general path, which
      // gives the interpreter's message.
      for (Py_ssize_t j = i; j < np; ++j) bound_[j] = nullptr;
      bool regular = true;
      for (Py_ssize_t k = 0; k < nkw_ && regular; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames_, k);
        Py_ssize_t j = 0;
        while (j < np && sig.params[j].name != key) ++j;
        if (j == np)
          for (j = 0; j < np && !same_name(sig.params[j].name, key); ++j) {}
        if (j == np) {
          // An unknown keyword is left for **kwargs when the signature has one; without it the
          // call is irregular.
          if (sig.var_keyword) ++n_extra_kw_;
          else regular = false;
          continue;
        }
        // Already bound from a position or an earlier keyword; the loop stops, and the general
        // path reports the duplicate.
        if (bound_[j]) regular = false;
        bound_[j] = argv_[nargs_ + k];
        consumed_ |= std::uint64_t{1} << k;
      }
      for (Py_ssize_t j = i; j < np && regular; ++j)
        if (!bound_[j]) {
          if (sig.params[j].default_) bound_[j] = sig.params[j].default_;
          else regular = false;
        }
      if (regular) return;
      // Undoes the partial count and mask, since bind_keywords starts from a clean state.
      n_extra_kw_ = 0;
      consumed_ = 0;
    }
  }
  bind_keywords(sig);
}

// The general binding: every parameter kind, with the interpreter's checks
// in the interpreter's order (keywords, then the count of positional
// arguments, then what is missing) and its messages.
void Args::bind_keywords(const Signature& sig) {
  const Py_ssize_t np = static_cast<Py_ssize_t>(sig.params.size());
  const Py_ssize_t npos = sig.n_positional;
  PyObject* const qualname = fn_->qualname;
  for (Py_ssize_t i = 0; i < np; ++i) bound_[i] = nullptr;
  const Py_ssize_t take = nargs_ < npos ? nargs_ : npos;
  for (Py_ssize_t i = 0; i < take; ++i) bound_[i] = argv_[i];
  // Surplus positional arguments become *args when the signature has it; otherwise they trigger
  // the too-many error below, after the keywords are checked.
  if (nargs_ > npos && sig.var_positional) {
    var_start_ = npos;
    n_var_ = nargs_ - npos;
  }
  Py_ssize_t n_posonly = 0;
  while (n_posonly < np && sig.params[n_posonly].pos_only) ++n_posonly;
  // Keywords past the first 64 are marked in a zeroed bool array, since consumed_ has only 64
  // bits.
  if (nkw_ > 64) consumed_big_.reset(new bool[static_cast<size_t>(nkw_ - 64)]());
  for (Py_ssize_t k = 0; k < nkw_; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames_, k);
    // Positional-only parameters cannot be named.
    Py_ssize_t j = n_posonly;
    while (j < np && sig.params[j].name != key) ++j;
    if (j == np)
      for (j = n_posonly; j < np && !same_name(sig.params[j].name, key); ++j) {}
    if (j == np) {
      if (sig.var_keyword) {
        ++n_extra_kw_;
        continue;
      }
      // Positional-only parameters named by keywords, all of them in
      // parameter order, else the first unknown keyword.
      py::list named;
      // Collects every positional-only name passed by keyword, e.g. "f() got some positional-only
      // arguments passed as keyword arguments: 'a, b'".
      for (Py_ssize_t p = 0; p < n_posonly; ++p)
        for (Py_ssize_t k2 = 0; k2 < nkw_; ++k2) {
          PyObject* key2 = PyTuple_GET_ITEM(kwnames_, k2);
          if (same_name(sig.params[p].name, key2)) named.append(key2);
        }
      if (!named.empty()) {
        py::object names = steal(PyUnicode_Join(py::str(", ").ptr(), named.ptr()));
        PyErr_Format(PyExc_TypeError,
                     "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                     qualname, names.ptr());
        throw_error();
      }
      PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname, key);
      throw_error();
    }
    if (bound_[j]) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, key);
      throw_error();
    }
    bound_[j] = argv_[nargs_ + k];
    if (k < 64) consumed_ |= (std::uint64_t{1} << k);
    else consumed_big_[k - 64] = true;
  }
  // With "self, x, y=1" and four positional arguments, required is 2 and npos 3, giving "takes
  // from 2 to 3 positional arguments but 4 were given".
  if (nargs_ > npos && !sig.var_positional) {
    Py_ssize_t required = 0, kwonly_given = 0;
    for (Py_ssize_t i = 0; i < npos; ++i)
      if (!sig.params[i].default_) ++required;
    for (Py_ssize_t i = npos; i < np; ++i)
      if (bound_[i]) ++kwonly_given;
    std::string takes = required == npos
                            ? std::to_string(npos) + " positional argument" + (npos == 1 ? "" : "s")
                            : "from " + std::to_string(required) + " to " + std::to_string(npos) +
                                  " positional arguments";
    std::string kwonly;
    // Keyword-only arguments given are counted in, as in "takes 2 positional arguments but 3
    // positional arguments (and 1 keyword-only argument) were given".
    if (kwonly_given)
      kwonly = std::string(" positional argument") + (nargs_ != 1 ? "s" : "") + " (and " +
               std::to_string(kwonly_given) + " keyword-only argument" +
               (kwonly_given != 1 ? "s" : "") + ")";
    PyErr_Format(PyExc_TypeError, "%U() takes %s but %zd%s %s given", qualname, takes.c_str(),
                 nargs_, kwonly.c_str(), nargs_ == 1 && !kwonly_given ? "was" : "were");
    throw_error();
  }
  // Defaults fill what is unbound; the missing positional parameters are reported before the
  // missing keyword-only ones, each group in parameter order.
  std::vector<std::string> missing_pos, missing_kw;
  for (Py_ssize_t i = 0; i < np; ++i) {
    if (bound_[i]) continue;
    if (sig.params[i].default_) { bound_[i] = sig.params[i].default_; continue; }
    (sig.params[i].kw_only ? missing_kw : missing_pos).push_back(utf8(sig.params[i].name));
  }
  auto missing = [&](const std::vector<std::string>& names, const char* kind) {
    raise(PyExc_TypeError, utf8(qualname) + "() missing " + std::to_string(names.size()) + " required " +
                               kind + " argument" + (names.size() == 1 ? "" : "s") + ": " +
                               quoted_list(names));
  };
  if (!missing_pos.empty()) missing(missing_pos, "positional");
  if (!missing_kw.empty()) missing(missing_kw, "keyword-only");
}

// A new tuple of the surplus positional arguments; empty unless the signature has *args and more
// than npos were passed.
py::tuple Args::varargs() const {
  PyObject* t = PyTuple_New(n_var_);
  if (!t) throw_error();
  for (Py_ssize_t i = 0; i < n_var_; ++i) {
    Py_INCREF(argv_[var_start_ + i]);
    PyTuple_SET_ITEM(t, i, argv_[var_start_ + i]);
  }
  return py::reinterpret_steal<py::tuple>(t);
}

py::dict Args::kwargs() const {
  py::dict d;
  for (Py_ssize_t k = 0; k < nkw_; ++k)
    if (extra(k) && PyDict_SetItem(d.ptr(), PyTuple_GET_ITEM(kwnames_, k), argv_[nargs_ + k]) < 0)
      throw_error();
  return d;
}

// Returns a borrowed pointer to the value of an unbound keyword, trying identity over all of them
// before comparing text; null when none matches.
PyObject* Args::kwarg(PyObject* name) const {
  for (Py_ssize_t k = 0; k < nkw_; ++k) {
    if (!extra(k)) continue;
    PyObject* key = PyTuple_GET_ITEM(kwnames_, k);
    if (key == name) return argv_[nargs_ + k];
  }
  for (Py_ssize_t k = 0; k < nkw_; ++k) {
    if (!extra(k)) continue;
    if (same_name(name, PyTuple_GET_ITEM(kwnames_, k))) return argv_[nargs_ + k];
  }
  return nullptr;
}

bool Args::has_kwarg(PyObject* name) const { return kwarg(name) != nullptr; }

// Stack layout: a scratch slot, then `first` when given, then the *args when asked for, then the
// values of the keywords no parameter took. Bound parameters are never forwarded; more than
// sixteen slots go on the heap.
py::object Args::vectorcall_forward(PyObject* callable, PyObject* first, bool with_varargs) const {
  constexpr Py_ssize_t kInline = 16;
  PyObject* inline_stack[kInline + 1];
  std::vector<PyObject*> heap;
  const Py_ssize_t nvar = with_varargs ? n_var_ : 0;
  const Py_ssize_t npos = (first ? 1 : 0) + nvar;
  const Py_ssize_t total = npos + n_extra_kw_;
  PyObject** stack = inline_stack;
  if (total + 1 > kInline) {
    heap.resize(static_cast<size_t>(total + 1));
    stack = heap.data();
  }
  stack[0] = nullptr;  // scratch slot for PY_VECTORCALL_ARGUMENTS_OFFSET
  Py_ssize_t n = 1;
  if (first) stack[n++] = first;
  for (Py_ssize_t i = 0; i < nvar; ++i) stack[n++] = argv_[var_start_ + i];
  py::object names;
  // When no keyword was taken by a parameter, the caller's kwnames tuple is passed as is (null
  // when there are none); otherwise a new tuple holds only the extra names, in call order.
  if (n_extra_kw_ == nkw_) {
    for (Py_ssize_t k = 0; k < nkw_; ++k) stack[n++] = argv_[nargs_ + k];
    if (nkw_) names = py::reinterpret_borrow<py::object>(kwnames_);
  } else if (n_extra_kw_) {
    PyObject* t = PyTuple_New(n_extra_kw_);
    if (!t) throw_error();
    names = py::reinterpret_steal<py::object>(t);
    Py_ssize_t j = 0;
    for (Py_ssize_t k = 0; k < nkw_; ++k) {
      if (!extra(k)) continue;
      PyObject* key = PyTuple_GET_ITEM(kwnames_, k);
      Py_INCREF(key);
      PyTuple_SET_ITEM(t, j++, key);
      stack[n++] = argv_[nargs_ + k];
    }
  }
  return steal(PyObject_Vectorcall(callable, stack + 1,
                                   static_cast<size_t>(npos) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   names ? names.ptr() : nullptr));
}

py::object Args::forward(PyObject* callable, PyObject* first, bool with_varargs) const {
  return vectorcall_forward(callable, first, with_varargs);
}

// Calls the attribute `descr`, found in a class dict, on `self` the way
// super() would: unbound when the descriptor allows it, else bound.
static py::object call_found(PyObject* descr, PyObject* self, PyObject* start_type, const Args& a,
                             bool with_varargs) {
  // Method descriptors (Python functions and native_function) are called unbound with self in
  // front, with no bound-method object made.
  if (PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR))
    return a.forward(descr, self, with_varargs);
  descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
  // An attribute with no __get__ is called as found.
  if (!get) return a.forward(descr, nullptr, with_varargs);
  // When self is the start class itself (a call on a class), no instance is passed, as super(cls,
  // cls) does.
  py::object bound = steal(get(descr, self == start_type ? nullptr : self, start_type));
  return a.forward(bound.ptr(), nullptr, with_varargs);
}

// Calls `name` on the class after owner in the MRO of self's type, or of self when it is a
// subclass of owner; like super().name(*args, **kwargs) it forwards only *args (when asked) and
// the keywords no parameter took.
py::object Args::call_next(PyObject* name, bool with_varargs) const {
  PyObject* self = self_ptr();
  PyObject* owner = fn_->owner;
  if (!self || !owner) raise(PyExc_RuntimeError, "super(): no arguments");
  PyTypeObject* start;
  if (PyType_Check(self) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(self),
                                             reinterpret_cast<PyTypeObject*>(owner)))
    start = reinterpret_cast<PyTypeObject*>(self);
  else if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(owner)))
    start = Py_TYPE(self);
  else
    raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
  // Held, as super() holds it: a class dict's lookup may run a key's
  // __eq__, which may assign __bases__ and so replace the MRO.
  py::object held_mro = borrow(start->tp_mro);
  PyObject* mro = held_mro.ptr();
  Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != owner) ++i;
  for (++i; i < n; ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 a static built-in type (object) keeps its dict apart from
    // tp_dict.
    py::object held_dict = py::reinterpret_steal<py::object>(PyType_GetDict(base));
#else
    py::object held_dict = borrow(base->tp_dict);
#endif
    PyObject* dict = held_dict.ptr();
    if (!dict) continue;
    PyObject* res = PyDict_GetItemWithError(dict, name);
    if (res) {
      // Holds the attribute across the call, since the call may remove it from the class dict.
      py::object keep = py::reinterpret_borrow<py::object>(res);
      return call_found(res, self, reinterpret_cast<PyObject*>(start), *this, with_varargs);
    }
    if (PyErr_Occurred()) throw_error();
  }
  PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
  throw py::error_already_set();
}

// A getattr on cls, so the attribute binds as the class gives it; self then goes first among the
// forwarded arguments.
py::object Args::call_class(PyObject* cls, PyObject* name, bool with_varargs) const {
  py::object f = getattr(cls, name);
  return forward(f.ptr(), self_ptr(), with_varargs);
}

// ---------------------------------------------------------------------------
// The native_function type

namespace {

// Binds the arguments to `sig` (none: already bound, or no binding) and runs
// the body; a C++ exception becomes the Python error.
inline PyObject* run_body(Function* f, Args& a, const Signature* sig) noexcept {
  // Native bodies call Python code that may call them again (a hook that
  // re-enters its caller): a cycle through them must end in RecursionError
  // before the C stack does, whatever the recursion limit.
  if (entry_stack_refused()) return nullptr;
  try {
    if (sig) a.bind(*sig);
    py::object r = f->body(a);
    // A body that returns an empty object returns None to Python.
    if (!r) return Py_NewRef(Py_None);
    return r.release().ptr();
  } catch (...) {
    set_error_from_exception();
  }
  return nullptr;
}

PyObject* fn_vectorcall(PyObject* callable, PyObject* const* argv, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<Function*>(callable);
  Args a(f, argv, PyVectorcall_NARGS(nargsf), kwnames);
  return run_body(f, a, f->sig);
}

// A function whose signature is "self" alone (property getters, most
// rendering methods): called with its one argument, it binds without
// looking at the signature; any other call takes the general path for the
// interpreter's message.
PyObject* fn_vectorcall_self(PyObject* callable, PyObject* const* argv, size_t nargsf,
                             PyObject* kwnames) {
  // Either a positional count other than one or any keyword takes the general path, which binds
  // normally and raises the interpreter's message.
  if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames)))
    return fn_vectorcall(callable, argv, nargsf, kwnames);
  auto* f = reinterpret_cast<Function*>(callable);
  Args a(f, argv, 1, nullptr);
  a.bind_self();
  return run_body(f, a, nullptr);
}

// Read through a class (obj null or None) it is the function itself; through an instance it is a
// bound method, as with a Python function.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Only the members that can hold arbitrary objects are visited; name, qualname and module are
// strings and cannot form cycles.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<Function*>(self);
  Py_VISIT(f->owner);
  Py_VISIT(f->dict);
  Py_VISIT(f->doc);
  return 0;
}

int fn_clear(PyObject* self) {
  auto* f = reinterpret_cast<Function*>(self);
  Py_CLEAR(f->owner);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->doc);
  return 0;
}

void fn_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<Function*>(self);
  // Untracked first, so the collector never sees the object half cleared.
  PyObject_GC_UnTrack(self);
  fn_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  PyObject_GC_Del(self);
}

PyObject* fn_repr(PyObject* self) {
  auto* f = reinterpret_cast<Function*>(self);
  return PyUnicode_FromFormat("<native function %U>", f->qualname);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Function*>(self)->module); }
PyObject* get_doc(PyObject* self, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  return Py_NewRef(f->doc ? f->doc : Py_None);
}
int set_doc(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  Py_XINCREF(value);
  Py_XSETREF(f->doc, value);
  return 0;
}
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  if (!f->sig) Py_RETURN_NONE;
  try {
    return f->sig->signature_object();
  } catch (...) {
    set_error_from_exception();
    return nullptr;
  }
}
// __annotations__: made from the signature's annotation texts on first read
// and kept in the function's __dict__, where an assignment replaces it.
PyObject* get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  static PyObject* const key = intern("__annotations__");
  // The dict is made on first need, for annotations as for any other attribute.
  if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
  PyObject* d = PyDict_GetItemWithError(f->dict, key);
  if (d) return Py_NewRef(d);
  if (PyErr_Occurred()) return nullptr;
  try {
    d = f->sig ? f->sig->annotations() : PyDict_New();
  } catch (...) {
    set_error_from_exception();
    return nullptr;
  }
  if (!d || PyDict_SetItem(f->dict, key, d) < 0) {
    Py_XDECREF(d);
    return nullptr;
  }
  return d;
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  static PyObject* const key = intern("__annotations__");
  // A null value is a deletion.
  if (value && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  if (!f->dict && !(f->dict = PyDict_New())) return -1;
  if (value) return PyDict_SetItem(f->dict, key, value);
  // del: what a Python function does, an empty dict on the next read.
  PyObject* empty = PyDict_New();
  if (!empty) return -1;
  int r = PyDict_SetItem(f->dict, key, empty);
  Py_DECREF(empty);
  return r;
}
// The owner: the class for a method of a class table, the module for a module-level function, None
// before either is set.
PyObject* get_self_owner(PyObject* self, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  return Py_NewRef(f->owner ? f->owner : Py_None);
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__objclass__", get_self_owner, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The static type is readied once, through the static in Function::type.
PyTypeObject* make_type() {
  static PyTypeObject t;
  init_static_type(t);
  t.tp_name = "velkdriver.native_function";
  t.tp_basicsize = sizeof(Function);
  // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter, and call_found, call the function unbound
  // with self prepended; Py_TPFLAGS_BASETYPE is absent, so the type has no subclasses.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
               Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_doc = "A function whose body is native code; binds to instances like a Python function.";
  t.tp_vectorcall_offset = offsetof(Function, vectorcall);
  t.tp_call = PyVectorcall_Call;
  t.tp_descr_get = fn_descr_get;
  t.tp_dealloc = fn_dealloc;
  t.tp_traverse = fn_traverse;
  t.tp_clear = fn_clear;
  t.tp_repr = fn_repr;
  t.tp_getset = fn_getset;
  // Gives each function a __dict__ for attributes such as __isabstractmethod__, which make_class
  // sets.
  t.tp_dictoffset = offsetof(Function, dict);
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_setattro = PyObject_GenericSetAttr;
  if (PyType_Ready(&t) < 0) throw_error();
  return &t;
}

}  // namespace

PyTypeObject* Function::type() {
  static PyTypeObject* t = make_type();
  return t;
}

// An exact type check covers every native_function, since the type cannot be subclassed.
const Function* Function::from(PyObject* descr) {
  return descr && Py_TYPE(descr) == type() ? reinterpret_cast<const Function*>(descr) : nullptr;
}

py::object Function::create(Body body, const Signature* sig, FnKind kind, PyObject* name,
                            PyObject* qualname, PyObject* module, const char* doc,
                            const void* row) {
  auto* f = PyObject_GC_New(Function, type());
  if (!f) throw_error();
  // Signatures of "self" alone get the single-argument vectorcall, which skips signature binding
  // when called with one positional argument.
  f->vectorcall = sig && sig->self_only() ? fn_vectorcall_self : fn_vectorcall;
  f->body = body;
  f->sig = sig;
  // Left null here; make_class or add_function sets it.
  f->owner = nullptr;
  f->name = Py_NewRef(name);
  f->qualname = Py_NewRef(qualname);
  f->module = Py_NewRef(module);
  f->doc = nullptr;
  f->dict = nullptr;
  f->kind = kind;
  f->row = row;
  // Tracked by the collector only once every field it visits is set.
  PyObject_GC_Track(f);
  py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  if (doc) f->doc = PyUnicode_FromString(doc);
  return obj;
}

}  // namespace velk
