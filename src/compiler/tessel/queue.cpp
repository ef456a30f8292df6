// The recording queue InstructionQ: its state, context manager and
// bookkeeping, the recording calls, the variable table and the envelope
// generators.
#include "tessel.hpp"

namespace tessel {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace {

// The divisor of the Gaussian's time scale: 4 * sqrt(ln 2), so that the
// envelope is at half height a quarter width from its centre.
constexpr double kGaussianDivisor = 3.3302184446307908;

constexpr long kRegisters = 16;  // user registers the variables map to

// Records `cmd` through the queue's own _append_ins and returns it.
py::object record(py::handle queue, py::object cmd) {
  velk::call_method(queue, VELK_STR("_append_ins"), {cmd});
  return cmd;
}

// ---------------------------------------------------------------------------
// State and bookkeeping

py::object queue_init(Args& a) {
  // queue_init seeds the recording state, and the constructor's freqs and envelopes lists are then
  // replayed through the definition calls.
  py::handle self = a.self();
  // i_set holds the recorded commands and bodies in recording order; f_set and e_set hold the
  // frame and envelope definitions.
  setattr(self, VELK_STR("i_set"), py::list());
  setattr(self, VELK_STR("f_set"), py::dict());
  setattr(self, VELK_STR("e_set"), py::dict());
  // symbol_set maps variable names to register indices, and symbol_idx is the last index handed
  // out, so -1 means none is taken yet.
  setattr(self, VELK_STR("symbol_set"), py::dict());
  setattr(self, VELK_STR("symbol_idx"), VELK_INT(-1));
  // is_first_trig lets wait_for_trigger skip its leading wait exactly once per recording.
  setattr(self, VELK_STR("is_first_trig"), py::bool_(true));
  // last_ins is read by end() to decide whether a wait must still be recorded before the end
  // command.
  setattr(self, VELK_STR("last_ins"), py::none());
  // Definitions from the constructor's lists, through the queue's own
  // definition calls (which a plain queue and every body refuse).
  const std::pair<py::handle, PyObject*> lists[] = {{a[1], VELK_STR("ins_frame")},
                                                    {a[2], VELK_STR("ins_envelope")}};
  for (auto& l : lists) {
    if (l.first.is_none()) continue;
    // Each list item goes alone to ins_frame or ins_envelope, so the definition's index is left at
    // its default.
    for (py::handle item : py::iter(l.first)) velk::call_method(self, l.second, {item});
  }
  return py::none();
}

// __enter__ returns the queue itself, so `with q as x` binds the same object; __exit__ returns
// None, so an exception raised in the block still propagates.
py::object return_self(Args& a) { return py::reinterpret_borrow<py::object>(a.self()); }
py::object return_none(Args&) { return py::none(); }

py::object queue_clear(Args& a) {
  py::handle self = a.self();
  // The list is emptied in place, so anyone still holding i_set sees it empty; a fresh variable
  // table and the first-trigger flag restart numbering and trigger waits, while f_set and e_set
  // stay.
  velk::call_method(getattr(self, VELK_STR("i_set")), VELK_STR("clear"));
  setattr(self, VELK_STR("symbol_set"), py::dict());
  setattr(self, VELK_STR("symbol_idx"), VELK_INT(-1));
  setattr(self, VELK_STR("is_first_trig"), py::bool_(true));
  return py::none();
}

py::object queue_length(Args& a) {
  // PyObject_Size gives -1 with an error set when i_set has no length; a body was appended as one
  // object, so it counts once.
  Py_ssize_t n = PyObject_Size(getattr(a.self(), VELK_STR("i_set")).ptr());
  if (n < 0) velk::throw_error();
  return py::int_(n);
}

py::object append_ins(Args& a) {
  // last_ins is updated before the append, whatever kind of item cmd is.
  setattr(a.self(), VELK_STR("last_ins"), a[1]);
  py::object items = getattr(a.self(), VELK_STR("i_set"));
  // An exact list is appended through the C API; any other object assigned to i_set goes through
  // its own append method.
  if (PyList_CheckExact(items.ptr())) {
    if (PyList_Append(items.ptr(), a[1].ptr()) < 0) velk::throw_error();
  } else {
    velk::call_method(items, VELK_STR("append"), {a[1]});
  }
  return py::none();
}

py::object refuse_frame(Args&) { runtime_error("Cannot create a new frame in the branch"); }
py::object refuse_envelope(Args&) { runtime_error("Cannot create a new envelope in the branch"); }

// ---------------------------------------------------------------------------
// Recording calls

py::object record_wait(Args& a) { return record(a.self(), kWait.make({fresh_tag(a.self())})); }

py::object wait_for_trigger(Args& a) {
  py::handle self = a.self();
  // Only trigger waits after the first get a preceding wait, made through the queue's own wait();
  // calling twice records WaitTrig, then Wait, then WaitTrig.
  if (!velk::truthy(getattr(self, VELK_STR("is_first_trig")))) velk::call_method(self, VELK_STR("wait"));
  py::object cmd = record(self, kWaitTrig.make({fresh_tag(self)}));
  setattr(self, VELK_STR("is_first_trig"), py::bool_(false));
  return cmd;
}

py::object play_wave(Args& a) {
  py::handle self = a.self(), wave = a[1];
  // The type is checked before a tag is drawn or anything is recorded, so a rejected call leaves
  // the recording unchanged.
  if (!velk::is_instance(wave, TESSEL_CLASS("Signal"))) {
    py::object msg = steal(PyUnicode_FromFormat("The parameter wave should be Signal, not %S",
                                                reinterpret_cast<PyObject*>(Py_TYPE(wave.ptr()))));
    velk::raise(PyExc_RuntimeError, msg);
  }
  // The command stores the tags of the signal's frame and envelope, not the handles themselves.
  py::object frame = getattr(getattr(wave, VELK_STR("frame")), VELK_STR("tag"));
  py::object envelope = getattr(getattr(wave, VELK_STR("envelope")), VELK_STR("tag"));
  // amp, freq and phase go unconverted into the amp, attach_freq and attach_phase fields, in that
  // order.
  return record(self, kPlayWave.make({fresh_tag(self), frame, envelope, a[2], a[3], a[4]}));
}

py::object play_zero(Args& a) { return record(a.self(), kPlayZero.make({fresh_tag(a.self()), a[1]})); }

py::object capture(Args& a) {
  return record(a.self(), kCapture.make({fresh_tag(a.self()), a[1], a[2]}));
}

py::object inc_phase(Args& a) {
  py::object frame = getattr(a[1], VELK_STR("tag"));
  // inc_phase takes (frame, phase), but the record's fields are ordered tag, phase, frame, so the
  // arguments swap places here.
  return record(a.self(), kIncPhase.make({fresh_tag(a.self()), a[2], frame}));
}

py::object reset_frame(Args& a) {
  py::object frame = getattr(a[2], VELK_STR("tag"));
  // ins_reset_frame takes (flag, frame); the flag fills the record's type field.
  return record(a.self(), kResetF.make({fresh_tag(a.self()), a[1], frame}));
}

py::object record_end(Args& a) {
  py::handle self = a.self();
  // Checked against the command module's QInsWait class; when nothing was recorded yet, last_ins
  // is None, so a wait is recorded too.
  if (!velk::is_instance(getattr(self, VELK_STR("last_ins")), COMMAND_CLASS("QInsWait")))
    velk::call_method(self, VELK_STR("wait"));
  return record(self, kEnd.make({fresh_tag(self)}));
}

// ---------------------------------------------------------------------------
// Variables

// A body's names live in its channel's table: a body hands the call on to
// its `channel`.  While that hand-over would reach this body again, the
// walk follows the channels itself, so a long chain of them (or a body that
// is its own channel) needs no native recursion; a chain longer than the
// recursion limit ends in RecursionError.
py::object map_var(Args& a) {
  velk::Nesting level(" in _map_var");  // reached through the method protocol
  py::object self = py::reinterpret_borrow<py::object>(a.self());
  py::handle var = a[1];
  // Each pass moves one step from a body to its channel; when the channel's _map_var resolves to
  // something other than this function, that bound method answers instead. For a body inside a
  // body of channel C, the walk makes two hops and then uses C's table.
  for (std::size_t depth = 1; is_body(self); ++depth) {
    py::object channel = getattr(self, VELK_STR("channel"));
    py::object bound;
    if (!velk::own_method(channel, VELK_STR("_map_var"), {map_var}, bound)) return velk::call(bound, {var});
    // depth counts the hops, so a cycle of bodies ends in RecursionError instead of looping
    // forever.
    velk::check_depth(depth, " in _map_var");
    self = channel;
  }
  py::object table = getattr(self, VELK_STR("symbol_set"));
  // A name already in the table returns its index and takes no new register.
  if (velk::contains(table, var)) return steal(PyObject_GetItem(table.ptr(), var.ptr()));
  // The next index is the last one plus one, so names get 0, 1, 2 … in the order of their first
  // use.
  py::object idx = steal(PyNumber_Add(getattr(self, VELK_STR("symbol_idx")).ptr(), VELK_INT(1).ptr()));
  setattr(self, VELK_STR("symbol_idx"), idx);
  // After sixteen names symbol_idx is 15; a seventeenth new name gets 16, which meets kRegisters
  // and raises.
  int full = PyObject_RichCompareBool(idx.ptr(), VELK_INT(kRegisters).ptr(), Py_GE);
  if (full < 0) velk::throw_error();
  if (full) runtime_error("Up to 16 variables can be configured");
  // The name is stored only once its index is under the limit.
  if (PyObject_SetItem(table.ptr(), var.ptr(), idx.ptr()) < 0) velk::throw_error();
  return idx;
}

// ins_variable ("=": set the register) and ins_add ("+": add to it).
struct Move {
  // type is written as-is into the QInsMov's type field.
  const char* type;
};
const Move kAssign{"="};
const Move kAdd{"+"};

py::object record_move(Args& a) {
  // value is converted before reg is checked or mapped, so a bad value raises TypeError without
  // taking a register; reg must then be exactly a str before _map_var can allocate one.
  py::object value = int_argument(a[2], "value");
  velk::require_type(a[1], &PyUnicode_Type, "reg");
  py::object reg = velk::call_method(a.self(), VELK_STR("_map_var"), {a[1]});
  // The Move row attached to the method by with_row picks "=" for ins_variable or "+" for ins_add,
  // so one function serves both methods.
  py::object type = velk::to_str(a.row<Move>().type);
  return record(a.self(), kMov.make({fresh_tag(a.self()), reg, value, type}));
}

// ---------------------------------------------------------------------------
// Envelope generators

// wf.<shape>(width) shifted by half the width, sampled from 0 to the width.
py::object waveform(const char* shape, py::handle width) {
  py::object wf = TESSEL_GLOBAL("wf");
  py::object made = velk::call(getattr(wf, velk::intern(shape)), {width});
  py::object half = steal(PyNumber_TrueDivide(width.ptr(), VELK_INT(2).ptr()));
  // The shift is the waveforms package's >> operator; for a width of 40e-9 the pulse moves right
  // by 20e-9 and is then sampled from 0 to 40e-9.
  py::object wave = steal(PyNumber_Rshift(made.ptr(), half.ptr()));
  setattr(wave, VELK_STR("start"), VELK_INT(0));
  setattr(wave, VELK_STR("stop"), width);
  return wave;
}

// HAS_WAVEFORM is read from the module's globals on every call; the module sets it at import.
bool has_waveforms() { return velk::truthy(TESSEL_GLOBAL("HAS_WAVEFORM")); }

// exp(-(t / (width / 4 sqrt(ln 2)))**2) on round(width * srate + 1) times
// from -width/2 to width/2.
py::object numpy_gaussian(py::handle width, py::handle srate) {
  // A width that cannot be compared with 0 raises its comparison error here.
  int positive = PyObject_RichCompareBool(width.ptr(), VELK_INT(0).ptr(), Py_GT);
  if (positive < 0) velk::throw_error();
  if (!positive) {
    // A zero width would divide by zero into NaN samples.
    py::object msg = steal(PyUnicode_FromFormat("evlp_gaussian width must be positive, not %S", width.ptr()));
    velk::raise(PyExc_ValueError, msg);
  }
  py::object np = TESSEL_GLOBAL("np");
  py::object samples = steal(PyNumber_Multiply(width.ptr(), srate.ptr()));
  // For a width of 40e-9 and srate 8e9: 320 + 1 rounds to 321 samples on a linspace from -20e-9 to
  // 20e-9, one every 0.125e-9.
  py::object count = velk::round_half_even(steal(PyNumber_Add(samples.ptr(), VELK_INT(1).ptr())));
  py::object low = steal(PyNumber_TrueDivide(steal(PyNumber_Negative(width.ptr())).ptr(), VELK_INT(2).ptr()));
  py::object high = steal(PyNumber_TrueDivide(width.ptr(), VELK_INT(2).ptr()));
  py::object times = velk::call(getattr(np, VELK_STR("linspace")), {low, high, count});
  // The scale is 40e-9 / 3.3302 ≈ 12.01e-9; at t = 10e-9, a quarter width from the centre, x is
  // about 0.8326 and x² ≈ ln 2, so exp gives 0.5.
  py::object scale = steal(PyNumber_TrueDivide(width.ptr(), VELK_FLOAT(kGaussianDivisor).ptr()));
  py::object x = steal(PyNumber_TrueDivide(times.ptr(), scale.ptr()));
  // With Py_None as the modulus, this is the plain ** power.
  x = steal(PyNumber_Power(x.ptr(), VELK_INT(2).ptr(), Py_None));
  x = steal(PyNumber_Negative(x.ptr()));
  return velk::call(getattr(np, VELK_STR("exp")), {x});
}

py::object evlp_gaussian(Args& a) {
  // With the waveforms package present, srate is ignored.
  py::object wave = has_waveforms() ? waveform("gaussian", a[1]) : numpy_gaussian(a[1], a[2]);
  // The wave is defined through the queue's own ins_envelope, so a plain queue or a body raises
  // RuntimeError only after the wave has been built.
  return velk::call_method(a.self(), VELK_STR("ins_envelope"), {wave});
}

// The shapes that only the waveforms package provides.
struct Shape {
  const char* function;
};
const Shape kCosPulse{"cosPulse"};
const Shape kSquare{"square"};

py::object evlp_shape(Args& a) {
  // The package check comes first, so width is not used when waveforms is missing.
  if (!has_waveforms())
    runtime_error("This interface depends on the waveforms library, which can be installed using the "
                  "\"pip install waveforms\" command");
  // The Shape row attached by with_row names the waveforms function: cosPulse for evlp_cospulse,
  // square for evlp_square.
  py::object wave = waveform(a.row<Shape>().function, a[1]);
  return velk::call_method(a.self(), VELK_STR("ins_envelope"), {wave});
}

}  // namespace

constexpr char kClearDoc[] =
    "Empties the recording and the variable table; the frame and envelope\n"
    "definitions stay.  Returns None.";

constexpr char kWaitDoc[] =
    "Records and returns a QInsWait.";

constexpr char kWaitForTriggerDoc[] =
    "Records and returns a QInsWaitTrig: wait for the next trigger.\n"
    "\n"
    "Every trigger wait of the queue but its first is preceded by a recorded\n"
    "QInsWait.";

constexpr char kPlayWaveDoc[] =
    "Records and returns a QInsPlayWave: plays wave, a Signal (frame *\n"
    "envelope).\n"
    "\n"
    "amp is the linear amplitude (1 = full scale), freq an added frequency in\n"
    "hertz and phase an added phase in radians.  Raises RuntimeError when wave\n"
    "is no Signal; nothing is recorded then.";

constexpr char kPlayZeroDoc[] =
    "Records and returns a QInsPlayZero: silence on the output for width\n"
    "seconds.";

constexpr char kCaptureDoc[] =
    "Records and returns a QInsCapture: an acquisition of width seconds on the\n"
    "probe side, after delay seconds.\n"
    "\n"
    "The command assembler moves it to the probe queue and plays silence for\n"
    "its length on the drive side.  Refused (RuntimeError) in if, else and loop\n"
    "bodies.";

constexpr char kIncPhaseDoc[] =
    "Records and returns a QInsIncPhase: adds phase radians to the phase of\n"
    "frame, a Frame.";

constexpr char kResetFrameDoc[] =
    "Records and returns a QInsResetF: resets frame, a Frame; flag is the reset\n"
    "type, \"all\", \"single\" or \"phase\" (checked when the command is packed).";

constexpr char kEndDoc[] =
    "Records and returns a QInsEnd, the program's end, preceded by a QInsWait\n"
    "unless the item recorded last is one.";

constexpr char kCompileDoc[] =
    "Returns the channel's command list, for Assembler.set_chnl_cmdq.\n"
    "\n"
    "The list holds the QInsFrame and then the QInsEnvelop definitions (by\n"
    "ascending index, shared with the handles), then copies of the recorded\n"
    "commands with each if, else and loop body laid out in place, and ends with\n"
    "a QInsWait and a QInsEnd: when they are missing, they are recorded into\n"
    "the queue as well.  Jumps name their destinations by tag; no placeholder\n"
    "remains.  Raises RuntimeError when the channel's variables and loop\n"
    "counters need more than 16 registers.";

constexpr char kLookupDoc[] =
    "Compiles as compile() does and prints the command list as JSON text, one\n"
    "string per command; returns None.";

constexpr char kGaussianDoc[] =
    "Defines and returns the channel's next envelope: a Gaussian pulse of width\n"
    "seconds.\n"
    "\n"
    "With the waveforms package it is a Waveform from 0 to width; without, a\n"
    "float64 array sampled at srate samples per second (width must then be\n"
    "positive, else ValueError).  See ins_envelope.";

constexpr char kVariableDoc[] =
    "Records and returns a QInsMov that sets variable reg to value.\n"
    "\n"
    "reg is a name (exactly a str, else TypeError), value an int (other numbers\n"
    "are cut to int, anything else raises TypeError).  A name takes one of the\n"
    "channel's 16 registers on first use; a seventeenth name raises\n"
    "RuntimeError \"Up to 16 variables can be configured\".";

constexpr char kAddDoc[] =
    "Records and returns a QInsMov that adds value to variable reg.\n"
    "\n"
    "reg and value as for ins_variable.";

constexpr char kCosPulseDoc[] =
    "Defines and returns the channel's next envelope: a cosine pulse of width\n"
    "seconds.\n"
    "\n"
    "Needs the waveforms package (RuntimeError otherwise).  See ins_envelope.";

constexpr char kSquareDoc[] =
    "Defines and returns the channel's next envelope: a square pulse of width\n"
    "seconds.\n"
    "\n"
    "Needs the waveforms package (RuntimeError otherwise).  See ins_envelope.";

void add_queue_class(std::vector<ClassDef>& out) {
  // The class derives from GenTagMixin, whose generate_tag fresh_tag uses for every tag; ins_frame
  // and ins_envelope are bound to the refusing functions here. with_row attaches the Move or Shape
  // row that a.row<> reads inside the shared functions.
  out.push_back({"InstructionQ", {"GenTagMixin"}, {
      velk::method("__init__", "self, freqs=None, envelopes=None", queue_init),
      velk::method("__enter__", "self", return_self),
      velk::method("__exit__", "self, exc_type, exc_val, exc_tb", return_none),
      velk::method("clear", "self -> None", queue_clear, kClearDoc),
      velk::property("length", queue_length, nullptr,
                     "The number of recorded items; a body counts as one."),
      velk::method("_append_ins", "self, cmd: Union[VELKCommand, InstructionQ] -> None", append_ins),
      velk::method("ins_frame", "self, freq: float, idx: int = None -> Frame", refuse_frame),
      velk::method("ins_envelope",
                   "self, envelope: Union[np.ndarray, wf.Waveform, str], idx: int = None -> Envelope",
                   refuse_envelope),
      velk::method("wait", "self -> QInsWait", record_wait, kWaitDoc),
      velk::method("wait_for_trigger", "self -> QInsWaitTrig", wait_for_trigger, kWaitForTriggerDoc),
      velk::method("play_wave",
                   "self, wave: Signal, amp: float = 1, freq: float = 0, phase: float = 0 -> QInsPlayWave",
                   play_wave, kPlayWaveDoc),
      velk::method("play_zero", "self, width: float -> QInsPlayZero", play_zero, kPlayZeroDoc),
      velk::method("capture", "self, width: float, delay: float = 0 -> QInsCapture", capture, kCaptureDoc),
      velk::method("inc_phase", "self, frame: Frame, phase: float -> QInsIncPhase", inc_phase, kIncPhaseDoc),
      velk::method("ins_reset_frame", "self, flag: str, frame: Frame -> QInsResetF", reset_frame, kResetFrameDoc),
      velk::method("end", "self -> QInsEnd", record_end, kEndDoc),
      velk::method("_map_var", "self, var: str -> int", map_var),
      velk::with_row(velk::method("ins_variable", "self, reg: str, value: int -> QInsMov", record_move, kVariableDoc),
                     &kAssign),
      velk::with_row(velk::method("ins_add", "self, reg: str, value: int -> QInsMov", record_move, kAddDoc), &kAdd),
      velk::method("_compile", "self -> List[VELKCommand]", plain_compile),
      velk::method("compile", "self -> List[VELKCommand]", compile_channel, kCompileDoc),
      velk::method("lookup", "self -> None", lookup_channel, kLookupDoc),
      velk::method("evlp_gaussian", "self, width: float, srate: float = 8e9 -> Envelope", evlp_gaussian, kGaussianDoc),
      velk::with_row(velk::method("evlp_cospulse", "self, width: float -> Envelope", evlp_shape, kCosPulseDoc), &kCosPulse),
      velk::with_row(velk::method("evlp_square", "self, width: float -> Envelope", evlp_shape, kSquareDoc), &kSquare),
  }});
  // The doc is attached to the ClassDef just pushed, the last entry of out.
  out.back().doc =
      "Recording queue: one channel program, recorded call by call as device\n"
      "commands.\n"
      "\n"
      "Each recording call (wait, wait_for_trigger, play_wave, play_zero,\n"
      "capture, inc_phase, ins_reset_frame, end, ins_variable, ins_add) makes one\n"
      "command with a fresh tag, appends it to i_set and returns it; compile()\n"
      "turns the recording into the command list.  Widths and delays are seconds,\n"
      "frequencies hertz, phases radians, amplitudes linear; they are checked\n"
      "when the command assembler packs them.  The base of InsChannel and of its\n"
      "bodies; a plain queue cannot define frames or envelopes.  Use InsChannel.";
}

}  // namespace tessel
