// Private interface of the playback, acquisition and data-carrier
// instructions: the tables of their three source files and the arithmetic
// they share.  Operands are user values of any numeric kind: the arithmetic
// is the interpreter's (arith.hpp), native for exact ints and floats, through
// the number protocol for anything else (numpy scalars, user numbers), so
// every operand behaves as in a Python expression.
#pragma once

#include "arith.hpp"

#include <string>

namespace ir {
namespace pb {

using velk::getattr;
using velk::setattr;
using velk::steal;

// Tables of the three files, in any order (the module orders the classes).
void add_carrier_classes(std::vector<ClassDef>& out);
void add_play_classes(std::vector<ClassDef>& out);
void add_acquisition_classes(std::vector<ClassDef>& out);

// ---------------------------------------------------------------------------
// Python arithmetic on arbitrary operands

inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) {
  return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
inline py::object floordiv(py::handle a, py::handle b) {
  return steal(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
inline py::object rem(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object lshift(py::handle a, py::handle b) { return steal(PyNumber_Lshift(a.ptr(), b.ptr())); }
inline py::object bit_or(py::handle a, py::handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }
inline bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) velk::throw_error();
  return r != 0;
}

// ---------------------------------------------------------------------------
// Argument checks of the annotated parameters

// float(value) for a parameter annotated float: a real number, never a text.
py::object as_float(py::handle value);

// ---------------------------------------------------------------------------
// Operand words

// Radians per turn (2 * math.pi), the divisor of the phase words.
constexpr double kRadiansPerTurn = 2 * 3.141592653589793;

// Playback words: round(((value * scale) / divisor) / 32).
Num scale_first_word(const Num& value, const Num& scale, const Num& divisor);
// Frame words: round(((value / divisor) * scale) / 32).
Num divide_first_word(const Num& value, const Num& divisor, const Num& scale);
// The frequency and phase words of the plays (2^32 per 8e9 Hz, 2048 per turn).
Num play_freq_word(const Num& freq);
Num play_phase_word(const Num& phase);

// velkdriver.orvane._ir.AssemblyError
inline PyObject* assembly_error() { return IR_CLASS("AssemblyError"); }

}  // namespace pb
}  // namespace ir
