// BaseAbi: construction, packing and the operand resolvers, as the
// Python-level protocol runs them.
#include "asm.hpp"

namespace asmb {

using velk::getattr;
using velk::steal;

// ---------------------------------------------------------------------------
// Messages

std::string line_prefix(py::handle self) {
  std::string s = "in line ";
  velk::append_fstr(s, getattr(self, VELK_STR("line_num")));
  s += ": ";
  velk::append_fstr(s, getattr(self, VELK_STR("mnemonic")));
  s += " ";
  py::object params = getattr(self, VELK_STR("abi_param"));
  velk::append_fstr(s, steal(PyUnicode_Join(VELK_STR(", "), params.ptr())));
  return s;
}

void raise_asm(const std::string& message) { velk::raise(ASM_CLASS("AsmSyntaxError"), velk::to_str(message)); }

void raise_asm(const std::string& message, const py::error_already_set& context) {
  py::object exc = velk::call(ASM_CLASS("AsmSyntaxError"), {velk::to_str(message)});
  // PyException_SetContext steals the reference it is given, so a new one is taken; the handled
  // exception stays owned by `context`.
  PyException_SetContext(exc.ptr(), Py_NewRef(context.value().ptr()));
  // The new exception becomes the pending error with no traceback; PyErr_Restore steals all three
  // references, hence the extra class reference and the released instance, and error_already_set
  // then fetches that pending error.
  PyErr_Restore(Py_NewRef(ASM_CLASS("AsmSyntaxError")), exc.release().ptr(), nullptr);
  throw py::error_already_set();
}

namespace {

bool starts_with(py::handle text, PyObject* prefix) {
  if (PyUnicode_CheckExact(text.ptr())) {
    // An exact str is matched natively, with direction -1 for a prefix match; a str subclass or
    // any other object goes through its own startswith, so an override takes part.
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) velk::throw_error();
    return r == 1;
  }
  return velk::truthy(velk::call_method(text, VELK_STR("startswith"), {prefix}));
}

using velk::contains;

// int(text, base), or int(text) for base 10.
py::object to_int(py::handle text, int base) {
  // Any str, subclasses included, is read as int(text, base); other objects go through int()
  // itself, with one argument for base 10, since int(x, 10) accepts only text.
  if (PyUnicode_Check(text.ptr())) return steal(PyLong_FromUnicodeObject(text.ptr(), base));
  static PyObject* const int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
  if (base == 10) return velk::call(int_type, {text});
  return velk::call(int_type, {text, pylong(base)});
}

int prefix_base(py::handle text) {
  // Only lower-case prefixes choose a base, and the prefix stays in the text: "0x1F" gives base
  // 16, and int("0x1F", 16) accepts the prefix and yields 31.
  if (starts_with(text, VELK_STR("0b"))) return 2;
  if (starts_with(text, VELK_STR("0x"))) return 16;
  if (starts_with(text, VELK_STR("0o"))) return 8;
  return 10;
}

[[noreturn]] void operand_error(py::handle self, const char* head, py::handle shown, const char* tail) {
  std::string m = line_prefix(self) + head;
  velk::append_fstr(m, shown);
  raise_asm(m + tail);
}

// int(text, base); a text that does not convert is an error of the line.
py::object number_or_error(py::handle self, py::handle text, int base, const char* head) {
  try {
    return to_int(text, base);
  } catch (py::error_already_set& e) {
    // Only a ValueError becomes a line error, chained to the original; any other failure
    // propagates unchanged.
    if (!e.matches(PyExc_ValueError)) throw;
    std::string m = line_prefix(self) + head;
    velk::append_fstr(m, text);
    raise_asm(m + " con`t be format", e);
  }
}

py::object tail_of(py::handle text) {
  py::object one = pylong(1);
  // text[1:] through a slice object, so the object's own __getitem__ decides what the tail is.
  py::object rest = steal(PySlice_New(one.ptr(), nullptr, nullptr));
  return steal(PyObject_GetItem(text.ptr(), rest.ptr()));
}

// struct.pack(fmt, *self.raw), with a packing error reported for the line.
py::object pack_raw(py::handle self, py::handle fmt) {
  velk::Nesting level(" in BaseAbi.__bytes__");  // `raw` may pack instructions in turn
  try {
    py::object raw = getattr(self, VELK_STR("raw"));
    // `raw` may be any iterable; it is made a tuple so that the field count is known before the
    // (fmt, *fields) argument tuple is built, whose slots steal references, hence Py_NewRef.
    py::object fields = steal(PySequence_Tuple(raw.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(fields.ptr());
    py::object args = steal(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(fmt.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(args.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(fields.ptr(), i)));
    return steal(PyObject_Call(g.struct_pack, args.ptr(), nullptr));
  } catch (py::error_already_set& e) {
    // Only struct.error becomes AsmSyntaxError, as the line prefix, a blank and the packer's
    // message.
    if (!e.matches(g.struct_error)) throw;
    raise_asm(line_prefix(self) + " " + velk::fstr(steal(PyObject_Str(e.value().ptr()))), e);
  }
}

py::object format_of(py::handle self, const char* order, bool repeat) {
  py::object fmt = getattr(self, VELK_STR("bytes_fmt"));
  // With repeat, the fields' codes are given once per word: bytes_fmt "IHBB" with abi_count 2
  // makes "<IHBBIHBB".
  if (repeat) fmt = steal(PyNumber_Multiply(fmt.ptr(), getattr(self, VELK_STR("abi_count")).ptr()));
  return steal(PyNumber_Add(py::str(order).ptr(), fmt.ptr()));
}

py::object reversed_bytes(const char* p, Py_ssize_t n) {
  // Passing no source leaves the new bytes object's buffer unset; the loop fills every byte of it.
  py::object out = steal(PyBytes_FromStringAndSize(nullptr, n));
  char* q = PyBytes_AS_STRING(out.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) q[i] = p[n - 1 - i];
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

py::object base_init(Args& a) {
  velk::Nesting level(" in BaseAbi.__init__");  // `_init` may make instructions in turn
  py::handle self = a.self();
  // Each instance gets its own copies of the tables, so changing an instance's table leaves the
  // shared tables and other instances alone.
  velk::setattr(self, VELK_STR("reg_symbol"), steal(PyDict_Copy(g.reg_table)));
  velk::setattr(self, VELK_STR("event_symbol"), steal(PyDict_Copy(g.event_table)));
  // All of these are set before `_init` runs, so line_prefix can report a failing call and `_init`
  // can read the tables.
  velk::setattr(self, VELK_STR("abi_param"), a.varargs());
  PyObject* line = a.kwarg(VELK_STR("line_num"));
  velk::setattr(self, VELK_STR("line_num"), line ? py::reinterpret_borrow<py::object>(line) : pylong(-1));
  py::object init = getattr(self, VELK_STR("_init"));
  try {
    a.forward(init.ptr(), nullptr, true);
  } catch (py::error_already_set& e) {
    // A TypeError from calling `_init`, such as too few operands for its parameters, becomes the
    // usage text.
    if (!e.matches(PyExc_TypeError)) throw;
    // The usage text: the named parameters of `_init`, each in brackets.
    std::string m = line_prefix(self) + " \n";
    velk::append_fstr(m, getattr(self, VELK_STR("mnemonic")));
    m += " ";
    py::object sig = velk::call(g.signature, {init});
    py::object params = velk::call_method(getattr(sig, VELK_STR("parameters")), VELK_STR("values"));
    bool first = true;
    for (py::handle p : params) {
      // Parameters printed with a leading "*" (*args, **kwargs) are left out; inspect.signature of
      // the bound method already drops self, so "self, target, src, *args, **kwargs" yields
      // "[target], [src]".
      if (starts_with(steal(PyObject_Str(p.ptr())), VELK_STR("*"))) continue;
      m += first ? "[" : ", [";
      velk::append_fstr(m, getattr(p, VELK_STR("name")));
      m += "]";
      first = false;
    }
    raise_asm(m, e);
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Words

py::object base_iter(Args& a) { return steal(PyObject_GetIter(getattr(a.self(), VELK_STR("raw")).ptr())); }
// The length is the class's word count, not the number of fields that `raw` yields.
py::object base_len(Args& a) { return getattr(a.self(), VELK_STR("abi_count")); }
py::object base_raw(Args& a) {
  velk::Nesting level(" in BaseAbi.raw");  // `_raw` may read `raw` in turn
  return velk::call_method(a.self(), VELK_STR("_raw"));
}

py::object base_bytes(Args& a) { return pack_raw(a.self(), format_of(a.self(), "<", true)); }

py::object gtsi_bytes(Args& a) {
  // Big-endian, the layout once, then each half reversed on its own: bytes b0..b7 become b3 b2 b1
  // b0 b7 b6 b5 b4; with an odd count the first half is the shorter.
  py::object b = pack_raw(a.self(), format_of(a.self(), ">", false));
  const char* p = PyBytes_AS_STRING(b.ptr());
  Py_ssize_t n = PyBytes_GET_SIZE(b.ptr()), h = n / 2;
  py::object first = reversed_bytes(p, h), second = reversed_bytes(p + h, n - h);
  return steal(PyNumber_Add(first.ptr(), second.ptr()));
}

py::object gtg_bytes(Args& a) {
  // Big-endian over every word's fields, then the whole result reversed, so the last field packed
  // ends at byte 0.
  py::object b = pack_raw(a.self(), format_of(a.self(), ">", true));
  return reversed_bytes(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

// ---------------------------------------------------------------------------
// Operand resolvers

py::object base_get_reg_id(Args& a) {
  py::handle self = a.self(), tag = a[1];
  py::object table = getattr(self, VELK_STR("reg_symbol"));
  // Membership is checked first so that an unknown name is reported as a line error rather than a
  // KeyError.
  if (!contains(table, tag)) operand_error(self, " \nreg ", tag, " con`t be found");
  return steal(PyObject_GetItem(table.ptr(), tag.ptr()));
}

py::object base_get_real_value(Args& a) {
  py::handle self = a.self(), tag = a[1];
  int base = prefix_base(tag);
  // Only an unprefixed text that begins with "!" is an event expression, resolved through the
  // instance's get_event_id so that an override is used.
  if (base == 10 && starts_with(tag, VELK_STR("!")))
    return velk::call_method(self, VELK_STR("get_event_id"), {tag});
  return number_or_error(self, tag, base, " \nreg ");
}

py::object base_get_event_id(Args& a) {
  py::handle self = a.self(), tag = a[1];
  // Blanks are removed before the split, so "!x | !y" and "!x|!y" both give two parts; each must
  // begin with "!" and be in the table, and their masks are OR-ed starting from 0.
  py::object joined = velk::call_method(tag, VELK_STR("replace"), {VELK_STR(" "), VELK_STR("")});
  py::object parts = velk::call_method(joined, VELK_STR("split"), {VELK_STR("|")});
  py::object table = getattr(self, VELK_STR("event_symbol"));
  py::object mask = pylong(0);
  for (py::handle part : parts) {
    if (!starts_with(part, VELK_STR("!")) || !contains(table, part))
      operand_error(self, " \nevent ", part, " con`t be found");
    py::object bit = steal(PyObject_GetItem(table.ptr(), part.ptr()));
    mask = steal(PyNumber_Or(mask.ptr(), bit.ptr()));
  }
  return mask;
}

py::object base_get_cache_addr(Args& a) {
  py::handle self = a.self(), tag = a[1];
  // The text after "&" carries its own prefix: "&0x10" resolves to 16.
  if (!starts_with(tag, VELK_STR("&"))) operand_error(self, " \ncache addr ", tag, " con`t be format");
  py::object rest = tail_of(tag);
  return number_or_error(self, rest, prefix_base(rest), " \ncache addr ");
}

py::object base_get_abi_addr(Args& a) {
  py::handle self = a.self(), tag = a[1];
  // Labels are read from the Abi class each call, not from the instance.
  py::object table = getattr(ASM_CLASS("Abi"), VELK_STR("jump_symbol"));
  if (starts_with(tag, VELK_STR("."))) {
    // Labels are looked up lower-cased; an unknown one falls through to the error below.
    py::object key = velk::call_method(tag, VELK_STR("lower"));
    if (contains(table, key)) return steal(PyObject_GetItem(table.ptr(), key.ptr()));
  } else if (starts_with(tag, VELK_STR("$"))) {
    // A word count written as the driver writes line addresses: decimal
    // digits, no sign and no leading zero.
    py::object rest = tail_of(tag);
    bool plain = PyUnicode_Check(rest.ptr()) && PyUnicode_GET_LENGTH(rest.ptr()) > 0;
    Py_ssize_t n = plain ? PyUnicode_GET_LENGTH(rest.ptr()) : 0;
    for (Py_ssize_t i = 0; plain && i < n; ++i) {
      Py_UCS4 ch = PyUnicode_READ_CHAR(rest.ptr(), i);
      // "0" alone passes, but "05", "+5" and "" do not.
      plain = ch >= '0' && ch <= '9' && !(i == 0 && ch == '0' && n > 1);
    }
    if (plain) {
      Py_ssize_t header = PyObject_Size(getattr(ASM_CLASS("Abi"), VELK_STR("header_instructions")).ptr());
      if (header < 0) velk::throw_error();
      // The count is shifted past the header: with three header instructions, "$5" gives 8,
      // accepted only if "$8" is a key; the number itself is returned, not the table's value.
      py::object word = steal(PyNumber_Add(to_int(rest, 10).ptr(), pylong(header).ptr()));
      std::string key = "$";
      velk::append_fstr(key, word);
      if (contains(table, velk::to_str(key))) return word;
    }
  }
  // An unknown label, a malformed or unmatched "$" count, and any other form all end here.
  operand_error(self, " \nabi addr ", tag, " con`t be format");
}

}  // namespace asmb
