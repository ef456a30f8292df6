// Errors that leave native code: C++ exceptions turned into Python errors,
// and the bound on native recursion.
#include <velk/core.hpp>
#include <velk/portable.hpp>

#include <new>
#include <string>

namespace velk {

void set_error_from_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::cast_error&) {
    // A conversion the package's own code should have checked first: its
    // text names C++ types.
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "velkdriver: a value of an unexpected type reached native code");
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    // The binding library reports a failed object creation this way, with
    // the interpreter's error (a MemoryError) already set: that one stands.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "velkdriver: a native operation failed");
  }
}

namespace {

thread_local long t_levels = 0;  // Nesting levels open on this thread

[[noreturn]] void recursion_error(const char* where) {
  raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + where);
}

}  // namespace

Nesting::Nesting(const char* where) {
  if (t_levels >= Py_GetRecursionLimit() || stack_low()) recursion_error(where);
  if (Py_EnterRecursiveCall(where)) throw_error();
  ++t_levels;
}

Nesting::~Nesting() {
  --t_levels;
  Py_LeaveRecursiveCall();
}

bool refuse_entry() noexcept {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
  return true;
}

void check_depth(std::size_t depth, const char* where) {
  if (depth >= static_cast<std::size_t>(Py_GetRecursionLimit())) recursion_error(where);
}

}  // namespace velk
