// The module configuration table and its setter.
#include <velk/config.hpp>
#include <velk/constants.hpp>

namespace velk {

// Collects the instrument constants into a dict; the envelope dtype is numpy's int16 and the
// envelope head becomes an int16 numpy array built from kEnvelopeHead.
py::dict instrument_config() {
  namespace in = instrument;
  py::module_ np = py::module_::import("numpy");
  py::dict c;
  c["play_zero_step"] = in::kBlock;
  c["OUTSrate"] = in::kDaRate;
  c["capture_step"] = in::kProbeStep;
  c["max_capture_width"] = in::kMaxCaptureWidth;
  c["envelope_dtype"] = np.attr("int16");
  c["envelope_step"] = in::kEnvelopeStep;
  c["envelope_quant"] = in::kAmplitudeScale;
  c["envelope_cache"] = in::kEnvelopeCache;
  py::list head;
  for (std::int16_t v : in::kEnvelopeHead) head.append(v);
  c["envelope_head"] = np.attr("array")(head, py::arg("dtype") = np.attr("int16"));
  return c;
}

namespace {

// global_config is read from the module as bound now, so rebinding it redirects later calls; any
// object supporting item assignment works.
py::object orv_config(Args& a) {
  py::object table = getattr(a.owner(), VELK_STR("global_config"));
  if (PyObject_SetItem(table.ptr(), a[0].ptr(), a[1].ptr()) < 0) throw_error();
  return py::none();
}

}  // namespace

void add_config(ModuleBuilder& b, py::dict table) {
  b.set("global_config", table);
  b.add_function("orv_config", "name, value", orv_config,
                 "Sets the entry `name` of global_config to `value`.");
}

}  // namespace velk
