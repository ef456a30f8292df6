// The module configuration table and its setter.
#include <velk/config.hpp>

namespace velk {

py::dict instrument_config() {
  py::module_ np = py::module_::import("numpy");
  py::dict c;
  c["play_zero_step"] = 32;
  c["OUTSrate"] = 8e9;
  c["capture_step"] = 1.6e-8;
  c["max_capture_width"] = 2.048e-6;
  c["envelope_dtype"] = np.attr("int16");
  c["envelope_step"] = 64;
  c["envelope_quant"] = 16383;
  c["envelope_cache"] = 204800;
  py::list head;
  for (int v : {2, 0, 0, 4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) head.append(v);
  c["envelope_head"] = np.attr("array")(head, py::arg("dtype") = np.attr("int16"));
  return c;
}

namespace {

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
