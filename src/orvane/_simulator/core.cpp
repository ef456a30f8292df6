// The simulated sequencer core: its state, the trigger line, and the run
// that replays the action sequence with waits, loops and jumps.
//
// The run is a native iterator (velk::Coroutine).  Every attribute of the
// core and of the actions is read and written through the attribute
// protocol at each step, so the consumer may change them between pulls and
// subclasses take part.  The core's own steps (process_event and the trigger
// scan) run natively when the instance resolves them to this module's
// bodies; an override is called instead.
#include "simulator.hpp"

#include <velk/guard.hpp>
#include <velk/iterator.hpp>
#include <velk/signals.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace sim {
namespace {

// Sizes of the core's memory models.
constexpr long kCacheWords = 10240;
constexpr long kRegisters = 16;
constexpr long kLoopRegisters = 4;

py::object zero_list(long n) {
  py::object l = steal(PyList_New(n));
  for (long i = 0; i < n; ++i) PyList_SET_ITEM(l.ptr(), i, new_int(0).release().ptr());
  return l;
}

// ---------------------------------------------------------------------------
// Kinds

enum Kind : int { kNormal = 0, kWait = 1, kBranch = 2, kLoop = 4, kJump = 8, kIgnore = 128 };

// SimulationIR.SimIRType, its members in the order the run tests them, and
// a guard on the operators the test uses.
struct Kinds {
  explicit Kinds(py::handle flags) : type(flags.ptr()), guard(flags, {"__and__", "__rand__", "__eq__"}) {
    const char* names[5] = {"WAIT", "BRANCH", "LOOP", "JUMP", "IGNORE"};
    for (int i = 0; i < 5; ++i) members[i] = getattr(flags, velk::intern(names[i])).release().ptr();
  }
  PyObject* type;
  PyObject* members[5];
  velk::ClassGuard guard;
};
constexpr int kOrder[5] = {kWait, kBranch, kLoop, kJump, kIgnore};

const Kinds& kinds() {
  static const Kinds* const k = [] {
    const velk::Registry* ir = velk::find_registry("velkdriver.orvane._ir");
    if (!ir) velk::raise(PyExc_SystemError, "velkdriver.orvane._ir is not loaded");
    return new Kinds(getattr(ir->cls("SimulationIR"), VELK_STR("SimIRType")).release());
  }();
  return *k;
}

// The first kind that `value` has, in the run's order (WAIT, BRANCH, LOOP,
// JUMP, IGNORE), or NORMAL.  "Has kind K" is `value & K == K`: computed on
// the integer for plain ints and the unmodified flag type, through the
// operators for anything else.
int kind_of(PyObject* value) {
  const Kinds& k = kinds();
  long long bits = 0;
  bool plain = (PyLong_CheckExact(value) || Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(k.type));
  if (plain) {
    int overflow = 0;
    bits = PyLong_AsLongLongAndOverflow(value, &overflow);
    plain = !overflow && k.guard.intact();
  }
  for (int i = 0; i < 5; ++i) {
    if (plain) {
      if ((bits & kOrder[i]) == kOrder[i]) return kOrder[i];
      continue;
    }
    py::object common = steal(PyNumber_And(value, k.members[i]));
    if (compare(common.ptr(), k.members[i], Py_EQ)) return kOrder[i];
  }
  return kNormal;
}

// ---------------------------------------------------------------------------
// The trigger line

// Turns a pending trigger request into times on the line:
//   if trig_num == 0: return
//   last = trig_line[-1] if trig_line else 0
//   for k in range(trig_num): trig_line.append(last + trig_period * k)
//   trig_num = 0
// with every attribute read where that statement reads it (trig_line and
// trig_period at every step).  A step may skip the reads only while they
// provably run no Python code and give what was read before: the reads are
// plain instance-dict reads of an exact dict of str keys
// (velk::quiet_instance_dict; the proof holds until Python code next runs),
// the line an exact list and the numbers small ints, and nothing has run
// since the proof but the steps' own appends of ints.  After a signal check
// (a handler is Python code) and at the first step the proof is taken again,
// before the reads.
void process_events(py::handle self) {
  PyObject* const zero = VELK_INT(0).ptr();
  if (compare(getattr(self, VELK_STR("trig_num")).ptr(), zero, Py_EQ)) return;
  py::object last = borrow(zero);
  if (velk::truthy(getattr(self, VELK_STR("trig_line"))))
    last = steal(PyObject_GetItem(getattr(self, VELK_STR("trig_line")).ptr(), VELK_INT(-1).ptr()));
  Py_ssize_t n;
  {
    py::object count = steal(PyNumber_Index(getattr(self, VELK_STR("trig_num")).ptr()));
    n = PyLong_AsSsize_t(count.ptr());
    if (n == -1 && PyErr_Occurred()) velk::throw_error();
  }
  long long l = 0, p = 0, t = 0;
  const bool small_last = small_int(last.ptr(), l);
  py::object line;  // held only while the steps are quiet
  bool quiet = false;
  velk::SignalCheck signals;
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (signals.step()) quiet = false;
    if (quiet && add_mul(l, p, k, t)) {
      if (PyList_Append(line.ptr(), new_int(t).ptr()) < 0) velk::throw_error();
      continue;
    }
    line = py::object();  // let go before the proof: a signal handler may have rebound it
    const bool proven = small_last && velk::quiet_instance_dict(self, {VELK_STR("trig_line"), VELK_STR("trig_period")});
    py::object now = getattr(self, VELK_STR("trig_line"));
    py::object period = getattr(self, VELK_STR("trig_period"));
    quiet = proven && PyList_CheckExact(now.ptr()) && small_int(period.ptr(), p) && add_mul(l, p, k, t);
    if (quiet) {
      if (PyList_Append(now.ptr(), new_int(t).ptr()) < 0) velk::throw_error();
      line = std::move(now);
      continue;
    }
    // The statement's own order: the product, the sum, the append, each
    // operand released as soon as the statement is done with it.
    py::object step = steal(PyNumber_Multiply(period.ptr(), new_int(k).ptr()));
    period = py::object();
    py::object value = steal(PyNumber_Add(last.ptr(), step.ptr()));
    step = py::object();
    append(now, value);
  }
  line = py::object();
  setattr(self, VELK_STR("trig_num"), zero);
}

// What a run's scans have passed over: the times at the head of the line,
// held here, every one an exact int below the clock `clock_` of the scan
// that passed it.  A later scan for a clock not below `clock_` may start past
// them as long as the line (an exact list, whichever one it is now) still
// begins with those very objects: an int does not change and its comparison
// runs no code, so each of them still lies below the clock and the scan from
// the first element would pass them too without anything else happening.
// The line itself is not held, so it is released when the core lets it go,
// as a Python statement's scan would leave it.  Any change to the head of the
// line (an entry replaced, inserted or removed, the line emptied) is seen by
// comparing the line's first entries with the ones held, at every scan, and
// the scan then starts from the first element.  Releasing the held ints runs
// no code.
class Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { drop(); }

  // Where the scan of the exact list `l` for the clock `now` starts.
  Py_ssize_t start(PyObject* l, PyObject* now) {
    long long c;
    Py_ssize_t n = static_cast<Py_ssize_t>(passed_.size());
    if (n == 0 || !small_int(now, c) || c < clock_ || PyList_GET_SIZE(l) < n ||
        std::memcmp(PySequence_Fast_ITEMS(l), passed_.data(), static_cast<size_t>(n) * sizeof(PyObject*)) != 0) {
      drop();
      return 0;
    }
    return n;
  }
  // The scan for `now` passed line[i]; only a run of exact ints from the
  // first element is kept.
  void pass(PyObject* now, Py_ssize_t i, PyObject* t) {
    long long c;
    if (static_cast<Py_ssize_t>(passed_.size()) != i || !PyLong_CheckExact(t) || !small_int(now, c)) return;
    if (i == 0) drop();
    clock_ = c;
    passed_.push_back(Py_NewRef(t));
  }
  void drop() {
    for (PyObject* t : passed_) Py_DECREF(t);  // exact ints: no code runs
    passed_.clear();
  }

 private:
  long long clock_ = 0;
  std::vector<PyObject*> passed_;
};

py::object subtract(PyObject* t, PyObject* clock) {
  long long a, b, d;
  if (small_int(t, a) && small_int(clock, b) && add_mul(a, b, -1, d)) return new_int(d);
  return steal(PyNumber_Subtract(t, clock));
}

// The samples from `clock` to the first time t on the line, in list order,
// with clock <= t; None when there is none.
py::object time_to_next(py::handle self, py::handle clock, Cursor* cursor) {
  py::object line = getattr(self, VELK_STR("trig_line"));
  if (!PyList_CheckExact(line.ptr())) {
    py::object it = steal(PyObject_GetIter(line.ptr()));
    for (unsigned long long n = 0;; ++n) {
      check_signals(n);
      PyObject* t = PyIter_Next(it.ptr());
      if (!t) break;
      py::object time = steal(t);
      if (compare(clock.ptr(), t, Py_LE)) return subtract(t, clock.ptr());
    }
    if (PyErr_Occurred()) velk::throw_error();
    return py::none();
  }
  PyObject* l = line.ptr();
  // The length and each entry are read afresh at every step: a comparison
  // may run code that changes the line.
  for (Py_ssize_t i = cursor ? cursor->start(l, clock.ptr()) : 0; i < PyList_GET_SIZE(l); ++i) {
    check_signals(static_cast<unsigned long long>(i));
    py::object t = borrow(PyList_GET_ITEM(l, i));
    if (compare(clock.ptr(), t.ptr(), Py_LE)) return subtract(t.ptr(), clock.ptr());
    if (cursor) cursor->pass(clock.ptr(), i, t.ptr());
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// Members

// np.zeros(n, dtype=np.uint32), with the module's `np` read at each use, as
// the statement reads it: reading an attribute of it may rebind it.
py::object zero_words(long n) {
  py::object zeros = getattr(global(VELK_STR("np")), VELK_STR("zeros"));
  py::object uint32 = getattr(global(VELK_STR("np")), VELK_STR("uint32"));
  return zeros(n, py::arg("dtype") = uint32);
}

py::object core_init(Args& a) {
  py::handle self = a.self();
  setattr(self, VELK_STR("simulator"), a[1]);
  setattr(self, VELK_STR("cache"), zero_words(kCacheWords));
  setattr(self, VELK_STR("registers"), zero_words(kRegisters));
  setattr(self, VELK_STR("sequence"), a[2].is_none() ? py::list() : borrow(a[2].ptr()));
  setattr(self, VELK_STR("idle"), Py_False);
  setattr(self, VELK_STR("native_loop_reg"), zero_list(kLoopRegisters));
  setattr(self, VELK_STR("event_queue"), py::list());
  setattr(self, VELK_STR("trig_line"), py::list());
  setattr(self, VELK_STR("jump_target"), py::dict());
  setattr(self, VELK_STR("current_pointer"), new_int(0));
  setattr(self, VELK_STR("clock_count"), new_int(0));
  setattr(self, VELK_STR("time_line_num"), new_int(1));
  setattr(self, VELK_STR("trig_period"), new_int(0));
  setattr(self, VELK_STR("trig_num"), new_int(0));
  return py::none();
}

void clear(py::handle self, PyObject* name) {
  velk::call_method(getattr(self, name), VELK_STR("clear"));
}

void zero_fill(py::handle self, PyObject* name) {
  static PyObject* const all = PySlice_New(nullptr, nullptr, nullptr);
  if (PyObject_SetItem(getattr(self, name).ptr(), all, new_int(0).ptr()) < 0) velk::throw_error();
}

// Rewinds the core.  The jump map is emptied before it is filled, so a jump
// to an object of an earlier sequence is refused instead of landing on the
// index that object had there.
py::object core_reset(Args& a) {
  velk::Nesting level(" in FakeVELKCCore.reset");  // _process_jump may reset in turn
  py::handle self = a.self();
  if (!a[1].is_none()) setattr(self, VELK_STR("sequence"), a[1]);
  zero_fill(self, VELK_STR("cache"));
  zero_fill(self, VELK_STR("registers"));
  setattr(self, VELK_STR("native_loop_reg"), zero_list(kLoopRegisters));
  clear(self, VELK_STR("event_queue"));
  clear(self, VELK_STR("trig_line"));
  setattr(self, VELK_STR("current_pointer"), new_int(0));
  setattr(self, VELK_STR("clock_count"), new_int(0));
  setattr(self, VELK_STR("idle"), Py_False);
  clear(self, VELK_STR("jump_target"));
  velk::call_method(self, VELK_STR("_process_jump"));
  return py::none();
}

// for i, ir in enumerate(self.sequence): self.jump_target[ir] = i
// (jump_target read at every step: storing an entry may run code).
py::object core_process_jump(Args& a) {
  py::handle self = a.self();
  py::object it = steal(PyObject_GetIter(getattr(self, VELK_STR("sequence")).ptr()));
  long long i = 0;
  while (PyObject* ir = PyIter_Next(it.ptr())) {
    py::object item = steal(ir);
    check_signals(static_cast<unsigned long long>(i));
    py::object index = new_int(i++);
    if (PyObject_SetItem(getattr(self, VELK_STR("jump_target")).ptr(), ir, index.ptr()) < 0)
      velk::throw_error();
  }
  if (PyErr_Occurred()) velk::throw_error();
  return py::none();
}

py::object core_trig(Args& a) {
  py::object period = trigger_int(a[1], "period");
  py::object num = trigger_int(a[2], "num");
  setattr(a.self(), VELK_STR("trig_period"), period);
  setattr(a.self(), VELK_STR("trig_num"), num);
  return py::none();
}

py::object core_process_event(Args& a) {
  process_events(a.self());
  return py::none();
}

py::object core_time_to_next_trig(Args& a) { return time_to_next(a.self(), a[1], nullptr); }

// ---------------------------------------------------------------------------
// The run

void report(PyObject* exc) {
  static PyObject* const prefix = velk::intern("An error occurred: ");
  py::object text = steal(PyObject_Str(exc));
  velk::print({steal(PyUnicode_Concat(prefix, text.ptr()))});
}

[[noreturn]] void invalid_target() { velk::raise(PyExc_ValueError, "Invalid jump target"); }

class Run final : public velk::Coroutine {
 public:
  explicit Run(py::handle core) : core_(borrow(core.ptr())) {}

  // A step runs the caller's code (overrides, members of the actions),
  // which may run another core in turn: each step is one bounded level.
  bool resume(py::handle, py::object& out) override {
    velk::Nesting level(" in FakeVELKCCore.run");
    return reported([&] { return step(out); });
  }

  // An exception thrown in at the yield is an error of the run like any
  // other: reported when it is an Exception, then raised.
  bool thrown(py::handle exc, py::object& out) override {
    return reported([&] { return velk::Coroutine::thrown(exc, out); });
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(core_.ptr());
    Py_VISIT(ir_.ptr());
    return 0;
  }
  // The run is emptied before anything is released: a finalizer the
  // releases run finds a run that ends.
  void clear() override {
    holding_ = false;
    py::object ir = std::move(ir_), core = std::move(core_);
    cursor_.drop();
  }

 private:
  // Runs `f`; an Exception it raises is printed as the run's error line and
  // raised again, anything else (GeneratorExit, KeyboardInterrupt) passes.
  // (A StopIteration leaving the run becomes a RuntimeError in the iterator,
  // as it does when it leaves a generator.)  A run that ends lets its
  // action go, as a generator's frame does, after the line is printed.
  template <class F>
  bool reported(F&& f) {
    try {
      try {
        bool going = f();
        if (!going) finish();
        return going;
      } catch (...) {
        // A native failure (an allocation) is the interpreter's error first,
        // reported like any other.
        velk::set_error_from_exception();
        throw py::error_already_set();
      }
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_Exception)) report(e.value().ptr());
      finish();
      throw;
    }
  }

  void finish() {
    holding_ = false;
    py::object ir = std::move(ir_);
  }

  bool start() {
    py::handle self = core_;
    py::object sequence = velk::getattr_optional(self, VELK_STR("sequence"));
    if (!sequence || !velk::truthy(sequence))
      velk::raise(PyExc_ValueError, "Sequence is empty or not defined");
    sequence = py::object();
    py::object targets = velk::getattr_optional(self, VELK_STR("jump_target"));
    if (!targets || !velk::truthy(targets))
      velk::raise(PyExc_ValueError, "Jump target is empty or not defined");
    targets = py::object();
    // len(self.sequence): read again, after the code the tests above may run.
    Py_ssize_t n = PyObject_Length(getattr(self, VELK_STR("sequence")).ptr());
    if (n < 0) velk::throw_error();
    seq_deep_ = steal(PyLong_FromSsize_t(n));
    PyObject* const zero = VELK_INT(0).ptr();
    if (compare(getattr(self, VELK_STR("current_pointer")).ptr(), zero, Py_LT))
      velk::raise(PyExc_ValueError, "Invalid current_pointer or sequence length");
    return true;
  }

  // current_pointer += 1
  void advance() {
    py::handle self = core_;
    py::object pointer = getattr(self, VELK_STR("current_pointer"));
    long long p;
    if (small_int(pointer.ptr(), p) && p < LLONG_MAX)
      setattr(self, VELK_STR("current_pointer"), new_int(p + 1));
    else
      setattr(self, VELK_STR("current_pointer"), steal(PyNumber_Add(pointer.ptr(), new_int(1).ptr())));
  }

  // The consumer asks for the next item: the clock takes the held item's
  // duration, read now, and the pointer moves past it
  // (clock_count += ir.duration: the clock is read first).
  void pass_held() {
    py::handle self = core_;
    holding_ = false;
    py::object clock = getattr(self, VELK_STR("clock_count"));
    py::object duration = getattr(ir_, VELK_STR("duration"));
    long long c, d, sum;
    if (small_int(clock.ptr(), c) && small_int(duration.ptr(), d) && add_mul(c, d, 1, sum))
      setattr(self, VELK_STR("clock_count"), new_int(sum));
    else
      setattr(self, VELK_STR("clock_count"), steal(PyNumber_Add(clock.ptr(), duration.ptr())));
    advance();
  }

  // The index a loop or jump goes to: jump_target.get(target, seq_deep),
  // refused unless it lies below seq_deep.
  py::object target_of(py::handle ir) {
    py::object targets = getattr(core_, VELK_STR("jump_target"));
    py::object target = getattr(ir, VELK_STR("target"));
    py::object index;
    if (PyDict_CheckExact(targets.ptr())) {
      PyObject* found = PyDict_GetItemWithError(targets.ptr(), target.ptr());
      if (!found && PyErr_Occurred()) velk::throw_error();
      index = borrow(found ? found : seq_deep_.ptr());
    } else {
      index = velk::call_method(targets, VELK_STR("get"), {target, seq_deep_});
    }
    if (compare(index.ptr(), seq_deep_.ptr(), Py_GE)) invalid_target();
    return index;
  }

  bool step(py::object& out) {
    py::handle self = core_;
    if (!self) return false;  // cleared by the garbage collector
    if (!started_) started_ = start();
    else if (holding_) pass_held();

    py::object bound;
    for (unsigned long long n = 0;; ++n) {
      check_signals(n);
      py::object pointer = getattr(self, VELK_STR("current_pointer"));
      if (!compare(pointer.ptr(), seq_deep_.ptr(), Py_LT)) {
        setattr(self, VELK_STR("idle"), Py_True);
        return false;
      }
      pointer = py::object();
      if (runs_own(self, VELK_STR("process_event"), core_process_event, bound))
        process_events(self);
      else
        velk::call(bound);
      bound = py::object();
      // ir = self.sequence[self.current_pointer]: the pointer is read again,
      // after the event step, which may have moved it; the action held
      // since the last yield goes only now.
      {
        py::object sequence = getattr(self, VELK_STR("sequence"));
        ir_ = steal(PyObject_GetItem(sequence.ptr(), getattr(self, VELK_STR("current_pointer")).ptr()));
      }
      py::object ir = ir_;  // held: each step below may run code
      int kind = kind_of(getattr(ir, VELK_STR("sim_ir_type")).ptr());
      if (kind == kWait) {
        // self._time_to_next_trig(self.clock_count): the method first.
        bool own = runs_own(self, VELK_STR("_time_to_next_trig"), core_time_to_next_trig, bound);
        py::object clock = getattr(self, VELK_STR("clock_count"));
        py::object points = own ? time_to_next(self, clock, &cursor_) : velk::call(bound, {clock});
        bound = py::object();
        clock = py::object();
        if (points.is_none()) {
          report(VELK_STR("No points to wait for"));
          return false;
        }
        // IRWaitPoints(points, kernel=self.simulator.kernel): the class first.
        py::object wait = global(VELK_STR("IRWaitPoints"));
        py::object kernel = getattr(getattr(self, VELK_STR("simulator")), VELK_STR("kernel"));
        ir_ = make_wait(wait, points, kernel);
        ir = ir_;
      } else if (kind == kBranch) {
        velk::raise(PyExc_ValueError, "BRANCH actions cannot be simulated");
      } else if (kind == kLoop) {
        // Each LOOP action counts its own jumps back, keyed by its position,
        // read now.
        Py_ssize_t at = PyNumber_AsSsize_t(getattr(self, VELK_STR("current_pointer")).ptr(), PyExc_OverflowError);
        if (at == -1 && PyErr_Occurred()) velk::throw_error();
        long long& done = loops_[at];
        py::object count = getattr(ir, VELK_STR("count"));
        if (compare(count.ptr(), new_int(done).ptr(), Py_GT)) {
          setattr(self, VELK_STR("current_pointer"), target_of(ir));
          ++loops_[at];
          continue;
        }
        loops_[at] = 0;
      } else if (kind == kJump) {
        if (!velk::is_instance(ir, global(VELK_STR("JumpImmIR")).ptr()))
          velk::raise(PyExc_ValueError,
                      "Jump target of a JUMP action that is not a JumpImmIR cannot be resolved");
        setattr(self, VELK_STR("current_pointer"), target_of(ir));
        continue;
      } else if (kind == kIgnore) {
        advance();
        continue;
      }
      holding_ = true;
      out = borrow(ir.ptr());
      return true;
    }
  }

  // cls(points, kernel=kernel); cls is IRWaitPoints as the module bound it
  // when the statement read it.
  static py::object make_wait(py::handle cls, py::handle points, py::handle kernel) {
    static PyObject* const names = Py_BuildValue("(s)", "kernel");
    PyObject* args[] = {nullptr, points.ptr(), kernel.ptr()};
    return steal(PyObject_Vectorcall(cls.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
  }

  py::object core_;
  py::object seq_deep_;
  py::object ir_;         // the action the run is at (a generator's `ir`)
  bool holding_ = false;  // ir_ was yielded and is not yet passed
  bool started_ = false;
  std::unordered_map<Py_ssize_t, long long> loops_;
  Cursor cursor_;
};

py::object core_run(Args& a) {
  return velk::make_iterator(std::make_unique<Run>(a.self()), "FakeVELKCCore.run");
}

}  // namespace

void add_core_classes(std::vector<ClassDef>& out) {
  out.push_back({"FakeVELKCCore",
                 {},
                 {
                     velk::method("__init__", "self, simulator, ir_list=None", core_init),
                     velk::method("reset", "self, sequence=None", core_reset,
                         "Starts over: sequence (None keeps the current one) becomes the actions;\n"
                         "the trigger line is emptied, pointer and clock go to 0, jump_target maps\n"
                         "each action to its index.  A pending trigger request stays.  Returns None."),
                     velk::method("trig", "self, period: int, num: int", core_trig,
                         "Requests num triggers period samples apart (integers; other numbers are\n"
                         "cut to int, anything else raises TypeError).  The next run step adds them\n"
                         "to the trigger line from its last time on (0 when it is empty): last,\n"
                         "last + period, ...  Returns None."),
                     velk::method("process_event", "self", core_process_event),
                     velk::method("_time_to_next_trig", "self, clock_count", core_time_to_next_trig),
                     velk::method("_process_jump", "self", core_process_jump),
                     velk::method("run", "self", core_run,
                         "Returns an iterator over the actions the core executes, in order.\n"
                         "\n"
                         "Each item is an action with duration and sim_data(): an output action, a\n"
                         "loop action when its loop ends, or, for each WAIT, a new IRWaitPoints\n"
                         "holding the samples up to the next trigger.  The pointer and clock move\n"
                         "past an item when the next one is asked for.  Raises ValueError (\"Sequence\n"
                         "is empty or not defined\", \"Jump target is empty or not defined\", \"Invalid\n"
                         "current_pointer or sequence length\", \"Invalid jump target\"); an error in a\n"
                         "run is printed as \"An error occurred: <error>\" before it is raised.  A\n"
                         "WAIT without a trigger left prints that line for \"No points to wait for\"\n"
                         "and ends the iteration."),
                 }});
  out.back().doc =
      "Simulated sequencer core: replays a program's simulated actions.\n"
      "\n"
      "FakeVELKCCore(simulator, ir_list=None): simulator is the owner, whose\n"
      "kernel the synthetic waits get; ir_list the actions (sequence).  The core\n"
      "follows the actions' kinds (sim_ir_type): a WAIT waits for the next time\n"
      "of its trigger line (trig_line), LOOP and JUMP go to their target, IGNORE\n"
      "is skipped, and every other action is output for its duration.  Times are\n"
      "samples of the output timeline; clock_count is the time reached.\n"
      "WaveTimingSimulator owns one and drives it through reset(), trig() and\n"
      "run().";
}

}  // namespace sim
