// The channel program InsChannel (frame and envelope definitions, the body
// openers) and its bodies: InsIF with its condition formula, InsElse and the
// counted loop InsLoop.  Their layouts are in compile.cpp.
#include "tessel.hpp"

namespace tessel {

using velk::getattr;
using velk::setattr;
using velk::steal;

[[noreturn]] void runtime_error(const char* message) {
  velk::raise(PyExc_RuntimeError, velk::to_str(message));
}

py::object channel_of(py::handle obj) {
  if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(TESSEL_CLASS("InsChannel")))
    return py::reinterpret_borrow<py::object>(obj);
  return getattr(obj, VELK_STR("channel"));
}

bool is_body(py::handle obj) {
  PyObject* channel = TESSEL_CLASS("InsChannel");
  return Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(channel) && velk::is_instance(obj, channel);
}

void check_times(py::handle times) {
  static PyObject* const real = [] {
    py::object numbers = py::module_::import("numbers");
    return getattr(numbers, VELK_STR("Real")).release().ptr();
  }();
  if (!velk::is_instance(times, real)) return;  // anything else fails when packed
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
  PyObject* mro = Py_TYPE(self)->tp_mro;
  Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
  while (i < n && PyTuple_GET_ITEM(mro, i) != a.owner()) ++i;
  for (++i; i < n; ++i) {
    PyObject* found = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict, name);
    if (!found) {
      if (PyErr_Occurred()) velk::throw_error();
      continue;
    }
    py::object keep = py::reinterpret_borrow<py::object>(found);
    PyObject* stack[8];
    std::size_t k = 1;
    for (py::handle v : args) stack[k++] = v.ptr();
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      stack[0] = self;
      return steal(PyObject_Vectorcall(found, stack, k, nullptr));
    }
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
  call_super(a, VELK_STR("__init__"), {a[1], a[2]});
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
const Definition kFrameDefinition{"f_set", "Frame", "Cannot create a new frame in the branch",
                                  "frame的idx应为整数，而不是"};
const Definition kEnvelopeDefinition{"e_set", "Envelope", "Cannot create a new envelope in the branch",
                                     "envelop的idx应为整数，而不是"};

py::object define(Args& a) {
  const Definition& d = a.row<Definition>();
  py::handle self = a.self();
  if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(TESSEL_CLASS("InsChannel")))
    runtime_error(d.refusal);
  py::object table = getattr(self, velk::intern(d.table));
  py::object idx = py::reinterpret_borrow<py::object>(a[2]);
  if (idx.is_none()) {  // one past the largest index in use; gaps are never filled
    py::object keys = steal(PyMapping_Keys(table.ptr()));
    if (PyList_Sort(keys.ptr()) < 0) velk::throw_error();
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    idx = n ? steal(PyNumber_Add(PyList_GET_ITEM(keys.ptr(), n - 1), VELK_INT(1).ptr())) : VELK_INT(0);
  }
  if (!PyLong_Check(idx.ptr())) {
    py::object msg = steal(PyUnicode_FromFormat("%s%S", d.bad_idx, reinterpret_cast<PyObject*>(Py_TYPE(idx.ptr()))));
    velk::raise(PyExc_ValueError, msg);
  }
  py::object handle = velk::call(registry().global(velk::intern(d.handle)), {self, idx, a[1]});
  if (PyObject_SetItem(table.ptr(), idx.ptr(), handle.ptr()) < 0) velk::throw_error();
  return handle;
}

py::object ins_if(Args& a) {
  py::object channel = channel_of(a.self());
  py::object body = velk::call_method(TESSEL_GLOBAL("InsIF"), VELK_STR("from_channel"), {channel});
  setattr(body, VELK_STR("formula"), a[1]);
  velk::call_method(a.self(), VELK_STR("_append_ins"), {body});
  velk::call_method(getattr(a.self(), VELK_STR("if_stack")), VELK_STR("append"), {body});
  return body;
}

py::object ins_else(Args& a) {
  py::handle self = a.self();
  py::object last = getattr(self, VELK_STR("last_ins"));
  if (!velk::is_instance(last, TESSEL_CLASS("InsIF"))) {
    py::object msg = steal(PyUnicode_FromFormat("The last call of ins_else must be ins_if, not %S",
                                                reinterpret_cast<PyObject*>(Py_TYPE(last.ptr()))));
    velk::raise(PyExc_RuntimeError, msg);
  }
  py::object stack = getattr(self, VELK_STR("if_stack"));
  if (!velk::truthy(stack)) runtime_error("Please call if before calling else");
  py::object channel = channel_of(self);
  py::object opened = velk::call_method(stack, VELK_STR("pop"));
  py::object body = velk::call_method(TESSEL_GLOBAL("InsElse"), VELK_STR("from_channel"), {channel});
  setattr(body, VELK_STR("_if"), opened);
  setattr(opened, VELK_STR("ins_else"), body);
  return body;
}

py::object ins_loop(Args& a) {
  py::handle self = a.self();
  if (velk::truthy(getattr(self, VELK_STR("looping")))) runtime_error("The current object is already in the loop");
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
  std::vector<const char*> none;
  bool counter;  // `var`: a fresh tag naming the loop's counter register
};
const BodyState kIfState{{"channel", "key_ins", "ins_else"}, false};
const BodyState kElseState{{"channel", "_if"}, false};
const BodyState kLoopState{{"channel", "times"}, true};

py::object body_init(Args& a) {
  const BodyState& s = a.row<BodyState>();
  call_super(a, VELK_STR("__init__"), {a[1], a[2]});
  for (const char* n : s.none) setattr(a.self(), velk::intern(n), py::none());
  if (s.counter) setattr(a.self(), VELK_STR("var"), fresh_tag(a.self()));
  return py::none();
}

py::object from_channel(Args& a) {
  py::object body = velk::call(a.self());
  setattr(body, VELK_STR("channel"), a[1]);
  return body;
}

py::object refuse_branch_capture(Args&) { runtime_error("Capture is not allowed to call in a branch structure"); }
py::object refuse_loop_capture(Args&) { runtime_error("Calling capture in a loop construct is not allowed"); }

// The judge names: FREQ_d selects bit d of the judge register, as (mask, shift).
py::object judge_names(velk::ModuleBuilder&) {
  py::dict table;
  for (int d = 0; d < 6; ++d) table[py::str("FREQ_" + std::to_string(d))] = py::make_tuple(1 << d, d);
  return table;
}

py::object formula_read(Args& a) {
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
  py::object text = steal(PyUnicode_Replace(formula.ptr(), VELK_STR(" "), VELK_STR(""), -1));
  py::object parts = steal(PyUnicode_Split(text.ptr(), VELK_STR("=="), -1));
  if (PyList_GET_SIZE(parts.ptr()) != 2) runtime_error("The format of formula should be [name] == [value]");
  py::handle name = PyList_GET_ITEM(parts.ptr(), 0), value = PyList_GET_ITEM(parts.ptr(), 1);
  py::object variables = getattr(getattr(self, VELK_STR("channel")), VELK_STR("symbol_set"));
  py::object jump;
  if (velk::contains(variables, name)) {
    py::object reg = steal(PyObject_GetItem(variables.ptr(), name.ptr()));
    py::object v = steal(PyLong_FromUnicodeObject(value.ptr(), 10));
    jump = kJumpWithReg.make({fresh_tag(self), reg, v, py::none()});
  } else {
    py::object judges = getattr(self, VELK_STR("ch_judge_name"));
    if (!velk::contains(judges, name)) {
      py::object msg = steal(PyUnicode_FromFormat("The specified variable %U does not exist", name.ptr()));
      velk::raise(PyExc_RuntimeError, msg);
    }
    py::object v = steal(PyLong_FromUnicodeObject(value.ptr(), 10));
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
    py::object bits = steal(PyNumber_Lshift(v.ptr(), shift.ptr()));
    jump = kJumpWithJudge.make({fresh_tag(self), bits, mask, py::none()});
  }
  setattr(self, VELK_STR("key_ins"), jump);
  return py::none();
}

py::object loop_enter(Args& a) {
  setattr(getattr(a.self(), VELK_STR("channel")), VELK_STR("looping"), py::bool_(true));
  return py::reinterpret_borrow<py::object>(a.self());
}

py::object loop_exit(Args& a) {
  setattr(getattr(a.self(), VELK_STR("channel")), VELK_STR("looping"), py::bool_(false));
  return py::none();
}

const char* const kBodyInit = "self, freqs=None, envelopes=None";
const char* const kFromChannel = "cls, channel: InsChannel";
const char* const kCaptureSig = "self, width: float, delay: float = 0 -> QInsCapture";

}  // namespace

void add_body_classes(std::vector<ClassDef>& out) {
  out.push_back({"InsChannel", {"InstructionQ"}, {
      velk::method("__init__", kBodyInit, channel_init),
      velk::method("clear", "self -> None", channel_clear),
      velk::with_row(velk::method("ins_frame", "self, freq: float, idx: int = None -> Frame", define),
                     &kFrameDefinition),
      velk::with_row(velk::method("ins_envelope",
                                  "self, envelope: Union[np.ndarray, wf.Waveform, str], idx: int = None"
                                  " -> Envelope",
                                  define),
                     &kEnvelopeDefinition),
      velk::method("ins_if", "self, formula: str -> InsIF", ins_if),
      velk::method("ins_else", "self -> InsElse", ins_else),
      velk::method("ins_loop", "self, times: int -> InsLoop", ins_loop),
  }});
  out.push_back({"InsIF", {"InsChannel"}, {
      velk::value("ch_judge_name", judge_names),
      velk::with_row(velk::method("__init__", kBodyInit, body_init), &kIfState),
      velk::classmethod("from_channel", kFromChannel, from_channel),
      velk::property("formula", formula_read, formula_write),
      velk::method("_compile", "self -> List[VELKCommand]", if_compile),
      velk::method("capture", kCaptureSig, refuse_branch_capture),
  }});
  out.push_back({"InsElse", {"InsChannel"}, {
      velk::with_row(velk::method("__init__", kBodyInit, body_init), &kElseState),
      velk::classmethod("from_channel", kFromChannel, from_channel),
      velk::method("capture", kCaptureSig, refuse_branch_capture),
  }});
  out.push_back({"InsLoop", {"InsChannel"}, {
      velk::with_row(velk::method("__init__", kBodyInit, body_init), &kLoopState),
      velk::classmethod("from_channel", kFromChannel, from_channel),
      velk::method("__enter__", "self -> InsLoop", loop_enter),
      velk::method("__exit__", "self, exc_type, exc_val, exc_tb", loop_exit),
      velk::method("_compile", "self -> List[VELKCommand]", loop_compile),
      velk::method("capture", kCaptureSig, refuse_loop_capture),
  }});
}

}  // namespace tessel
