// Word packing: the 32-byte drive command word, the 16-byte probe command
// word, the frequency and phase words, and every kind's items.
//
// Each kind's items exist twice over one set of numeric rules: as the
// Python-level `_pack_cmd` (attribute protocol, hooks called through the
// instance, any number type), and as `pack_native`, which assemble() uses for
// the module's own unmodified records: it reads the instance dict once,
// handles the common value types and declines everything else, so that the
// protocol path produces every error.
#include "cadrel.hpp"

#include <velk/dictversion.hpp>

#include <cmath>
#include <cstring>
#include <string>

namespace cadrel {

using velk::getattr;
using velk::steal;

namespace {

constexpr double kTwo32 = static_cast<double>(instrument::kWordScale);
constexpr double kProbeStep = instrument::kProbeStep;  // the probe commands' own fixed step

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

void write_drive(std::uint8_t* out, const std::uint32_t items[9]) {
  std::uint8_t word[kDriveWordSize] = {};
  for (int i = 0; i < 9; ++i) put(word + kDriveFields[i].offset, items[i], kDriveFields[i].width);
  std::memcpy(out, word, kDriveWordSize);
}

// Item k lands in bytes 14 - 2k and 15 - 2k: the list is stored reversed.
void write_probe(std::uint8_t* out, const std::uint32_t items[8]) {
  for (int k = 0; k < 8; ++k) put(out + 14 - 2 * k, items[k], 2);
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
  out = wrap32(std::nearbyint(turn_fraction(phase / M_PI / 2) * kTwo32));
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

py::list make_list(std::initializer_list<py::handle> items) {
  py::list l(items.size());
  Py_ssize_t i = 0;
  for (auto h : items) {
    Py_INCREF(h.ptr());
    PyList_SET_ITEM(l.ptr(), i++, h.ptr());
  }
  return l;
}

py::list zeros_list(Py_ssize_t n, long head = 0) {
  py::list l(n);
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(l.ptr(), i, PyLong_FromLong(i == 0 ? head : 0));
  return l;
}

// The opcode of a kind with a type2head table; AssemblyError naming the
// table's keys when the type word has no entry.
py::object head_of(py::handle self, py::handle key) {
  py::object table = attr(self, VELK_STR("type2head"));
  py::object head = velk::item_optional(table, key);
  if (head) return head;
  py::object keys = velk::call_method(table, VELK_STR("keys"));
  std::string cls = py::str(getattr(py::type::handle_of(self), VELK_STR("__name__")));
  assembly_error(cls + ".type can only be one of " + velk::fstr(steal(PyObject_Str(keys.ptr()))));
}

// Reads the judge value and mask: a value outside 0..65535 would spill into
// the mask bits, so it is refused.
py::object judge_word(py::handle self) {
  py::object value = attr(self, VELK_STR("value"));
  PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
  if (PyLong_Check(value.ptr()) || (nb && nb->nb_index)) {
    py::object index = steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || v < 0 || v > 0xFFFF) {
      std::string cls = py::str(getattr(py::type::handle_of(self), VELK_STR("__name__")));
      assembly_error(cls + ".value can only be between 0 and 65535, not " + velk::fstr(value));
    }
  }
  py::object mask = attr(self, VELK_STR("mask"));
  py::object shifted = steal(PyNumber_Lshift(mask.ptr(), py::int_(16).ptr()));
  return steal(PyNumber_Or(shifted.ptr(), value.ptr()));
}

// round(float(width) / (play_zero_step / OUTSrate)), and that step.
py::object zero_count(py::handle self, double& step) {
  double width = velk::to_double(steal(PyNumber_Float(attr(self, VELK_STR("width")).ptr())));
  step = true_div(CONFIG("play_zero_step"), CONFIG("OUTSrate"));
  if (step == 0) velk::raise(PyExc_ZeroDivisionError, "float division by zero");
  return round_obj(width / step);
}

py::object play_items(py::handle self) {
  py::object frame = mul_add(attr(self, VELK_STR("frame_idx")), 4, 0);
  py::object sl = attr(self, VELK_STR("envelop_slice"));
  py::object step = CONFIG("envelope_step");
  py::object start = attr(sl, VELK_STR("start"));
  py::object stop = attr(sl, VELK_STR("stop"));
  py::object first = velk::to_int(steal(PyNumber_TrueDivide(start.ptr(), step.ptr())));
  py::object span = steal(PyNumber_Subtract(stop.ptr(), start.ptr()));
  py::object blocks = velk::to_int(steal(PyNumber_TrueDivide(span.ptr(), step.ptr())));
  py::object amp = steal(PyNumber_Multiply(attr(self, VELK_STR("amp")).ptr(), py::int_(32768).ptr()));
  amp = velk::to_int(amp);
  py::object f = velk::call_method(self, VELK_STR("frequency_normalization32"),
                                   {attr(self, VELK_STR("attach_freq"))});
  py::object p = velk::call_method(self, VELK_STR("phase_normalization32"),
                                   {attr(self, VELK_STR("attach_phase"))});
  py::int_ z(0);
  return make_list({py::int_(0x04), frame, first, blocks, amp, z, z, f, p});
}

// One probe capture word [2, flag, 0, 0, 0, width, 0, steps].
py::list capture_word(py::handle flag, py::handle width, py::handle steps) {
  py::int_ z(0);
  return make_list({py::int_(2), flag, z, z, z, width, z, steps});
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
  static PyObject* const pi = PyFloat_FromDouble(M_PI);
  double turns = true_div(phase, pi) / 2;
  return word_object(turn_fraction(turns) * kTwo32);
}

py::list pack_items(Kind k, py::handle self) {
  py::int_ z(0);
  switch (k) {
    case kProbeCommand:
    case kPWaitTrig:
      return zeros_list(8);
    case kWaitTrig:
      return zeros_list(9, 0xF4);
    case kEnd:
      return zeros_list(9, 0xF8);
    case kFrame: {
      py::object frame = mul_add(attr(self, VELK_STR("frame_idx")), 4, 0);
      py::object f = velk::call_method(self, VELK_STR("frequency_normalization32"),
                                       {attr(self, VELK_STR("freq"))});
      return make_list({py::int_(0x11), frame, f, z, z, z, z, z, z});
    }
    case kIncPhase: {
      py::object frame = mul_add(attr(self, VELK_STR("frame_idx")), 4, 1);
      py::object p = velk::call_method(self, VELK_STR("phase_normalization32"),
                                       {attr(self, VELK_STR("phase"))});
      return make_list({py::int_(0x21), frame, p, z, z, z, z, z, z});
    }
    case kJump:
      return make_list({py::int_(0x18), z, z, attr(self, VELK_STR("ins_idx")), z, z, z, z, z});
    case kJumpWithReg:
      return make_list({py::int_(0x28), attr(self, VELK_STR("reg")), attr(self, VELK_STR("value")),
                        attr(self, VELK_STR("ins_idx")), z, z, z, z, z});
    case kJumpWithJudge: {
      py::object word = judge_word(self);
      return make_list({py::int_(0x28), py::int_(16), word, attr(self, VELK_STR("ins_idx")), z, z, z, z, z});
    }
    case kResetF: {
      py::object type = velk::call_method(attr(self, VELK_STR("type")), VELK_STR("lower"));
      py::object head = head_of(self, type);
      py::object frame = mul_add(attr(self, VELK_STR("frame_idx")), 4, 0);
      return make_list({head, frame, z, z, z, z, z, z, z});
    }
    case kMov: {
      py::object head = head_of(self, attr(self, VELK_STR("type")));
      return make_list({head, attr(self, VELK_STR("reg")), attr(self, VELK_STR("value")), z, z, z, z, z, z});
    }
    case kPlayZero: {
      double step;
      py::object count = zero_count(self, step);
      return make_list({py::int_(0x44), z, z, count, z, z, z, z, z});
    }
    case kPlayWave:
      return play_items(self);
    case kPTrigDelay: {
      py::object flag = velk::steal(PyObject_GetItem(attr(self, VELK_STR("ch_flag")).ptr(), VELK_STR("all")));
      double delay = velk::to_double(steal(PyNumber_Float(attr(self, VELK_STR("delay")).ptr())));
      return make_list({py::int_(1), flag, z, z, z, z, z, round_obj(delay / kProbeStep)});
    }
    case kPJump:
      return make_list({py::int_(3), z, z, attr(self, VELK_STR("ins_idx")), z, z, z, z});
    default:  // the drive base and the plain wait: an all-zero word
      return zeros_list(9);
  }
}

py::object play_overhead(py::handle self) {
  py::object sl = attr(self, VELK_STR("envelop_slice"));
  py::object span = steal(PyNumber_Subtract(attr(sl, VELK_STR("stop")).ptr(), attr(sl, VELK_STR("start")).ptr()));
  py::object samples = steal(PyNumber_TrueDivide(span.ptr(), py::int_(2).ptr()));
  return steal(PyNumber_TrueDivide(samples.ptr(), CONFIG("OUTSrate").ptr()));
}

py::object zero_overhead(py::handle self) {
  double step;
  py::object count = zero_count(self, step);
  return steal(PyNumber_Multiply(count.ptr(), py::float_(step).ptr()));
}

py::object capture_length(py::handle self) {
  py::object q = steal(PyNumber_TrueDivide(attr(self, VELK_STR("width")).ptr(), CONFIG("capture_step").ptr()));
  return velk::round_half_even(q);
}

py::bytes capture_bytes(py::handle self) {
  py::object width = attr(self, VELK_STR("width"));
  py::object widest = CONFIG("max_capture_width");
  int over = PyObject_RichCompareBool(width.ptr(), widest.ptr(), Py_GT);
  if (over < 0) velk::throw_error();
  if (over)
    assembly_error("Wide range " + velk::fstr(widest) + " when " + velk::fstr(width) +
                   " exceeds the maximum capture");
  py::object step = CONFIG("capture_step");
  py::object d = velk::round_half_even(
      steal(PyNumber_TrueDivide(attr(self, VELK_STR("probe_delay")).ptr(), step.ptr())));
  py::object w = velk::round_half_even(steal(PyNumber_TrueDivide(width.ptr(), step.ptr())));
  py::object flags = attr(self, VELK_STR("ch_flag"));
  auto flag = [&](PyObject* key) { return steal(PyObject_GetItem(flags.ptr(), key)); };
  int delayed = PyObject_RichCompareBool(d.ptr(), py::int_(0).ptr(), Py_GT);
  if (delayed < 0) velk::throw_error();
  std::vector<py::list> words;
  if (delayed) {
    py::object rest = steal(PyNumber_Subtract(w.ptr(), d.ptr()));
    words.push_back(capture_word(flag(VELK_STR("da")), py::int_(0), d));
    words.push_back(capture_word(flag(VELK_STR("all")), w, rest));
    words.push_back(capture_word(flag(VELK_STR("ad")), w, d));
  } else {
    words.push_back(capture_word(flag(VELK_STR("all")), w, w));
  }
  py::object pack = getattr(self, VELK_STR("list2bytes"));
  std::string out;
  for (auto& word : words) {
    py::object b = velk::call(pack, {word});
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) < 0) velk::throw_error();
    out.append(p, static_cast<std::size_t>(n));
  }
  return py::bytes(out);
}

// ---------------------------------------------------------------------------
// Native path

void PackConfig::load() {
  stale = false;
  rate_ok = step_ok = zero_ok = capture_ok = false;
  PyObject* table = module_global(VELK_STR("global_config"));
  if (!PyDict_CheckExact(table)) return;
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

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool PackConfig::same(const PackConfig& o) const {
  return rate_ok == o.rate_ok && step_ok == o.step_ok && zero_ok == o.zero_ok &&
         capture_ok == o.capture_ok && same_bits(outs_rate, o.outs_rate) &&
         same_bits(envelope_step, o.envelope_step) && same_bits(zero_step, o.zero_step) &&
         same_bits(capture_step, o.capture_step) && same_bits(max_capture, o.max_capture);
}

void PackReads::add(PyObject* holder, PyObject* dict) {
#if VELK_DICT_VERSIONS
  if (dict && n < kMost) {
    read[n++] = {holder, dict, velk::dict_version(dict)};
    return;
  }
#else
  (void)holder;
  (void)dict;
#endif
  complete = false;
}

void PackReads::table(PyObject* dict) { add(nullptr, dict); }

void PackReads::holder(PyObject* obj) {
#if VELK_DICT_VERSIONS
  add(obj, velk::instance_dict(obj));
#else
  add(obj, nullptr);
#endif
}

namespace {

bool frame_byte(PyObject* v, std::uint32_t sub, std::uint32_t& out) {
  std::uint32_t idx;
  if (!plain_uint(v, 63, idx)) return false;
  out = idx * 4 + sub;
  return true;
}

// A delay field: a number, or one of the module's own holders with a plain value.
bool delay_seconds(PyObject* v, const Natives& nat, PackReads* reads, double& out) {
  if (plain_number(v, out)) return true;
  if (nat.kind(v) != kQNumber) return false;
  if (reads) reads->holder(v);
  PyObject* held;
  return read_attrs(v, kind_attrs(kQNumber), &held) && plain_number(held, out);
}

// table[key] for an exact dict, without calling into Python for a missing key.
PyObject* table_item(PyObject* table, PyObject* key, PackReads* reads) {
  if (!PyDict_CheckExact(table)) return nullptr;
  if (reads) reads->table(table);
  PyObject* v = PyDict_GetItemWithError(table, key);
  if (!v) PyErr_Clear();
  return v;
}

bool plain_steps(double x, std::uint32_t max, std::uint32_t& out) {
  if (!std::isfinite(x)) return false;
  double r = std::nearbyint(x);
  if (r < 0 || r > max) return false;
  out = static_cast<std::uint32_t>(r);
  return true;
}

// trunc(x) within [0, max]: a value that the numeric conversion truncates.
bool plain_trunc(double x, double max, std::uint32_t& out) {
  if (!std::isfinite(x)) return false;
  double t = std::trunc(x);
  if (t < 0 || t > max) return false;
  out = static_cast<std::uint32_t>(t);
  return true;
}

bool play_native(PyObject* const* v, const PackConfig& cfg, std::uint32_t it[9]) {
  // tag, frame, envelop, amp, attach_freq, attach_phase, frame_idx, envelop_slice
  if (!cfg.rate_ok || !cfg.step_ok || !PySlice_Check(v[7])) return false;
  auto* sl = reinterpret_cast<PySliceObject*>(v[7]);
  double start, stop, amp, freq, phase;
  if (!plain_number(sl->start, start) || !plain_number(sl->stop, stop) ||
      !PyLong_CheckExact(sl->start) || !PyLong_CheckExact(sl->stop))
    return false;
  it[0] = 0x04;
  if (!frame_byte(v[6], 0, it[1])) return false;
  if (!plain_trunc(start / cfg.envelope_step, 4294967295.0, it[2])) return false;
  if (!plain_trunc((stop - start) / cfg.envelope_step, 4294967295.0, it[3])) return false;
  if (!plain_number(v[3], amp) || !plain_trunc(amp * 32768.0, 65535.0, it[4])) return false;
  if (!plain_number(v[4], freq) || !freq_word(freq, cfg.outs_rate, it[7])) return false;
  if (!plain_number(v[5], phase) || !phase_word_native(phase, it[8])) return false;
  return true;
}

bool type_head(PyObject* table, PyObject* key, PackReads* reads, std::uint32_t& out) {
  if (!PyUnicode_CheckExact(key)) return false;
  PyObject* head = table_item(table, key, reads);
  return head && plain_uint(head, 0xFF, out);
}

// A reset type that is already in lower case (other spellings take the
// protocol path, which lower-cases them).
bool lower_ascii(PyObject* s) {
  if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return false;
  const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(s));
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') return false;
  return true;
}

std::size_t capture_native(PyObject* const* v, const PackConfig& cfg, PackReads* reads, std::uint8_t* out) {
  // tag, width, probe_delay, ch_flag
  double width, delay;
  if (!cfg.capture_ok || !plain_number(v[1], width) || !plain_number(v[2], delay) ||
      width > cfg.max_capture || !PyDict_CheckExact(v[3]))
    return 0;
  std::uint32_t w, d = 0, da, all, ad;
  double dr = std::nearbyint(delay / cfg.capture_step);
  if (!std::isfinite(dr) || !plain_steps(width / cfg.capture_step, 0xFFFF, w)) return 0;
  if (reads) reads->table(v[3]);
  auto flag = [&](PyObject* key, std::uint32_t& f) {
    PyObject* x = table_item(v[3], key, nullptr);
    return x && plain_uint(x, 0xFFFF, f);
  };
  if (!flag(VELK_STR("all"), all)) return 0;
  if (dr > 0) {
    if (dr > w || !flag(VELK_STR("da"), da) || !flag(VELK_STR("ad"), ad)) return 0;
    d = static_cast<std::uint32_t>(dr);
    const std::uint32_t words[3][8] = {{2, da, 0, 0, 0, 0, 0, d},
                                       {2, all, 0, 0, 0, w, 0, w - d},
                                       {2, ad, 0, 0, 0, w, 0, d}};
    for (int i = 0; i < 3; ++i) write_probe(out + i * kProbeWordSize, words[i]);
    return 3 * kProbeWordSize;
  }
  const std::uint32_t word[8] = {2, all, 0, 0, 0, w, 0, w};
  write_probe(out, word);
  return kProbeWordSize;
}

}  // namespace

std::size_t pack_native(int kind, PyObject* cmd, const PackConfig& cfg, const Natives& nat,
                        std::uint8_t* out, PackReads* reads) {
  PyObject* v[8];
  if (!read_attrs(cmd, kind_attrs(static_cast<Kind>(kind)), v)) return 0;
  std::uint32_t it[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  double x;
  switch (kind) {
    case kVELKCommand:
    case kWait:
      break;
    case kWaitTrig:
      it[0] = 0xF4;
      break;
    case kEnd:
      it[0] = 0xF8;
      break;
    case kFrame:  // tag, freq, frame_idx
      it[0] = 0x11;
      if (!cfg.rate_ok || !frame_byte(v[2], 0, it[1]) || !plain_number(v[1], x) ||
          !freq_word(x, cfg.outs_rate, it[2]))
        return 0;
      break;
    case kIncPhase:  // tag, phase, frame, frame_idx
      it[0] = 0x21;
      if (!frame_byte(v[3], 1, it[1]) || !plain_number(v[1], x) || !phase_word_native(x, it[2])) return 0;
      break;
    case kJump:  // tag, target, ins_idx
      it[0] = 0x18;
      if (!plain_uint(v[2], 0xFFFFFFFFu, it[3])) return 0;
      break;
    case kJumpWithReg:  // tag, reg, value, target, ins_idx
      it[0] = 0x28;
      if (!plain_uint(v[1], 0xFF, it[1]) || !plain_uint(v[2], 0xFFFFFFFFu, it[2]) ||
          !plain_uint(v[4], 0xFFFFFFFFu, it[3]))
        return 0;
      break;
    case kJumpWithJudge: {  // tag, value, mask, target, ins_idx
      std::uint32_t value, mask;
      it[0] = 0x28;
      it[1] = 16;
      if (!plain_uint(v[1], 0xFFFF, value) || !plain_uint(v[2], 0xFFFF, mask) ||
          !plain_uint(v[4], 0xFFFFFFFFu, it[3]))
        return 0;
      it[2] = (mask << 16) | value;
      break;
    }
    case kResetF:  // tag, type, frame, frame_idx, type2head
      if (!lower_ascii(v[1]) || !type_head(v[4], v[1], reads, it[0]) || !frame_byte(v[3], 0, it[1])) return 0;
      break;
    case kMov:  // tag, reg, value, type, type2head
      if (!type_head(v[4], v[3], reads, it[0]) || !plain_uint(v[1], 0xFF, it[1]) ||
          !plain_uint(v[2], 0xFFFFFFFFu, it[2]))
        return 0;
      break;
    case kPlayZero:  // tag, width
      it[0] = 0x44;
      if (!cfg.zero_ok || !delay_seconds(v[1], nat, reads, x) || !plain_steps(x / cfg.zero_step, 0xFFFFFFFFu, it[3]))
        return 0;
      break;
    case kPlayWave:
      if (!play_native(v, cfg, it)) return 0;
      break;
    case kProbeCommand:
    case kPWaitTrig:
      std::memset(out, 0, kProbeWordSize);
      return kProbeWordSize;
    case kPTrigDelay: {  // tag, delay, ch_flag
      PyObject* all = table_item(v[2], VELK_STR("all"), reads);
      std::uint32_t word[8] = {1, 0, 0, 0, 0, 0, 0, 0};
      if (!all || !plain_uint(all, 0xFFFF, word[1]) || !delay_seconds(v[1], nat, reads, x) ||
          !plain_steps(x / kProbeStep, 0xFFFF, word[7]))
        return 0;
      write_probe(out, word);
      return kProbeWordSize;
    }
    case kPJump: {  // tag, target, ins_idx
      std::uint32_t word[8] = {3, 0, 0, 0, 0, 0, 0, 0};
      if (!plain_uint(v[2], 0xFFFF, word[3])) return 0;
      write_probe(out, word);
      return kProbeWordSize;
    }
    case kCapture:
      return capture_native(v, cfg, reads, out);
    default:
      return 0;
  }
  write_drive(out, it);
  return kDriveWordSize;
}

}  // namespace cadrel
