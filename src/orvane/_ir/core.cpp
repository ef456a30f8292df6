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
py::object return_empty_str(Args&) {
  static PyObject* const empty = velk::intern("");
  return py::reinterpret_borrow<py::object>(empty);
}
py::object return_zero(Args&) { return py::int_(0); }
py::object return_one(Args&) { return py::int_(1); }

// __str__.  An IR's text may hold an operand that is an IR, itself or one
// holding it in turn, so rendering can nest without end.  Every level but
// the first is entered through str() or format() of the operand, which the
// interpreter counts against the recursion limit; what it does not bound is
// the C stack once a caller raises that limit, so each level checks it (the
// check velk::Nesting makes, without a second count on this hot path).
py::object render(Args& a) {
  if (velk::stack_low())
    velk::raise(PyExc_RecursionError, "maximum recursion depth exceeded while getting the str of an object");
  velk::call_method(a.self(), VELK_STR("_check_attr"));
  return velk::call_method(a.self(), VELK_STR("_pack_cmd"));
}

void chain_init_simulated(Args& a) {
  a.call_next(VELK_STR("__init__"));
  a.call_class(IR_CLASS("SimulationIR"), VELK_STR("__init__"));
}

bool map_find(py::handle mapping, py::handle key, py::object& out) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v) {
      if (PyErr_Occurred()) velk::throw_error();
      return false;
    }
    out = py::reinterpret_borrow<py::object>(v);
    return true;
  }
  static PyObject* const missing = PyObject_CallObject(reinterpret_cast<PyObject*>(&PyBaseObject_Type), nullptr);
  out = velk::call_method(mapping, VELK_STR("get"), {key, missing});
  return out.ptr() != missing;
}

py::object map_get(py::handle mapping, py::handle key, py::handle default_value) {
  py::object out;
  if (PyDict_CheckExact(mapping.ptr())) {
    if (!map_find(mapping, key, out)) out = py::reinterpret_borrow<py::object>(default_value);
    return out;
  }
  return velk::call_method(mapping, VELK_STR("get"), {key, default_value});
}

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
  py::handle self = a.self();
  // Read through the instance, so a subclass may supply its own tags.
  setattr(self, VELK_STR("tag"), getattr(self, VELK_STR("generate_tag")));
  setattr(self, VELK_STR("real_wait_time"), py::int_(0));
  setattr(self, VELK_STR("line"), py::int_(0));
  PyObject* kernel = a.kwarg(VELK_STR("kernel"));
  setattr(self, VELK_STR("kernel"), kernel ? kernel : Py_None);
  setattr(self, VELK_STR("index_map"), py::dict());
  return py::none();
}

py::object irbase_repr(Args& a) {
  return ir_repr(a.self(), [](py::handle self) { return steal(PyObject_Str(self.ptr())); });
}

// format(str(self), format_spec), as a Python-level body writes it: a spec
// that is not a str gets format()'s own TypeError (PyObject_Format would
// report it as a SystemError).
py::object irbase_format(Args& a) {
  py::object text = steal(PyObject_Str(a.self().ptr()));
  if (!PyUnicode_Check(a[1].ptr())) {
    static PyObject* const format = py::object(py::module_::import("builtins").attr("format")).release().ptr();
    return velk::call(format, {text, a[1]});  // raises format()'s own message
  }
  return steal(PyObject_Format(text.ptr(), a[1].ptr()));
}

py::object irbase_len(Args& a) {
  py::object text = steal(PyObject_Str(a.self().ptr()));
  return steal(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(text.ptr())));
}

// ---------------------------------------------------------------------------
// Family bases

py::object unfix_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("ir_sub"), py::list());
  setattr(a.self(), VELK_STR("irhead"), py::int_(0));
  return py::none();
}

py::object unfix_fetch_ir(Args& a) {
  py::object body = getattr(a.self(), VELK_STR("ir_sub"));
  velk::call_method(body, VELK_STR("append"), {a[1]});
  return py::none();
}

py::object load_ddr_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("wait_trig"), py::bool_(false));
  setattr(a.self(), VELK_STR("b_width"), py::int_(2));
  setattr(a.self(), VELK_STR("mode"), py::int_(0));
  return py::none();
}

py::object store_wait_time(Args& a) {
  setattr(a.self(), VELK_STR("_wait_time"), a[1]);
  return py::none();
}

py::object simulation_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("sim_ir_type"), sim_type(Sim::NORMAL));
  return py::none();
}

py::object simulation_sim_data(Args& a) {
  static PyObject* const zeros = PyObject_GetAttrString(numpy(), "zeros");
  return velk::call(zeros, {getattr(a.self(), VELK_STR("duration"))});
}

py::object simulation_duration(Args& a) {
  return steal(PyNumber_Long(getattr(a.self(), VELK_STR("wait_time")).ptr()));
}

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
  if (kernel.is_none()) {
    setattr(self, VELK_STR("cmd_idx"), py::int_(-1));
    return py::none();
  }
  py::object table = getattr(kernel, VELK_STR("instr_target_map"));
  // table.get(tag, -1): the method is read before the tag.  An exact dict's
  // get is map_get's own lookup, and reading it runs nothing.
  py::object get = PyDict_CheckExact(table.ptr()) ? py::object() : getattr(table, VELK_STR("get"));
  py::object tag = getattr(getattr(self, VELK_STR("target")), VELK_STR("tag"));
  setattr(self, VELK_STR("cmd_idx"), get ? velk::call(get, {tag, VELK_INT(-1)}) : map_get(table, tag, VELK_INT(-1)));
  return py::none();
}

py::object jump_check_attr(Args& a) {
  velk::call_method(a.self(), VELK_STR("mapping_target"));
  return py::none();
}

py::object shbase_init(Args& a) {
  a.call_class(IR_CLASS("SimulationIR"), VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("sim_ir_type"), sim_type(Sim::WAIT));
  setattr(a.self(), VELK_STR("irhead"), py::int_(1));
  return py::none();
}

// The four members every family base defines, with the given costs.
std::vector<Member> family_defaults(velk::Body overhead, velk::Body wait_time,
                                    velk::Body wait_time_setter = nullptr) {
  return {
      velk::method("_pack_cmd", "self", return_empty_str),
      velk::method("_check_attr", "self", return_none),
      velk::property("overhead", overhead),
      velk::property("wait_time", wait_time, wait_time_setter),
  };
}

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
  py::dict d;
  const char* fixed[] = {"ALICE_P", "ALICE_Z", "BOB_P", "BOB_Z"};
  for (int i = 0; i < 4; ++i) d[py::str(fixed[i])] = i;
  for (int i = 1; i <= 4; ++i) d[py::str("CH_4_" + std::to_string(i))] = i - 1;
  for (int i = 1; i <= 8; ++i) d[py::str("CH_8_" + std::to_string(i))] = i + 3;
  for (int i = 1; i <= 8; ++i) d[py::str("T_" + std::to_string(i))] = i - 1;
  return d;
}

}  // namespace

void add_core_classes(std::vector<ClassDef>& out) {
  out.push_back({"AssemblyError", {"builtins.RuntimeError"}, {}});
  out.push_back(velk::tag_mixin_def());
  out.push_back({"S10MAPPING", {}, {velk::value("DIR", s10_table)}});
  out.push_back({"COUNT_MAP", {}, {velk::value("DIR", count_table)}});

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

  {
    ClassDef pre = family("PreIR", velk::chain_init);
    pre.members.insert(pre.members.begin() + 1, velk::method("__str__", "self", render));
    out.push_back(pre);
  }
  out.push_back(family("UnfixIR", unfix_init, {velk::method("fetch_ir", "self, ir", unfix_fetch_ir)}));
  out.push_back(family("FixIR", velk::chain_init));
  out.push_back(family("LoadDDRIR", load_ddr_init));
  out.push_back(family("OverlapIR", velk::chain_init));
  {
    ClassDef half{"HalfPreIR", {"IRBase"}, {velk::method("__init__", "self, **kwargs", velk::chain_init)}};
    for (auto& m : family_defaults(return_one, return_one, store_wait_time)) half.members.push_back(m);
    half.members.push_back(velk::value("WAIT_TIME", [](velk::ModuleBuilder&) { return py::int_(3); }));
    out.push_back(half);
  }
  out.push_back(family("FakeIR", velk::chain_init));

  out.push_back({"SimulationIR",
                 {"IRBase"},
                 {
                     velk::value("SimIRType",
                                 [](velk::ModuleBuilder& b) {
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
                     velk::method("sim_data", "self, *args, **kwargs", simulation_sim_data),
                     velk::property("duration", simulation_duration),
                     velk::property("overhead", return_zero),
                     velk::property("wait_time", return_zero),
                     velk::method("_pack_cmd", "self", return_empty_str),
                     velk::method("_check_attr", "self", return_none),
                 }});

  out.push_back(family("ReconstitutionIR", velk::chain_init));

  out.push_back({"JumpImmIR",
                 {"IRBase"},
                 {
                     velk::method("__init__", "self, **kwargs", jump_init),
                     velk::method("mapping_target", "self", jump_mapping_target),
                     velk::property("overhead", return_zero),
                     velk::property("wait_time", return_zero),
                     velk::method("_pack_cmd", "self", return_empty_str),
                     velk::method("_check_attr", "self", jump_check_attr),
                 }});

  out.push_back({"IRSHBase",
                 {"HalfPreIR", "OverlapIR", "SimulationIR"},
                 {velk::method("__init__", "self, **kwargs", shbase_init)}});
}

}  // namespace ir
