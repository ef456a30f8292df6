// velk/portable.hpp — the one place for what differs between interpreters,
// compilers, operating systems and processors.  Everything else in the
// package is written against these names; each has a plain standard fallback,
// so only speed, never behaviour, depends on the platform.
//
// Building with -DVELK_PORTABLE=1 (CMake option VELK_PORTABLE) compiles every
// fallback instead of the fast paths, so the fallbacks are built and tested on
// any machine.
#pragma once

#include <Python.h>
#include <velk/export.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#ifndef VELK_PORTABLE
#define VELK_PORTABLE 0
#endif

// GCC and clang builtins (overflow checks, byte swaps, prefetch).
#if !VELK_PORTABLE && (defined(__GNUC__) || defined(__clang__))
#define VELK_GNU_BUILTINS 1
#else
#define VELK_GNU_BUILTINS 0
#endif

// SSE2: every x86-64 processor has it (GCC and clang define __SSE2__, MSVC
// _M_X64).
#if !VELK_PORTABLE && (defined(__SSE2__) || defined(_M_X64))
#define VELK_SSE2 1
#include <emmintrin.h>
#else
#define VELK_SSE2 0
#endif

namespace velk {

// ---------------------------------------------------------------------------
// Interpreter

// The interpreter's lookups in their public-API form: what builds on an
// interpreter without the private entry points runs (and what a
// VELK_PORTABLE build uses).  Always compiled; tests/test_core.py checks each
// against the fast path through _testcore.
namespace fallback {

// `name` along type t's MRO, each class's own dict in turn, as the
// interpreter's attribute lookup does before it looks at descriptors.
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) {
  PyObject* mro = t->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return nullptr;  // not ready yet
  PyObject* found = nullptr;
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n && !found; ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 a static built-in type keeps its dict apart from tp_dict.
    PyObject* dict = PyType_GetDict(base);
#else
    PyObject* dict = base->tp_dict;
    Py_XINCREF(dict);
#endif
    if (!dict) continue;
    // A value found is held by the class's dict, which the class keeps: it
    // is returned borrowed, as the interpreter's lookup returns it.
    found = PyDict_GetItemWithError(dict, name);
    Py_DECREF(dict);
    if (!found && PyErr_Occurred()) PyErr_Clear();
  }
  return found;
}

inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
  *result = PyObject_GetAttr(obj, name);
  if (*result) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

}  // namespace fallback

// What `name` resolves to through type t's MRO, without running descriptors
// (borrowed, or null; never raises).  The fast path is the interpreter's own
// lookup with its per-type cache, exported and unchanged on every supported
// version (pybind11 calls it too); the fallback walks the MRO.
inline PyObject* type_lookup(PyTypeObject* t, PyObject* name) {
#if VELK_PORTABLE
  return fallback::type_lookup(t, name);
#else
  return _PyType_Lookup(t, name);
#endif
}

// obj.name into *result (a new reference) and 1; 0 with *result null when
// the attribute is missing (no AttributeError is left set); -1 with an error
// set for any other failure.  The fast paths do not build the AttributeError:
// the public PyObject_GetOptionalAttr from 3.13, before it the same function
// under its earlier private name.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if VELK_PORTABLE
  return fallback::get_optional_attr(obj, name, result);
#elif PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, name, result);
#else
  return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The automatic garbage collector's switch, as gc.isenabled(), gc.disable()
// and gc.enable() turn it (src/core/portable.cpp).
namespace detail {
VELK_API bool collector_enabled();
VELK_API bool collector_disable();  // true when it was on
VELK_API void collector_enable();
}  // namespace detail

// Holds the automatic garbage collector off for a scope, as gc.disable()
// does, and puts it back as it was (explicit gc.collect() still works).
// For a native bulk step whose container allocations all live on: the
// collector, started by allocation counts, would otherwise run again and
// again inside it and find nothing to free.
class CollectorPause {
 public:
  CollectorPause() : was_(detail::collector_disable()) {}
  ~CollectorPause() {
    if (was_) detail::collector_enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_;
};

// Whether an allocation made by native code may start a collection now, and
// so run finalizers in the middle of the step that allocates: up to 3.11,
// while the automatic collector is on.  From 3.12 a collection starts only
// between bytecodes, never inside native code.
inline bool collection_may_start() {
#if PY_VERSION_HEX < 0x030C0000
  return detail::collector_enabled();
#else
  return false;
#endif
}

// Holds the automatic collector off for a native step whose checks must
// still hold at its end (no finalizer runs inside it), where an allocation
// could start one (up to 3.11); from 3.12 it holds nothing.
class NoCollection {
 public:
  NoCollection() : held_(collection_may_start() && detail::collector_disable()) {}
  ~NoCollection() {
    if (held_) detail::collector_enable();
  }
  NoCollection(const NoCollection&) = delete;
  NoCollection& operator=(const NoCollection&) = delete;

 private:
  bool held_;
};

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

// ---------------------------------------------------------------------------
// Operating system (src/core/portable.cpp)

// Fills buf with n bytes of the operating system's randomness: getrandom()
// where there is one, the interpreter's os.urandom otherwise.  Needs the GIL.
VELK_API void os_random(unsigned char* buf, std::size_t n);

// Runs `reset` in the child of every fork of the process (pthread_atfork; the
// fallback registers with os.register_at_fork, which covers the forks Python
// code makes; without fork, nothing).  Needs the GIL.
VELK_API void at_fork_child(void (*reset)());

// An address that tells the running thread from every other live thread,
// read in one instruction where the compiler offers it (the thread
// pointer); null where it does not.
#if VELK_GNU_BUILTINS && defined(__has_builtin) && (defined(__x86_64__) || defined(__aarch64__))
#if __has_builtin(__builtin_thread_pointer)
#define VELK_THREAD_POINTER 1
#endif
#endif
#ifndef VELK_THREAD_POINTER
#define VELK_THREAD_POINTER 0
#endif
inline const void* thread_pointer() {
#if VELK_THREAD_POINTER
  return __builtin_thread_pointer();
#else
  return nullptr;
#endif
}

// True when the running thread's C stack has too little room left for one
// more level of a native recursion, with room to spare for the interpreter
// to raise and unwind: under a quarter of the stack, at most 256 KiB.  The
// thread's own stack bounds where the system reports them (Linux, the main
// thread included); elsewhere a share of what the thread is known to have
// (512 KiB on the main thread, half of threading.stack_size() if one was
// set, else 64 KiB), counted from where the thread first asked.  Needs the
// GIL.  Inline, as it runs at every native entry: while one thread runs, the
// limit it asked last is compared with where its frame is.
namespace detail {

// The limit of the thread that asked last, known by its thread pointer.  A
// thread pointer names a live thread only: once the thread has exited, a new
// thread may be given the same pointer on a stack of another size (the
// system places the control block at the top of a stack block, and a new,
// smaller block may be mapped where the old one ended).  So a thread that
// has marked clears the mark as it exits, if the mark is still its own, and
// a forked child starts with none.  The interpreter lock keeps the pair
// consistent between the threads that hold it; the exiting thread, which no
// longer holds it, only ever clears `thread`, hence the atomic (a plain load
// and store where the package builds a thread pointer).  Read inline only
// where there is a thread pointer (where a shared library's data is read as
// directly as its own).
struct StackMark {
  std::atomic<const void*> thread;
  std::uintptr_t limit;
};
#if VELK_THREAD_POINTER
VELK_API extern StackMark g_stack_mark;
#endif

// Where the caller's frame is (not a local's address, which an address
// sanitizer may move to a heap-allocated frame).
inline std::uintptr_t frame_here() {
#if VELK_GNU_BUILTINS
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
  volatile char here = 0;
  return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

// stack_low() for a thread other than the one that asked last (or where
// there is no thread pointer): finds its limit and marks it.
VELK_API bool stack_low_other_thread(std::uintptr_t here);

}  // namespace detail

inline bool stack_low() {
  // The stack grows down on every platform the package builds for.
  const std::uintptr_t here = detail::frame_here();
#if VELK_THREAD_POINTER
  if (thread_pointer() == detail::g_stack_mark.thread.load(std::memory_order_relaxed))
    return here < detail::g_stack_mark.limit;
#endif
  return detail::stack_low_other_thread(here);
}

// ---------------------------------------------------------------------------
// Standard fallbacks.  Always compiled, so tests/test_core.py checks them
// against Python's exact arithmetic on every build; the helpers below use
// them where the platform has no fast path.

namespace fallback {

template <class T>
inline bool add_overflow(T a, T b, T* r) {
  using W = decltype(std::make_unsigned_t<T>() + 0u);  // wraps, never promotes to int
  *r = static_cast<T>(static_cast<W>(a) + static_cast<W>(b));
  if (std::is_unsigned<T>::value) return *r < a;
  return b > 0 ? a > std::numeric_limits<T>::max() - b : a < std::numeric_limits<T>::min() - b;
}

template <class T>
inline bool mul_overflow(T a, T b, T* r) {
  using W = decltype(std::make_unsigned_t<T>() + 0u);
  *r = static_cast<T>(static_cast<W>(a) * static_cast<W>(b));
  if (a == 0 || b == 0) return false;
  constexpr T hi = std::numeric_limits<T>::max(), lo = std::numeric_limits<T>::min();
  if (std::is_unsigned<T>::value) return a > hi / b;
  if (a > 0) return b > 0 ? a > hi / b : b < lo / a;
  return b > 0 ? a < lo / b : a < hi / b;
}

template <class T>
inline T byteswap(T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v), s = 0;
  for (std::size_t k = 0; k < sizeof(T); ++k) {
    s = static_cast<U>((s << 8) | (u & 0xFF));
    u = static_cast<U>(u >> 8);
  }
  return static_cast<T>(s);
}

inline bool host_little_endian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// A two's complement pair of words with the operations the package uses on
// 128-bit integers: +, -, *, shifts by 0..127, &, |, ~, comparisons, explicit
// conversion to 64 bits.  Arithmetic wraps modulo 2**128.
class int128 {
 public:
  constexpr int128() : lo_(0), hi_(0) {}
  template <class T, class = std::enable_if_t<std::is_integral<T>::value>>
  constexpr int128(T v)  // converts like a built-in integer
      : lo_(static_cast<std::uint64_t>(v)), hi_(sign_fill(v)) {}

  explicit operator long long() const {
    // The low word as a signed value, without relying on the conversion of
    // out-of-range unsigned values.
    return lo_ <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? static_cast<long long>(lo_)
               : -static_cast<long long>(~lo_) - 1;
  }
  explicit operator unsigned long long() const { return lo_; }

  friend int128 operator+(int128 a, int128 b) {
    const std::uint64_t lo = a.lo_ + b.lo_;
    return make(lo, a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0));
  }
  friend int128 operator~(int128 a) { return make(~a.lo_, ~a.hi_); }
  friend int128 operator-(int128 a) { return ~a + int128(1); }
  friend int128 operator-(int128 a, int128 b) { return a + -b; }
  friend int128 operator&(int128 a, int128 b) { return make(a.lo_ & b.lo_, a.hi_ & b.hi_); }
  friend int128 operator|(int128 a, int128 b) { return make(a.lo_ | b.lo_, a.hi_ | b.hi_); }
  friend int128 operator*(int128 a, int128 b) {
    int128 r = wide(a.lo_, b.lo_);
    r.hi_ += a.lo_ * b.hi_ + a.hi_ * b.lo_;
    return r;
  }
  friend int128 operator<<(int128 a, int k) {
    if (k == 0) return a;
    if (k >= 64) return make(0, a.lo_ << (k - 64));
    return make(a.lo_ << k, (a.hi_ << k) | (a.lo_ >> (64 - k)));
  }
  friend int128 operator>>(int128 a, int k) {  // arithmetic, as for the built-in type
    const std::uint64_t fill = (a.hi_ & kSign) ? ~std::uint64_t{0} : 0;
    if (k == 0) return a;
    if (k >= 64) {
      const int s = k - 64;
      return make(s ? (a.hi_ >> s) | (fill << (64 - s)) : a.hi_, fill);
    }
    return make((a.lo_ >> k) | (a.hi_ << (64 - k)), (a.hi_ >> k) | (fill << (64 - k)));
  }
  int128& operator+=(int128 b) { return *this = *this + b; }
  int128& operator-=(int128 b) { return *this = *this - b; }
  int128& operator&=(int128 b) { return *this = *this & b; }
  int128& operator|=(int128 b) { return *this = *this | b; }
  int128& operator<<=(int k) { return *this = *this << k; }
  int128& operator>>=(int k) { return *this = *this >> k; }

  friend bool operator==(int128 a, int128 b) { return a.lo_ == b.lo_ && a.hi_ == b.hi_; }
  friend bool operator!=(int128 a, int128 b) { return !(a == b); }
  friend bool operator<(int128 a, int128 b) {
    // Signed order of the high words: flip their sign bits and compare unsigned.
    const std::uint64_t ah = a.hi_ ^ kSign, bh = b.hi_ ^ kSign;
    return ah != bh ? ah < bh : a.lo_ < b.lo_;
  }
  friend bool operator>(int128 a, int128 b) { return b < a; }
  friend bool operator<=(int128 a, int128 b) { return !(b < a); }
  friend bool operator>=(int128 a, int128 b) { return !(a < b); }

 private:
  static constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  template <class T>
  static constexpr std::uint64_t sign_fill(T v) {
    if constexpr (std::is_signed<T>::value) return v < 0 ? ~std::uint64_t{0} : 0;
    (void)v;
    return 0;
  }
  static int128 make(std::uint64_t lo, std::uint64_t hi) {
    int128 r;
    r.lo_ = lo;
    r.hi_ = hi;
    return r;
  }
  // The full product of two words, from four 32-bit partial products.
  static int128 wide(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return make((mid << 32) | (p00 & 0xFFFFFFFFu), p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32));
  }

  std::uint64_t lo_, hi_;
};

}  // namespace fallback

// ---------------------------------------------------------------------------
// Integers

// r = a + b and r = a * b in T; true when the exact result does not fit T
// (r then holds the result wrapped to T's width).
template <class T>
inline bool add_overflow(T a, T b, T* r) {
  static_assert(std::is_integral<T>::value, "add_overflow takes integers");
#if VELK_GNU_BUILTINS
  return __builtin_add_overflow(a, b, r);
#else
  return fallback::add_overflow(a, b, r);
#endif
}

template <class T>
inline bool mul_overflow(T a, T b, T* r) {
  static_assert(std::is_integral<T>::value, "mul_overflow takes integers");
#if VELK_GNU_BUILTINS
  return __builtin_mul_overflow(a, b, r);
#else
  return fallback::mul_overflow(a, b, r);
#endif
}

// An integer with its bytes in the opposite order.
template <class T>
inline T byteswap(T v) {
  static_assert(std::is_integral<T>::value, "byteswap takes integers");
#if VELK_GNU_BUILTINS
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
  else if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
  else if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
  return static_cast<T>(u);
#else
  return fallback::byteswap(v);
#endif
}

// True when the processor stores the least significant byte first.
inline bool host_little_endian() {
#if !VELK_PORTABLE && defined(__BYTE_ORDER__)
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
  return fallback::host_little_endian();
#endif
}

// A signed 128-bit integer: room for the shifts and exact products of 64-bit
// values.  The compiler's own type where it has one.
#if !VELK_PORTABLE && defined(__SIZEOF_INT128__)
using int128 = __int128;
#else
using int128 = fallback::int128;
#endif

// ---------------------------------------------------------------------------
// Memory

// Asks the memory system for the cache line at p (a hint; no effect on
// results).
inline void prefetch(const void* p) {
#if VELK_GNU_BUILTINS
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// The same for memory the caller is about to write.
inline void prefetch_for_write(const void* p) {
#if VELK_GNU_BUILTINS
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

// Where the interpreter keeps the dict pointer of an instance of a plain
// class, for a prefetch hint only: from 3.11 in the words just before the
// object (its managed dict), before that in the object's own slot right
// after its header (the tp_dictoffset of a class without __slots__).
inline const void* instance_dict_hint(const PyObject* obj) {
#if VELK_PORTABLE
  return obj;
#elif PY_VERSION_HEX >= 0x030B0000
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(obj) - 4 * sizeof(void*));
#else
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(obj) + sizeof(PyObject));
#endif
}

// Where a dict keeps its entries apart from the dict object: the values of
// a split table (an instance dict's), else its keys table, which holds the
// entries of a combined one.  For a prefetch hint only; null where the
// layout is not known.
inline const void* dict_entries_hint(PyObject* dict) {
#if VELK_PORTABLE
  (void)dict;
  return nullptr;
#else
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  return d->ma_values ? static_cast<const void*>(d->ma_values) : static_cast<const void*>(d->ma_keys);
#endif
}

// ---------------------------------------------------------------------------
// Buffers

// Whether a byte-order mark names the processor's own order: numpy's dtype
// marks '=' (native) and '|' (single bytes: no order), the buffer-format
// prefixes '@', '=' and '^' (native order), and '<', '>' and '!' where they
// name this processor's order.
inline bool native_byte_order(char mark) {
  switch (mark) {
    case '@':
    case '=':
    case '^':
    case '|': return true;
    case '<': return host_little_endian();
    case '>':
    case '!': return !host_little_endian();
  }
  return false;
}

// How a buffer holds its items, from its format (PEP 3118, as
// PyObject_GetBuffer hands it with PyBUF_FORMAT; null means "B") and its
// item size: single items of the struct code `code`, `size` bytes each, in
// the processor's byte order (kNative) or in the other one (kSwapped), or
// anything else (kOther).  The format is the code behind at most one
// byte-order prefix; numpy writes "d" for an aligned float64 array in the
// processor's order, "=d" for an unaligned one (standard size, no alignment
// implied), ">d" or "<d" for one in the other order.  Alignment is no part
// of the answer: the readers copy each item out (memcpy needs none).
enum class ItemOrder { kOther, kNative, kSwapped };

inline ItemOrder item_order(const char* format, Py_ssize_t itemsize, char code, Py_ssize_t size) {
  if (!format) format = "B";
  if (itemsize != size) return ItemOrder::kOther;
  char mark = '@';
  switch (format[0]) {
    case '@':
    case '=':
    case '^':
    case '<':
    case '>':
    case '!': mark = *format++;
  }
  if (format[0] != code || format[1] != '\0') return ItemOrder::kOther;
  return size == 1 || native_byte_order(mark) ? ItemOrder::kNative : ItemOrder::kSwapped;
}

inline ItemOrder item_order(const Py_buffer& view, char code, Py_ssize_t size) {
  return item_order(view.format, view.itemsize, code, size);
}

// ---------------------------------------------------------------------------
// Vector arithmetic

// The envelope conversion's common case on the vector unit: dst[i] =
// src[i] * factor, a NaN product as 0, clipped to [-32768, 32767] and
// truncated toward zero (the rule of velk/quantize.hpp).  Converts the
// longest prefix of whole eight-sample steps and returns its length; the
// caller converts the rest with its own scalar rule, so the fallback
// converts nothing.  (Compilers vectorise the scalar rule too, but GCC
// narrows the int32 results to int16 through a chain of shuffles where SSE2
// has one saturating pack, which costs it half its speed.)
inline std::size_t scale_to_int16(const double* src, std::int16_t* dst, std::size_t n, double factor) {
#if VELK_SSE2
  const __m128d q = _mm_set1_pd(factor), lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
  auto two = [&](const double* p) {  // two samples, as int32 in the low half
    __m128d v = _mm_mul_pd(_mm_loadu_pd(p), q);
    v = _mm_and_pd(v, _mm_cmpeq_pd(v, v));  // NaN: all bits cleared, +0.0
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, lo), hi));
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_unpacklo_epi64(two(src + i), two(src + i + 2));
    const __m128i b = _mm_unpacklo_epi64(two(src + i + 4), two(src + i + 6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(a, b));
  }
  return i;
#else
  (void)src;
  (void)dst;
  (void)n;
  (void)factor;
  return 0;
#endif
}

}  // namespace velk
