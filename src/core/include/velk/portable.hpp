// velk/portable.hpp — the one place for what differs between interpreters,
// compilers, operating systems and processors.  Everything else in the
// package is written against these names; each has a plain standard fallback,
// so only speed, never behaviour, depends on the platform.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace velk {

// ---------------------------------------------------------------------------
// Compilers and processors

// True on a little-endian host.
constexpr bool host_little_endian() {
#if defined(__BYTE_ORDER__)
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
  return true;  // every target without the macro that the package builds for (x86-64, ARM64)
#endif
}

// An integer with its bytes in the opposite order.
template <class T>
inline T byteswap(T v) {
  static_assert(std::is_integral_v<T>, "byteswap of an integer");
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
#if defined(__GNUC__)
  if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
  else if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
  else if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
#else
  U r = 0;
  for (unsigned i = 0; i < sizeof(T); ++i, u >>= 8) r = static_cast<U>((r << 8) | (u & 0xFF));
  u = r;
#endif
  return static_cast<T>(u);
}

// a * b into `out`; false when the product does not fit T (out is then
// unspecified).
template <class T>
inline bool mul_fits(T a, T b, T* out) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "a signed product");
#if defined(__GNUC__)
  return !__builtin_mul_overflow(a, b, out);
#else
  constexpr T hi = std::numeric_limits<T>::max(), lo = std::numeric_limits<T>::min();
  if (a == 0 || b == 0) {
    *out = 0;
    return true;
  }
  bool fits = a > 0 ? (b > 0 ? a <= hi / b : b >= lo / a) : (b > 0 ? a >= lo / b : a != lo && b != lo && -a <= hi / -b);
  if (fits) *out = a * b;
  return fits;
#endif
}

// ---------------------------------------------------------------------------
// Interpreters

// What `name` resolves to through type t's MRO, without running descriptors
// (borrowed, or null; never raises).
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) { return _PyType_Lookup(t, name); }

// A statically allocated type object before PyType_Ready: every slot zero and
// the object header as PyVarObject_HEAD_INIT writes it for this interpreter
// (its reference count rules for static types differ between versions).
inline void init_static_type(PyTypeObject& t) {
  struct Head {
    PyVarObject ob_base;
  } head = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t = PyTypeObject{};
  t.ob_base = head.ob_base;
}

}  // namespace velk
