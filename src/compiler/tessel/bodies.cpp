// The channel program InsChannel (frame and envelope definitions, the body
// openers) and its bodies: InsIF with its condition formula, InsElse and the
// counted loop InsLoop.  Their layouts are in compile.cpp.
#include "tessel.hpp"

namespace tessel {

using velk::getattr;
using velk::setattr;
using velk::steal;

// Raises a Python RuntimeError carrying the given text; it is marked noreturn, so callers such as
// refuse_branch_capture need no return statement after it.
[[noreturn]] void runtime_error(const char* message) {
  velk::raise(PyExc_RuntimeError, velk::to_str(message));
}

// Only an object whose exact type is InsChannel is its own channel. Anything else, such as a body,
// answers with its channel attribute, so bodies opened inside bodies all point at the same top
// channel.
py::object channel_of(py::handle obj) {
  if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(TESSEL_CLASS("InsChannel")))
    return py::reinterpret_borrow<py::object>(obj);
  return getattr(obj, VELK_STR("channel"));
}

// True for instances of a strict subclass of InsChannel, such as InsIF, InsElse or InsLoop, and
// false for a plain InsChannel or a non-channel.
bool is_body(py::handle obj) {
  PyObject* channel = TESSEL_CLASS("InsChannel");
  return Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(channel) && velk::is_instance(obj, channel);
}

// Only numbers.Real values are checked here. For example, 0, -3 and 0.5 all raise ValueError,
// while a non-number passes through and fails later.
void check_times(py::handle times) {
  // The Real class is looked up once, on the first call, and its released reference stays alive
  // for the rest of the process.
  static PyObject* const real = [] {
    py::object numbers = py::module_::import("numbers");
    return getattr(numbers, VELK_STR("Real")).release().ptr();
  }();
  if (!velk::is_instance(times, real)) return;  // anything else fails when packed
  // PyObject_RichCompareBool gives -1 when the comparison itself raised, which is why the next
  // line tests for it.
  int below = PyObject_RichCompareBool(times.ptr(), VELK_INT(1).ptr(), Py_LT);
  if (below < 0) velk::throw_error();
  if (below) {
    // The exit test comes after the first pass, so such a count would run
    // the body until the 32-bit counter wraps.
    py::object msg = steal(PyUnicode_FromFormat("InsLoop times must be at least 1, not %S", times.ptr()));
    velk::raise(PyExc_ValueError, msg);
  }
}

// What super() finds: the first class after the owner in type(self).__mro__
// that defines `name`, called like a function on self (or bound through its
// descriptor when it is not one).
py::object call_super(Args& a, PyObject* name, std::initializer_list<py::handle> args) {
  PyObject* self = a.self_ptr();
  // Held, as super() holds it: a key of a class dict looked at below may
  // compare through its own __eq__, which may give the class a new MRO.
  py::object held = py::reinterpret_borrow<py::object>(Py_TYPE(self)->tp_mro);
  PyObject* mro = held.ptr();
  // This finds the owner's position in the MRO. If the owner is absent, i ends at n, the loop
  // below never runs, and the lookup ends in AttributeError.
  Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != a.owner()) ++i;
  for (++i; i < n; ++i) {
    // Only each class's own dict is searched, as super() does, so a name inherited by a later
    // class is found at the class that defines it.
    PyObject* found = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict, name);
    if (!found) {
      if (PyErr_Occurred()) velk::throw_error();
      continue;
    }
    // The dict lookup returns a borrowed reference, so it is held here for the call that follows.
    py::object keep = py::reinterpret_borrow<py::object>(found);
    // Slot 0 is left free for self, so a method descriptor can be called with self and the
    // arguments as one vector. The callers shown pass at most two arguments.
    PyObject* stack[8];
    std::size_t k = 1;
    for (py::handle v : args) stack[k++] = v.ptr();
    // Functions and other method descriptors are called unbound with self first, which avoids
    // building a bound method.
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      stack[0] = self;
      return steal(PyObject_Vectorcall(found, stack, k, nullptr));
    }
    // Any other object is bound through its __get__ with self and type(self) when it has one;
    // otherwise it is called as found, without self.
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    py::object bound = get ? steal(get(found, self, reinterpret_cast<PyObject*>(Py_TYPE(self)))) : keep;
    return steal(PyObject_Vectorcall(bound.ptr(), stack + 1, k - 1, nullptr));
  }
  PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name);
  velk::throw_error();
}

namespace {

// ---------------------------------------------------------------------------
// InsChannel

py::object channel_init(Args& a) {
  // freqs and envelopes (a[1], a[2]) go to the next __init__ in the MRO. The channel state is set
  // after that call.
  call_super(a, VELK_STR("__init__"), {a[1], a[2]});
  // if_stack holds the InsIF bodies opened here that have not yet been paired with an else.
  // looping is true while a loop body of this channel is entered.
  setattr(a.self(), VELK_STR("if_stack"), py::list());
  setattr(a.self(), VELK_STR("looping"), py::bool_(false));
  return py::none();
}

// Also forgets the open if bodies: they are no longer part of the recording,
// so an else opened now must not pair with one of them.
py::object channel_clear(Args& a) {
  call_super(a, VELK_STR("clear"), {});
  setattr(a.self(), VELK_STR("looping"), py::bool_(false));
  velk::call_method(getattr(a.self(), VELK_STR("if_stack")), VELK_STR("clear"));
  return py::none();
}

// ins_frame and ins_envelope: a numbered definition of the channel.
struct Definition {
  const char* table;    // the channel's table of handles
  const char* handle;   // the handle class, as bound in the module
  const char* refusal;  // the message on a body
  const char* bad_idx;  // the message for an index that is not an integer
};
// These rows are bound by with_row to ins_frame and ins_envelope, so define reads the row for the
// method it was called as.
const Definition kFrameDefinition{"f_set", "Frame", "Cannot create a new frame in the branch",
                                  "frame的idx应为整数，而不是"};
const Definition kEnvelopeDefinition{"e_set", "Envelope", "Cannot create a new envelope in the branch",
                                     "envelop的idx应为整数，而不是"};

py::object define(Args& a) {
  const Definition& d = a.row<Definition>();
  py::handle self = a.self();
  // The test is for the exact type, so a body, which is a subclass, always gets the row's refusal
  // message.
  if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(TESSEL_CLASS("InsChannel")))
    runtime_error(d.refusal);
  py::object table = getattr(self, velk::intern(d.table));
  py::object idx = py::reinterpret_borrow<py::object>(a[2]);
  if (idx.is_none()) {  // one past the largest index in use; gaps are never filled
    // Example: with keys {0, 1, 5}, the sorted list is [0, 1, 5] and idx becomes 6; with an empty
    // table, idx becomes 0. Keys that cannot be ordered against each other make the sort fail, and
    // that error is raised.
    py::object keys = steal(PyMapping_Keys(table.ptr()));
    if (PyList_Sort(keys.ptr()) < 0) velk::throw_error();
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    idx = n ? steal(PyNumber_Add(PyList_GET_ITEM(keys.ptr(), n - 1), VELK_INT(1).ptr())) : VELK_INT(0);
  }
  if (!PyLong_Check(idx.ptr())) {
    py::object msg = steal(PyUnicode_FromFormat("%s%S", d.bad_idx, reinterpret_cast<PyObject*>(Py_TYPE(idx.ptr()))));
    velk::raise(PyExc_ValueError, msg);
  }
  // The handle class is looked up in the module globals when the call is made. It is called with
  // (channel, idx, freq or envelope).
  py::object handle = velk::call(global_now(velk::intern(d.handle)), {self, idx, a[1]});
  // An index already in use is overwritten, so the old handle leaves the table.
  if (PyObject_SetItem(table.ptr(), idx.ptr(), handle.ptr()) < 0) velk::throw_error();
  return handle;
}

py::object ins_if(Args& a) {
  py::object channel = channel_of(a.self());
  // The new body gets the top channel even when ins_if is called on a body, so nested bodies share
  // one channel.
  py::object body = velk::call_method(TESSEL_GLOBAL("InsIF"), VELK_STR("from_channel"), {channel});
  // Assigning formula runs formula_write, so a bad formula raises here, before the body is
  // recorded or pushed.
  setattr(body, VELK_STR("formula"), a[1]);
  // The body is recorded into self, and self's if_stack remembers it until ins_else pairs it.
  velk::call_method(a.self(), VELK_STR("_append_ins"), {body});
  velk::call_method(getattr(a.self(), VELK_STR("if_stack")), VELK_STR("append"), {body});
  return body;
}

py::object ins_else(Args& a) {
  py::handle self = a.self();
  py::object last = getattr(self, VELK_STR("last_ins"));
  // last_ins must be an InsIF, so an else is accepted only directly after its if, with nothing
  // recorded in between.
  if (!velk::is_instance(last, TESSEL_CLASS("InsIF"))) {
    py::object msg = steal(PyUnicode_FromFormat("The last call of ins_else must be ins_if, not %S",
                                                reinterpret_cast<PyObject*>(Py_TYPE(last.ptr()))));
    velk::raise(PyExc_RuntimeError, msg);
  }
  py::object stack = getattr(self, VELK_STR("if_stack"));
  // The else body is never recorded itself. After one ins_else, last_ins is still the InsIF but
  // the stack has been popped, so a second ins_else raises here if no other if is open.
  if (!velk::truthy(stack)) runtime_error("Please call if before calling else");
  py::object channel = channel_of(self);
  // The most recently opened if is popped and linked both ways. The if's compile reaches the else
  // through ins_else, and the else reaches back through _if.
  py::object opened = velk::call_method(stack, VELK_STR("pop"));
  py::object body = velk::call_method(TESSEL_GLOBAL("InsElse"), VELK_STR("from_channel"), {channel});
  setattr(body, VELK_STR("_if"), opened);
  setattr(opened, VELK_STR("ins_else"), body);
  return body;
}

py::object ins_loop(Args& a) {
  py::handle self = a.self();
  // The flag read is self's own. loop_enter sets it on the top channel, so on the channel it
  // refuses a second loop while a with block of a loop is open.
  if (velk::truthy(getattr(self, VELK_STR("looping")))) runtime_error("The current object is already in the loop");
  // The count is checked before the body is created, so a bad count leaves nothing recorded.
  check_times(a[1]);
  py::object channel = channel_of(self);
  py::object body = velk::call_method(TESSEL_GLOBAL("InsLoop"), VELK_STR("from_channel"), {channel});
  setattr(body, VELK_STR("times"), a[1]);
  velk::call_method(self, VELK_STR("_append_ins"), {body});
  return body;
}

// ---------------------------------------------------------------------------
// Bodies

// The attributes a body class sets after the channel constructor, all None
// but a loop's counter name.
struct BodyState {
  // These attribute names are set to None after the inherited __init__; from_channel then
  // overwrites channel.
  std::vector<const char*> none;
  bool counter;  // `var`: a fresh tag naming the loop's counter register
};
const BodyState kIfState{{"channel", "key_ins", "ins_else"}, false};
const BodyState kElseState{{"channel", "_if"}, false};
const BodyState kLoopState{{"channel", "times"}, true};

// The row selects the attribute set for InsIF, InsElse or InsLoop. Only InsLoop also draws a fresh
// tag for var.
py::object body_init(Args& a) {
  const BodyState& s = a.row<BodyState>();
  call_super(a, VELK_STR("__init__"), {a[1], a[2]});
  for (const char* n : s.none) setattr(a.self(), velk::intern(n), py::none());
  if (s.counter) setattr(a.self(), VELK_STR("var"), fresh_tag(a.self()));
  return py::none();
}

py::object from_channel(Args& a) {
  // Called as a classmethod, a.self() is the body class itself. It is constructed with no
  // arguments, so no frames or envelopes are defined, and only then is the channel set.
  py::object body = velk::call(a.self());
  setattr(body, VELK_STR("channel"), a[1]);
  return body;
}

// The body classes override capture with these, so any call raises RuntimeError whatever the
// arguments.
py::object refuse_branch_capture(Args&) { runtime_error("Capture is not allowed to call in a branch structure"); }
py::object refuse_loop_capture(Args&) { runtime_error("Calling capture in a loop construct is not allowed"); }

// The judge names: FREQ_d selects bit d of the judge register, as (mask, shift).
py::object judge_names(velk::ModuleBuilder&) {
  py::dict table;
  for (int d = 0; d < 6; ++d) table[py::str("FREQ_" + std::to_string(d))] = py::make_tuple(1 << d, d);
  return table;
}

py::object formula_read(Args& a) {
  // The message names the actual class, for example "InsIF.formula is a static property".
  py::object name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(a.self_ptr())), VELK_STR("__name__"));
  py::object msg = steal(PyUnicode_FromFormat("%U.formula is a static property", name.ptr()));
  velk::raise(PyExc_RuntimeError, msg);
}

// "[name] == [value]": blanks removed, split at "=="; a variable of the
// channel gives a register jump, a judge name a judge-bit jump.  The value is
// read as int(text, 10); nothing is evaluated.
py::object formula_write(Args& a) {
  py::handle self = a.self(), formula = a[1];
  if (!PyUnicode_Check(formula.ptr())) velk::argument_type_error("formula", "str", formula);
  // Example: "x == 3" becomes "x==3" and then ["x", "3"]. Both "x=3" (one part) and "a==b==c"
  // (three parts) fail the size check.
  py::object text = steal(PyUnicode_Replace(formula.ptr(), VELK_STR(" "), VELK_STR(""), -1));
  py::object parts = steal(PyUnicode_Split(text.ptr(), VELK_STR("=="), -1));
  if (PyList_GET_SIZE(parts.ptr()) != 2) runtime_error("The format of formula should be [name] == [value]");
  py::handle name = PyList_GET_ITEM(parts.ptr(), 0), value = PyList_GET_ITEM(parts.ptr(), 1);
  py::object variables = getattr(getattr(self, VELK_STR("channel")), VELK_STR("symbol_set"));
  py::object jump;
  // Channel variables are checked first, so a variable with the same name as a judge name takes
  // the register jump.
  if (velk::contains(variables, name)) {
    py::object reg = steal(PyObject_GetItem(variables.ptr(), name.ptr()));
    // int(value, 10) accepts any integer text, such as "-2", and raises ValueError for text like
    // "3.5".
    py::object v = steal(PyLong_FromUnicodeObject(value.ptr(), 10));
    jump = kJumpWithReg.make({fresh_tag(self), reg, v, py::none()});
  } else {
    py::object judges = getattr(self, VELK_STR("ch_judge_name"));
    if (!velk::contains(judges, name)) {
      py::object msg = steal(PyUnicode_FromFormat("The specified variable %U does not exist", name.ptr()));
      velk::raise(PyExc_RuntimeError, msg);
    }
    py::object v = steal(PyLong_FromUnicodeObject(value.ptr(), 10));
    // The test for one runs only when the value is not zero; either comparison giving -1 means it
    // raised.
    int zero = PyObject_RichCompareBool(v.ptr(), VELK_INT(0).ptr(), Py_EQ);
    int one = zero ? 0 : PyObject_RichCompareBool(v.ptr(), VELK_INT(1).ptr(), Py_EQ);
    if (zero < 0 || one < 0) velk::throw_error();
    if (!zero && !one) {
      py::object msg = steal(PyUnicode_FromFormat(
          "The format of formula [name] == [value], value should in [0, 1], not %U", value.ptr()));
      velk::raise(PyExc_RuntimeError, msg);
    }
    py::object pair = steal(PyObject_GetItem(judges.ptr(), name.ptr()));
    py::object mask = steal(PySequence_GetItem(pair.ptr(), 0));
    py::object shift = steal(PySequence_GetItem(pair.ptr(), 1));
    // Example: "FREQ_2 == 1" gives bits 1<<2 = 4 with mask 4, and "FREQ_2 == 0" gives bits 0 with
    // the same mask 4.
    py::object bits = steal(PyNumber_Lshift(v.ptr(), shift.ptr()));
    jump = kJumpWithJudge.make({fresh_tag(self), bits, mask, py::none()});
  }
  // key_ins is the condition jump that the if body's compile places first; a later assignment
  // replaces it.
  setattr(self, VELK_STR("key_ins"), jump);
  return py::none();
}

py::object loop_enter(Args& a) {
  // The flag goes on the channel, not the body, because ins_loop on the channel checks the
  // channel's own flag.
  setattr(getattr(a.self(), VELK_STR("channel")), VELK_STR("looping"), py::bool_(true));
  // Returning the body lets "with ch.ins_loop(3) as body:" record into it.
  return py::reinterpret_borrow<py::object>(a.self());
}

py::object loop_exit(Args& a) {
  // The flag is cleared on normal exit and on an exception alike. Returning None means an
  // exception in the block is not suppressed.
  setattr(getattr(a.self(), VELK_STR("channel")), VELK_STR("looping"), py::bool_(false));
  return py::none();
}

// This one signature serves InsChannel and every body class, since bodies are built through the
// same inherited __init__.
const char* const kBodyInit = "self, freqs=None, envelopes=None";
const char* const kFromChannel = "cls, channel: InsChannel";
const char* const kCaptureSig = "self, width: float, delay: float = 0 -> QInsCapture";

}  // namespace

constexpr char kFrameDoc[] =
    "Defines frame idx of the channel, a carrier of freq hertz, and returns its\n"
    "Frame handle.\n"
    "\n"
    "idx None takes the largest index plus 1 (0 for the first); an index in use\n"
    "is replaced.  Raises ValueError for an idx that is no int, and\n"
    "RuntimeError on a body: only a channel defines frames.";

constexpr char kEnvelopeDoc[] =
    "Defines envelope idx of the channel and returns its Envelope handle.\n"
    "\n"
    "envelope is the sample shape: a numpy array of linear samples (full scale\n"
    "1) or a Waveform of the waveforms package.  idx None takes the largest\n"
    "index plus 1 (0 for the first); an index in use is replaced.  Raises\n"
    "ValueError for an idx that is no int, and RuntimeError on a body: only a\n"
    "channel defines envelopes.";

constexpr char kIfDoc[] =
    "Opens an if body, records it here and returns it (an InsIF).\n"
    "\n"
    "formula is \"<name> == <value>\": name a variable the channel already has\n"
    "(ins_variable, ins_add) with an integer value, or a judge name \"FREQ_0\" to\n"
    "\"FREQ_5\" (bit 0 to 5 of the judge register) with the value 0 or 1.  Record\n"
    "the branch into the body (also as a with block); ins_else() right after\n"
    "opens its else body.  Raises RuntimeError for a formula of another form or\n"
    "an unknown name, ValueError for a value that is no integer.";

constexpr char kElseDoc[] =
    "Opens and returns the else body (an InsElse) of the if body recorded last\n"
    "here.\n"
    "\n"
    "Raises RuntimeError when the item recorded last here is no InsIF, or no if\n"
    "body is open.";

constexpr char kLoopDoc[] =
    "Opens a counted loop body, records it here and returns it (an InsLoop).\n"
    "\n"
    "The body runs times times; enter it as a with block to record into it.\n"
    "Raises RuntimeError \"The current object is already in the loop\" while a\n"
    "loop body of the channel is entered.";

constexpr char kChannelClearDoc[] =
    "Empties the recording and the variable table and ends any loop context;\n"
    "the frame and envelope definitions stay.  Returns None.";

// Four class definitions are appended in order. Each body lists InsChannel as its base, so the
// recording methods come from the channel and only the overrides below differ.
void add_body_classes(std::vector<ClassDef>& out) {
  out.push_back({"InsChannel", {"InstructionQ"}, {
      velk::method("__init__", kBodyInit, channel_init),
      velk::method("clear", "self -> None", channel_clear, kChannelClearDoc),
      velk::with_row(velk::method("ins_frame", "self, freq: float, idx: int = None -> Frame", define, kFrameDoc),
                     &kFrameDefinition),
      velk::with_row(velk::method("ins_envelope",
                                  "self, envelope: Union[np.ndarray, wf.Waveform, str], idx: int = None"
                                  " -> Envelope",
                                  define, kEnvelopeDoc),
                     &kEnvelopeDefinition),
      velk::method("ins_if", "self, formula: str -> InsIF", ins_if, kIfDoc),
      velk::method("ins_else", "self -> InsElse", ins_else, kElseDoc),
      velk::method("ins_loop", "self, times: int -> InsLoop", ins_loop, kLoopDoc),
  }});
  // out.back() is the definition just pushed, so each doc is attached to the class added right
  // before it.
  out.back().doc =
      "The program of one drive channel: define frames and envelopes, record,\n"
      "compile.\n"
      "\n"
      "InsChannel(freqs=None, envelopes=None) defines frames 0, 1, ... from freqs\n"
      "(hertz) and envelopes 0, 1, ... from envelopes (sample arrays or\n"
      "Waveforms).  Then record on it: frame * envelope is a Signal for\n"
      "play_wave; wait_for_trigger, play_wave, play_zero, capture, inc_phase,\n"
      "ins_reset_frame, ins_variable, ins_add, wait and end record commands;\n"
      "ins_if, ins_else and ins_loop open bodies that record like a channel.\n"
      "compile() returns the command list for Assembler.set_chnl_cmdq, and\n"
      "lookup() prints it.";
  out.push_back({"InsIF", {"InsChannel"}, {
      velk::value("ch_judge_name", judge_names),
      velk::with_row(velk::method("__init__", kBodyInit, body_init), &kIfState),
      velk::classmethod("from_channel", kFromChannel, from_channel),
      velk::property("formula", formula_read, formula_write),
      velk::method("_compile", "self -> List[VELKCommand]", if_compile),
      velk::method("capture", kCaptureSig, refuse_branch_capture),
  }});
  out.back().doc =
      "If body of a channel program, opened by ins_if(formula).\n"
      "\n"
      "Records like a channel, except captures and frame and envelope\n"
      "definitions.  Assigning formula (\"<name> == <value>\", see\n"
      "InsChannel.ins_if) sets the condition jump; it cannot be read back.\n"
      "ins_else is the paired InsElse, or None.  The channel's compile() lays out\n"
      "the condition jump, the else body, a jump over the if body, the if body\n"
      "and its end.";
  out.push_back({"InsElse", {"InsChannel"}, {
      velk::with_row(velk::method("__init__", kBodyInit, body_init), &kElseState),
      velk::classmethod("from_channel", kFromChannel, from_channel),
      velk::method("capture", kCaptureSig, refuse_branch_capture),
  }});
  out.back().doc =
      "Else body of a channel program, opened by ins_else() after ins_if().\n"
      "\n"
      "Records like a channel, except captures and frame and envelope\n"
      "definitions; compiled through its if body.";
  out.push_back({"InsLoop", {"InsChannel"}, {
      velk::with_row(velk::method("__init__", kBodyInit, body_init), &kLoopState),
      velk::classmethod("from_channel", kFromChannel, from_channel),
      velk::method("__enter__", "self -> InsLoop", loop_enter),
      velk::method("__exit__", "self, exc_type, exc_val, exc_tb", loop_exit),
      velk::method("_compile", "self -> List[VELKCommand]", loop_compile),
      velk::method("capture", kCaptureSig, refuse_loop_capture),
  }});
  out.back().doc =
      "Counted loop body of a channel program, opened by ins_loop(times).\n"
      "\n"
      "Records like a channel, except captures and frame and envelope\n"
      "definitions; use it as a with block, during which the channel refuses a\n"
      "second ins_loop.  The channel's compile() lays out: counter register to 0,\n"
      "the body, counter + 1, leave when the counter equals times, else jump\n"
      "back.  The counter takes one of the channel's 16 registers.";
}

}  // namespace tessel
