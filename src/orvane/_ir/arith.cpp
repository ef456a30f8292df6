// Operand arithmetic of the IR bodies (arith.hpp).
#include "arith.hpp"

#include <velk/portable.hpp>

#include <charconv>
#include <cmath>

namespace ir {

using velk::getattr;
using velk::steal;

namespace {

// Native ints stay within +-2^62, so a sum or difference of two cannot
// overflow a long long; results beyond it go through the protocol.
constexpr long long kIntLimit = (1LL << 62) - 1;
// Ints a double holds exactly: true division and comparisons with floats
// are one native step within this range.
constexpr long long kExact = 1LL << 53;

// Both bounds are ±(2^62−1), so a sum or difference of two values that pass stays within ±(2^63−2)
// and cannot overflow before it is tested.
bool in_range(long long v) { return v <= kIntLimit && v >= -kIntLimit; }
bool exact_double(long long v) { return v <= kExact && v >= -kExact; }
// Called only where both operands are native, so anything that is not an int is a float.
double as_double(const Num& a) {
  return a.kind() == Num::kInt ? static_cast<double>(a.int_value()) : a.float_value();
}
bool both_int(const Num& a, const Num& b) { return a.kind() == Num::kInt && b.kind() == Num::kInt; }
bool both_native(const Num& a, const Num& b) { return a.native() && b.native(); }

// The result goes back through Num::of, so an exact int within range becomes native again.
Num protocol(binaryfunc op, const Num& a, const Num& b) {
  return Num::of(steal(op(a.object().ptr(), b.object().ptr())));
}

// A double that holds the value exactly: a float, or an int within 2^53.
bool exactly_double(const Num& a) {
  return a.kind() == Num::kFloat || (a.kind() == Num::kInt && exact_double(a.int_value()));
}

// Only Py_LT, Py_LE and Py_EQ are handled, and any other op reads as equality; the three wrappers
// below pass only these.
template <class T>
bool compare_as(T x, T y, int op) {
  return op == Py_LT ? x < y : op == Py_LE ? x <= y : x == y;
}

// The interpreter compares an int with a float exactly; natively while the
// int converts exactly, else through the protocol.
bool compare(const Num& a, const Num& b, int op) {
  if (both_int(a, b)) return compare_as(a.int_value(), b.int_value(), op);
  // Example: int 3 against float 2.5 compares as 3.0 < 2.5 natively, but int 2^60 is beyond 2^53
  // and goes to the interpreter's exact comparison.
  if (exactly_double(a) && exactly_double(b)) return compare_as(as_double(a), as_double(b), op);
  int r = PyObject_RichCompareBool(a.object().ptr(), b.object().ptr(), op);
  if (r < 0) velk::throw_error();
  return r != 0;
}

}  // namespace

// Only exact floats and exact ints within ±(2^62−1) become native; bools, other int or float
// subclasses and larger ints are kept as objects, so arithmetic on them runs through the number
// protocol.
Num Num::of(py::handle v) {
  PyObject* o = v.ptr();
  if (PyFloat_CheckExact(o)) return real(PyFloat_AS_DOUBLE(o));
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow && in_range(x)) return integer(x);
  }
  Num n;
  n.kind_ = kObject;
  n.o_ = py::reinterpret_borrow<py::object>(v);
  return n;
}

// Native kinds build a new Python object on each call; kObject hands back the held reference.
py::object Num::object() const {
  switch (kind_) {
    case kInt:
      return steal(PyLong_FromLongLong(i_));
    case kFloat:
      return steal(PyFloat_FromDouble(f_));
    default:
      return o_;
  }
}

// Example: (2^62−1) + 1 leaves the range and falls through to PyNumber_Add, which gives a Python
// int kept as kObject. An int with a float adds as doubles, the same as the interpreter does.
Num add(const Num& a, const Num& b) {
  if (both_int(a, b)) {
    long long r = a.int_value() + b.int_value();
    if (in_range(r)) return Num::integer(r);
  } else if (both_native(a, b)) {
    return Num::real(as_double(a) + as_double(b));
  }
  return protocol(PyNumber_Add, a, b);
}

Num sub(const Num& a, const Num& b) {
  if (both_int(a, b)) {
    long long r = a.int_value() - b.int_value();
    if (in_range(r)) return Num::integer(r);
  } else if (both_native(a, b)) {
    return Num::real(as_double(a) - as_double(b));
  }
  return protocol(PyNumber_Subtract, a, b);
}

Num mul(const Num& a, const Num& b) {
  if (both_int(a, b)) {
    long long r;
    // mul_overflow guards the long long product itself, and in_range then keeps the result within
    // the native bound.
    if (!velk::mul_overflow(a.int_value(), b.int_value(), &r) && in_range(r)) return Num::integer(r);
  } else if (both_native(a, b)) {
    return Num::real(as_double(a) * as_double(b));
  }
  return protocol(PyNumber_Multiply, a, b);
}

Num truediv(const Num& a, const Num& b) {
  // A zero divisor is left to the protocol for its ZeroDivisionError.
  if (both_int(a, b)) {
    // Two ints within 2^53 convert exactly, so one double division gives the correctly rounded
    // quotient that int / int gives; larger ints go to the protocol.
    if (b.int_value() != 0 && exact_double(a.int_value()) && exact_double(b.int_value()))
      return Num::real(static_cast<double>(a.int_value()) / static_cast<double>(b.int_value()));
  } else if (both_native(a, b) && as_double(b) != 0.0) {
    return Num::real(as_double(a) / as_double(b));
  }
  return protocol(PyNumber_TrueDivide, a, b);
}

Num floordiv(const Num& a, const Num& b) {
  if (both_int(a, b) && b.int_value() != 0) {
    const long long x = a.int_value(), y = b.int_value();
    long long q = x / y;
    // C++ truncates toward zero and Python floors: for −7 // 2, q is −3 with remainder −1 and the
    // signs differ, so q becomes −4. |q| never exceeds |x|, so no range test is needed.
    if (x % y != 0 && ((x < 0) != (y < 0))) --q;
    return Num::integer(q);
  }
  return protocol(PyNumber_FloorDivide, a, b);
}

Num bit_or(const Num& a, const Num& b) {
  // Needs no range test: the OR of two values within ±(2^62−1) stays within it, because a negative
  // operand only gains bits and two non-negatives stay below 2^62.
  if (both_int(a, b)) return Num::integer(a.int_value() | b.int_value());
  return protocol(PyNumber_Or, a, b);
}

Num lshift(const Num& a, const Num& b) {
  // Negative counts go to the protocol for its ValueError. bound keeps x·2^n within the limit: for
  // n = 60 the bound is 3, and 3·2^60 < 2^62. The shift is written as a multiplication so a
  // negative x is never shifted left.
  if (both_int(a, b) && b.int_value() >= 0 && b.int_value() < 62) {
    const long long x = a.int_value(), n = b.int_value();
    const long long bound = kIntLimit >> n;
    if (x <= bound && x >= -bound) return Num::integer(x * (1LL << n));
  }
  return protocol(PyNumber_Lshift, a, b);
}

Num round_even(const Num& a) {
  if (a.kind() == Num::kInt) return a;
  if (a.kind() == Num::kFloat && std::isfinite(a.float_value())) {
    // float.__round__() without digits.
    const double x = a.float_value();
    double r = std::round(x);
    // Ties go to even: 2.5 rounds to 3, is 0.5 away, and becomes 2·round(1.25) = 2; −3.5 becomes
    // 2·round(−1.75) = −4.
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    // Within half the limit the cast to long long is exact; larger finite values become a Python
    // int.
    if (std::fabs(r) <= static_cast<double>(kIntLimit / 2)) return Num::integer(static_cast<long long>(r));
    return Num::of(steal(PyLong_FromDouble(r)));
  }
  return Num::of(velk::round_half_even(a.object()));
}

Num to_int(const Num& a) {
  if (a.kind() == Num::kInt) return a;
  if (a.kind() == Num::kFloat && std::isfinite(a.float_value())) {
    // Truncates toward zero as int() does: −2.7 gives −2.
    const double t = std::trunc(a.float_value());
    if (std::fabs(t) <= static_cast<double>(kIntLimit / 2)) return Num::integer(static_cast<long long>(t));
    return Num::of(steal(PyLong_FromDouble(t)));
  }
  return Num::of(velk::to_int(a.object()));
}

Num to_float(const Num& a) {
  if (a.kind() == Num::kFloat) return a;
  // Ints beyond 2^53 round to the nearest double.
  if (a.kind() == Num::kInt) return Num::real(static_cast<double>(a.int_value()));
  return Num::real(velk::to_double(a.object()));
}

py::object ceil(const Num& a) {
  if (a.kind() == Num::kFloat) return steal(PyLong_FromDouble(std::ceil(a.float_value())));
  // math.ceil is looked up once and kept for the life of the process; ints and objects go through
  // it.
  static PyObject* const math_ceil = [] {
    PyObject* math = PyImport_ImportModule("math");
    if (!math) velk::throw_error();
    PyObject* f = PyObject_GetAttrString(math, "ceil");
    Py_DECREF(math);
    if (!f) velk::throw_error();
    return f;
  }();
  return velk::call(math_ceil, {a.object()});
}

bool less(const Num& a, const Num& b) { return compare(a, b, Py_LT); }
bool less_equal(const Num& a, const Num& b) { return compare(a, b, Py_LE); }
bool equal(const Num& a, const Num& b) { return compare(a, b, Py_EQ); }

void append(std::string& out, const Num& a) {
  switch (a.kind()) {
    case Num::kInt: {
      // 24 bytes hold the 19 digits and sign of any long long.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, a.int_value());
      out.append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case Num::kFloat: {
      // repr(float), which is what f"{x}" writes for a float.
      char* s = PyOS_double_to_string(a.float_value(), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (!s) velk::throw_error();
      out.append(s);
      PyMem_Free(s);
      return;
    }
    default:
      velk::append_fstr(out, a.object());
  }
}

void append_binary(std::string& out, const Num& a, int width, PyObject* spec) {
  if (a.kind() == Num::kInt && a.int_value() >= 0) {
    const unsigned long long v = static_cast<unsigned long long>(a.int_value());
    int digits = 1;
    while (digits < 64 && (v >> digits)) ++digits;
    for (int i = digits; i < width; ++i) out += '0';
    for (int i = digits - 1; i >= 0; --i) out += static_cast<char>('0' + ((v >> i) & 1));
    return;
  }
  // Negative ints and non-ints are written by format() with spec.
  velk::append_fstr(out, steal(PyObject_Format(a.object().ptr(), spec)));
}

void append_hex(std::string& out, const Num& a) {
  if (a.kind() == Num::kInt && a.int_value() >= 0) {
    char buf[24];
    // to_chars writes lowercase digits, so 255 gives "0xff". Negatives and objects go through
    // PyNumber_ToBase.
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(a.int_value()), 16);
    out += "0x";
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  velk::append_fstr(out, steal(PyNumber_ToBase(a.object().ptr(), 16)));
}

// ORs 1 << n for each item. With readout, items outside 0..7 are skipped: [0, 3, 9] gives 0b1001 =
// 9. The caller's item keeps the current element alive while take() runs, and still holds it if
// take() raises.
Num channel_mask(py::handle items, bool readout, py::object& item) {
  Num mask = Num::integer(0);
  auto take = [&](py::handle item) {
    const Num n = Num::of(item);
    if (readout) {
      // 0 <= n and n < 8, in the interpreter's order (reflected first).
      if (!less_equal(Num::integer(0), n)) return;
      if (!less(n, Num::integer(8))) return;
    }
    mask = bit_or(mask, lshift(Num::integer(1), n));
  };
  if (PyList_CheckExact(items.ptr())) {
    // A list's own iteration: the size is looked at again before each item.
    // The item before is let go only once the next is held.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      item = velk::borrow(PyList_GET_ITEM(items.ptr(), i));
      take(item);
    }
    return mask;
  }
  py::object it = steal(PyObject_GetIter(items.ptr()));
  // A null return means either the end or an error; PyErr_Occurred tells which after the loop.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    item = steal(raw);
    take(item);
  }
  if (PyErr_Occurred()) velk::throw_error();
  return mask;
}

py::object compile_param(py::handle self, PyObject* key, py::handle default_value) {
  // Reads self.kernel.compile_params and looks up key there through map_get, with default_value
  // given as the default.
  py::object kernel = getattr(self, VELK_STR("kernel"));
  return map_get(getattr(kernel, VELK_STR("compile_params")), key, default_value);
}

}  // namespace ir
