// Program flow: jumps, conditional branches, loops, match/case and the
// jump-target placeholders.
//
// A destination comes from a literal address, from the target IR's tag in the
// kernel's map (the JumpImmIR kinds), or from a placeholder's tag in the IR's
// own index_map.  It is resolved at every rendering; one that cannot be
// resolved renders as -1, which the assembler refuses, never as an address
// that would assemble and send the program somewhere unintended.
#include "control.hpp"

#include <cstdio>

namespace ir {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace control {
namespace {

py::object unresolved() { return py::int_(-1); }

bool is_placeholder(py::handle obj) {
  int r = PyObject_IsInstance(obj.ptr(), IR_CLASS("IRPlaceholder"));
  if (r < 0) velk::throw_error();
  return r == 1;
}

// index_map.get(tag, default)
py::object address_of(py::handle self, py::handle tag, py::handle default_value) {
  return map_get(getattr(self, VELK_STR("index_map")), tag, default_value);
}

// ---------------------------------------------------------------------------
// Unconditional jumps

// The address is taken as given; a number of another type is cut to an int.
py::object jump_immediate_init(Args& a) {
  py::handle idx = a[1];
  py::object address;
  if (PyLong_CheckExact(idx.ptr())) address = py::reinterpret_borrow<py::object>(idx);
  else if (PyNumber_Check(idx.ptr())) address = velk::to_int(idx);
  else
    velk::argument_type_error("idx", "int", idx);
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("idx"), address);
  return py::none();
}

py::object jump_inside_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  py::handle self = a.self();
  setattr(self, VELK_STR("irhead"), py::int_(1));
  setattr(self, VELK_STR("jumpaddr"), py::int_(0));
  py::handle placeholder = a[1];
  setattr(self, VELK_STR("placeholder"), placeholder.is_none() ? py::handle(py::int_(0)) : placeholder);
  return py::none();
}

py::object jump_inside_check_attr(Args& a) {
  py::handle self = a.self();
  py::object placeholder = getattr(self, VELK_STR("placeholder"));
  py::object address = unresolved();
  if (is_placeholder(placeholder)) address = address_of(self, getattr(placeholder, VELK_STR("tag")), address);
  setattr(self, VELK_STR("jumpaddr"), address);
  return py::none();
}

py::object case_end_check_attr(Args& a) {
  py::handle self = a.self();
  py::object tag = getattr(getattr(self, VELK_STR("placeholder")), VELK_STR("tag"));
  setattr(self, VELK_STR("jumpaddr"), address_of(self, tag, py::none()));
  return py::none();
}

// ---------------------------------------------------------------------------
// Conditional branches

// A placeholder still holding the constructor's 0 was never set: the branch
// then keeps the address its caller gave.
bool never_set(py::handle placeholder) {
  if (!PyLong_CheckExact(placeholder.ptr())) return false;
  int overflow = 0;
  return PyLong_AsLongLongAndOverflow(placeholder.ptr(), &overflow) == 0 && !overflow;
}

py::object branch_check_attr(Args& a) {
  py::handle self = a.self();
  py::object placeholder = getattr(self, VELK_STR("placeholder"));
  if (is_placeholder(placeholder))
    setattr(self, VELK_STR("jumpaddr"), address_of(self, getattr(placeholder, VELK_STR("tag")), unresolved()));
  else if (!never_set(placeholder))
    setattr(self, VELK_STR("jumpaddr"), unresolved());
  return py::none();
}

// An integer field of the compare operand, refused when it would spill into
// the neighbouring field.
unsigned long long operand_field(py::handle value, unsigned long long max, const char* what) {
  py::object number = steal(PyNumber_Index(value.ptr()));
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow || n < 0 || static_cast<unsigned long long>(n) > max) {
    char range[32];
    std::snprintf(range, sizeof range, " lies outside 0..0x%llX", max);
    velk::raise(PyExc_ValueError, std::string(what) + " " + velk::fstr(number) + range);
  }
  return static_cast<unsigned long long>(n);
}

// The immediate of the register forms: two hex digits of the feedback
// channel, then four of the compare value.
std::string compare_operand(py::handle self) {
  unsigned long long value = operand_field(getattr(self, VELK_STR("result")), 0xFFFF, "compare value");
  unsigned long long channel =
      operand_field(getattr(self, VELK_STR("feedback_chnl")), 0xFF, "feedback channel");
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02llx%04llx", channel, value);
  return buf;
}

py::object register_branch(py::handle self, const char* mnemonic) {
  std::string operand = compare_operand(self);
  std::string out = mnemonic;
  out += " %A";
  velk::append_fstr(out, getattr(self, VELK_STR("idx")));
  out += " 0x" + operand + " $";
  velk::append_fstr(out, getattr(self, VELK_STR("jumpaddr")));
  return velk::to_str(out);
}

bool intra(py::handle self) {
  int r = PyObject_IsTrue(getattr(self, VELK_STR("intra_enable")).ptr());
  if (r < 0) velk::throw_error();
  return r == 1;
}

py::object branch_pack_cmd(Args& a) {
  py::handle self = a.self();
  if (!intra(self)) return register_branch(self, "beqi");
  static PyObject* const spec = velk::intern("08X");
  std::string out = "jeqi 0x";
  velk::append_fstr(out, steal(PyObject_Format(getattr(self, VELK_STR("result")).ptr(), spec)));
  out += " $";
  velk::append_fstr(out, getattr(self, VELK_STR("jumpaddr")));
  return velk::to_str(out);
}

py::object branch_overhead(Args& a) { return py::int_(intra(a.self()) ? 4 : 5); }

template <const char* Mnemonic>
py::object branch_line(Args& a) {
  return register_branch(a.self(), Mnemonic);
}

// No instruction exists for these compares; an empty line would drop the
// branch from the program without a word.
template <const char* Compare>
py::object unsupported_branch(Args& a) {
  compare_operand(a.self());
  std::string name = velk::fstr(getattr(py::type::handle_of(a.self()), VELK_STR("__name__")));
  velk::raise(IR_CLASS("AssemblyError"),
              name + ": the instruction set has no " + Compare + " branch instruction");
}

// ---------------------------------------------------------------------------
// Match/case

py::object match_header_check_attr(Args& a) {
  py::handle self = a.self();
  setattr(self, VELK_STR("match_addr"), address_of(self, getattr(self, VELK_STR("tag")), py::none()));
  return py::none();
}

// ---------------------------------------------------------------------------
// Tables

constexpr char kTarget[] = "target";
constexpr char kLoopOps[] = "count,target";
constexpr char kHeadOne[] = "irhead=1";
constexpr char kHeadZero[] = "irhead=0";
constexpr char kPlaceholder[] = "placeholder";
constexpr char kBranchOps[] =
    "idx,result,irhead=1,jumpaddr:4,feedback_chnl:3,intra_enable=False,placeholder=0";
constexpr char kEventOps[] = "idx,irhead=1,jumpaddr:4,target:3,event_str:2";
constexpr char kHeaderOps[] = "case_num,match_addr=None,irhead=1,_wait_time=3";
constexpr char kMatchOps[] = "register_idx,irhead=1";

constexpr char kJaliIdx[] = "jali ${idx}";
constexpr char kJaliTarget[] = "jali ${cmd_idx}";
constexpr char kJaliPlaceholder[] = "jali ${jumpaddr}";
constexpr char kEventLine[] = "beqi %A{idx} {event_str} ${cmd_idx}";
constexpr char kLoopLine[] = "lopi {count} ${cmd_idx}";
constexpr char kHeaderLine[] = "csei {case_num} ${match_addr}";
constexpr char kMatchLine[] = "jsw %A{register_idx}";
constexpr char kBlank[] = " ";

constexpr char kBneqi[] = "bneqi";
constexpr char kBlti[] = "blti";
constexpr char kLess[] = "less-than";
constexpr char kLessEqual[] = "less-than-or-equal";
constexpr char kGreaterEqual[] = "greater-than-or-equal";

std::vector<Member> costs(velk::Body overhead, velk::Body wait_time, velk::Body pack,
                          velk::Body wait_setter = nullptr) {
  return {
      velk::property("overhead", overhead),
      velk::property("wait_time", wait_time, wait_setter),
      velk::method("_pack_cmd", "self", pack),
  };
}

ClassDef with(ClassDef d, std::vector<Member> more) {
  for (auto& m : more) d.members.push_back(std::move(m));
  return d;
}

template <int Wait>
ClassDef loop_class(const char* name) {
  return with({name,
               {"JumpImmIR", "OverlapIR", "SimulationIR"},
               {
                   velk::method("__init__", "self, count, target, **kwargs",
                                store_init<kLoopOps, Sim::LOOP, true>),
                   velk::property("duration", return_zero),
               }},
              costs(constant<1>, constant<Wait>, line<kLoopLine>));
}

ClassDef branch_variant(const char* name, velk::Body pack) {
  return {name, {"IRJumpConditional"}, {velk::method("_pack_cmd", "self", pack)}};
}

}  // namespace

void add_flow_classes(std::vector<ClassDef>& out) {
  out.push_back(with({"IRJumpImmediate", {"UnfixIR"}, {velk::method("__init__", "self, idx", jump_immediate_init)}},
                     costs(constant<4>, constant<10>, line<kJaliIdx>)));
  out.push_back(with({"IRJumpImmTiming",
                      {"JumpImmIR", "UnfixIR"},
                      {velk::method("__init__", "self, target, **kwargs", store_init<kTarget>)}},
                     costs(constant<4>, constant<10>, line<kJaliTarget>)));
  out.push_back(with({"IRTimingPlaceholder",
                      {"UnfixIR", "FakeIR"},
                      {velk::method("__init__", "self, **kwargs", store_init<kHeadOne>)}},
                     costs(constant<1>, constant<3>, line<kBlank>)));
  out.push_back({"IRJumpConditional",
                 {"UnfixIR"},
                 {
                     velk::method("__init__",
                                  "self, register_idx, judge_result, feedback_chnl, jumpaddr=0, **kwargs",
                                  store_init<kBranchOps>),
                     velk::method("_check_attr", "self", branch_check_attr),
                     velk::method("_pack_cmd", "self", branch_pack_cmd),
                     velk::property("overhead", branch_overhead),
                     velk::property("wait_time", constant<6>),
                 }});
  out.push_back(branch_variant("IRJumpConditionalNeq", branch_line<kBneqi>));
  out.push_back(branch_variant("IRJumpConditionalLt", unsupported_branch<kLess>));
  out.push_back(branch_variant("IRJumpConditionalGt", branch_line<kBlti>));
  out.push_back(branch_variant("IRJumpConditionalLte", unsupported_branch<kLessEqual>));
  out.push_back(branch_variant("IRJumpConditionalGte", unsupported_branch<kGreaterEqual>));
  out.push_back(with({"IRJumpInside",
                      {"OverlapIR"},
                      {
                          velk::method("__init__", "self, placeholder=None, **kwargs", jump_inside_init),
                          velk::method("_check_attr", "self", jump_inside_check_attr),
                      }},
                     costs(constant<1>, constant<4>, line<kJaliPlaceholder>)));
  out.push_back(with({"IRJumpEvent",
                      {"JumpImmIR", "FixIR"},
                      {velk::method("__init__", "self, register_idx, event_str, target, jumpaddr=0, **kwargs",
                                    store_init<kEventOps>)}},
                     costs(constant<1>, constant<5>, line<kEventLine>)));
  out.push_back(loop_class<7>("IRNativeLoop"));
  out.push_back(loop_class<6>("IRLoop"));
  out.push_back(with({"IRPlaceholder",
                      {"FakeIR", "SimulationIR"},
                      {
                          velk::method("__init__", "self, **kwargs", store_init<kHeadZero, Sim::IGNORE, true>),
                          velk::property("duration", return_zero),
                      }},
                     costs(constant<1>, constant<3>, line<kBlank>)));
  out.push_back(with({"IRJumpImmNormal",
                      {"JumpImmIR", "FixIR", "SimulationIR"},
                      {
                          velk::method("__init__", "self, target, **kwargs", store_init<kTarget, Sim::JUMP, true>),
                          velk::property("duration", return_zero),
                      }},
                     costs(constant<1>, constant<5>, line<kJaliTarget>)));
  out.push_back(with({"IRMatchHeader",
                      {"HalfPreIR", "OverlapIR"},
                      {
                          velk::method("__init__", "self, case_num, match_addr=0, **kwargs", store_init<kHeaderOps>),
                          velk::property("duration", return_zero),
                          velk::method("_check_attr", "self", match_header_check_attr),
                      }},
                     costs(constant<1>, constant<5>, line<kHeaderLine>, store_wait_time)));
  out.push_back(with({"IRMatch",
                      {"HalfPreIR", "OverlapIR"},
                      {
                          velk::method("__init__", "self, register_idx, **kwargs", store_init<kMatchOps>),
                          velk::property("duration", return_zero),
                      }},
                     costs(constant<1>, constant<4>, line<kMatchLine>, store_wait_time)));
  out.push_back(with({"IRCaseEndJump",
                      {"UnfixIR", "JumpImmIR"},
                      {
                          velk::method("__init__", "self, placeholder, **kwargs", store_init<kPlaceholder>),
                          velk::method("_check_attr", "self", case_end_check_attr),
                      }},
                     costs(constant<3>, constant<3>, line<kJaliPlaceholder>)));
}

}  // namespace control
}  // namespace ir
