// The helpers of velk/portable.hpp, each with its fast path and its standard
// fallback side by side, for tests/test_core.py to check against Python's
// exact arithmetic.  The fallbacks are what builds without GCC, Linux or x86
// run.
#include "testcore.hpp"

#include <velk/portable.hpp>

#include <cstdint>
#include <string>
#include <type_traits>

namespace testcore {
namespace {

using velk::Args;
using velk::fallback::int128;

long long to_ll(py::handle v) {
  long long r = PyLong_AsLongLong(v.ptr());
  if (r == -1 && PyErr_Occurred()) velk::throw_error();
  return r;
}

// A Python int in [-2**127, 2**127) as the fallback's 128-bit integer.
int128 to_i128(py::handle v) {
  unsigned long long lo = PyLong_AsUnsignedLongLongMask(v.ptr());
  if (lo == static_cast<unsigned long long>(-1) && PyErr_Occurred()) velk::throw_error();
  py::object high = velk::steal(PyNumber_Rshift(v.ptr(), py::int_(64).ptr()));
  return (int128(to_ll(high)) << 64) | int128(lo);
}

py::object from_i128(int128 v) {
  py::object hi = velk::steal(PyLong_FromLongLong(static_cast<long long>(v >> 64)));
  py::object lo = velk::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  py::object shifted = velk::steal(PyNumber_Lshift(hi.ptr(), py::int_(64).ptr()));
  return velk::steal(PyNumber_Add(shifted.ptr(), lo.ptr()));
}

// int128_ops(a, b, k): the fallback's a+b, a-b, a*b, -a, a&b, a|b, ~a, a<<k,
// a>>k, a<b, a<=b, a==b, and the low word of a as a signed 64-bit value
// widened again.
py::object int128_ops(Args& a) {
  const int128 x = to_i128(a[0]), y = to_i128(a[1]);
  const int k = static_cast<int>(to_ll(a[2]));
  return py::make_tuple(from_i128(x + y), from_i128(x - y), from_i128(x * y), from_i128(-x),
                        from_i128(x & y), from_i128(x | y), from_i128(~x), from_i128(x << k),
                        from_i128(x >> k), py::bool_(x < y), py::bool_(x <= y), py::bool_(x == y),
                        from_i128(int128(static_cast<long long>(x))));
}

template <class T>
T narrow(py::handle v) {
  // The test gives values within T's range.
  if (std::is_signed<T>::value) return static_cast<T>(to_ll(v));
  unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) velk::throw_error();
  return static_cast<T>(u);
}

template <class T>
py::object widen(T v) {
  if (std::is_signed<T>::value) return velk::steal(PyLong_FromLongLong(static_cast<long long>(v)));
  return velk::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
}

template <class T>
py::object overflow_as(bool mul, py::handle pa, py::handle pb) {
  const T x = narrow<T>(pa), y = narrow<T>(pb);
  T fast, slow;
  bool fast_over = mul ? velk::mul_overflow(x, y, &fast) : velk::add_overflow(x, y, &fast);
  bool slow_over = mul ? velk::fallback::mul_overflow(x, y, &slow) : velk::fallback::add_overflow(x, y, &slow);
  return py::make_tuple(py::bool_(fast_over), widen(fast), py::bool_(slow_over), widen(slow));
}

// overflow(op, bits, signed, a, b): (overflowed, wrapped result) of a op b in
// that integer type, from the fast path and from the fallback.
py::object overflow(Args& a) {
  const bool mul = std::string(py::str(a[0])) == "*";
  const long bits = static_cast<long>(to_ll(a[1]));
  const bool is_signed = velk::truthy(a[2]);
  switch (bits * (is_signed ? -1 : 1)) {
    case -8: return overflow_as<std::int8_t>(mul, a[3], a[4]);
    case -16: return overflow_as<std::int16_t>(mul, a[3], a[4]);
    case -32: return overflow_as<std::int32_t>(mul, a[3], a[4]);
    case -64: return overflow_as<std::int64_t>(mul, a[3], a[4]);
    case 8: return overflow_as<std::uint8_t>(mul, a[3], a[4]);
    case 16: return overflow_as<std::uint16_t>(mul, a[3], a[4]);
    case 32: return overflow_as<std::uint32_t>(mul, a[3], a[4]);
    case 64: return overflow_as<std::uint64_t>(mul, a[3], a[4]);
  }
  velk::raise(PyExc_ValueError, "no such integer type");
}

template <class T>
py::object swapped_as(py::handle v) {
  const T x = narrow<T>(v);
  return py::make_tuple(widen(velk::byteswap(x)), widen(velk::fallback::byteswap(x)));
}

// byteswap(bits, value): the unsigned value with its bytes reversed, fast
// path and fallback.
py::object byteswap(Args& a) {
  switch (to_ll(a[0])) {
    case 16: return swapped_as<std::uint16_t>(a[1]);
    case 32: return swapped_as<std::uint32_t>(a[1]);
    case 64: return swapped_as<std::uint64_t>(a[1]);
  }
  velk::raise(PyExc_ValueError, "no such integer type");
}

py::object little_endian(Args&) {
  return py::make_tuple(py::bool_(velk::host_little_endian()),
                        py::bool_(velk::fallback::host_little_endian()));
}

// item_order(format, itemsize, code, size): velk::item_order of a buffer
// with that format (None: none given) and item size, as "native", "swapped"
// or "other".
py::object item_order(Args& a) {
  std::string format, code = py::str(a[2]);
  if (!a[0].is_none()) format = py::str(a[0]);
  if (code.size() != 1) velk::raise(PyExc_ValueError, "code is one character");
  switch (velk::item_order(a[0].is_none() ? nullptr : format.c_str(), to_ll(a[1]), code[0], to_ll(a[3]))) {
    case velk::ItemOrder::kNative: return py::str("native");
    case velk::ItemOrder::kSwapped: return py::str("swapped");
    case velk::ItemOrder::kOther: break;
  }
  return py::str("other");
}

bool fallback_asked(py::handle which) {
  const std::string w = py::str(which);
  if (w != "fast" && w != "fallback") velk::raise(PyExc_ValueError, "which is 'fast' or 'fallback'");
  return w == "fallback";
}

// type_lookup(type, name, which): (True, value) for what name resolves to
// along type's MRO without descriptors, (False, None) when nothing does.
py::object type_lookup(Args& a) {
  if (!PyType_Check(a[0].ptr()) || !PyUnicode_Check(a[1].ptr())) velk::raise(PyExc_TypeError, "a type and a str");
  auto* t = reinterpret_cast<PyTypeObject*>(a[0].ptr());
  PyObject* found = fallback_asked(a[2]) ? velk::fallback::type_lookup(t, a[1].ptr())
                                         : velk::type_lookup(t, a[1].ptr());
  if (!found) return py::make_tuple(false, py::none());
  return py::make_tuple(true, py::reinterpret_borrow<py::object>(found));
}

// optional_attr(obj, name, which): (True, obj.name), or (False, None) when
// obj has no such attribute; any other error propagates.
py::object optional_attr(Args& a) {
  if (!PyUnicode_Check(a[1].ptr())) velk::raise(PyExc_TypeError, "name is a str");
  PyObject* value = nullptr;
  const int r = fallback_asked(a[2]) ? velk::fallback::get_optional_attr(a[0].ptr(), a[1].ptr(), &value)
                                     : velk::get_optional_attr(a[0].ptr(), a[1].ptr(), &value);
  if (r < 0) velk::throw_error();
  if (r == 0) return py::make_tuple(false, py::none());
  return py::make_tuple(true, velk::steal(value));
}

}  // namespace

void add_portable_functions(velk::ModuleDef& def) {
  for (const velk::FunctionDef& f : {
           velk::FunctionDef{"int128_ops", "a, b, k", int128_ops},
           velk::FunctionDef{"overflow", "op, bits, signed, a, b", overflow},
           velk::FunctionDef{"byteswap", "bits, value", byteswap},
           velk::FunctionDef{"little_endian", "", little_endian},
           velk::FunctionDef{"item_order", "format, itemsize, code, size", item_order},
           velk::FunctionDef{"type_lookup", "type, name, which", type_lookup},
           velk::FunctionDef{"optional_attr", "obj, name, which", optional_attr},
       }) {
    def.functions.push_back(f);
    def.order.push_back(f.name);
  }
}

}  // namespace testcore
