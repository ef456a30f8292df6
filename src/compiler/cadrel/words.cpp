// Word packing: the 32-byte drive command word, the 16-byte probe command
// word, the frequency and phase words, and every kind's items.
//
// Each kind's rule is written once, as a template over a reader (as the
// program assembler's encoders are):
// - `PyItems`, the Python-level `_pack_cmd` and the capture's `__bytes__`:
//   the attribute protocol, hooks called through the instance, the
//   interpreter's arithmetic on any number type, every error;
// - `NatItems`, what assemble() runs on the module's own unmodified records:
//   the same attributes, read through the generic attribute lookup, with
//   exact ints and floats computed natively and the words written straight
//   into the image.  Anything else (another number type, a value outside its
//   field, an error to raise) declines, and the record is packed through the
//   protocol, which gives the exact bytes or the exact error.
#include "cadrel.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace cadrel {

using velk::getattr;
using velk::steal;

namespace {

constexpr double kTwo32 = static_cast<double>(instrument::kWordScale);
constexpr double kPi = 3.14159265358979323846;
constexpr double kProbeStep = instrument::kProbeStep;  // the probe commands' own fixed step
constexpr long kDriveAmplitude = 32768;               // a play's amplitude 1.0 in its drive word

// ---------------------------------------------------------------------------
// The packer's rules

struct FieldLayout {
  unsigned offset, width;
};
constexpr FieldLayout kDriveFields[9] = {{0, 1},  {1, 1},  {2, 4},  {6, 4}, {10, 2},
                                       {12, 2}, {14, 2}, {16, 4}, {20, 4}};

[[noreturn]] void pack_error(const std::string& message) { velk::raise(struct_error(), message); }

std::uint32_t field_max(unsigned width) {
  return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

// One item with struct's integer rules: an int or an object with __index__,
// within the field's unsigned range.
std::uint32_t field_value(PyObject* v, unsigned width) {
  py::object index;
  if (!PyLong_Check(v)) {
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    if (!nb || !nb->nb_index) pack_error("required argument is not an integer");
    index = steal(PyNumber_Index(v));
    v = index.ptr();
  }
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) velk::throw_error();
  std::uint32_t max = field_max(width);
  if (overflow || x < 0 || static_cast<unsigned long long>(x) > max) {
    const char* name = width == 1 ? "ubyte" : width == 2 ? "ushort" : "'I'";
    pack_error(std::string(name) + " format requires 0 <= number <= " + std::to_string(max));
  }
  return static_cast<std::uint32_t>(x);
}

void put(std::uint8_t* out, std::uint32_t v, unsigned width) {
  if (width == 1) {
    out[0] = static_cast<std::uint8_t>(v);
  } else if (width == 2) {
    std::uint16_t h = static_cast<std::uint16_t>(v);
    std::memcpy(out, &h, 2);
  } else {
    std::memcpy(out, &v, 4);
  }
}

// Item i of a word, at its place (the value fits its field).
void put_drive_item(std::uint8_t* word, int i, std::uint32_t v) {
  put(word + kDriveFields[i].offset, v, kDriveFields[i].width);
}
void put_probe_item(std::uint8_t* word, int i, std::uint32_t v) { put(word + 14 - 2 * i, v, 2); }

void write_drive(std::uint8_t* out, const std::uint32_t items[9]) {
  std::uint8_t word[kDriveWordSize] = {};
  for (int i = 0; i < 9; ++i) put_drive_item(word, i, items[i]);
  std::memcpy(out, word, kDriveWordSize);
}

// Item k lands in bytes 14 - 2k and 15 - 2k: the list is stored reversed.
void write_probe(std::uint8_t* out, const std::uint32_t items[8]) {
  for (int k = 0; k < 8; ++k) put_probe_item(out, k, items[k]);
}

// The items of a list, held while they are converted (a conversion may run
// Python code that changes the list).
std::vector<py::object> snapshot(py::handle list, const char* argname, Py_ssize_t expected,
                                 Py_ssize_t shown_extra) {
  velk::require_type(list, &PyList_Type, argname);
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  if (n != expected)
    pack_error("pack expected " + std::to_string(expected + shown_extra) +
               " items for packing (got " + std::to_string(n + shown_extra) + ")");
  std::vector<py::object> items;
  items.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i)
    items.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i)));
  return items;
}

// ---------------------------------------------------------------------------
// Numbers

// An exact float, or an exact int that a double holds exactly.
bool plain_number(PyObject* v, double& out) {
  if (PyFloat_CheckExact(v)) {
    out = PyFloat_AS_DOUBLE(v);
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || x > (1LL << 53) || x < -(1LL << 53)) return false;
    out = static_cast<double>(x);
    return true;
  }
  return false;
}

// An exact int within [0, max].
bool plain_uint(PyObject* v, std::uint32_t max, std::uint32_t& out) {
  if (!PyLong_CheckExact(v)) return false;
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow || x < 0 || static_cast<unsigned long long>(x) > max) return false;
  out = static_cast<std::uint32_t>(x);
  return true;
}

// a / b as the interpreter divides, as a double.
double true_div(py::handle a, py::handle b) {
  double x, y;
  if (plain_number(a.ptr(), x) && plain_number(b.ptr(), y) && y != 0) return x / y;
  return velk::to_double(steal(PyNumber_TrueDivide(a.ptr(), b.ptr())));
}

// round() of a double, as an int object (the interpreter's errors for
// infinities and NaN).
py::object round_obj(double x) { return velk::round_half_even(py::float_(x)); }

// A whole number reduced modulo 2**32 (a full turn is 0).
std::uint32_t wrap32(double whole) {
  if (whole > -9.2e18 && whole < 9.2e18)  // two's complement keeps the residue
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(whole)));
  double m = std::fmod(whole, kTwo32);
  if (m < 0) m += kTwo32;
  return static_cast<std::uint32_t>(m);
}

// The frequency word: freq / rate in units of 2**-32, halves to even.
bool freq_word(double freq, double rate, std::uint32_t& out) {
  double x = freq / rate * kTwo32;
  if (!std::isfinite(x)) return false;
  out = wrap32(std::nearbyint(x));
  return true;
}

// The phase word: the phase as a fraction of a turn in [0, 1), in units of 2**-32.
// fmod(fmod(turns, 1) + 1, 1): both remainders are exact, so for a finite
// value this is the same as the truncations below.
double turn_fraction(double turns) {
  if (!std::isfinite(turns)) return std::fmod(std::fmod(turns, 1.0) + 1.0, 1.0);
  double shifted = (turns - std::trunc(turns)) + 1.0;
  return shifted >= 1.0 ? shifted - 1.0 : shifted;
}
bool phase_word_native(double phase, std::uint32_t& out) {
  if (!std::isfinite(phase)) return false;
  out = wrap32(std::nearbyint(turn_fraction(phase / kPi / 2) * kTwo32));
  return true;
}

py::object uint32_scalar(std::uint32_t v) {
  static PyObject* const uint32 = PyObject_GetAttrString(numpy(), "uint32");
  return velk::call(uint32, {py::int_(v)});
}

// A word from a scaled value: the round() errors for a value that is not
// finite, else reduced modulo 2**32.
py::object word_object(double x) {
  if (!std::isfinite(x)) round_obj(x);  // raises
  return uint32_scalar(wrap32(std::nearbyint(x)));
}

// ---------------------------------------------------------------------------
// Item helpers of the protocol path

py::object attr(py::handle self, PyObject* name) { return getattr(self, name); }

py::object mul_add(py::handle v, long mul, long add) {
  long long x;
  int overflow = 0;
  if (PyLong_CheckExact(v.ptr()) && (x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow), !overflow) &&
      x < (1LL << 56) && x > -(1LL << 56))
    return velk::int_from(x * mul + add);
  py::object r = steal(PyNumber_Multiply(v.ptr(), py::int_(mul).ptr()));
  return steal(PyNumber_Add(r.ptr(), py::int_(add).ptr()));
}

// The opcode of a kind with a type2head table; AssemblyError naming the
// table's keys when the type word has no entry.
py::object head_of(py::handle self, py::handle key) {
  py::object table = attr(self, VELK_STR("type2head"));
  py::object head = velk::item_optional(table, key);
  if (head) return head;
  py::object keys = velk::call_method(table, VELK_STR("keys"));
  assembly_error(class_name(self) + ".type can only be one of " + velk::fstr(steal(PyObject_Str(keys.ptr()))));
}

// round(float(width) / (play_zero_step / OUTSrate)), and that step.
py::object zero_count(py::handle width_obj, double& step) {
  double width = velk::to_double(steal(PyNumber_Float(width_obj.ptr())));
  step = true_div(CONFIG("play_zero_step"), CONFIG("OUTSrate"));
  if (step == 0) velk::raise(PyExc_ZeroDivisionError, "float division by zero");
  return round_obj(width / step);
}

// ---------------------------------------------------------------------------
// Readers

// The Python-level reader: items as Python objects.
class PyItems {
 public:
  using V = py::object;
  explicit PyItems(py::handle self) : self_(self) {}

  V attr(Attr a) { return getattr(self_, attr_name(a)); }
  void put(long v) { append(steal(PyLong_FromLong(v))); }
  void put(const V& v) { append(v); }
  void zeros(int n) {
    for (int i = 0; i < n; ++i) put(0);
  }
  V frame(const V& idx, long sub) { return mul_add(idx, 4, sub); }
  V freq(const V& f) { return velk::call_method(self_, VELK_STR("frequency_normalization32"), {f}); }
  V phase(const V& p) { return velk::call_method(self_, VELK_STR("phase_normalization32"), {p}); }
  V lower(const V& s) { return velk::call_method(s, VELK_STR("lower")); }
  V head(const V& key) { return head_of(self_, key); }
  // A judge value outside 0..65535 would spill into the mask bits: refused.
  void check_judge(const V& value) {
    PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
    if (!PyLong_Check(value.ptr()) && !(nb && nb->nb_index)) return;
    py::object index = steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || v < 0 || v > 0xFFFF)
      assembly_error(class_name(self_) + ".value can only be between 0 and 65535, not " + velk::fstr(value));
  }
  V judge(const V& mask, const V& value) {
    py::object shifted = steal(PyNumber_Lshift(mask.ptr(), py::int_(16).ptr()));
    return steal(PyNumber_Or(shifted.ptr(), value.ptr()));
  }
  V zero_count(const V& width) {
    double step;
    return ::cadrel::zero_count(width, step);
  }
  V probe_steps(const V& delay) {
    double d = velk::to_double(steal(PyNumber_Float(delay.ptr())));
    return round_obj(d / kProbeStep);
  }
  V flag(const V& table, PyObject* key) { return steal(PyObject_GetItem(table.ptr(), key)); }
  // The envelope's first block and its length in blocks of envelope_step.
  void blocks(const V& sl, V& first, V& count) {
    py::object step = CONFIG("envelope_step");
    py::object start = getattr(sl, VELK_STR("start"));
    py::object stop = getattr(sl, VELK_STR("stop"));
    first = velk::to_int(steal(PyNumber_TrueDivide(start.ptr(), step.ptr())));
    py::object span = steal(PyNumber_Subtract(stop.ptr(), start.ptr()));
    count = velk::to_int(steal(PyNumber_TrueDivide(span.ptr(), step.ptr())));
  }
  V amplitude(const V& amp) {
    return velk::to_int(steal(PyNumber_Multiply(amp.ptr(), py::int_(kDriveAmplitude).ptr())));
  }

  // Capture words.
  void check_capture(const V& width) {
    py::object widest = CONFIG("max_capture_width");
    int over = PyObject_RichCompareBool(width.ptr(), widest.ptr(), Py_GT);
    if (over < 0) velk::throw_error();
    if (over)
      assembly_error("Wide range " + velk::fstr(widest) + " when " + velk::fstr(width) +
                     " exceeds the maximum capture");
  }
  V capture_steps(const V& seconds) {
    return velk::round_half_even(steal(PyNumber_TrueDivide(seconds.ptr(), CONFIG("capture_step").ptr())));
  }
  bool positive(const V& v) {
    int r = PyObject_RichCompareBool(v.ptr(), VELK_INT(0).ptr(), Py_GT);
    if (r < 0) velk::throw_error();
    return r != 0;
  }
  V minus(const V& a, const V& b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
  V zero() { return VELK_INT(0); }
  // One probe capture word [2, flag, 0, 0, 0, width, 0, steps].
  void word(const V& flag, const V& width, const V& steps) {
    py::object z = VELK_INT(0);
    words_.push_back(make_list({VELK_INT(2), flag, z, z, z, width, z, steps}));
  }

  py::list items() { return std::move(items_); }
  // The capture's words, packed with the instance's list2bytes.
  py::bytes packed_words() {
    py::object pack = getattr(self_, VELK_STR("list2bytes"));
    std::string out;
    for (auto& w : words_) {
      py::object b = velk::call(pack, {w});
      char* p;
      Py_ssize_t n;
      if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) < 0) velk::throw_error();
      out.append(p, static_cast<std::size_t>(n));
    }
    return py::bytes(out);
  }

 private:
  static py::list make_list(std::initializer_list<py::handle> items) {
    py::list l(items.size());
    Py_ssize_t i = 0;
    for (auto h : items) PyList_SET_ITEM(l.ptr(), i++, Py_NewRef(h.ptr()));
    return l;
  }
  void append(py::handle v) {
    if (PyList_Append(items_.ptr(), v.ptr()) < 0) velk::throw_error();
  }
  py::handle self_;
  py::list items_;
  std::vector<py::list> words_;
};

// The native reader: declines (throws Decline) whatever it does not compute
// exactly as the protocol path would.  It calls no Python code, so the
// values it reads, borrowed from the record's dict, stay valid.
struct Decline {};

class NatItems {
 public:
  using V = PyObject*;  // borrowed from the record's dict, which the record keeps
  // The word is written straight into out, cleared first (zeros() leaves
  // its items as they are).
  NatItems(PyObject* const* vals, const PackConfig& cfg, const Natives& nat, bool probe, std::uint8_t* out)
      : vals_(vals), cfg_(cfg), nat_(nat), probe_(probe), out_(out), count_(probe ? 8 : 9) {
    std::memset(out, 0, probe ? kProbeWordSize : kDriveWordSize);
  }

  // The instance's own value (the class is as built and the instance holds
  // exactly its kind's attributes, so this is what the protocol finds).
  V attr(Attr a) { return vals_[a]; }
  void put(std::uint32_t v) { store(v); }
  void put(int v) { store(static_cast<std::uint32_t>(v)); }
  void put(long v) { store(static_cast<std::uint32_t>(v)); }
  void put(V v) {
    std::uint32_t x;
    if (!plain_uint(v, 0xFFFFFFFFu, x)) throw Decline{};
    store(x);
  }
  void zeros(int n) {
    n_ += n;
    if (n_ > count_) throw Decline{};
  }
  std::uint32_t frame(V idx, std::uint32_t sub) {
    std::uint32_t i;
    if (!plain_uint(idx, 63, i)) throw Decline{};  // a larger number does not fit its byte
    return i * 4 + sub;
  }
  std::uint32_t freq(V f) {
    double x;
    std::uint32_t w;
    if (!cfg_.rate_ok || !plain_number(f, x) || !freq_word(x, cfg_.outs_rate, w)) throw Decline{};
    return w;
  }
  std::uint32_t phase(V p) {
    double x;
    std::uint32_t w;
    if (!plain_number(p, x) || !phase_word_native(x, w)) throw Decline{};
    return w;
  }
  // Only a type word already in lower-case ASCII (others take the protocol).
  V lower(V s) {
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) throw Decline{};
    const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(s));
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
      if (p[i] >= 'A' && p[i] <= 'Z') throw Decline{};
    return s;
  }
  V head(V key) { return item(attr(aType2head), key); }
  void check_judge(V value) {
    std::uint32_t v;
    if (!plain_uint(value, 0xFFFF, v)) throw Decline{};
  }
  std::uint32_t judge(V mask, V value) {
    std::uint32_t m, v;
    if (!plain_uint(mask, 0xFFFF, m) || !plain_uint(value, 0xFFFF, v)) throw Decline{};
    return (m << 16) | v;
  }
  std::uint32_t zero_count(V width) {
    std::uint32_t n;
    if (!cfg_.zero_ok || !plain_steps(seconds(width) / cfg_.zero_step, 0xFFFFFFFFu, n)) throw Decline{};
    return n;
  }
  std::uint32_t probe_steps(V delay) {
    std::uint32_t n;
    if (!plain_steps(seconds(delay) / kProbeStep, 0xFFFF, n)) throw Decline{};
    return n;
  }
  V flag(V table, PyObject* key) { return item(table, key); }
  void blocks(V sl, std::uint32_t& first, std::uint32_t& count) {
    if (!cfg_.step_ok || !PySlice_Check(sl)) throw Decline{};
    auto* s = reinterpret_cast<PySliceObject*>(sl);
    double start, stop;
    if (!PyLong_CheckExact(s->start) || !PyLong_CheckExact(s->stop) || !plain_number(s->start, start) ||
        !plain_number(s->stop, stop) || !plain_trunc(start / cfg_.envelope_step, 4294967295.0, first) ||
        !plain_trunc((stop - start) / cfg_.envelope_step, 4294967295.0, count))
      throw Decline{};
  }
  std::uint32_t amplitude(V amp) {
    double a;
    std::uint32_t w;
    if (!plain_number(amp, a) || !plain_trunc(a * kDriveAmplitude, 65535.0, w)) throw Decline{};
    return w;
  }

  // Capture words.
  void check_capture(V width) {
    double w;
    if (!cfg_.capture_ok || !plain_number(width, w) || !(w <= cfg_.max_capture)) throw Decline{};
  }
  double capture_steps(V seconds) {
    double x;
    if (!cfg_.capture_ok || !plain_number(seconds, x)) throw Decline{};
    double r = std::nearbyint(x / cfg_.capture_step);
    if (!std::isfinite(r)) throw Decline{};
    return r;
  }
  bool positive(double v) { return v > 0; }
  double minus(double a, double b) { return a - b; }
  double zero() { return 0; }
  void word(V flag, double width, double steps) {
    std::uint32_t f;
    if (!plain_uint(flag, 0xFFFF, f) || !(width >= 0 && width <= 0xFFFF) || !(steps >= 0 && steps <= 0xFFFF) ||
        written_ + kProbeWordSize > ImageSink::kMost)
      throw Decline{};
    const std::uint32_t w[8] = {2, f, 0, 0, 0, static_cast<std::uint32_t>(width), 0,
                                static_cast<std::uint32_t>(steps)};
    write_probe(out_ + written_, w);
    written_ += kProbeWordSize;
  }

  // The size in bytes of the word or words written.
  std::size_t finish() {
    if (written_) return written_;  // capture words
    if (n_ != count_) throw Decline{};
    return probe_ ? kProbeWordSize : kDriveWordSize;
  }

 private:
  // The next item, at its place in the word; one that does not fit its
  // field declines (the packer's error).
  void store(std::uint32_t v) {
    if (n_ >= count_) throw Decline{};
    if (probe_) {
      if (v > 0xFFFFu) throw Decline{};
      put_probe_item(out_, n_, v);
    } else {
      if (v > field_max(kDriveFields[n_].width)) throw Decline{};
      put_drive_item(out_, n_, v);
    }
    ++n_;
  }
  // table[key] of an exact dict whose keys are all exact strings (a lookup
  // could call a key's __eq__), the key found by identity or else by value.
  static V item(V table, PyObject* key) {
    if (!PyDict_CheckExact(table) || !PyUnicode_CheckExact(key)) throw Decline{};
    Py_ssize_t pos = 0;
    PyObject *k, *v, *found = nullptr;
    while (PyDict_Next(table, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k)) throw Decline{};
      if (k == key) found = v;
    }
    for (pos = 0; !found && PyDict_Next(table, &pos, &k, &v);)
      if (PyUnicode_Compare(k, key) == 0) found = v;
    if (!found) throw Decline{};
    return found;
  }
  // A delay field: a number, or one of the module's own holders whose value is one.
  double seconds(V v) {
    double x;
    if (plain_number(v, x)) return x;
    PyObject* held[kAttrCount];
    PyObject* dict;
    if (nat_.kind(v) != kQNumber || !(dict = record_dict(v)) || !read_record(dict, kQNumber, held) ||
        !plain_number(held[aValue], x))
      throw Decline{};
    return x;
  }
  static bool plain_steps(double x, std::uint32_t max, std::uint32_t& out) {
    if (!std::isfinite(x)) return false;
    double r = std::nearbyint(x);
    if (r < 0 || r > max) return false;
    out = static_cast<std::uint32_t>(r);
    return true;
  }
  // trunc(x) within [0, max]: a value that the numeric conversion truncates.
  static bool plain_trunc(double x, double max, std::uint32_t& out) {
    if (!std::isfinite(x)) return false;
    double t = std::trunc(x);
    if (t < 0 || t > max) return false;
    out = static_cast<std::uint32_t>(t);
    return true;
  }

  PyObject* const* vals_;
  const PackConfig& cfg_;
  const Natives& nat_;
  bool probe_;
  std::uint8_t* out_;
  int count_;  // items in a word
  int n_ = 0;  // items put
  std::size_t written_ = 0;  // bytes of capture words written
};

// ---------------------------------------------------------------------------
// Each kind's rule, once

template <class C>
void play_rule(C& c) {
  c.put(0x04);
  c.put(c.frame(c.attr(aFrameIdx), 0));
  typename C::V sl = c.attr(aEnvelopSlice);
  decltype(c.frame(sl, 0)) first, count;
  c.blocks(sl, first, count);
  c.put(first);
  c.put(count);
  c.put(c.amplitude(c.attr(aAmp)));
  c.zeros(2);
  c.put(c.freq(c.attr(aAttachFreq)));
  c.put(c.phase(c.attr(aAttachPhase)));
}

// The nine items of a drive kind, or the eight of a probe kind.
template <class C>
void items_of(Kind k, C& c) {
  switch (k) {
    case kProbeCommand:
    case kPWaitTrig:
      c.zeros(8);
      return;
    case kWaitTrig:
      c.put(0xF4);
      c.zeros(8);
      return;
    case kEnd:
      c.put(0xF8);
      c.zeros(8);
      return;
    case kFrame: {
      c.put(0x11);
      c.put(c.frame(c.attr(aFrameIdx), 0));
      c.put(c.freq(c.attr(aFreq)));
      c.zeros(6);
      return;
    }
    case kIncPhase: {
      c.put(0x21);
      c.put(c.frame(c.attr(aFrameIdx), 1));
      c.put(c.phase(c.attr(aPhase)));
      c.zeros(6);
      return;
    }
    case kJump:
      c.put(0x18);
      c.zeros(2);
      c.put(c.attr(aInsIdx));
      c.zeros(5);
      return;
    case kJumpWithReg: {
      c.put(0x28);
      c.put(c.attr(aReg));
      c.put(c.attr(aValue));
      c.put(c.attr(aInsIdx));
      c.zeros(5);
      return;
    }
    case kJumpWithJudge: {
      typename C::V value = c.attr(aValue);
      c.check_judge(value);
      auto word = c.judge(c.attr(aMask), value);
      c.put(0x28);
      c.put(16);
      c.put(word);
      c.put(c.attr(aInsIdx));
      c.zeros(5);
      return;
    }
    case kResetF: {
      typename C::V head = c.head(c.lower(c.attr(aType)));
      c.put(head);
      c.put(c.frame(c.attr(aFrameIdx), 0));
      c.zeros(7);
      return;
    }
    case kMov: {
      c.put(c.head(c.attr(aType)));
      c.put(c.attr(aReg));
      c.put(c.attr(aValue));
      c.zeros(6);
      return;
    }
    case kPlayZero:
      c.put(0x44);
      c.zeros(2);
      c.put(c.zero_count(c.attr(aWidth)));
      c.zeros(5);
      return;
    case kPlayWave:
      play_rule(c);
      return;
    case kPTrigDelay: {
      auto flag = c.flag(c.attr(aChFlag), VELK_STR("all"));
      auto steps = c.probe_steps(c.attr(aDelay));
      c.put(1);
      c.put(flag);
      c.zeros(5);
      c.put(steps);
      return;
    }
    case kPJump:
      c.put(3);
      c.zeros(2);
      c.put(c.attr(aInsIdx));
      c.zeros(4);
      return;
    default:  // the drive base and the plain wait: an all-zero word
      c.zeros(9);
      return;
  }
}

// A capture's probe words: one for both sides, or, with a probe delay of at
// least one step, the drive side, both sides, the acquisition side.
template <class C>
void capture_rule(C& c) {
  typename C::V width = c.attr(aWidth);
  c.check_capture(width);
  auto d = c.capture_steps(c.attr(aProbeDelay));
  auto w = c.capture_steps(width);
  typename C::V flags = c.attr(aChFlag);
  if (c.positive(d)) {
    auto rest = c.minus(w, d);
    c.word(c.flag(flags, VELK_STR("da")), c.zero(), d);
    c.word(c.flag(flags, VELK_STR("all")), w, rest);
    c.word(c.flag(flags, VELK_STR("ad")), w, d);
  } else {
    c.word(c.flag(flags, VELK_STR("all")), w, w);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Protocol path

py::bytes drive_word_bytes(py::handle list) {
  auto items = snapshot(list, "cmd", 9, 8);
  std::uint32_t values[9];
  for (int i = 0; i < 9; ++i) values[i] = field_value(items[i].ptr(), kDriveFields[i].width);
  char out[kDriveWordSize];
  write_drive(reinterpret_cast<std::uint8_t*>(out), values);
  return py::bytes(out, kDriveWordSize);
}

py::bytes probe_word_bytes(py::handle list) {
  auto items = snapshot(list, "cmd", 8, 0);
  std::uint32_t values[8];
  for (int k = 7; k >= 0; --k) values[k] = field_value(items[k].ptr(), 2);  // packed reversed
  char out[kProbeWordSize];
  write_probe(reinterpret_cast<std::uint8_t*>(out), values);
  return py::bytes(out, kProbeWordSize);
}

py::object frequency_word(py::handle freq) {
  return word_object(true_div(freq, CONFIG("OUTSrate")) * kTwo32);
}

py::object phase_word(py::handle phase) {
  static PyObject* const pi = PyFloat_FromDouble(kPi);
  double turns = true_div(phase, pi) / 2;
  return word_object(turn_fraction(turns) * kTwo32);
}

py::list pack_items(Kind k, py::handle self) {
  PyItems c(self);
  items_of(k, c);
  return c.items();
}

py::bytes capture_bytes(py::handle self) {
  PyItems c(self);
  capture_rule(c);
  return c.packed_words();
}

py::object play_overhead(py::handle self) {
  py::object sl = attr(self, VELK_STR("envelop_slice"));
  py::object span = steal(PyNumber_Subtract(attr(sl, VELK_STR("stop")).ptr(), attr(sl, VELK_STR("start")).ptr()));
  py::object samples = steal(PyNumber_TrueDivide(span.ptr(), py::int_(2).ptr()));
  return steal(PyNumber_TrueDivide(samples.ptr(), CONFIG("OUTSrate").ptr()));
}

py::object zero_overhead(py::handle self) {
  double step;
  py::object count = zero_count(attr(self, VELK_STR("width")), step);
  return steal(PyNumber_Multiply(count.ptr(), py::float_(step).ptr()));
}

py::object capture_length(py::handle self) {
  py::object q = steal(PyNumber_TrueDivide(attr(self, VELK_STR("width")).ptr(), CONFIG("capture_step").ptr()));
  return velk::round_half_even(q);
}

// ---------------------------------------------------------------------------
// Native path

void PackConfig::load() {
  stale = false;
  rate_ok = step_ok = zero_ok = capture_ok = false;
  // Only lookups that run no Python code: the packing keeps borrowed values
  // of records read ahead across this load.  Any other table leaves the
  // records that read it to the protocol, whose lookups run what they run
  // for each record, as the Python-level packing does.
  if (!quiet_config()) return;
  PyObject* table = module_global(VELK_STR("global_config"));
  auto get = [&](PyObject* key, double& out) {
    PyObject* v = PyDict_GetItemWithError(table, key);
    if (!v) {
      PyErr_Clear();
      return false;
    }
    return plain_number(v, out);
  };
  double zero_samples = 0;
  rate_ok = get(VELK_STR("OUTSrate"), outs_rate) && outs_rate != 0 && std::isfinite(outs_rate);
  step_ok = get(VELK_STR("envelope_step"), envelope_step) && envelope_step != 0;
  zero_ok = rate_ok && get(VELK_STR("play_zero_step"), zero_samples);
  if (zero_ok) {
    zero_step = zero_samples / outs_rate;
    zero_ok = zero_step != 0 && std::isfinite(zero_step);
  }
  capture_ok = get(VELK_STR("capture_step"), capture_step) && capture_step != 0 &&
               get(VELK_STR("max_capture_width"), max_capture);
}

std::size_t pack_native(int kind, PyObject* const* vals, const PackConfig& cfg, const Natives& nat,
                        std::uint8_t* out) {
  const Kind k = static_cast<Kind>(kind);
  // An envelope's bytes are its samples, and a delay holder has none: the
  // protocol gives them.
  if (k == kEnvelop || k == kQNumber) return 0;
  const bool probe = k == kProbeCommand || k == kPWaitTrig || k == kPTrigDelay || k == kPJump || k == kCapture;
  try {
    NatItems c(vals, cfg, nat, probe, out);
    if (k == kCapture) capture_rule(c);
    else items_of(k, c);
    return c.finish();
  } catch (Decline&) {
    return 0;
  }
}

}  // namespace cadrel
