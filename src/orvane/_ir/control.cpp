// Control instructions: registers, arithmetic, register output, waits,
// delays, triggers, counters and events.  Jumps, branches, loops, match/case
// and the placeholders are in control_flow.cpp.
#include "control.hpp"

#include "arith.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace ir {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace control {

// ---------------------------------------------------------------------------
// Shared helpers

namespace {

// Splits a line template into literal runs and attribute holes written as {name}. For "movi
// %A{idx} {reg_value}" it yields the literal "movi %A", the hole idx, the literal " " and the hole
// reg_value. A hole ends at the first '}' after its '{', so holes do not nest, and an empty
// literal run is never emitted, so two adjacent holes give two hole pieces with nothing between
// them.
std::vector<LinePiece> parse_line(const char* text) {
  std::vector<LinePiece> out;
  std::string lit;
  for (const char* p = text; *p; ++p) {
    if (*p != '{') {
      lit += *p;
      continue;
    }
    const char* end = std::strchr(p, '}');
    // Flushes the literal gathered so far before the hole, so the pieces keep the template's
    // order.
    if (!lit.empty()) out.push_back({lit, nullptr});
    lit.clear();
    // A hole piece has empty text and the interned name between the braces; render_line tells the
    // two kinds apart by whether attr is set.
    out.push_back({"", velk::intern(std::string(p + 1, end).c_str())});
    // The loop's ++p then steps past the '}', so scanning resumes on the character after the hole.
    p = end;
  }
  // Emits the literal that follows the last hole, or the whole text when there were no holes.
  if (!lit.empty()) out.push_back({lit, nullptr});
  return out;
}

// Renders the line stored in this member's row. A template without holes was interned once by
// pack_line and is returned as is; otherwise the line is rebuilt on every call, so an attribute
// changed after construction shows in the next rendering.
py::object render_line(Args& a) {
  const Line& line = a.row<Line>();
  // Borrowing adds a reference for the caller, so the interned string kept in the row keeps its
  // own.
  if (line.text) return py::reinterpret_borrow<py::object>(line.text);
  std::string out;
  out.reserve(64);
  for (const LinePiece& piece : line.pieces) {
    // Each hole is read from self through the attribute protocol and formatted as f"{value}" would
    // format it, so a property or __getattr__ runs here, once per hole and in template order.
    if (piece.attr) velk::append_fstr(out, getattr(a.self(), piece.attr));
    else out += piece.text;
  }
  return velk::to_str(out);
}

// Parses a comma-separated store spec into the attributes a constructor sets. "name=v" stores a
// constant (None, False or a decimal int), "name:k" stores operand k, and a bare "name" stores the
// next positional operand counting from 1. Only bare names advance that count:
// "idx=0,feedback_rd_chnl" gives idx the constant 0 and feedback_rd_chnl operand 1, and
// "imm:3,a:1,b:2,irhead=1" reads operands 3, 1 and 2 in that order.
std::vector<Store> parse_stores(const char* spec) {
  std::vector<Store> out;
  int next_operand = 1;
  const char* p = spec;
  while (*p) {
    // Without a further comma the item is the rest of the spec and p moves onto the terminating
    // NUL, which ends the loop.
    const char* end = std::strchr(p, ',');
    std::string item = end ? std::string(p, end) : std::string(p);
    p = end ? end + 1 : p + item.size();
    Store s;
    // '=' is checked before ':', so an item holding both is read as a constant.
    size_t eq = item.find('='), colon = item.find(':');
    if (eq != std::string::npos) {
      std::string v = item.substr(eq + 1);
      item.resize(eq);
      // None and False are the interpreter's singletons; any other value must be a decimal integer
      // literal such as "1" or "20".
      if (v == "None") s.constant = Py_None;
      else if (v == "False") s.constant = Py_False;
      else s.constant = PyLong_FromLong(std::stol(v));  // kept for the process
    } else if (colon != std::string::npos) {
      // The operand index is the decimal number after the colon; the name is what precedes it.
      s.operand = std::stoi(item.substr(colon + 1));
      item.resize(colon);
    } else {
      s.operand = next_operand++;
    }
    // The attribute name is interned once here, at class-definition time, not at each
    // construction.
    s.name = velk::intern(item.c_str());
    out.push_back(s);
  }
  return out;
}

// Runs the base constructor chain first and then sets each stored attribute, so these values win
// over any attribute of the same name a base constructor sets. A constant is used where the spec
// gave one, otherwise the operand at the parsed index.
py::object stores_init(Args& a) {
  const StoreList& row = a.row<StoreList>();
  chain_constructor(a, row.kind, row.simulated);
  for (const Store& s : row.stores)
    setattr(a.self(), s.name, s.constant ? py::handle(s.constant) : a[s.operand]);
  return py::none();
}

}  // namespace

// Builds a _pack_cmd method that renders `text`. When the template has no holes its whole text is
// interned here and render_line returns that string without building anything; otherwise the
// parsed pieces are attached as the method's row and filled in at each call.
Member pack_line(const char* text, const char* params) {
  Line line{parse_line(text)};
  bool holes = false;
  for (const LinePiece& piece : line.pieces) holes = holes || piece.attr;
  if (!holes) line.text = velk::intern(text);
  return velk::with_row(velk::method("_pack_cmd", params, render_line), keep_row(std::move(line)));
}

// A simulated class runs the simulation base's constructor; any other goes to the next __init__
// along the method resolution order. sim_ir_type is written only for a kind other than NORMAL, and
// after the chain, so a base constructor cannot overwrite it.
void chain_constructor(Args& a, Sim kind, bool simulated) {
  if (simulated) chain_init_simulated(a);
  else a.call_next(VELK_STR("__init__"));
  if (kind != Sim::NORMAL) setattr(a.self(), VELK_STR("sim_ir_type"), sim_type(kind));
}

// The spec is parsed once, here, into the row that stores_init reads on every construction.
Member store_init(const char* params, const char* spec, Sim kind, bool simulated) {
  return velk::with_row(velk::method("__init__", params, stores_init),
                        keep_row(StoreList{parse_stores(spec), kind, simulated}));
}

// Getter of a settable wait_time: the value kept in _wait_time, which the class's constructor
// seeds.
py::object stored_wait_time(Args& a) { return getattr(a.self(), VELK_STR("_wait_time")); }

// Setter of that wait_time: operand 1 is the assigned value, kept as _wait_time for the getter.
py::object store_wait_time(Args& a) {
  setattr(a.self(), VELK_STR("_wait_time"), a[1]);
  return py::none();
}

namespace {

// repr() of a value as text for error messages; the new reference returned by PyObject_Repr is
// owned by steal and released after formatting.
std::string repr_of(py::handle value) {
  return velk::fstr(steal(PyObject_Repr(value.ptr())));
}

// ---------------------------------------------------------------------------
// Registers and arithmetic

ClassDef mov_class(const char* name, const char* base) {
  // IRMov and IRMovReassign differ only in their base. Operand 1 (register_idx) is kept as idx and
  // operand 2 (value) as reg_value, and both fill the line's holes. The class brings its own
  // __str__ and a _check_attr that returns None.
  return {name,
          {base},
          {
              store_init("self, register_idx, value, **kwargs", "idx,reg_value"),
              velk::method("__str__", "self", render),
              velk::method("_check_attr", "self", return_none),
              velk::property("overhead", constant<1>),
              velk::property("wait_time", constant<1>),
              pack_line("movi %A{idx} {reg_value}"),
          }};
}

// The arithmetic and shift instructions: simulated waits of 1 + 5 cycles.
// A simulated class runs the simulation base's constructor itself; the
// shifts reach it through their base.
ClassDef arithmetic_class(const char* name, std::vector<const char*> bases, const char* params,
                          const char* stores, bool simulated, const char* text) {
  // Member order is __init__, duration, overhead, wait_time and then the pack line. With
  // `simulated` false the constructor goes on to the next __init__, which for the shifts is
  // IRSHBase's.
  return {name,
          std::move(bases),
          {
              store_init(params, stores, Sim::WAIT, simulated),
              velk::property("duration", return_zero),
              velk::property("overhead", constant<1>),
              velk::property("wait_time", constant<5>),
              pack_line(text),
          }};
}

void add_register_classes(std::vector<ClassDef>& out) {
  // IRAdd declares no __init__, so construction is left entirely to its bases; its template has no
  // holes, so the same interned line is returned each time.
  out.push_back({"IRAdd",
                 {"ReconstitutionIR"},
                 {
                     velk::property("overhead", constant<2>),
                     velk::property("wait_time", constant<2>),
                     pack_line(""),
                 }});
  out.back().doc =
      "An addition without an instruction of its own: renders the empty line.\n"
      "\n"
      "A ReconstitutionIR with overhead 2 and wait_time 2 base-clock cycles.\n"
      "IRAdd(**kwargs): see IRBase.  For the register addition see IRADD.";
  out.push_back(mov_class("IRMov", "PreIR"));
  out.back().doc =
      "Loads a value into a register: \"movi %A<register_idx> <value>\".\n"
      "\n"
      "IRMov(register_idx, value, **kwargs): register_idx is the register number\n"
      "and value the value to load, kept as idx and reg_value and printed as\n"
      "given (the assembler checks them).  A set-up instruction (PreIR) with\n"
      "overhead 1 and wait_time 1 base-clock cycles.";
  out.push_back(mov_class("IRMovReassign", "OverlapIR"));
  out.back().doc =
      "Loads a value into a register inside a timing window: \"movi %A<r> <v>\".\n"
      "\n"
      "IRMovReassign(register_idx, value, **kwargs): as IRMov, but an OverlapIR,\n"
      "issued while the preceding timed instruction runs.  overhead 1, wait_time\n"
      "1 base-clock cycles.";
  // The bases shared by IRADDIM and IRADD; both pass `simulated` true.
  const std::vector<const char*> half = {"HalfPreIR", "OverlapIR", "SimulationIR"};
  // Spec for three register operands: a, b and c are operands 1 to 3 in order, and irhead is the
  // constant 1.
  const char* triple = "a,b,c,irhead=1";
  // As the three-register spec, but the third operand is kept as i, the shift amount.
  const char* imm = "a,b,i,irhead=1";
  // register_idx, target and value are operands 1, 2 and 3; the explicit ':k' forms keep them as
  // a, b and imm while imm comes first in the spec.
  out.push_back(arithmetic_class("IRADDIM", half, "self, register_idx, target, value, **kwargs",
                                 "imm:3,a:1,b:2,irhead=1", true, "addi %A{a} %A{b} {imm}"));
  out.back().doc =
      "Adds an immediate: \"addi %A<register_idx> %A<target> <value>\".\n"
      "\n"
      "IRADDIM(register_idx, target, value, **kwargs): register register_idx\n"
      "receives register target plus value (kept as a, b and imm).  Operands are\n"
      "printed as given.  overhead 1, wait_time 5 base-clock cycles.  The\n"
      "simulator treats it as a wait for the next trigger (sim_ir_type WAIT);\n"
      "duration 0.";
  out.push_back(arithmetic_class("IRADD", half, "self, a, b, c, **kwargs", triple, true, "add %A{a} %A{b} %A{c}"));
  out.back().doc =
      "Adds two registers: \"add %A<a> %A<b> %A<c>\", register a = b + c.\n"
      "\n"
      "IRADD(a, b, c, **kwargs): register numbers, printed as given.  overhead 1,\n"
      "wait_time 5 base-clock cycles.  The simulator treats it as a wait for the\n"
      "next trigger (sim_ir_type WAIT); duration 0.  For the empty-line addition\n"
      "see IRAdd.";
  // The shifts pass `simulated` false: their IRSHBase base is left to reach the simulation
  // constructor.
  out.push_back(arithmetic_class("IRSHLI", {"IRSHBase"}, "self, a, b, i, **kwargs", imm, false,
                                 "slli %A{a} %A{b} {i}"));
  out.back().doc =
      "Shift: \"slli %A<a> %A<b> <i>\", register a = register b shifted left by i\n"
      "bits.\n"
      "\n"
      "IRSHLI(a, b, i, **kwargs): operands printed as given.  An IRSHBase;\n"
      "overhead 1, wait_time 5 base-clock cycles.  The simulator treats it as a\n"
      "wait for the next trigger (sim_ir_type WAIT); duration 0.";
  out.push_back(arithmetic_class("IRSHRI", {"IRSHBase"}, "self, a, b, i, **kwargs", imm, false,
                                 "srli %A{a} %A{b} {i}"));
  out.back().doc =
      "Shift: \"srli %A<a> %A<b> <i>\", register a = register b shifted right by i\n"
      "bits.\n"
      "\n"
      "IRSHRI(a, b, i, **kwargs): operands printed as given.  An IRSHBase;\n"
      "overhead 1, wait_time 5 base-clock cycles.  The simulator treats it as a\n"
      "wait for the next trigger (sim_ir_type WAIT); duration 0.";
  out.push_back(arithmetic_class("IRSHR", {"IRSHBase"}, "self, a, b, c, **kwargs", triple, false,
                                 "srl %A{a} %A{b} %A{c}"));
  out.back().doc =
      "Shift: \"srl %A<a> %A<b> %A<c>\", register a = register b shifted right by\n"
      "register c.\n"
      "\n"
      "IRSHR(a, b, c, **kwargs): operands printed as given.  An IRSHBase;\n"
      "overhead 1, wait_time 5 base-clock cycles.  The simulator treats it as a\n"
      "wait for the next trigger (sim_ir_type WAIT); duration 0.";
  out.push_back(arithmetic_class("IRSHL", {"IRSHBase"}, "self, a, b, c, **kwargs", triple, false,
                                 "sll %A{a} %A{b} %A{c}"));
  out.back().doc =
      "Shift: \"sll %A<a> %A<b> %A<c>\", register a = register b shifted left by\n"
      "register c.\n"
      "\n"
      "IRSHL(a, b, c, **kwargs): operands printed as given.  An IRSHBase;\n"
      "overhead 1, wait_time 5 base-clock cycles.  The simulator treats it as a\n"
      "wait for the next trigger (sim_ir_type WAIT); duration 0.";
}

// ---------------------------------------------------------------------------
// Register output, feedback and debug

py::object nlw_set_idx(Args& a) {
  // Overwrites idx only; IRNlw's line draws on feedback_rd_chnl, so rendering is unaffected.
  setattr(a.self(), VELK_STR("idx"), a[1]);
  return py::none();
}

// An instruction with one register operand and fixed costs of 1 + `wait_time`.
ClassDef register_output_class(const char* name, const char* base, const char* params, const char* stores,
                               velk::Body wait_time, const char* text) {
  // Member order is __init__, overhead, wait_time and the pack line last; the callers below insert
  // extra members at positions counted from that order.
  return {name,
          {base},
          {
              store_init(params, stores),
              velk::property("overhead", constant<1>),
              velk::property("wait_time", wait_time),
              pack_line(text),
          }};
}

void add_output_classes(std::vector<ClassDef>& out) {
  const char* one_register = "self, register_idx, **kwargs";
  out.push_back(register_output_class("IROrv", "OverlapIR", one_register, "idx", constant<2>, "orv %A{idx}"));
  out.back().doc =
      "Register output: \"orv %A<register_idx>\".\n"
      "\n"
      "IROrv(register_idx, **kwargs): the register number (kept as idx), printed\n"
      "as given.  An OverlapIR with overhead 1 and wait_time 2 base-clock cycles.";
  {
    // idx starts as the constant 0 and feedback_rd_chnl is operand 1, so only the channel reaches
    // the rendered line.
    ClassDef nlw = register_output_class("IRNlw", "OverlapIR", "self, feedback_rd_chnl, **kwargs",
                                         "idx=0,feedback_rd_chnl", constant<3>, "nlw %A{feedback_rd_chnl}");
    // Inserted just before the final _pack_cmd member, so the pack line stays the last member.
    nlw.members.insert(nlw.members.end() - 1, velk::method("set_idx", "self, register_idx", nlw_set_idx,
        "Stores register_idx as idx; the rendered line is unchanged.  Returns None."));
    out.push_back(nlw);
    out.back().doc =
        "Feedback read: \"nlw %A<feedback_rd_chnl>\".\n"
        "\n"
        "IRNlw(feedback_rd_chnl, **kwargs): the feedback read channel, printed as\n"
        "given; idx starts at 0 and set_idx() sets it without changing the line.\n"
        "An OverlapIR with overhead 1 and wait_time 3 base-clock cycles.";
  }
  out.push_back(register_output_class("IRJmov", "OverlapIR", one_register, "idx", constant<3>, "jmov %A{idx}"));
  out.back().doc =
      "Register jump move: \"jmov %A<register_idx>\".\n"
      "\n"
      "IRJmov(register_idx, **kwargs): the register number (kept as idx), printed\n"
      "as given.  An OverlapIR with overhead 1 and wait_time 3 base-clock cycles.";
  {
    ClassDef debug =
        register_output_class("IRMov2Debug", "OverlapIR", one_register, "idx", constant<3>, "ctsto {idx}");
    // Placed right after __init__, as mov_class orders the same two members.
    debug.members.insert(debug.members.begin() + 1, velk::method("__str__", "self", render));
    debug.members.insert(debug.members.begin() + 2, velk::method("_check_attr", "self", return_none));
    out.push_back(debug);
    out.back().doc =
        "Debug store of a register: \"ctsto <register_idx>\" (no %A prefix).\n"
        "\n"
        "IRMov2Debug(register_idx, **kwargs): the register number (kept as idx),\n"
        "printed as given.  An OverlapIR with overhead 1 and wait_time 3 base-clock\n"
        "cycles.";
  }
  // Operand 1 is kept under its own parameter name, reg_idx, which is also the line's hole.
  out.push_back(register_output_class("IRDbg", "ReconstitutionIR", "self, reg_idx, **kwargs", "reg_idx",
                                      constant<3>, "dbg %A{reg_idx}"));
  out.back().doc =
      "Debug output of a register: \"dbg %A<reg_idx>\".\n"
      "\n"
      "IRDbg(reg_idx, **kwargs): the register number, printed as given.  A\n"
      "ReconstitutionIR with overhead 1 and wait_time 3 base-clock cycles.";
}

// ---------------------------------------------------------------------------
// Waits and delays

// round(float(width) / base_clock): the cycles of a wait or delay in seconds.
Num width_cycles(py::handle self) {
  // The clock is read before the width, so any Python code that either lookup runs happens in that
  // order. The width is made a float first, so even an int width takes float true division; a
  // quotient of 250.0 gives 250, and one of exactly 2.5 rounds to 2 (halves to even).
  const Num clock = Num::of(compile_param(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kBaseClock)));
  const Num width = to_float(Num::of(getattr(self, VELK_STR("width"))));
  return round_even(truediv(width, clock));
}

// The sample rate of the target channel type, samples per second:
// compile_params.get(f"{type}_srate") with type = compile_params.get(
// "target_chnl_type"), each read from the kernel's table as it is then.
Num sample_rate(py::handle self) {
  // Two separate lookups: the channel type is read first, then the rate under the key built from
  // it, from whatever table the kernel holds at that moment.
  py::object type = compile_param(self, VELK_STR("target_chnl_type"), VELK_STR("da"));
  // The key is the type formatted as f"{type}" plus "_srate", so the default type gives
  // "da_srate"; a non-str type is formatted too, not refused.
  py::object key = velk::to_str(velk::fstr(type) + "_srate");
  return compile_num(self, key.ptr(), VELK_FLOAT(instrument::kDaRate));
}

// Returns the cycle count as a new Python int; round_even yields an int.
py::object width_wait_time(Args& a) { return width_cycles(a.self()).object(); }

// The line is "witi " and the cycle count in decimal, e.g. "witi 250" for 250 cycles.
py::object delay_pack_cmd(Args& a) {
  std::string out = "witi ";
  append(out, width_cycles(a.self()));
  return velk::to_str(out);
}

// The rate is read before the width. width * rate is computed with the operands' own arithmetic,
// then made a float and rounded halves to even: width 1e-6 at rate 8e9 gives 8000.0 and so 8000
// samples.
py::object wait_duration(Args& a) {
  const Num rate = sample_rate(a.self());
  const Num samples = mul(Num::of(getattr(a.self(), VELK_STR("width"))), rate);
  return round_even(to_float(samples)).object();
}

// ceil(points / samples per 4 ns cycle): the fixed cycle, not the
// "base_clock" setting.
py::object points_wait_time(Args& a) {
  // Samples per cycle use the fixed clock constant: at a rate of 8e9, 8e9 * 4e-9 = 32.0 rounds to
  // 32. Then 100 points give 100 / 32 = 3.125, whose ceiling is 4 cycles. A rate low enough to
  // round to 0 samples per cycle makes the division raise the interpreter's ZeroDivisionError.
  const Num per_cycle = to_int(round_even(mul(sample_rate(a.self()), Num::real(instrument::kBaseClock))));
  const Num q = truediv(Num::of(getattr(a.self(), VELK_STR("points"))), per_cycle);
  return ceil(q);
}

py::object points_duration(Args& a) {
  py::object points = getattr(a.self(), VELK_STR("points"));
  // An int, including a subclass or a bool, is returned itself; anything else is converted with
  // int(), so 100.7 points count as 100.
  if (PyLong_Check(points.ptr())) return points;
  return velk::to_int(points);
}

// A simulated timed wait without an instruction of its own: an empty line.
ClassDef timed_wait_class(const char* name, const char* params, const char* stores, velk::Body wait_time,
                          velk::Body duration) {
  // Sim::NORMAL with `simulated` true runs the simulation constructor and leaves sim_ir_type
  // unset. The line is a constant without holes, rendered by a _pack_cmd that takes an optional
  // frames argument.
  return {name,
          {"FixIR", "SimulationIR"},
          {
              store_init(params, stores, Sim::NORMAL, true),
              pack_line("", "self, frames=None"),
              velk::property("overhead", return_zero),
              velk::property("wait_time", wait_time),
              velk::property("duration", duration),
          }};
}

void add_wait_classes(std::vector<ClassDef>& out) {
  // IRNop declares no __init__ and no hole, so its bases construct it and it renders a fixed
  // interned line.
  out.push_back({"IRNop",
                 {"PreIR"},
                 {
                     pack_line("nop"),
                     velk::property("overhead", constant<1>),
                     velk::property("wait_time", constant<1>),
                 }});
  out.back().doc =
      "No operation: \"nop\".\n"
      "\n"
      "IRNop(**kwargs): see IRBase; needs no kernel.  A PreIR with overhead 1 and\n"
      "wait_time 1 base-clock cycles; the loop optimizer puts them between\n"
      "adjacent loops.";
  // Both stores are constants, so the constructor takes no positional operands; _wait_time backs
  // the settable wait_time property and starts at 20.
  out.push_back({"IRWaitTrig",
                 {"UnfixIR", "SimulationIR"},
                 {
                     store_init("self, **kwargs", "irhead=1,_wait_time=20", Sim::WAIT, true),
                     pack_line("wtg"),
                     velk::property("overhead", constant<4>),
                     velk::property("wait_time", stored_wait_time, store_wait_time),
                     velk::property("duration", return_zero),
                 }});
  out.back().doc =
      "Waits for an external trigger: \"wtg\".\n"
      "\n"
      "IRWaitTrig(**kwargs): see IRBase.  An UnfixIR: its body ir_sub holds the\n"
      "IRs that run after the trigger, laid out after it by the translator.\n"
      "overhead 4 base-clock cycles; wait_time is settable and starts at 20.  The\n"
      "simulator waits for the next trigger here (sim_ir_type WAIT); duration 0.";
  // width is operand 1; both the wait time and the duration are computed from it at each read,
  // through the kernel's current compile parameters.
  out.push_back(timed_wait_class("IRWait", "self, width, **kwargs", "width", width_wait_time, wait_duration));
  out.back().doc =
      "Timed wait of width seconds without an instruction: an empty line.\n"
      "\n"
      "IRWait(width, **kwargs): width in seconds.  wait_time is round(width /\n"
      "base_clock) base-clock cycles and duration round(width * rate) samples,\n"
      "with the kernel's compile parameters \"base_clock\" (default 4e-9 s) and\n"
      "\"<target_chnl_type>_srate\" (type default \"da\", rate default 8e9 per\n"
      "second).  overhead 0.  A FixIR; the simulator outputs duration zero\n"
      "samples for it.  wait_time and duration read the kernel: without one they\n"
      "raise AttributeError.";
  // points is operand 1; unlike IRWait, its wait time uses the fixed clock constant and reads only
  // the sample rate from the kernel.
  out.push_back(timed_wait_class("IRWaitPoints", "self, points, **kwargs", "points", points_wait_time,
                                 points_duration));
  out.back().doc =
      "Timed wait of points output samples without an instruction: an empty line.\n"
      "\n"
      "IRWaitPoints(points, **kwargs): points in samples at the channel's rate;\n"
      "duration is int(points).  wait_time is ceil(points / S) base-clock cycles,\n"
      "S = round(rate * 4e-9) samples per 4 ns cycle, rate the kernel's\n"
      "\"<target_chnl_type>_srate\" (default 8e9 per second).  overhead 0.  The\n"
      "simulator makes these for the time up to each trigger.";
  // The store keeps width for delay_pack_cmd and width_wait_time, which share width_cycles, so the
  // printed cycles and the wait time agree for the same parameters.
  out.push_back({"IRDelay",
                 {"FixIR"},
                 {
                     store_init("self, width, **kwargs", "width"),
                     velk::method("_pack_cmd", "self, frames=None", delay_pack_cmd),
                     velk::property("overhead", constant<2>),
                     velk::property("wait_time", width_wait_time),
                 }});
  out.back().doc =
      "Delay of width seconds: \"witi <cycles>\".\n"
      "\n"
      "IRDelay(width, **kwargs): width in seconds; cycles = round(width /\n"
      "base_clock), base_clock the kernel's compile parameter \"base_clock\"\n"
      "(default 4e-9 s).  overhead 2, wait_time the cycles (base-clock cycles).\n"
      "A FixIR that opens no timing window.  Rendering and wait_time read the\n"
      "kernel: without one they raise AttributeError.";
  // A fixed line and fixed costs; the class declares no __init__.
  out.push_back({"IRWaitDDR",
                 {"OverlapIR"},
                 {
                     pack_line("wnt"),
                     velk::property("overhead", constant<1>),
                     velk::property("wait_time", constant<3>),
                 }});
  out.back().doc =
      "Waits for the DDR playback: \"wnt\".\n"
      "\n"
      "IRWaitDDR(**kwargs): see IRBase.  An OverlapIR with overhead 1 and\n"
      "wait_time 3 base-clock cycles.";
}

// ---------------------------------------------------------------------------
// Trigger output and trigger configuration

constexpr int kTriggerBits = 33;

// The trigger mask of `names`: channel number n selects bit n - 1.  A name
// that is not a channel, or whose bit lies beyond the trigger lines, is
// refused rather than left to fire nothing.  `name` is the loop's variable
// (see channel_mask): the caller holds the last name to the end of its body.
std::uint64_t trigger_mask(py::handle self, py::handle names, bool names_are_text, py::object& name) {
  // The name table is self.DIR.DIR (the constructors set DIR to the S10MAPPING class), read once
  // before iteration starts.
  py::object table = getattr(getattr(self, VELK_STR("DIR")), VELK_STR("DIR"));
  // Channel numbers are limited to 1..33, so bit n - 1 always fits the 64-bit mask.
  std::uint64_t mask = 0;
  py::object it = steal(PyObject_GetIter(names.ptr()));
  // PyIter_Next returns null both at the end and on an error; the check after the loop tells the
  // two apart.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    // Assigning the caller's `name` releases the previous name only once the next one has been
    // read, and the last one survives this function, so each name is let go where a for loop would
    // let it go.
    name = steal(raw);
    // With names_are_text, any item that is not a str raises a bare TypeError before it is looked
    // up.
    if (names_are_text && !PyUnicode_Check(raw)) {
      PyErr_SetNone(PyExc_TypeError);
      velk::throw_error();
    }
    py::object number;
    // A name absent from the table raises ValueError naming its repr, instead of adding no bit.
    if (!map_find(table, name, number))
      velk::raise(PyExc_ValueError, velk::to_str("unknown trigger channel " + repr_of(name)));
    // The channel number goes through __index__, so an int-like number is accepted and a float
    // raises the interpreter's TypeError.
    py::object index = steal(PyNumber_Index(number.ptr()));
    int overflow = 0;
    // The overflow flag covers numbers beyond long long; those and anything outside 1..33 raise
    // ValueError. Channel 1 sets bit 0 (mask 0x1) and channel 33 sets bit 32 (mask 0x100000000).
    long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || n < 1 || n > kTriggerBits)
      velk::raise(PyExc_ValueError, velk::to_str("trigger channel " + repr_of(name) + " lies outside the " +
                                                 std::to_string(kTriggerBits) + " trigger bits"));
    // A name given twice sets the same bit again, so duplicates do not change the mask.
    mask |= std::uint64_t{1} << (n - 1);
  }
  if (PyErr_Occurred()) velk::throw_error();
  return mask;
}

// Upper-case hexadecimal zero-padded to 9 digits, which is enough for 33 bits: mask 1 gives
// "0x000000001" and bit 32 gives "0x100000000". The 24-byte buffer holds "0x" plus all 16 digits
// of a 64-bit value and the terminator.
std::string hex_mask(std::uint64_t mask) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%09llX", static_cast<unsigned long long>(mask));
  return buf;
}

// The names are the positional arguments kept in args; channels 1 and 3 give "gtg 0x000000005".
py::object trigger_pack_cmd(Args& a) {
  py::object name;  // the loop's variable, held to the end of the body
  py::object names = getattr(a.self(), VELK_STR("args"));
  return velk::to_str("gtg " + hex_mask(trigger_mask(a.self(), names, true, name)));
}

// Seconds to cycles, truncated toward zero; a quotient that misses an integer
// only by the rounding of the division counts as that integer.
py::object truncated_cycles(py::handle seconds, py::handle clock) {
  // The division is Python's true division, so its errors, such as a zero clock, are the
  // interpreter's. 1e-6 s at 3.2e-8 s gives 31.25 and truncates to 31; a quotient such as
  // 2.9999999999999996 lies within 1e-9 of 3 and counts as 3 rather than truncating to 2. Negative
  // quotients truncate toward zero, e.g. -31.25 gives -31.
  py::object q = steal(PyNumber_TrueDivide(seconds.ptr(), clock.ptr()));
  double d = velk::to_double(q);
  double nearest = std::nearbyint(d);
  // nearest is an integral double here, so the int made from it is exact.
  if (std::fabs(d - nearest) <= 1e-9) return steal(PyLong_FromDouble(nearest));
  // Far from an integer, int(q) truncates toward zero.
  return velk::to_int(q);
}

// Reads happen in this order: the clock, shots, period, offset, trigger_width and chs, then the
// channel lookups; the line prints mask, shots, period, offset and width, e.g. "gtsi
// 0x000000003,10,31,0,1".
py::object trigger_configure_pack_cmd(Args& a) {
  py::handle self = a.self();
  py::object channel;  // the loop's variable, held to the end of the body
  py::object clock = compile_param(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kTriggerDdrBaseClock));
  // int(shots): 10.0 shots print as 10.
  py::object shots = velk::to_int(getattr(self, VELK_STR("shots")));
  py::object period = truncated_cycles(getattr(self, VELK_STR("period")), clock);
  py::object offset = truncated_cycles(getattr(self, VELK_STR("offset")), clock);
  py::object width = truncated_cycles(getattr(self, VELK_STR("trigger_width")), clock);
  py::object channels = getattr(self, VELK_STR("chs"));
  // chs must be a list or a list subclass; any other value raises a bare TypeError, after the
  // cycle values have already been computed.
  if (!PyList_Check(channels.ptr())) {
    PyErr_SetNone(PyExc_TypeError);
    velk::throw_error();
  }
  // names_are_text is false: items of chs are not checked for being str, and the table lookup
  // alone decides.
  std::string out = "gtsi " + hex_mask(trigger_mask(self, channels, false, channel));
  // Each value is appended after a comma in f"{v}" form.
  for (const py::object* v : {&shots, &period, &offset, &width}) {
    out += ',';
    velk::append_fstr(out, *v);
  }
  return velk::to_str(out);
}

// After the simulation constructor, args keeps the positional names as given, DIR points at the
// S10MAPPING class whose DIR table trigger_mask reads, and _wait_time starts at 4.
py::object trigger_init(Args& a) {
  chain_init_simulated(a);
  py::handle self = a.self();
  setattr(self, VELK_STR("args"), a.varargs());
  setattr(self, VELK_STR("DIR"), IR_CLASS("S10MAPPING"));
  setattr(self, VELK_STR("_wait_time"), py::int_(4));
  return py::none();
}

// Operands 1 to 5 follow the parameter order offset, trigger_width, shots, period, ch; ch is kept
// as chs. They are stored as given and converted only when the line is rendered.
py::object trigger_configure_init(Args& a) {
  chain_init_simulated(a);
  py::handle self = a.self();
  setattr(self, VELK_STR("DIR"), IR_CLASS("S10MAPPING"));
  setattr(self, VELK_STR("offset"), a[1]);
  setattr(self, VELK_STR("trigger_width"), a[2]);
  setattr(self, VELK_STR("shots"), a[3]);
  setattr(self, VELK_STR("period"), a[4]);
  setattr(self, VELK_STR("chs"), a[5]);
  setattr(self, VELK_STR("_wait_time"), py::int_(2));
  return py::none();
}

ClassDef trigger_class(const char* name, const char* params, velk::Body init, velk::Body pack) {
  // The wait_time property reads and writes _wait_time, which each of the two constructors seeds
  // with its own start value.
  return {name,
          {"HalfPreIR", "OverlapIR", "SimulationIR"},
          {
              velk::method("__init__", params, init),
              velk::property("overhead", constant<1>),
              velk::property("wait_time", stored_wait_time, store_wait_time),
              velk::property("duration", return_zero),
              velk::method("_pack_cmd", "self", pack),
          }};
}

void add_trigger_classes(std::vector<ClassDef>& out) {
  out.push_back(trigger_class("IRTriggerConfigure",
                              "self, offset, trigger_width, shots, period, ch, **kwargs",
                              trigger_configure_init, trigger_configure_pack_cmd));
  out.back().doc =
      "Configures the trigger generator (\"gtsi\").\n"
      "\n"
      "The line is \"gtsi 0x<mask>,<shots>,<period>,<offset>,<width>\".\n"
      "IRTriggerConfigure(offset, trigger_width, shots, period, ch, **kwargs):\n"
      "offset (delay before the first pulse), trigger_width and period in\n"
      "seconds, printed as cycles int(t / base_clock) (truncated; kernel\n"
      "parameter \"base_clock\", default 3.2e-8 s); shots the number of pulses,\n"
      "int(shots); ch a list of trigger channel names (S10MAPPING), printed as a\n"
      "9-digit hexadecimal mask.  overhead 1; wait_time settable, 2 at first.\n"
      "Simulated as an action of 0 samples.  Rendering raises TypeError when ch\n"
      "is not a list, ValueError for an unknown channel name or one beyond the 33\n"
      "trigger lines, and AttributeError without a kernel.";
  out.push_back(trigger_class("IRTrigger", "self, *args, **kwargs", trigger_init, trigger_pack_cmd));
  out.back().doc =
      "Fires a trigger on the channels named: \"gtg 0x<mask>\".\n"
      "\n"
      "IRTrigger(*names, **kwargs): trigger channel names (S10MAPPING), printed\n"
      "as a 9-digit hexadecimal mask.  overhead 1 base-clock cycle; wait_time\n"
      "settable, 4 at first.  Simulated as an action of 0 samples.  Rendering\n"
      "raises TypeError for a name that is not a str and ValueError for an\n"
      "unknown name or one beyond the 33 trigger lines.";
}

// ---------------------------------------------------------------------------
// Counters, pulse counting and events

// OR of 1 << counter number over `names`.  A name missing from the table is
// refused: counting it as counter 0 would enable a counter nobody asked for.
// `name` is the loop's variable (see channel_mask): the caller holds the last
// name to the end of its body.
py::object counter_mask(py::handle table, py::handle names, py::object& name) {
  // Exact ints 0..63 are ORed into a native 64-bit mask. Anything else (a negative number, one of
  // 64 or more, a bool, an int subclass, a non-int) goes through Python's 1 << number, so its
  // result or error, such as ValueError for a negative shift, is the interpreter's.
  std::uint64_t bits = 0;
  py::object wide;  // bits beyond 63, only with a table of unusual numbers
  py::object it = steal(PyObject_GetIter(names.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    name = steal(raw);
    py::object number;
    if (!map_find(table, name, number))
      velk::raise(PyExc_ValueError, velk::to_str("unknown counter channel " + repr_of(name)));
    int overflow = 0;
    // -1 marks a number that is not an exact int, so it falls through to the Python path; overflow
    // marks an exact int too large for long long.
    long long n = PyLong_CheckExact(number.ptr()) ? PyLong_AsLongLongAndOverflow(number.ptr(), &overflow) : -1;
    if (!overflow && n >= 0 && n < 64) {
      bits |= std::uint64_t{1} << n;
      continue;
    }
    py::object bit = steal(PyNumber_Lshift(py::int_(1).ptr(), number.ptr()));
    // The first wide bit is kept as is and later ones are ORed in.
    wide = wide ? steal(PyNumber_Or(wide.ptr(), bit.ptr())) : bit;
  }
  if (PyErr_Occurred()) velk::throw_error();
  // Native and wide bits are merged into one Python int: counters 0 and 5 give 33 (0x21), and an
  // empty name list gives 0.
  py::object mask = steal(PyLong_FromUnsignedLongLong(bits));
  return wide ? steal(PyNumber_Or(mask.ptr(), wide.ptr())) : mask;
}

// A single name (a str) stands for itself, not for its characters.
py::object counter_names(py::handle names) {
  // A str is wrapped into a one-tuple so that "c1" counts as one name; iterating the str itself
  // would look up each character.
  if (PyUnicode_Check(names.ptr())) return py::make_tuple(names);
  return py::reinterpret_borrow<py::object>(names);
}

// The table is COUNT_MAP's DIR attribute; the constructors store it as count_map, and rendering
// uses that stored object.
py::object count_table() { return getattr(IR_CLASS("COUNT_MAP"), VELK_STR("DIR")); }

// "<mnemonic> 0x<mask>"; the mnemonic is the member's row.
py::object count_pack_cmd(Args& a) {
  // The mask is formatted with "02x", lower-case hexadecimal of at least two digits: 5 gives "05"
  // and 0x1ab gives "1ab". The mnemonic text comes from the member's row, so one body serves both
  // "cten 0x21" and "ctdis 0x21".
  py::handle self = a.self();
  py::object name;  // the loop's variable, held to the end of the body
  py::object mask =
      counter_mask(getattr(self, VELK_STR("count_map")), getattr(self, VELK_STR("idx_list")), name);
  // The format spec is interned once and kept for every later call.
  static PyObject* const spec = velk::intern("02x");
  return velk::to_str(std::string(row_text(a)) + " 0x" + velk::fstr(steal(PyObject_Format(mask.ptr(), spec))));
}

py::object count_init(Args& a) {
  // The base constructor runs first, then the names and table are stored.
  a.call_next(VELK_STR("__init__"));
  // The caller's list itself; a tuple is a sequence of names; anything else
  // (normally one name) becomes a list of one.
  py::handle member = a[1];
  py::object names;
  // A list is kept as the same object, so changes made to it later show in the next rendering; a
  // tuple is copied into a new list, and any other value, a str included, becomes a list holding
  // just that value.
  if (PyList_Check(member.ptr())) names = py::reinterpret_borrow<py::object>(member);
  else if (PyTuple_Check(member.ptr())) names = steal(PySequence_List(member.ptr()));
  else names = py::list(py::make_tuple(member));
  setattr(a.self(), VELK_STR("idx_list"), names);
  setattr(a.self(), VELK_STR("count_map"), count_table());
  return py::none();
}

// chnl is operand 1, kept as given; its table lookup happens at rendering.
py::object pulse_channel_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("chnl"), a[1]);
  setattr(a.self(), VELK_STR("count_map"), count_table());
  return py::none();
}

// The channel is looked up in the stored table at each rendering; its counter number is printed in
// f"{n}" form, e.g. "slcpulsecntchnl 3", with no range check.
py::object pulse_channel_pack_cmd(Args& a) {
  py::object chnl = getattr(a.self(), VELK_STR("chnl"));
  py::object number;
  if (!map_find(getattr(a.self(), VELK_STR("count_map")), chnl, number))
    velk::raise(PyExc_ValueError, velk::to_str("unknown counter channel " + repr_of(chnl)));
  return velk::to_str("slcpulsecntchnl " + velk::fstr(number));
}

// srcs and mode are operands 1 and 2, kept as given; srcs is normalised only at rendering.
py::object trigger_source_init(Args& a) {
  a.call_next(VELK_STR("__init__"));
  setattr(a.self(), VELK_STR("srcs"), a[1]);
  setattr(a.self(), VELK_STR("mode"), a[2]);
  setattr(a.self(), VELK_STR("count_map"), count_table());
  return py::none();
}

// The mask is printed in decimal, unlike the hexadecimal masks of cten and ctdis: counters 0 and 5
// with mode 1 give "slctrigsrc 33 1".
py::object trigger_source_pack_cmd(Args& a) {
  py::handle self = a.self();
  py::object name;  // the loop's variable, held to the end of the body
  py::object names = counter_names(getattr(self, VELK_STR("srcs")));
  py::object mask = counter_mask(getattr(self, VELK_STR("count_map")), names, name);
  std::string out = "slctrigsrc " + velk::fstr(mask) + " ";
  velk::append_fstr(out, getattr(self, VELK_STR("mode")));
  return velk::to_str(out);
}

// Counter-side instructions: fixed costs of 1 + `wait_time` cycles.
ClassDef counter_class(const char* name, const char* base, Member init, Member pack,
                       velk::Body wait_time = constant<3>, bool own_render = false) {
  // Member order is __init__, overhead, wait_time and the pack member; with own_render, __str__
  // and _check_attr are inserted right after __init__.
  ClassDef d{name,
             {base},
             {
                 std::move(init),
                 velk::property("overhead", constant<1>),
                 velk::property("wait_time", wait_time),
                 std::move(pack),
             }};
  if (own_render) {
    d.members.insert(d.members.begin() + 1, velk::method("__str__", "self", render));
    d.members.insert(d.members.begin() + 2, velk::method("_check_attr", "self", return_none));
  }
  return d;
}

void add_counter_classes(std::vector<ClassDef>& out) {
  const char* one_register = "self, register_idx, **kwargs";
  // Small builders: an __init__ method with the given parameters and body, and a _pack_cmd taking
  // only self.
  auto init = [](const char* params, velk::Body body) { return velk::method("__init__", params, body); };
  auto pack = [](velk::Body body) { return velk::method("_pack_cmd", "self", body); };
  // Attaches the mnemonic as row text to a count_pack_cmd method, which count_pack_cmd reads back
  // through row_text.
  auto count_pack = [&](const char* mnemonic) { return with_text(pack(count_pack_cmd), mnemonic); };
  // IRStartCount and IRStopCount get the same constructor; each ClassDef holds its own copy of the
  // member.
  Member count = init("self, count_member, **kwargs", count_init);
  // The plain constructor only chains to the bases, for classes that keep no operands.
  Member plain = init("self, **kwargs", velk::chain_init);
  // register_idx is operand 1, kept as idx; the selector 1 is literal text in the template.
  out.push_back(counter_class("IRCtrdprotocol", "OverlapIR", store_init(one_register, "idx"),
                              pack_line("ctrd %A{idx} 1")));
  out.back().doc =
      "Counter read with selector 1: \"ctrd %A<register_idx> 1\".\n"
      "\n"
      "IRCtrdprotocol(register_idx, **kwargs): the register number (kept as idx),\n"
      "printed as given.  An OverlapIR with overhead 1 and wait_time 3 base-clock\n"
      "cycles.";
  out.push_back(counter_class("IRLoadEvent", "OverlapIR", store_init("self, reg, **kwargs", "reg_idx"),
                              pack_line("elw %A{reg_idx}"), constant<1>));
  out.back().doc =
      "Loads a register from the events: \"elw %A<reg>\".\n"
      "\n"
      "IRLoadEvent(reg, **kwargs): the register number (kept as reg_idx), printed\n"
      "as given.  An OverlapIR with overhead 1 and wait_time 1 base-clock cycles.";
  out.push_back(counter_class("IRClearEvent", "OverlapIR", store_init("self, event_str, **kwargs", "event_str"),
                              pack_line("eclr {event_str}"), constant<1>));
  out.back().doc =
      "Clears events: \"eclr <event_str>\".\n"
      "\n"
      "IRClearEvent(event_str, **kwargs): an event expression such as \"!E0|!E3\",\n"
      "printed as given (the assembler checks it).  An OverlapIR with overhead 1\n"
      "and wait_time 1 base-clock cycles.";
  // count_pack supplies the "cten" mnemonic; own_render adds __str__ and _check_attr.
  out.push_back(counter_class("IRStartCount", "OverlapIR", count, count_pack("cten"), constant<3>, true));
  out.back().doc =
      "Starts counting on counter channels: \"cten 0x<mask>\".\n"
      "\n"
      "IRStartCount(count_member, **kwargs): one counter channel name or a list\n"
      "or tuple of them (COUNT_MAP; a list is kept as idx_list itself).  The mask\n"
      "sets bit n for counter n, in lower-case hexadecimal of two digits at\n"
      "least.  An OverlapIR with overhead 1 and wait_time 3 base-clock cycles.\n"
      "Rendering raises ValueError for an unknown name.";
  out.push_back(counter_class("IRStopCount", "OverlapIR", count, count_pack("ctdis"), constant<3>, true));
  out.back().doc =
      "Stops counting on counter channels: \"ctdis 0x<mask>\".\n"
      "\n"
      "IRStopCount(count_member, **kwargs): as IRStartCount.  An OverlapIR with\n"
      "overhead 1 and wait_time 3 base-clock cycles.  Rendering raises ValueError\n"
      "for an unknown name.";
  // Operand 1, whatever the keyword is called, is kept as reg.
  out.push_back(counter_class("IRCtrd", "OverlapIR", store_init("self, reg_nember, **kwargs", "reg"),
                              pack_line("ctrd %A{reg} 0"), constant<3>, true));
  out.back().doc =
      "Counter read with selector 0: \"ctrd %A<reg_nember> 0\".\n"
      "\n"
      "IRCtrd(reg_nember, **kwargs): the register number (kept as reg), printed\n"
      "as given.  An OverlapIR with overhead 1 and wait_time 3 base-clock cycles.";
  out.push_back(counter_class("IRCrCheck", "OverlapIR", store_init(one_register, "idx"),
                              pack_line("ctrd %A{idx} 2")));
  out.back().doc =
      "Counter read with selector 2: \"ctrd %A<register_idx> 2\".\n"
      "\n"
      "IRCrCheck(register_idx, **kwargs): the register number (kept as idx),\n"
      "printed as given.  An OverlapIR with overhead 1 and wait_time 3 base-clock\n"
      "cycles.";
  out.push_back(counter_class("IRCtrd8ch", "OverlapIR", store_init(one_register, "idx"),
                              pack_line("ctrd %A{idx} 3")));
  out.back().doc =
      "Counter read with selector 3: \"ctrd %A<register_idx> 3\".\n"
      "\n"
      "IRCtrd8ch(register_idx, **kwargs): the register number (kept as idx),\n"
      "printed as given.  An OverlapIR with overhead 1 and wait_time 3 base-clock\n"
      "cycles.";
  out.push_back(counter_class("IRClrPulse", "OverlapIR", plain, pack_line("clrpulse")));
  out.back().doc =
      "Clears the pulse count: \"clrpulse\".\n"
      "\n"
      "IRClrPulse(**kwargs): see IRBase.  An OverlapIR with overhead 1 and\n"
      "wait_time 3 base-clock cycles.";
  out.push_back(counter_class("IRRdRiEdge", "ReconstitutionIR", plain, pack_line("rdriedge")));
  out.back().doc =
      "Reads the rising edge: \"rdriedge\".\n"
      "\n"
      "IRRdRiEdge(**kwargs): see IRBase.  A ReconstitutionIR with overhead 1 and\n"
      "wait_time 3 base-clock cycles.";
  out.push_back(counter_class("IRRdPulseCnt", "ReconstitutionIR", plain, pack_line("rdpulsecnt")));
  out.back().doc =
      "Reads the pulse count: \"rdpulsecnt\".\n"
      "\n"
      "IRRdPulseCnt(**kwargs): see IRBase.  A ReconstitutionIR with overhead 1\n"
      "and wait_time 3 base-clock cycles.";
  // Default wait time 3 and no own rendering members.
  out.push_back(counter_class("IRSlcPulseCntChnl", "ReconstitutionIR", init("self, chnl, **kwargs", pulse_channel_init),
                              pack(pulse_channel_pack_cmd)));
  out.back().doc =
      "Selects the counter channel of the pulse count: \"slcpulsecntchnl <n>\".\n"
      "\n"
      "IRSlcPulseCntChnl(chnl, **kwargs): a counter channel name (COUNT_MAP),\n"
      "printed as its counter number.  A ReconstitutionIR with overhead 1 and\n"
      "wait_time 3 base-clock cycles.  Rendering raises ValueError for an unknown\n"
      "name.";
  // Default wait time 3; the mask and mode are both formatted at rendering.
  out.push_back(counter_class("IRSlcTrigSrc", "ReconstitutionIR", init("self, srcs, mode, **kwargs", trigger_source_init),
                              pack(trigger_source_pack_cmd)));
  out.back().doc =
      "Selects the trigger sources: \"slctrigsrc <mask> <mode>\".\n"
      "\n"
      "IRSlcTrigSrc(srcs, mode, **kwargs): srcs one counter channel name or a\n"
      "sequence of them (COUNT_MAP), printed as a decimal mask with bit n for\n"
      "counter n; mode printed as given.  A ReconstitutionIR with overhead 1 and\n"
      "wait_time 3 base-clock cycles.  Rendering raises ValueError for an unknown\n"
      "name.";
}

}  // namespace

// Appends the plain control classes in this order: registers, outputs, waits, triggers, then
// counters.
void add_plain_classes(std::vector<ClassDef>& out) {
  add_register_classes(out);
  add_output_classes(out);
  add_wait_classes(out);
  add_trigger_classes(out);
  add_counter_classes(out);
}

}  // namespace control

// Plain control classes are appended before the flow classes.
void add_control_classes(std::vector<ClassDef>& out) {
  control::add_plain_classes(out);
  control::add_flow_classes(out);
}

}  // namespace ir
