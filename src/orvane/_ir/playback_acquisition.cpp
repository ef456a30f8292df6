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
  // The frame words divide first, then scale: round(((freq / rate) * scale) / block), rounding
  // halves to even. By the IRFrame doc this is round(freq * 2**32 / 8e9), so 1e8 Hz gives 2**32 /
  // 80 = 53687091.2 and prints 53687091. The word is not wrapped.
  return divide_first_word(freq, Num::real(instrument::kBlockRate), Num::integer(instrument::kWordScale));
}

// The phase word follows the same order with 2 * pi as the divisor. A phase of pi gives pi * 2**27
// / (2 * pi) = 2**26 = 67108864, and a negative phase gives a negative word.
Num frame_phase_word(const Num& phase) {
  return divide_first_word(phase, Num::real(kRadiansPerTurn), Num::integer(instrument::kWordScale));
}

// "<mnemonic> 0b<mask, 32 digits at least> <frequency word> <phase word>"
py::object frame_line(const char* mnemonic, const Num& mask, py::handle freq, py::handle phase) {
  // The mask goes through append_binary with at least 32 digits, then the two words. The words are
  // computed here from the raw operands, so a conversion error shows only when the line is
  // rendered, not at construction.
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
  // The base initialiser runs first. The operands are then stored without conversion or check, so
  // a bad freq, phase or idx fails only when frame_text renders the line.
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("freq"), a[1]);
  setattr(self, VELK_STR("phase"), a[2]);
  setattr(self, VELK_STR("idx"), a[3]);
  // real_wait_time is fixed at 6, the same figure as the class's wait_time property.
  setattr(self, VELK_STR("real_wait_time"), VELK_INT(6));
  return py::none();
}

py::object frame_text(Args& a) {
  py::handle self = a.self();
  // The mask has the single bit 1 << idx, so idx 5 prints 0b00000000000000000000000000100000. A
  // negative idx makes Python's shift raise ValueError, and an idx of 32 or more prints more than
  // 32 digits.
  const Num mask = lshift(Num::integer(1), Num::of(getattr(self, VELK_STR("idx"))));
  py::object freq = getattr(self, VELK_STR("freq"));
  py::object phase = getattr(self, VELK_STR("phase"));
  return frame_line("fmsi", mask, freq, phase);
}

py::object frame_add_init(Args& a) {
  py::handle self = a.self();
  // Both floats are converted and the frames list is checked before the base initialiser runs, so
  // a bad argument raises before anything is set. The order of the checks is frequency, then
  // phase, then frames.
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
  py::object frame;  // the loop's variable, held to the end of the body
  // channel_mask is called with false here and with true by the capture and readout instructions.
  // The list is read at render time, so entries changed after construction show in the line.
  const Num mask = channel_mask(getattr(self, VELK_STR("frames")), false, frame);
  py::object freq = getattr(self, VELK_STR("frequency"));
  py::object phase = getattr(self, VELK_STR("phase"));
  return frame_line("Fmai", mask, freq, phase);
}

py::object frame_reset_text(Args&) {
  // The text is interned once into a static. reinterpret_borrow takes a new reference on each
  // call, so the static reference is never handed away.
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
  // Conversions and the list check run before chain_init_simulated, and the width limits are
  // checked after it. On AssemblyError the base initialisation has therefore run, but no width is
  // stored.
  chain_init_simulated(a);
  const char* refused = nullptr;
  // The acquisition width is tested before the play width, and the delay width has no limit. The
  // comparison is strict, so a width of exactly 8.192e-6 s is accepted.
  if (PyFloat_AS_DOUBLE(acq.ptr()) > kCaptureLimit) refused = "Acquisition width up to 8.192e-6s";
  else if (PyFloat_AS_DOUBLE(play.ptr()) > kCaptureLimit) refused = "Play width up to 8.192e-6s";
  if (refused) {
    // The error gets the object's own class name, so a subclass reports itself, together with the
    // message as a two-item tuple.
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
  // With the defaults (True, True, True, False), para is 0<<3 | 1<<2 | 1<<1 | 1 = 7, printed as
  // 0b0111. Python's << and | are used, so bools and ints both work.
  setattr(self, VELK_STR("para"), bit_or(para, a[5]));
  return py::none();
}

py::object capture_text(Args& a) {
  py::handle self = a.self();
  py::object channel;  // the loop's variable, held to the end of the body
  // The readout channel mask is printed with 8 binary digits at least.
  const Num mask = channel_mask(getattr(self, VELK_STR("fre")), true, channel);
  // compile_param reads the kernel's base_clock, default 4e-9 s. Per the class doc it raises
  // AttributeError when there is no kernel.
  const Num clock = Num::of(compile_param(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kBaseClock)));
  // Each width becomes whole base-clock cycles, rounded half to even. For example, an acq_width of
  // 2e-6 s at 4e-9 s gives 500.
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
  // The flag word is printed with 4 binary digits at least.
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
  // Only two exact floats take this native path. Any other kind goes through numpy.maximum, which
  // is looked up once and kept in a static.
  if (window.kind() == Num::kFloat && play.kind() == Num::kFloat) {
    double x = window.float_value(), y = play.float_value();
    // On a tie x is returned, which equals y.
    return Num::real((std::isnan(x) || std::isnan(y)) ? NAN : (x < y ? y : x));
  }
  static PyObject* const maximum = PyObject_GetAttrString(numpy(), "maximum");
  return Num::of(velk::call(maximum, {window.object(), play.object()}));
}

py::object capture_wait_time(Args& a) {
  py::handle self = a.self();
  const Num span = capture_span(self);
  const Num clock = Num::of(compile_param(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kBaseClock)));
  // Example: acq 2e-6 s, delay 0 and play 1e-6 s give a span of 2e-6 s. That is round(2e-6 / 4e-9)
  // = 500 cycles, plus 1, so 501.
  return add(round_even(truediv(span, clock)), Num::integer(1)).object();
}

py::object capture_duration(Args& a) {
  py::handle self = a.self();
  const Num span = capture_span(self);
  const Num srate = Num::of(compile_param(self, VELK_STR("ad_srate"), VELK_FLOAT(instrument::kAdRate)));
  // The same span is measured in AD samples at ad_srate (default 4e9 per second). 2e-6 s gives
  // 8000 samples, converted to int.
  return to_int(round_even(mul(span, srate))).object();
}

// ---------------------------------------------------------------------------
// Rotation and threshold

// round(value * 32768): the fixed scale of the readout processing.
py::object readout_scaled(py::handle value) {
  // The value is scaled, then rounded half to even. For example, 0.5 gives 16384, 1.0 gives 32768
  // and -0.25 gives -8192.
  return velk::round_half_even(mul(value, VELK_INT(32768)));
}

py::object rotation_init(Args& a) {
  py::handle self = a.self();
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("fre"), a[1]);
  // The parts are read through .real and .imag, so a complex, a float or an int all work. Rotation
  // 0.6+0.8j gives 19660.8 and 26214.4, stored as 19661 and 26214, each converted to int.
  setattr(self, VELK_STR("rotation_real"), velk::to_int(readout_scaled(getattr(a[2], VELK_STR("real")))));
  setattr(self, VELK_STR("rotation_imag"), velk::to_int(readout_scaled(getattr(a[2], VELK_STR("imag")))));
  setattr(self, VELK_STR("real_wait_time"), VELK_INT(6));
  return py::none();
}

py::object threshold_init(Args& a) {
  py::handle self = a.self();
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("fre"), a[1]);
  // The threshold is stored as the rounding returns it. Unlike the rotation parts, it is not
  // passed through to_int.
  setattr(self, VELK_STR("threshold"), readout_scaled(a[2]));
  setattr(self, VELK_STR("real_wait_time"), VELK_INT(6));
  return py::none();
}

// "<mnemonic> <hex mask> <operands...>"
py::object readout_line(py::handle self, const char* mnemonic, std::initializer_list<PyObject*> names) {
  py::object channel;  // the loop's variable, held to the end of the body
  // The hex mask and the operands are read from the attributes at render time. The operands are
  // printed with append_fstr in the order the names are given.
  const Num mask = channel_mask(getattr(self, VELK_STR("fre")), true, channel);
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

// Shared by IRProt and IRPth: both have a PreIR base, overhead 1 and wait_time 6, and differ only
// in their initialiser and text.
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
  // Each class is appended and then its doc is set through out.back(), so each doc must follow its
  // own push_back.
  out.push_back({"IRFrame",
                 {"PreIR"},
                 {
                     velk::method("__init__", "self, freq, phase, idx, **kwargs", frame_init),
                     velk::method("__str__", "self", render),
                     velk::method("_pack_cmd", "self", frame_text),
                     velk::property("overhead", constant<2>),
                     velk::property("wait_time", constant<6>),
                 }});
  out.back().doc =
      "Sets a frame's frequency and phase: \"fmsi 0b<mask> <freq> <phase>\".\n"
      "\n"
      "IRFrame(freq, phase, idx, **kwargs): freq in hertz, phase in radians, idx\n"
      "the frame number (0..31); the mask is 1 << idx in binary, 32 digits at\n"
      "least; the frequency word is round(freq * 2**32 / 8e9) (freq in hertz) and\n"
      "the phase word round(phase * 2**27 / (2 * pi)) (phase in radians), neither\n"
      "wrapped.  A PreIR with overhead 2 and wait_time 6 base-clock cycles.\n"
      "Rendering raises ValueError for a negative idx and TypeError for operands\n"
      "that are no numbers.";
  out.push_back({"IRFrameAdd",
                 {"OverlapIR"},
                 {
                     velk::method("__init__", "self, frames, frequency, phase, **kwargs", frame_add_init),
                     velk::method("_pack_cmd", "self", frame_add_text),
                     velk::property("overhead", constant<2>),
                     velk::property("wait_time", constant<7>),
                 }});
  out.back().doc =
      "Frame add on a set of frames: \"Fmai 0b<mask> <freq> <phase>\".\n"
      "\n"
      "IRFrameAdd(frames, frequency, phase, **kwargs): frames a list of frame\n"
      "numbers (exactly a list, else TypeError), frequency in hertz and phase in\n"
      "radians, both converted to float (TypeError when they cannot be).  The\n"
      "mask sets bit n for frame n, in binary of 32 digits at least; the words\n"
      "are those of IRFrame.  An OverlapIR with overhead 2 and wait_time 7\n"
      "base-clock cycles.";
  out.push_back({"IRFrameRst",
                 {"OverlapIR"},
                 {
                     velk::method("_pack_cmd", "self", frame_reset_text),
                     velk::property("overhead", return_one),
                     velk::property("wait_time", constant<8>),
                 }});
  out.back().doc =
      "Resets the frames: \"drst\".\n"
      "\n"
      "IRFrameRst(**kwargs): see IRBase.  An OverlapIR with overhead 1 and\n"
      "wait_time 8 base-clock cycles; DrstChecker wants it right after a wait\n"
      "(IRWaitTrig or IRWait).";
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
  out.back().doc =
      "Acquisition on readout channels (\"capi\").\n"
      "\n"
      "The line is \"capi 0b<channels> <acq> <delay> <play> 0b<flags>\".\n"
      "IRCapture(freq_list, acq_width, delay_width, play_width,\n"
      "raw_data_store=True, iq_data_store=True, judge_data_store=True,\n"
      "double_fre_mode=False, **kwargs): freq_list is a list of readout channel\n"
      "numbers (exactly a list; entries outside 0..7 are skipped), the three\n"
      "widths are seconds (converted to float), printed as round(width /\n"
      "base_clock) cycles.  The four flags give bits 0..3 of para: raw data, IQ\n"
      "data, judgement results, double-frequency mode.  overhead 1; wait_time\n"
      "round(max(acq_width + delay_width, play_width) / base_clock) + 1\n"
      "base-clock cycles; duration the same span times \"ad_srate\" AD samples.\n"
      "Kernel compile parameters: \"base_clock\" (default 4e-9 s) and \"ad_srate\"\n"
      "(default 4e9 per second); text and costs raise AttributeError without a\n"
      "kernel.  Raises TypeError for a freq_list that is no list or widths that\n"
      "are no numbers, and AssemblyError when acq_width or play_width exceeds\n"
      "8.192e-6 s.";
  out.push_back(readout_class("IRProt", "self, freq_list, rotation, **kwargs", rotation_init, rotation_text));
  out.back().doc =
      "Sets the rotation factor of readout channels (\"prot\").\n"
      "\n"
      "The line is \"prot 0x<mask> <real> <imag>\".  IRProt(freq_list, rotation,\n"
      "**kwargs): freq_list the readout channel numbers (entries outside 0..7 are\n"
      "skipped), rotation a complex factor whose parts are kept as round(part *\n"
      "32768) (rotation_real, rotation_imag).  A PreIR with overhead 1 and\n"
      "wait_time 6 base-clock cycles; ProtChecker reports parts beyond 1.";
  out.push_back(readout_class("IRPth", "self, freq_list, threshold, **kwargs", threshold_init, threshold_text));
  out.back().doc =
      "Sets the judgement threshold of readout channels (\"pth\").\n"
      "\n"
      "The line is \"pth 0x<mask> <threshold>\".  IRPth(freq_list, threshold,\n"
      "**kwargs): freq_list the readout channel numbers (entries outside 0..7 are\n"
      "skipped), threshold a real number kept as round(threshold * 32768).  A\n"
      "PreIR with overhead 1 and wait_time 6 base-clock cycles.";
}

}  // namespace pb
}  // namespace ir
