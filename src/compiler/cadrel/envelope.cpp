// Envelope samples: what an envelope definition holds (an array, or a
// waveform of the optional waveforms package) and its conversion to the
// envelope memory's integer samples.
#include "cadrel.hpp"

#include <velk/quantize.hpp>

namespace cadrel {

using velk::getattr;

namespace {

using velk::is_instance;

PyObject* np_attr(const char* name) { return velk::getattr(numpy(), velk::intern(name)).release().ptr(); }

}  // namespace

py::object envelope_samples(py::handle cmd) {
  py::object env = getattr(cmd, VELK_STR("envelop"));
  // The module's names held while they are used: their truth test or
  // attribute read may rebind them.
  int has_waveform = PyObject_IsTrue(velk::borrow(module_global(VELK_STR("HAS_WAVEFORM"))).ptr());
  if (has_waveform < 0) velk::throw_error();
  if (has_waveform) {
    py::object waveform = getattr(velk::borrow(module_global(VELK_STR("wf"))), VELK_STR("Waveform"));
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

// The conversion is the IR module's (velk::Quantizer): the two differ only
// in what they accept as samples (the command module also takes a waveform,
// sampled first) and in whose configuration table they read.
py::bytes envelope_bytes(py::handle samples) {
  py::object quant = CONFIG("envelope_quant");
  return velk::Quantizer(samples, quant, CONFIG("envelope_dtype")).image();
}

}  // namespace cadrel
