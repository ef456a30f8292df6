// Interpreter semantics that the modules rely on, written once.
#include <velk/core.hpp>
#include <velk/portable.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velk {

// ---------------------------------------------------------------------------
// Text

namespace {

void append_str(std::string& out, PyObject* s) {
  Py_ssize_t n;
  // PyUnicode_AsUTF8AndSize hands back the UTF-8 buffer the str caches for itself, so nothing is
  // freed here. It fails, with an exception set, for text the strict codec cannot encode.
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p) {
    out.append(p, static_cast<size_t>(n));
    return;
  }
  // Lone surrogates: keep them, to_str() restores them.
  PyErr_Clear();
  py::object b = steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
  out.append(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

}  // namespace

// Appends the text that f"{value}" gives. Exact str, int, float, None, True and False are written
// directly. Everything else, subclasses included, goes through format(value, ""), so their own
// __format__ runs.
void append_fstr(std::string& out, py::handle value) {
  PyObject* o = value.ptr();
  if (PyUnicode_CheckExact(o)) {
    append_str(out, o);
    return;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    // An int outside the long long range sets overflow and falls through the later tests to
    // format(). For example, 2**64 is written by PyObject_Format.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
      // A long long needs at most 20 characters with its sign, as -9223372036854775808 does, so 24
      // bytes always hold the result.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
  }
  if (PyFloat_CheckExact(o)) {
    // The 'r' mode with Py_DTSF_ADD_DOT_0 gives repr(float): 3.0 becomes "3.0", not "3". The
    // buffer comes from PyMem_Malloc and is freed below; a null result means an exception is
    // already set.
    char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(o), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw_error();
    out.append(s);
    PyMem_Free(s);
    return;
  }
  if (o == Py_None) { out.append("None"); return; }
  if (o == Py_True) { out.append("True"); return; }
  if (o == Py_False) { out.append("False"); return; }
  // The format spec "" is interned once and kept for the whole process.
  static PyObject* const empty = intern("");
  py::object s = steal(PyObject_Format(o, empty));
  append_str(out, s.ptr());
}

// The same text as append_fstr, in a fresh string.
std::string fstr(py::handle value) {
  std::string s;
  append_fstr(s, value);
  return s;
}

py::str to_str(const std::string& utf8) {
  // ASCII text (what the system writes, nearly always) is copied straight
  // into a new str; other text is decoded.
  unsigned char high = 0;
  // ORs every byte together, so a single byte of 0x80 or above sets the high bit. An empty string
  // leaves 0 and yields an empty str.
  for (char c : utf8) high |= static_cast<unsigned char>(c);
  if (high < 0x80) {
    // A maximum character of 127 makes a compact ASCII str whose data is exactly these bytes. The
    // plain memcpy is valid only because every byte was shown to be below 0x80.
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(utf8.size()), 127);
    if (!s) throw_error();
    std::memcpy(PyUnicode_1BYTE_DATA(s), utf8.data(), utf8.size());
    return py::reinterpret_steal<py::str>(s);
  }
  // Decoding with surrogatepass accepts the encoded lone surrogates that append_str writes, so
  // such text survives the round trip.
  return py::reinterpret_steal<py::str>(
      steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"))
          .release());
}

// ---------------------------------------------------------------------------
// Numbers

py::object round_half_even(py::handle value) {
  PyObject* o = value.ptr();
  if (PyFloat_CheckExact(o)) {
    // float.__round__() without digits: nearest, halves to the even neighbour.
    double x = PyFloat_AS_DOUBLE(o);
    // std::round sends halves away from zero. Only when x lies exactly halfway does 2*round(x/2)
    // pick the even neighbour. For 2.5: round gives 3, the gap is 0.5, and 2*round(1.25) is 2. For
    // -3.5 the result is 2*round(-1.75), which is -4.
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    // PyLong_FromDouble raises OverflowError for an infinity and ValueError for NaN, as round()
    // does.
    return steal(PyLong_FromDouble(r));
  }
  // round() of an exact int is that int, so it is returned as it is.
  if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
  // Looked up once in the builtins of the frame running at the first call, then kept with a new
  // reference. Other numbers, int and float subclasses among them, go through round() so their own
  // __round__ runs.
  static PyObject* const round_fn = [] {
    PyObject* b = PyEval_GetBuiltins();
    PyObject* f = PyDict_GetItemString(b, "round");
    Py_XINCREF(f);
    return f;
  }();
  return call(round_fn, {value});
}

py::object to_int(py::handle value) {
  PyObject* o = value.ptr();
  if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::object>(o);
  // Truncates toward zero as int() does: 2.9 gives 2 and -2.9 gives -2. Other objects go through
  // int(), which also parses strings.
  if (PyFloat_CheckExact(o)) return steal(PyLong_FromDouble(PyFloat_AS_DOUBLE(o)));
  return steal(PyNumber_Long(o));
}

double to_double(py::handle value) {
  PyObject* o = value.ptr();
  // Only an exact float skips float(); subclasses and other numbers go through their __float__ or
  // __index__.
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  py::object f = steal(PyNumber_Float(o));
  return PyFloat_AS_DOUBLE(f.ptr());
}

py::object int_from(long long v) { return steal(PyLong_FromLongLong(v)); }

// Compares exact types, so an instance of a subclass is rejected as well.
void require_exact(py::handle value, PyTypeObject* type, const std::string& message) {
  if (Py_TYPE(value.ptr()) != type) raise(PyExc_TypeError, message);
}

void argument_type_error(const char* argname, const char* expected, py::handle value) {
  // For example, a tuple passed as IR_list gives "Argument 'IR_list' has incorrect type (expected
  // list, got tuple)".
  raise(PyExc_TypeError, std::string("Argument '") + argname + "' has incorrect type (expected " +
                             expected + ", got " + Py_TYPE(value.ptr())->tp_name + ")");
}

void require_type(py::handle value, PyTypeObject* type, const char* argname) {
  if (Py_TYPE(value.ptr()) != type) argument_type_error(argname, type->tp_name, value);
}

// ---------------------------------------------------------------------------
// Tags

namespace {

// Each tag takes 5 bytes, so one refill serves 819 tags. The position starts at the end of the
// pool, so the first draw always refills.
constexpr size_t kPool = 4096;
unsigned char g_pool[kPool];
size_t g_pos = kPool;

// Puts the position at the end, so the child process draws fresh bytes at its next tag.
void reset_pool() { g_pos = kPool; }

void refill() {
  // The fork handler is registered once, at the first refill.
  static bool registered = [] {
    at_fork_child(reset_pool);  // a child never reuses the parent's bytes
    return true;
  }();
  (void)registered;
  // Fills the whole pool and restarts reading at its start; any unread bytes are dropped.
  os_random(g_pool, kPool);
  g_pos = 0;
}

PyObject* uuid_module() {
  static PyObject* const m = [] {
    // The uuid module is imported at the first use and the reference is kept for the process.
    PyObject* mod = PyImport_ImportModule("uuid");
    if (!mod) throw_error();
    return mod;
  }();
  return m;
}

// Whether `f` is the uuid module's own uuid4: a plain function named uuid4
// that the uuid module's source defines (its globals are that module's
// namespace).  Told apart by what it is, not by what was bound at the first
// draw, so a replacement installed before any tag was drawn -- even before
// this package was imported -- is seen as one.
bool is_interpreters_uuid4(PyObject* f) {
  static PyObject* known = nullptr;  // the one found, kept for the process
  // Once a uuid4 has been recognised, only that exact object matches. Any other function, and any
  // non-function such as a mock or a partial, counts as a replacement.
  if (f == known) return true;
  if (known || !PyFunction_Check(f)) return false;
  PyObject* code = PyFunction_GetCode(f);
  if (PyFunction_GetGlobals(f) != PyModule_GetDict(uuid_module()) || !PyCode_Check(code)) return false;
  py::object name = steal(PyObject_GetAttrString(code, "co_name"));
  if (PyUnicode_CompareWithASCIIString(name.ptr(), "uuid4") != 0) return false;
  // The strong reference keeps the recognised function alive, so its address can never be reused
  // by another object and falsely match the pointer test above.
  known = Py_NewRef(f);
  return true;
}

}  // namespace

// Returns a 10-character lowercase hex tag. When uuid.uuid4 is no longer the module's own
// function, that replacement is called and the first 10 characters of its .hex are used, so a
// patched uuid4 decides the tags. Otherwise 5 pool bytes are written out as hex.
py::str generate_tag() {
  PyObject* module = uuid_module();
  static PyObject* const uuid4_name = intern("uuid4");
  // uuid.uuid4 as bound now: a plain module's attribute is its dict's entry
  // (the module type defines no such name); anything else, or a missing
  // entry, through the attribute protocol.
  PyObject* current = nullptr;
  py::object held;
  // For an exact module the dict lookup runs no Python code. A module subclass, or a name missing
  // from the dict, goes through getattr, which can reach a module __getattr__.
  if (Py_TYPE(module) == &PyModule_Type) {
    current = PyDict_GetItemWithError(PyModule_GetDict(module), uuid4_name);
    if (!current && PyErr_Occurred()) throw_error();
  }
  if (!current) {
    held = steal(PyObject_GetAttr(module, uuid4_name));
    current = held.ptr();
  }
  if (!is_interpreters_uuid4(current)) {
    py::object hex = py::reinterpret_borrow<py::object>(current)().attr("hex");
    return py::reinterpret_steal<py::str>(steal(PySequence_GetSlice(hex.ptr(), 0, 10)).release());
  }
  // Refills when fewer than 5 bytes remain. With g_pos at 4092, 4097 exceeds 4096, so the last 4
  // bytes are dropped.
  if (g_pos + 5 > kPool) refill();
  static const char digits[] = "0123456789abcdef";
  PyObject* tag = PyUnicode_New(10, 127);
  if (!tag) throw_error();
  Py_UCS1* out = PyUnicode_1BYTE_DATA(tag);
  for (int i = 0; i < 5; ++i) {
    unsigned char b = g_pool[g_pos++];
    // High nibble first: the byte 0xA7 is written as "a7".
    out[2 * i] = static_cast<Py_UCS1>(digits[b >> 4]);
    out[2 * i + 1] = static_cast<Py_UCS1>(digits[b & 15]);
  }
  return py::reinterpret_steal<py::str>(tag);
}

// ---------------------------------------------------------------------------
// Enumerations

py::object make_enum(const char* enum_kind, const char* name, const char* qualname,
                     const std::string& module,
                     std::initializer_list<std::pair<const char*, long long>> members) {
  // The enum functional API is given a list of (member, value) pairs. module and qualname are
  // passed so that pickling can locate the class.
  py::list items;
  for (auto& m : members) items.append(py::make_tuple(m.first, m.second));
  py::object kind = py::module_::import("enum").attr(enum_kind);
  return kind(name, items, py::arg("module") = module, py::arg("qualname") = qualname);
}

}  // namespace velk

namespace velk {

// ---------------------------------------------------------------------------
// Protocol operations

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  // PyObject_IsTrue returns -1 when __bool__ or __len__ raised.
  if (r < 0) throw_error();
  return r != 0;
}

bool contains(py::handle container, py::handle key) {
  // Same as `key in container`: __contains__, otherwise iteration.
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw_error();
  return r != 0;
}

py::object chain_init(Args& a) {
  static PyObject* const init = intern("__init__");
  // Runs the next __init__ along the MRO, then returns None as __init__ must.
  a.call_next(init);
  return py::none();
}

// Same as `a, b, ... = value` for n targets, with CPython's error messages.
std::vector<py::object> unpack(py::handle value, std::size_t n) {
  PyObject* v = value.ptr();
  std::vector<py::object> out;
  out.reserve(n);
  // Only an exact tuple or list of exactly n items takes the fast path. One of another length
  // falls through to the iterator, so the "got k" count is produced the same way Python produces
  // it.
  if ((PyTuple_CheckExact(v) || PyList_CheckExact(v)) &&
      static_cast<std::size_t>(PySequence_Fast_GET_SIZE(v)) == n) {
    PyObject** items = PySequence_Fast_ITEMS(v);
    for (std::size_t i = 0; i < n; ++i) out.push_back(py::reinterpret_borrow<py::object>(items[i]));
    return out;
  }
  PyObject* it = PyObject_GetIter(v);
  if (!it) {
    // Only a TypeError from iter() is rewritten into the non-iterable message; any other error is
    // passed on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(v)->tp_name + " object");
    }
    throw_error();
  }
  py::object iter = steal(it);
  // Reads at most n items, then probes for one more, so an endless iterator still terminates. With
  // n=2 and three items, the third is found and "too many values" is raised.
  while (out.size() < n) {
    PyObject* item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) throw_error();
      raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                  std::to_string(out.size()) + ")");
    }
    out.push_back(steal(item));
  }
  if (PyObject* extra = PyIter_Next(it)) {
    Py_DECREF(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  }
  // The probe returned null because of an error rather than exhaustion.
  if (PyErr_Occurred()) throw_error();
  return out;
}

bool is_instance(py::handle obj, py::handle cls) {
  // The exact-type shortcut is the same one PyObject_IsInstance applies first, so no
  // __instancecheck__ runs for it.
  if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return true;
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw_error();
  return r != 0;
}

// ---------------------------------------------------------------------------
// The tag mixin and console output

namespace {
// Every read of the property draws a new tag.
py::object tag_property(Args&) { return generate_tag(); }
}  // namespace

ClassDef tag_mixin_def() {
  ClassDef d{"GenTagMixin", {}, {property("generate_tag", tag_property)}};
  return d;
}

void print(std::initializer_list<py::handle> args) {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed: the running frame's builtins
  // print is looked up at each call, so a replaced builtins.print is honoured. A missing one
  // raises NameError, as a name lookup would.
  PyObject* fn = PyDict_GetItemWithError(builtins, VELK_STR("print"));
  if (!fn) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
    throw_error();
  }
  // A strong reference is held while print runs, because the builtins entry may be replaced during
  // the call.
  py::object keep = py::reinterpret_borrow<py::object>(fn);
  call(keep, args);
}

}  // namespace velk
