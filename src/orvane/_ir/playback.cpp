// Playback and acquisition instructions and the data-carrier IRs: the
// module's entry points for this part and the arithmetic its classes share.
#include "playback.hpp"

#include <cmath>

namespace ir {

void add_playback_classes(std::vector<ClassDef>& out) {
  pb::add_carrier_classes(out);
  pb::add_play_classes(out);
  pb::add_acquisition_classes(out);
}

void init_playback(velk::ModuleBuilder&) {}

namespace pb {

py::object ceil(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) {
    double c = std::ceil(PyFloat_AS_DOUBLE(value.ptr()));
    return steal(PyLong_FromDouble(c));
  }
  static PyObject* const math_ceil = [] {
    PyObject* math = PyImport_ImportModule("math");
    if (!math) velk::throw_error();
    PyObject* f = PyObject_GetAttrString(math, "ceil");
    Py_DECREF(math);
    if (!f) velk::throw_error();
    return f;
  }();
  return velk::call(math_ceil, {value});
}

py::object as_float(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // The conversion of a float parameter: __float__ or __index__, never a text.
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) velk::throw_error();
  return steal(PyFloat_FromDouble(d));
}

py::object scale_first_word(py::handle value, py::handle scale, py::handle divisor) {
  py::object q = truediv(mul(value, scale), divisor);
  return velk::round_half_even(truediv(q, VELK_INT(instrument::kBlock)));
}

py::object divide_first_word(py::handle value, py::handle divisor, py::handle scale) {
  py::object q = mul(truediv(value, divisor), scale);
  return velk::round_half_even(truediv(q, VELK_INT(instrument::kBlock)));
}

py::object play_freq_word(py::handle freq) {
  return scale_first_word(freq, VELK_INT(instrument::kWordScale), VELK_FLOAT(instrument::kBlockRate));
}

py::object play_phase_word(py::handle phase) {
  return scale_first_word(phase, VELK_INT(instrument::kPlayPhaseScale), VELK_FLOAT(2 * 3.141592653589793));
}

py::object channel_mask(py::handle items, bool readout) {
  py::object mask = py::int_(0);
  py::object it = steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object n = steal(raw);
    if (readout) {
      // 0 <= n and n < 8, evaluated as the interpreter does (reflected first).
      int lo = PyObject_RichCompareBool(VELK_INT(0).ptr(), n.ptr(), Py_LE);
      if (lo < 0) velk::throw_error();
      if (!lo) continue;
      int hi = PyObject_RichCompareBool(n.ptr(), VELK_INT(8).ptr(), Py_LT);
      if (hi < 0) velk::throw_error();
      if (!hi) continue;
    }
    mask = bit_or(mask, lshift(VELK_INT(1), n));
  }
  if (PyErr_Occurred()) velk::throw_error();
  return mask;
}

void append_format(std::string& out, py::handle value, PyObject* spec) {
  velk::append_fstr(out, steal(PyObject_Format(value.ptr(), spec)));
}

}  // namespace pb
}  // namespace ir
