// The instruction table: one row per class, the word encoders, and the two
// contexts they run in.
#include "asm.hpp"

#include <cstring>
#include <deque>
#include <utility>

namespace asmb {

Globals g;
std::uint64_t g_epoch = 1;

// ---------------------------------------------------------------------------
// Names

namespace {

// Text of each Attr, indexed by its enumerator value. The order must follow the Attr enumeration,
// because attr_name, attr_text and add_classes index this array directly.
const char* const kAttrNames[kAttrCount] = {
    "target", "src", "src_a", "src_b", "value", "offset", "reg", "addr", "a", "b", "c", "reg_a",
    "imm", "addr_reg", "ch_choose", "num", "period", "delay", "trig_width", "threshold", "mask",
    "chnl", "mode", "cap_len", "ply_len", "rot_i", "rot_q", "dds_id", "freq", "phase", "frame",
    "length", "amp", "bias", "last_page", "times", "fifo", "has_load", "is_load", "trigin_mask",
    "flag", "idx",
};
// Text of each Konst, indexed the same way; add_classes uses these texts as the class attribute
// names of the constants.
const char* const kKonstNames[kKonstCount] = {"op_id", "op_code", "long_id", "loop_reg", "enable_judg"};

// Interns names[i] on the first request and keeps the result in cache[i]; every later call returns
// the cached object without interning again.
PyObject* interned(const char* const* names, int i, PyObject** cache) {
  if (!cache[i]) cache[i] = velk::intern(names[i]);
  return cache[i];
}

}  // namespace

// Interned Python string for an attribute, used as the key for getattr and setattr on instruction
// instances.
PyObject* attr_name(Attr a) {
  static PyObject* cache[kAttrCount] = {};
  return interned(kAttrNames, a, cache);
}

PyObject* konst_name(Konst k) {
  static PyObject* cache[kKonstCount] = {};
  return interned(kKonstNames, k, cache);
}

// The same names as plain C text, for callers that need no Python object.
const char* attr_text(Attr a) { return kAttrNames[a]; }
const char* konst_text(Konst k) { return kKonstNames[k]; }

// Register number for a register token, or -1. Matching is exact and case-sensitive, so "%a1"
// gives -1. %A0-%A7 give 0-7 and %A8, %A9 give 16, 17. %A10-%A15 give 18-23: "%A12" gives 16 + 12
// - 8 = 20. The named registers give 8-15; "%A16" and "%A01" give -1.
int register_id(std::string_view n) {
  // The shortest valid tokens have three characters, such as "%S0" or "%A7".
  if (n.size() < 3 || n[0] != '%') return -1;
  if (n[1] == 'A') {
    if (n.size() == 3 && n[2] >= '0' && n[2] <= '9') return n[2] < '8' ? n[2] - '0' : 16 + (n[2] - '8');
    if (n.size() == 4 && n[2] == '1' && n[3] >= '0' && n[3] <= '5') return 16 + (10 + n[3] - '0') - 8;
    return -1;
  }
  static const std::pair<std::string_view, int> named[] = {
      {"%S0", 8}, {"%PCD", 9}, {"%PDL", 10}, {"%PAL", 11}, {"%WS", 12}, {"%WL", 13}, {"%WP", 14}, {"%WA", 15},
  };
  for (auto& [name, id] : named)
    if (n == name) return id;
  return -1;
}

// Mask for one event name, or -1 for anything else. A whole "|" expression is split by event_expr
// before it reaches this function.
int event_mask(std::string_view n) {
  if (n.size() < 3 || n[0] != '!') return -1;
  // This branch ends without returning -1 because "!EVTG" also begins with "!E" and must fall
  // through to the named comparisons below.
  if (n[1] == 'E') {
    if (n.size() == 3 && n[2] >= '0' && n[2] <= '9') return 1 << (n[2] - '0');
    // !E10-!E15: "!E13" gives 1 << 13 = 8192.
    if (n.size() == 4 && n[2] == '1' && n[3] >= '0' && n[3] <= '5') return 1 << (10 + n[3] - '0');
  }
  if (n == "!DRED") return 1;
  if (n == "!PLED") return 2;
  if (n == "!EVTG") return 4;
  return -1;
}

// ---------------------------------------------------------------------------
// Python-level context

py::object pylong(long long v) { return velk::steal(PyLong_FromLongLong(v)); }
// Unsigned variant of pylong, for values up to 2**64 - 1.
py::object pylong_u(unsigned long long v) { return velk::steal(PyLong_FromUnsignedLongLong(v)); }

// Reads the operand as stored on the instance and passes it to the named resolver method of that
// same instance. A subclass that overrides a resolver therefore changes what every encoder
// receives in this context.
PV PyCtx::resolve(PyObject* method, Attr a) {
  py::object operand = velk::getattr(self_, attr_name(a));
  return {velk::call_method(self_, method, {operand})};
}
// Each kind of operand maps to the resolver method of the same role declared on BaseAbi.
PV PyCtx::reg(Attr a) { return resolve(VELK_STR("get_reg_id"), a); }
PV PyCtx::val(Attr a) { return resolve(VELK_STR("get_real_value"), a); }
PV PyCtx::event(Attr a) { return resolve(VELK_STR("get_event_id"), a); }
PV PyCtx::cache(Attr a) { return resolve(VELK_STR("get_cache_addr"), a); }
PV PyCtx::addr(Attr a) { return resolve(VELK_STR("get_abi_addr"), a); }
// The attribute exactly as `_init` stored it, with no resolver; for a Tr::Int parameter that is
// already an int.
PV PyCtx::stored(Attr a) { return {velk::getattr(self_, attr_name(a))}; }
// Class constant read through the instance, so a subclass's op_id or op_code wins over its base's;
// this is how SubAbi reuses AddAbi's encoder.
PV PyCtx::konst(Konst k) { return {velk::getattr(self_, konst_name(k))}; }
// Appends one field value to the list that run_raw returns. A failed append turns the pending
// Python error into a C++ exception.
void PyCtx::put(const PV& v) {
  if (PyList_Append(out.ptr(), v.o.ptr()) < 0) velk::throw_error();
}
void PyCtx::put(long long v) { put(PV{pylong(v)}); }

// Uses Python rich comparison, so whatever object the resolver returned is checked, not only a C
// integer. A failed comparison raises instead of passing.
void PyCtx::nibble(const PV& v) {
  auto cmp = [&](long long bound, int op) {
    int r = PyObject_RichCompareBool(v.o.ptr(), pylong(bound).ptr(), op);
    if (r < 0) velk::throw_error();
    return r == 1;
  };
  // A register id above 15 would carry into the neighbouring register's bits.
  if (!cmp(0, Py_GE) || !cmp(15, Py_LE))
    raise_asm(line_prefix(self_) + " 4-bit register field requires 0 <= number <= 15");
}

// ---------------------------------------------------------------------------
// Native context

namespace {

// Value of one digit for bases up to 36, or 99 for any other character, so the d >= base test in
// parse_int refuses it whatever the base.
int digit_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  return 99;
}

// True when t begins with p; substr clamps its length, so a t shorter than p gives false.
bool starts(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }

// Mask of an event expression: names joined by "|", each looked up by event_mask and ORed, so
// "!E3|!EVTG" gives 8 | 4 = 12. Any part that is not an event name makes the whole expression fail
// and leaves out untouched. That includes the empty parts of "!E1|" and "!E1||!E2".
bool event_expr(std::string_view t, long long& out) {
  long long mask = 0;
  size_t start = 0;
  while (true) {
    size_t bar = t.find('|', start);
    std::string_view part = t.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    int m = event_mask(part);  // also refuses a part without "!"
    if (m < 0) return false;
    mask |= m;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  out = mask;
  return true;
}

}  // namespace

// Integer in base with an optional sign, an optional prefix when base is not 10, and single
// underscores between digits. It returns false for no digits, a trailing or doubled underscore, a
// digit outside the base, or a magnitude beyond the long long range. out is written only on
// success.
bool parse_int(std::string_view t, int base, long long& out) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  bool after_prefix = false;
  // The prefix letter matches in either case ("0X" too) once the caller picked the base. With base
  // 10 there is no prefix, so "0x1" fails at the 'x'.
  if (base != 10 && i + 1 < t.size() && t[i] == '0') {
    char p = static_cast<char>(t[i + 1] | 0x20);
    if ((base == 2 && p == 'b') || (base == 8 && p == 'o') || (base == 16 && p == 'x')) {
      i += 2;
      after_prefix = true;
    }
  }
  // The magnitude, at most 2**63 (the magnitude of the least long long).
  constexpr unsigned long long kLimit = 1ULL << 63;
  unsigned long long v = 0;
  bool digits = false, underscore = false;
  for (; i < t.size(); ++i) {
    char ch = t[i];
    if (ch == '_') {
      // An underscore directly after a prefix is accepted ("0x_FF"). It is refused at the very
      // start of an unprefixed number ("_1") and twice in a row.
      if (underscore || (!digits && !after_prefix)) return false;
      underscore = true;
      continue;
    }
    int d = digit_value(ch);
    if (d >= base) return false;
    // Refuses before multiplying, so v never exceeds kLimit. In base 10 with v =
    // 922337203685477580, d = 8 passes ((2**63 - 8) / 10 equals v) and gives exactly 2**63. d = 9
    // is refused because (2**63 - 9) / 10 is one less than v.
    if (v > (kLimit - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    digits = true;
    underscore = false;
  }
  if (!digits || underscore) return false;
  // A magnitude of 2**63 fits only as a negative number.
  if (!neg && v == kLimit) return false;
  // Computing -(v - 1) - 1 turns v = 2**63 into the least long long without negating a value that
  // does not fit.
  out = neg ? -static_cast<long long>(v - 1) - 1 : static_cast<long long>(v);
  return true;
}

// Operand as a value: a lower-case prefix picks the base, "!" an event expression, and anything
// else is decimal with an optional sign. A sign before a prefix ("-0x1") or an upper-case prefix
// ("0X1") goes to the decimal parse and fails at the letter.
bool parse_value(std::string_view t, long long& out) {
  if (starts(t, "0b")) return parse_int(t, 2, out);
  if (starts(t, "0x")) return parse_int(t, 16, out);
  if (starts(t, "0o")) return parse_int(t, 8, out);
  if (starts(t, "!")) return event_expr(t, out);
  return parse_int(t, 10, out);
}

namespace {

// The same as parse_value without event expressions; it reads the number after "&" in a cache
// address.
bool parse_number(std::string_view t, long long& out) {
  if (starts(t, "0b")) return parse_int(t, 2, out);
  if (starts(t, "0x")) return parse_int(t, 16, out);
  if (starts(t, "0o")) return parse_int(t, 8, out);
  return parse_int(t, 10, out);
}

}  // namespace

// Text of operand a for the current line. It is the line's token at the parameter position, else
// the row's fixed text, else the call throws Delegate. A line with fewer tokens than that position
// also throws Delegate. For Tr::Upper, ASCII letters are raised into buf, which must hold 64
// chars. Tokens longer than 64 or with a byte from 0x80 throw Delegate, since only ASCII is raised
// here.
std::string_view NatCtx::operand(Attr a, char* buf) {
  std::string_view t;
  int i = s_.tok[a];
  if (i >= 0) {
    if (i >= nops_) throw Delegate{};
    t = std::string_view(text_ + ops_[i].off, ops_[i].len);
  } else if (s_.fixed[a]) {
    t = s_.fixed[a];
  } else {
    throw Delegate{};
  }
  if (s_.tr[a] == Tr::Upper) {
    if (t.size() > 64) throw Delegate{};
    for (size_t k = 0; k < t.size(); ++k) {
      char ch = t[k];
      if (static_cast<unsigned char>(ch) >= 0x80) throw Delegate{};
      buf[k] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    }
    t = std::string_view(buf, t.size());
  }
  return t;
}

// Register operand through register_id on the possibly raised text; any token it does not know
// throws Delegate.
NV NatCtx::reg(Attr a) {
  char buf[64];
  int id = register_id(operand(a, buf));
  if (id < 0) throw Delegate{};
  return id;
}

// Value operand through parse_value; any text it refuses throws Delegate.
NV NatCtx::val(Attr a) {
  char buf[64];
  long long v;
  if (!parse_value(operand(a, buf), v)) throw Delegate{};
  return v;
}

// Event operand: an event expression only, so a plain number such as "4" throws Delegate.
NV NatCtx::event(Attr a) {
  char buf[64];
  long long v;
  if (!event_expr(operand(a, buf), v)) throw Delegate{};
  return v;
}

// Cache address: "&" followed by a number without events. "&0x10" gives 16; "12" without "&", or
// "&" alone, throws Delegate.
NV NatCtx::cache(Attr a) {
  char buf[64];
  std::string_view t = operand(a, buf);
  long long v;
  if (t.empty() || t[0] != '&' || !parse_number(t.substr(1), v)) throw Delegate{};
  return v;
}

// Jump address, resolved only when the trusted flag is set. A label token is lower-cased (ASCII
// only, at most 64 chars) before the lookup, so ".Loop" finds ".loop" and gives that label's word
// address.
NV NatCtx::addr(Attr a) {
  char buf[64];
  std::string_view t = operand(a, buf);
  if (!m_.trusted || t.empty()) throw Delegate{};
  if (t[0] == '.') {
    if (t.size() > 64) throw Delegate{};
    char low[64];
    for (size_t k = 0; k < t.size(); ++k) {
      char ch = t[k];
      if (static_cast<unsigned char>(ch) >= 0x80) throw Delegate{};
      low[k] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    }
    auto it = m_.labels.find(std::string(low, t.size()));
    if (it == m_.labels.end()) throw Delegate{};
    return it->second;
  }
  if (t[0] != '$') throw Delegate{};
  std::string_view n = t.substr(1);
  // N is decimal with no leading zero ("$0" but not "$01") and at most 15 digits, so v * 10 never
  // overflows a long long.
  if (n.empty() || n.size() > 15 || (n.size() > 1 && n[0] == '0')) throw Delegate{};
  long long v = 0;
  for (char ch : n) {
    if (ch < '0' || ch > '9') throw Delegate{};
    v = v * 10 + (ch - '0');
  }
  // $N counts after the header: with header_len 3, "$0" becomes word 3. That word must be one
  // where an instruction or label line begins. It is found either in starts or, when dollar_labels
  // is set, as a "$<word>" key of labels; anything else throws Delegate.
  long long word = v + m_.header_len;
  bool present = word >= 0 && static_cast<size_t>(word) < m_.starts.size() && m_.starts[word];
  if (!present && m_.dollar_labels) present = m_.labels.count("$" + std::to_string(word)) != 0;
  if (!present) throw Delegate{};
  return word;
}

NV NatCtx::stored(Attr a) {
  // Only the integers that `_init` converted are read this way.
  char buf[64];
  long long v;
  // `_init` ran int() on these tokens; here the same text is read as decimal. Anything parse_int
  // refuses throws Delegate, such as " 5", which int() accepts, or "0x5".
  if (s_.tr[a] != Tr::Int || !parse_int(operand(a, buf), 10, v)) throw Delegate{};
  return v;
}

// Constant from the row or its nearest base that sets it; a row with none throws Delegate.
NV NatCtx::konst(Konst k) {
  if (!s_.has_konst[k]) throw Delegate{};
  return s_.konst[k];
}

// Packs the encoder's n field values into bytes appended to out, following the row's struct codes.
// n must equal codes per word times words; gtsi counts once, since its nine codes cover both
// words. Each value is range-checked for its code. A value that does not fit, or an unknown code,
// returns false with nothing appended, because out is written only at the end.
bool pack_native(const Spec& s, const NV* f, int n, std::string& out) {
  const int reps = s.pack == Pack::Gtsi ? 1 : s.count;
  if (reps < 0 || static_cast<size_t>(n) != s.fmt.size() * static_cast<size_t>(reps)) return false;
  // A field takes at most 4 bytes, so this holds kMaxFields fields of any code.
  unsigned char buf[NatCtx::kMaxFields * 4];
  size_t len = 0;
  // Gtsi and Gtg write each field big-endian here and reverse the bytes per word below; every
  // other pack writes each field little-endian.
  const bool big = s.pack != Pack::Little;
  for (int i = 0; i < n; ++i) {
    NV v = f[i];
    int width;
    switch (s.fmt[static_cast<size_t>(i) % s.fmt.size()]) {
      case 'i': if (v < -(NV(1) << 31) || v >= (NV(1) << 31)) return false; width = 4; break;
      case 'I': if (v < 0 || v >= (NV(1) << 32)) return false; width = 4; break;
      case 'H': if (v < 0 || v > 0xFFFF) return false; width = 2; break;
      case 'B': if (v < 0 || v > 0xFF) return false; width = 1; break;
      default: return false;
    }
    // The value's two's-complement bytes are written, so an 'i' field of -1 becomes FF FF FF FF.
    auto u = static_cast<unsigned long long>(static_cast<long long>(v));
    for (int k = 0; k < width; ++k) {
      int shift = 8 * (big ? width - 1 - k : k);
      buf[len++] = static_cast<unsigned char>(u >> shift);
    }
  }
  // The big-endian packers give each word (gtsi: each half) in reversed order.
  auto reversed = [&](size_t from, size_t to) {
    for (size_t k = to; k > from; --k) out.push_back(static_cast<char>(buf[k - 1]));
  };
  switch (s.pack) {
    // For gtg, codes "BHBI" with fields 0x3D, 0, 1, X give the big-endian bytes 3D 00 00 01 x3 x2
    // x1 x0. Reversed, they become x0 x1 x2 x3 01 00 00 3D, putting the first field, the opcode,
    // in byte 7 (bits 56-63).
    case Pack::Gtsi: reversed(0, len / 2); reversed(len / 2, len); break;
    case Pack::Gtg: reversed(0, len); break;
    default: out.append(reinterpret_cast<const char*>(buf), len);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Encoders, each written once for both contexts

namespace {

// Puts each value in order as a plain number.
template <class C>
void words(C& c, std::initializer_list<long long> values) {
  for (long long v : values) c.put(v);
}

// Puts nothing, so BaseAbi and any row that reaches this encoder give no fields.
template <class C> void enc_empty(C&) {}
// The instructions whose words are constants.
template <long long... V> struct Constant {
  template <class C> static void enc(C& c) { words(c, {V...}); }
};
// Each encoder resolves its operands, then puts one value per struct code in the row's bytes_fmt
// order. pack_native refuses any other number of values. mov uses BaseAbi's "iBBBB": 0, target, 0,
// the source byte, then opcode 0x02.
template <class C> void enc_mov(C& c) {
  auto t = c.reg(kTarget);
  auto s = c.reg(kSrc);
  c.put(0); c.put(t); c.put(0); c.put(shl(s, 4)); c.put(0x02);
}
// The value lands in the signed 32-bit field, so natively movi takes -2**31 to 2**31 - 1.
template <class C> void enc_movi(C& c) {
  auto t = c.reg(kTarget);
  auto v = c.val(kSrc);
  c.put(v); c.put(t); words(c, {0, 0, 0x01});
}
template <class C> void enc_dbg(C& c) {
  auto t = c.reg(kTarget);
  words(c, {0, 0, 0}); c.put(shl(t, 4)); c.put(0x03);
}
// Value in the signed 32-bit field and the cache address in the byte after it, so natively an
// address from 256 up does not fit.
template <class C> void enc_swi(C& c) {
  auto o = c.cache(kOffset);
  auto v = c.val(kValue);
  c.put(v); c.put(o); words(c, {0, 0, 0x04});
}
template <class C> void enc_sw(C& c) {
  auto t = c.reg(kTarget);
  auto o = c.cache(kOffset);
  c.put(0); c.put(o); c.put(0); c.put(shl(t, 4)); c.put(0x05);
}
template <class C> void enc_lw(C& c) {
  auto t = c.reg(kTarget);
  auto o = c.cache(kOffset);
  c.put(o); c.put(t); words(c, {0, 0, 0x06});
}
// Both source registers share one byte field. op_id and op_code come from the instance's class, so
// sub, mul, sll, and, or, xor, eq and sltu all use this encoder with their own constants.
template <class C> void enc_add(C& c) {
  auto a = c.reg(kSrcA);
  auto b = c.reg(kSrcB);
  auto t = c.reg(kTarget);
  c.nibble(b);
  c.put(0); c.put(t); c.put(c.konst(kOpCode)); c.put(shl(a, 4) + b); c.put(c.konst(kOpId));
}
// Shared the same way by subi, muli, slli, srli, andi, ori, xori, eqi and sltiu.
template <class C> void enc_addi(C& c) {
  auto s = c.reg(kSrc);
  auto t = c.reg(kTarget);
  auto v = c.val(kValue);
  c.put(v); c.put(t); c.put(c.konst(kOpCode)); c.put(shl(s, 4)); c.put(c.konst(kOpId));
}
// op_code 0xAA is a literal here, not a class constant.
template <class C> void enc_not(C& c) {
  auto t = c.reg(kTarget);
  auto s = c.reg(kSrc);
  c.put(0); c.put(t); c.put(0xAA); c.put(s); c.put(0x0E);
}
template <class C> void enc_jal(C& c) {
  auto r = c.reg(kReg);
  c.put(0); c.put(r); words(c, {0, 0, 0x21});
}
// Four values for jali's "IHBB": 0, the word address in the 16-bit field, 0, then opcode 0x20.
// Natively, word addresses from 65536 do not fit. j and jji reach this encoder through extension.
template <class C> void enc_jali(C& c) {
  auto d = c.addr(kAddr);
  c.put(0); c.put(d); words(c, {0, 0x20});
}
// beq reuses this encoder with op_id 0x25.
template <class C> void enc_blt(C& c) {
  auto a = c.reg(kA);
  auto b = c.reg(kB);
  auto r = c.reg(kC);
  c.nibble(b);
  c.put(0); c.put(r); c.put(0); c.put(shl(a, 4) + b); c.put(c.konst(kOpId));
}
// Four values for "IHBB": the immediate, the word address, the register byte and op_id. beqi,
// bneqi and bnqi reuse it with their own op_id.
template <class C> void enc_blti(C& c) {
  auto r = c.reg(kRegA);
  auto i = c.val(kImm);
  auto d = c.addr(kAddr);
  c.put(i); c.put(d); c.put(shl(r, 4)); c.put(c.konst(kOpId));
}
template <class C> void enc_jeq(C& c) {
  auto r = c.reg(kReg);
  auto ar = c.reg(kAddrReg);
  c.put(0); c.put(ar); c.put(0); c.put(shl(r, 4)); c.put(0x26);
}
template <class C> void enc_jeqi(C& c) {
  auto v = c.val(kValue);
  auto d = c.addr(kAddr);
  c.put(v); c.put(d); words(c, {0, 0x27});
}
// The same codes as jeqi, but the word address goes into the 32-bit field and the value into the
// 16-bit one.
template <class C> void enc_csei(C& c) {
  auto v = c.val(kValue);
  auto d = c.addr(kAddr);
  c.put(d); c.put(v); words(c, {0, 0x28});
}
// The same register byte is written to both the second and the fourth field.
template <class C> void enc_jsw(C& c) {
  auto r = shl(c.reg(kReg), 4);
  c.put(0); c.put(r); c.put(0); c.put(r); c.put(0x2A);
}
// Nine values for the codes "BBIHBBHHH" across two words. The first word holds op_id as its opcode
// byte, bit 32 of ch_choose, its low 32 bits and the shot count. The second word has long_id as
// its opcode byte, then period, delay and trigger width, each limited to 16 bits by its H code.
template <class C> void enc_gtsi(C& c) {
  auto ch = c.val(kChChoose);
  auto n = c.val(kNum);
  auto p = c.val(kPeriod);
  auto d = c.val(kDelay);
  auto w = c.val(kTrigWidth);
  c.put(c.konst(kOpId)); c.put((ch >> 32) & 1); c.put(ch & 0xFFFFFFFF); c.put(n);
  c.put(c.konst(kLongId)); c.put(0); c.put(p); c.put(d); c.put(w);
}
// ch_choose is split the same way as in gtsi: bit 32 in a byte field and the low 32 bits in the
// 32-bit field.
template <class C> void enc_gtg(C& c) {
  auto ch = c.val(kChChoose);
  c.put(c.konst(kOpId)); c.put(0); c.put((ch >> 32) & 1); c.put(ch & 0xFFFFFFFF);
}
// wit's constant words put 1 in this same field with the same opcode 0x31.
template <class C> void enc_witi(C& c) {
  auto v = c.val(kNum);
  c.put(v); words(c, {0, 0, 0, 0x31});
}
template <class C> void enc_lop(C& c) {
  auto th = c.reg(kThreshold);
  auto ad = c.reg(kAddr);
  c.put(0); c.put(ad); c.put(0); c.put(th); c.put(0x34);
}
// loop_reg picks the loop register: lopi, lopid, lopit and lopiq carry 0-3 and share this encoder.
template <class C> void enc_lopi(C& c) {
  auto lr = shl(c.konst(kLoopReg), 4);
  auto d = c.addr(kAddr);
  auto v = c.val(kValue);
  c.put(v); c.put(d); c.put(lr); c.put(0x33);
}
// Shared by jmov, elw and nlw, which differ only in the opcode Op.
template <class C, int Op> void enc_reg_byte4(C& c) {
  auto r = c.reg(kTarget);
  c.put(0); c.put(r); words(c, {0, 0, Op});
}
template <class C> void enc_jmov(C& c) { enc_reg_byte4<C, 0x35>(c); }
template <class C> void enc_elw(C& c) { enc_reg_byte4<C, 0x3B>(c); }
template <class C> void enc_nlw(C& c) { enc_reg_byte4<C, 0x36>(c); }
// The mask must be an event expression; it lands in the 32-bit field.
template <class C> void enc_eclr(C& c) {
  auto m = c.event(kMask);
  c.put(m); words(c, {0, 0, 0, 0x3A});
}
// Only the low 4 bits of value reach the word. ctrd and ctmov differ only in Op, and value is
// resolved before reg.
template <class C, int Op> void enc_counter(C& c) {
  auto v = c.val(kValue);
  auto nib = shl(v & 0xF, 4) & 0xF0;
  auto r = c.reg(kReg);
  c.put(0); c.put(r); c.put(0); c.put(nib); c.put(Op);
}
template <class C> void enc_ctrd(C& c) { enc_counter<C, 0xB0>(c); }
template <class C> void enc_ctmov(C& c) { enc_counter<C, 0xB1>(c); }
template <class C> void enc_orv(C& c) {
  auto s = c.reg(kSrc);
  words(c, {0, 0, 0}); c.put(shl(s, 4)); c.put(0x37);
}
// Codes "iHBB": 0, mode in the 16-bit field, the register byte, then 0x80. The three header lines
// go through here.
template <class C> void enc_caps(C& c) {
  auto m = c.val(kMode);
  auto r = c.reg(kReg);
  c.put(0); c.put(m); c.put(r); c.put(0x80);
}
// The opcode byte carries the mode: 0x90 plus its low 4 bits, so mode 3 gives 0x93.
template <class C> void enc_cap(C& c) {
  auto ch = c.val(kChnl);
  auto m = c.val(kMode);
  words(c, {0, 0, 0}); c.put(ch); c.put(0x90 + (m & 0xF));
}
// The opcode is 0xB0 plus mode's low 4 bits; the codes "HHHBB" limit play length, capture length
// and delay to 16 bits.
template <class C> void enc_capi(C& c) {
  auto ch = c.val(kChnl);
  auto d = c.val(kDelay);
  auto cl = c.val(kCapLen);
  auto pl = c.val(kPlyLen);
  auto m = c.val(kMode);
  c.put(pl); c.put(cl); c.put(d); c.put(ch); c.put(0xB0 + (m & 0xF));
}
// Masks cut the channel to 16 bits and delay, capture and play lengths to 10 bits each. They are
// spread over the four leading byte fields, and the opcode is formed as in capi.
template <class C> void enc_capi16(C& c) {
  auto ch = c.val(kChnl) & 0xFFFF;
  auto d = c.val(kDelay) & 0x3FF;
  auto cl = c.val(kCapLen) & 0x3FF;
  auto pl = c.val(kPlyLen) & 0x3FF;
  auto op = 0xB0 + (c.val(kMode) & 0xF);
  c.put(pl & 0xFF);
  c.put(((pl >> 8) & 3) + shl(cl & 0x3F, 2));
  c.put(((cl >> 6) & 0xF) + shl(d & 0xF, 4));
  c.put((d >> 4) & 0x3F);
  c.put(0); c.put(ch); c.put(op);
}
// The threshold is split across two words: its high 32 bits go in the first (channel byte, opcode
// 0x83) and its low 32 bits in the second (opcode 0xC0).
template <class C> void enc_pth(C& c) {
  auto ch = c.val(kChnl);
  auto t = c.val(kThreshold);
  c.put((t & 0xFFFFFFFF00000000ULL) >> 32); c.put(0); c.put(ch); c.put(0x83);
  c.put(t & 0xFFFFFFFF); words(c, {0, 0, 0xC0});
}
// rot_i and rot_q each fill a signed 32-bit field, one per word; the first word carries opcode
// 0x84 and the second 0xC0.
template <class C> void enc_prot(C& c) {
  auto ch = c.val(kChnl);
  auto i = c.val(kRotI);
  auto q = c.val(kRotQ);
  c.put(i); c.put(0); c.put(ch); c.put(0x84);
  c.put(q); words(c, {0, 0, 0xC0});
}
// dds_id is split: bits 16-31 go into the first word's 16-bit field and bits 0-15 into the
// second's. freq and phase take the two 32-bit fields. fmai reuses this encoder with op_id 0x42.
template <class C> void enc_fmsi(C& c) {
  auto f = c.val(kFreq);
  auto p = c.val(kPhase);
  auto d = c.val(kDdsId);
  c.put(f); c.put((d & 0xFFFF0000) >> 16); c.put(0); c.put(c.konst(kOpId));
  c.put(p); c.put(d & 0xFFFF); words(c, {0, 0xC0});
}
// addr and amp are each split into a low and a high byte. Natively a value from 65536 up leaves a
// high byte above 0xFF, which the B code refuses. plyic reuses this encoder with op_id 0x46.
template <class C> void enc_plyi(C& c) {
  auto frame = c.val(kFrame);
  auto a = c.val(kAddr);
  auto length = c.val(kLength);
  auto amp = c.val(kAmp);
  auto bias = c.val(kBias);
  auto freq = c.val(kFreq);
  auto phase = c.val(kPhase);
  c.put(freq); c.put(a & 0xFF); c.put(a >> 8); c.put(frame); c.put(c.konst(kOpId));
  // The phase keeps to its 16 bits, so it never carries into the length.
  c.put(shl(length, 16) + (phase & 0xFFFF)); c.put(bias); c.put(amp & 0xFF); c.put(amp >> 8);
  c.put(0xC0);
}
// times is split into its high byte in the first word and its low byte in the second. The 16-bit
// flags field keeps has_load under 0x8000, is_load under 0x4000, mode under 0xC and fifo under
// 0x3. lodiddr reaches this encoder with fixed texts for delay, mode, is_load and has_load.
template <class C> void enc_plyiddr(C& c) {
  auto a = c.val(kAddr);
  auto lp = c.val(kLastPage);
  auto t = c.val(kTimes);
  auto th = (t & 0xFF00) >> 8;
  auto tl = t & 0xFF;
  auto dl = c.val(kDelay);
  auto flags = (shl(c.val(kHasLoad), 15) & 0x8000) + (shl(c.val(kIsLoad), 14) & 0x4000);
  flags = flags + (shl(c.val(kMode), 2) & 0xC);
  flags = flags + (c.val(kFifo) & 3);
  c.put(a); c.put(flags); c.put(th); c.put(c.konst(kOpId));
  c.put(dl); c.put(lp); c.put(tl); c.put(0xF0);
}
// cten and ctdis differ only in Op: 0x3E and 0x3F.
template <class C, int Op> void enc_count_chnl(C& c) {
  auto ch = c.val(kChnl);
  c.put(ch); words(c, {0, 0, 0, Op});
}
template <class C> void enc_cten(C& c) { enc_count_chnl<C, 0x3E>(c); }
template <class C> void enc_ctdis(C& c) { enc_count_chnl<C, 0x3F>(c); }
template <class C> void enc_ctsto(C& c) {
  auto v = c.val(kValue);
  words(c, {0, 0, 0}); c.put(shl(v & 0xF, 4) & 0xF0); c.put(0xB1);
}
// chnl is read as stored, already an int after `_init`; the codes "BIHB" put it in the first byte.
template <class C> void enc_slcpulsecntchnl(C& c) {
  c.put(c.stored(kChnl)); words(c, {0, 0, 0xB2});
}
// Codes "BBIBB": the trigin mask byte, the mode byte, zeros, then opcode 0xB3.
template <class C> void enc_slctrigsrc(C& c) {
  c.put(c.stored(kTriginMask)); c.put(c.stored(kMode)); words(c, {0, 0, 0xB3});
}

// Each Encoder holds the same template instantiated for the three context types; rows point at the
// resulting k_ objects.
#define ENCODER(fn) const Encoder k_##fn{&fn<PyCtx>, &fn<NatCtx>, &fn<DocCtx>}
#define CONSTANT(name, ...)                                                                          \
  const Encoder k_enc_##name{&Constant<__VA_ARGS__>::enc<PyCtx>, &Constant<__VA_ARGS__>::enc<NatCtx>, \
                             &Constant<__VA_ARGS__>::enc<DocCtx>}
// Words whose fields are all fixed: nop is all zero, and the others differ in the opcode and, for
// wit and drst, the first field.
CONSTANT(nop, 0, 0, 0, 0, 0);
CONSTANT(stop, 0, 0, 0, 0, 0xFF);
CONSTANT(wtg, 0, 0, 0, 0, 0x30);
CONSTANT(wit, 1, 0, 0, 0, 0x31);
CONSTANT(wnt, 0, 0, 0, 0, 0x32);
CONSTANT(wjr, 0, 0, 0, 0, 0x39);
CONSTANT(frst, 0, 0, 0, 0, 0x48);
CONSTANT(drst, 0xFFFFFFFF, 0, 0, 0, 0x49);
// Four values for the codes "BIHB" of these rows; the last B, byte 7, holds the opcode.
CONSTANT(clrpulse, 0, 0, 0, 0xAF);
CONSTANT(rdriedge, 0, 0, 0, 0xB0);
CONSTANT(rdpulsecnt, 0, 0, 0, 0xB1);
ENCODER(enc_empty); ENCODER(enc_mov); ENCODER(enc_movi);
ENCODER(enc_dbg); ENCODER(enc_swi); ENCODER(enc_sw); ENCODER(enc_lw); ENCODER(enc_add);
ENCODER(enc_addi); ENCODER(enc_not); ENCODER(enc_jal); ENCODER(enc_jali); ENCODER(enc_blt);
ENCODER(enc_blti); ENCODER(enc_jeq); ENCODER(enc_jeqi); ENCODER(enc_csei); ENCODER(enc_jsw);
ENCODER(enc_gtsi); ENCODER(enc_gtg); ENCODER(enc_witi);
ENCODER(enc_lop); ENCODER(enc_lopi); ENCODER(enc_jmov); ENCODER(enc_elw);
ENCODER(enc_nlw); ENCODER(enc_eclr); ENCODER(enc_ctrd); ENCODER(enc_ctmov); ENCODER(enc_orv);
ENCODER(enc_caps); ENCODER(enc_cap); ENCODER(enc_capi); ENCODER(enc_capi16);
ENCODER(enc_pth); ENCODER(enc_prot); ENCODER(enc_fmsi); ENCODER(enc_plyi); ENCODER(enc_plyiddr);
ENCODER(enc_cten); ENCODER(enc_ctdis); ENCODER(enc_ctsto);

ENCODER(enc_slcpulsecntchnl); ENCODER(enc_slctrigsrc);
#undef ENCODER
#undef CONSTANT

// ---------------------------------------------------------------------------
// Operand initializers

using P = Param;
const InitDef kAny{};
// Every `_init` of this kind raises RuntimeError; ply uses it with no parameters.
const InitDef kRefuseAny{InitKind::Refuse, {}, {}};
const InitDef kSection{InitKind::Section, {}, {}};
// Tr::Upper makes register operands case-insensitive for mov, the movi target and dbg; every other
// register operand must be written in upper case.
const InitDef kMovInit{InitKind::Store, {P{"target", kTarget, Tr::Upper}, P{"src", kSrc, Tr::Upper}}, {}};
const InitDef kMoviInit{InitKind::Store, {P{"target", kTarget, Tr::Upper}, P{"src", kSrc}}, {}};
const InitDef kDbgInit{InitKind::Store, {P{"target", kTarget, Tr::Upper}}, {}};
const InitDef kSwiInit{InitKind::Store, {P{"value", kValue}, P{"offset", kOffset}}, {}};
const InitDef kTargetOffset{InitKind::Store, {P{"target", kTarget}, P{"offset", kOffset}}, {}};
const InitDef kAddInit{InitKind::Store, {P{"target", kTarget}, P{"src_a", kSrcA}, P{"src_b", kSrcB}}, {}};
const InitDef kAddiInit{InitKind::Store, {P{"target", kTarget}, P{"src", kSrc}, P{"value", kValue}}, {}};
const InitDef kTargetSrc{InitKind::Store, {P{"target", kTarget}, P{"src", kSrc}}, {}};
const InitDef kRegInit{InitKind::Store, {P{"reg", kReg}}, {}};
const InitDef kAddrInit{InitKind::Store, {P{"addr", kAddr}}, {}};
// Parameters reg_a, reg_b and reg_c store into the attributes a, b and c that enc_blt reads.
const InitDef kBltInit{InitKind::Store, {P{"reg_a", kA}, P{"reg_b", kB}, P{"reg_c", kC}}, {}};
const InitDef kBltiInit{InitKind::Store, {P{"reg_a", kRegA}, P{"imm", kImm}, P{"addr", kAddr}}, {}};
const InitDef kJeqInit{InitKind::Store, {P{"reg", kReg}, P{"addr_reg", kAddrReg}}, {}};
const InitDef kValueAddr{InitKind::Store, {P{"value", kValue}, P{"addr", kAddr}}, {}};
// Refuse kind with a named parameter, so the usage text still shows a reg operand while `_init`
// raises.
const InitDef kCseInit{InitKind::Refuse, {P{"reg", kReg}}, {}};
// The parameter is named shot_num but stores the num attribute, which enc_gtsi reads.
const InitDef kGtsiInit{InitKind::Store,
                        {P{"ch_choose", kChChoose}, P{"shot_num", kNum}, P{"period", kPeriod},
                         P{"delay", kDelay}, P{"trig_width", kTrigWidth}},
                        {}};
const InitDef kGtgInit{InitKind::Store, {P{"ch_choose", kChChoose}}, {}};
const InitDef kWitiInit{InitKind::Store, {P{"num", kNum}}, {}};
const InitDef kLopInit{InitKind::Store, {P{"threshold", kThreshold}, P{"addr", kAddr}}, {}};
const InitDef kTargetInit{InitKind::Store, {P{"target", kTarget}}, {}};
const InitDef kMaskInit{InitKind::Store, {P{"mask", kMask}}, {}};
const InitDef kRegValue{InitKind::Store, {P{"reg", kReg}, P{"value", kValue}}, {}};
const InitDef kSrcInit{InitKind::Store, {P{"src", kSrc}}, {}};
const InitDef kCapsInit{InitKind::Store, {P{"mode", kMode}, P{"reg", kReg}}, {}};
const InitDef kCapInit{InitKind::Store, {P{"chnl", kChnl}, P{"mode", kMode}}, {}};
const InitDef kCapiInit{InitKind::Store,
                        {P{"chnl", kChnl}, P{"delay", kDelay}, P{"cap_len", kCapLen},
                         P{"ply_len", kPlyLen}, P{"mode", kMode}},
                        {}};
const InitDef kPthInit{InitKind::Store, {P{"chnl", kChnl}, P{"threshold", kThreshold}}, {}};
const InitDef kProtInit{InitKind::Store, {P{"chnl", kChnl}, P{"rot_i", kRotI}, P{"rot_q", kRotQ}}, {}};
const InitDef kFmsInit{InitKind::Refuse, {P{"dds_id", kDdsId}}, {}};
const InitDef kFmsiInit{InitKind::Store, {P{"dds_id", kDdsId}, P{"freq", kFreq}, P{"phase", kPhase}}, {}};
const InitDef kPlyiInit{InitKind::Store,
                        {P{"frame", kFrame}, P{"addr", kAddr}, P{"length", kLength}, P{"amp", kAmp},
                         P{"bias", kBias}, P{"freq", kFreq}, P{"phase", kPhase}},
                        {}};
// has_load is a parameter and is_load is fixed at "0"; the fixed text is resolved like an operand
// token.
const InitDef kPlyiDdrInit{InitKind::Store,
                           {P{"addr", kAddr}, P{"last_page", kLastPage}, P{"times", kTimes},
                            P{"delay", kDelay}, P{"mode", kMode}, P{"fifo", kFifo},
                            P{"has_load", kHasLoad}},
                           {Fixed{kIsLoad, "0"}}};
// lodiddr fixes delay, mode, is_load and has_load, so its lines name only four operands. The texts
// go through parse_value, so "0b1" gives 1.
const InitDef kLodiDdrInit{InitKind::Store,
                           {P{"addr", kAddr}, P{"last_page", kLastPage}, P{"times", kTimes},
                            P{"fifo", kFifo}},
                           {Fixed{kDelay, "0"}, Fixed{kMode, "0b0"}, Fixed{kIsLoad, "0b1"},
                            Fixed{kHasLoad, "0"}}};
const InitDef kChnlInit{InitKind::Store, {P{"chnl", kChnl}}, {}};
const InitDef kValueInit{InitKind::Store, {P{"value", kValue}}, {}};
// Tr::Int: `_init` stores int() of the token, and enc_slcpulsecntchnl reads it back with stored().
const InitDef kSlcChnlInit{InitKind::Store, {P{"chnl", kChnl, Tr::Int}}, {}};
// The first parameter is named src but stores the trigin_mask attribute.
const InitDef kSlcTrigInit{InitKind::Store, {P{"src", kTriginMask, Tr::Int}, P{"mode", kMode, Tr::Int}}, {}};

// ---------------------------------------------------------------------------
// The rows, in the order the module creates the classes

struct R {
  // Row builder: each setter fills one Row field and returns *this for chaining. A field left
  // unset is read by effective() as inherited when it is negative, null or Pack::Inherit.
  Row r;
  R(const char* name, const char* base, const char* mnemonic) { r.name = name; r.base = base; r.mnemonic = mnemonic; }
  R& count(int n) { r.count = n; return *this; }
  R& fmt(const char* f) { r.fmt = f; return *this; }
  R& k(Konst k, long long v) { r.konst[k] = v; return *this; }
  // Shorthand for the op_id constant.
  R& op(long long v) { return k(kOpId, v); }
  R& init(const InitDef& d) { r.init = &d; return *this; }
  R& enc(const Encoder& e) { r.enc = &e; return *this; }
  // Marks a row whose words are its base's encoding followed by zero words up to its own count.
  R& extend() { r.extend = true; return *this; }
  R& pack(Pack p) { r.pack = p; return *this; }
  R& doc(const char* d) { r.doc = d; return *this; }
  // IRs that write this mnemonic's lines, and what they write into each
  // operand where the operand names do not say it.
  R& by(std::vector<const char*> irs, std::vector<Slot> slots = {}) {
    // A row may call by more than once; each call adds one Writer.
    r.writers.push_back(Writer{std::move(irs), std::move(slots)});
    return *this;
  }
  // The implicit conversion lets each builder chain stand as an element of the Row list.
  operator Row() const { return r; }  // NOLINT
};

// What an instruction class is and how its docstring reads; the docstrings
// of the instruction classes are rendered from their rows (docs.cpp) in the
// form this text describes.
const char* const kBaseDoc =
    "Base of the instruction classes: one class per mnemonic of the assembly\n"
    "language, registered in Abi.abi_map under its lower-case mnemonic.\n"
    "\n"
    "Abi.compile makes an instance of the mnemonic's class for every instruction\n"
    "line, with the line's operands as text; bytes() of it gives its machine\n"
    "words.  Class attributes: mnemonic; abi_count, the number of 64-bit words;\n"
    "bytes_fmt, the struct codes of one word's fields from bit 0 up (i int32,\n"
    "I uint32, H uint16, B uint8); and the constants an encoder shared by\n"
    "several mnemonics reads (op_id, op_code, long_id, loop_reg, enable_judg).\n"
    "\n"
    "An instruction class's docstring reads:\n"
    "\n"
    "  First line: the mnemonic and its operands in order, each name in\n"
    "  brackets.  \"addi [target], [src], [value]\" stands for a line such as\n"
    "  \"addi %A1, %A2, 5\": operands are separated by blanks or commas, the\n"
    "  mnemonic matches in any letter case, operands after the named ones are\n"
    "  ignored (so is a trailing \"# ...\" address comment), and a line with\n"
    "  too few raises AsmSyntaxError showing this same form.\n"
    "\n"
    "  Operands: how each is written, its range and the bits it lands in.\n"
    "    register         %A0-%A7 (numbers 0-7), %S0 (8), %PCD (9), %PDL (10),\n"
    "                     %PAL (11), %WS (12), %WL (13), %WP (14), %WA (15),\n"
    "                     %A8-%A15 (16-23); upper case only, unless said\n"
    "                     otherwise.\n"
    "    value            an immediate integer: decimal with an optional sign\n"
    "                     (-12), or 0b..., 0o..., 0x... (lower-case prefix, no\n"
    "                     sign), underscores allowed between digits; or an\n"
    "                     event expression, which stands for its mask.\n"
    "    event expression event names joined by |: !E0-!E15 (bits 0-15),\n"
    "                     !DRED, !PLED, !EVTG (bits 0, 1, 2); !E3|!EVTG is 12.\n"
    "    cache address    & and a number written as a value (no event): &12.\n"
    "    jump address     $N, the instruction that begins at word N of the\n"
    "                     program (the three header words not counted, as the\n"
    "                     IR translator writes it), or .name, a label defined\n"
    "                     anywhere in the program (any letter case); either\n"
    "                     resolves to a word address counted from the first\n"
    "                     header word, so $N gives N + 3.\n"
    "    decimal integer  read with int() while the line is read; anything\n"
    "                     else raises ValueError.\n"
    "  A range says which values fit; \"low n bits used\" means any value, of\n"
    "  which only those bits are encoded.  A value that does not fit raises\n"
    "  AsmSyntaxError when the words are packed.\n"
    "\n"
    "  Word layout: each field of each 64-bit word, from bit 0 (the least\n"
    "  significant; the stream holds every word little-endian) up, with what\n"
    "  is written there: a Python expression in which an operand's name stands\n"
    "  for its number (register number, value, mask or word address), or a\n"
    "  constant; \"op_id = 0x08\" names the class attribute it comes from.\n"
    "  Bits 56-63 of every word are its opcode byte.\n"
    "\n"
    "  Written by: the IRs of velkdriver.orvane._ir whose rendered lines use\n"
    "  the mnemonic, each one's help() giving the units of what it writes;\n"
    "  where the operand names do not say what such an IR writes, what goes\n"
    "  into each operand.\n"
    "\n"
    "BaseAbi itself (mnemonic \"none\") takes any operands and gives no bytes.";

// What the IRs write into operands whose names do not say it, where more
// than one row or IR shares the text.
const char* const kReadoutMask = "the readout channel mask: bit n for each channel n (0-7) of freq_list";
const char* const kDdrLast = "the bytes in its last block";
const char* const kDdrFifo = "the FIFO number fifo_id (0 at first)";
// Shared by fmsi and fmai.
const std::vector<Slot> kFrameSlots = {
    {"dds_id", "the frame mask: bit n for frame n"},
    {"freq", "the frequency word, 2**32 per 8e9 Hz"},
    {"phase", "the phase word, 2**27 per turn"},
};
const char* const kBranchRegister = "the register register_idx";
const char* const kPlaceholderAddress = "the word address that the placeholder marks";
// Shared by blti, bneqi and beqi's IRJumpConditional writer.
const std::vector<Slot> kCompareSlots = {
    {"reg_a", kBranchRegister},
    {"imm", "0x<cc><vvvv>: the feedback channel feedback_chnl, then the expected result judge_result"},
    {"addr", kPlaceholderAddress},
};
const std::vector<Slot> kCounterSlots = {{"chnl", "the counter mask: bit n for counter n (COUNT_MAP)"}};

// Table order is creation order, so a base row must come before every row that names it. NopAbi
// underlies most instructions: its count of 1, with BaseAbi's "iBBBB" codes and little-endian
// packing, applies to any row that sets none of its own.
std::vector<Row> make_rows() {
  const char* N = "NopAbi";
  // Derived rows set only what differs. SubAbi keeps AddAbi's init and encoder and changes op_code
  // to 0x55. The extend rows (jr, j, jj, jji) keep their base's encoder and grow to 3 words. lopd,
  // lopt and lopq pick loop registers 1-3.
  std::vector<Row> t = {
      R("BaseAbi", nullptr, "none").count(0).fmt("iBBBB").init(kAny).enc(k_enc_empty).pack(Pack::Little)
          .doc(kBaseDoc),
      R("CommentFlag", "BaseAbi", nullptr).doc(
          "A comment line (first token beginning with \"#\") or an empty or blank line.\n"
          "\n"
          "Abi.compile makes one for each such line; it takes no word address and\n"
          "gives no bytes."),
      R("SectionFlag", "BaseAbi", nullptr).init(kSection).doc(
          "A label line: a first token \".name\" (SectionFlag(label_token)).\n"
          "\n"
          "Abi.compile gives the label, lower-cased, the word address of the next\n"
          "instruction, so \".name\" (in any letter case) can be a jump-address\n"
          "operand anywhere in the program.  A label defined twice in one program\n"
          "raises AsmSyntaxError.  It takes no word and gives no bytes; flag holds\n"
          "the label token, idx -1."),
      R("NopAbi", "BaseAbi", "nop").count(1).enc(k_enc_nop).by({"IRNop"}),
      R("StopAbi", N, "stop").enc(k_enc_stop),
      R("MovAbi", N, "mov").init(kMovInit).enc(k_enc_mov),
      R("MoviAbi", N, "movi").init(kMoviInit).enc(k_enc_movi).by({"IRMov", "IRMovReassign"}),
      R("DbgAbi", N, "dbg").init(kDbgInit).enc(k_enc_dbg).by({"IRDbg"}),
      R("SwiAbi", N, "swi").init(kSwiInit).enc(k_enc_swi),
      R("SwAbi", N, "sw").init(kTargetOffset).enc(k_enc_sw),
      R("LwAbi", N, "lw").init(kTargetOffset).enc(k_enc_lw),
      R("AddAbi", N, "add").op(0x09).k(kOpCode, 0xAA).init(kAddInit).enc(k_enc_add).by({"IRADD"}),
      R("AddiAbi", N, "addi").op(0x08).k(kOpCode, 0xAA).init(kAddiInit).enc(k_enc_addi)
          .by({"IRADDIM"}, {{"target", "register_idx, the register that receives the sum"},
                            {"src", "the IR's target, the register added to"},
                            {"value", "value, the immediate added"}}),
      R("SubAbi", "AddAbi", "sub").op(0x09).k(kOpCode, 0x55),
      R("SubiAbi", "AddiAbi", "subi").op(0x08).k(kOpCode, 0x55),
      R("MulAbi", "AddAbi", "mul").op(0x0B).k(kOpCode, 0x00),
      R("MuliAbi", "AddiAbi", "muli").op(0x0A).k(kOpCode, 0x00),
      R("SllAbi", "AddAbi", "sll").op(0x0D).k(kOpCode, 0xAA).by({"IRSHL"}),
      R("SlliAbi", "AddiAbi", "slli").op(0x0C).k(kOpCode, 0xAA).by({"IRSHLI"}),
      R("SrlAbi", "AddAbi", "srl").op(0x0D).k(kOpCode, 0x55).by({"IRSHR"}),
      R("SrliAbi", "AddiAbi", "srli").op(0x0C).k(kOpCode, 0x55).by({"IRSHRI"}),
      R("NotAbi", N, "not").init(kTargetSrc).enc(k_enc_not),
      R("AndAbi", "AddAbi", "and").op(0x10).k(kOpCode, 0xAA),
      R("AndiAbi", "AddiAbi", "andi").op(0x0F).k(kOpCode, 0xAA),
      R("OrAbi", "AddAbi", "or").op(0x10).k(kOpCode, 0x55),
      R("OriAbi", "AddiAbi", "ori").op(0x0F).k(kOpCode, 0x55),
      R("XorAbi", "AddAbi", "xor").op(0x10).k(kOpCode, 0xA5),
      R("XoriAbi", "AddiAbi", "xori").op(0x0F).k(kOpCode, 0xA5),
      R("EqAbi", "AddAbi", "eq").op(0x12).k(kOpCode, 0x00),
      R("EqiAbi", "AddiAbi", "eqi").op(0x11).k(kOpCode, 0x00),
      R("SltuAbi", "AddAbi", "sltu").op(0x14).k(kOpCode, 0x00),
      R("SltiuAbi", "AddiAbi", "sltiu").op(0x13).k(kOpCode, 0x00),
      R("JalAbi", N, "jal").init(kRegInit).enc(k_enc_jal),
      R("JaliAbi", N, "jali").fmt("IHBB").init(kAddrInit).enc(k_enc_jali)
          .by({"IRJumpImmediate", "IRJumpImmTiming", "IRJumpInside", "IRCaseEndJump", "IRJumpImmNormal"}),
      R("JrAbi", "JalAbi", "jr").count(3).extend(),
      R("JAbi", "JaliAbi", "j").count(3).extend(),
      R("BltAbi", N, "blt").op(0x24).init(kBltInit).enc(k_enc_blt),
      R("BltiAbi", N, "blti").op(0x22).fmt("IHBB").init(kBltiInit).enc(k_enc_blti)
          .by({"IRJumpConditionalGt"}, kCompareSlots),
      R("BeqAbi", "BltAbi", "beq").op(0x25),
      R("BeqiAbi", "BltiAbi", "beqi").op(0x2B)
          .by({"IRJumpEvent"}, {{"reg_a", kBranchRegister}, {"imm", "the event expression event_str"},
                                {"addr", "the word address of target"}})
          .by({"IRJumpConditional"}, kCompareSlots),
      R("BneqiAbi", "BltiAbi", "bneqi").op(0x23).by({"IRJumpConditionalNeq"}, kCompareSlots),
      R("BnqiAbi", "BltiAbi", "bnqi").op(0x23),
      R("JeqAbi", N, "jeq").init(kJeqInit).enc(k_enc_jeq),
      R("JeqiAbi", N, "jeqi").fmt("IHBB").init(kValueAddr).enc(k_enc_jeqi)
          .by({"IRJumpConditional"}, {{"value", "the expected result judge_result (rendered with intra_enable set)"},
                                      {"addr", kPlaceholderAddress}}),
      R("JjAbi", "JeqAbi", "jj").count(3).extend(),
      R("JjiAbi", "JaliAbi", "jji").count(3).extend(),
      R("CseAbi", N, "cse").init(kCseInit),
      R("CseiAbi", N, "csei").fmt("IHBB").init(kValueAddr).enc(k_enc_csei)
          .by({"IRMatchHeader"}, {{"value", "case_num, the case number"}, {"addr", "the header's own word address"}}),
      R("JswAbi", N, "jsw").init(kRegInit).enc(k_enc_jsw).by({"IRMatch"}),
      R("WtgAbi", N, "wtg").init(kAny).enc(k_enc_wtg).by({"IRWaitTrig"}),
      R("GtsiAbi", N, "gtsi").count(2).fmt("BBIHBBHHH").op(0x3C).k(kLongId, 0xC0).init(kGtsiInit)
          .enc(k_enc_gtsi).pack(Pack::Gtsi)
          .by({"IRTriggerConfigure"},
              {{"ch_choose", "the trigger-channel mask of ch: bit n - 1 for channel number n (S10MAPPING)"},
               {"shot_num", "shots, the number of pulses"},
               {"period", "the period, in cycles of the kernel's base_clock (3.2e-8 s by default here)"},
               {"delay", "offset, the delay before the first pulse, in those cycles"},
               {"trig_width", "trigger_width, in those cycles"}}),
      R("GtgAbi", N, "gtg").fmt("BHBI").op(0x3D).init(kGtgInit).enc(k_enc_gtg).pack(Pack::Gtg).by({"IRTrigger"}),
      R("WitAbi", N, "wit").init(kAny).enc(k_enc_wit),
      R("WitiAbi", N, "witi").init(kWitiInit).enc(k_enc_witi).by({"IRDelay"}),
      R("WntAbi", N, "wnt").init(kAny).enc(k_enc_wnt).by({"IRWaitDDR"}),
      R("LopAbi", N, "lop").k(kLoopReg, 0).init(kLopInit).enc(k_enc_lop),
      R("LopiAbi", N, "lopi").fmt("IHBB").k(kLoopReg, 0).init(kValueAddr).enc(k_enc_lopi)
          .by({"IRLoop", "IRNativeLoop"},
              {{"value", "count, the repeat count"},
               {"addr", "the word address of target, where the loop body starts"}}),
      R("LopdAbi", "LopAbi", "lopd").k(kLoopReg, 1),
      R("LopidAbi", "LopiAbi", "lopid").k(kLoopReg, 1),
      R("LoptAbi", "LopAbi", "lopt").k(kLoopReg, 2),
      R("LopitAbi", "LopiAbi", "lopit").k(kLoopReg, 2),
      R("LopqAbi", "LopAbi", "lopq").k(kLoopReg, 3),
      R("LopiqAbi", "LopiAbi", "lopiq").k(kLoopReg, 3),
      R("JmovAbi", N, "jmov").init(kTargetInit).enc(k_enc_jmov).by({"IRJmov"}),
      R("ElwAbi", N, "elw").init(kTargetInit).enc(k_enc_elw).by({"IRLoadEvent"}),
      R("EclrAbi", N, "eclr").init(kMaskInit).enc(k_enc_eclr).by({"IRClearEvent"}),
      R("NlwAbi", N, "nlw").init(kTargetInit).enc(k_enc_nlw)
          .by({"IRNlw"}, {{"target", "the feedback read channel feedback_rd_chnl, written as a register"}}),
      R("CtrdAbi", N, "ctrd").fmt("IBBBB").init(kRegValue).enc(k_enc_ctrd)
          .by({"IRCtrd", "IRCtrdprotocol", "IRCrCheck", "IRCtrd8ch"}),
      R("CtmovAbi", N, "ctmov").fmt("IBBBB").init(kRegValue).enc(k_enc_ctmov),
      R("OrvAbi", N, "orv").init(kSrcInit).enc(k_enc_orv).by({"IROrv"}),
      R("WjrAbi", N, "wjr").enc(k_enc_wjr),
      R("CapSetAbi", N, "caps").fmt("iHBB").k(kEnableJudg, 0).init(kCapsInit).enc(k_enc_caps),
      R("CapAbi", N, "cap").k(kEnableJudg, 0).init(kCapInit).enc(k_enc_cap),
      R("CapiAbi", N, "capi").fmt("HHHBB").k(kEnableJudg, 0).init(kCapiInit).enc(k_enc_capi)
          .by({"IRCapture"},
              {{"chnl", kReadoutMask},
               {"delay", "the acquisition width acq_width, in base-clock cycles"},
               {"cap_len", "the delay width delay_width, in base-clock cycles"},
               {"ply_len", "the play width play_width, in base-clock cycles"},
               {"mode", "the store flags para: bit 0 raw data, 1 IQ data, 2 judgement results, "
                        "3 double-frequency mode"}}),
      R("Capi16Abi", N, "capi16").fmt("BBBBBHB").k(kEnableJudg, 0).init(kCapiInit).enc(k_enc_capi16),
      R("CapjAbi", "CapAbi", "capj").k(kEnableJudg, 1),
      R("CapijAbi", "CapiAbi", "capij").k(kEnableJudg, 1),
      R("PthAbi", N, "pth").count(2).fmt("IHBB").init(kPthInit).enc(k_enc_pth)
          .by({"IRPth"}, {{"chnl", kReadoutMask}, {"threshold", "the threshold times 32768, rounded"}}),
      R("ProtAbi", N, "prot").count(2).fmt("iHBB").init(kProtInit).enc(k_enc_prot)
          .by({"IRProt"}, {{"chnl", kReadoutMask},
                           {"rot_i", "the rotation's real part times 32768, rounded"},
                           {"rot_q", "its imaginary part times 32768, rounded"}}),
      R("FmsAbi", N, "fms").op(0x41).init(kFmsInit),
      R("FmsiAbi", N, "fmsi").count(2).fmt("IHBB").op(0x40).init(kFmsiInit).enc(k_enc_fmsi)
          .by({"IRFrame"}, kFrameSlots),
      R("FmaAbi", "FmsAbi", "fma").op(0x43),
      R("FmaiAbi", "FmsiAbi", "fmai").op(0x42).by({"IRFrameAdd"}, kFrameSlots),
      R("PlyAbi", N, "ply").init(kRefuseAny),
      R("PlyiAbi", N, "plyi").count(2).fmt("IBBBB").op(0x45).init(kPlyiInit).enc(k_enc_plyi)
          .by({"IRPlayImm", "IRPlayContinue"}),
      R("PlyicAbi", "PlyiAbi", "plyic").op(0x46).by({"IRPlaycImm"}),
      R("PlyiDDRAbi", N, "plyiddr").count(2).fmt("IHBB").op(0x4A).init(kPlyiDdrInit).enc(k_enc_plyiddr)
          .by({"IRPlayDDRImm"},
              {{"addr", "the waveform's DDR offset in bytes, one block further when preloaded"},
               {"last_page", kDdrLast},
               {"times", "the number of blocks, one fewer when preloaded"},
               {"delay", "wave_delay, in the delay unit (8 ns with the default compile parameters)"},
               {"mode", "mode, as set (0 at first)"},
               {"fifo", kDdrFifo},
               {"has_load", "pre_load: 1 when IRLoadDDRImm preloaded the first block"}}),
      R("LodiDDRAbi", "PlyiDDRAbi", "lodiddr").count(2).fmt("IHBB").op(0x4A).init(kLodiDdrInit)
          .by({"IRLoadDDRImm"}, {{"addr", "the waveform's DDR offset in bytes"},
                                 {"last_page", kDdrLast},
                                 {"times", "1: one block"},
                                 {"fifo", kDdrFifo}}),
      R("FrstAbi", N, "frst").enc(k_enc_frst),
      R("DrstAbi", N, "drst").fmt("IBBBB").enc(k_enc_drst).by({"IRFrameRst"}),
      R("CtenAbi", N, "cten").fmt("IBBBB").init(kChnlInit).enc(k_enc_cten).by({"IRStartCount"}, kCounterSlots),
      R("CtdisAbi", N, "ctdis").fmt("IBBBB").init(kChnlInit).enc(k_enc_ctdis).by({"IRStopCount"}, kCounterSlots),
      R("CtstoAbi", N, "ctsto").fmt("IBBBB").init(kValueInit).enc(k_enc_ctsto)
          .by({"IRMov2Debug"}, {{"value", "the number of the register stored, register_idx (no %A)"}}),
      R("ClrPulseAbi", N, "clrpulse").fmt("BIHB").enc(k_enc_clrpulse).by({"IRClrPulse"}),
      R("RdRiEdgeAbi", N, "rdriedge").fmt("BIHB").enc(k_enc_rdriedge).by({"IRRdRiEdge"}),
      R("RdPulseCntAbi", N, "rdpulsecnt").fmt("BIHB").enc(k_enc_rdpulsecnt).by({"IRRdPulseCnt"}),
      R("SlcPulseCntChnlAbi", N, "slcpulsecntchnl").fmt("BIHB").init(kSlcChnlInit).enc(k_enc_slcpulsecntchnl)
          .by({"IRSlcPulseCntChnl"}),
      R("SlcTrigSrcAbi", N, "slctrigsrc").fmt("BBIBB").init(kSlcTrigInit).enc(k_enc_slctrigsrc)
          .by({"IRSlcTrigSrc"}),
  };
  return t;
}

// ---------------------------------------------------------------------------
// `_init` and `_raw` bodies: one body each for every row, reading its row

py::object run_init(Args& a) {
  // One body serves every row's `_init`; the row attached by with_row selects its InitDef.
  const Row& row = a.row<Row>();
  const InitDef& d = *row.init;
  py::handle self = a.self();
  switch (d.kind) {
    // Raises the RuntimeError, with the message, that a bare raise gives when no exception is
    // active.
    case InitKind::Refuse:
      velk::raise(PyExc_RuntimeError, "No active exception to reraise");
    case InitKind::Section:
      // A label line needs its token as the first argument; without one this raises the IndexError
      // of indexing an empty tuple.
      if (a.n_varargs() == 0) velk::raise(PyExc_IndexError, "tuple index out of range");
      velk::setattr(self, attr_name(kFlag), a.vararg(0));
      velk::setattr(self, attr_name(kIdx), pylong(-1));
      return py::none();
    case InitKind::Store:
      break;
  }
  // Parameter i is read from a[i + 1]; arguments past the named parameters are not read, which is
  // how extra operands and address comments are ignored.
  for (size_t i = 0; i < d.params.size(); ++i) {
    const Param& p = d.params[i];
    py::object v = py::reinterpret_borrow<py::object>(a[static_cast<Py_ssize_t>(i) + 1]);
    // Tr::Upper stores str.upper() of the token and Tr::Int stores int() of it; Tr::Keep stores
    // the token as given.
    if (p.tr == Tr::Upper) v = velk::call_method(v, VELK_STR("upper"));
    else if (p.tr == Tr::Int) v = velk::steal(PyNumber_Long(v.ptr()));
    velk::setattr(self, attr_name(p.attr), v);
  }
  // Fixed operands are stored as text like a parsed token, so the encoders resolve them the same
  // way.
  for (const Fixed& f : d.fixed) velk::setattr(self, attr_name(f.attr), py::str(f.text));
  return py::none();
}

py::object run_raw(Args& a) {
  const Row& row = a.row<Row>();
  py::handle self = a.self();
  if (row.extend) {
    // The base instruction's word, then as many zero words as complete the count.
    py::object first = a.call_next(VELK_STR("_raw"));
    // Zero count = len(bytes_fmt) * (abi_count - 1), computed from the instance's class
    // attributes. For jr, "iBBBB" with abi_count 3 gives 5 * 2 = 10 zeros after jal's five fields.
    py::object width = velk::steal(PyLong_FromSsize_t(
        PyObject_Size(velk::getattr(self, VELK_STR("bytes_fmt")).ptr())));
    // PyObject_Size signals failure with -1 and a pending error; this check turns that into a C++
    // exception.
    if (PyErr_Occurred()) velk::throw_error();
    py::object more = velk::steal(PyNumber_Subtract(velk::getattr(self, VELK_STR("abi_count")).ptr(),
                                                    pylong(1).ptr()));
    py::object n = velk::steal(PyNumber_Multiply(width.ptr(), more.ptr()));
    py::list zero;
    zero.append(pylong(0));
    py::object zeros = velk::steal(PyNumber_Multiply(zero.ptr(), n.ptr()));
    return velk::steal(PyNumber_Add(first.ptr(), zeros.ptr()));
  }
  // Every other row runs its encoder in the Python context. It reads operands through the
  // instance's resolvers and collects the field values in ctx.out, which is returned as the list.
  PyCtx ctx(self);
  row.enc->py(ctx);
  return std::move(ctx.out);
}


// One native Spec per row, in row order, filled by finish_specs.
std::vector<Spec>& spec_table() {
  static std::vector<Spec> t;
  return t;
}

// Names whose lookup on any class of the table decides what its instances
// do: construction, attribute protocol, the packing path, the resolvers and
// the instance attributes every instruction sets.  Each class adds the
// constants it defines and the attributes its `_init` stores.
const std::vector<PyObject*>& common_names() {
  // Built once on first use; the interned names are kept for the life of the process.
  static std::vector<PyObject*> names = [] {
    std::vector<PyObject*> n;
    for (const char* s : {"__new__", "__init__", "_init", "_raw", "raw", "__bytes__", "__getattribute__",
                          "__setattr__", "get_reg_id", "get_real_value", "get_event_id", "get_cache_addr",
                          "get_abi_addr", "mnemonic", "abi_count", "bytes_fmt", "abi_param", "line_num",
                          "reg_symbol", "event_symbol"})
      n.push_back(velk::intern(s));
    return n;
  }();
  return names;
}

// Class object to its Spec. The stored pointers point into spec_table, so they hold only while
// that vector is not resized after finish_specs.
std::unordered_map<PyObject*, Spec*>& spec_index() {
  static std::unordered_map<PyObject*, Spec*> m;
  return m;
}

}  // namespace

// Built on first call and never changed. Row addresses are attached to methods through with_row
// and followed by effective(), so they must stay fixed.
const std::vector<Row>& rows() {
  static const std::vector<Row> t = make_rows();
  return t;
}

// Parameter text for `_init`. For kAddiInit it is "self, target, src, value, *args, **kwargs"; the
// catch-alls let a line carry more operands than the row names.
std::string init_signature(const InitDef& d) {
  std::string s = "self";
  for (const Param& p : d.params) s += std::string(", ") + p.name;
  return s + ", *args, **kwargs";
}

std::string usage_form(const char* mnemonic, const InitDef& d) {
  // BaseAbi.__init__ prints each named parameter of the `_init` signature,
  // that is each of d.params, in brackets.
  std::string s = mnemonic;
  // For addi this gives "addi [target], [src], [value]"; with no parameters the result is the bare
  // mnemonic.
  for (size_t i = 0; i < d.params.size(); ++i) s += std::string(i ? ", [" : " [") + d.params[i].name + "]";
  return s;
}

// Resolves what a row inherits: each field is taken from the nearest row in its base chain that
// sets it.
Effective effective(const Row& row) {
  const auto& t = rows();
  // The row and its bases, nearest first.
  std::vector<const Row*> c;
  // Bases are matched by name among all rows, so every base a row names must be the name of a row
  // in the table.
  for (const Row* r = &row;;) {
    c.push_back(r);
    if (!r->base) break;
    const Row* next = nullptr;
    for (const Row& b : t)
      if (std::strcmp(b.name, r->base) == 0) next = &b;
    r = next;
  }
  Effective e;
  e.row = &row;
  // BaseAbi sets count 0 and NopAbi 1, so every row below NopAbi that sets no count gets 1.
  for (const Row* r : c) if (r->count >= 0) { e.count = r->count; break; }
  for (const Row* r : c) if (r->fmt) { e.fmt = r->fmt; break; }
  // Each constant is resolved on its own, so SubAbi gets its own op_code 0x55 alongside the op_id
  // 0x09 it also sets.
  for (int k = 0; k < kKonstCount; ++k)
    for (const Row* r : c)
      if (r->konst[k] >= 0) { e.konst[k] = r->konst[k]; e.has_konst[k] = true; break; }
  for (const Row* r : c) if (r->init) { e.init = r->init; break; }
  for (const Row* r : c) if (r->pack != Pack::Inherit) { e.pack = r->pack; break; }
  bool extend = false;
  // Extending rows are passed over when looking for the encoder. jr skips its own row, takes jal's
  // encoder, and records itself as extender, the nearest extending row.
  for (const Row* r : c) {
    if (r->extend) {
      if (!extend) e.extender = r;
      extend = true;
      continue;
    }
    if (r->enc) { e.enc = r->enc; break; }
  }
  // For jr: "iBBBB" has 5 codes and count 3, so 10 zero fields follow the base encoder's fields.
  if (extend) e.zero_fields = static_cast<int>(e.fmt.size()) * (e.count - 1);
  return e;
}

// One ClassDef per row, in row order, each with metaclass Abi. Only the root row (no base)
// receives __init__, the protocol methods, the resolvers and raw; every other class reaches them
// through its bases.
void add_classes(std::vector<velk::ClassDef>& out) {
  // The deques keep earlier strings in place when later ones are added, so the c_str pointers
  // stored in each ClassDef stay valid.
  static std::deque<std::string> sigs;  // the parameter texts of the `_init`s
  static std::deque<std::string> docs;  // the docstrings rendered from the rows
  const auto& t = rows();
  for (size_t i = 0; i < t.size(); ++i) {
    const Row& r = t[i];
    velk::ClassDef def{r.name, {}, {}};
    // A row's own doc wins; otherwise the docstring is rendered from the row.
    docs.push_back(r.doc ? std::string(r.doc) : render_doc(r));
    def.doc = docs.back().c_str();
    if (r.base) def.bases.push_back(r.base);
    def.metaclass = "Abi";
    auto& m = def.members;
    if (!r.base) {
      m.push_back(velk::value("__annotations__", [](velk::ModuleBuilder&) {
        py::dict d;
        d["mnemonic"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        return d;
      }));
    }
    if (r.mnemonic) {
      const char* mn = r.mnemonic;
      m.push_back(velk::value("mnemonic", [mn](velk::ModuleBuilder&) { return py::str(mn); }));
    }
    // Only what the row itself sets becomes a class attribute; anything else is found on a base
    // class when looked up.
    if (r.count >= 0) {
      int n = r.count;
      m.push_back(velk::value("abi_count", [n](velk::ModuleBuilder&) { return pylong(n); }));
    }
    if (r.fmt) {
      const char* f = r.fmt;
      m.push_back(velk::value("bytes_fmt", [f](velk::ModuleBuilder&) { return py::str(f); }));
    }
    for (int k = 0; k < kKonstCount; ++k) {
      if (r.konst[k] < 0) continue;
      long long v = r.konst[k];
      m.push_back(velk::value(kKonstNames[k], [v](velk::ModuleBuilder&) { return pylong(v); }));
    }
    const bool base = !r.base;
    if (base) m.push_back(velk::method("__init__", "self, *args, **kwargs", base_init));
    if (r.init) {
      sigs.push_back(init_signature(*r.init));
      m.push_back(velk::with_row(velk::method("_init", sigs.back().c_str(), run_init), &r));
    }
    if (base) {
      m.push_back(velk::method("__iter__", "self", base_iter));
      m.push_back(velk::method("__bytes__", "self", base_bytes));
      m.push_back(velk::method("__len__", "self", base_len));
      m.push_back(velk::method("get_reg_id", "self, reg_tag", base_get_reg_id));
      m.push_back(velk::method("get_real_value", "self, value_tag: str", base_get_real_value));
      m.push_back(velk::method("get_cache_addr", "self, addr_tag: str", base_get_cache_addr));
      m.push_back(velk::method("get_abi_addr", "self, addr_tag: str", base_get_abi_addr));
      m.push_back(velk::method("get_event_id", "self, event_syx: str", base_get_event_id));
      m.push_back(velk::property("raw", base_raw));
    }
    // A row without an encoder or extend defines no `_raw` and uses its base's. Constants are read
    // through the instance, so SubAbi still encodes its own op_code.
    if (r.enc || r.extend) m.push_back(velk::with_row(velk::method("_raw", "self", run_raw), &r));
    // gtsi and gtg replace __bytes__ with their own packers.
    if (r.pack == Pack::Gtsi) m.push_back(velk::method("__bytes__", "self", gtsi_bytes));
    if (r.pack == Pack::Gtg) m.push_back(velk::method("__bytes__", "self", gtg_bytes));
    out.push_back(def);
  }
}

// Appends every row's class name, in table order, after the names already in order.
void add_class_names(std::vector<const char*>& order) {
  for (const Row& r : rows()) order.push_back(r.name);
}

// Builds the native Spec of every row once the classes exist. Each Spec holds the effective row
// data, the class object, each operand's token position, and a snapshot of the name lookups that
// spec_valid compares against later.
void finish_specs(py::module_ mod) {
  const auto& t = rows();
  auto& specs = spec_table();
  specs.resize(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    Spec& s = specs[i];
    static_cast<Effective&>(s) = effective(t[i]);
    s.cls = mod.attr(t[i].name).ptr();
    // Every attribute starts without a token, without fixed text and as Tr::Keep; only the row's
    // InitDef fills these in.
    for (int k = 0; k < kAttrCount; ++k) { s.tok[k] = -1; s.fixed[k] = nullptr; s.tr[k] = Tr::Keep; }
    for (size_t p = 0; p < s.init->params.size(); ++p) {
      const Param& prm = s.init->params[p];
      // Attribute to parameter position: for kAddiInit, target is 0, src 1 and value 2, the token
      // NatCtx::operand reads.
      s.tok[prm.attr] = static_cast<std::int8_t>(p);
      s.tr[prm.attr] = prm.tr;
    }
    for (const Fixed& f : s.init->fixed) s.fixed[f.attr] = f.text;
    s.comment = s.cls == ASM_CLASS("CommentFlag");
    s.section = s.init->kind == InitKind::Section;
    // Records the object that looking up name on 'on' finds now, or null when there is none,
    // holding a new reference in the Spec.
    auto check = [&s](PyObject* on, PyObject* name) {
      PyObject* found = velk::type_lookup(reinterpret_cast<PyTypeObject*>(on), name);
      s.checks.push_back(Spec::Check{on, name, Py_XNewRef(found)});
    };
    for (PyObject* name : common_names()) check(s.cls, name);
    // Constants the class does not define are never read natively (the
    // encoder delegates), and attributes its `_init` does not store are never
    // read at all.
    for (int k = 0; k < kKonstCount; ++k)
      if (s.has_konst[k]) check(s.cls, konst_name(static_cast<Konst>(k)));
    for (const Param& prm : s.init->params) check(s.cls, attr_name(prm.attr));
    for (const Fixed& f : s.init->fixed) check(s.cls, attr_name(f.attr));
    if (s.section) {
      check(s.cls, attr_name(kFlag));
      check(s.cls, attr_name(kIdx));
    }
    // For an extending row, the base class's own `_raw` lookup is recorded too, since run_raw
    // calls it.
    if (s.extender) check(mod.attr(s.extender->base).ptr(), VELK_STR("_raw"));
    // The MRO tuple is held with a new reference so spec_valid can compare its identity.
    s.mro = Py_NewRef(reinterpret_cast<PyTypeObject*>(s.cls)->tp_mro);
    spec_index()[s.cls] = &s;
  }
}

// nullptr for any class that is not a row of the table.
Spec* spec_of(PyObject* cls) {
  auto& m = spec_index();
  auto it = m.find(cls);
  return it == m.end() ? nullptr : it->second;
}

// A class's native path holds only while nothing it relies on has changed. Its metaclass must
// still be exactly Abi, and Abi's call must still be type's. Its MRO must be the same tuple, and
// every recorded lookup must return the same object, compared by identity. The answer is cached
// until g_epoch changes.
bool spec_valid(Spec& s) {
  if (s.checked_epoch == g_epoch) return s.valid;
  bool ok = Py_TYPE(s.cls) == reinterpret_cast<PyTypeObject*>(ASM_CLASS("Abi")) &&
            reinterpret_cast<PyTypeObject*>(ASM_CLASS("Abi"))->tp_call == PyType_Type.tp_call;
  ok = ok && reinterpret_cast<PyTypeObject*>(s.cls)->tp_mro == s.mro;
  for (size_t i = 0; ok && i < s.checks.size(); ++i) {
    const Spec::Check& c = s.checks[i];
    // A name that was absent when recorded must still be absent, since both lookups then give
    // null.
    ok = velk::type_lookup(reinterpret_cast<PyTypeObject*>(c.on), c.name) == c.original;
  }
  s.valid = ok;
  s.checked_epoch = g_epoch;
  return ok;
}

}  // namespace asmb
