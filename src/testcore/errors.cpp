// The core's error paths for tests/test_core.py: C++ exceptions as they
// reach Python, and the bound on native recursion.
#include "testcore.hpp"

#include <new>
#include <stdexcept>

namespace testcore {
namespace {

using velk::Args;

// fail(kind): leaves the body with the C++ exception `kind` names.
py::object fail(Args& a) {
  std::string kind = velk::fstr(a[0]);
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "runtime_error") throw std::runtime_error("std::runtime_error from C++");
  if (kind == "cast") return py::int_(py::cast<long>(a[1]));
  if (kind == "int") throw 7;
  if (kind == "message") {
    std::string text = "bad value ";
    velk::append_fstr(text, a[1]);
    velk::raise(PyExc_ValueError, text);
  }
  return py::none();
}

// nest(n, callback=None): descends n levels, one velk::Nesting each, and
// calls callback() at the bottom; returns the depth reached.
long descend(long n, py::handle callback) {
  velk::Nesting level(" in nest");
  if (n == 0) {
    if (!callback.is_none()) velk::call(callback);
    return 0;
  }
  return 1 + descend(n - 1, callback);
}

py::object nest(Args& a) {
  long n = PyLong_AsLong(a[0].ptr());
  if (n == -1 && PyErr_Occurred()) velk::throw_error();
  return py::int_(descend(n, a[1]));
}

// deep(n): velk::check_depth at depth n, as a walk with its own stack asks.
py::object deep(Args& a) {
  Py_ssize_t n = PyLong_AsSsize_t(a[0].ptr());
  if (n == -1 && PyErr_Occurred()) velk::throw_error();
  velk::check_depth(static_cast<std::size_t>(n), " in deep");
  return py::none();
}

}  // namespace

void add_error_functions(velk::ModuleDef& def) {
  for (const velk::FunctionDef& f : {
           velk::FunctionDef{"fail", "kind, value=None", fail},
           velk::FunctionDef{"nest", "n, callback=None", nest},
           velk::FunctionDef{"deep", "n", deep},
       }) {
    def.functions.push_back(f);
    def.order.push_back(f.name);
  }
}

}  // namespace testcore
