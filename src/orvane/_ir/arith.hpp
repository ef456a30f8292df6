// Operand arithmetic of the IR bodies, as the interpreter computes it.
//
// Operands are user values of any numeric kind.  `Num` holds one: an exact
// int that fits 63 bits or an exact float is computed on natively, with the
// interpreter's own rules (int op int stays an int, a float on either side
// makes a float, true division of ints within 2^53 is one correctly rounded
// division, round() halves to even); anything else -- a bool, a numpy
// scalar, a big int, a user number -- and any case that would raise or
// leave those ranges (a zero divisor, an overflow, a NaN to round) goes
// through the number protocol on the Python objects, so its result and its
// error are the interpreter's.  A step on two native values runs no Python
// code; any other step may run some.
#pragma once

#include "ir.hpp"

#include <string>

namespace ir {

class Num {
 public:
  enum Kind : unsigned char { kInt, kFloat, kObject };

  Num() = default;
  // The value of `v`: native for an exact int within 63 bits or an exact float.
  static Num of(py::handle v);
  static Num integer(long long v) {
    Num n;
    n.kind_ = kInt;
    n.i_ = v;
    return n;
  }
  static Num real(double v) {
    Num n;
    n.kind_ = kFloat;
    n.f_ = v;
    return n;
  }

  Kind kind() const { return kind_; }
  bool native() const { return kind_ != kObject; }
  long long int_value() const { return i_; }
  double float_value() const { return f_; }
  // The Python object (a new int or float for a native value).
  py::object object() const;

 private:
  Kind kind_ = kInt;
  long long i_ = 0;
  double f_ = 0.0;
  py::object o_;
};

// a + b, a - b, a * b, a / b, a // b, a | b, a << b, as the interpreter
// computes them.
Num add(const Num& a, const Num& b);
Num sub(const Num& a, const Num& b);
Num mul(const Num& a, const Num& b);
Num truediv(const Num& a, const Num& b);
Num floordiv(const Num& a, const Num& b);
Num bit_or(const Num& a, const Num& b);
Num lshift(const Num& a, const Num& b);
// round(a): to the nearest int, halves to even.
Num round_even(const Num& a);
// int(a): floats truncated toward zero.
Num to_int(const Num& a);
// float(a).
Num to_float(const Num& a);
// math.ceil(a).
py::object ceil(const Num& a);
// a < b, a <= b, a == b.
bool less(const Num& a, const Num& b);
bool less_equal(const Num& a, const Num& b);
bool equal(const Num& a, const Num& b);

// f"{a}" appended to `out`.
void append(std::string& out, const Num& a);
// format(a, spec) appended to `out` for a spec of the form "0<width>b"
// (`width` binary digits at least, zero-filled).
void append_binary(std::string& out, const Num& a, int width, PyObject* spec);
// hex(a) (what int's "%#x"-style base-16 form gives: "0x1f", "-0x1").
void append_hex(std::string& out, const Num& a);

// OR of 1 << n over the items of `items`; with `readout`, only the items with
// 0 <= n < 8 count (compared as the interpreter compares them).  A for
// statement over `items`: `item` is its variable, which holds each item until
// the next one has been read and the last one until the caller lets it go
// (at the end of its body), so an item's release runs its finalizer where
// the statement's would.
Num channel_mask(py::handle items, bool readout, py::object& item);

// self.kernel.compile_params.get(key, default), read at every use: the
// kernel, its table and the key, through the attribute protocol; an exact
// dict's get is its own lookup, done directly.  Each key is read so, also
// right after another: any of those lookups may run Python code (a property,
// a mapping's get, a key of another type with the same hash as the name
// looked up, in the table or in the IR's or the kernel's instance dict),
// which may rebind the kernel or its table before the next key is read.
py::object compile_param(py::handle self, PyObject* key, py::handle default_value);
inline Num compile_num(py::handle self, PyObject* key, py::handle default_value) {
  return Num::of(compile_param(self, key, default_value));
}

}  // namespace ir
