// The two translators.  NormalTranslator lifts the data carriers (envelopes,
// probe waveform, frequency list, demodulation data) out of the top level of
// the list and generates the program of the rest; PlayDDRTranslator lays the
// arbitrary waveforms out in DDR memory instead.
#include "translate.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace tr {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace {

// TypeError "Expected list, got T" unless what a step of a translator hands
// back is exactly a list.
void expect_list(py::handle value) {
  if (!PyList_CheckExact(value.ptr()))
    velk::raise(PyExc_TypeError, std::string("Expected list, got ") + Py_TYPE(value.ptr())->tp_name);
}

// A pair unpacked as `a, b = value` does, with the interpreter's messages.
void unpack_pair(py::handle value, py::object& first, py::object& second) {
  std::vector<py::object> v = velk::unpack(value, 2);
  first = std::move(v[0]);
  second = std::move(v[1]);
}

// An attribute of numpy, kept for the process.
PyObject* numpy_attr(const char* name) {
  return py::object(py::module_::import("numpy").attr(name)).release().ptr();
}

// The compile parameter "ddr_play_bwidth" (bytes per DDR sample) from the
// translator's keywords.
py::object ddr_width(Args& a) {
  PyObject* w = a.kwarg(VELK_STR("ddr_play_bwidth"));
  return w ? py::reinterpret_borrow<py::object>(w) : VELK_INT(2);
}

// The kernel keyword; refused when missing or None.
py::object kernel_of(Args& a) {
  PyObject* k = a.kwarg(VELK_STR("kernel"));
  if (!k || k == Py_None) velk::raise(PyExc_RuntimeError, "kernel is None");
  return py::reinterpret_borrow<py::object>(k);
}

// One DDR sample width for the whole program: every DDR playback and preload
// that program generation reaches (the top level and the bodies of its
// owners) measures its waveform with the width the layout used.  A body that
// is its own iterator is left alone: reading it here would empty it.
void set_ddr_width(PyObject* ir_list, py::handle width) {
  velk::Family play(IR_CLASS("IRPlayDDRImm")), load(IR_CLASS("IRLoadDDRImm")), unfix(global(VELK_STR("UnfixIR")));
  auto set = [&](py::handle ir) {
    if (play.contains(ir) || load.contains(ir)) setattr(ir, VELK_STR("b_width"), width);
  };
  for_each(ir_list, [&](py::handle ir) {
    set(ir);
    if (!unfix.contains(ir)) return;
    py::object body = getattr(ir, VELK_STR("ir_sub"));
    py::object it = steal(PyObject_GetIter(body.ptr()));
    if (it.ptr() != body.ptr()) for_each(body, set);
  });
}

// ---------------------------------------------------------------------------
// Envelopes

// Envelope addresses: a play addresses its envelope in units of the DA
// samples of one base-clock cycle, and envelope memory in blocks of 32
// samples, so each envelope starts at a multiple of both.  kBeyond: a
// multiple too large for an address (only the first envelope, at 0, can
// start at one).
constexpr Py_ssize_t kBeyond = 0;
// Each compile parameter is kernel.compile_params.get(key, default) at its
// read: the first read may run user code (a colliding key's __eq__, a
// mapping's get) that gives the kernel another table, which the second read
// then sees.
Py_ssize_t envelope_alignment(py::handle envelope_ir) {
  py::object kernel = getattr(envelope_ir, VELK_STR("kernel"));
  py::object srate = VELK_FLOAT(kDaSrate), clock = VELK_FLOAT(kBaseClock);
  if (!kernel.is_none()) {
    auto param = [&](PyObject* key, py::handle default_value) {
      py::object params = getattr(kernel, VELK_STR("compile_params"));
      return velk::call_method(params, VELK_STR("get"), {key, default_value});
    };
    srate = param(VELK_STR("da_srate"), srate);
    clock = param(VELK_STR("base_clock"), clock);
  }
  py::object product = steal(PyNumber_Multiply(srate.ptr(), clock.ptr()));
  py::object per_cycle = velk::to_int(velk::round_half_even(product));
  int beyond = 0;
  long long n = PyLong_AsLongLongAndOverflow(per_cycle.ptr(), &beyond);
  if (n == -1 && PyErr_Occurred()) velk::throw_error();
  if (beyond < 0 || (!beyond && n <= 0)) return kEnvelopeBlock;  // no play can address such a rate; keep the memory block
  // lcm(block, n): n / gcd(block, n) * block, when it fits.
  long long align;
  if (beyond || velk::mul_overflow(n / std::gcd(static_cast<long long>(kEnvelopeBlock), n),
                                   static_cast<long long>(kEnvelopeBlock), &align) ||
      align > PY_SSIZE_T_MAX)
    return kBeyond;
  return static_cast<Py_ssize_t>(align);
}

// The samples as float64 in the processor's byte order, C order: a new
// array, or the array itself when it already is one (numpy hands back an
// unaligned one as it is).  Either way its buffer is one copy_samples takes.
py::object float_samples(py::handle samples) {
  static PyObject* const ascontiguous = numpy_attr("ascontiguousarray");
  static PyObject* const float64 = numpy_attr("float64");
  PyObject* args[] = {samples.ptr(), float64};
  return steal(PyObject_Vectorcall(ascontiguous, args, 2, nullptr));
}

struct Placed {
  py::object samples;  // native-order float64, C order, when measured
  Py_ssize_t start, count;
};

// The envelope layout would leave the address space: user lengths and
// rates may be any size.
[[noreturn]] void layout_too_large() {
  velk::raise(PyExc_OverflowError, "envelope layout does not fit in a C ssize_t");
}

Py_ssize_t layout_add(Py_ssize_t a, Py_ssize_t b) {
  Py_ssize_t r;
  if (velk::add_overflow(a, b, &r)) layout_too_large();
  return r;
}

// Copies at most `count` samples of `samples` as they are now to `out`.  User
// code ran since they were measured and may have resized the array in place,
// changed its element type or its strides: a float64 array in C order and
// the processor's byte order, aligned or not, is read in place (copied as
// bytes), any other converted anew (the samples as they are at the copy),
// and never more than it holds.  An array no longer in C order refuses the
// request with whatever error its exporter gives (numpy's is a ValueError):
// it too is converted anew.  The conversion always gives such an array, so
// the second attempt finds one.
void copy_samples(const Placed& p, char* out) {
  py::object source = p.samples;
  Py_buffer view;
  for (int attempt = 0;; ++attempt) {
    if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
      if (velk::item_order(view, 'd', 8) == velk::ItemOrder::kNative) break;
      PyBuffer_Release(&view);
    } else if (attempt || !PyErr_ExceptionMatches(PyExc_Exception)) {
      velk::throw_error();
    } else {
      PyErr_Clear();
    }
    if (attempt) velk::raise(PyExc_SystemError, "float64 samples without a float64 buffer");
    source = float_samples(source);
  }
  std::memcpy(out + p.start * 8, view.buf, static_cast<size_t>(std::min<Py_ssize_t>(p.count * 8, view.len)));
  PyBuffer_Release(&view);
}

py::object get_envelope(Args& a) {
  velk::Nesting level(" in get_envelope");
  velk::Family envelope(global(VELK_STR("IREnvelope")));
  py::list kept;
  std::vector<Placed> placed;
  Py_ssize_t next = 0;  // the first sample after the envelopes placed so far
  for_each(a[1], [&](py::handle ir) {
    if (!envelope.contains(ir)) {
      if (PyList_Append(kept.ptr(), ir.ptr()) < 0) velk::throw_error();
      return;
    }
    Py_ssize_t align = envelope_alignment(ir);
    if (next && align == kBeyond) layout_too_large();
    Py_ssize_t start = next ? layout_add(next, align - 1) / align * align : 0;
    Py_ssize_t length = PyObject_Size(ir.ptr());
    if (length < 0) velk::throw_error();
    py::object range =
        steal(PySlice_New(py::int_(start).ptr(), py::int_(layout_add(start, length)).ptr(), VELK_INT(1).ptr()));
    setattr(ir, VELK_STR("envelop_slice"), range);
    setattr(ir, VELK_STR("envelope_slice"), range);
    py::object samples = float_samples(getattr(ir, VELK_STR("envelope")));
    Py_ssize_t count = PyNumber_AsSsize_t(getattr(samples, VELK_STR("size")).ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) velk::throw_error();
    placed.push_back({samples, start, count});
    next = layout_add(start, std::max(length, count));
  });

  // One read-only float64 array over the joined bytes, zeros between the
  // envelopes and none after the last: at most `count` samples of each at
  // its start, the room it was measured for.  The byte string is this
  // call's own and the places were fixed before it was made, so user code
  // that runs during a copy (a conversion) can change what a later copy
  // reads, never where it writes.
  Py_ssize_t total = placed.empty() ? 0 : layout_add(placed.back().start, placed.back().count), bytes;
  if (velk::mul_overflow(total, Py_ssize_t{8}, &bytes)) {
    PyErr_NoMemory();
    velk::throw_error();
  }
  py::object joined = steal(PyBytes_FromStringAndSize(nullptr, bytes));
  char* out = PyBytes_AS_STRING(joined.ptr());
  std::memset(out, 0, static_cast<size_t>(bytes));
  for (const Placed& p : placed) copy_samples(p, out);
  static PyObject* const frombuffer = numpy_attr("frombuffer");
  return py::make_tuple(velk::call(frombuffer, {joined}), kept);
}

// ---------------------------------------------------------------------------
// The other carriers: the last one's data, the rest of the list

struct Carrier {
  const char* cls;      // lifted class: the IR module's, as this module binds it
  const char* attr;     // its data
  const char* where;    // the method, for the recursion bound's message
};
const Carrier kWaveform{"IRWaveform", "wave", " in get_waveform"};
const Carrier kFreqlist{"IRFreqlist", "freq_list", " in get_freqlist"};
const Carrier kDemodulation{"IRDemodule", "wave", " in get_demodulation"};

py::object lift(Args& a) {
  const Carrier& row = a.row<Carrier>();
  velk::Nesting level(row.where);
  py::object name = steal(PyUnicode_InternFromString(row.cls));
  velk::Family carrier(global(name.ptr()));
  py::object data = py::list();
  py::list kept;
  py::object attr = steal(PyUnicode_InternFromString(row.attr));
  for_each(a[1], [&](py::handle ir) {
    if (carrier.contains(ir)) data = getattr(ir, attr.ptr());
    else if (PyList_Append(kept.ptr(), ir.ptr()) < 0) velk::throw_error();
  });
  return py::make_tuple(data, kept);
}

// ---------------------------------------------------------------------------
// translate_ir

// result, list = self.<step>(list); the list handed back must be a list.
py::object step(py::handle self, PyObject* name, py::object& ir_list) {
  py::object data, rest;
  unpack_pair(velk::call_method(self, name, {ir_list}), data, rest);
  expect_list(rest);
  ir_list = rest;
  return data;
}

py::object normal_translate_ir(Args& a) {
  velk::Nesting level(" in translate_ir");
  velk::require_type(a[1], &PyList_Type, "ir_list");
  py::object kernel = kernel_of(a);
  py::handle self = a[0];
  py::object ir_list = py::reinterpret_borrow<py::object>(a[1]);
  set_ddr_width(ir_list.ptr(), ddr_width(a));
  py::object envelope = step(self, VELK_STR("get_envelope"), ir_list);
  py::object waveform = step(self, VELK_STR("get_waveform"), ir_list);
  py::object freqlist = step(self, VELK_STR("get_freqlist"), ir_list);
  py::object demodulation = step(self, VELK_STR("get_demodulation"), ir_list);
  py::object program = velk::call_method(self, VELK_STR("gen_program"), {ir_list, kernel});
  return py::make_tuple(envelope, waveform, freqlist, demodulation, program);
}

py::object get_arb(Args& a) {
  velk::Nesting level(" in get_arb");
  velk::Family arb(global(VELK_STR("IRArbWaveform")));
  py::handle width = a[1];
  py::list names, kept;
  py::object offset = VELK_INT(0);
  for_each(a[0], [&](py::handle ir) {
    if (!arb.contains(ir)) {
      if (PyList_Append(kept.ptr(), ir.ptr()) < 0) velk::throw_error();
      return;
    }
    setattr(ir, VELK_STR("offset"), offset);
    py::object size = getattr(getattr(ir, VELK_STR("waveform")), VELK_STR("size"));
    py::object bytes = steal(PyNumber_Multiply(size.ptr(), width.ptr()));
    offset = steal(PyNumber_Add(offset.ptr(), bytes.ptr()));
    if (PyList_Append(names.ptr(), getattr(ir, VELK_STR("name")).ptr()) < 0) velk::throw_error();
  });
  return py::make_tuple(names, kept);
}

py::object ddr_translate_ir(Args& a) {
  velk::Nesting level(" in translate_ir");
  velk::require_type(a[1], &PyList_Type, "ir_list");
  py::object kernel = kernel_of(a);
  py::handle self = a[0];
  py::object width = ddr_width(a);
  set_ddr_width(a[1].ptr(), width);
  py::object names, ir_list;
  unpack_pair(velk::call_method(self, VELK_STR("get_arb"), {a[1], width}), names, ir_list);
  expect_list(ir_list);
  py::object program = velk::call_method(self, VELK_STR("gen_program"), {ir_list, kernel});
  return py::make_tuple(names, program);
}

velk::Member lift_method(const char* name, const Carrier& row, const char* doc) {
  return velk::with_row(velk::method(name, "self, ir_list", lift, doc), &row);
}

}  // namespace

constexpr char kNormalTranslateDoc[] =
    "Returns (envelope, waveform, freqlist, demodulation, program) of ir_list.\n"
    "\n"
    "ir_list must be exactly a list (TypeError); the keyword kernel, the host\n"
    "kernel, is required (RuntimeError \"kernel is None\" otherwise).  Of the\n"
    "other keywords, the compile parameters, only \"ddr_play_bwidth\" is read:\n"
    "the bytes per DDR sample (default 2), set as b_width of every DDR play and\n"
    "preload.  envelope is one float64 array of the samples of every top-level\n"
    "IREnvelope, each placed at a start aligned to whole base-clock cycles and\n"
    "32-sample blocks, zeros in between; each IREnvelope's envelope_slice\n"
    "becomes its range there (DA samples).  waveform, freqlist and demodulation\n"
    "are the data of the last top-level IRWaveform, IRFreqlist and IRDemodule,\n"
    "[] when there is none.  program is the assembly text.  IRs keep the\n"
    "changes: index_map, tags taken over from placeholders, envelope ranges.";

constexpr char kDdrTranslateDoc[] =
    "Returns (names of the arbitrary waveforms, program) of ir_list.\n"
    "\n"
    "ir_list must be exactly a list (TypeError); the keyword kernel, the host\n"
    "kernel, is required (RuntimeError \"kernel is None\" otherwise), and\n"
    "\"ddr_play_bwidth\" gives the bytes per DDR sample (default 2), which also\n"
    "becomes b_width of every DDR play and preload; the other keywords are\n"
    "ignored.  Each top-level IRArbWaveform's offset becomes its byte address\n"
    "in DDR memory; program is the assembly text of the other IRs.";

ClassDef normal_translator_def() {
  ClassDef d{"NormalTranslator", {}, {}};
  d.doc =
      "Translator stage for programs without DDR playback.\n"
      "\n"
      "The pass driver makes it with no arguments and returns what\n"
      "translate_ir(ir_list, **compile_params, kernel=kernel) returns.  The data\n"
      "carriers (envelopes, probe waveform, frequency list, demodulation data)\n"
      "are lifted out of the top level of the list; the rest is unfolded (each\n"
      "UnfixIR's body after it), given word addresses, which go to\n"
      "kernel.instr_target_map and every IR's index_map, and rendered as the\n"
      "assembly program text that Abi.compile assembles.  Each step is a method\n"
      "called through the instance, so a subclass may replace it.";
  add_program_members(d);
  d.members.push_back(velk::method("get_envelope", "self, ir_list", get_envelope,
                                   "The joined envelope samples and the list without envelopes."));
  d.members.push_back(lift_method("get_waveform", kWaveform,
                                  "The last probe waveform and the list without waveforms."));
  d.members.push_back(lift_method("get_freqlist", kFreqlist,
                                  "The last frequency list and the list without frequency lists."));
  d.members.push_back(lift_method("get_demodulation", kDemodulation,
                                  "The last demodulation data and the list without them."));
  d.members.push_back(velk::method("translate_ir", "self, ir_list: list, **kwargs -> tuple",
                                   normal_translate_ir, kNormalTranslateDoc));
  return d;
}

ClassDef ddr_translator_def() {
  ClassDef d{"PlayDDRTranslator", {"NormalTranslator"}, {}};
  d.doc =
      "Translator stage for programs that play arbitrary waveforms from DDR\n"
      "memory.\n"
      "\n"
      "translate_ir lays the top-level IRArbWaveform out back to back in DDR\n"
      "memory (each gets its byte offset), lifts them out of the list and renders\n"
      "the rest as NormalTranslator does.  The samples stay in the IRArbWaveform\n"
      "objects.  PlayDDROptimizer is the optimizer written for the same programs.";
  d.members.push_back(velk::staticmethod("get_arb", "ir_list, b_width", get_arb,
                                         "Lays the arbitrary waveforms out back to back: their "
                                         "names and the list without them."));
  d.members.push_back(velk::method("translate_ir", "self, ir_list: list, **kwargs -> tuple[list[str], str]",
                                   ddr_translate_ir, kDdrTranslateDoc));
  return d;
}

}  // namespace tr
