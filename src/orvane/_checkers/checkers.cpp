// The checker classes: BaseChecker with its protocol, the rule-less
// SequenceChecker and the eleven rule checkers.  Each check_ir walks the list
// (and, where its rule says so, the body of each top-level UnfixIR) and
// returns the pair (list to hand on, error records).
#include "checkers.hpp"

#include <cmath>

namespace checkers {

using velk::steal;

namespace {

py::object new_list() { return steal(PyList_New(0)); }
// Same as list[:], a shallow copy; it reads the size with the exact-list macro.
py::object copy_of(py::handle list) {
  return steal(PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr())));
}

py::object init_nothing(Args&) { return py::none(); }

// The list a rule passes on for an IR met in a walk: the list itself for a
// top-level IR; for one in a body, the owner's `ir_sub` as the rule's
// `ir.ir_sub` reads it at that moment.  A read is left out only where it
// would give the list read last and run no code: no Python code may have run
// since that read, and reading it now is a quiet read of that same list
// (Walk::body_read_quietly).
class Where {
 public:
  // A top-level Where has no owner, so operator() always returns the list unchanged.
  explicit Where(py::handle list) : list_(py::reinterpret_borrow<py::object>(list)) {}
  // `body` is owner.ir_sub as just read.
  Where(Walk& w, py::handle owner, py::handle body)
      : walk_(&w), owner_(owner), list_(py::reinterpret_borrow<py::object>(body)), epoch_(w.epoch()) {}
  ~Where() {
    // Released through the walk, so a finalizer that runs here counts as a step that may have run
    // code.
    if (walk_) walk_->release(list_);
  }
  Where(const Where&) = delete;
  Where& operator=(const Where&) = delete;
  // The last read is reused while no code has run since it and the quiet read has been proven at
  // that epoch. The assignment inside the test means the proof is sought at most once per epoch.
  py::handle operator()(Walk& w) {
    if (!owner_ || (epoch_ == w.epoch() && (quiet_ || (quiet_ = w.body_read_quietly(owner_, list_)))))
      return list_;
    py::object old = w.body(owner_);
    // The epoch is recorded before the old list is released. If that release runs a finalizer,
    // ran() moves the epoch on, and the next call reads ir_sub again.
    std::swap(old, list_);
    epoch_ = w.epoch();
    quiet_ = false;
    w.release(old);  // its finalizers may run: read again at the next use
    return list_;
  }

 private:
  Walk* walk_ = nullptr;
  py::handle owner_;
  py::object list_;
  std::uint64_t epoch_ = 0;
  bool quiet_ = false;  // proven at epoch_: reading the body again gives list_ and runs no code
};

// fn(where, position, IR) for each IR of owner.ir_sub as read now, `where`
// giving owner.ir_sub as the rule reads it for a record.
template <class F>
void each_in_body(Walk& w, py::handle owner, F&& fn) {
  // The body is read once for the iteration. Where starts from that same read and epoch, so the
  // first record needs no second read.
  py::object body = w.body(owner);
  {
    Where in_body(w, owner, body);
    each(w, body, [&](Py_ssize_t j, py::handle sub, std::uint64_t at) {
      // Only callbacks that take four arguments receive the epoch at which sub was read.
      if constexpr (std::is_invocable_v<F&, Where&, Py_ssize_t, py::handle, std::uint64_t>)
        fn(in_body, j, sub, at);
      else
        fn(in_body, j, sub);
    });
  }
  w.release(body);
}

// Calls fn(where, position, IR) for each IR of `list` and, right after a
// top-level UnfixIR, for each IR of its body.
template <class F>
void with_bodies(Walk& w, py::handle list, F&& fn) {
  // The top-level list is handed to the rule as it is and is never read again.
  Where top(list);
  each(w, list, [&](Py_ssize_t i, py::handle ir) {
    fn(top, i, ir);
    // The body is walked right after fn has seen the UnfixIR itself, so records come out in
    // program order.
    if (w.is(Name::UnfixIR, ir)) each_in_body(w, ir, fn);
  });
}

// any(isinstance(x, <n>) for x in seq)
bool any_member(Walk& w, py::handle seq, Name n) {
  bool found = false;
  PyObject* s = seq.ptr();
  py::object x;  // the generator's variable: held until the next item is read
  if (PyList_CheckExact(s)) {
    // The length is read again at each step, because the membership test may run code that changes
    // the list. The loop stops at the first match.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s) && !found; ++i) {
      w.step();
      w.replace(x, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i)));
      found = w.is(n, x);
    }
    w.release(x);
    return found;
  }
  // Creating the iterator may run code.
  w.ran();
  py::object it = steal(PyObject_GetIter(s));
  while (!found) {
    w.step();
    PyObject* next = PyIter_Next(it.ptr());
    // Each next() may run code, so every item read is counted as a step.
    w.ran();
    if (!next) {
      if (PyErr_Occurred()) velk::throw_error();
      break;
    }
    w.replace(x, steal(next));
    found = w.is(n, x);
  }
  w.release(x);
  return found;
}

// ---------------------------------------------------------------------------
// BaseChecker, SequenceChecker

py::object copy_check(Args& a, const char* name) {
  // For example, a tuple gives "Argument 'IR_list' has incorrect type (expected list, got tuple)".
  velk::require_type(a[1], &PyList_Type, name);
  return pair(copy_of(a[1]), new_list());
}

py::object base_check_ir(Args& a) { return copy_check(a, "IR_list"); }
py::object sequence_check_ir(Args& a) { return copy_check(a, "ir_list"); }

// ---------------------------------------------------------------------------
// Timing window

py::object overlap_check_ir(Args& a) {
  Walk w;
  py::handle list = a[1];
  velk::require_type(list, &PyList_Type, "ir_list");
  py::object checked = copy_of(list);
  // The rule runs over the copy first. The records returned by each call become the error list
  // passed to the next, so all records accumulate in one list.
  py::object error = call_check_overlap_time(w, checked, new_list());
  // Bodies are found by walking the list given, not the copy.
  each(w, list, [&](Py_ssize_t, py::handle ir) {
    if (!w.is(Name::UnfixIR, ir)) return;
    py::object body = w.body(ir);
    error = call_check_overlap_time(w, body, error);
    w.release(body);
  });
  return pair(checked, error);
}

// ---------------------------------------------------------------------------
// Playback

constexpr long kEnvelopeSamples = 131072;

py::object envelope_check_ir(Args& a) {
  Walk w;
  py::handle list = a[1];
  py::object checked = new_list();
  py::object error = new_list();
  // The total stays a C integer while the lengths allow it; Num.plus switches to Python ints
  // otherwise. For example, two envelopes of 70000 samples make 140000, which is more than 131072
  // and gives one record.
  Num total = Num::small(0);
  each(w, list, [&](Py_ssize_t i, py::handle ir) {
    if (w.is(Name::IREnvelope, ir)) {
      auto r = call_check_envelope(w, list, i, error);
      error = r.first;
      total = total.plus(Num::of(r.second), w);
    }
    // Every IR is appended, so checked ends up as a shallow copy of the list as walked.
    if (PyList_Append(checked.ptr(), ir.ptr()) < 0) velk::throw_error();
  });
  if (total.greater(Num::small(kEnvelopeSamples), w)) {
    // Position 1 when the list has one, else its last position, so that a
    // single over-long envelope is reported too.
    Py_ssize_t n = PyObject_Length(list.ptr());
    if (n < 0) velk::throw_error();
    Py_ssize_t at = n == 1 ? 0 : 1;
    error = call_append_error(w, at, list, error,
                              VELK_STR("The total length of the envelope is more than 131072 points"),
                              Name::PlayError);
  }
  return pair(checked, error);
}

py::object ply_check_ir(Args& a) {
  Walk w;
  py::handle list = a[1];
  py::object error = new_list();
  each(w, list, [&](Py_ssize_t i, py::handle ir) {
    // Both answers kept: asking them together runs no code, as asking them
    // one after the other would not either.
    Mask f = 0;
    // The cache answers both families at once without running code. Otherwise only IRPlayImm is
    // asked, and UnfixIR is asked later only if needed.
    if (!w.kept(ir, bits(Name::IRPlayImm, Name::UnfixIR), f)) f = w.families(ir, bit(Name::IRPlayImm));
    // An IR in both families is checked only as a play; its body is not walked.
    if (f & bit(Name::IRPlayImm)) {
      error = call_check_ply(w, list, i, error);
    } else if (w.is(Name::UnfixIR, ir)) {
      each_in_body(w, ir, [&](Where& in_body, Py_ssize_t j, py::handle sub) {
        // The rule receives the body as read now, which may be a newer list than the one being
        // iterated.
        if (w.is(Name::IRPlayImm, sub)) error = call_check_ply(w, in_body(w), j, error);
      });
    }
  });
  return pair(list, error);
}

py::object prot_check_ir(Args& a) {
  Walk w;
  py::handle list = a[1];
  py::object error = new_list();
  with_bodies(w, list, [&](Where& where, Py_ssize_t i, py::handle ir) {
    if (!w.is(Name::IRProt, ir)) return;
    // Each part is tested on its own, so one IR can give two records. A value of exactly 32768
    // passes, while 32769 or -32769 gives a record.
    for (PyObject* part : {VELK_STR("rotation_real"), VELK_STR("rotation_imag")})
      if (beyond(w, w.attr(ir, part), 32768, VELK_INT(32768).ptr(), VELK_INT(-32768).ptr()))
        error = call_append_error(w, i, where(w), error, VELK_STR("Rotation factor exceed 1"),
                                  Name::PlayError);
  });
  return pair(list, error);
}

// ---------------------------------------------------------------------------
// Captures and frames

// round(width * 1e9) % 16 != 0: the width in whole nanoseconds (halves to
// even, as round() does) is no multiple of the 16 ns capture step.
bool off_capture_step(Walk& w, py::handle width) {
  PyObject* v = width.ptr();
  if (PyFloat_CheckExact(v)) {
    double ns = PyFloat_AS_DOUBLE(v) * 1e9;
    // Doubles hold every integer exactly up to 2**53, about 9e15, so below 4e15 the rounding and
    // the cast are exact. For example, 2.4e-8 gives 24 ns, remainder 8, and a record; 8.5 ns
    // rounds to 8.
    if (std::fabs(ns) < 4.0e15) {  // exact integers in a double, beyond any width
      double r = std::round(ns);
      if (std::fabs(ns - r) == 0.5) r = 2.0 * std::round(ns / 2.0);
      // C's % keeps the sign of a negative operand (-8 % 16 is -8 where Python gives 8), but it is
      // zero exactly when Python's is, so the test agrees.
      return static_cast<long long>(r) % 16 != 0;
    }
  } else {
    // A non-float operand may run Python code in the operators below.
    w.ran();
  }
  // The same expression through Python's operators, for ints, other numbers and very large floats.
  py::object ns = steal(PyNumber_Multiply(v, VELK_FLOAT(1e9).ptr()));
  py::object rest = steal(PyNumber_Remainder(velk::round_half_even(ns).ptr(), VELK_INT(16).ptr()));
  int r = PyObject_RichCompareBool(rest.ptr(), VELK_INT(0).ptr(), Py_NE);
  if (r < 0) velk::throw_error();
  return r != 0;
}

py::object capi_check_ir(Args& a) {
  Walk w;
  py::handle list = a[1];
  py::object error = new_list();
  with_bodies(w, list, [&](Where& where, Py_ssize_t i, py::handle ir) {
    if (w.is(Name::IRCapture, ir) && off_capture_step(w, w.attr(ir, VELK_STR("acq_width"))))
      error = call_append_error(w, i, where(w), error, VELK_STR("capi acq_time is not divisible"),
                                Name::CaptureError);
  });
  return pair(list, error);
}

py::object fmsi_check_ir(Args& a) {
  Walk w;
  py::handle list = a[1];
  py::object error = new_list();
  with_bodies(w, list, [&](Where& where, Py_ssize_t i, py::handle ir) {
    // The limit is 1e10 as a C integer and as a Python float, so exactly 1e10 hertz passes.
    if (w.is(Name::IRFrame, ir) &&
        beyond(w, w.attr(ir, VELK_STR("freq")), 10000000000LL, VELK_FLOAT(1e10).ptr(),
               VELK_FLOAT(-1e10).ptr()))
      error = call_append_error(w, i, where(w), error, VELK_STR("Additional frequencies exceed 10GHz"),
                                Name::PlayError);
  });
  return pair(list, error);
}

// The walk of TwoCapiChecker and DrstChecker: one previous IR carried through
// the top-level list and into and out of each top-level body.
template <class Step>
py::object previous_walk(Args& a, Step&& step) {
  Walk w;
  py::handle list = a[1];
  py::object error = new_list();
  // An empty list stands for "no previous IR yet". The rules update before and error through their
  // references.
  py::object before = new_list();  // no IR yet
  // Uses the three-argument form so the rules receive the epoch at which each IR was read.
  each(w, list, [&](Py_ssize_t i, py::handle ir, std::uint64_t at) {
    step(w, list, i, ir, at, error, before);
    if (w.is(Name::UnfixIR, ir)) {
      each_in_body(w, ir, [&](Where& in_body, Py_ssize_t j, py::handle sub, std::uint64_t at) {
        py::handle where = in_body(w);  // read again where that may differ: not where sub was read
        step(w, where, j, sub, at, error, before);
      });
    }
  });
  return pair(list, error);
}

py::object two_capi_check_ir(Args& a) {
  return previous_walk(a, [](Walk& w, py::handle list, Py_ssize_t i, py::handle x,
                             std::uint64_t at, py::object& error, py::object& before) {
    // This rule's code is "0x1001"; the other rules use the default code.
    call_two_capi_check(w, list, i, x, at, error, before,
                        VELK_STR("Two consecutive capture is forbidden"), VELK_STR("0x1001"));
  });
}

py::object drst_check_ir(Args& a) {
  return previous_walk(a, [](Walk& w, py::handle list, Py_ssize_t i, py::handle x,
                             std::uint64_t at, py::object& error, py::object& before) {
    call_drst_before_check(w, list, i, x, at, error, before, VELK_STR("drst position is wrong"));
  });
}

// ---------------------------------------------------------------------------
// Program-wide limits

constexpr long kInstructions = 20480;

py::object number_check_ir(Args& a) {
  Walk w;
  py::handle list = a[1];
  long long count = 0;
  // Counts every IRBase instance at top level and in top-level bodies, so an UnfixIR counts once
  // itself and once per IR in its body.
  with_bodies(w, list, [&](Where&, Py_ssize_t, py::handle ir) {
    if (w.is(Name::IRBase, ir)) ++count;
  });
  py::object error = new_list();
  // 20480 IRs pass, while 20481 give one record at position 0.
  if (count > kInstructions)
    error = call_append_error(w, 0, list, error, VELK_STR("The number of instructions exceeds 20K"),
                              Name::PlayError);
  return pair(list, error);
}

py::object waveform_check_ir(Args& a) {
  Walk w;
  py::handle list = a[1];
  py::object error = new_list();
  each(w, list, [&](Py_ssize_t i, py::handle ir) {
    if (!w.is(Name::IRWaveform, ir)) return;
    py::object wave = w.attr(ir, VELK_STR("wave"));
    // len() of an exact ndarray runs no Python code; any other type may.
    if (Py_TYPE(wave.ptr()) != ndarray_type()) w.ran();
    // Same as len(wave), the size of the first dimension. An array of shape (2, N) passes, and so
    // does a one-dimensional array of length 2.
    Py_ssize_t rows = PyObject_Length(wave.ptr());
    w.ran();
    if (rows < 0) velk::throw_error();
    if (rows != 2)
      error = call_append_error(w, i, list, error,
                                VELK_STR("dimensions of Probe waveform is should be [freq, points]"),
                                Name::PlayError);
  });
  return pair(list, error);
}

// ---------------------------------------------------------------------------
// DDR playback between waits for trigger

py::object empty_wtg_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  // enable is set on each instance, after the base __init__ has run.
  velk::setattr(a.self(), VELK_STR("enable"), py::bool_(false));
  return py::none();
}

py::object empty_wtg_check_ir(Args& a) {
  Walk w;
  py::handle self = a.self(), list = a[1];
  // Setting `enable` runs a subclass's code, if it has any.
  auto enable = [&] {
    velk::setattr(self, VELK_STR("enable"), py::bool_(true));
    w.ran();
  };
  py::object error = new_list();
  // A LoadDDRIR at top level enables DDR mode before the per-wait scan starts.
  if (any_member(w, list, Name::LoadDDRIR)) enable();
  each(w, list, [&](Py_ssize_t i, py::handle ir) {
    if (!w.is(Name::IRWaitTrig, ir)) return;
    py::object body = w.body(ir);
    bool found = any_member(w, body, Name::LoadDDRIR);
    w.release(body);
    if (found)
      enable();
    else
      error = call_append_error(w, i, list, error,
                                VELK_STR("There must be a 'play' between two 'wait_for_trig' statements."),
                                Name::TimingError, VELK_STR("0x2000"));
  });
  // enable is read back through getattr, so a subclass property has the last word. Without DDR
  // playback the records built above are discarded: for example, two waits with empty bodies and
  // no LoadDDRIR give an empty list.
  if (velk::truthy(velk::getattr(self, VELK_STR("enable")))) return pair(list, error);
  return pair(list, new_list());
}

constexpr char kCheckIrDoc[] =
    "Runs this checker over ir_list, a list of IRs (see the class).\n"
    "\n"
    "Returns the pair (IR list to hand on, error records).  Each record is the\n"
    "list [message, previous IR, offending IR, next IR, error class, error\n"
    "code], in the order found; a violation never raises.";

// Every checker subclasses BaseChecker, chains __init__ and shares one check_ir doc. __init__ is
// members[0], which EmptyWtgChecker overwrites.
velk::ClassDef checker(const char* name, velk::Body check_ir) {
  return {name,
          {"BaseChecker"},
          {velk::method("__init__", "self", velk::chain_init),
           velk::method("check_ir", "self, ir_list", check_ir, kCheckIrDoc)}};
}

}  // namespace

void add_classes(std::vector<velk::ClassDef>& out) {
  // Each value is a single list made when the module is built and stored on the class, so all
  // instances share it.
  auto shared_list = [](velk::ModuleBuilder&) { return py::list(); };
  out.push_back({"BaseChecker",
                 {},
                 {velk::value("warnings_instruction", shared_list),
                  velk::value("error_instruction", shared_list),
                  velk::value("IR_list", shared_list),
                  velk::method("__init__", "self", init_nothing),
                  velk::method("check_ir", "self, IR_list", base_check_ir,
                      "Checks nothing: returns (a shallow copy of IR_list, []).\n"
                      "\n"
                      "IR_list must be exactly a list, else TypeError.")}});
  out.back().doc =
      "Base of the IR checkers, the pass stages listed under \"checkers\".\n"
      "\n"
      "The pass driver makes each checker class listed in the kernel's\n"
      "pass_params with no arguments and calls check_ir(ir_list), which returns\n"
      "the pair (IR list to hand on, error records); the records of all checkers\n"
      "go to kernel.with_error once per pass.  A rule violation never raises.\n"
      "BaseChecker itself checks nothing.  warnings_instruction,\n"
      "error_instruction and IR_list are class-level lists that nothing uses.";
  out.push_back(checker("OverlapChecker", overlap_check_ir));
  out.back().doc =
      "Timing windows: what follows a timed instruction must fit in its window.\n"
      "\n"
      "Each FixIR other than IRDelay leaves wait_time - overhead base-clock\n"
      "cycles to the instructions after it, up to the next delay, timed or\n"
      "overlapping instruction: the instructions in between add their wait_time,\n"
      "and the one that ends the scan must fit as well.  An overrun gives\n"
      "\"Instructions can not arrange\" (TimingError, \"0x1000\").  Checks the\n"
      "top-level list and the body of each top-level UnfixIR; hands on a shallow\n"
      "copy of ir_list, which must be exactly a list (TypeError).";
  out.push_back(checker("SequenceChecker", sequence_check_ir));
  out.back().doc =
      "Checks nothing: check_ir hands on a shallow copy of the list, no records.";
  out.push_back(checker("EnvelopeChecker", envelope_check_ir));
  out.back().doc =
      "Envelope amplitude and total envelope length.\n"
      "\n"
      "Each top-level IREnvelope with a sample beyond magnitude 1 gives \"Envelope\n"
      "amplitude is more than 1\", and more than 131072 samples in all give \"The\n"
      "total length of the envelope is more than 131072 points\" (PlayError,\n"
      "\"0x1000\").  Hands on a shallow copy of the list.";
  out.push_back(checker("PlyChecker", ply_check_ir));
  out.back().doc =
      "Envelope plays: amplitude and length.\n"
      "\n"
      "Each IRPlayImm with amp above 32767 (a linear amplitude of 1) gives\n"
      "\"Play-Wave has a playback amplitude of more than 1\", and each with\n"
      "int(wait_time - overhead) below 2 base-clock cycles \"The play-wave length\n"
      "is less than 2\" (PlayError, \"0x1000\").  Checks the top-level list and the\n"
      "body of each top-level UnfixIR; hands on the list given.";
  out.push_back(checker("DrstChecker", drst_check_ir));
  out.back().doc =
      "Frame-reset position: an IRFrameRst must follow a wait.\n"
      "\n"
      "Each IRFrameRst whose previous instruction (IRNop, IRDelay and non-IRs\n"
      "skipped) is neither an IRWaitTrig nor an IRWait gives \"drst position is\n"
      "wrong\" (TimingError, \"0x1000\").  Walks the top-level list and the body of\n"
      "each top-level UnfixIR in program order, carrying the previous instruction\n"
      "into and out of each body; hands on the list given.";
  out.push_back(checker("CapiChecker", capi_check_ir));
  out.back().doc =
      "Capture widths: an acquisition width must be a multiple of 16 ns.\n"
      "\n"
      "Each IRCapture whose acq_width, rounded to whole nanoseconds, is no\n"
      "multiple of 16 gives \"capi acq_time is not divisible\" (CaptureError,\n"
      "\"0x1000\").  Checks the top-level list and the body of each top-level\n"
      "UnfixIR; hands on the list given.";
  out.push_back(checker("FmsiChecker", fmsi_check_ir));
  out.back().doc =
      "Frame frequencies: at most 10 GHz.\n"
      "\n"
      "Each IRFrame whose freq exceeds 1e10 hertz in magnitude gives \"Additional\n"
      "frequencies exceed 10GHz\" (PlayError, \"0x1000\").  Checks the top-level\n"
      "list and the body of each top-level UnfixIR; hands on the list given.";
  out.push_back(checker("IRNumberChecker", number_check_ir));
  out.back().doc =
      "Instruction count: at most 20480 IRs.\n"
      "\n"
      "Counts the IRs of the top-level list and the body of each top-level\n"
      "UnfixIR, data carriers included; more than 20480 give \"The number of\n"
      "instructions exceeds 20K\" (PlayError, \"0x1000\").  Hands on the list given.";
  out.push_back(checker("TwoCapiChecker", two_capi_check_ir));
  out.back().doc =
      "Consecutive captures are forbidden.\n"
      "\n"
      "Each IRCapture whose previous instruction (IRNop, IRDelay and non-IRs\n"
      "skipped) is an IRCapture as well gives \"Two consecutive capture is\n"
      "forbidden\" (TimingError, \"0x1001\").  Walks the top-level list and the body\n"
      "of each top-level UnfixIR in program order, carrying the previous\n"
      "instruction into and out of each body; hands on the list given.";
  out.push_back(checker("WaveformChecker", waveform_check_ir));
  out.back().doc =
      "Probe waveform shape: two rows, [freq, points].\n"
      "\n"
      "Each top-level IRWaveform whose wave does not have exactly two rows gives\n"
      "\"dimensions of Probe waveform is should be [freq, points]\" (PlayError,\n"
      "\"0x1000\").  Hands on the list given.";
  out.push_back(checker("ProtChecker", prot_check_ir));
  out.back().doc =
      "Rotation factors: each part at most 1.\n"
      "\n"
      "Each IRProt whose rotation_real or rotation_imag exceeds 32768 (a factor\n"
      "of 1) in magnitude gives one \"Rotation factor exceed 1\" per part\n"
      "(PlayError, \"0x1000\").  Checks the top-level list and the body of each\n"
      "top-level UnfixIR; hands on the list given.";
  velk::ClassDef empty = checker("EmptyWtgChecker", empty_wtg_check_ir);
  // Overwrites the chaining __init__ with one that also sets enable to False.
  empty.members[0] = velk::method("__init__", "self", empty_wtg_init);
  out.push_back(empty);
  out.back().doc =
      "DDR programs: a playback between two waits for trigger.\n"
      "\n"
      "In a program with DDR playback (a LoadDDRIR at top level or in the body of\n"
      "a top-level IRWaitTrig), each top-level IRWaitTrig whose body holds no\n"
      "LoadDDRIR gives \"There must be a 'play' between two 'wait_for_trig'\n"
      "statements.\" (TimingError, \"0x2000\").  A program without DDR playback gets\n"
      "no records.  enable, False at construction, becomes True once DDR playback\n"
      "is found.  Hands on the list given.";
}

}  // namespace checkers
