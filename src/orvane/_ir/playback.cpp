// Playback and acquisition instructions and the data-carrier IRs: the
// module's entry points for this part and the arithmetic its classes share.
#include "playback.hpp"

namespace ir {

void add_playback_classes(std::vector<ClassDef>& out) {
  pb::add_carrier_classes(out);
  pb::add_play_classes(out);
  pb::add_acquisition_classes(out);
}

namespace pb {

py::object as_float(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // The conversion of a float parameter: __float__ or __index__, never a text.
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) velk::throw_error();
  return steal(PyFloat_FromDouble(d));
}

namespace {
const Num kBlock = Num::integer(instrument::kBlock);
}  // namespace

Num scale_first_word(const Num& value, const Num& scale, const Num& divisor) {
  return round_even(truediv(truediv(mul(value, scale), divisor), kBlock));
}

Num divide_first_word(const Num& value, const Num& divisor, const Num& scale) {
  return round_even(truediv(mul(truediv(value, divisor), scale), kBlock));
}

Num play_freq_word(const Num& freq) {
  return scale_first_word(freq, Num::integer(instrument::kWordScale), Num::real(instrument::kBlockRate));
}

Num play_phase_word(const Num& phase) {
  return scale_first_word(phase, Num::integer(instrument::kPlayPhaseScale), Num::real(kRadiansPerTurn));
}

}  // namespace pb
}  // namespace ir
