// Private interface of the control instructions: the bodies their class
// tables share (each serving every row of its kind), and the table builders
// of the two source files.
#pragma once

#include "ir.hpp"

#include <deque>
#include <string>
#include <vector>

namespace ir {
namespace control {

void add_flow_classes(std::vector<ClassDef>& out);   // jumps, branches, loops, match, markers
void add_plain_classes(std::vector<ClassDef>& out);  // registers, waits, triggers, counters, events

// ---------------------------------------------------------------------------
// Table rows

// A row made while the tables are built and kept for the life of the process
// (the functions that read it are never released).
template <class T>
const T* keep_row(T row) {
  static std::deque<T>* const rows = new std::deque<T>();
  rows->push_back(std::move(row));
  return &rows->back();
}

// A member whose row is a text that lives for the process (a literal: a
// mnemonic, the name of a compare); its body reads it with row_text().
inline Member with_text(Member m, const char* text) { return velk::with_row(m, text); }
inline const char* row_text(const Args& a) { return &a.row<char>(); }

// ---------------------------------------------------------------------------
// Assembly lines from a template

// A line template is literal text with `{attr}` holes: "add %A{a} %A{b} %A{c}".
// Each hole is filled with the attribute's value as an f-string writes it,
// read through the attribute protocol at every rendering.
struct LinePiece {
  std::string text;          // literal text, or empty for a hole
  PyObject* attr = nullptr;  // interned attribute name of a hole
};
// The row of a rendering _pack_cmd: its template, parsed once.  A template
// without holes is one text, made once (what a body returning a literal
// returns).
struct Line {
  std::vector<LinePiece> pieces;
  PyObject* text = nullptr;  // the whole line when it has no hole
};
// _pack_cmd(`params`) rendering the template `text`.
Member pack_line(const char* text, const char* params = "self");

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
// The row of a storing constructor: its store list, parsed once, and how it
// chains.
struct StoreList {
  std::vector<Store> stores;
  Sim kind = Sim::NORMAL;
  bool simulated = false;
};
// The cooperative chain (then, for a simulated class, the simulation base a
// second time), then the simulated kind unless it stays NORMAL.
void chain_constructor(Args& a, Sim kind, bool simulated);
// __init__(`params`): chain_constructor, then the stores of `spec` in order.
Member store_init(const char* params, const char* spec, Sim kind = Sim::NORMAL, bool simulated = false);

// ---------------------------------------------------------------------------
// Shared members

// wait_time backed by `_wait_time`: the getter reads it, the setter stores
// the value unchanged.
py::object stored_wait_time(Args& a);
py::object store_wait_time(Args& a);

}  // namespace control
}  // namespace ir
