// The data-carrier IRs: envelopes, probe waveforms, demodulation data,
// frequency lists and arbitrary DDR waveforms.  They render no instruction of
// their own (the probe waveform prints its shape); the translator lifts their
// data out of the program.
#include "playback.hpp"

#include <velk/quantize.hpp>

#include <pybind11/numpy.h>

namespace ir {
namespace pb {
namespace {

// ---------------------------------------------------------------------------
// IREnvelope

py::object envelope_init(Args& a) {
  py::handle self = a.self();
  // The base initialiser runs first. _get_envelope is then called through the object, so a
  // subclass's override of it is the one used.
  a.call_next(VELK_STR("__init__"));
  velk::call_method(self, VELK_STR("_get_envelope"), {a[1], a[2]});
  // envelope_slice starts as slice(0, 2, 1) until the envelope's place in envelope memory is set.
  // The plays read it through this attribute each time they render.
  setattr(self, VELK_STR("envelope_slice"),
          steal(PySlice_New(VELK_INT(0).ptr(), VELK_INT(2).ptr(), VELK_INT(1).ptr())));
  return py::none();
}

py::object envelope_get(Args& a) {
  py::handle self = a.self(), i = a[1], q = a[2];
  if (q.is_none()) {
    setattr(self, VELK_STR("envelope_type"), VELK_STR("ndarray"));
    setattr(self, VELK_STR("envelope"), i);
    return py::none();
  }
  setattr(self, VELK_STR("envelope_type"), VELK_STR("complex"));
  static PyObject* const concatenate = PyObject_GetAttrString(numpy(), "concatenate");
  py::list parts;
  parts.append(i);
  parts.append(q);
  setattr(self, VELK_STR("envelope"), velk::call(concatenate, {parts}));
  return py::none();
}

py::object envelope_len(Args& a) {
  py::object samples = getattr(a.self(), VELK_STR("envelope"));
  return velk::to_int(getattr(samples, VELK_STR("size")));
}

// global_config[key], the module's table read as a statement reads it.
py::object config_item(PyObject* key) {
  // The table is fetched from the module on each call, so rebinding global_config takes effect at
  // the next read.
  py::object config = getattr(registry().module(), VELK_STR("global_config"));
  return steal(PyObject_GetItem(config.ptr(), key));
}

py::object envelope_bytes(Args& a) {
  py::handle self = a.self();
  py::object samples = getattr(self, VELK_STR("envelope"));
  // Only numpy arrays pass this check. Anything else raises AssemblyError naming the object's
  // class.
  if (!py::isinstance<py::array>(samples)) {
    std::string name = velk::fstr(getattr(py::type::handle_of(self), VELK_STR("__name__")));
    velk::raise(assembly_error(),
                velk::to_str("The type of " + name + ".envelop must be one of np.ndarray or wf.Waveform"));
  }
  // Each setting is global_config[key] with the module's table as bound at
  // that read: the first lookup may run Python code (a key of another type
  // with the same hash) that rebinds the table.  The samples are measured
  // after both, by the conversion.
  py::object quant = config_item(VELK_STR("envelope_quant"));
  py::object dtype = config_item(VELK_STR("envelope_dtype"));
  return velk::Quantizer(samples, quant, dtype).image();
}

py::object envelope_repr(Args& a) {
  return ir_repr(a.self(), [](py::handle self) {
    // The repr is built from the envelope's nbytes.
    return getattr(getattr(self, VELK_STR("envelope")), VELK_STR("nbytes"));
  });
}

// ---------------------------------------------------------------------------
// IRWaveform, IRDemodule, IRFreqlist: one operand, no keyword of the base

py::object wave_init(Args& a) {
  // Shared by IRDemodule and IRWaveform. The wave is stored as given, with no type check.
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("wave"), a[1]);
  return py::none();
}

py::object wave_shape_text(Args& a) {
  py::object wave = getattr(a.self(), VELK_STR("wave"));
  // The line is the text of the shape tuple, e.g. "(2, 1024)" for two rows of 1024 points.
  return steal(PyObject_Str(getattr(wave, VELK_STR("shape")).ptr()));
}

py::object freqlist_init(Args& a) {
  // The exact-list check runs before the base initialiser, so a wrong type raises before anything
  // is set.
  velk::require_type(a[1], &PyList_Type, "freq_list");
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("freq_list"), a[1]);
  return py::none();
}

// ---------------------------------------------------------------------------
// IRArbWaveform

py::object arb_init(Args& a) {
  py::handle self = a.self();
  velk::require_type(a[1], &PyUnicode_Type, "name");
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("name"), a[1]);
  setattr(self, VELK_STR("waveform"), a[2]);
  // The dtype is read at construction, so a waveform object without dtype fails here rather than
  // at render time.
  setattr(self, VELK_STR("wave_type"), getattr(a[2], VELK_STR("dtype")));
  // offset stays 0 until a DDR address is assigned. step is the 32768-byte block that ddr_blocks
  // divides the waveform into.
  setattr(self, VELK_STR("offset"), VELK_INT(0));
  setattr(self, VELK_STR("step"), VELK_INT(32768));
  return py::none();
}

// The probe-side carriers: one operand, one cycle of overhead and of wait.
ClassDef probe_carrier(const char* name, const char* sig, velk::Body init, velk::Body text = nullptr) {
  ClassDef d{name, {"PreIR"}, {velk::method("__init__", sig, init)}};
  // Without a text body no _pack_cmd is added, so the one inherited from PreIR renders.
  if (text) d.members.push_back(velk::method("_pack_cmd", "self", text));
  d.members.push_back(velk::property("overhead", return_one));
  d.members.push_back(velk::property("wait_time", return_one));
  return d;
}

}  // namespace

// IRArbWaveform defines only __init__, so its text and costs are those inherited from PreIR.
void add_carrier_classes(std::vector<ClassDef>& out) {
  out.push_back({"IRArbWaveform",
                 {"PreIR"},
                 {velk::method("__init__", "self, name, waveform, **kwargs", arb_init)}});
  out.back().doc =
      "Data carrier: a named arbitrary waveform played from DDR memory.\n"
      "\n"
      "IRArbWaveform(name, waveform, **kwargs): name a str (exactly, else\n"
      "TypeError), waveform the numpy array of samples.  offset is its byte\n"
      "address in DDR memory, which PlayDDRTranslator assigns (0 at first); step\n"
      "is the DDR block size, 32768 bytes.  IRPlayDDRImm and IRLoadDDRImm play\n"
      "and preload it.  Renders an empty line; costs 0 and 0.";

  out.push_back({"IREnvelope",
                 {"PreIR"},
                 {
                     velk::method("__init__", "self, envelope_i, envelope_q=None, amp=1, **kwargs",
                                  envelope_init),
                     velk::method("_get_envelope", "self, envelope_i, envelope_q=None", envelope_get,
                         "Sets envelope and envelope_type from the I part and the optional Q part;\n"
                         "returns None."),
                     velk::method("__len__", "self", envelope_len),
                     velk::method("__bytes__", "self", envelope_bytes),
                     velk::method("__repr__", "self", envelope_repr),
                 }});
  out.back().doc =
      "Data carrier: one envelope, the sample shape a play scales and plays.\n"
      "\n"
      "IREnvelope(envelope_i, envelope_q=None, amp=1, **kwargs): the samples are\n"
      "linear amplitudes, full scale 1 (numpy arrays).  Without envelope_q,\n"
      "envelope is envelope_i itself and envelope_type \"ndarray\"; with it, a new\n"
      "array of the I samples then the Q samples, envelope_type \"complex\".  amp\n"
      "is ignored.  envelope_slice is the envelope's place in envelope memory in\n"
      "DA samples, which the plays read (slice(0, 2, 1) until it is set).  len()\n"
      "is the number of samples; bytes() the samples times\n"
      "global_config[\"envelope_quant\"] converted to\n"
      "global_config[\"envelope_dtype\"] (int16; truncated toward zero and clipped\n"
      "to the type's range), and AssemblyError when envelope is no numpy array.\n"
      "Renders an empty line; costs 0 and 0.  The translator lifts every envelope\n"
      "out of the program into its envelope data.";

  out.push_back(probe_carrier("IRDemodule", "self, wave", wave_init));
  out.back().doc =
      "Data carrier: demodulation data.\n"
      "\n"
      "IRDemodule(wave): wave is the data (a numpy array), kept as given; no\n"
      "other argument, not even kernel=.  Renders an empty line; overhead 1 and\n"
      "wait_time 1 base-clock cycles.  NormalTranslator returns the last one's\n"
      "wave as the program's demodulation data.";
  out.push_back(probe_carrier("IRWaveform", "self, wave", wave_init, wave_shape_text));
  out.back().doc =
      "Data carrier: the probe waveform; renders the shape of wave.\n"
      "\n"
      "IRWaveform(wave): wave is the waveform array, [freq, points]; no other\n"
      "argument, not even kernel=.  The line is wave's shape, e.g. \"(2, 1024)\".\n"
      "overhead 1 and wait_time 1 base-clock cycles.  NormalTranslator returns\n"
      "the last one's wave as the program's waveform; WaveformChecker wants two\n"
      "rows.";
  out.push_back(probe_carrier("IRFreqlist", "self, freq_list", freqlist_init));
  out.back().doc =
      "Data carrier: a frequency list.\n"
      "\n"
      "IRFreqlist(freq_list): freq_list must be exactly a list (else TypeError);\n"
      "no other argument, not even kernel=.  Renders an empty line; overhead 1\n"
      "and wait_time 1 base-clock cycles.  NormalTranslator returns the last\n"
      "one's list as the program's frequency list.";
}

}  // namespace pb
}  // namespace ir
