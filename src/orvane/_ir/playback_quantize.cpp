// The quantized byte image of an envelope: every sample times the
// quantization factor, truncated toward zero to the configured integer type
// and clipped to its range, in one native pass over the array.
#include "playback.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ir {
namespace pb {
namespace {

using i128 = __int128;

// The quantization factor in the forms the loops need.
struct Factor {
  bool exact_int = false;  // a Python int that fits 64 bits
  std::int64_t i = 1;
  double d = 1.0;
};

// Products of integer samples are exact; beyond 128 bits they saturate.
inline i128 int_product(i128 x, std::int64_t q) {
  i128 r;
  if (__builtin_mul_overflow(x, static_cast<i128>(q), &r)) {
    bool negative = (x < 0) != (q < 0);
    return negative ? std::numeric_limits<i128>::min() : std::numeric_limits<i128>::max();
  }
  return r;
}

// A float truncated toward zero into D, clipped to D's range; NaN gives 0.
template <class D>
inline D from_double(double v) {
  constexpr double lower = static_cast<double>(std::numeric_limits<D>::min());
  if constexpr (sizeof(D) < 8) {
    // Every bound is exact in a double: clamp, then truncate.  Written as
    // selects that map onto the vector max/min instructions.
    constexpr double upper = static_cast<double>(std::numeric_limits<D>::max());
    double c = v == v ? v : 0.0;
    c = c > lower ? c : lower;
    c = c < upper ? c : upper;
    return static_cast<D>(c);
  } else {
    if (std::isnan(v)) return 0;
    // One past the maximum, exact in a double.
    constexpr double beyond = static_cast<double>(std::uint64_t{1} << (std::numeric_limits<D>::digits - 1)) * 2.0;
    if (v >= beyond) return std::numeric_limits<D>::max();
    if (v <= lower) return std::numeric_limits<D>::min();  // truncation cannot leave min
    return static_cast<D>(v);                               // in range: toward zero
  }
}

template <class D>
inline D from_int(i128 v) {
  if (v > static_cast<i128>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
  if (v < static_cast<i128>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
  return static_cast<D>(v);
}

template <class D>
inline D byteswap(D v) {
  using U = std::make_unsigned_t<D>;
  U u = static_cast<U>(v);
  if constexpr (sizeof(D) == 2) u = __builtin_bswap16(u);
  else if constexpr (sizeof(D) == 4) u = __builtin_bswap32(u);
  else if constexpr (sizeof(D) == 8) u = __builtin_bswap64(u);
  return static_cast<D>(u);
}

// One sample: the product in the arithmetic of the source's element type
// (float32 samples multiply in float32, as numpy does with a Python scalar).
template <class S, class D>
inline D quantize(S x, const Factor& f) {
  if constexpr (std::is_same_v<S, float>) {
    return from_double<D>(static_cast<double>(x * static_cast<float>(f.d)));
  } else if constexpr (std::is_floating_point_v<S>) {
    return from_double<D>(x * f.d);
  } else {
    if (f.exact_int) return from_int<D>(int_product(static_cast<i128>(x), f.i));
    return from_double<D>(static_cast<double>(x) * f.d);
  }
}

template <class S, class D, bool Swap>
inline void emit(const char* p, const Factor& f, char*& out) {
  S x;
  std::memcpy(&x, p, sizeof(S));
  D v = quantize<S, D>(x, f);
  if constexpr (Swap) v = byteswap(v);
  std::memcpy(out, &v, sizeof(D));
  out += sizeof(D);
}

// Walks the array in C order with its own strides.
template <class S, class D, bool Swap>
void walk(const py::array& a, const Factor& f, char* out) {
  const int nd = static_cast<int>(a.ndim());
  const char* base = static_cast<const char*>(a.data());
  if (nd == 0) return emit<S, D, Swap>(base, f, out);
  const py::ssize_t* shape = a.shape();
  const py::ssize_t* strides = a.strides();
  for (int k = 0; k < nd; ++k)
    if (shape[k] == 0) return;
  const py::ssize_t inner = shape[nd - 1], inner_stride = strides[nd - 1];
  std::vector<py::ssize_t> index(static_cast<size_t>(nd), 0);
  for (;;) {
    const char* row = base;
    for (int k = 0; k < nd - 1; ++k) row += index[k] * strides[k];
    for (py::ssize_t i = 0; i < inner; ++i) emit<S, D, Swap>(row + i * inner_stride, f, out);
    int k = nd - 2;
    while (k >= 0 && ++index[k] == shape[k]) index[k--] = 0;
    if (k < 0) return;
  }
}

template <class S, class D>
void run(const py::array& a, const Factor& factor, bool swap, char* out) {
  if (swap) return walk<S, D, true>(a, factor, out);
  constexpr int kAligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  const int flags = a.flags();
  if (!(flags & py::array::c_style) || !(flags & kAligned)) return walk<S, D, false>(a, factor, out);
  // The common case: aligned contiguous samples into native integers (the
  // image's buffer is aligned too).  Local copies, so that the loop vectorizes.
  const Factor f = factor;
  const py::ssize_t n = a.size();
  const S* __restrict src = static_cast<const S*>(a.data());
  D* __restrict dst = reinterpret_cast<D*>(out);
  py::ssize_t i = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same_v<S, double> && std::is_same_v<D, std::int16_t>) {
    // The default image (float64 samples, int16 words), four samples a step:
    // NaN to 0, clamp, truncate, pack.
    const __m128d q = _mm_set1_pd(f.d), lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
    auto clamp = [&](__m128d v) {
      v = _mm_mul_pd(v, q);
      v = _mm_and_pd(v, _mm_cmpeq_pd(v, v));
      return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, lo), hi));
    };
    for (; i + 4 <= n; i += 4) {
      __m128i four = _mm_unpacklo_epi64(clamp(_mm_loadu_pd(src + i)), clamp(_mm_loadu_pd(src + i + 2)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(four, four));
    }
  }
#endif
  for (; i < n; ++i) dst[i] = quantize<S, D>(src[i], f);
}

template <class S>
bool run_to(const py::array& a, const Factor& f, char kind, py::ssize_t size, bool swap, char* out) {
  if (kind == 'i') {
    switch (size) {
      case 1: run<S, std::int8_t>(a, f, swap, out); return true;
      case 2: run<S, std::int16_t>(a, f, swap, out); return true;
      case 4: run<S, std::int32_t>(a, f, swap, out); return true;
      case 8: run<S, std::int64_t>(a, f, swap, out); return true;
    }
  } else {
    switch (size) {
      case 1: run<S, std::uint8_t>(a, f, swap, out); return true;
      case 2: run<S, std::uint16_t>(a, f, swap, out); return true;
      case 4: run<S, std::uint32_t>(a, f, swap, out); return true;
      case 8: run<S, std::uint64_t>(a, f, swap, out); return true;
    }
  }
  return false;
}

bool native_order(char byteorder) {
  constexpr char host = (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? '<' : '>';
  return byteorder == '=' || byteorder == '|' || byteorder == host;
}

// Dispatches on the source element type; false when it is not one the loops
// read (float16, long double, complex, objects, foreign byte order).
bool convert(const py::array& a, const Factor& f, const py::dtype& target, char* out) {
  py::dtype src = a.dtype();
  if (!native_order(src.byteorder())) return false;
  const char tk = target.kind();
  const py::ssize_t ts = target.itemsize();
  const bool swap = !native_order(target.byteorder());
  switch (src.kind()) {
    case 'f':
      if (src.itemsize() == 8) return run_to<double>(a, f, tk, ts, swap, out);
      if (src.itemsize() == 4) return run_to<float>(a, f, tk, ts, swap, out);
      return false;
    case 'b':
      return src.itemsize() == 1 && run_to<std::uint8_t>(a, f, tk, ts, swap, out);
    case 'i':
      switch (src.itemsize()) {
        case 1: return run_to<std::int8_t>(a, f, tk, ts, swap, out);
        case 2: return run_to<std::int16_t>(a, f, tk, ts, swap, out);
        case 4: return run_to<std::int32_t>(a, f, tk, ts, swap, out);
        case 8: return run_to<std::int64_t>(a, f, tk, ts, swap, out);
      }
      return false;
    case 'u':
      switch (src.itemsize()) {
        case 1: return run_to<std::uint8_t>(a, f, tk, ts, swap, out);
        case 2: return run_to<std::uint16_t>(a, f, tk, ts, swap, out);
        case 4: return run_to<std::uint32_t>(a, f, tk, ts, swap, out);
        case 8: return run_to<std::uint64_t>(a, f, tk, ts, swap, out);
      }
      return false;
  }
  return false;
}

// The factor as the loops take it, or false for a kind they do not handle
// (numpy scalars, fractions, ...), which numpy then multiplies.
bool read_factor(py::handle quant, Factor& f) {
  PyObject* q = quant.ptr();
  if (PyFloat_CheckExact(q)) {
    f.d = PyFloat_AS_DOUBLE(q);
    return true;
  }
  if (!PyLong_CheckExact(q)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
  if (v == -1 && PyErr_Occurred()) velk::throw_error();
  if (overflow) return false;
  f.exact_int = true;
  f.i = v;
  f.d = static_cast<double>(v);
  return true;
}

py::bytes empty_image(py::ssize_t n, char** data) {
  PyObject* b = PyBytes_FromStringAndSize(nullptr, n);
  if (!b) velk::throw_error();
  *data = PyBytes_AS_STRING(b);
  return py::reinterpret_steal<py::bytes>(b);
}

}  // namespace

py::bytes quantized_image(py::handle envelope, py::handle quant, py::handle dtype_spec) {
  py::object np = py::reinterpret_borrow<py::object>(numpy());
  py::dtype target = py::reinterpret_steal<py::dtype>(
      velk::call(getattr(np, VELK_STR("dtype")), {dtype_spec}).release());
  py::array samples = py::reinterpret_borrow<py::array>(envelope);
  const char tk = target.kind();
  const bool integer_target = (tk == 'i' || tk == 'u');
  if (!integer_target) {
    // A float or other non-integer image: nothing can wrap, numpy's own cast.
    py::object product = mul(samples, quant);
    py::object cast = velk::call_method(product, VELK_STR("astype"), {target});
    return py::reinterpret_steal<py::bytes>(velk::call_method(cast, VELK_STR("tobytes")).release());
  }
  const py::ssize_t n = samples.size() * target.itemsize();
  Factor f;
  if (read_factor(quant, f)) {
    char* out;
    py::bytes image = empty_image(n, &out);
    if (convert(samples, f, target, out)) return image;
  }
  // Element types or factors the loops do not read: numpy forms the products,
  // the native pass clips and converts them.
  py::array product = py::reinterpret_steal<py::array>(
      velk::call(getattr(np, VELK_STR("asarray")), {mul(samples, quant)}).release());
  Factor one;
  one.exact_int = true;
  char* out;
  py::bytes image = empty_image(product.size() * target.itemsize(), &out);
  if (convert(product, one, target, out)) return image;
  py::array wide = py::reinterpret_steal<py::array>(
      velk::call_method(product, VELK_STR("astype"), {getattr(np, VELK_STR("float64"))}).release());
  if (convert(wide, one, target, out)) return image;
  velk::raise(PyExc_TypeError, "cannot quantize samples of type " + std::string(py::str(product.dtype())));
}

}  // namespace pb
}  // namespace ir
