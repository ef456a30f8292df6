// Internal interface of velkdriver.orvane._simulator: the tables of its three
// parts (front end, simulated core, timeline) and what their bodies share.
#pragma once

#include <velk/core.hpp>
#include <velk/module.hpp>
#include <velk/portable.hpp>

#include <initializer_list>
#include <vector>

namespace sim {

using velk::Args;
using velk::ClassDef;
using velk::borrow;
using velk::getattr;
using velk::setattr;
using velk::steal;

inline py::object new_int(long long v) { return velk::int_from(v); }

// What the module built.
velk::Registry& registry();
// A class of the module as built, looked up once per call site.
#define SIM_CLASS(name) VELK_CLASS(::sim::registry(), name)

void add_front_classes(std::vector<ClassDef>& out);
void add_core_classes(std::vector<ClassDef>& out);
void add_timeline_classes(std::vector<ClassDef>& out, std::vector<velk::FunctionDef>& functions);

// A module-level name as bound now: the imported IR classes and numpy are
// read at the moment of use, as a module body's globals are.  Held: code that
// runs while it is in use may rebind the name.
py::object global(PyObject* name);

// A trigger spacing or count: an int stays as it is, any other number goes
// through int(); anything else is refused with the typed-parameter TypeError
// naming `name`.
py::object trigger_int(py::handle value, const char* name);

// Resolves obj.<name> through the attribute protocol.  True when it is the
// module's own body `body` bound to obj, so the caller may run that body's
// work directly; otherwise `bound` holds what to call.  The instance dict is
// looked up once, as the interpreter's lookup does: a key of another type
// with the name's hash runs its own __eq__ there, once.
bool runs_own(py::handle obj, PyObject* name, velk::Body body, py::object& bound);


// list.append(value): natively for an exact list, else through the method.
void append(py::handle list, py::handle value);

// Native loops give the interpreter a chance to run its signal handlers
// (Ctrl-C) this often.
constexpr unsigned kSignalCheckEvery = 4096;
inline void check_signals(unsigned long long step) {
  if ((step % kSignalCheckEvery) == kSignalCheckEvery - 1 && PyErr_CheckSignals() < 0)
    velk::throw_error();
}

// The value of an exact int that fits 64 bits.
inline bool small_int(PyObject* o, long long& v) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  v = PyLong_AsLongLongAndOverflow(o, &overflow);
  return !overflow && !(v == -1 && PyErr_Occurred());
}

// a + b * k in 64 bits; false when it does not fit.
inline bool add_mul(long long a, long long b, long long k, long long& out) {
  long long prod;
  return !velk::mul_overflow(b, k, &prod) && !velk::add_overflow(a, prod, &out);
}

// a <op> b through the comparison protocol; exact ints compared natively.
bool compare(PyObject* a, PyObject* b, int op);

}  // namespace sim
