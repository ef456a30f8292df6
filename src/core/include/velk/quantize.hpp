// velk/quantize.hpp — the envelope sample conversion shared by the IR module
// (IREnvelope's byte image) and the command module (QInsEnvelop's byte image
// and the command assembler's envelope memory).
//
// Every sample is multiplied by a quantization factor the way numpy computes
// `samples * quant` (float32 samples in float32, other float samples in
// double, integer and bool samples exactly), then truncated toward zero into
// the configured numpy element type and clipped to its range, NaN giving 0.
// A wrapped sample would flip the sign of a pulse, so out-of-range products
// are clipped rather than wrapped.  A target type that is not an integer
// type takes numpy's own cast.  The image holds the samples in C order,
// whatever the array's layout; a bool sample counts 1 when its byte is not 0.
#pragma once

#include <velk/core.hpp>

#include <cstdint>

namespace velk {

class VELK_API Quantizer {
 public:
  // `samples`: a numpy array (any layout and element type); `quant`: the
  // factor (a Python number or anything numpy multiplies by); `dtype`: what
  // numpy.dtype() accepts.
  Quantizer(py::handle samples, py::handle quant, py::handle dtype);

  // Samples in the image and bytes per sample.
  Py_ssize_t count() const { return count_; }
  Py_ssize_t itemsize() const { return itemsize_; }
  // The image is native-order int16 (the envelope memory's own type).
  bool int16() const { return int16_; }

  // Writes the image, count() * itemsize() bytes, to `out`, at any address
  // (an unaligned one is stored to a chunk at a time through memcpy).
  // Raises ValueError when the samples no longer number count() (code that
  // ran since resized them).
  void write(void* out) const;
  // Whether write() runs no Python code: the loops read the samples and the
  // factor as they are (no numpy arithmetic, no conversion of the factor).
  bool quiet() const;
  // The image as a bytes object.
  py::bytes image() const;

 private:
  [[noreturn]] void size_error(Py_ssize_t got) const;  // a factor that is an array of another size
  py::object samples_, quant_, dtype_;
  Py_ssize_t count_ = 0, itemsize_ = 0;
  bool int16_ = false;
};

}  // namespace velk
