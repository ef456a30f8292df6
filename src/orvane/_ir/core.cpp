// The IR model core: tags, the IR base, the family bases, the simulation and
// jump-target bases, and the channel-name tables.
#include "ir.hpp"

namespace ir {

using velk::getattr;
using velk::setattr;
using velk::steal;

// ---------------------------------------------------------------------------
// Shared bodies

py::object return_none(Args&) { return py::none(); }
// The interned object is made once and held by the static pointer. Each call hands back a new
// reference to that one object, so a caller that drops its result leaves the static's object in
// place.
py::object return_empty_str(Args&) {
  static PyObject* const empty = velk::intern("");
  return py::reinterpret_borrow<py::object>(empty);
}
// These are shared cost bodies. return_zero backs the 0-cycle overhead and wait_time of IRBase, of
// every base built by family(), of SimulationIR and of JumpImmIR. return_one backs the 1-cycle
// costs of HalfPreIR.
py::object return_zero(Args&) { return py::int_(0); }
py::object return_one(Args&) { return py::int_(1); }

// __str__: self._check_attr(), then self._pack_cmd(), each through the
// method protocol, so overrides and instance attributes are honoured.
//
// An IR's text may hold an operand that is an IR, itself or one holding it in
// turn, so rendering can nest without end.  Every level but the first is
// entered through str() or format() of the operand, which the interpreter
// counts against the recursion limit; the C stack, which that limit does not
// bound once a caller raises it, is checked where each level enters native
// code: this body only runs through its native function, whose entry makes
// the check (as do the entries of the two hooks), so it makes none of its own.
py::object render(Args& a) {
  // args[0] is self, a local copy the call may overwrite for a moment
  // (PY_VECTORCALL_ARGUMENTS_OFFSET).
  PyObject* self = a.self_ptr();
  // The count of 1 means self is the only argument, and the same vector serves both calls. The
  // calls run strictly in order: a _check_attr that raises ends rendering before _pack_cmd is
  // looked up.
  constexpr size_t kSelfOnly = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
  PyObject* checked = PyObject_VectorcallMethod(VELK_STR("_check_attr"), &self, kSelfOnly, nullptr);
  // A NULL result means _check_attr raised. throw_error carries that pending exception out, so an
  // IR whose check failed never reaches _pack_cmd.
  if (!checked) velk::throw_error();
  Py_DECREF(checked);  // a statement's value, dropped before the next one runs
  // The value _pack_cmd returns is passed through as it is. Its type is not checked here.
  return steal(PyObject_VectorcallMethod(VELK_STR("_pack_cmd"), &self, kSelfOnly, nullptr));
}

// The order matters. Because SimulationIR.__init__ runs after the chain, the sim_ir_type of NORMAL
// that simulation_init writes last replaces any kind set earlier in the chain.
void chain_init_simulated(Args& a) {
  a.call_next(VELK_STR("__init__"));
  a.call_class(IR_CLASS("SimulationIR"), VELK_STR("__init__"));
}

// There are two paths. An exact dict is probed in C, and a NULL with no error means the key is
// absent, while a NULL with an error (a failing __hash__ or __eq__) is rethrown. Any other mapping
// is asked through its own get() with a sentinel default.
bool map_find(py::handle mapping, py::handle key, py::object& out) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v) {
      if (PyErr_Occurred()) velk::throw_error();
      return false;
    }
    // The dict's value is borrowed. reinterpret_borrow takes a reference of its own, so out stays
    // valid if the dict later drops the entry.
    out = py::reinterpret_borrow<py::object>(v);
    return true;
  }
  // The sentinel is a bare object() made on the first call and kept. The result is compared by
  // identity, not equality, so a stored None, 0 or False still counts as found.
  static PyObject* const missing = PyObject_CallObject(reinterpret_cast<PyObject*>(&PyBaseObject_Type), nullptr);
  out = velk::call_method(mapping, VELK_STR("get"), {key, missing});
  // When the key is absent, out keeps the sentinel, so a caller must read out only after a true
  // result.
  return out.ptr() != missing;
}

// An exact dict is looked up in C, and the default is substituted on a miss, so no Python call is
// made. For example, a plain dict without key 'x' and a default of -1 gives -1. Every other
// mapping gets its own get(key, default), so its overrides apply.
py::object map_get(py::handle mapping, py::handle key, py::handle default_value) {
  py::object out;
  if (PyDict_CheckExact(mapping.ptr())) {
    if (!map_find(mapping, key, out)) out = py::reinterpret_borrow<py::object>(default_value);
    return out;
  }
  return velk::call_method(mapping, VELK_STR("get"), {key, default_value});
}

// The class name is read from type(self), so an instance attribute named __name__ has no effect.
// The tag is read through the instance, so a property or instance value is honoured. Any piece
// that raises stops the result.
py::object ir_repr(py::handle self, py::object (*tail)(py::handle self)) {
  std::string out = "<";
  velk::append_fstr(out, getattr(py::type::handle_of(self), VELK_STR("__name__")));
  out += ": ";
  velk::append_fstr(out, getattr(self, VELK_STR("tag")));
  out += ">: ";
  velk::append_fstr(out, tail(self));
  return velk::to_str(out);
}

namespace {

// ---------------------------------------------------------------------------
// GenTagMixin, IRBase


py::object irbase_init(Args& a) {
  // Every IR gets these attributes, whatever keywords it was given.
  py::handle self = a.self();
  // Read through the instance, so a subclass may supply its own tags.
  setattr(self, VELK_STR("tag"), getattr(self, VELK_STR("generate_tag")));
  // The counters real_wait_time and line start at 0 for each instance.
  setattr(self, VELK_STR("real_wait_time"), py::int_(0));
  setattr(self, VELK_STR("line"), py::int_(0));
  // kwarg yields a raw pointer, or null when kernel= was not passed. The absent case stores None,
  // the same as an explicit kernel=None, so jump_mapping_target treats both alike.
  PyObject* kernel = a.kwarg(VELK_STR("kernel"));
  setattr(self, VELK_STR("kernel"), kernel ? kernel : Py_None);
  // Each instance gets a new dict, so no two IRs share an index_map.
  setattr(self, VELK_STR("index_map"), py::dict());
  return py::none();
}

// The tail is str(self), so repr runs the whole render path (_check_attr, then _pack_cmd) and can
// raise whatever those raise. For a JumpImmIR it also rewrites cmd_idx, unless _check_attr is
// overridden.
py::object irbase_repr(Args& a) {
  return ir_repr(a.self(), [](py::handle self) { return steal(PyObject_Str(self.ptr())); });
}

// format(str(self), format_spec), as a Python-level body writes it: a spec
// that is not a str gets format()'s own TypeError (PyObject_Format would
// report it as a SystemError).
py::object irbase_format(Args& a) {
  // str(self) is rendered first, so its side effects and errors come before any error about the
  // spec. For example, a rendered line 'nop' with the spec '>6' gives '   nop'.
  py::object text = steal(PyObject_Str(a.self().ptr()));
  if (!PyUnicode_Check(a[1].ptr())) {
    // builtins.format is looked up on the first non-str spec, and the static keeps its reference
    // for the process's life.
    static PyObject* const format = py::object(py::module_::import("builtins").attr("format")).release().ptr();
    return velk::call(format, {text, a[1]});  // raises format()'s own message
  }
  return steal(PyObject_Format(text.ptr(), a[1].ptr()));
}

py::object irbase_len(Args& a) {
  // PyObject_Str yields a str, so PyUnicode_GET_LENGTH applies without a type check. Every len()
  // renders the IR again. A line that renders empty has length 0, so the IR counts as false in a
  // truth test where no __bool__ is defined.
  py::object text = steal(PyObject_Str(a.self().ptr()));
  return steal(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(text.ptr())));
}

// ---------------------------------------------------------------------------
// Family bases

py::object unfix_init(Args& a) {
  // The parents' constructors run first. ir_sub and irhead are then set, so these values replace
  // anything an earlier __init__ in the chain wrote. Each instance gets a new list.
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("ir_sub"), py::list());
  setattr(a.self(), VELK_STR("irhead"), py::int_(0));
  return py::none();
}

// ir_sub is read at each call, so a list the host assigned later is the one appended to. append
// goes through the method protocol, so a list subclass's append is honoured.
py::object unfix_fetch_ir(Args& a) {
  py::object body = getattr(a.self(), VELK_STR("ir_sub"));
  velk::call_method(body, VELK_STR("append"), {a[1]});
  return py::none();
}

py::object load_ddr_init(Args& a) {
  // These defaults are written after the chained constructor returns, so they replace any values
  // the parents' initialisers set.
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("wait_trig"), py::bool_(false));
  setattr(a.self(), VELK_STR("b_width"), py::int_(2));
  setattr(a.self(), VELK_STR("mode"), py::int_(0));
  return py::none();
}

// This is the setter body of HalfPreIR.wait_time. a[1] is the assigned value, and it is stored
// unchecked: any object is accepted.
py::object store_wait_time(Args& a) {
  setattr(a.self(), VELK_STR("_wait_time"), a[1]);
  return py::none();
}

// sim_ir_type is written after the chain, so NORMAL replaces any kind set further along the MRO. A
// class that needs another kind must set it after this returns, as shbase_init does with WAIT.
py::object simulation_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("sim_ir_type"), sim_type(Sim::NORMAL));
  return py::none();
}

// numpy.zeros is looked up on the first call. duration is read through the instance, so a
// subclass's duration sets the array length. With this base's wait_time of 0, the array is empty.
py::object simulation_sim_data(Args& a) {
  static PyObject* const zeros = PyObject_GetAttrString(numpy(), "zeros");
  return velk::call(zeros, {getattr(a.self(), VELK_STR("duration"))});
}

py::object simulation_duration(Args& a) {
  // This is int(wait_time), so a float truncates toward zero: 12.7 gives 12, and -0.5 gives 0. A
  // value without an int conversion raises.
  return steal(PyNumber_Long(getattr(a.self(), VELK_STR("wait_time")).ptr()));
}

// target stays None until the host assigns an IR. cmd_idx stays 0 until mapping_target first runs.
py::object jump_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("target"), py::none());
  setattr(a.self(), VELK_STR("cmd_idx"), py::int_(0));
  return py::none();
}

// The target's word address from the kernel's map.  An IR without a kernel
// cannot be resolved: it gets -1, which the assembler rejects, rather than an
// address that would assemble and jump to the program start.
py::object jump_mapping_target(Args& a) {
  py::handle self = a.self();
  py::object kernel = getattr(self, VELK_STR("kernel"));
  // cmd_idx is overwritten on every call, so an address resolved earlier does not survive once the
  // kernel is None.
  if (kernel.is_none()) {
    setattr(self, VELK_STR("cmd_idx"), py::int_(-1));
    return py::none();
  }
  // The map is read fresh on each resolution, so addresses the translator filled in after
  // construction are seen.
  py::object table = getattr(kernel, VELK_STR("instr_target_map"));
  // table.get(tag, -1): the method is read before the tag.  An exact dict's
  // get is map_get's own lookup, and reading it runs nothing.
  py::object get = PyDict_CheckExact(table.ptr()) ? py::object() : getattr(table, VELK_STR("get"));
  // target.tag is read after the get method and before the lookup. A target still None has no tag
  // and raises AttributeError.
  py::object tag = getattr(getattr(self, VELK_STR("target")), VELK_STR("tag"));
  // For example, with a map of {tagA: 40} and a target tagged tagA, cmd_idx becomes 40; any tag
  // not in the map gives -1.
  setattr(self, VELK_STR("cmd_idx"), get ? velk::call(get, {tag, VELK_INT(-1)}) : map_get(table, tag, VELK_INT(-1)));
  return py::none();
}

py::object jump_check_attr(Args& a) {
  // This goes through the method protocol, so a subclass's mapping_target runs. It is how each
  // str() of a jump refreshes cmd_idx before _pack_cmd runs.
  velk::call_method(a.self(), VELK_STR("mapping_target"));
  return py::none();
}

py::object shbase_init(Args& a) {
  // SimulationIR.__init__ is entered directly, not through the next __init__ in the chain. WAIT is
  // set after it returns, replacing the NORMAL it writes, and irhead 1 comes last.
  a.call_class(IR_CLASS("SimulationIR"), VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("sim_ir_type"), sim_type(Sim::WAIT));
  setattr(a.self(), VELK_STR("irhead"), py::int_(1));
  return py::none();
}

// The four members every family base defines, with the given costs.
std::vector<Member> family_defaults(velk::Body overhead, velk::Body wait_time,
                                    velk::Body wait_time_setter = nullptr) {
  // The order is fixed: _pack_cmd, _check_attr, overhead, wait_time. PreIR inserts its __str__ at
  // position 1, right after __init__ and ahead of these.
  return {
      velk::method("_pack_cmd", "self", return_empty_str),
      velk::method("_check_attr", "self", return_none),
      velk::property("overhead", overhead),
      velk::property("wait_time", wait_time, wait_time_setter),
  };
}

// Each base built here inherits IRBase alone, takes costs of 0 and 0 and the default render
// bodies, and gets any extra members appended after the defaults.
ClassDef family(const char* name, velk::Body init, std::vector<Member> extra = {}) {
  ClassDef d{name, {"IRBase"}, {velk::method("__init__", "self, **kwargs", init)}};
  for (auto& m : family_defaults(return_zero, return_zero)) d.members.push_back(m);
  for (auto& m : extra) d.members.push_back(m);
  return d;
}

py::object s10_table(velk::ModuleBuilder&) {
  py::dict d;
  for (int i = 1; i <= 8; ++i) d[py::str("S" + std::to_string(i + 1))] = i;
  for (int i = 9; i <= 16; ++i) d[py::str("S" + std::to_string(i + 2))] = i;
  for (int i = 1; i <= 18; ++i) d[py::str("FS" + std::to_string(i))] = i + 16;
  for (int i = 1; i <= 8; ++i) d[py::str("M" + std::to_string(i))] = i;
  return d;
}

py::object count_table(velk::ModuleBuilder&) {
  // Several names share a counter: ALICE_P, CH_4_1 and T_1 all map to 0. CH_8_n is n + 3, so
  // CH_8_1 is 4 and CH_8_8 is 11. No key repeats, so no later loop overwrites an earlier entry.
  py::dict d;
  const char* fixed[] = {"ALICE_P", "ALICE_Z", "BOB_P", "BOB_Z"};
  for (int i = 0; i < 4; ++i) d[py::str(fixed[i])] = i;
  for (int i = 1; i <= 4; ++i) d[py::str("CH_4_" + std::to_string(i))] = i - 1;
  for (int i = 1; i <= 8; ++i) d[py::str("CH_8_" + std::to_string(i))] = i + 3;
  for (int i = 1; i <= 8; ++i) d[py::str("T_" + std::to_string(i))] = i - 1;
  return d;
}

}  // namespace

// Each .doc assignment writes to out.back(), so it must directly follow the push_back of its own
// class.
void add_core_classes(std::vector<ClassDef>& out) {
  out.push_back({"AssemblyError", {"builtins.RuntimeError"}, {}});
  out.back().doc =
      "Error of the IR module: an IR whose data or operands cannot be rendered.\n"
      "\n"
      "Raised, with the IR's class name or a message, by an envelope that is no\n"
      "numpy array, a capture width beyond its limit, a DDR delay unit of 0 and a\n"
      "branch compare the instruction set lacks.  A RuntimeError; the command\n"
      "module (velkdriver.compiler.cadrel) has its own, distinct class.";
  out.push_back(velk::tag_mixin_def());
  out.back().doc =
      "Mixin that gives tags: each read of generate_tag is a fresh tag.\n"
      "\n"
      "A tag is the first ten hexadecimal digits of a random (version 4) UUID,\n"
      "drawn through uuid.uuid4; a replacement the caller installs is honoured.";
  out.push_back({"S10MAPPING", {}, {velk::value("DIR", s10_table)}});
  out.back().doc =
      "Trigger channel names: DIR maps each name to its trigger line number.\n"
      "\n"
      "Names: \"S2\"..\"S9\" (lines 1..8), \"S11\"..\"S18\" (9..16), \"FS1\"..\"FS18\"\n"
      "(17..34) and \"M1\"..\"M8\" (1..8).  Line n is bit n - 1 of a trigger mask\n"
      "(IRTrigger, IRTriggerConfigure); the mask has 33 bits.";
  out.push_back({"COUNT_MAP", {}, {velk::value("DIR", count_table)}});
  out.back().doc =
      "Counter channel names: DIR maps each name to its counter number 0..11.\n"
      "\n"
      "Names: \"ALICE_P\", \"ALICE_Z\", \"BOB_P\", \"BOB_Z\" (0..3), \"CH_4_1\"..\"CH_4_4\"\n"
      "(0..3), \"CH_8_1\"..\"CH_8_8\" (4..11) and \"T_1\"..\"T_8\" (0..7).  Counter n is\n"
      "bit n of a counter mask (IRStartCount, IRStopCount, IRSlcTrigSrc).";

  // With abc.ABC as a base, the four abstract members keep IRBase, and any subclass that leaves
  // one undefined, from being instantiated. __str__, __repr__, __format__ and __len__ all go
  // through render, so each runs _check_attr and _pack_cmd.
  out.push_back({"IRBase",
                 {"GenTagMixin", "abc.ABC"},
                 {
                     velk::method("__init__", "self, **kwargs", irbase_init),
                     velk::method("__str__", "self", render),
                     velk::abstract(velk::method("_check_attr", "self", return_none)),
                     velk::abstract(velk::method("_pack_cmd", "self", return_empty_str)),
                     velk::abstract(velk::property("overhead", return_zero)),
                     velk::abstract(velk::property("wait_time", return_zero)),
                     velk::method("__repr__", "self", irbase_repr),
                     velk::method("__format__", "self, format_spec", irbase_format),
                     velk::method("__len__", "self", irbase_len),
                 }});
  out.back().doc =
      "Root of every IR: one instruction (or data carrier) of an IR program.\n"
      "\n"
      "IRBase(**kwargs) takes keyword arguments only.  kernel= becomes the IR's\n"
      "kernel (the host's compile object, or None); other keywords are ignored.\n"
      "Each IR gets a fresh tag (its identity in the address maps) and an empty\n"
      "index_map (IR tag to word address), which the translator fills before it\n"
      "renders the program.\n"
      "\n"
      "str(ir) is the IR's line of assembly program text: _check_attr() resolves\n"
      "what the line needs (a jump's address), then _pack_cmd() returns the line.\n"
      "repr(), format() and len() render the IR too.  overhead and wait_time are\n"
      "its costs in base-clock cycles.  IRBase is abstract: build one of the IR\n"
      "classes, which take their defaults from the family bases (PreIR, FixIR,\n"
      "OverlapIR, UnfixIR, ...).";

  {
    ClassDef pre = family("PreIR", velk::chain_init);
    // family() puts __init__ at position 0, so inserting at position 1 places PreIR's own __str__,
    // which is render, ahead of the family defaults.
    pre.members.insert(pre.members.begin() + 1, velk::method("__str__", "self", render));
    out.push_back(pre);
    out.back().doc =
        "Family of set-up instructions and data carriers.\n"
        "\n"
        "Frames, envelopes, waveforms, rotation and threshold set-up, nop and movi.\n"
        "The checkers and the translator count a PreIR as taking issue time; inside\n"
        "a timing window it adds its wait_time.  Without its own members a PreIR\n"
        "renders an empty line and costs 0 and 0 cycles.  PreIR(**kwargs): see\n"
        "IRBase.";
  }
  out.push_back(family("UnfixIR", unfix_init,
                       {velk::method("fetch_ir", "self, ir", unfix_fetch_ir,
                                     "Appends ir itself to the body ir_sub; returns None.")}));
  out.back().doc =
      "Family of instructions of unknown duration that own a body.\n"
      "\n"
      "ir_sub is the body: the IRs that follow the instruction, in order, filled\n"
      "by the host (fetch_ir, or list operations).  The checkers check each body\n"
      "as a list of its own, and the translator lays it out after the\n"
      "instruction.  Without its own members an UnfixIR renders an empty line and\n"
      "costs 0 and 0 cycles.  UnfixIR(**kwargs): see IRBase; sets ir_sub to a new\n"
      "empty list and irhead to 0.";
  out.push_back(family("FixIR", velk::chain_init));
  out.back().doc =
      "Family of timed instructions of known duration.\n"
      "\n"
      "Plays, captures, waits, delays and the jumps IRJumpEvent and\n"
      "IRJumpImmNormal.  Each FixIR other than IRDelay opens a timing window of\n"
      "wait_time - overhead base-clock cycles, in which the instructions that\n"
      "follow it must fit (OverlapChecker).  Without its own members a FixIR\n"
      "renders an empty line and costs 0 and 0 cycles.  FixIR(**kwargs): see\n"
      "IRBase.";
  out.push_back(family("LoadDDRIR", load_ddr_init));
  out.back().doc =
      "Family of playbacks streamed from DDR memory (IRPlayDDRImm).\n"
      "\n"
      "EmptyWtgChecker, PlayDDROptimizer and PlayDDRTranslator recognise DDR\n"
      "programs by it.  LoadDDRIR(**kwargs): see IRBase; sets wait_trig False,\n"
      "b_width 2 (bytes per DDR sample) and mode 0 (the playback's mode bits).";
  out.push_back(family("OverlapIR", velk::chain_init));
  out.back().doc =
      "Family of instructions issued while the preceding timed one still runs.\n"
      "\n"
      "The first OverlapIR after a FixIR ends that instruction's timing window,\n"
      "and its wait_time must fit in what is left (OverlapChecker).  Without its\n"
      "own members an OverlapIR renders an empty line and costs 0 and 0 cycles.\n"
      "OverlapIR(**kwargs): see IRBase.";
  {
    // This base is built by hand rather than through family(), so its costs are 1 and 1 and
    // wait_time gets store_wait_time as its setter. WAIT_TIME is a plain class value, apart from
    // the wait_time property.
    ClassDef half{"HalfPreIR", {"IRBase"}, {velk::method("__init__", "self, **kwargs", velk::chain_init)}};
    for (auto& m : family_defaults(return_one, return_one, store_wait_time)) half.members.push_back(m);
    half.members.push_back(velk::value("WAIT_TIME", [](velk::ModuleBuilder&) { return py::int_(3); }));
    out.push_back(half);
    out.back().doc =
        "Family base giving costs of 1 and 1 base-clock cycles and a settable\n"
        "wait_time.\n"
        "\n"
        "Assigning wait_time stores the value in _wait_time; this base's getter\n"
        "keeps returning 1 (subclasses define their own).  WAIT_TIME is 3.  Every\n"
        "subclass is an OverlapIR as well.  HalfPreIR(**kwargs): see IRBase.";
  }
  out.push_back(family("FakeIR", velk::chain_init));
  out.back().doc =
      "Family of markers without an instruction of their own.\n"
      "\n"
      "IRPlaceholder (a jump destination) and IRTimingPlaceholder.  Without its\n"
      "own members a FakeIR renders an empty line and costs 0 and 0 cycles.\n"
      "FakeIR(**kwargs): see IRBase.";

  out.push_back({"SimulationIR",
                 {"IRBase"},
                 {
                     velk::value("SimIRType",
                                 [](velk::ModuleBuilder& b) {
                                   // SimIRType is an IntFlag whose members other than NORMAL are
                                   // distinct powers of two, so kinds combine with |. For example,
                                   // LOOP | JUMP is 12, and JUMP | IGNORE is 136.
                                   return velk::make_enum("IntFlag", "SimIRType", "SimulationIR.SimIRType",
                                                          b.module_name(),
                                                          {{"NORMAL", 0},
                                                           {"WAIT", 1},
                                                           {"BRANCH", 2},
                                                           {"LOOP", 4},
                                                           {"JUMP", 8},
                                                           {"IGNORE", 128}});
                                 }),
                     velk::method("__init__", "self, **kwargs", simulation_init),
                     velk::method("sim_data", "self, *args, **kwargs", simulation_sim_data,
                         "The simulated output: a new float64 array of duration zeros.\n"
                         "\n"
                         "Arguments are accepted and ignored."),
                     velk::property("duration", simulation_duration),
                     velk::property("overhead", return_zero),
                     velk::property("wait_time", return_zero),
                     velk::method("_pack_cmd", "self", return_empty_str),
                     velk::method("_check_attr", "self", return_none),
                 }});
  out.back().doc =
      "Family of instructions that the timing simulator replays.\n"
      "\n"
      "sim_ir_type is the IR's kind, a SimulationIR.SimIRType flag: NORMAL (its\n"
      "samples are output), WAIT (wait for the next trigger), LOOP, JUMP or\n"
      "IGNORE.  duration is the length of its simulated output in samples (not\n"
      "cycles) and sim_data() that output.  Without its own members a\n"
      "SimulationIR renders an empty line and costs 0 and 0 cycles.\n"
      "SimulationIR(**kwargs): see IRBase; sets sim_ir_type to NORMAL.";

  out.push_back(family("ReconstitutionIR", velk::chain_init));
  out.back().doc =
      "Family of instructions outside the families the pipeline tests.\n"
      "\n"
      "IRAdd, IRDbg and the pulse-count reads and selectors.  Inside a timing\n"
      "window each adds its wait_time; the time helpers count them 0.  Without\n"
      "its own members a ReconstitutionIR renders an empty line and costs 0 and 0\n"
      "cycles.  ReconstitutionIR(**kwargs): see IRBase.";

  // This class is not built with family(): its _check_attr is jump_check_attr, so rendering
  // resolves the target first unless a subclass replaces _check_attr.
  out.push_back({"JumpImmIR",
                 {"IRBase"},
                 {
                     velk::method("__init__", "self, **kwargs", jump_init),
                     velk::method("mapping_target", "self", jump_mapping_target,
                         "Resolves target: cmd_idx = kernel.instr_target_map.get(target.tag, -1).\n"
                         "\n"
                         "Without a kernel cmd_idx is -1.  Returns None; a target without a tag\n"
                         "raises AttributeError."),
                     velk::property("overhead", return_zero),
                     velk::property("wait_time", return_zero),
                     velk::method("_pack_cmd", "self", return_empty_str),
                     velk::method("_check_attr", "self", jump_check_attr),
                 }});
  out.back().doc =
      "Family of jumps to another IR object, the jump's target.\n"
      "\n"
      "Every rendering resolves the target (mapping_target): cmd_idx becomes the\n"
      "word address of target's tag in the kernel's instr_target_map, which the\n"
      "translator fills before it renders.  A tag missing from the map, or an IR\n"
      "without a kernel, gives -1, an address the assembler refuses.\n"
      "JumpImmIR(**kwargs): see IRBase; sets target None and cmd_idx 0.";

  // The Python MRO here is IRSHBase, HalfPreIR, OverlapIR, SimulationIR, IRBase, so HalfPreIR's
  // 1-cycle overhead and wait_time win over SimulationIR's 0.
  out.push_back({"IRSHBase",
                 {"HalfPreIR", "OverlapIR", "SimulationIR"},
                 {velk::method("__init__", "self, **kwargs", shbase_init)}});
  out.back().doc =
      "Common base of the shift instructions IRSHL, IRSHLI, IRSHR and IRSHRI.\n"
      "\n"
      "A HalfPreIR, OverlapIR and SimulationIR that the simulator treats as a\n"
      "wait for the next trigger (sim_ir_type WAIT); irhead is 1.\n"
      "IRSHBase(**kwargs): see IRBase.";
}

}  // namespace ir
