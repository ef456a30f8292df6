// The docstrings of the instruction classes, rendered from their rows.
//
// An instruction's docstring is what its row makes of it: the operand form
// from its `_init` parameters (the text BaseAbi.__init__ prints for a line
// with too few operands), and the operands' forms, ranges and places from its
// encoder, run once on symbols in the documenting context (`DocCtx`): each
// resolver the encoder calls names an operand's form, each value it puts is
// the expression of a field, and the field's code in the layout bounds what
// an operand may be.  Last come the IRs of velkdriver.orvane._ir that the
// row names as writing its lines, with what they write into the operands
// where the row says it.  BaseAbi's docstring says how to read the result.
#include "asm.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace asmb {

namespace {

// ---------------------------------------------------------------------------
// Numbers

const NV kInfinity = NV(1) << 100;  // beyond every bound a field sets

bool fits_long(NV v) { return v >= NV(LLONG_MIN) && v <= NV(LLONG_MAX); }

std::string decimal(NV v) {
  if (!fits_long(v)) throw std::logic_error("assembler docs: number out of range");
  return std::to_string(static_cast<long long>(v));
}

std::string hex(NV v, int digits = 1) {
  if (v < 0 || v > NV(ULLONG_MAX)) throw std::logic_error("assembler docs: constant out of range");
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// A constant as the docstrings write it: small ones in decimal, masks and
// opcodes in hexadecimal.
std::string constant_text(NV v) { return v >= 0 && v < 10 ? decimal(v) : hex(v); }

// ceil(x / 2**s) and floor(x / 2**s)
NV ceil_shift(NV x, int s) { return -((-x) >> s); }
NV floor_shift(NV x, int s) { return x >> s; }

std::uint64_t low_bits(int n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// m moved k bits left (negative: right), bits beyond a word dropped.
std::uint64_t moved(std::uint64_t m, int k) {
  if (k >= 64 || k <= -64) return 0;
  return k >= 0 ? m << k : m >> -k;
}

// ---------------------------------------------------------------------------
// Symbolic values

// The operand of an operator at `level`: in parentheses unless it is an
// atom, or the left operand of a chain of the same associative operator.
std::string operand_text(const SV& a, int level, bool left) {
  if (a.level == 0 || (left && a.level == level && level != 2)) return a.text;
  return "(" + a.text + ")";
}

bool pure(const SV& a) { return a.terms.empty(); }

// The text of a result: the constant it folds to when no name is shown.
SV folded(SV r) {
  if (pure(r) && !r.named) {
    r.text = constant_text(r.constant);
    r.level = 0;
    r.mask = -1;
  }
  return r;
}

}  // namespace

SV number(NV v) {
  SV r;
  r.constant = v;
  r.text = constant_text(v);
  return r;
}

SV operator&(const SV& a, NV mask) {
  SV r;
  r.level = 3;
  // (x & m1) & m2 is x & (m1 & m2).
  if (a.mask >= 0) {
    r.inner = a.inner;
    r.inner_level = a.inner_level;
    r.mask = a.mask & mask;
  } else {
    r.inner = a.text;
    r.inner_level = a.level;
    r.mask = mask;
  }
  SV inner;
  inner.text = r.inner;
  inner.level = r.inner_level;
  r.text = operand_text(inner, 3, true) + " & " + constant_text(r.mask);
  r.named = a.named;
  r.constant = a.constant & mask;
  const auto m = static_cast<std::uint64_t>(static_cast<unsigned long long>(mask));
  for (Term t : a.terms) {
    // The mask's bits at the operand's own bit positions.
    std::uint64_t at = moved(m, -t.shift);
    t.keep = t.whole ? at : (t.keep & at);
    t.whole = false;
    r.terms.push_back(t);
  }
  return folded(r);
}

SV operator+(const SV& a, const SV& b) {
  SV r;
  r.level = 1;
  r.text = operand_text(a, 1, true) + " + " + operand_text(b, 1, false);
  r.named = a.named || b.named;
  r.constant = a.constant + b.constant;
  r.terms = a.terms;
  r.terms.insert(r.terms.end(), b.terms.begin(), b.terms.end());
  return folded(r);
}

SV operator>>(const SV& a, int k) {
  SV r;
  r.level = 2;
  r.text = operand_text(a, 2, true) + " >> " + std::to_string(k);
  r.named = a.named;
  r.constant = a.constant >> k;
  for (Term t : a.terms) {
    t.shift -= k;
    // Bits that move below bit 0 are gone.
    if (!t.whole && t.shift < 0) t.keep &= ~low_bits(-t.shift);
    r.terms.push_back(t);
  }
  return folded(r);
}

SV shl(const SV& a, int k) {
  SV r;
  r.level = 2;
  r.text = operand_text(a, 2, true) + " << " + std::to_string(k);
  r.named = a.named;
  r.constant = a.constant * (NV(1) << k);
  for (Term t : a.terms) {
    t.shift += k;
    r.terms.push_back(t);
  }
  return folded(r);
}

SV DocCtx::operand(Attr a, Form f) {
  const InitDef& d = *e_.init;
  for (size_t p = 0; p < d.params.size(); ++p) {
    if (d.params[p].attr != a) continue;
    reads.push_back(Read{static_cast<int>(p), f});
    SV r;
    r.text = d.params[p].name;
    r.terms.push_back(Term{static_cast<int>(p), true, 0, 0});
    return r;
  }
  // An operand that this class's `_init` fixes: a constant shown by its name.
  for (const Fixed& x : d.fixed) {
    if (x.attr != a) continue;
    long long v;
    if (!parse_value(x.text, v)) throw std::logic_error("assembler docs: fixed operand");
    SV r = number(v);
    r.text = attr_text(a);
    r.named = true;
    return r;
  }
  throw std::logic_error(std::string("assembler docs: the encoder of ") + e_.row->name + " reads " +
                         attr_text(a) + ", which its _init does not store");
}

SV DocCtx::konst(Konst k) {
  if (!e_.has_konst[k])
    throw std::logic_error(std::string("assembler docs: ") + e_.row->name + " has no " + konst_text(k));
  konsts.push_back(k);
  SV r = number(e_.konst[k]);
  r.text = konst_text(k);
  r.named = true;
  return r;
}

void DocCtx::nibble(const SV& v) {
  for (const Term& t : v.terms)
    if (t.whole) nibbles.push_back(t.op);
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

constexpr size_t kWidth = 76;  // of the docstrings' prose

struct Field {
  char code;
  int word, low, bits;  // bits low .. low + bits - 1 of word `word`
  const SV* value;
};

int code_bytes(char code) {
  switch (code) {
    case 'i': case 'I': return 4;
    case 'H': return 2;
    case 'B': return 1;
  }
  throw std::logic_error("assembler docs: unknown field code");
}

const char* code_type(char code) {
  switch (code) {
    case 'i': return "int32";
    case 'I': return "uint32";
    case 'H': return "uint16";
    default: return "uint8";
  }
}

// The values a field of `code` holds.
void code_range(char code, NV& lo, NV& hi) {
  lo = code == 'i' ? -(NV(1) << 31) : NV(0);
  hi = (NV(1) << (code == 'i' ? 31 : 8 * code_bytes(code))) - 1;
}

// Where each field lands: the packers write the layout little-endian from
// byte 0 up, or, for the two big-endian packers, write each 8-byte word
// big-endian and reverse it, so that a word's first field ends at byte 7.
std::vector<Field> place(const Effective& e, const std::vector<SV>& values) {
  const int reps = e.pack == Pack::Gtsi ? 1 : e.count;
  std::vector<Field> out;
  int offset = 0;
  for (int r = 0; r < reps; ++r) {
    for (char code : e.fmt) {
      const int size = code_bytes(code);
      const int in_word = offset % 8;
      const int byte = e.pack == Pack::Little ? in_word : 8 - in_word - size;
      out.push_back(Field{code, offset / 8, 8 * byte, 8 * size, nullptr});
      offset += size;
    }
  }
  if (out.size() != values.size() || offset != 8 * e.count)
    throw std::logic_error(std::string("assembler docs: the layout of ") + e.row->name +
                           " does not match its encoder");
  for (size_t i = 0; i < out.size(); ++i) out[i].value = &values[i];
  return out;
}

// What a field shows: its expression, and the value of a named constant.
std::string field_text(const Field& f) {
  const SV& v = *f.value;
  if (!pure(v)) return v.text;
  const bool opcode = f.low == 56;
  const std::string value = opcode ? hex(v.constant, 2) : constant_text(v.constant);
  return v.named ? v.text + " = " + value : value;
}

// An opcode byte as the summary names it: "0x08 (op_id)".
std::string opcode_text(const Field& f) {
  const SV& v = *f.value;
  if (!pure(v)) return v.text;
  return hex(v.constant, 2) + (v.named ? " (" + v.text + ")" : "");
}

// Runs of set bits: "0-9", "16-48", "0-7, 12".
std::string runs_text(const std::vector<bool>& bits, int from = 0) {
  std::string s;
  const int n = static_cast<int>(bits.size());
  for (int b = 0; b < n; ++b) {
    if (!bits[b] || (b > 0 && bits[b - 1])) continue;
    int e = b;
    while (e + 1 < n && bits[e + 1]) ++e;
    s += (s.empty() ? "" : ", ") + std::to_string(from + b);
    if (e > b) s += "-" + std::to_string(from + e);
  }
  return s;
}

// "low 4 bits used", "bit 0 used", "bits 8-15 used".
std::string kept_text(std::uint64_t keep) {
  if (keep == 0) return "not encoded";
  int top = 63;
  while (!(keep >> top & 1)) --top;
  if (keep == low_bits(top + 1) && top > 0) return "low " + std::to_string(top + 1) + " bits used";
  std::vector<bool> bits(64);
  for (int b = 0; b < 64; ++b) bits[b] = keep >> b & 1;
  const bool one = (keep & (keep - 1)) == 0;
  return (one ? "bit " : "bits ") + runs_text(bits) + " used";
}

int bit_length(NV v) {
  int n = 0;
  while (v > 0) {
    v = v >> 1;
    ++n;
  }
  return n;
}

const char* form_text(DocCtx::Form f) {
  switch (f) {
    case DocCtx::Form::Register: return "register";
    case DocCtx::Form::Value: return "value";
    case DocCtx::Form::Event: return "event expression";
    case DocCtx::Form::Cache: return "cache address";
    case DocCtx::Form::Address: return "jump address";
    case DocCtx::Form::Integer: return "decimal integer";
  }
  return "";
}

// What operand `op` is: its form, the values it may take and the bits of
// the words it lands in.
std::string operand_line(const Effective& e, const DocCtx& c, const std::vector<Field>& fields, int op) {
  const Param& p = e.init->params[static_cast<size_t>(op)];
  const DocCtx::Read* read = nullptr;
  for (const auto& r : c.reads)
    if (r.op == op) read = &r;
  if (!read) return "not encoded";
  const DocCtx::Form form = read->form;

  // The bounds that the fields it reaches whole set on it; the bits kept
  // where a field masks it.
  NV lo = -kInfinity, hi = kInfinity;
  bool bounded = false;
  std::uint64_t keep = 0;
  for (const Field& f : fields) {
    for (const Term& t : f.value->terms) {
      if (t.op != op) continue;
      if (!t.whole) {
        keep |= t.keep;
        continue;
      }
      NV flo, fhi;
      code_range(f.code, flo, fhi);
      NV tlo, thi;
      if (t.shift >= 0) {
        tlo = ceil_shift(flo, t.shift);
        thi = floor_shift(fhi, t.shift);
      } else {
        const NV unit = NV(1) << -t.shift;
        tlo = flo * unit;
        thi = fhi * unit + unit - 1;
      }
      lo = std::max(lo, tlo);
      hi = std::min(hi, thi);
      bounded = true;
    }
  }
  // What the form itself gives.
  NV natural_lo = -kInfinity, natural_hi = kInfinity;
  if (form == DocCtx::Form::Register) natural_lo = 0, natural_hi = 23;
  if (form == DocCtx::Form::Event) natural_lo = 0, natural_hi = 0xFFFF;
  if (form == DocCtx::Form::Address) natural_lo = 0;
  if (std::find(c.nibbles.begin(), c.nibbles.end(), op) != c.nibbles.end()) natural_lo = 0, natural_hi = 15;
  lo = std::max(lo, natural_lo);
  hi = std::min(hi, natural_hi);

  std::string s = form_text(form);
  if (form == DocCtx::Form::Register) {
    if (lo > 0 || hi < 23) s += " numbered " + decimal(lo) + "-" + decimal(hi);
    if (lo <= 0 && hi == 15) s += " (not %A8-%A15)";
    if (p.tr == Tr::Upper) s += ", in any letter case";
  } else if (form == DocCtx::Form::Event && lo <= 0 && hi >= 0xFFFF) {
    s += ", its 16-bit mask";
  } else if (bounded) {
    s += std::string(", ") + (form == DocCtx::Form::Address ? "word address " : "") + decimal(lo) + " to " +
         decimal(hi);
  } else {
    s += ", " + kept_text(keep);
  }

  // The bits it lands in, word by word: a whole term fills its field from
  // its shift up as far as its largest value reaches (all of it for a
  // signed one), a masked term the bits it keeps.
  std::vector<std::vector<bool>> at(static_cast<size_t>(e.count), std::vector<bool>(64));
  for (const Field& f : fields) {
    for (const Term& t : f.value->terms) {
      if (t.op != op) continue;
      for (int b = 0; b < f.bits; ++b) {
        bool set;
        if (t.whole) {
          const int from = std::max(t.shift, 0);
          const int span = lo < 0 ? f.bits : std::max(bit_length(hi) + t.shift, 0);
          set = b >= from && b < span;
        } else {
          const int src = b - t.shift;  // the operand's bit that lands here
          set = src >= 0 && src < 64 && (t.keep >> src & 1);
        }
        if (set) at[static_cast<size_t>(f.word)][static_cast<size_t>(f.low + b)] = true;
      }
    }
  }
  std::string places;
  for (int w = 0; w < e.count; ++w) {
    const std::string runs = runs_text(at[static_cast<size_t>(w)]);
    if (runs.empty()) continue;
    if (!places.empty()) places += "; ";
    if (e.count > 1) places += "word " + std::to_string(w + 1) + " ";
    places += (runs.find_first_of(",-") == std::string::npos ? "bit " : "bits ") + runs;
  }
  if (!places.empty()) s += ": " + places;
  return s;
}

std::string count_word(size_t n) {
  static const char* const names[] = {"no", "one", "two", "three", "four", "five", "six", "seven", "eight"};
  return n < sizeof names / sizeof *names ? names[n] : std::to_string(n);
}

std::string count_text(int n, const char* thing) {
  return count_word(static_cast<size_t>(n)) + " " + thing + (n == 1 ? "" : "s");
}

// "a", "a and b", "a, b and c".
std::string listing(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i)
    s += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return s;
}

const Row* row_named(const char* name) {
  for (const Row& r : rows())
    if (std::strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

// The row whose encoder the class uses: itself or its nearest base with one.
const Row* encoder_row(const Row& row, const Encoder* enc) {
  for (const Row* r = &row; r; r = r->base ? row_named(r->base) : nullptr)
    if (r->enc == enc) return r;
  return nullptr;
}

// `text` as lines of at most kWidth characters, broken at blanks, the
// first line starting `first` characters in; continuation lines indented by
// `indent` blanks.
std::string wrap(const std::string& text, size_t indent = 0, size_t first = 0) {
  std::string out, line;
  size_t gap = 0;  // the blanks after the last word of `line` (two after a sentence)
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    size_t next = end;
    while (next < text.size() && text[next] == ' ') ++next;
    const std::string word = text.substr(pos, end - pos);
    const size_t taken = out.empty() ? first : 0;
    if (line.empty() || taken + line.size() + gap + word.size() <= kWidth) {
      line += std::string(line.empty() ? 0 : gap, ' ') + word;
    } else {
      out += line + "\n";
      line = std::string(indent, ' ') + word;
    }
    gap = std::min<size_t>(next - end, 2);
    pos = next;
  }
  return out + line;
}

// A field line; an expression too long for one line continues below itself,
// broken at the "+" between its top-level terms.
std::string field_line(const Field& f) {
  char head[40];
  std::snprintf(head, sizeof head, "  bits %2d-%2d  %-6s  ", f.low, f.low + f.bits - 1, code_type(f.code));
  const std::string text = field_text(f);
  const size_t indent = std::strlen(head);
  if (indent + text.size() <= kWidth + 3) return head + text + "\n";
  std::string out = head, line;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '(') ++depth;
    if (i < text.size() && text[i] == ')') --depth;
    const bool cut = i == text.size() || (depth == 0 && text.compare(i, 3, " + ") == 0);
    if (!cut) continue;
    const std::string piece = text.substr(start, i - start);
    if (!line.empty() && indent + line.size() + piece.size() > kWidth + 3) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += piece;
    start = i;
  }
  return out + line + "\n";
}

// A line of text about operand `p`, its name in a column as wide as the
// longest operand name.
std::string operand_entry(const InitDef& init, size_t p, const std::string& text) {
  size_t width = 0;
  for (const Param& q : init.params) width = std::max(width, std::strlen(q.name));
  const std::string name = init.params[p].name;
  const std::string head = "  " + name + std::string(width - name.size() + 2, ' ');
  return head + wrap(text, head.size(), head.size()) + "\n";
}

// The IRs that write the row's lines, and what they write into each operand
// where the row says so.
std::string writers_text(const Row& row, const InitDef& init) {
  std::string out;
  for (const Writer& w : row.writers) {
    std::vector<std::string> names;
    for (const char* ir : w.irs) names.push_back(std::string("velkdriver.orvane._ir.") + ir);
    const bool one = names.size() == 1;
    std::string head = "Written by " + listing(names);
    if (!w.slots.empty())
      head += std::string(one ? " (details in its help())" : " (details in their help())") + ":";
    else if (!init.params.empty())
      head += std::string(one ? "; its help() says what it writes" : "; their help() says what they write") +
              " into the operands.";
    else
      head += ".";
    out += "\n" + wrap(head) + "\n";
    if (w.slots.empty()) continue;
    if (w.slots.size() != init.params.size())
      throw std::logic_error(std::string("assembler docs: ") + row.name + " describes " +
                             std::to_string(w.slots.size()) + " operands of " + w.irs[0]);
    for (size_t p = 0; p < w.slots.size(); ++p) {
      if (std::strcmp(w.slots[p].operand, init.params[p].name) != 0)
        throw std::logic_error(std::string("assembler docs: ") + row.name + " has no operand " +
                               w.slots[p].operand + " in that place");
      out += operand_entry(init, p, w.slots[p].text);
    }
  }
  return out;
}

}  // namespace

std::string render_doc(const Row& row) {
  const Effective e = effective(row);
  const InitDef& init = *e.init;
  const size_t n = init.params.size();
  const std::string mnemonic = row.mnemonic;
  std::string out = usage_form(row.mnemonic, init) + "\n\n";

  if (init.kind == InitKind::Refuse) {
    std::string s = "Registered, but never assembles: ";
    if (n == 0)
      s += "every \"" + mnemonic + "\" line fails with RuntimeError (\"No active exception to reraise\") "
           "while the line is read, whatever its operands.";
    else
      s += std::string("a line with ") + (n == 1 ? "its operand" : "its operands") +
           " fails with RuntimeError (\"No active exception to reraise\") while the line is read; with "
           "fewer, AsmSyntaxError shows the form above.";
    s += "  Its abi_count is " + std::to_string(e.count) + ".";
    out += wrap(s) + "\n" + writers_text(row, init);
    out.pop_back();  // the last line's end
    return out;
  }

  DocCtx c(e);
  e.enc->doc(c);
  for (int z = 0; z < e.zero_fields; ++z) c.put(0);
  const std::vector<Field> fields = place(e, c.fields);

  // The summary: words, opcode bytes, operands, a shared encoder and the
  // class constants it does not read.
  std::string s = "Assembles to " + count_text(e.count, "64-bit word");
  if (e.extender) {
    s += ": the \"" + std::string(row_named(e.extender->base)->mnemonic) + "\" word, then " +
         count_text(e.count - 1, "word") + " of 0.";
  } else {
    std::vector<std::string> opcodes;
    for (const Field& f : fields)
      if (f.low == 56) opcodes.push_back(opcode_text(f));
    s += (opcodes.size() == 1 ? ", opcode byte " : ", opcode bytes ") + listing(opcodes) + ".";
  }
  if (n == 0) s += "  It takes no operands; any written are ignored.";
  else s += "  Operands after the first" + std::string(n == 1 ? "" : " " + count_word(n)) + " are ignored.";
  const Row* owner = encoder_row(row, e.enc);
  if (owner && owner != &row && !e.extender) {
    std::vector<std::string> own;
    for (int k = 0; k < kKonstCount; ++k)
      if (row.konst[k] >= 0) own.push_back(konst_text(static_cast<Konst>(k)));
    s += "  Encoded as \"" + std::string(owner->mnemonic) + "\" (" + owner->name + ")";
    if (!own.empty()) s += " with its own " + own[0] + (own.size() > 1 ? " and " + own[1] : "");
    s += ".";
  }
  for (int k = 0; k < kKonstCount; ++k) {
    if (!e.has_konst[k] || std::find(c.konsts.begin(), c.konsts.end(), k) != c.konsts.end()) continue;
    s += std::string("  Its ") + konst_text(static_cast<Konst>(k)) + " (" + decimal(e.konst[k]) +
         ") takes no part in the words.";
  }
  out += wrap(s) + "\n";

  if (n) {
    out += "\nOperands:\n";
    for (size_t p = 0; p < n; ++p) out += operand_entry(init, p, operand_line(e, c, fields, static_cast<int>(p)));
  }
  if (!init.fixed.empty()) {
    std::string f = "Fixed by this class:";
    for (size_t i = 0; i < init.fixed.size(); ++i)
      f += std::string(i ? ", " : " ") + attr_text(init.fixed[i].attr) + " = " + init.fixed[i].text;
    out += wrap(f + ".") + "\n";
  }

  // The words: field by field from bit 0 up, or whole for a word of
  // constants only.
  for (int w = 0; w < e.count; ++w) {
    std::vector<const Field*> in;
    for (const Field& f : fields)
      if (f.word == w) in.push_back(&f);
    std::sort(in.begin(), in.end(), [](const Field* a, const Field* b) { return a->low < b->low; });
    bool constant = true;
    NV word = 0;
    for (const Field* f : in) {
      if (!pure(*f->value)) constant = false;
      else word = word | ((f->value->constant & ((NV(1) << f->bits) - 1)) << f->low);
    }
    out += "\nWord";
    if (e.count > 1) out += " " + std::to_string(w + 1);
    if (constant) {
      out += ": always " + hex(word, 16) + "\n";
      continue;
    }
    out += " layout:\n";
    for (const Field* f : in) out += field_line(*f);
  }
  out += writers_text(row, init);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace asmb
