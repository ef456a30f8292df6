// Internal interface of velkdriver.orvane._translate: the module's registry,
// the IR module's classes as built, the helpers the parts share, and the
// tables of the three parts (list helpers, program generation, translators).
#pragma once

#include <velk/constants.hpp>
#include <velk/core.hpp>
#include <velk/family.hpp>
#include <velk/module.hpp>

#include <vector>

namespace tr {

using velk::Args;
using velk::ClassDef;
using velk::FunctionDef;

velk::Registry& registry();
// The IR module's registry; the module imports the IR module before it
// assembles itself.
const velk::Registry& ir_registry();
// A class of the IR module as built, looked up once per call site.
#define IR_CLASS(name) VELK_CLASS(::tr::ir_registry(), name)
// A name of this module as bound now: the IR classes the module imports and
// its own functions are read at each call, as the module's body reads its
// globals, so a rebound name is honoured.
inline py::object global(PyObject* name) { return velk::borrow(registry().global(name)); }

// Compile-parameter defaults the translator reads where an IR has no kernel,
// and the envelope memory's address unit.
constexpr double kDaSrate = velk::instrument::kDaRate;      // DA samples per second
constexpr double kBaseClock = velk::instrument::kBaseClock;  // seconds per base-clock cycle
constexpr long kEnvelopeBlock = velk::instrument::kBlock;    // envelope addresses are multiples of this many samples

// ---------------------------------------------------------------------------
// List helpers (unfold.cpp)

// count_nops, ir_calculate_time and unfold_ir.
void add_list_functions(std::vector<FunctionDef>& out);
// unfold_ir on a list already known to be a list.
py::list unfold(PyObject* ir_list);
// The body of unfold_ir, to recognise it when program generation looks the
// function up among the module's globals.
py::object unfold_ir_body(Args& a);

// ---------------------------------------------------------------------------
// Program generation (program.cpp)

// NormalTranslator.get_longest_len and .gen_program.
void add_program_members(ClassDef& normal);

// ---------------------------------------------------------------------------
// Translators (translators.cpp)

ClassDef normal_translator_def();
ClassDef ddr_translator_def();

// ---------------------------------------------------------------------------
// Shared

// Calls `f(item)` for each item of any iterable; a list is read by position,
// its length read again at every step and each item held while `f` runs
// (user code may change the list meanwhile), as a for statement reads it.
template <class F>
void for_each(py::handle iterable, F&& f) {
  PyObject* seq = iterable.ptr();
  if (PyList_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
      f(item);
    }
    return;
  }
  py::object it = velk::steal(PyObject_GetIter(seq));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object item = velk::steal(raw);
    f(item);
  }
  if (PyErr_Occurred()) velk::throw_error();
}

}  // namespace tr
