// Envelope samples: what an envelope definition holds (an array, or a
// waveform of the optional waveforms package) and its conversion to the
// envelope memory's integer samples.
//
// Scaled samples beyond the range of an integer envelope type are clipped to
// that range: a wrapped sample would flip the sign of the pulse.
#include "cadrel.hpp"

#include <cmath>
#include <limits>

namespace cadrel {

using velk::getattr;

namespace {

std::string class_name(py::handle obj) {
  return py::str(getattr(py::type::handle_of(obj), VELK_STR("__name__")));
}

using velk::is_instance;

PyObject* np_attr(const char* name) { return velk::getattr(numpy(), velk::intern(name)).release().ptr(); }

// The int16 type as the configuration may name it: the scalar type or its dtype.
bool is_int16(PyObject* dtype) {
  static PyObject* const type = np_attr("int16");
  static PyObject* const descr = velk::call(py::handle(np_attr("dtype")), {py::handle(type)}).release().ptr();
  return dtype == type || dtype == descr;
}

std::int16_t clip16(double v) {
  if (v != v) return 0;  // NaN converts to 0, as the array conversion gives it
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<std::int16_t>(v);  // truncation toward zero
}

template <typename T>
void convert_as(const void* in, Py_ssize_t n, double quant, std::int16_t* out) {
  const T* p = static_cast<const T*>(in);
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = clip16(static_cast<double>(p[i]) * quant);
}

}  // namespace

py::object envelope_samples(py::handle cmd) {
  py::object env = getattr(cmd, VELK_STR("envelop"));
  int has_waveform = PyObject_IsTrue(module_global(VELK_STR("HAS_WAVEFORM")));
  if (has_waveform < 0) velk::throw_error();
  if (has_waveform) {
    py::object waveform = getattr(module_global(VELK_STR("wf")), VELK_STR("Waveform"));
    if (is_instance(env, waveform)) {
      if (!getattr(env, VELK_STR("start")).is_none() && !getattr(env, VELK_STR("stop")).is_none())
        return velk::call_method(env, VELK_STR("sample"), {CONFIG("OUTSrate")});
      assembly_error("When the type of " + class_name(cmd) +
                     ".envelop is wf.Waveform, it must have start and stop attributes");
    }
  }
  static PyObject* const ndarray = np_attr("ndarray");
  if (is_instance(env, ndarray)) return env;  // read, never changed
  assembly_error("The type of " + class_name(cmd) + ".envelop must be one of np.ndarray or wf.Waveform");
}

EnvelopeView::~EnvelopeView() {
  if (held_) PyBuffer_Release(&view_);
}

bool EnvelopeView::open(py::handle samples) {
  static PyObject* const ndarray = np_attr("ndarray");
  if (Py_TYPE(samples.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray)) return false;
  if (!is_int16(CONFIG("envelope_dtype").ptr())) return false;
  py::object quant = CONFIG("envelope_quant");
  if (PyFloat_CheckExact(quant.ptr())) {
    quant_ = PyFloat_AS_DOUBLE(quant.ptr());
  } else if (PyLong_CheckExact(quant.ptr())) {
    int overflow = 0;
    long long q = PyLong_AsLongLongAndOverflow(quant.ptr(), &overflow);
    if (overflow || q > (1LL << 53) || q < -(1LL << 53)) return false;
    quant_ = static_cast<double>(q);
  } else {
    return false;
  }
  if (PyObject_GetBuffer(samples.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    PyErr_Clear();
    return false;
  }
  held_ = true;
  const char* f = view_.format ? view_.format : "B";
  if (f[0] == '@' || f[0] == '=') ++f;
  if (!f[0] || f[1]) return false;
  switch (f[0]) {
    case 'd': case 'f': case 'b': case 'B': case 'h': case 'H': case 'i': case 'I':
    case 'l': case 'L': case 'q': case 'Q': case '?':
      format_ = f[0];
      break;
    default:
      return false;
  }
  n_ = view_.itemsize ? view_.len / view_.itemsize : 0;
  return true;
}

void EnvelopeView::convert(std::int16_t* out) const {
  const void* in = view_.buf;
  switch (format_) {
    case 'd': convert_as<double>(in, n_, quant_, out); break;
    case 'f': convert_as<float>(in, n_, quant_, out); break;
    case 'b': convert_as<signed char>(in, n_, quant_, out); break;
    case 'B': convert_as<unsigned char>(in, n_, quant_, out); break;
    case 'h': convert_as<short>(in, n_, quant_, out); break;
    case 'H': convert_as<unsigned short>(in, n_, quant_, out); break;
    case 'i': convert_as<int>(in, n_, quant_, out); break;
    case 'I': convert_as<unsigned int>(in, n_, quant_, out); break;
    case 'l': convert_as<long>(in, n_, quant_, out); break;
    case 'L': convert_as<unsigned long>(in, n_, quant_, out); break;
    case 'q': convert_as<long long>(in, n_, quant_, out); break;
    case 'Q': convert_as<unsigned long long>(in, n_, quant_, out); break;
    case '?': convert_as<bool>(in, n_, quant_, out); break;
  }
}

py::bytes envelope_bytes(py::handle samples) {
  EnvelopeView view;
  if (view.open(samples)) {
    py::object out = velk::steal(PyBytes_FromStringAndSize(nullptr, view.count() * 2));
    view.convert(reinterpret_cast<std::int16_t*>(PyBytes_AS_STRING(out.ptr())));
    return py::reinterpret_steal<py::bytes>(out.release());
  }
  // Any other samples or configuration, with the array library's arithmetic.
  py::module_ np = py::reinterpret_borrow<py::module_>(numpy());
  py::object dtype = np.attr("dtype")(CONFIG("envelope_dtype"));
  py::object quant = CONFIG("envelope_quant");
  py::object result;
  if (py::bool_(np.attr("issubdtype")(dtype, np.attr("integer")))) {
    py::object scaled = np.attr("asarray")(samples, py::arg("dtype") = np.attr("float64"));
    scaled = velk::steal(PyNumber_Multiply(scaled.ptr(), quant.ptr()));
    py::object info = np.attr("iinfo")(dtype);
    scaled = np.attr("clip")(scaled, info.attr("min"), info.attr("max"));
    result = scaled.attr("astype")(dtype);
  } else {
    py::object scaled = velk::steal(PyNumber_Multiply(np.attr("asarray")(samples).ptr(), quant.ptr()));
    result = scaled.attr("astype")(dtype);
  }
  return result.attr("tobytes")();
}

}  // namespace cadrel
