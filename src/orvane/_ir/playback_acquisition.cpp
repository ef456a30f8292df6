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
Num frame_freq_word(const Num& freq) {
  return divide_first_word(freq, Num::real(instrument::kBlockRate), Num::integer(instrument::kWordScale));
}

Num frame_phase_word(const Num& phase) {
  return divide_first_word(phase, Num::real(kRadiansPerTurn), Num::integer(instrument::kWordScale));
}

// "<mnemonic> 0b<mask, 32 digits at least> <frequency word> <phase word>"
py::object frame_line(const char* mnemonic, const Num& mask, py::handle freq, py::handle phase) {
  std::string out;
  out.reserve(64);
  out += mnemonic;
  out += " 0b";
  append_binary(out, mask, 32, VELK_STR("032b"));
  out += ' ';
  append(out, frame_freq_word(Num::of(freq)));
  out += ' ';
  append(out, frame_phase_word(Num::of(phase)));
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
  const Num mask = lshift(Num::integer(1), Num::of(getattr(self, VELK_STR("idx"))));
  py::object freq = getattr(self, VELK_STR("freq"));
  py::object phase = getattr(self, VELK_STR("phase"));
  return frame_line("fmsi", mask, freq, phase);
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
  const Num mask = channel_mask(getattr(self, VELK_STR("frames")), false);
  py::object freq = getattr(self, VELK_STR("frequency"));
  py::object phase = getattr(self, VELK_STR("phase"));
  return frame_line("Fmai", mask, freq, phase);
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

py::object capture_text(Args& a) {
  py::handle self = a.self();
  const Num mask = channel_mask(getattr(self, VELK_STR("fre")), true);
  const Num clock = Num::of(compile_param(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kBaseClock)));
  const Num acq = round_even(truediv(Num::of(getattr(self, VELK_STR("acq_width"))), clock));
  const Num delay = round_even(truediv(Num::of(getattr(self, VELK_STR("delay_width"))), clock));
  const Num play = round_even(truediv(Num::of(getattr(self, VELK_STR("play_width"))), clock));
  std::string out;
  out.reserve(64);
  out += "capi 0b";
  append_binary(out, mask, 8, VELK_STR("08b"));
  for (const Num* w : {&acq, &delay, &play}) {
    out += ' ';
    append(out, *w);
  }
  out += " 0b";
  append_binary(out, Num::of(getattr(self, VELK_STR("para"))), 4, VELK_STR("04b"));
  return velk::to_str(out);
}

// The capture's span in seconds: the larger of acquisition plus delay and
// play, NaN when either side is NaN (numpy's element-wise maximum).
Num capture_span(py::handle self) {
  py::object acq = getattr(self, VELK_STR("acq_width"));
  py::object delay = getattr(self, VELK_STR("delay_width"));
  const Num window = add(Num::of(acq), Num::of(delay));
  const Num play = Num::of(getattr(self, VELK_STR("play_width")));
  if (window.kind() == Num::kFloat && play.kind() == Num::kFloat) {
    double x = window.float_value(), y = play.float_value();
    return Num::real((std::isnan(x) || std::isnan(y)) ? NAN : (x < y ? y : x));
  }
  static PyObject* const maximum = PyObject_GetAttrString(numpy(), "maximum");
  return Num::of(velk::call(maximum, {window.object(), play.object()}));
}

py::object capture_wait_time(Args& a) {
  py::handle self = a.self();
  const Num span = capture_span(self);
  const Num clock = Num::of(compile_param(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kBaseClock)));
  return add(round_even(truediv(span, clock)), Num::integer(1)).object();
}

py::object capture_duration(Args& a) {
  py::handle self = a.self();
  const Num span = capture_span(self);
  const Num srate = Num::of(compile_param(self, VELK_STR("ad_srate"), VELK_FLOAT(instrument::kAdRate)));
  return to_int(round_even(mul(span, srate))).object();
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
  const Num mask = channel_mask(getattr(self, VELK_STR("fre")), true);
  std::string out;
  out.reserve(64);
  out += mnemonic;
  out += ' ';
  append_hex(out, mask);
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
