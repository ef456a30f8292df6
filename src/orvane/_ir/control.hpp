// Private interface of the control instructions: the body templates their
// class tables share, and the table builders of the two source files.
#pragma once

#include "ir.hpp"

#include <string>
#include <vector>

namespace ir {
namespace control {

void add_flow_classes(std::vector<ClassDef>& out);   // jumps, branches, loops, match, markers
void add_plain_classes(std::vector<ClassDef>& out);  // registers, waits, triggers, counters, events

// ---------------------------------------------------------------------------
// Assembly lines from a template

// A line template is literal text with `{attr}` holes: "add %A{a} %A{b} %A{c}".
// Each hole is filled with the attribute's value as an f-string writes it,
// read through the attribute protocol at every rendering.
struct LinePiece {
  std::string text;          // literal text, or empty for a hole
  PyObject* attr = nullptr;  // interned attribute name of a hole
};
std::vector<LinePiece> parse_line(const char* text);
py::object render_line(py::handle self, const std::vector<LinePiece>& pieces);

// _pack_cmd body for a template (parsed once per template).
template <const char* Text>
py::object line(Args& a) {
  static const std::vector<LinePiece> pieces = parse_line(Text);
  return render_line(a.self(), pieces);
}

// ---------------------------------------------------------------------------
// Constructors that store their operands

// A store list names the attributes a constructor sets, in order:
//   "idx,reg_value"         the operands after self, one after the other
//   "imm:3,a:1,b:2"         operand 3 first, then operands 1 and 2
//   "irhead=1,match_addr=None"  a constant (an int, None or False)
struct Store {
  PyObject* name = nullptr;      // interned attribute name
  int operand = 0;               // index of the operand (self is 0)
  PyObject* constant = nullptr;  // or the constant stored
};
std::vector<Store> parse_stores(const char* spec);
void apply_stores(Args& a, const std::vector<Store>& stores);
// The cooperative chain (then, for a simulated class, the simulation base a
// second time), then the simulated kind unless it stays NORMAL.
void chain_constructor(Args& a, Sim kind, bool simulated);

// __init__: chain_constructor, then the stores of `Spec` in order.
template <const char* Spec, Sim Kind = Sim::NORMAL, bool Simulated = false>
py::object store_init(Args& a) {
  static const std::vector<Store> stores = parse_stores(Spec);
  chain_constructor(a, Kind, Simulated);
  apply_stores(a, stores);
  return py::none();
}

// ---------------------------------------------------------------------------
// Shared members

// wait_time backed by `_wait_time`: the getter reads it, the setter stores
// the value unchanged.
py::object stored_wait_time(Args& a);
py::object store_wait_time(Args& a);

// mapping.get(key, default) for any mapping; a plain dict is read directly.
py::object map_get(py::handle mapping, py::handle key, py::handle default_value);
// Looks `key` up; false when it is absent.
bool map_find(py::handle mapping, py::handle key, py::object& out);

}  // namespace control
}  // namespace ir
