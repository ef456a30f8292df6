// Program generation: the unfolded IR list gets its word addresses, the
// addresses go to the kernel's map and to every IR's index_map, and only then
// is each IR rendered, once, into one padded line with its address comment.
#include "translate.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace tr {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace {

constexpr char kComment[] = "# seq idx tag ";
constexpr Py_ssize_t kCommentLen = sizeof kComment - 1;
constexpr Py_ssize_t kGap = 8;  // blanks at least between the longest text and the comment

// ---------------------------------------------------------------------------
// Per-type answers of one call

// An answer per type for one call, each type held meanwhile (so that no other
// class can take its address), found through a small direct-mapped cache
// before the table.
template <class V>
class TypeTable {
 public:
  TypeTable() = default;
  ~TypeTable() {
    for (auto& e : map_) Py_DECREF(reinterpret_cast<PyObject*>(e.first));
  }
  TypeTable(const TypeTable&) = delete;
  TypeTable& operator=(const TypeTable&) = delete;

  V* find(PyTypeObject* t) {
    Slot& s = cache_[slot(t)];
    if (s.type == t) return s.value;
    auto it = map_.find(t);
    if (it == map_.end()) return nullptr;
    s = {t, &it->second};
    return &it->second;
  }
  // For a type find() did not give.
  V& add(PyTypeObject* t, V value) {
    V& v = map_.emplace(t, std::move(value)).first->second;  // nodes never move
    Py_INCREF(reinterpret_cast<PyObject*>(t));
    cache_[slot(t)] = {t, &v};
    return v;
  }

 private:
  struct Slot {
    PyTypeObject* type = nullptr;
    V* value = nullptr;
  };
  static std::size_t slot(PyTypeObject* t) {
    auto p = reinterpret_cast<std::uintptr_t>(t);
    return ((p >> 4) ^ (p >> 10)) & 63;
  }
  Slot cache_[64];
  std::unordered_map<PyTypeObject*, V> map_;  // strong references to the types
};

// ---------------------------------------------------------------------------
// Word counts: MULTI_WORD along the class's MRO, 1 when no class is named.
// The table is the one the module binds when the call begins, and each type
// is looked up once per call: `cls in MULTI_WORD`, then `MULTI_WORD[cls]`,
// for every kind of table (a colliding key's __eq__ may change the table
// between the two, as it would between those two statements).

class WordCounts {
 public:
  WordCounts() : table_(py::reinterpret_borrow<py::object>(registry().global(VELK_STR("MULTI_WORD")))) {}

  Py_ssize_t of(PyObject* ir) {
    PyTypeObject* t = Py_TYPE(ir);
    if (const Py_ssize_t* known = known_.find(t)) return *known;
    // The lookups may run user code (a colliding key's __eq__, a mapping's
    // own methods, a value's __index__) that changes the IR's class or the
    // class's bases: the type and the MRO it had are held meanwhile.
    py::object type = velk::borrow(reinterpret_cast<PyObject*>(t));
    py::object mro = velk::borrow(t->tp_mro);
    Py_ssize_t words = 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
      PyObject* cls = PyTuple_GET_ITEM(mro.ptr(), i);
      if (!velk::contains(table_, cls)) continue;
      py::object n = steal(PyObject_GetItem(table_.ptr(), cls));
      words = PyNumber_AsSsize_t(steal(PyNumber_Index(n.ptr())).ptr(), PyExc_OverflowError);
      if (words == -1 && PyErr_Occurred()) velk::throw_error();
      break;
    }
    known_.add(t, words);
    return words;
  }

 private:
  py::object table_;
  TypeTable<Py_ssize_t> known_;
};

// ---------------------------------------------------------------------------
// Rendering

// str(ir), natively for the IR module's own classes.  Their __str__ is the
// IR module's rendering body, _check_attr() then _pack_cmd(): while the
// class's __str__, as str() would find it, is that body, the two calls are
// made here directly, a call layer less per IR, and go through the method
// protocol, so an instance's own methods and any later change of those two
// methods take part.  Any other class (a user subclass, a class whose
// __str__ was rebound) goes through str().  User code runs while an IR
// renders, on either path, and may rebind any class's __str__: it is looked
// up again for every IR (the interpreter's cached type lookup, which is what
// str() itself consults).
class Renderer {
 public:
  py::object text(PyObject* ir) {
    if (!native(Py_TYPE(ir))) return steal(PyObject_Str(ir));
    velk::call_method(ir, VELK_STR("_check_attr"));
    py::object text = velk::call_method(ir, VELK_STR("_pack_cmd"));
    if (!PyUnicode_Check(text.ptr())) {
      PyErr_Format(PyExc_TypeError, "__str__ returned non-string (type %.200s)", Py_TYPE(text.ptr())->tp_name);
      velk::throw_error();
    }
    return text;
  }

 private:
  struct Kind {
    bool own;         // one of the IR module's classes, as built when first met
    py::object str;   // the __str__ last found to be the rendering body
  };

  bool native(PyTypeObject* t) {
    Kind* found_kind = kinds_.find(t);
    Kind& k = found_kind ? *found_kind : kinds_.add(t, Kind{ir_registry().as_built(t), py::object()});
    if (!k.own) return false;
    PyObject* str = velk::type_lookup(t, VELK_STR("__str__"));
    if (str && str == k.str.ptr()) return true;
    // Held before anything else runs: the lookup returns it borrowed.
    py::object found = velk::borrow(str);
    if (!str || !velk::Function::runs(str, render_body())) return false;
    k.str = std::move(found);
    return true;
  }

  static velk::Body render_body() {
    static const velk::Body render = [] {
      py::object base = getattr(IR_CLASS("IRBase"), VELK_STR("__str__"));
      const velk::Function* f = velk::Function::from(base.ptr());
      return f ? f->body : nullptr;
    }();
    return render;
  }

  TypeTable<Kind> kinds_;
};

// len(text): a str's own length; a str subclass's through len(), which may
// run its own __len__.
Py_ssize_t text_length(py::handle text) {
  if (PyUnicode_CheckExact(text.ptr())) return PyUnicode_GET_LENGTH(text.ptr());
  Py_ssize_t n = PyObject_Size(text.ptr());
  if (n < 0) velk::throw_error();
  return n;
}

// The empty case of max(): raise exactly what the interpreter raises.
[[noreturn]] void no_longest() {
  static PyObject* const max = py::object(py::module_::import("builtins").attr("max")).release().ptr();
  velk::call(max, {py::tuple()});
  velk::raise(PyExc_SystemError, "max() of nothing returned");
}

py::object get_longest_len(Args& a) {
  velk::Nesting level(" in get_longest_len");
  Renderer render;
  Py_ssize_t longest = -1;
  for_each(a[0], [&](py::handle ir) { longest = std::max(longest, text_length(render.text(ir.ptr()))); });
  if (longest < 0) no_longest();
  return steal(PyLong_FromSsize_t(longest));
}

// ---------------------------------------------------------------------------
// The program text, written into one string

struct Line {
  py::object text;
  Py_ssize_t address;
  bool padded;  // already formatted to the field (a str subclass's own format())
};

// Decimal digits of a non-negative address.
struct Digits {
  explicit Digits(Py_ssize_t v) : len(std::to_chars(buf, buf + sizeof buf, v).ptr - buf) {}
  Py_ssize_t size() const { return len; }
  char buf[24];
  Py_ssize_t len;
};

// The characters a line's text takes: padded with blanks to `field`
// unless already formatted.
Py_ssize_t chars(const Line& l, Py_ssize_t field) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(l.text.ptr());
  return l.padded ? n : std::max(n, field);
}

// The lines joined by "\n": each text padded with blanks to `field`
// characters, then the comment and the address.  Written straight into one
// string of the widest character kind the texts need.  Runs no Python code:
// every text is a str held by its line.
py::object write_program(const std::vector<Line>& lines, Py_ssize_t field) {
  Py_ssize_t total = lines.empty() ? 0 : static_cast<Py_ssize_t>(lines.size()) - 1;
  Py_UCS4 maxchar = 127;
  for (const Line& l : lines) {
    // A field from a width override (or a str subclass's len()) may be any
    // size: a text that long cannot be made.
    if (velk::add_overflow(total, chars(l, field), &total) ||
        velk::add_overflow(total, kCommentLen + Digits(l.address).size(), &total)) {
      PyErr_NoMemory();
      velk::throw_error();
    }
    maxchar = std::max<Py_UCS4>(maxchar, PyUnicode_MAX_CHAR_VALUE(l.text.ptr()));
  }
  py::object out = steal(PyUnicode_New(total, maxchar));
  if (maxchar == 127) {
    // All ASCII: bytes copied as they are.
    char* p = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.ptr()));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) *p++ = '\n';
      Py_ssize_t n = PyUnicode_GET_LENGTH(lines[i].text.ptr()), width = chars(lines[i], field);
      std::memcpy(p, PyUnicode_1BYTE_DATA(lines[i].text.ptr()), static_cast<size_t>(n));
      p += n;
      if (n < width) {
        std::memset(p, ' ', static_cast<size_t>(width - n));
        p += width - n;
      }
      std::memcpy(p, kComment, kCommentLen);
      p += kCommentLen;
      Digits d(lines[i].address);
      std::memcpy(p, d.buf, static_cast<size_t>(d.size()));
      p += d.size();
    }
    return out;
  }
  int kind = PyUnicode_KIND(out.ptr());
  void* data = PyUnicode_DATA(out.ptr());
  Py_ssize_t pos = 0;
  auto put = [&](const char* s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) PyUnicode_WRITE(kind, data, pos++, static_cast<unsigned char>(s[i]));
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) put("\n", 1);
    Py_ssize_t n = PyUnicode_GET_LENGTH(lines[i].text.ptr()), width = chars(lines[i], field);
    if (PyUnicode_CopyCharacters(out.ptr(), pos, lines[i].text.ptr(), 0, n) < 0) velk::throw_error();
    pos += n;
    for (; n < width; ++n) PyUnicode_WRITE(kind, data, pos++, ' ');
    put(kComment, kCommentLen);
    Digits d(lines[i].address);
    put(d.buf, d.size());
  }
  return out;
}

// ---------------------------------------------------------------------------
// gen_program

// The IR at position i of a list, held.  Program generation calls user
// code between its reads (tags, hooks, rendering, an override that was handed
// the list), which may change the list: every walk below reads the list at
// its length of the moment, as a for statement over it does.
py::object item(const py::list& irs, Py_ssize_t i) { return velk::borrow(PyList_GET_ITEM(irs.ptr(), i)); }

// A jump to an IR whose tag is not among this program's would resolve to -1
// or to an address an earlier compile left in the kernel's map.  A target
// without a tag (None) is left to rendering.
void check_jump_targets(const py::list& irs, PyObject* index_map) {
  velk::Family jump(global(VELK_STR("JumpImmIR")));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(irs.ptr()); ++i) {
    py::object ir = item(irs, i);
    if (!jump.contains(ir)) continue;
    PyObject* target = PyObject_GetAttr(ir.ptr(), VELK_STR("target"));
    PyObject* tag = target ? PyObject_GetAttr(target, VELK_STR("tag")) : nullptr;
    Py_XDECREF(target);
    if (!tag) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) velk::throw_error();
      PyErr_Clear();
      continue;
    }
    py::object target_tag = steal(tag);
    if (velk::contains(index_map, target_tag)) continue;
    py::object name = getattr(py::type::handle_of(ir), VELK_STR("__name__"));
    velk::raise(IR_CLASS("AssemblyError"),
                velk::to_str(velk::fstr(name) + " " + velk::fstr(getattr(ir, VELK_STR("tag"))) +
                             " jumps to tag " + velk::fstr(target_tag) +
                             ", which is no instruction of this program"));
  }
}

// The running word address; word counts a user put in MULTI_WORD may be
// any size.
void advance(Py_ssize_t& address, Py_ssize_t words) {
  if (velk::add_overflow(address, words, &address))
    velk::raise(PyExc_OverflowError, "word address does not fit in a C ssize_t");
}

// unfold_ir(copy.copy(ir_list)), each name as the module binds it now; the
// copy of a plain list is taken natively while copy.copy is the standard
// one, and the list is unfolded natively while unfold_ir is the module's own.
py::list unfolded_copy(py::handle ir_list) {
  static PyObject* const standard_copy =
      py::object(py::module_::import("copy").attr("copy")).release().ptr();
  // The callee is read before its argument is evaluated, so a copy.copy that
  // rebinds unfold_ir does not change which one is called.
  py::object unfold_fn = global(VELK_STR("unfold_ir"));
  py::object copy_fn = getattr(global(VELK_STR("copy")), VELK_STR("copy"));
  py::object copy;
  if (PyList_CheckExact(ir_list.ptr()) && copy_fn.ptr() == standard_copy)
    copy = steal(PyList_GetSlice(ir_list.ptr(), 0, PyList_GET_SIZE(ir_list.ptr())));
  else
    copy = velk::call(copy_fn, {ir_list});
  if (velk::Function::runs(unfold_fn.ptr(), unfold_ir_body)) {
    velk::require_type(copy, &PyList_Type, "ir_list");
    return unfold(copy.ptr());
  }
  py::object result = velk::call(unfold_fn, {copy});
  if (PyList_CheckExact(result.ptr())) return py::reinterpret_steal<py::list>(result.release());
  return py::reinterpret_steal<py::list>(steal(PySequence_List(result.ptr())).release());
}

py::object gen_program(Args& a) {
  velk::Nesting level(" in gen_program");
  py::handle self = a[0], kernel = a[2];
  py::list irs = unfolded_copy(a[1]);

  // What each pass learns of the IR at each place: its word count (address
  // pass) and its text (width pass).  A later pass takes them only for the
  // very IR they were learnt for, should user code have changed the list.
  struct Seen {
    py::object ir;
    Py_ssize_t words;
    py::object text;
  };
  std::vector<Seen> seen;
  seen.reserve(static_cast<size_t>(PyList_GET_SIZE(irs.ptr())));
  auto seen_at = [&](Py_ssize_t i, const py::object& ir) -> Seen* {
    size_t at = static_cast<size_t>(i);
    return at < seen.size() && seen[at].ir.ptr() == ir.ptr() ? &seen[at] : nullptr;
  };

  // Addresses: each IR at the running word address; a tag seen twice keeps
  // its last address.
  WordCounts words;
  py::dict index_map;
  Py_ssize_t address = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(irs.ptr()); ++i) {
    py::object ir = item(irs, i);
    py::object at = steal(PyLong_FromSsize_t(address));
    if (PyDict_SetItem(index_map.ptr(), getattr(ir, VELK_STR("tag")).ptr(), at.ptr()) < 0) velk::throw_error();
    Py_ssize_t n = words.of(ir.ptr());
    advance(address, n);
    seen.push_back({std::move(ir), n, py::object()});
  }
  check_jump_targets(irs, index_map.ptr());

  // Published before any IR renders: jumps resolve through these maps.
  py::object table = getattr(kernel, VELK_STR("instr_target_map"));
  if (PyDict_CheckExact(table.ptr())) {
    if (PyDict_Update(table.ptr(), index_map.ptr()) < 0) velk::throw_error();
  } else {
    velk::call_method(table, VELK_STR("update"), {index_map});
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(irs.ptr()); ++i)
    setattr(item(irs, i), VELK_STR("index_map"), index_map);

  // Each IR renders once: the width pass keeps its texts for the lines.
  Renderer render;
  Py_ssize_t field;  // the longest text's length and the gap
  py::object width_fn = getattr(self, VELK_STR("get_longest_len"));
  if (velk::Function::runs(width_fn.ptr(), get_longest_len)) {
    Py_ssize_t longest = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(irs.ptr()); ++i) {
      py::object ir = item(irs, i);
      py::object text = render.text(ir.ptr());
      longest = std::max(longest, text_length(text));
      if (Seen* s = seen_at(i, ir)) s->text = std::move(text);
    }
    if (longest < 0) no_longest();
    if (velk::add_overflow(longest, kGap, &field)) {
      PyErr_NoMemory();  // a str subclass's len(): no line that wide can be made
      velk::throw_error();
    }
  } else {
    // The override's width plus the gap, as the interpreter adds them,
    // measured once that arithmetic has run.
    py::object w = velk::call(width_fn, {irs});
    py::object sum = steal(PyNumber_Index(steal(PyNumber_Add(w.ptr(), VELK_INT(kGap).ptr())).ptr()));
    field = PyNumber_AsSsize_t(sum.ptr(), PyExc_OverflowError);
    if (field == -1 && PyErr_Occurred()) velk::throw_error();
  }

  // The lines: each text left-aligned in the field, f"{text:<{field}}".  A
  // str is padded as it is written; a str subclass formats itself (its own
  // __format__ may run).  The address of an IR the address pass met at the
  // same place is the one it published.
  py::object spec;
  std::vector<Line> lines;
  lines.reserve(static_cast<size_t>(PyList_GET_SIZE(irs.ptr())));
  address = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(irs.ptr()); ++i) {
    py::object ir = item(irs, i);
    Seen* s = seen_at(i, ir);
    py::object text = s && s->text ? std::move(s->text) : render.text(ir.ptr());
    bool padded = !PyUnicode_CheckExact(text.ptr());
    if (padded) {
      if (!spec) spec = steal(PyUnicode_FromFormat("<%zd", field));
      text = steal(PyObject_Format(text.ptr(), spec.ptr()));
    }
    lines.push_back({std::move(text), address, padded});
    advance(address, s ? s->words : words.of(ir.ptr()));
  }
  return write_program(lines, field);
}

}  // namespace

void add_program_members(ClassDef& normal) {
  normal.members.push_back(velk::staticmethod("get_longest_len", "ir_list -> int", get_longest_len,
                                              "The length of the longest IR text."));
  normal.members.push_back(velk::method(
      "gen_program", "self, ir_list, kernel: 'Kernel' -> str", gen_program,
      "The program text of ir_list: one padded line per IR of the unfolded list, "
      "each ending in the IR's word address."));
}

}  // namespace tr
