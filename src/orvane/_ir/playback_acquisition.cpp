// Frame instructions ("fmsi", "Fmai", "drst"), the capture instruction
// ("capi") and the rotation and threshold set-up of the readout channels
// ("prot", "pth").
#include "playback.hpp"

#include <cmath>

namespace ir {
namespace pb {
namespace {

// ---------------------------------------------------------------------------
// Frames

// The frame words use fixed constants: 2^32 per 8e9 Hz and 2^27 per turn.
py::object frame_freq_word(py::handle freq) {
  return divide_first_word(freq, VELK_FLOAT(instrument::kBlockRate), VELK_INT(instrument::kWordScale));
}

py::object frame_phase_word(py::handle phase) {
  return divide_first_word(phase, VELK_FLOAT(2 * 3.141592653589793), VELK_INT(instrument::kWordScale));
}

// "<mnemonic> 0b<mask, 32 digits at least> <frequency word> <phase word>"
py::object frame_line(const char* mnemonic, py::handle mask, py::handle freq, py::handle phase) {
  std::string out = mnemonic;
  out += " 0b";
  append_format(out, mask, VELK_STR("032b"));
  out += ' ';
  velk::append_fstr(out, frame_freq_word(freq));
  out += ' ';
  velk::append_fstr(out, frame_phase_word(phase));
  return velk::to_str(out);
}

py::object frame_init(Args& a) {
  py::handle self = a.self();
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("freq"), a[1]);
  setattr(self, VELK_STR("phase"), a[2]);
  setattr(self, VELK_STR("idx"), a[3]);
  setattr(self, VELK_STR("real_wait_time"), VELK_INT(6));
  return py::none();
}

py::object frame_text(Args& a) {
  py::handle self = a.self();
  py::object mask = lshift(VELK_INT(1), getattr(self, VELK_STR("idx")));
  return frame_line("fmsi", mask, getattr(self, VELK_STR("freq")), getattr(self, VELK_STR("phase")));
}

py::object frame_add_init(Args& a) {
  py::handle self = a.self();
  py::object frequency = as_float(a[2]);
  py::object phase = as_float(a[3]);
  velk::require_type(a[1], &PyList_Type, "frames");
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("frames"), a[1]);
  setattr(self, VELK_STR("frequency"), frequency);
  setattr(self, VELK_STR("phase"), phase);
  return py::none();
}

py::object frame_add_text(Args& a) {
  py::handle self = a.self();
  py::object mask = channel_mask(getattr(self, VELK_STR("frames")), false);
  return frame_line("Fmai", mask, getattr(self, VELK_STR("frequency")), getattr(self, VELK_STR("phase")));
}

py::object frame_reset_text(Args&) {
  static PyObject* const text = velk::intern("drst");
  return py::reinterpret_borrow<py::object>(text);
}

// ---------------------------------------------------------------------------
// Capture

// Widths above instrument::kCaptureWidthLimit (8.192e-6 s) are refused.
constexpr double kCaptureLimit = instrument::kCaptureWidthLimit;

py::object capture_init(Args& a) {
  py::handle self = a.self();
  py::object acq = as_float(a[2]);
  py::object delay = as_float(a[3]);
  py::object play = as_float(a[4]);
  velk::require_type(a[1], &PyList_Type, "freq_list");
  chain_init_simulated(a);
  const char* refused = nullptr;
  if (PyFloat_AS_DOUBLE(acq.ptr()) > kCaptureLimit) refused = "Acquisition width up to 8.192e-6s";
  else if (PyFloat_AS_DOUBLE(play.ptr()) > kCaptureLimit) refused = "Play width up to 8.192e-6s";
  if (refused) {
    py::object name = getattr(py::type::handle_of(self), VELK_STR("__name__"));
    velk::raise(assembly_error(), py::make_tuple(name, py::str(refused)));
  }
  setattr(self, VELK_STR("fre"), a[1]);
  setattr(self, VELK_STR("acq_width"), acq);
  setattr(self, VELK_STR("delay_width"), delay);
  setattr(self, VELK_STR("play_width"), play);
  // double_fre_mode << 3 | judge_data_store << 2 | iq_data_store << 1 | raw_data_store
  py::object para = bit_or(lshift(a[8], VELK_INT(3)), lshift(a[7], VELK_INT(2)));
  para = bit_or(para, lshift(a[6], VELK_INT(1)));
  setattr(self, VELK_STR("para"), bit_or(para, a[5]));
  return py::none();
}

py::object capture_clock(py::handle self) {
  return compile_param(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kBaseClock));
}

py::object capture_text(Args& a) {
  py::handle self = a.self();
  py::object mask = channel_mask(getattr(self, VELK_STR("fre")), true);
  py::object clock = capture_clock(self);
  py::object acq = velk::round_half_even(truediv(getattr(self, VELK_STR("acq_width")), clock));
  py::object delay = velk::round_half_even(truediv(getattr(self, VELK_STR("delay_width")), clock));
  py::object play = velk::round_half_even(truediv(getattr(self, VELK_STR("play_width")), clock));
  std::string out = "capi 0b";
  append_format(out, mask, VELK_STR("08b"));
  for (py::handle w : {acq, delay, play}) {
    out += ' ';
    velk::append_fstr(out, w);
  }
  out += " 0b";
  append_format(out, getattr(self, VELK_STR("para")), VELK_STR("04b"));
  return velk::to_str(out);
}

// The capture's span in seconds: the larger of acquisition plus delay and
// play, NaN when either side is NaN (numpy's element-wise maximum).
py::object capture_span(py::handle self) {
  py::object window = add(getattr(self, VELK_STR("acq_width")), getattr(self, VELK_STR("delay_width")));
  py::object play = getattr(self, VELK_STR("play_width"));
  if (PyFloat_CheckExact(window.ptr()) && PyFloat_CheckExact(play.ptr())) {
    double x = PyFloat_AS_DOUBLE(window.ptr()), y = PyFloat_AS_DOUBLE(play.ptr());
    double m = (std::isnan(x) || std::isnan(y)) ? NAN : (x < y ? y : x);
    return steal(PyFloat_FromDouble(m));
  }
  static PyObject* const maximum = PyObject_GetAttrString(numpy(), "maximum");
  return velk::call(maximum, {window, play});
}

py::object capture_wait_time(Args& a) {
  py::handle self = a.self();
  py::object span = capture_span(self);
  return add(velk::round_half_even(truediv(span, capture_clock(self))), VELK_INT(1));
}

py::object capture_duration(Args& a) {
  py::handle self = a.self();
  py::object span = capture_span(self);
  py::object srate = compile_param(self, VELK_STR("ad_srate"), VELK_FLOAT(instrument::kAdRate));
  return velk::to_int(velk::round_half_even(mul(span, srate)));
}

// ---------------------------------------------------------------------------
// Rotation and threshold

// round(value * 32768): the fixed scale of the readout processing.
py::object readout_scaled(py::handle value) {
  return velk::round_half_even(mul(value, VELK_INT(32768)));
}

py::object rotation_init(Args& a) {
  py::handle self = a.self();
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("fre"), a[1]);
  setattr(self, VELK_STR("rotation_real"), velk::to_int(readout_scaled(getattr(a[2], VELK_STR("real")))));
  setattr(self, VELK_STR("rotation_imag"), velk::to_int(readout_scaled(getattr(a[2], VELK_STR("imag")))));
  setattr(self, VELK_STR("real_wait_time"), VELK_INT(6));
  return py::none();
}

py::object threshold_init(Args& a) {
  py::handle self = a.self();
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("fre"), a[1]);
  setattr(self, VELK_STR("threshold"), readout_scaled(a[2]));
  setattr(self, VELK_STR("real_wait_time"), VELK_INT(6));
  return py::none();
}

// "<mnemonic> <hex mask> <operands...>"
py::object readout_line(py::handle self, const char* mnemonic, std::initializer_list<PyObject*> names) {
  py::object mask = channel_mask(getattr(self, VELK_STR("fre")), true);
  std::string out = mnemonic;
  out += ' ';
  velk::append_fstr(out, steal(PyNumber_ToBase(mask.ptr(), 16)));
  for (PyObject* name : names) {
    out += ' ';
    velk::append_fstr(out, getattr(self, name));
  }
  return velk::to_str(out);
}

py::object rotation_text(Args& a) {
  return readout_line(a.self(), "prot", {VELK_STR("rotation_real"), VELK_STR("rotation_imag")});
}

py::object threshold_text(Args& a) { return readout_line(a.self(), "pth", {VELK_STR("threshold")}); }

ClassDef readout_class(const char* name, const char* init_sig, velk::Body init, velk::Body text) {
  return {name,
          {"PreIR"},
          {
              velk::method("__init__", init_sig, init),
              velk::method("_pack_cmd", "self", text),
              velk::property("overhead", return_one),
              velk::property("wait_time", constant<6>),
          }};
}

}  // namespace

void add_acquisition_classes(std::vector<ClassDef>& out) {
  out.push_back({"IRFrame",
                 {"PreIR"},
                 {
                     velk::method("__init__", "self, freq, phase, idx, **kwargs", frame_init),
                     velk::method("__str__", "self", render),
                     velk::method("_pack_cmd", "self", frame_text),
                     velk::property("overhead", constant<2>),
                     velk::property("wait_time", constant<6>),
                 }});
  out.push_back({"IRFrameAdd",
                 {"OverlapIR"},
                 {
                     velk::method("__init__", "self, frames, frequency, phase, **kwargs", frame_add_init),
                     velk::method("_pack_cmd", "self", frame_add_text),
                     velk::property("overhead", constant<2>),
                     velk::property("wait_time", constant<7>),
                 }});
  out.push_back({"IRFrameRst",
                 {"OverlapIR"},
                 {
                     velk::method("_pack_cmd", "self", frame_reset_text),
                     velk::property("overhead", return_one),
                     velk::property("wait_time", constant<8>),
                 }});
  out.push_back({"IRCapture",
                 {"FixIR", "SimulationIR"},
                 {
                     velk::method("__init__",
                                  "self, freq_list, acq_width, delay_width, play_width, raw_data_store=True, "
                                  "iq_data_store=True, judge_data_store=True, double_fre_mode=False, **kwargs",
                                  capture_init),
                     velk::method("_pack_cmd", "self", capture_text),
                     velk::property("overhead", return_one),
                     velk::property("wait_time", capture_wait_time),
                     velk::property("duration", capture_duration),
                 }});
  out.push_back(readout_class("IRProt", "self, freq_list, rotation, **kwargs", rotation_init, rotation_text));
  out.push_back(readout_class("IRPth", "self, freq_list, threshold, **kwargs", threshold_init, threshold_text));
}

}  // namespace pb
}  // namespace ir
