// velkdriver.compiler.assembler: shared declarations.
//
// The instruction table is declared once (table.cpp).  It drives both the
// Python classes (their class attributes and the `_init` / `_raw` bodies) and
// the native assembling loop of `Abi.compile` (driver.cpp).  Each encoder is a
// template written once over a context: `PyCtx` runs it on Python objects
// through the instance's attributes and resolver methods (the protocol that a
// user's subclass or override takes part in), `NatCtx` runs it on the tokens
// of a line without any Python object.  Whatever the native context cannot
// decide (an operand that does not resolve, a value out of range, an unusual
// literal) makes it throw `Delegate`, and the line is assembled through the
// Python-level protocol instead, which raises the exact error.  A third
// context, `DocCtx`, runs it on symbols: what it writes where becomes the
// class's docstring (docs.cpp).
#pragma once

#include <velk/core.hpp>
#include <velk/module.hpp>
#include <velk/portable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace asmb {

using velk::Args;

// What the module built: its module object and classes.
velk::Registry& registry();
// A class of the module as built, looked up once per call site.
#define ASM_CLASS(name) VELK_CLASS(::asmb::registry(), name)

// Objects of the module, fixed while it loads.
struct Globals {
  PyObject* struct_pack = nullptr;
  PyObject* struct_error = nullptr;
  PyObject* signature = nullptr;    // inspect.signature
  PyObject* type_new = nullptr;     // type.__new__
  PyObject* reg_table = nullptr;    // copied into every instance
  PyObject* event_table = nullptr;  // copied into every instance
  PyObject* parse = nullptr;        // Abi's own parse, as found in its dict
};
extern Globals g;

// ---------------------------------------------------------------------------
// Names

// Instance attributes in which `_init` keeps the operands.
enum Attr : std::uint8_t {
  kTarget, kSrc, kSrcA, kSrcB, kValue, kOffset, kReg, kAddr, kA, kB, kC, kRegA, kImm,
  kAddrReg, kChChoose, kNum, kPeriod, kDelay, kTrigWidth, kThreshold, kMask, kChnl, kMode,
  kCapLen, kPlyLen, kRotI, kRotQ, kDdsId, kFreq, kPhase, kFrame, kLength, kAmp, kBias,
  kLastPage, kTimes, kFifo, kHasLoad, kIsLoad, kTriginMask, kFlag, kIdx,
  kAttrCount
};
PyObject* attr_name(Attr a);
const char* attr_text(Attr a);

// Class constants that the shared encoders read.
enum Konst : std::uint8_t { kOpId, kOpCode, kLongId, kLoopReg, kEnableJudg, kKonstCount };
PyObject* konst_name(Konst k);
const char* konst_text(Konst k);

// Register number of a register name, -1 when it names none.
int register_id(std::string_view name);
// Mask of one event name, -1 when it names none.
int event_mask(std::string_view name);

// ---------------------------------------------------------------------------
// Messages

// "in line N: mnemonic op, op" of an instruction object.
std::string line_prefix(py::handle self);
[[noreturn]] void raise_asm(const std::string& message);
// Raised while `context` is being handled, as a raise inside an except block.
[[noreturn]] void raise_asm(const std::string& message, const py::error_already_set& context);

// ---------------------------------------------------------------------------
// The instruction table

enum class Tr : std::uint8_t { Keep, Upper, Int };
struct Param {
  const char* name;  // parameter name of `_init`
  Attr attr;         // attribute it is stored in
  Tr tr = Tr::Keep;  // stored as written, upper-cased, or read as a decimal int
};
struct Fixed {
  Attr attr;
  const char* text;
};
enum class InitKind : std::uint8_t { Store, Refuse, Section };
struct InitDef {
  InitKind kind = InitKind::Store;
  std::vector<Param> params;
  std::vector<Fixed> fixed;
};

class PyCtx;
class NatCtx;
class DocCtx;
struct Encoder {
  void (*py)(PyCtx&);
  void (*nat)(NatCtx&);
  void (*doc)(DocCtx&);
};
enum class Pack : std::uint8_t { Inherit, Little, Gtsi, Gtg };

// IRs of velkdriver.orvane._ir whose rendered lines use a row's mnemonic,
// named by their class names (the assembler does not import that module;
// tests/test_docstrings.py renders each one), and, where the operand names
// do not say it, what they write into each operand, in the operands' order.
struct Slot {
  const char* operand;  // the `_init` parameter name
  const char* text;
};
struct Writer {
  std::vector<const char*> irs;
  std::vector<Slot> slots;  // empty, or one per operand
};

struct Row {
  const char* name;
  const char* base;      // null: no base (BaseAbi)
  const char* mnemonic;  // null: the class body sets none
  int count = -1;        // abi_count, -1: inherited
  const char* fmt = nullptr;
  long long konst[kKonstCount] = {-1, -1, -1, -1, -1};
  const InitDef* init = nullptr;  // own _init
  const Encoder* enc = nullptr;   // own _raw
  bool extend = false;            // own _raw: the base's words, then zero words
  Pack pack = Pack::Inherit;      // own __bytes__
  const char* doc = nullptr;      // the docstring of a class that is no instruction;
                                  // an instruction's is rendered from its row
  std::vector<Writer> writers;    // the IRs that write its lines; not inherited
};
const std::vector<Row>& rows();

// A row with what its class inherits along its bases: the values the class
// has.
struct Effective {
  const Row* row = nullptr;
  int count = 0;
  std::string fmt;
  long long konst[kKonstCount] = {};
  bool has_konst[kKonstCount] = {};
  const InitDef* init = nullptr;
  const Encoder* enc = nullptr;
  const Row* extender = nullptr;  // the class whose `_raw` extends its base's
  int zero_fields = 0;            // appended by the three-word jumps
  Pack pack = Pack::Little;
};
Effective effective(const Row& r);

// The parameter text of an `_init` ("self, target, src, *args, **kwargs"),
// and the operand form that BaseAbi.__init__ prints from that text when a line
// has too few operands ("addi [target], [src], [value]").
std::string init_signature(const InitDef& d);
std::string usage_form(const char* mnemonic, const InitDef& d);

// The docstring of a row's class (docs.cpp).
std::string render_doc(const Row& r);

// A class of the table as the module created it, with its effective values.
struct Spec : Effective {
  PyObject* cls = nullptr;
  // Where each attribute comes from: operand token, fixed text, transform.
  std::int8_t tok[kAttrCount];
  const char* fixed[kAttrCount];
  Tr tr[kAttrCount];
  bool comment = false, section = false;
  // The lookups that decide what an instance of the class does, and the
  // objects they found at load time (strong references): each name looked
  // up on the class, or for the `_raw` that an extending `_raw` reaches
  // through super(), on the base it starts from.  With the class's MRO
  // (strong: with it unchanged, that lookup is the one super() makes), and
  // the epoch at which they were last compared.
  struct Check {
    PyObject* on;
    PyObject* name;
    PyObject* original;
  };
  std::vector<Check> checks;
  PyObject* mro = nullptr;
  std::uint64_t checked_epoch = 0;
  bool valid = false;
};

// Builds the Python classes of the table, in table order.
void add_classes(std::vector<velk::ClassDef>& out);
// The instruction classes' names, in the table's order.
void add_class_names(std::vector<const char*>& order);
// Records the effective values and original members of every class.
void finish_specs(py::module_ mod);
// The table row of a class object, or null for a class not in the table.
Spec* spec_of(PyObject* cls);
// True when `s`'s class is still exactly as the module created it.
bool spec_valid(Spec& s);

// Raised by anything that user code may have changed; bumps on every call
// into code that is not the module's own.
extern std::uint64_t g_epoch;

// ---------------------------------------------------------------------------
// Contexts

// Python-level value: operations are the interpreter's own.
struct PV {
  py::object o;
};
py::object pylong(long long v);
py::object pylong_u(unsigned long long v);
template <class T>
py::object lit(T v) {
  if constexpr (std::is_signed_v<T>) return pylong(static_cast<long long>(v));
  else return pylong_u(static_cast<unsigned long long>(v));
}
inline PV operator&(const PV& a, const PV& b) { return {velk::steal(PyNumber_And(a.o.ptr(), b.o.ptr()))}; }
inline PV operator+(const PV& a, const PV& b) { return {velk::steal(PyNumber_Add(a.o.ptr(), b.o.ptr()))}; }
inline PV operator>>(const PV& a, int k) { return {velk::steal(PyNumber_Rshift(a.o.ptr(), pylong(k).ptr()))}; }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
PV operator&(const PV& a, T k) { return a & PV{lit(k)}; }
// a << k with the interpreter's meaning for every sign, a * 2**k (shifting a
// negative native integer left is undefined in C++).  The encoders shift
// only through this.
inline PV shl(const PV& a, int k) { return {velk::steal(PyNumber_Lshift(a.o.ptr(), pylong(k).ptr()))}; }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
PV operator+(T k, const PV& a) { return PV{lit(k)} + a; }

class PyCtx {
 public:
  using V = PV;
  explicit PyCtx(py::handle self) : self_(self) {}
  PV reg(Attr a);
  PV val(Attr a);
  PV event(Attr a);
  PV cache(Attr a);
  PV addr(Attr a);
  PV stored(Attr a);
  PV konst(Konst k);
  void put(const PV& v);
  void put(long long v);
  // A register packed into four bits next to another one.
  void nibble(const PV& v);
  py::list out;

 private:
  PV resolve(PyObject* method, Attr a);
  py::handle self_;
};

// Native value: every value a native line reaches fits, with room for the
// shifts and masks of the encoders.
using NV = velk::int128;
inline NV shl(NV a, int k) { return a * (NV(1) << k); }
struct Delegate {};

struct Tok {
  std::uint32_t off, len;
};

// The native view of `Abi.jump_symbol` while no code but the module's own has
// run during the compile.
struct Mirror {
  bool trusted = true;
  long long header_len = 3;
  std::vector<std::uint8_t> starts;  // word address -> a "$" entry exists
  std::unordered_map<std::string, long long> labels;
  bool dollar_labels = false;        // a label key that begins with "$"
};

class NatCtx {
 public:
  using V = NV;
  NatCtx(const Spec& s, const char* text, const Tok* ops, int nops, const Mirror& m)
      : s_(s), text_(text), ops_(ops), nops_(nops), m_(m) {}
  NV reg(Attr a);
  NV val(Attr a);
  NV event(Attr a);
  NV cache(Attr a);
  NV addr(Attr a);
  NV stored(Attr a);
  NV konst(Konst k);
  void put(NV v) {
    if (n >= kMaxFields) throw Delegate{};
    fields[n++] = v;
  }
  void nibble(NV v) {
    if (v < 0 || v > 15) throw Delegate{};
  }
  static constexpr int kMaxFields = 32;
  NV fields[kMaxFields];
  int n = 0;

 private:
  std::string_view operand(Attr a, char* buf);
  const Spec& s_;
  const char* text_;
  const Tok* ops_;
  int nops_;
  const Mirror& m_;
};

// Integer text as the interpreter's int(text, base) reads it, for the plain
// ASCII forms; false for anything else (the caller delegates).
bool parse_int(std::string_view t, int base, long long& out);
// A value operand: prefixes, decimal, event expressions.
bool parse_value(std::string_view t, long long& out);

// Packs the fields of a native line into `out`; false when a value does not
// fit (the Python-level packer then reports it).
bool pack_native(const Spec& s, const NV* f, int n, std::string& out);

// Documenting context: every operand is a symbol, every value an expression
// over the symbols (its text in Python's operator syntax) that also tracks
// which bits of each operand reach the result and where.  Runs once per row
// while the module loads.
struct Term {
  int op;              // operand: index among the `_init` parameters
  bool whole;          // every bit of it (and its sign) reaches the result
  std::uint64_t keep;  // else the bits of it that do
  int shift;           // moved that far left (negative: right)
};
struct SV {
  std::string text;
  int level = 0;  // outermost operator: 0 none, 1 +, 2 << or >>, 3 &
  std::vector<Term> terms;
  NV constant = 0;     // the constant part of the value
  bool named = false;  // a constant that the text shows by its name
  // A text "inner & mask": a further mask folds into it.
  std::string inner;
  int inner_level = 0;
  NV mask = -1;
};
SV operator&(const SV& a, NV mask);
SV operator+(const SV& a, const SV& b);
SV operator>>(const SV& a, int k);
SV shl(const SV& a, int k);
SV number(NV v);
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
SV operator&(const SV& a, T k) { return a & NV(k); }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
SV operator+(T k, const SV& a) { return number(NV(k)) + a; }

class DocCtx {
 public:
  using V = SV;
  explicit DocCtx(const Effective& e) : e_(e) {}
  // How an operand is read: the resolver the encoder calls.
  enum class Form : std::uint8_t { Register, Value, Event, Cache, Address, Integer };
  SV reg(Attr a) { return operand(a, Form::Register); }
  SV val(Attr a) { return operand(a, Form::Value); }
  SV event(Attr a) { return operand(a, Form::Event); }
  SV cache(Attr a) { return operand(a, Form::Cache); }
  SV addr(Attr a) { return operand(a, Form::Address); }
  SV stored(Attr a) { return operand(a, Form::Integer); }
  SV konst(Konst k);
  void put(const SV& v) { fields.push_back(v); }
  void put(long long v) { fields.push_back(number(v)); }
  void nibble(const SV& v);
  struct Read {
    int op;
    Form form;
  };
  std::vector<Read> reads;   // in the encoder's order
  std::vector<SV> fields;    // in the layout's order
  std::vector<int> nibbles;  // operands held to 0..15
  std::vector<int> konsts;   // the class constants read

 private:
  SV operand(Attr a, Form f);
  const Effective& e_;
};

// ---------------------------------------------------------------------------
// Bodies

// BaseAbi
py::object base_init(Args& a);
py::object base_iter(Args& a);
py::object base_bytes(Args& a);
py::object base_len(Args& a);
py::object base_get_reg_id(Args& a);
py::object base_get_real_value(Args& a);
py::object base_get_cache_addr(Args& a);
py::object base_get_abi_addr(Args& a);
py::object base_get_event_id(Args& a);
py::object base_raw(Args& a);
py::object gtsi_bytes(Args& a);
py::object gtg_bytes(Args& a);

// Abi
py::object abi_new(Args& a);
py::object abi_add_header(Args& a);
py::object abi_compile(Args& a);
py::object abi_parse(Args& a);

}  // namespace asmb
