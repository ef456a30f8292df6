// Abi: registration, reading a line, and the two-pass assembly of a program.
#include "asm.hpp"

#include <charconv>
#include <cstring>

namespace asmb {

using velk::getattr;
using velk::steal;

namespace {

using velk::contains;
using velk::is_instance;
using velk::truthy;

void set_item(py::handle table, py::handle key, py::handle value) {
  int r = PyDict_CheckExact(table.ptr()) ? PyDict_SetItem(table.ptr(), key.ptr(), value.ptr())
                                         : PyObject_SetItem(table.ptr(), key.ptr(), value.ptr());
  if (r < 0) velk::throw_error();
}

py::object utf8_str(const char* p, size_t n) {
  return steal(PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), "surrogatepass"));
}

[[noreturn]] void unknown_mnemonic(py::handle line_num, const std::string& line, py::handle token) {
  std::string m = "in line ";
  velk::append_fstr(m, line_num);
  m += ": " + line + " \n";
  velk::append_fstr(m, token);
  raise_asm(m + " con`t be found");
}

// `cls(*operands, line_num=line_num)`
py::object construct(py::handle cls, PyObject* const* operands, Py_ssize_t n, py::handle line_num) {
  static PyObject* const kwnames = [] {
    PyObject* t = PyTuple_New(1);
    PyTuple_SET_ITEM(t, 0, velk::intern("line_num"));
    Py_INCREF(PyTuple_GET_ITEM(t, 0));
    return t;
  }();
  std::vector<PyObject*> stack(static_cast<size_t>(n) + 2);
  for (Py_ssize_t i = 0; i < n; ++i) stack[i + 1] = operands[i];
  stack[n + 1] = line_num.ptr();
  return steal(PyObject_Vectorcall(cls.ptr(), stack.data() + 1,
                                   static_cast<size_t>(n) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration

py::object abi_new(Args& a) {
  py::handle meta = a[0], name = a[1], bases = a[2], ns = a[3];
  py::object cls = velk::call(g.type_new, {meta, name, bases, ns});
  // The key is the mnemonic that this class body sets, else the class name.
  py::object key = contains(ns, VELK_STR("mnemonic"))
                       ? steal(PyObject_GetItem(ns.ptr(), VELK_STR("mnemonic")))
                       : py::reinterpret_borrow<py::object>(name);
  key = velk::call_method(key, VELK_STR("lower"));
  py::object table = getattr(meta, VELK_STR("abi_map"));
  if (contains(table, key)) {
    py::object text = steal(PyNumber_Add(py::str("重复定义的abi: ").ptr(), key.ptr()));
    velk::raise(PyExc_RuntimeError, text);
  }
  if (PyObject_SetItem(table.ptr(), key.ptr(), cls.ptr()) < 0) velk::throw_error();
  return cls;
}

py::object abi_add_header(Args& a) {
  py::object lines = getattr(a[0], VELK_STR("header_instructions"));
  py::object head = steal(PyUnicode_Join(VELK_STR("\n"), lines.ptr()));
  head = steal(PyNumber_Add(head.ptr(), VELK_STR("\n")));
  return steal(PyNumber_Add(head.ptr(), a[1].ptr()));
}

py::object abi_parse(Args& a) {
  // The instruction's own code may parse again, and so on: a cycle of native
  // levels, each bounded.
  velk::Nesting level(" in Abi.parse");
  py::handle cls = a[0], raw_line = a[1], line_num = a[2];
  py::object spaced = velk::call_method(raw_line, VELK_STR("replace"), {VELK_STR(","), VELK_STR(" ")});
  py::object pieces = velk::call_method(spaced, VELK_STR("split"), {VELK_STR(" ")});
  py::list tokens;
  for (py::handle t : pieces)
    if (truthy(t)) tokens.append(t);
  auto begins = [&](PyObject* tag_name) {
    py::object tag = getattr(cls, tag_name);
    return truthy(velk::call_method(tokens[0], VELK_STR("startswith"), {tag}));
  };
  if (tokens.empty() || begins(VELK_STR("comment_tag"))) return velk::call(ASM_CLASS("CommentFlag"));
  if (begins(VELK_STR("section_tag"))) return velk::call(ASM_CLASS("SectionFlag"), {tokens[0]});
  py::object key = velk::call_method(tokens[0], VELK_STR("lower"));
  py::object table = getattr(cls, VELK_STR("abi_map"));
  if (!contains(table, key)) unknown_mnemonic(line_num, velk::fstr(raw_line), tokens[0]);
  py::object ctor = steal(PyObject_GetItem(table.ptr(), key.ptr()));
  std::vector<PyObject*> operands;
  for (size_t i = 1; i < tokens.size(); ++i) operands.push_back(tokens[i].ptr());
  return construct(ctor, operands.data(), static_cast<Py_ssize_t>(operands.size()), line_num);
}

// ---------------------------------------------------------------------------
// Assembly

namespace {

struct Rec {
  Spec* spec;     // null: `obj` is an instruction object of the Python-level protocol
  PyObject* obj;  // owned
  long long line;
  std::uint32_t tok, ntok;
};

struct KeyEntry {
  PyObject* key;  // the lower-case mnemonic as a str, kept for the process
  PyObject* cls = nullptr;
  Spec* spec = nullptr;
};

std::unordered_map<std::string, KeyEntry>& key_cache() {
  static std::unordered_map<std::string, KeyEntry> m;
  return m;
}

bool ascii(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// `cls.name` as the attribute protocol reads it, when that provably runs no
// code: the class's type is `type` itself (whose own dicts are fixed and
// define none of the names read here) and what the lookup along the class's
// MRO finds is no descriptor.  Borrowed (the class's dict holds it); null
// when that cannot be proven, and then nothing was read.
PyObject* quiet_class_attr(py::handle cls, PyObject* name) {
  if (Py_TYPE(cls.ptr()) != &PyType_Type) return nullptr;
  PyObject* v = velk::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
  return v && !Py_TYPE(v)->tp_descr_get ? v : nullptr;
}

// Whether storing an exact str into `table` runs no code: every key is an
// exact str (no key compares through an __eq__ of its own) and every value an
// exact int (no value that a store replaces has a finalizer).  Walks the
// entries; runs no code itself.
bool quiet_symbols(PyObject* table) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(table, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(value)) return false;
  return true;
}

py::object dollar_key(long long n) {
  char buf[24];
  buf[0] = '$';
  auto r = std::to_chars(buf + 1, buf + sizeof buf, n);
  auto len = static_cast<Py_ssize_t>(r.ptr - buf);
  PyObject* s = PyUnicode_New(len, 127);
  if (!s) velk::throw_error();
  std::memcpy(PyUnicode_1BYTE_DATA(s), buf, static_cast<size_t>(len));
  return steal(s);
}

// What a walk of a table of the caller's proved: Quiet, nothing compares
// or releases through code in it; Loud, that could not be proven.
enum class Tables : std::uint8_t { Unknown, Quiet, Loud };

class Compiler {
 public:
  explicit Compiler(py::handle cls) : cls_(cls) {}
  ~Compiler() {
    for (Rec& r : recs_) Py_XDECREF(r.obj);
  }
  py::object run(py::handle program);

 private:
  // Code that is not the module's own may have run: nothing cached holds.
  // Every step that may run code either proves it ran none or calls this
  // before the next cached answer is used.
  void bump() {
    ++g_epoch;
    mirror_.trusted = false;
    tables_ = Tables::Unknown;
  }
  void refresh();
  bool native_tables();
  void refreshed() {
    if (state_epoch_ != g_epoch) refresh();
  }

  void read_native(const char* p, Py_ssize_t n);
  void read_python(py::handle text);
  void native_line(size_t b, size_t e, long long num);
  void native_instruction(Spec& s, py::handle cls, std::uint32_t t, std::uint32_t n, long long num,
                          size_t b, size_t e);
  void take(py::object obj, size_t b, size_t e, long long num, py::handle line);
  py::object build(py::handle cls, std::uint32_t t, std::uint32_t n, long long num);

  void store_symbol(py::handle key, py::handle value, bool native);
  void record_address(bool native);
  void advance(long long count);
  void advance(py::handle count);
  py::object address() const { return addr_obj_ ? addr_obj_ : pylong(addr_); }
  void label(py::object key, py::handle flag, size_t b, size_t e, long long num, py::handle line, bool native);
  std::string line_text(size_t b, size_t e, py::handle line) const {
    return line ? velk::fstr(line) : text_.substr(b, e - b);
  }
  std::string_view tok(std::uint32_t i) const { return std::string_view(text_.data() + toks_[i].off, toks_[i].len); }
  py::object lookup(std::uint32_t t, KeyEntry** entry);
  bool tables_quiet() {
    if (tables_ == Tables::Unknown) tables_ = prove_tables();
    return tables_ == Tables::Quiet;
  }
  Tables prove_tables();

  py::bytes emit();

  py::handle cls_;
  std::string text_;
  std::vector<Tok> toks_;
  std::vector<Rec> recs_;
  Mirror mirror_;
  long long addr_ = 0;
  py::object addr_obj_;  // the address once it is no plain integer
  py::object labels_ = steal(PySet_New(nullptr));
  bool str_labels_ = true;  // every key of labels_ an exact str
  // What the class offers this compile, as of state_epoch_.
  std::uint64_t state_epoch_ = 0;
  bool native_ = false;
  py::object js_, abi_map_;
  // Whether storing an exact str into the symbol table and looking one up in
  // the mnemonic table run no code: Quiet when both were walked and no code
  // ran since.  They are walked when a native line first uses them after
  // such a step.
  Tables tables_ = Tables::Unknown;
  // Entries the walks may yet cost: each native line adds a few, so that the
  // walks after code ran cost a bounded share of the lines' own work however
  // large the symbol table has grown.  A use of the tables that cannot be
  // proven quiet is counted as a step that may have run code.
  Py_ssize_t walk_credit_ = 0;
  static constexpr Py_ssize_t kFreeWalk = 256, kWalkCredit = 16;
  std::string comment_tag_, section_tag_;
};

void Compiler::refresh() {
  // Tables replaced since the last look are let go first, so that the
  // finalizers a last release runs come before anything below is read.
  if (velk::release(js_) | velk::release(abi_map_)) bump();
  PyObject* js = quiet_class_attr(cls_, VELK_STR("jump_symbol"));
  if (js) {
    js_ = py::reinterpret_borrow<py::object>(js);
  } else {
    js_ = getattr(cls_, VELK_STR("jump_symbol"));
    bump();  // a descriptor's code ran
  }
  // Only an exact dict holds what is stored into it: a subclass's
  // __setitem__ may refuse or change an entry, so the mirror cannot stand
  // in for it.
  if (!PyDict_CheckExact(js_.ptr())) mirror_.trusted = false;
  tables_ = Tables::Unknown;
  // A table read through code is read through it wherever the Python-level
  // protocol reads it, so the lines go through `parse`.
  native_ = js && native_tables();
  state_epoch_ = g_epoch;
}

// Whether the lines can be read natively: the class is the module's Abi with
// its own parse, and its tables are plain and read without running code --
// the mnemonic table an exact dict, the tags exact strs.  Reads nothing
// through the protocol: where that would run code, the lines go through
// `parse`, which reads them as its statements do.
bool Compiler::native_tables() {
  auto* abi = reinterpret_cast<PyTypeObject*>(ASM_CLASS("Abi"));
  if (cls_.ptr() != ASM_CLASS("Abi") || abi->tp_call != PyType_Type.tp_call ||
      velk::type_lookup(abi, VELK_STR("parse")) != g.parse)
    return false;
  PyObject* map = quiet_class_attr(cls_, VELK_STR("abi_map"));
  PyObject* ct = quiet_class_attr(cls_, VELK_STR("comment_tag"));
  PyObject* st = quiet_class_attr(cls_, VELK_STR("section_tag"));
  if (!map || !ct || !st || !PyDict_CheckExact(map) || !PyUnicode_CheckExact(ct) || !PyUnicode_CheckExact(st))
    return false;
  Py_ssize_t n1, n2;
  const char* c = PyUnicode_AsUTF8AndSize(ct, &n1);
  const char* s = c ? PyUnicode_AsUTF8AndSize(st, &n2) : nullptr;
  if (!s) {
    PyErr_Clear();
    return false;
  }
  abi_map_ = py::reinterpret_borrow<py::object>(map);
  comment_tag_.assign(c, static_cast<size_t>(n1));
  section_tag_.assign(s, static_cast<size_t>(n2));
  return true;
}

// jump_symbol[key] = value.  The store runs no code only where the table
// was proven quiet and the key is an exact str; otherwise a dict subclass's
// __setitem__, a key's __hash__ or __eq__ or a replaced value's finalizer may
// have run.
void Compiler::store_symbol(py::handle key, py::handle value, bool native) {
  const bool quiet = native && PyUnicode_CheckExact(key.ptr()) && tables_quiet();
  set_item(js_, key, value);
  if (!quiet) bump();
  else if (!PyLong_CheckExact(value.ptr())) tables_ = Tables::Loud;  // replacing it may run code
}

// Walks both tables, where the walk is small, the first of the compile (no
// code has run yet: the mirror still holds) or covered by the credit: the
// symbol table must hold only exact str keys and int values
// (quiet_symbols), the mnemonic table only exact str keys.
Tables Compiler::prove_tables() {
  if (!abi_map_ || !PyDict_CheckExact(js_.ptr())) return Tables::Loud;
  const Py_ssize_t size = PyDict_GET_SIZE(js_.ptr()) + PyDict_GET_SIZE(abi_map_.ptr());
  if (size > kFreeWalk && !mirror_.trusted) {
    if (size > walk_credit_) return Tables::Loud;
    walk_credit_ -= size;
  }
  return quiet_symbols(js_.ptr()) && velk::str_keyed(abi_map_.ptr()) ? Tables::Quiet : Tables::Loud;
}

void Compiler::record_address(bool native) {
  refreshed();
  if (addr_obj_) {
    // `jump_symbol[f"${address}"] = address`: the table is read before the
    // key is formatted, and formatting a number of the caller's runs its code.
    std::string key = "$";
    velk::append_fstr(key, addr_obj_);
    if (!PyLong_CheckExact(addr_obj_.ptr())) bump();
    store_symbol(velk::to_str(key), addr_obj_, native);
    return;
  }
  // store_symbol for an exact str key and an exact int value
  const bool quiet = native && tables_quiet();
  set_item(js_, dollar_key(addr_), pylong(addr_));
  if (!quiet) bump();
  if (mirror_.trusted) {
    if (static_cast<size_t>(addr_) >= mirror_.starts.size()) mirror_.starts.resize(addr_ * 2 + 16, 0);
    mirror_.starts[static_cast<size_t>(addr_)] = 1;
  }
}

void Compiler::advance(long long count) {
  long long sum;
  if (!addr_obj_ && !velk::add_overflow(addr_, count, &sum)) {
    addr_ = sum;
    return;
  }
  advance(pylong(count));
}

void Compiler::advance(py::handle count) {
  if (!addr_obj_ && PyLong_CheckExact(count.ptr())) {
    int overflow = 0;
    long long c = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow), sum;
    if (!overflow && !velk::add_overflow(addr_, c, &sum)) {
      addr_ = sum;
      return;
    }
  }
  // Exact ints add without code; a number of the caller's runs its own
  // arithmetic, and letting go of the sum before may run its finalizer.
  const bool quiet = PyLong_CheckExact(count.ptr()) && (!addr_obj_ || PyLong_CheckExact(addr_obj_.ptr()));
  if (!addr_obj_) addr_obj_ = pylong(addr_);
  addr_obj_ = steal(PyNumber_InPlaceAdd(addr_obj_.ptr(), count.ptr()));
  mirror_.trusted = false;
  if (!quiet) bump();
}

void Compiler::label(py::object key, py::handle flag, size_t b, size_t e, long long num, py::handle line,
                     bool native) {
  // Checking and adding the key compare it with the set's keys: through no
  // code only where it and every key of the set are exact strs.
  const bool quiet = str_labels_ && PyUnicode_CheckExact(key.ptr());
  // A label names one place of the program.
  if (PySet_Contains(labels_.ptr(), key.ptr()) == 1) {
    std::string m = "in line " + std::to_string(num) + ": " + line_text(b, e, line) + " \nlabel ";
    velk::append_fstr(m, flag);
    raise_asm(m + " is already defined");
  }
  if (PyErr_Occurred() || PySet_Add(labels_.ptr(), key.ptr()) < 0) velk::throw_error();
  if (!quiet) {
    str_labels_ = str_labels_ && PyUnicode_CheckExact(key.ptr());
    bump();
  }
  refreshed();
  store_symbol(key, address(), native);
  if (mirror_.trusted && PyUnicode_CheckExact(key.ptr())) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (!p) velk::throw_error();
    mirror_.labels[std::string(p, static_cast<size_t>(n))] = addr_;
    if (n && p[0] == '$') mirror_.dollar_labels = true;
  }
}

// One parsed object, handled the way the Python-level protocol does.  Each
// protocol step (isinstance, an attribute read, a call) may run the object's
// code, so each is counted before the symbol table is used again.
void Compiler::take(py::object obj, size_t b, size_t e, long long num, py::handle line) {
  const bool comment = is_instance(obj, ASM_CLASS("CommentFlag"));
  bump();
  if (comment) return;
  record_address(false);
  py::object count = getattr(obj, VELK_STR("abi_count"));
  bump();
  advance(count);
  if (is_instance(obj, ASM_CLASS("SectionFlag"))) {
    py::object flag = getattr(obj, VELK_STR("flag"));
    py::object key = velk::call_method(flag, VELK_STR("lower"));
    bump();
    label(std::move(key), flag, b, e, num, line, false);
  } else {
    recs_.push_back(Rec{nullptr, obj.release().ptr(), num, 0, 0});
  }
  bump();
}

py::object Compiler::build(py::handle cls, std::uint32_t t, std::uint32_t n, long long num) {
  std::vector<py::object> ops;
  std::vector<PyObject*> ptrs;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string_view s = tok(t + i);
    ops.push_back(utf8_str(s.data(), s.size()));
    ptrs.push_back(ops.back().ptr());
  }
  return construct(cls, ptrs.data(), static_cast<Py_ssize_t>(n), pylong(num));
}

// The class the line's mnemonic names, as `parse` finds it: null when the
// table has no such key.  Where the table is proven to compare no key
// through code (tables_quiet), one lookup serves; otherwise the lookups are
// `parse`'s own, `key in table` and `table[key]`, each counted as a step
// that may have run code.
py::object Compiler::lookup(std::uint32_t t, KeyEntry** entry) {
  std::string_view m = tok(t);
  *entry = nullptr;
  const bool quiet = tables_quiet();
  py::object key;
  if (m.size() <= 64 && ascii(m.data(), m.size())) {
    char low[64];
    for (size_t i = 0; i < m.size(); ++i) low[i] = (m[i] >= 'A' && m[i] <= 'Z') ? static_cast<char>(m[i] + 32) : m[i];
    if (quiet) {
      std::string k(low, m.size());
      auto& cache = key_cache();
      auto it = cache.find(k);
      if (it == cache.end()) {
        py::object fresh = utf8_str(low, m.size());
        PyObject* found = PyDict_GetItemWithError(abi_map_.ptr(), fresh.ptr());
        if (!found) {
          if (PyErr_Occurred()) velk::throw_error();
          return py::object();
        }
        it = cache.emplace(k, KeyEntry{fresh.release().ptr()}).first;
      }
      *entry = &it->second;
      PyObject* found = PyDict_GetItemWithError(abi_map_.ptr(), it->second.key);
      if (!found && PyErr_Occurred()) velk::throw_error();
      return py::reinterpret_borrow<py::object>(found);
    }
    key = utf8_str(low, m.size());
  } else {
    key = velk::call_method(utf8_str(m.data(), m.size()), VELK_STR("lower"));
  }
  if (quiet) {
    PyObject* found = PyDict_GetItemWithError(abi_map_.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) velk::throw_error();
    return py::reinterpret_borrow<py::object>(found);
  }
  const bool present = contains(abi_map_, key);
  bump();
  if (!present) return py::object();
  py::object found = steal(PyObject_GetItem(abi_map_.ptr(), key.ptr()));
  bump();
  return found;
}

void Compiler::native_line(size_t b, size_t e, long long num) {
  refreshed();
  if (!native_) {
    py::object line = utf8_str(text_.data() + b, e - b);
    py::object obj = velk::call_method(cls_, VELK_STR("parse"), {line, pylong(num)});
    bump();
    take(std::move(obj), b, e, num, line);
    return;
  }
  const auto t0 = static_cast<std::uint32_t>(toks_.size());
  const char* p = text_.data();
  size_t start = b;
  for (size_t i = b; i <= e; ++i) {
    if (i == e || p[i] == ' ' || p[i] == ',') {
      if (i > start) toks_.push_back(Tok{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i - start)});
      start = i + 1;
    }
  }
  const auto n = static_cast<std::uint32_t>(toks_.size()) - t0;
  auto drop = [&] { toks_.resize(t0); };
  if (n == 0 || tok(t0).substr(0, comment_tag_.size()) == comment_tag_) {
    drop();
    Spec* s = spec_of(ASM_CLASS("CommentFlag"));
    if (s && spec_valid(*s)) return;
    py::object obj = velk::call(ASM_CLASS("CommentFlag"));
    bump();
    take(std::move(obj), b, e, num, py::handle());
    return;
  }
  if (tok(t0).substr(0, section_tag_.size()) == section_tag_) {
    Spec* s = spec_of(ASM_CLASS("SectionFlag"));
    if (s && spec_valid(*s)) {
      native_instruction(*s, ASM_CLASS("SectionFlag"), t0, 1, num, b, e);
    } else {
      py::object obj = build(ASM_CLASS("SectionFlag"), t0, 1, num);
      bump();
      take(std::move(obj), b, e, num, py::handle());
    }
    drop();
    return;
  }
  KeyEntry* entry;
  py::object cls = lookup(t0, &entry);
  if (!cls) {
    std::string_view m = tok(t0);
    unknown_mnemonic(pylong(num), text_.substr(b, e - b), utf8_str(m.data(), m.size()));
  }
  // The entry keeps the class pointer only to compare: a class of the module
  // lives as long as the process, and any other has no spec, whatever class
  // may later take its place in memory.
  Spec* s;
  if (entry && entry->cls == cls.ptr()) {
    s = entry->spec;
  } else {
    s = spec_of(cls.ptr());
    if (entry) {
      entry->cls = cls.ptr();
      entry->spec = s;
    }
  }
  if (s && spec_valid(*s)) {
    native_instruction(*s, cls, t0 + 1, n - 1, num, b, e);
    return;
  }
  py::object obj = build(cls, t0 + 1, n - 1, num);
  bump();
  take(std::move(obj), b, e, num, py::handle());
}

// A line of one of the module's own classes, as its `_init` would take it.
void Compiler::native_instruction(Spec& s, py::handle cls, std::uint32_t t, std::uint32_t n, long long num,
                                  size_t b, size_t e) {
  if (s.comment) return;
  if (s.section) {
    if (n == 0) {
      build(cls, t, n, num);  // raises as the Python-level protocol does
      return;
    }
    record_address(true);
    std::string_view f = tok(t);
    py::object flag = utf8_str(f.data(), f.size());
    py::object key;
    if (ascii(f.data(), f.size())) {
      std::string low(f);
      for (char& ch : low) if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      key = utf8_str(low.data(), low.size());
    } else {
      key = velk::call_method(flag, VELK_STR("lower"));
    }
    label(std::move(key), flag, b, e, num, py::handle(), true);
    return;
  }
  bool plain = s.init->kind == InitKind::Store && n >= s.init->params.size();
  for (size_t i = 0; plain && i < s.init->params.size(); ++i) {
    long long v;
    if (s.init->params[i].tr == Tr::Int) plain = parse_int(tok(t + static_cast<std::uint32_t>(i)), 10, v);
  }
  if (!plain) {
    // Refused lines, missing operands, unusual integers: the Python-level
    // constructor decides.
    take(build(cls, t, n, num), b, e, num, py::handle());
    return;
  }
  record_address(true);
  advance(s.count);
  recs_.push_back(Rec{&s, nullptr, num, t, n});
  walk_credit_ += kWalkCredit;
}

void Compiler::read_native(const char* p, Py_ssize_t len) {
  text_.reserve(static_cast<size_t>(len));
  for (Py_ssize_t i = 0; i < len;) {
    const void* cr = std::memchr(p + i, '\r', static_cast<size_t>(len - i));
    Py_ssize_t stop = cr ? static_cast<const char*>(cr) - p : len;
    text_.append(p + i, static_cast<size_t>(stop - i));
    i = stop + 1;
  }
  toks_.reserve(text_.size() / 4 + 16);
  // The header's length, where reading it runs no code; otherwise the
  // Python-level resolver reads it at each use.
  PyObject* header = quiet_class_attr(ASM_CLASS("Abi"), VELK_STR("header_instructions"));
  if (header && (PyList_CheckExact(header) || PyTuple_CheckExact(header))) mirror_.header_len = Py_SIZE(header);
  else mirror_.trusted = false;
  size_t pos = 0;
  for (long long num = 0;; ++num) {
    size_t end = text_.find('\n', pos);
    if (end == std::string::npos) end = text_.size();
    native_line(pos, end, num);
    if (end == text_.size()) break;
    pos = end + 1;
  }
}

void Compiler::read_python(py::handle text) {
  mirror_.trusted = false;
  py::object joined = velk::call_method(text, VELK_STR("replace"), {VELK_STR("\r"), VELK_STR("")});
  py::object lines = velk::call_method(joined, VELK_STR("split"), {VELK_STR("\n")});
  long long num = 0;
  for (py::handle line : lines) {
    py::object obj = velk::call_method(cls_, VELK_STR("parse"), {line, pylong(num)});
    bump();
    take(std::move(obj), 0, 0, num, line);
    ++num;
  }
}

py::bytes Compiler::emit() {
  // Room for the native lines' words; the size that other objects report
  // is no promise of what their bytes() gives.
  size_t words = 0;
  for (const Rec& r : recs_)
    if (!r.obj) words += static_cast<size_t>(r.spec->count);
  std::string out;
  out.reserve(words * 8);
  auto append = [&](py::handle b) {
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) < 0) velk::throw_error();
    out.append(p, static_cast<size_t>(n));
  };
  for (Rec& r : recs_) {
    if (r.obj) {
      py::object b = steal(PyObject_Bytes(r.obj));
      bump();
      append(b);
      continue;
    }
    Spec& s = *r.spec;
    bool ours = spec_valid(s);
    if (ours) {
      try {
        NatCtx c(s, text_.data(), toks_.data() + r.tok, static_cast<int>(r.ntok), mirror_);
        s.enc->nat(c);
        for (int z = 0; z < s.zero_fields; ++z) c.put(0);
        if (pack_native(s, c.fields, c.n, out)) continue;
      } catch (Delegate&) {
      }
    }
    // The Python-level protocol assembles the line, or reports its error.
    // Even for the module's own class it reaches objects of the caller's
    // (the symbol table), whose code may change anything cached.
    py::object obj = build(s.cls, r.tok, r.ntok, r.line);
    append(steal(PyObject_Bytes(obj.ptr())));
    bump();
  }
  return py::bytes(out.data(), out.size());
}

py::object Compiler::run(py::handle program) {
  ++g_epoch;
  // Labels and addresses resolve against this program alone.
  velk::call_method(getattr(cls_, VELK_STR("jump_symbol")), VELK_STR("clear"));
  py::object text = velk::call_method(cls_, VELK_STR("add_header"), {program});
  bump();
  mirror_.trusted = true;
  refresh();
  const char* p = nullptr;
  Py_ssize_t n = 0;
  if (native_ && PyUnicode_CheckExact(text.ptr())) {
    p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) PyErr_Clear();
    // Token places are 32-bit offsets into the copied text.
    if (static_cast<unsigned long long>(n) > UINT32_MAX) p = nullptr;
  }
  if (p) read_native(p, n);
  else read_python(text);
  return emit();
}

}  // namespace

py::object abi_compile(Args& a) {
  velk::Nesting level(" in Abi.compile");  // an instruction's code may compile again
  Compiler c(a[0]);
  return c.run(a[1]);
}

}  // namespace asmb
