// The envelope sample conversion (see velk/quantize.hpp).
//
// One loop per pair of source and target element types, written as plain
// arithmetic with selects so that the compiler vectorises it (products,
// clamps, truncation and narrowing map onto the processor's vector
// instructions; no intrinsics here).  The default image, float64 samples
// into int16, first takes velk::scale_to_int16 (velk/portable.hpp), the same
// rule in vector instructions where the processor has them.  Aligned,
// contiguous samples are read in place; any other layout (strided, reversed,
// Fortran order, unaligned, a non-native target byte order) goes through the
// same loop a chunk at a time, the samples gathered into an aligned buffer
// first.
#include <velk/portable.hpp>
#include <velk/quantize.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace velk {
namespace {

// A bool sample: its byte read as a byte, true whenever it is not 0 (numpy
// itself treats any non-zero byte as True).
struct BoolByte {
  unsigned char b;
};

// The factor in the forms the loops need.
struct Factor {
  bool exact_int = false;  // a Python int that fits 64 bits: integer products are exact
  std::int64_t i = 1;
  double d = 1.0;
  bool negative = false;
  std::uint64_t magnitude = 1;
  std::uint64_t most = std::numeric_limits<std::uint64_t>::max();  // largest sample magnitude whose product fits 64 bits
};

Factor int_factor(std::int64_t q) {
  Factor f;
  f.exact_int = true;
  f.i = q;
  f.d = static_cast<double>(q);
  f.negative = q < 0;
  f.magnitude = q < 0 ? 0 - static_cast<std::uint64_t>(q) : static_cast<std::uint64_t>(q);
  if (f.magnitude) f.most = std::numeric_limits<std::uint64_t>::max() / f.magnitude;
  return f;
}

// ---------------------------------------------------------------------------
// One product into the target type

// A double truncated toward zero into D, clipped to D's range; NaN gives 0.
template <class D>
inline D from_double(double v) {
  constexpr double lower = static_cast<double>(std::numeric_limits<D>::min());
  if constexpr (sizeof(D) <= 4) {
    // Both bounds are exact in a double: clamp, then truncate.
    constexpr double upper = static_cast<double>(std::numeric_limits<D>::max());
    double c = v == v ? v : 0.0;
    c = c > lower ? c : lower;
    c = c < upper ? c : upper;
    if constexpr (sizeof(D) < 4 || std::is_signed_v<D>) return static_cast<D>(static_cast<std::int32_t>(c));
    else return static_cast<D>(static_cast<std::int64_t>(c));
  } else {
    if (v != v) return 0;
    // One past the maximum, exact in a double.
    constexpr double beyond = static_cast<double>(std::uint64_t{1} << (std::numeric_limits<D>::digits - 1)) * 2.0;
    if (v >= beyond) return std::numeric_limits<D>::max();
    if (v <= lower) return std::numeric_limits<D>::min();  // truncation cannot leave the minimum
    return static_cast<D>(v);                               // in range: toward zero
  }
}

// A float32 product into a narrow D: its bounds are exact in a float, so the
// clamp stays in single precision (and vectorises at full width).
template <class D>
inline D from_float(float v) {
  if constexpr (sizeof(D) <= 2) {
    constexpr float lower = static_cast<float>(std::numeric_limits<D>::min());
    constexpr float upper = static_cast<float>(std::numeric_limits<D>::max());
    float c = v == v ? v : 0.0f;
    c = c > lower ? c : lower;
    c = c < upper ? c : upper;
    return static_cast<D>(static_cast<std::int32_t>(c));
  } else {
    return from_double<D>(static_cast<double>(v));
  }
}

// (sign, magnitude) * factor, exactly, clipped into D.
template <class D>
inline D from_product(bool negative, std::uint64_t magnitude, const Factor& f) {
  if (magnitude == 0 || f.magnitude == 0) return 0;
  const bool over = magnitude > f.most;
  const std::uint64_t m = over ? 0 : magnitude * f.magnitude;
  if (negative != f.negative) {
    if constexpr (std::is_unsigned_v<D>) {
      return 0;
    } else {
      constexpr std::uint64_t limit = static_cast<std::uint64_t>(-(std::numeric_limits<D>::min() + 1)) + 1;
      if (over || m >= limit) return std::numeric_limits<D>::min();
      return static_cast<D>(-static_cast<std::int64_t>(m));
    }
  }
  constexpr std::uint64_t top = static_cast<std::uint64_t>(std::numeric_limits<D>::max());
  if (over || m > top) return std::numeric_limits<D>::max();
  return static_cast<D>(m);
}

template <class S, class D>
inline D quantize_one(S x, const Factor& f) {
  if constexpr (std::is_same_v<S, BoolByte>) {
    const bool on = x.b != 0;
    if (f.exact_int) return from_product<D>(false, on, f);
    return from_double<D>(on ? f.d : 0.0);
  } else if constexpr (std::is_same_v<S, float>) {
    return from_float<D>(x * static_cast<float>(f.d));  // numpy scales float32 in float32
  } else if constexpr (std::is_floating_point_v<S>) {
    return from_double<D>(x * f.d);
  } else {
    if (!f.exact_int) return from_double<D>(static_cast<double>(x) * f.d);
    if constexpr (std::is_signed_v<S>) {
      const bool negative = x < 0;
      const std::uint64_t magnitude =
          negative ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(x)) : static_cast<std::uint64_t>(x);
      return from_product<D>(negative, magnitude, f);
    } else {
      return from_product<D>(false, static_cast<std::uint64_t>(x), f);
    }
  }
}

// The loop over contiguous, aligned samples into contiguous, aligned
// targets.  The common case (float64 or float32 samples, an integer factor
// read as a double, int16 targets) has no branch the vectoriser cannot turn
// into selects; float64 into int16 converts its whole vector steps with
// scale_to_int16 and only the last few samples here.
template <class S, class D>
void convert_run(const S* src, D* dst, Py_ssize_t n, const Factor& f) {
  if constexpr (std::is_floating_point_v<S>) {
    const Factor g = f;  // a local copy: no store through dst can change it
    Py_ssize_t i = 0;
    if constexpr (std::is_same_v<S, double> && std::is_same_v<D, std::int16_t>)
      i = static_cast<Py_ssize_t>(scale_to_int16(src, dst, static_cast<std::size_t>(n), g.d));
    for (; i < n; ++i) dst[i] = quantize_one<S, D>(src[i], g);
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = quantize_one<S, D>(src[i], f);
  }
}

// ---------------------------------------------------------------------------
// Layouts

constexpr Py_ssize_t kChunk = 512;

// Converts a chunk of gathered samples and stores it at out (which may be
// unaligned, or need the target's bytes swapped).
template <class S, class D>
void store_chunk(const S* src, Py_ssize_t n, const Factor& f, bool swap, char*& out) {
  D buf[kChunk];
  convert_run<S, D>(src, buf, n, f);
  if (swap)
    for (Py_ssize_t i = 0; i < n; ++i) buf[i] = byteswap(buf[i]);
  std::memcpy(out, buf, static_cast<std::size_t>(n) * sizeof(D));
  out += n * static_cast<Py_ssize_t>(sizeof(D));
}

template <class S>
bool aligned_for(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % alignof(S) == 0;
}

// Walks the array in C order with its own strides, a chunk at a time.
template <class S, class D>
void convert_strided(const py::array& a, const Factor& f, bool swap, char* out) {
  const int nd = static_cast<int>(a.ndim());
  const char* base = static_cast<const char*>(a.data());
  S buf[kChunk];
  Py_ssize_t filled = 0;
  auto take = [&](const char* p) {
    std::memcpy(&buf[filled], p, sizeof(S));
    if (++filled == kChunk) {
      store_chunk<S, D>(buf, filled, f, swap, out);
      filled = 0;
    }
  };
  if (nd == 0) {
    take(base);
  } else {
    const py::ssize_t* shape = a.shape();
    const py::ssize_t* strides = a.strides();
    bool empty = false;
    for (int k = 0; k < nd; ++k) empty = empty || shape[k] == 0;
    if (!empty) {
      const py::ssize_t inner = shape[nd - 1], inner_stride = strides[nd - 1];
      std::vector<py::ssize_t> index(static_cast<std::size_t>(nd), 0);
      for (;;) {
        const char* row = base;
        for (int k = 0; k < nd - 1; ++k) row += index[k] * strides[k];
        for (py::ssize_t i = 0; i < inner; ++i) take(row + i * inner_stride);
        int k = nd - 2;
        while (k >= 0 && ++index[k] == shape[k]) index[k--] = 0;
        if (k < 0) break;
      }
    }
  }
  if (filled) store_chunk<S, D>(buf, filled, f, swap, out);
}

template <class S, class D>
void convert(const py::array& a, const Factor& f, bool swap, char* out) {
  constexpr int kAligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  const bool contiguous = (a.flags() & py::array::c_style) && (a.flags() & kAligned) && aligned_for<S>(a.data());
  if (contiguous && !swap && aligned_for<D>(out)) {
    convert_run<S, D>(static_cast<const S*>(a.data()), reinterpret_cast<D*>(out), a.size(), f);
    return;
  }
  convert_strided<S, D>(a, f, swap, out);
}

template <class S>
bool convert_to(const py::array& a, const Factor& f, char kind, py::ssize_t size, bool swap, char* out) {
  if (kind == 'i') {
    switch (size) {
      case 1: convert<S, std::int8_t>(a, f, swap, out); return true;
      case 2: convert<S, std::int16_t>(a, f, swap, out); return true;
      case 4: convert<S, std::int32_t>(a, f, swap, out); return true;
      case 8: convert<S, std::int64_t>(a, f, swap, out); return true;
    }
  } else if (kind == 'u') {
    switch (size) {
      case 1: convert<S, std::uint8_t>(a, f, swap, out); return true;
      case 2: convert<S, std::uint16_t>(a, f, swap, out); return true;
      case 4: convert<S, std::uint32_t>(a, f, swap, out); return true;
      case 8: convert<S, std::uint64_t>(a, f, swap, out); return true;
    }
  }
  return false;
}

// Whether the loops read samples of this element type: float32/64, bool and
// the integer types, in native byte order (not float16, long double,
// complex, objects).
bool reads_natively(const py::dtype& src) {
  if (!native_byte_order(src.byteorder())) return false;
  const py::ssize_t size = src.itemsize();
  switch (src.kind()) {
    case 'f': return size == 4 || size == 8;
    case 'b': return size == 1;
    case 'i':
    case 'u': return size == 1 || size == 2 || size == 4 || size == 8;
  }
  return false;
}

// Whether the loops write targets of this element type.
bool writes_natively(const py::dtype& target) {
  const py::ssize_t size = target.itemsize();
  return (target.kind() == 'i' || target.kind() == 'u') && (size == 1 || size == 2 || size == 4 || size == 8);
}

// Dispatches on the source element type; false when it is not one the loops
// read (float16, long double, complex, objects, a foreign byte order).
bool convert_any(const py::array& a, const Factor& f, const py::dtype& target, char* out) {
  py::dtype src = a.dtype();
  if (!reads_natively(src)) return false;
  const char tk = target.kind();
  const py::ssize_t ts = target.itemsize();
  const bool swap = !native_byte_order(target.byteorder());
  switch (src.kind()) {
    case 'f':
      if (src.itemsize() == 8) return convert_to<double>(a, f, tk, ts, swap, out);
      if (src.itemsize() == 4) return convert_to<float>(a, f, tk, ts, swap, out);
      return false;
    case 'b':
      return src.itemsize() == 1 && convert_to<BoolByte>(a, f, tk, ts, swap, out);
    case 'i':
      switch (src.itemsize()) {
        case 1: return convert_to<std::int8_t>(a, f, tk, ts, swap, out);
        case 2: return convert_to<std::int16_t>(a, f, tk, ts, swap, out);
        case 4: return convert_to<std::int32_t>(a, f, tk, ts, swap, out);
        case 8: return convert_to<std::int64_t>(a, f, tk, ts, swap, out);
      }
      return false;
    case 'u':
      switch (src.itemsize()) {
        case 1: return convert_to<std::uint8_t>(a, f, tk, ts, swap, out);
        case 2: return convert_to<std::uint16_t>(a, f, tk, ts, swap, out);
        case 4: return convert_to<std::uint32_t>(a, f, tk, ts, swap, out);
        case 8: return convert_to<std::uint64_t>(a, f, tk, ts, swap, out);
      }
      return false;
  }
  return false;
}

// The factor as the loops take it, or false for a kind they do not handle
// (numpy scalars, fractions, ints beyond 64 bits), which numpy then
// multiplies.
bool read_factor(py::handle quant, Factor& f) {
  PyObject* q = quant.ptr();
  if (PyFloat_CheckExact(q)) {
    f.d = PyFloat_AS_DOUBLE(q);
    return true;
  }
  if (!PyLong_CheckExact(q)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(q, &overflow);
  if (v == -1 && PyErr_Occurred()) throw_error();
  if (overflow) return false;
  f = int_factor(v);
  return true;
}

PyObject* numpy_attr(const char* name) {
  static PyObject* const np = PyImport_ImportModule("numpy");
  if (!np) throw_error();
  return PyObject_GetAttrString(np, name);
}

PyObject* asarray() {
  static PyObject* const f = numpy_attr("asarray");
  return f;
}

bool is_integer_kind(char k) { return k == 'i' || k == 'u'; }

}  // namespace

Quantizer::Quantizer(py::handle samples, py::handle quant, py::handle dtype)
    : samples_(py::reinterpret_borrow<py::object>(samples)), quant_(py::reinterpret_borrow<py::object>(quant)) {
  static PyObject* const make_dtype = numpy_attr("dtype");
  if (!py::isinstance<py::array>(samples_)) samples_ = call(asarray(), {samples_});
  dtype_ = call(make_dtype, {dtype});
  py::dtype target = py::reinterpret_borrow<py::dtype>(dtype_);
  itemsize_ = target.itemsize();
  count_ = py::reinterpret_borrow<py::array>(samples_).size();
  int16_ = target.kind() == 'i' && itemsize_ == 2 && native_byte_order(target.byteorder());
}

bool Quantizer::quiet() const {
  Factor f;
  return writes_natively(py::reinterpret_borrow<py::dtype>(dtype_)) && read_factor(quant_, f) &&
         reads_natively(py::reinterpret_borrow<py::array>(samples_).dtype());
}

void Quantizer::size_error(Py_ssize_t got) const {
  raise(PyExc_ValueError, "the quantization factor turns " + std::to_string(count_) + " samples into " +
                              std::to_string(got));
}

void Quantizer::write(void* to) const {
  char* out = static_cast<char*>(to);
  py::array samples = py::reinterpret_borrow<py::array>(samples_);
  py::dtype target = py::reinterpret_borrow<py::dtype>(dtype_);
  // The caller made room for the samples counted when it asked; code that
  // ran since (a user number's arithmetic) may have resized the array in
  // place.  Nothing below runs Python code before the samples are read.
  if (samples.size() != count_)
    raise(PyExc_ValueError, "the samples were resized from " + std::to_string(count_) + " to " +
                                std::to_string(samples.size()) + " while they were converted");
  if (!is_integer_kind(target.kind())) {
    // A float or other non-integer image: nothing can wrap, numpy's own cast.
    py::object product = steal(PyNumber_Multiply(samples.ptr(), quant_.ptr()));
    py::object cast = call_method(product, VELK_STR("astype"), {dtype_});
    py::object raw = call_method(cast, VELK_STR("tobytes"));
    if (PyBytes_GET_SIZE(raw.ptr()) != count_ * itemsize_) size_error(PyBytes_GET_SIZE(raw.ptr()) / itemsize_);
    std::memcpy(out, PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    return;
  }
  Factor f;
  if (read_factor(quant_, f) && convert_any(samples, f, target, out)) return;
  // Element types or factors the loops do not read: numpy forms the products,
  // the native pass clips and converts them.
  py::array product = py::reinterpret_steal<py::array>(
      call(asarray(), {steal(PyNumber_Multiply(samples.ptr(), quant_.ptr()))}).release());
  if (product.size() != count_) size_error(product.size());
  const Factor one = int_factor(1);
  if (convert_any(product, one, target, out)) return;
  py::array wide = py::reinterpret_steal<py::array>(
      call_method(product, VELK_STR("astype"), {steal(numpy_attr("float64"))}).release());
  if (wide.size() != count_) size_error(wide.size());
  if (convert_any(wide, one, target, out)) return;
  raise(PyExc_TypeError, "cannot quantize samples of type " + std::string(py::str(product.dtype())));
}

py::bytes Quantizer::image() const {
  PyObject* b = PyBytes_FromStringAndSize(nullptr, count_ * itemsize_);
  if (!b) throw_error();
  py::bytes image = py::reinterpret_steal<py::bytes>(b);
  write(PyBytes_AS_STRING(b));
  return image;
}

}  // namespace velk
