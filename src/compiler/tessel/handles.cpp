// The waveform handles: the jump-destination marker command, Wave with its
// nested kind enumeration, Frame, Envelope and Signal, and the products that
// pair a frame with an envelope.
#include "tessel.hpp"

namespace tessel {

using velk::getattr;
using velk::setattr;
using velk::steal;

// An argument that must be a number, as int() converts it: any real number
// and any other number but a complex one.
py::object int_argument(py::handle value, const char* argname) {
  // An exact int goes back unchanged, with no conversion and no lookup of the numbers classes.
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // A float or any int subclass counts as a number without the abstract checks; bool, a subclass
  // of int, passes here.
  bool number = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr());
  if (!number) {
    // The numbers module and its three classes are looked up once, on the first value that gets
    // past the fast checks, and kept for the life of the process.
    static PyObject* const numbers = PyImport_ImportModule("numbers");
    if (!numbers) velk::throw_error();
    static PyObject* const real = PyObject_GetAttrString(numbers, "Real");
    static PyObject* const any = PyObject_GetAttrString(numbers, "Number");
    static PyObject* const complex = PyObject_GetAttrString(numbers, "Complex");
    if (!real || !any || !complex) velk::throw_error();
    // A value passes when it is Real, or a Number that is not Complex. A Fraction passes as Real,
    // and complex(1, 2) is rejected because it is Complex but not Real.
    number = velk::is_instance(value, real) ||
             (velk::is_instance(value, any) && !velk::is_instance(value, complex));
  }
  if (!number) velk::argument_type_error(argname, "int", value);
  return velk::to_int(value);
}

namespace {

// str() of any object, as a new reference; handle_mul uses it for the type names in its message.
py::object str_of(py::handle obj) { return steal(PyObject_Str(obj.ptr())); }

// ---------------------------------------------------------------------------
// Wave

py::object wave_init(Args& a) {
  // ins_id must be a dict but is not stored; only ins_obj is kept, as `instruction`.
  velk::require_type(a[2], &PyDict_Type, "ins_id");
  setattr(a.self(), VELK_STR("instruction"), a[1]);
  return py::none();
}

py::object wave_repr(Args& a) {
  // %S formats str() of the class, so the repr reads like "<class 'pkg.Frame'>::" followed by
  // str() of the queue.
  auto* cls = reinterpret_cast<PyObject*>(Py_TYPE(a.self_ptr()));
  return steal(PyUnicode_FromFormat("<%S::%S>", cls,
                                    getattr(a.self(), VELK_STR("instruction")).ptr()));
}

// ---------------------------------------------------------------------------
// Frame and Envelope: the same handle over a frequency or over samples.

struct Handle {
  const char* content;  // the property that holds what the definition carries
  bool to_float;        // the constructor converts it to a float first
};
// Frame passes its content through the freq property after a float conversion; Envelope passes it
// through the content property unchanged.
const Handle kFrameHandle{"freq", true};
const Handle kEnvelopeHandle{"content", false};

// (ins_obj, ins_id, content): the index must be a number and is dropped; the
// content goes through the property, which makes the first definition.
py::object handle_init(Args& a) {
  // The row attached by with_row at registration tells a Frame constructor from an Envelope one.
  const Handle& h = a.row<Handle>();
  // The index is only checked; its converted value is thrown away.
  int_argument(a[2], "ins_id");
  py::object content = py::reinterpret_borrow<py::object>(a[3]);
  if (h.to_float) {
    // -1.0 is also a real result, so only a pending error marks a failed conversion.
    double v = PyFloat_AsDouble(content.ptr());
    if (v == -1.0 && PyErr_Occurred()) velk::throw_error();
    content = py::float_(v);
  }
  // The base class gets the queue and a new empty dict as ins_id.
  call_super(a, VELK_STR("__init__"), {a[1], py::dict()});
  // The tag must exist before the content is set, because the property setter reads it to build
  // the definition.
  setattr(a.self(), VELK_STR("tag"), fresh_tag(a.self()));
  // Assigning through the property runs set_frame_freq or set_envelope_content, which makes the
  // first definition in `_ins`.
  setattr(a.self(), velk::intern(h.content), content);
  return py::none();
}

py::object frame_freq(Args& a) { return getattr(a.self(), VELK_STR("_freq")); }
py::object set_frame_freq(Args& a) {
  // Each assignment replaces `_ins` with a new definition under the same tag; the older definition
  // is no longer reachable through this handle.
  setattr(a.self(), VELK_STR("_freq"), a[1]);
  setattr(a.self(), VELK_STR("_ins"), kFrame.make({getattr(a.self(), VELK_STR("tag")), a[1]}));
  return py::none();
}

py::object envelope_content(Args& a) { return getattr(a.self(), VELK_STR("_content")); }
py::object set_envelope_content(Args& a) {
  setattr(a.self(), VELK_STR("_content"), a[1]);
  // The definition takes the value read back through the content property, not the raw argument,
  // so a subclass getter decides what is recorded.
  py::object stored = getattr(a.self(), VELK_STR("content"));
  setattr(a.self(), VELK_STR("_ins"), kEnvelop.make({getattr(a.self(), VELK_STR("tag")), stored}));
  return py::none();
}

// Returns the definition stored by the most recent property assignment.
py::object handle_format(Args& a) { return getattr(a.self(), VELK_STR("_ins")); }

// handle * other: a new Signal of this handle and the partner kind (or the
// partner half of a Signal), both of one queue.
struct Product {
  bool frame;            // the left operand is the frame (it pairs with an Envelope), else the envelope
  const char* foreign;   // the message for operands of different queues
};
const Product kFrameProduct{true, "隶属于的instruction不同，不能直接相乘"};
const Product kEnvelopeProduct{false, "They belong to different instructions and cannot be directly multiplied"};

py::object handle_mul(Args& a) {
  const Product& p = a.row<Product>();
  py::handle self = a.self(), other = a[1];
  PyObject* signal_cls = TESSEL_CLASS("Signal");
  // A Frame pairs with an Envelope and an Envelope with a Frame; a Signal on the right is accepted
  // in either case and gives up its own half of the partner kind.
  PyObject* partner = p.frame ? TESSEL_CLASS("Envelope") : TESSEL_CLASS("Frame");
  bool signal = velk::is_instance(other, signal_cls);
  // The message joins str() of both operand types, so it names the two classes involved.
  if (!signal && !velk::is_instance(other, partner)) {
    py::list pieces;
    pieces.append(str_of(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
    pieces.append(velk::to_str("不能与"));
    pieces.append(str_of(reinterpret_cast<PyObject*>(Py_TYPE(other.ptr()))));
    pieces.append(velk::to_str("做乘法运算"));
    velk::raise(PyExc_ValueError, steal(PyUnicode_Join(VELK_STR(""), pieces.ptr())));
  }
  py::object queue = getattr(self, VELK_STR("instruction"));
  // The queues are compared by identity, so two distinct but equal queues are still rejected.
  if (getattr(other, VELK_STR("instruction")).ptr() != queue.ptr())
    velk::raise(PyExc_ValueError, velk::to_str(p.foreign));
  // The Signal is built through the module global, so a replacement of `Signal` there is what gets
  // called, with an empty dict as ins_id.
  py::object made = velk::call(TESSEL_GLOBAL("Signal"), {queue, py::dict()});
  PyObject* mine = p.frame ? VELK_STR("frame") : VELK_STR("envelope");
  PyObject* theirs = p.frame ? VELK_STR("envelope") : VELK_STR("frame");
  setattr(made, mine, self);
  // From a Signal only the partner half is taken: frame * signal keeps signal.envelope and drops
  // signal.frame.
  setattr(made, theirs, signal ? getattr(other, theirs) : py::reinterpret_borrow<py::object>(other));
  return made;
}

// ---------------------------------------------------------------------------
// Signal

py::object signal_init(Args& a) {
  velk::require_type(a[2], &PyDict_Type, "ins_id");
  call_super(a, VELK_STR("__init__"), {a[1], a[2]});
  // Both halves start as None until __mul__ sets them.
  setattr(a.self(), VELK_STR("frame"), py::none());
  setattr(a.self(), VELK_STR("envelope"), py::none());
  return py::none();
}

}  // namespace

void add_handle_classes(std::vector<ClassDef>& out) {
  ClassDef placeholder{"QInsPlaceholder", {"VELKCommand"}, {}};
  placeholder.doc = "Marks a jump destination in a recorded layout; compile() removes it.";
  // The class is passed through dataclasses.dataclass after it is built, and whatever that call
  // returns is used as the class.
  placeholder.finish = [](velk::ModuleBuilder& b, py::object cls) {
    return velk::call(b.resolve("dataclasses.dataclass"), {cls});
  };
  out.push_back(placeholder);

  out.push_back({"Wave", {"GenTagMixin"}, {
      velk::method("__init__", "self, ins_obj, ins_id: dict", wave_init),
      velk::method("__repr__", "self", wave_repr),
      velk::value("Tag", [](velk::ModuleBuilder& b) {
        // The qualified name Wave.Tag and the module name make the enum present itself as nested
        // in Wave.
        return velk::make_enum("IntEnum", "Tag", "Wave.Tag", b.module_name(),
                               {{"none", 0}, {"frame", 1}, {"envelope", 2}, {"signal", 3}});
      }),
  }});
  out.back().doc =
      "Base of the waveform handles Frame, Envelope and Signal; instruction is\n"
      "the channel program that made the handle.";
  // Frame and Envelope share handle_init and handle_mul; only the rows attached to them differ.
  out.push_back({"Frame", {"Wave"}, {
      velk::with_row(velk::method("__init__", "self, ins_obj, ins_id: int, freq: float", handle_init),
                     &kFrameHandle),
      velk::property("freq", frame_freq, set_frame_freq),
      velk::method("format", "self -> QInsFrame", handle_format),
      velk::with_row(velk::method("__mul__", "self, other: Union[Envelope, Signal] -> Signal", handle_mul),
                     &kFrameProduct),
  }});
  out.back().doc =
      "Handle of a frame (a carrier oscillator) of a channel, made by\n"
      "InsChannel.ins_frame.\n"
      "\n"
      "freq is its frequency in hertz; assigning it makes a new definition\n"
      "command (format()).  frame * envelope gives the Signal that play_wave\n"
      "plays; inc_phase and ins_reset_frame take the frame itself.";
  out.push_back({"Envelope", {"Wave"}, {
      velk::with_row(velk::method("__init__", "self, ins_obj, ins_id: int, content", handle_init),
                     &kEnvelopeHandle),
      velk::property("content", envelope_content, set_envelope_content),
      velk::method("format", "self -> QInsEnvelop", handle_format),
      velk::with_row(velk::method("__mul__", "self, other: Union[Frame, Signal] -> Signal", handle_mul),
                     &kEnvelopeProduct),
  }});
  out.back().doc =
      "Handle of an envelope (a sample shape) of a channel, made by\n"
      "InsChannel.ins_envelope or the evlp_* generators.\n"
      "\n"
      "content is the shape: a numpy array of linear samples or a Waveform;\n"
      "assigning it makes a new definition command (format()).  envelope * frame\n"
      "gives the Signal that play_wave plays.";
  // Signal adds only its constructor; its halves are set by the __mul__ of Frame or Envelope.
  out.push_back({"Signal", {"Wave"}, {
      velk::method("__init__", "self, ins_obj, ins_id: dict", signal_init),
  }});
  out.back().doc =
      "A frame with an envelope (frame * envelope): what play_wave plays.\n"
      "\n"
      "Both must belong to the same channel program (ValueError otherwise).";
}

}  // namespace tessel
