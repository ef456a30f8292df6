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

// A new int -1 is built at each call; it serves both as the lookup default and as the value stored
// when no IRPlaceholder applies.
py::object unresolved() { return py::int_(-1); }

// Tests obj against the IRPlaceholder class fetched with IR_CLASS; the resolvers use it to tell a
// real destination marker from the int 0 or None that a constructor left.
bool is_placeholder(py::handle obj) { return velk::is_instance(obj, IR_CLASS("IRPlaceholder")); }

// index_map.get(tag, default)
py::object address_of(py::handle self, py::handle tag, py::handle default_value) {
  // index_map is read from self at each call, so a map rebuilt between renderings is seen; a tag
  // missing from it gives default_value, which is -1 or None depending on the caller.
  return map_get(getattr(self, VELK_STR("index_map")), tag, default_value);
}

// ---------------------------------------------------------------------------
// Unconditional jumps

// The address is taken as given; a number of another type is cut to an int.
py::object jump_immediate_init(Args& a) {
  // idx is checked and converted before the chained __init__ runs, so a bad argument raises before
  // any base class sets anything. An exact int is kept as it is; a bool is not an exact int and so
  // takes the velk::to_int path like a float.
  py::handle idx = a[1];
  py::object address;
  if (PyLong_CheckExact(idx.ptr())) address = py::reinterpret_borrow<py::object>(idx);
  else if (PyNumber_Check(idx.ptr())) address = velk::to_int(idx);
  else
    velk::argument_type_error("idx", "int", idx);
  // The chain runs only after validation, and idx is set after it, so the stored address is the
  // checked one.
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("idx"), address);
  return py::none();
}

// The chained __init__ runs first and the three attributes are set after it, so they hold these
// values whatever the chain assigned; jumpaddr's 0 is only a start value that _check_attr
// replaces.
py::object jump_inside_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  py::handle self = a.self();
  setattr(self, VELK_STR("irhead"), py::int_(1));
  setattr(self, VELK_STR("jumpaddr"), py::int_(0));
  py::handle placeholder = a[1];
  // None, the default, is stored as the int 0; jump_inside_check_attr then finds no IRPlaceholder
  // and renders -1.
  setattr(self, VELK_STR("placeholder"), placeholder.is_none() ? py::handle(py::int_(0)) : placeholder);
  return py::none();
}

// Recomputed at each rendering: jumpaddr is -1 unless placeholder is an IRPlaceholder whose tag
// index_map holds, e.g. a placeholder tagged 7 with index_map {7: 42} gives 42, and an absent tag
// gives -1.
py::object jump_inside_check_attr(Args& a) {
  py::handle self = a.self();
  py::object placeholder = getattr(self, VELK_STR("placeholder"));
  py::object address = unresolved();
  if (is_placeholder(placeholder)) address = address_of(self, getattr(placeholder, VELK_STR("tag")), address);
  setattr(self, VELK_STR("jumpaddr"), address);
  return py::none();
}

// Unlike jump_inside_check_attr, placeholder is not type-checked: its tag is read directly, so an
// object without one raises AttributeError, and a tag missing from index_map stores None rather
// than -1.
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
  // Only an exact int counts, so False (a bool) is not treated as never set.
  // PyLong_AsLongLongAndOverflow returns 0 with no overflow only for the value 0; a nonzero int
  // returns itself and a huge one sets overflow, so both give false.
  if (!PyLong_CheckExact(placeholder.ptr())) return false;
  int overflow = 0;
  return PyLong_AsLongLongAndOverflow(placeholder.ptr(), &overflow) == 0 && !overflow;
}

// Three cases in order: an IRPlaceholder looks its tag up (-1 when absent); the constructor's 0
// leaves jumpaddr as stored from the jumpaddr argument; any other value such as None, False or 5
// forces -1. E.g. IRJumpConditional(2, 1, 3, jumpaddr=40) with placeholder untouched renders $40.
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
  // PyNumber_Index accepts ints and objects with __index__ and raises TypeError for anything else,
  // a float included. A value too large for long long sets overflow and is refused like a negative
  // one.
  py::object number = steal(PyNumber_Index(value.ptr()));
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // With max 0xFF, 256 and -1 both fail and 255 passes. The message joins the field name, the
  // value as velk::fstr writes it, and the range text, here " lies outside 0..0xFF".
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
  // The compare value is checked before the channel, so when both are out of range the error names
  // the compare value. E.g. channel 3 and value 0x12 give "030012", lowercase and zero-padded; the
  // range checks keep it to six characters, which fit buf.
  unsigned long long value = operand_field(getattr(self, VELK_STR("result")), 0xFFFF, "compare value");
  unsigned long long channel =
      operand_field(getattr(self, VELK_STR("feedback_chnl")), 0xFF, "feedback channel");
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02llx%04llx", channel, value);
  return buf;
}

// Builds "<mnemonic> %A<idx> 0x<operand> $<jumpaddr>", e.g. beqi with idx 5, channel 3, value 0x12
// and jumpaddr 42 gives "beqi %A5 0x030012 $42". The operand is computed first, so range errors
// raise before any text is built; jumpaddr is read as _check_attr left it.
py::object register_branch(py::handle self, const char* mnemonic) {
  std::string operand = compare_operand(self);
  std::string out = mnemonic;
  out += " %A";
  velk::append_fstr(out, getattr(self, VELK_STR("idx")));
  out += " 0x" + operand + " $";
  velk::append_fstr(out, getattr(self, VELK_STR("jumpaddr")));
  return velk::to_str(out);
}

// Read through the attribute at each call, so changing intra_enable after construction switches
// both the rendered form and the overhead.
bool intra(py::handle self) { return truthy(getattr(self, VELK_STR("intra_enable"))); }

// The intra form prints only result and jumpaddr, with no register or channel, and result gets no
// 0..0xFFFF check here, only Python's format with "08X": result 255 gives "jeqi 0x000000FF $42". A
// result that format rejects raises from PyObject_Format.
py::object branch_pack_cmd(Args& a) {
  py::handle self = a.self();
  if (!intra(self)) return register_branch(self, "beqi");
  // The format spec is interned once and kept in a static for all later calls.
  static PyObject* const spec = velk::intern("08X");
  std::string out = "jeqi 0x";
  velk::append_fstr(out, steal(PyObject_Format(getattr(self, VELK_STR("result")).ptr(), spec)));
  out += " $";
  velk::append_fstr(out, getattr(self, VELK_STR("jumpaddr")));
  return velk::to_str(out);
}

// 4 with intra_enable set, 5 without; the variants inherit this property unchanged.
py::object branch_overhead(Args& a) { return py::int_(intra(a.self()) ? 4 : 5); }

// A register-compare branch; the mnemonic is the member's row.
py::object branch_line(Args& a) {
  // row_text gives the literal attached by with_text in branch_variant ("bneqi" or "blti");
  // intra_enable is not consulted.
  return register_branch(a.self(), row_text(a));
}

// No instruction exists for these compares (the member's row names the
// compare); an empty line would drop the branch from the program without a
// word.
py::object unsupported_branch(Args& a) {
  // Called only for its checks, so an out-of-range or non-integer channel or compare value raises
  // its ValueError or TypeError before the AssemblyError. The name comes from the instance's type,
  // so the message names the variant, e.g. "IRJumpConditionalLt: the instruction set has no
  // less-than branch instruction".
  compare_operand(a.self());
  std::string name = velk::fstr(getattr(py::type::handle_of(a.self()), VELK_STR("__name__")));
  velk::raise(IR_CLASS("AssemblyError"),
              name + ": the instruction set has no " + row_text(a) + " branch instruction");
}

// ---------------------------------------------------------------------------
// Match/case

py::object match_header_check_attr(Args& a) {
  // The header's own tag is looked up in index_map, storing None when absent; the constructor's
  // match_addr argument plays no part.
  py::handle self = a.self();
  setattr(self, VELK_STR("match_addr"), address_of(self, getattr(self, VELK_STR("tag")), py::none()));
  return py::none();
}

// ---------------------------------------------------------------------------
// Tables

constexpr char kJaliTarget[] = "jali ${cmd_idx}";
// The two jali templates differ only in the attribute filled: cmd_idx for the JumpImmIR kinds,
// jumpaddr for classes whose _check_attr stores it.
constexpr char kJaliPlaceholder[] = "jali ${jumpaddr}";

// Returns three members in a fixed order: overhead, wait_time (with wait_setter as its setter,
// nullptr unless given) and the _pack_cmd member; most classes below get their costs this way.
std::vector<Member> costs(velk::Body overhead, velk::Body wait_time, Member pack,
                          velk::Body wait_setter = nullptr) {
  return {
      velk::property("overhead", overhead),
      velk::property("wait_time", wait_time, wait_setter),
      std::move(pack),
  };
}

// Appends more after d's own members, so the constructor and methods listed in d come first.
ClassDef with(ClassDef d, std::vector<Member> more) {
  for (auto& m : more) d.members.push_back(std::move(m));
  return d;
}

// IRLoop and IRNativeLoop share everything but wait_time: store_init keeps count and target
// (operands 1 and 2) and marks the instance as a simulated LOOP, with duration 0 and overhead 1.
ClassDef loop_class(const char* name, velk::Body wait_time) {
  return with({name,
               {"JumpImmIR", "OverlapIR", "SimulationIR"},
               {
                   store_init("self, count, target, **kwargs", "count,target", Sim::LOOP, true),
                   velk::property("duration", return_zero),
               }},
              costs(constant<1>, wait_time, pack_line("lopi {count} ${cmd_idx}")));
}

// A compare variant of IRJumpConditional: its _pack_cmd body with the row
// `text` (the mnemonic, or the name of a compare without an instruction).
ClassDef branch_variant(const char* name, velk::Body pack, const char* text) {
  // Only _pack_cmd is defined; __init__, _check_attr, overhead and wait_time come from
  // IRJumpConditional, so a variant is built and resolved exactly as its base is.
  return {name, {"IRJumpConditional"}, {with_text(velk::method("_pack_cmd", "self", pack), text)}};
}

}  // namespace

// Each class is pushed and its doc is then set through out.back(), so each doc assignment has to
// follow its own push directly.
void add_flow_classes(std::vector<ClassDef>& out) {
  // The only class here whose destination is a raw address: its own __init__ checks idx, and the
  // jali line prints idx unchanged.
  out.push_back(with({"IRJumpImmediate", {"UnfixIR"}, {velk::method("__init__", "self, idx", jump_immediate_init)}},
                     costs(constant<4>, constant<10>, pack_line("jali ${idx}"))));
  out.back().doc =
      "Jumps to a literal word address: \"jali $<idx>\".\n"
      "\n"
      "IRJumpImmediate(idx): the program address (word address counted from the\n"
      "program's first instruction); a number of another type is cut to an int,\n"
      "anything else raises TypeError.  It takes no kernel.  An UnfixIR with\n"
      "overhead 4 and wait_time 10 base-clock cycles.";
  // target is stored as given; the jali line reads cmd_idx, which the JumpImmIR base resolves.
  out.push_back(with({"IRJumpImmTiming",
                      {"JumpImmIR", "UnfixIR"},
                      {store_init("self, target, **kwargs", "target")}},
                     costs(constant<4>, constant<10>, pack_line(kJaliTarget))));
  out.back().doc =
      "Jumps to another IR: \"jali $<cmd_idx>\".\n"
      "\n"
      "IRJumpImmTiming(target, **kwargs): target is the IR jumped to; every\n"
      "rendering resolves its word address through the kernel (see JumpImmIR; -1\n"
      "when unresolved).  A JumpImmIR and UnfixIR with overhead 4 and wait_time\n"
      "10 base-clock cycles.";
  // Stores irhead=1, while IRPlaceholder below stores irhead=0 for the same blank line.
  out.push_back(with({"IRTimingPlaceholder",
                      {"UnfixIR", "FakeIR"},
                      {store_init("self, **kwargs", "irhead=1")}},
                     costs(constant<1>, constant<3>, pack_line(" "))));
  out.back().doc =
      "Marker of an instruction of unknown duration: renders one blank.\n"
      "\n"
      "IRTimingPlaceholder(**kwargs): see IRBase.  An UnfixIR and FakeIR whose\n"
      "body ir_sub the translator lays out after it; overhead 1 and wait_time 3\n"
      "base-clock cycles; irhead 1.";
  // Built without with(), its members listed one by one because overhead depends on intra_enable.
  // The store list maps idx to operand 1, result to 2, jumpaddr to 4 and feedback_chnl to 3, and
  // sets placeholder to 0, the value never_set recognises.
  out.push_back({"IRJumpConditional",
                 {"UnfixIR"},
                 {
                     store_init("self, register_idx, judge_result, feedback_chnl, jumpaddr=0, **kwargs",
                                "idx,result,irhead=1,jumpaddr:4,feedback_chnl:3,intra_enable=False,placeholder=0"),
                     velk::method("_check_attr", "self", branch_check_attr),
                     velk::method("_pack_cmd", "self", branch_pack_cmd),
                     velk::property("overhead", branch_overhead),
                     velk::property("wait_time", constant<6>),
                 }});
  out.back().doc =
      "Conditional branch on equality (\"beqi\"; \"jeqi\" with intra_enable).\n"
      "\n"
      "The line is \"beqi %A<idx> 0x<cc><vvvv> $<jumpaddr>\".\n"
      "IRJumpConditional(register_idx, judge_result, feedback_chnl, jumpaddr=0,\n"
      "**kwargs): register_idx is the register (kept as idx), judge_result the\n"
      "expected result (kept as result, 0..0xFFFF, printed as four hexadecimal\n"
      "digits), feedback_chnl the feedback channel (0..0xFF, two digits) and\n"
      "jumpaddr the destination word address.  The host then sets placeholder to\n"
      "the IRPlaceholder that marks the destination: every rendering takes\n"
      "jumpaddr from the placeholder's tag in index_map (-1 when the tag is\n"
      "missing, or when placeholder is neither an IRPlaceholder nor the initial\n"
      "0; with 0 the given jumpaddr stays).  With intra_enable set the line is\n"
      "\"jeqi 0x<result, 8 digits> $<jumpaddr>\" and overhead 4, else overhead 5;\n"
      "wait_time 6 base-clock cycles.  An UnfixIR: its body ir_sub is laid out\n"
      "after it.  Rendering raises ValueError for a channel or compare value out\n"
      "of range and TypeError for one that is no integer.";
  // Register form only; the mnemonic bneqi is the member's row.
  out.push_back(branch_variant("IRJumpConditionalNeq", branch_line, "bneqi"));
  out.back().doc =
      "Conditional branch on \"not equal\" (\"bneqi\").\n"
      "\n"
      "The line is \"bneqi %A<idx> 0x<cc><vvvv> $<jumpaddr>\".  Built, resolved and\n"
      "costed as IRJumpConditional; it always renders the register form, whatever\n"
      "intra_enable says.";
  // Less-than, less-than-or-equal and greater-than-or-equal get unsupported_branch as their body,
  // with the compare's name as row in place of a mnemonic.
  out.push_back(branch_variant("IRJumpConditionalLt", unsupported_branch, "less-than"));
  out.back().doc =
      "Conditional branch on \"less than\", which the instruction set lacks.\n"
      "\n"
      "Built and costed as IRJumpConditional; rendering checks the compare\n"
      "operand as IRJumpConditional does, then raises AssemblyError, since no\n"
      "instruction exists for this compare.";
  // Greater-than renders with the blti mnemonic, taken as row text as given.
  out.push_back(branch_variant("IRJumpConditionalGt", branch_line, "blti"));
  out.back().doc =
      "Conditional branch on \"greater than\" (\"blti\").\n"
      "\n"
      "The line is \"blti %A<idx> 0x<cc><vvvv> $<jumpaddr>\".  Built, resolved and\n"
      "costed as IRJumpConditional; it always renders the register form, whatever\n"
      "intra_enable says.";
  out.push_back(branch_variant("IRJumpConditionalLte", unsupported_branch, "less-than-or-equal"));
  out.back().doc =
      "Conditional branch on \"less than or equal\", which the instruction set\n"
      "lacks.\n"
      "\n"
      "Built and costed as IRJumpConditional; rendering checks the compare\n"
      "operand as IRJumpConditional does, then raises AssemblyError, since no\n"
      "instruction exists for this compare.";
  out.push_back(branch_variant("IRJumpConditionalGte", unsupported_branch, "greater-than-or-equal"));
  out.back().doc =
      "Conditional branch on \"greater than or equal\", which the instruction set\n"
      "lacks.\n"
      "\n"
      "Built and costed as IRJumpConditional; rendering checks the compare\n"
      "operand as IRJumpConditional does, then raises AssemblyError, since no\n"
      "instruction exists for this compare.";
  // placeholder defaults to None, so IRJumpInside() is accepted and renders $-1 until an
  // IRPlaceholder is stored.
  out.push_back(with({"IRJumpInside",
                      {"OverlapIR"},
                      {
                          velk::method("__init__", "self, placeholder=None, **kwargs", jump_inside_init),
                          velk::method("_check_attr", "self", jump_inside_check_attr),
                      }},
                     costs(constant<1>, constant<4>, pack_line(kJaliPlaceholder))));
  out.back().doc =
      "Jumps to a placeholder's position: \"jali $<jumpaddr>\".\n"
      "\n"
      "IRJumpInside(placeholder=None, **kwargs): placeholder is the IRPlaceholder\n"
      "that marks the destination.  Every rendering takes jumpaddr from its tag\n"
      "in index_map; -1 (which the assembler refuses) when the tag is missing or\n"
      "placeholder is no IRPlaceholder.  An OverlapIR with overhead 1 and\n"
      "wait_time 4 base-clock cycles.";
  // The store list takes operands out of order: jumpaddr from 4, target from 3 and event_str from
  // 2; event_str is printed verbatim between idx and the resolved cmd_idx.
  out.push_back(with({"IRJumpEvent",
                      {"JumpImmIR", "FixIR"},
                      {store_init("self, register_idx, event_str, target, jumpaddr=0, **kwargs",
                                  "idx,irhead=1,jumpaddr:4,target:3,event_str:2")}},
                     costs(constant<1>, constant<5>, pack_line("beqi %A{idx} {event_str} ${cmd_idx}"))));
  out.back().doc =
      "Branch on events: \"beqi %A<idx> <event_str> $<cmd_idx>\".\n"
      "\n"
      "IRJumpEvent(register_idx, event_str, target, jumpaddr=0, **kwargs):\n"
      "register_idx is the register (kept as idx), event_str an event expression\n"
      "such as \"!EVTG\", target the IR jumped to, resolved at every rendering\n"
      "through the kernel (see JumpImmIR; -1 when unresolved).  jumpaddr is kept\n"
      "but not printed.  A JumpImmIR and FixIR with overhead 1 and wait_time 5\n"
      "base-clock cycles.";
  out.push_back(loop_class("IRNativeLoop", constant<7>));
  out.back().doc =
      "Closes a counted loop: \"lopi <count> $<cmd_idx>\".\n"
      "\n"
      "IRNativeLoop(count, target, **kwargs): count is the repeat count, printed\n"
      "as given; target the IR at which the loop body starts, resolved at every\n"
      "rendering through the kernel (see JumpImmIR; -1 when unresolved).  A\n"
      "JumpImmIR, OverlapIR and SimulationIR with overhead 1 and wait_time 7\n"
      "base-clock cycles; the simulator goes back to target as count governs\n"
      "(sim_ir_type LOOP), duration 0.";
  // Same builder as IRNativeLoop; only the wait_time body differs.
  out.push_back(loop_class("IRLoop", constant<6>));
  out.back().doc =
      "Closes a counted loop: \"lopi <count> $<cmd_idx>\".\n"
      "\n"
      "IRLoop(count, target, **kwargs): count is the repeat count, printed as\n"
      "given; target the IR at which the loop body starts, resolved at every\n"
      "rendering through the kernel (see JumpImmIR; -1 when unresolved).  A\n"
      "JumpImmIR, OverlapIR and SimulationIR with overhead 1 and wait_time 6\n"
      "base-clock cycles; the simulator goes back to target as count governs\n"
      "(sim_ir_type LOOP), duration 0.";
  // irhead=0 and Sim::IGNORE set it apart from IRTimingPlaceholder, which renders the same blank
  // line.
  out.push_back(with({"IRPlaceholder",
                      {"FakeIR", "SimulationIR"},
                      {
                          store_init("self, **kwargs", "irhead=0", Sim::IGNORE, true),
                          velk::property("duration", return_zero),
                      }},
                     costs(constant<1>, constant<3>, pack_line(" "))));
  out.back().doc =
      "Marks a jump destination: renders one blank.\n"
      "\n"
      "IRPlaceholder(**kwargs): see IRBase.  Branches, IRJumpInside and\n"
      "IRCaseEndJump name one as their destination.  The translator gives its tag\n"
      "to the IR that follows it and drops it from the program, so the jump lands\n"
      "on that IR; a list must not end with one.  A FakeIR with overhead 1 and\n"
      "wait_time 3 base-clock cycles; the simulator skips it (sim_ir_type\n"
      "IGNORE), duration 0.";
  // Differs from IRJumpImmTiming in its bases, simulation kind and costs, not in its line.
  out.push_back(with({"IRJumpImmNormal",
                      {"JumpImmIR", "FixIR", "SimulationIR"},
                      {
                          store_init("self, target, **kwargs", "target", Sim::JUMP, true),
                          velk::property("duration", return_zero),
                      }},
                     costs(constant<1>, constant<5>, pack_line(kJaliTarget))));
  out.back().doc =
      "Jumps to another IR: \"jali $<cmd_idx>\".\n"
      "\n"
      "IRJumpImmNormal(target, **kwargs): target is the IR jumped to, resolved at\n"
      "every rendering through the kernel (see JumpImmIR; -1 when unresolved).  A\n"
      "JumpImmIR, FixIR and SimulationIR with overhead 1 and wait_time 5\n"
      "base-clock cycles; the simulator continues at target (sim_ir_type JUMP),\n"
      "duration 0.";
  // match_addr starts as None and match_header_check_attr overwrites it from the tag; _wait_time
  // starts at 3, but the wait_time getter is constant<5>, so store_wait_time's writes never change
  // what wait_time reads.
  out.push_back(with({"IRMatchHeader",
                      {"HalfPreIR", "OverlapIR"},
                      {
                          store_init("self, case_num, match_addr=0, **kwargs",
                                     "case_num,match_addr=None,irhead=1,_wait_time=3"),
                          velk::property("duration", return_zero),
                          velk::method("_check_attr", "self", match_header_check_attr),
                      }},
                     costs(constant<1>, constant<5>, pack_line("csei {case_num} ${match_addr}"), store_wait_time)));
  out.back().doc =
      "Case header of a match/case: \"csei <case_num> $<match_addr>\".\n"
      "\n"
      "IRMatchHeader(case_num, match_addr=0, **kwargs): case_num is the case\n"
      "number, printed as given.  match_addr is not kept: every rendering takes\n"
      "it from the header's own tag in index_map (None when absent).  A HalfPreIR\n"
      "and OverlapIR with overhead 1 and wait_time 5 base-clock cycles (assigning\n"
      "wait_time stores _wait_time only); duration 0.";
  // register_idx is stored under its own name rather than as idx, and the template reads
  // {register_idx}.
  out.push_back(with({"IRMatch",
                      {"HalfPreIR", "OverlapIR"},
                      {
                          store_init("self, register_idx, **kwargs", "register_idx,irhead=1"),
                          velk::property("duration", return_zero),
                      }},
                     costs(constant<1>, constant<4>, pack_line("jsw %A{register_idx}"), store_wait_time)));
  out.back().doc =
      "Match on a register: \"jsw %A<register_idx>\".\n"
      "\n"
      "IRMatch(register_idx, **kwargs): the register number, printed as given.  A\n"
      "HalfPreIR and OverlapIR with overhead 1 and wait_time 4 base-clock cycles\n"
      "(assigning wait_time stores _wait_time only); duration 0.  The cases end\n"
      "with IRCaseEndJump.";
  // Same jali line as IRJumpInside but with overhead 3; placeholder is a required argument here,
  // and case_end_check_attr reads its tag without a type check.
  out.push_back(with({"IRCaseEndJump",
                      {"UnfixIR", "JumpImmIR"},
                      {
                          store_init("self, placeholder, **kwargs", "placeholder"),
                          velk::method("_check_attr", "self", case_end_check_attr),
                      }},
                     costs(constant<3>, constant<3>, pack_line(kJaliPlaceholder))));
  out.back().doc =
      "Ends one case of a match/case: \"jali $<jumpaddr>\".\n"
      "\n"
      "IRCaseEndJump(placeholder, **kwargs): placeholder is the IRPlaceholder\n"
      "after the match/case.  Every rendering takes jumpaddr from its tag in\n"
      "index_map (None when absent); a placeholder without a tag raises\n"
      "AttributeError.  An UnfixIR and JumpImmIR (its target is not used) with\n"
      "overhead 3 and wait_time 3 base-clock cycles.";
}

}  // namespace control
}  // namespace ir
