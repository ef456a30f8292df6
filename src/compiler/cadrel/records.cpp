// The device-command records: the delay holder, the error class, the tag
// mixin, the two record bases and every drive and probe kind.  Records are
// dataclasses: each table declares its own fields in `__annotations__` with
// their defaults, and ClassDef::finish applies dataclasses.dataclass.
#include "cadrel.hpp"

#include <array>
#include <utility>

namespace cadrel {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace {

// Body of every record base's `_check_attr`: the validation hook accepts any record and returns
// None, so `__bytes__` goes straight on to `_pack_cmd` unless a class supplies its own hook.
py::object return_none(Args&) { return py::none(); }

// ---------------------------------------------------------------------------
// QNumber: a mutable holder of one delay; every conversion goes through value.
// A holder may hold a holder (or itself): each conversion is one level of a
// recursion over what the caller built.

py::object value_of(Args& a) { return getattr(a.self(), VELK_STR("value")); }

// QNumber() takes no argument but self and starts at int 0. The value is a plain instance
// attribute, so callers change the delay by assigning to it, and every command holding this object
// sees the change.
py::object qnumber_init(Args& a) {
  setattr(a.self(), VELK_STR("value"), py::int_(0));
  return py::none();
}
// Converts whatever value holds. If value is itself a QNumber, that holder's own `__int__` runs,
// so a chain of holders is walked one level per call.
py::object qnumber_int(Args& a) {
  velk::Nesting level(" in QNumber.__int__");
  return velk::to_int(value_of(a));
}
py::object qnumber_float(Args& a) {
  velk::Nesting level(" in QNumber.__float__");
  return steal(PyNumber_Float(value_of(a).ptr()));
}
py::object qnumber_str(Args& a) {
  velk::Nesting level(" in QNumber.__str__");
  return steal(PyObject_Str(value_of(a).ptr()));
}
// PyObject_IsTrue returns -1 when the held value's truth test raises; that error is rethrown
// rather than read as true. Otherwise the result is the held value's truthiness, so a zero delay
// is false.
py::object qnumber_bool(Args& a) {
  velk::Nesting level(" in QNumber.__bool__");
  int t = PyObject_IsTrue(value_of(a).ptr());
  if (t < 0) velk::throw_error();
  return py::bool_(t != 0);
}
py::object qnumber_repr(Args& a) {
  velk::Nesting level(" in QNumber.__repr__");
  std::string out = class_name(a.self()) + "(";
  velk::append_fstr(out, value_of(a));
  out += ")";
  return velk::to_str(out);
}

// ---------------------------------------------------------------------------
// Record bases


// bytes(cmd): the validation hook, the item list, and the packer found
// through the instance (so a kind with its own list2bytes packs with it).
py::object record_bytes(Args& a) {
  // Validation runs before the items are built, so a failing hook stops packing. list2bytes is
  // looked up on the instance, so QInsCapture, which redefines it, packs with the probe packer.
  py::handle self = a.self();
  velk::call_method(self, VELK_STR("_check_attr"));
  py::object items = velk::call_method(self, VELK_STR("_pack_cmd"));
  return velk::call(getattr(self, VELK_STR("list2bytes")), {items});
}

// The overhead of a plain drive command is 0.0 seconds; the probe base reports its fixed probe
// step instead.
py::object zero_seconds(Args&) { return py::float_(0.0); }
py::object probe_step_seconds(Args&) { return py::float_(instrument::kProbeStep); }
// The static wrappers each take one argument: the item list for the packers, the frequency or
// phase for the normalisers.
py::object drive_list2bytes(Args& a) { return drive_word_bytes(a[0]); }
py::object probe_list2bytes(Args& a) { return probe_word_bytes(a[0]); }
py::object freq_norm(Args& a) { return frequency_word(a[0]); }
py::object phase_norm(Args& a) { return phase_word(a[0]); }

// One body per hook for every kind: the member carries its kind as its row.
const Kind* kind_row(Kind k) {
  // Built once, on the first call: entry i holds Kind i. Each member can then carry a stable
  // pointer to its kind, which `a.row<Kind>()` reads back. k must lie below kKindCount.
  static const auto rows = [] {
    std::array<Kind, kKindCount> r{};
    for (int i = 0; i < kKindCount; ++i) r[i] = static_cast<Kind>(i);
    return r;
  }();
  return &rows[k];
}
// A single `_pack_cmd` body serves every kind: the row chosen when the member was built picks the
// rule in pack_items.
py::object pack_cmd(Args& a) { return pack_items(a.row<Kind>(), a.self()); }
// Returns None, as `__post_init__` must; the per-kind attributes are set by post_init.
py::object post_init_body(Args& a) {
  post_init(a.row<Kind>(), a.self().ptr());
  return py::none();
}

py::object play_wave_overhead(Args& a) { return play_overhead(a.self()); }
py::object play_zero_overhead(Args& a) { return zero_overhead(a.self()); }
py::object capture_len(Args& a) { return capture_length(a.self()); }
py::object capture_to_bytes(Args& a) { return capture_bytes(a.self()); }
py::object envelope_to_bytes(Args& a) { return envelope_bytes(envelope_samples(a.self())); }

// ---------------------------------------------------------------------------
// Table helpers

using Field = std::pair<const char*, const char*>;  // name, annotation text

// A dataclass record: its own fields (annotations, as the module writes them
// with postponed evaluation) and members, field defaults among them.
ClassDef record(const char* name, const char* base, std::vector<Field> fields,
                std::vector<Member> members) {
  ClassDef d{name, {}, {}};
  if (base) d.bases.push_back(base);
  // The lambda keeps its own copy of fields, because the dict is built later, while the module is
  // being built. Entries go in the order given, and dataclass takes this order as the field order.
  d.members.push_back(velk::value("__annotations__", [fields](velk::ModuleBuilder&) {
    py::dict ann;
    for (auto& f : fields) ann[py::str(f.first)] = py::str(f.second);
    return py::object(ann);
  }));
  // Members follow the annotations. A value member named like a field becomes that field's
  // default; for example, QInsResetF's frame defaults to "".
  for (auto& m : members) d.members.push_back(m);
  // Called with the finished class; returns dataclasses.dataclass(cls), which supplies `__init__`,
  // repr and eq and calls `__post_init__`.
  d.finish = [](velk::ModuleBuilder& b, py::object cls) {
    return velk::call(b.resolve("dataclasses.dataclass"), {cls});
  };
  return d;
}

// The maker runs when the class is built, so each class gets its own default object.
Member default_value(const char* name, py::object (*make)()) {
  return velk::value(name, [make](velk::ModuleBuilder&) { return make(); });
}
py::object empty_text() { return py::str(""); }
py::object assign_text() { return py::str("="); }
py::object zero_int() { return py::int_(0); }

Member pack_member(Kind k) { return velk::with_row(velk::method("_pack_cmd", "self", pack_cmd), kind_row(k)); }
Member post_init_member(Kind k) {
  return velk::with_row(velk::method("__post_init__", "self", post_init_body), kind_row(k));
}

// A record base: the validation hook, its items, the byte conversion, its
// overhead in seconds and its word packer.
ClassDef record_base(const char* name, Member pack, velk::Body overhead, velk::Body list2bytes,
                     std::vector<Member> extra) {
  // Every record base gets the same five members, then its extras. Its only field is tag, which
  // has no default, so it comes first in each kind's constructor.
  std::vector<Member> members = {
      velk::method("_check_attr", "self", return_none), pack,
      velk::method("__bytes__", "self", record_bytes), velk::property("overhead", overhead),
      velk::staticmethod("list2bytes", "cmd", list2bytes)};
  for (auto& m : extra) members.push_back(m);
  return record(name, nullptr, {{"tag", "str"}}, members);
}

}  // namespace

// True only for an exact QNumber (not a subclass) whose instance dict has only string keys and
// whose `__bool__` and `__float__` still resolve to the bodies above. Its value must also be an
// exact int or float, so converting it comes down to converting a plain number.
bool quiet_holder(PyObject* v) {
  if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(CADREL_CLASS("QNumber"))) return false;
  PyObject* dict = record_dict(v);
  if (!dict || !velk::str_keyed(dict) || !velk::plain_attribute(v, VELK_STR("value"))) return false;
  if (velk::own_method(v, VELK_STR("__bool__")) != qnumber_bool ||
      velk::own_method(v, VELK_STR("__float__")) != qnumber_float)
    return false;
  // A missing key and a lookup error both come back as null here; either gives false.
  PyObject* value = PyDict_GetItemWithError(dict, VELK_STR("value"));
  return value && (PyLong_CheckExact(value) || PyFloat_CheckExact(value));
}

// ---------------------------------------------------------------------------
// Attributes that __post_init__ adds

namespace {

// A new dict from text keys to integers, in the given order (the keys
// interned once, the numbers small ints).
struct TableEntry {
  // A borrowed, interned key string.
  PyObject* key;
  long value;
};
// Each number is created, added to the dict (which takes its own reference) and then released.
// Insertion order is kept, so the keys listed in a lookup error appear in the order written here.
py::object new_table(std::initializer_list<TableEntry> entries) {
  py::object d = steal(PyDict_New());
  for (auto& e : entries)
    if (PyDict_SetItem(d.ptr(), e.key, steal(PyLong_FromLong(e.value)).ptr()) < 0) velk::throw_error();
  return d;
}

}  // namespace

// Runs after the dataclass `__init__`. The attributes set here are not dataclass fields, so the
// generated repr and equality ignore them.
void post_init(Kind k, PyObject* self) {
  py::handle s(self);
  // slice(0, None, 1), made anew for each instance that needs one.
  auto fresh_slice = [] { return steal(PySlice_New(VELK_INT(0).ptr(), Py_None, VELK_INT(1).ptr())); };
  auto zero = [] { return VELK_INT(0); };
  // Kinds without a case, such as QInsWaitTrig, QInsPlayZero and QInsEnd, get no extra attributes.
  switch (k) {
    case kEnvelop:
      setattr(s, VELK_STR("envelop_slice"), fresh_slice());
      break;
    case kFrame:
    case kIncPhase:
      setattr(s, VELK_STR("frame_idx"), zero());
      break;
    case kPlayWave:
      setattr(s, VELK_STR("frame_idx"), zero());
      setattr(s, VELK_STR("envelop_slice"), fresh_slice());
      break;
    case kResetF:
      setattr(s, VELK_STR("frame_idx"), zero());
      // The type word is lower-cased before lookup. For example, type "Single" finds 0x41, which
      // becomes the word's first item; a word absent from the table raises AssemblyError listing
      // these keys.
      setattr(s, VELK_STR("type2head"), new_table({{VELK_STR("all"), 0x51}, {VELK_STR("single"), 0x41}, {VELK_STR("phase"), 0x31}}));
      break;
    case kMov:
      // Looked up without lower-casing; the default type "=" gives opcode 0x38.
      setattr(s, VELK_STR("type2head"), new_table({{VELK_STR("="), 0x38}, {VELK_STR("+"), 0x48}}));
      break;
    case kJump:
    case kJumpWithReg:
    case kJumpWithJudge:
    case kPJump:
      // Every jump kind starts at instruction index 0 and packs ins_idx as one of its items.
      setattr(s, VELK_STR("ins_idx"), zero());
      break;
    case kCapture:
    case kPTrigDelay:  // the channel-selection codes: both sides, acquisition, drive
      // Capture words choose among these flags: a single word uses "all"; with a positive probe
      // delay, three words use "da", "all" and "ad".
      setattr(s, VELK_STR("ch_flag"), new_table({{VELK_STR("all"), 3}, {VELK_STR("ad"), 2}, {VELK_STR("da"), 1}}));
      break;
    default:
      break;
  }
}

void add_record_classes(std::vector<ClassDef>& out) {
  // A plain class, not a dataclass: it has no fields, and its equality is the default one.
  out.push_back({"QNumber",
                 {},
                 {
                     velk::method("__init__", "self", qnumber_init),
                     velk::method("__int__", "self", qnumber_int),
                     velk::method("__float__", "self", qnumber_float),
                     velk::method("__str__", "self", qnumber_str),
                     velk::method("__bool__", "self", qnumber_bool),
                     velk::method("__repr__", "self", qnumber_repr),
                 }});
  out.back().doc =
      "A mutable number: a trigger delay in seconds, shared by the commands that\n"
      "hold it.\n"
      "\n"
      "QNumber() holds value 0; assign value to change it.  int(), float(), str()\n"
      "and bool() convert value; repr() is \"QNumber(<value>)\".  It has no\n"
      "arithmetic or ordering, and equals only itself.  The Assembler keeps one\n"
      "per channel (da_delay, ad_delay) and puts the holder itself into the delay\n"
      "commands it inserts, which read it when they are packed.";
  // Has no members of its own; it only inherits from RuntimeError.
  out.push_back({"AssemblyError", {"builtins.RuntimeError"}, {}});
  out.back().doc =
      "Error of the command module: a command list or command that cannot be\n"
      "linked or packed.\n"
      "\n"
      "A RuntimeError, distinct from the IR module's class of the same name.";
  out.push_back(velk::tag_mixin_def());
  out.back().doc =
      "Mixin that gives tags: each read of generate_tag is a fresh tag.\n"
      "\n"
      "A tag is the first ten hexadecimal digits of a random (version 4) UUID,\n"
      "drawn through uuid.uuid4; a replacement the caller installs is honoured.";

  // The drive base packs nine items into a 32-byte word. Its two normalisers are the methods that
  // the Python-level packing calls through the instance for frequencies and phases.
  out.push_back(record_base("VELKCommand", pack_member(kVELKCommand), zero_seconds, drive_list2bytes,
                            {velk::staticmethod("frequency_normalization32", "freq", freq_norm),
                             velk::staticmethod("phase_normalization32", "phase", phase_norm)}));
  // The probe base packs eight two-byte items into a 16-byte word, stored in reverse order. Its
  // overhead is the fixed probe step.
  out.push_back(record_base("_ProbeCommand", pack_member(kProbeCommand), probe_step_seconds,
                            probe_list2bytes, {}));

  // Its `__bytes__` returns the envelope's samples and never calls `_check_attr` or `_pack_cmd`.
  // Its inherited `_pack_cmd` still carries the drive base's row, which gives an all-zero word.
  out.push_back(record("QInsEnvelop", "VELKCommand", {{"envelop", "Union[np.ndarray, wf.Waveform]"}},
                       {post_init_member(kEnvelop),
                        velk::method("__bytes__", "self", envelope_to_bytes)}));
  out.push_back(record("QInsFrame", "VELKCommand", {{"freq", "float"}},
                       {post_init_member(kFrame), pack_member(kFrame)}));
  out.push_back(record("QInsResetF", "VELKCommand", {{"type", "str"}, {"frame", "str"}},
                       {default_value("frame", empty_text), post_init_member(kResetF),
                        pack_member(kResetF)}));
  out.push_back(record("QInsMov", "VELKCommand", {{"reg", "int"}, {"value", "int"}, {"type", "str"}},
                       {default_value("type", assign_text), post_init_member(kMov),
                        pack_member(kMov)}));
  out.push_back(record("QInsWaitTrig", "VELKCommand", {}, {pack_member(kWaitTrig)}));
  out.push_back(record("QInsIncPhase", "VELKCommand", {{"phase", "float"}, {"frame", "str"}},
                       {post_init_member(kIncPhase), pack_member(kIncPhase)}));
  // The overhead is the zero count times play_zero_step / OUTSrate, so a width given as a QNumber
  // is read as it stands when overhead is asked for.
  out.push_back(record("QInsPlayZero", "VELKCommand", {{"width", "Union[float, QNumber]"}},
                       {pack_member(kPlayZero), velk::property("overhead", play_zero_overhead)}));
  out.push_back(record("QInsPlayWave", "VELKCommand",
                       {{"frame", "str"},
                        {"envelop", "str"},
                        {"amp", "float"},
                        {"attach_freq", "float"},
                        {"attach_phase", "float"}},
                       {post_init_member(kPlayWave), pack_member(kPlayWave),
                        velk::property("overhead", play_wave_overhead)}));
  // Uses the all-zero word of the default case.
  out.push_back(record("QInsWait", "VELKCommand", {}, {pack_member(kWait)}));
  out.push_back(record("QInsJump", "VELKCommand", {{"target", "str"}},
                       {post_init_member(kJump), pack_member(kJump)}));
  out.push_back(record("QInsJumpWithReg", "VELKCommand",
                       {{"reg", "int"}, {"value", "int"}, {"target", "str"}},
                       {post_init_member(kJumpWithReg), pack_member(kJumpWithReg)}));
  out.push_back(record("QInsJumpWithJudge", "VELKCommand",
                       {{"value", "int"}, {"mask", "int"}, {"target", "str"}},
                       {post_init_member(kJumpWithJudge), pack_member(kJumpWithJudge)}));
  out.push_back(record("QInsEnd", "VELKCommand", {}, {pack_member(kEnd)}));
  // Derives from the drive base but packs probe words: one word, or three when probe_delay rounds
  // to at least one capture step. The default int 0 gives the single word. `__len__` is
  // round(width / capture_step).
  out.push_back(record("QInsCapture", "VELKCommand", {{"width", "float"}, {"probe_delay", "float"}},
                       {default_value("probe_delay", zero_int), post_init_member(kCapture),
                        velk::method("__len__", "self", capture_len),
                        velk::method("__bytes__", "self", capture_to_bytes),
                        velk::staticmethod("list2bytes", "cmd", probe_list2bytes)}));
  // The delay is converted with float() at pack time, so a QNumber delay is read at that moment,
  // not when the command was built.
  out.push_back(record("_QInsPTrigDelay", "_ProbeCommand", {{"delay", "Union[float, QNumber]"}},
                       {post_init_member(kPTrigDelay), pack_member(kPTrigDelay)}));
  // No `_pack_cmd` of its own: it inherits the probe base's, which gives eight zero items.
  out.push_back(record("_QInsPWaitTrig", "_ProbeCommand", {}, {}));
  out.push_back(record("_QInsPJump", "_ProbeCommand", {{"target", "str"}},
                       {post_init_member(kPJump), pack_member(kPJump)}));
}

}  // namespace cadrel
