// velkdriver.orvane._checkers: the IR checkers.  The module body imports every
// public name of the IR module, the copy module and the host's three error
// classes, then defines the module-level functions and the checker classes.
#include "checkers.hpp"

#include <velk/guard.hpp>

namespace checkers {
namespace {

PyTypeObject* g_ndarray = nullptr;

// Definition order: the rule functions, then the classes.
const char* const kOrder[] = {
    "count_nops", "ir_calculate_time", "append_error", "check_wait_time", "check_overlap_time",
    "check_limit", "drst_before_check", "two_capi_check", "check_envelope", "check_ply",
    "BaseChecker", "OverlapChecker", "SequenceChecker", "EnvelopeChecker", "PlyChecker",
    "DrstChecker", "CapiChecker", "FmsiChecker", "IRNumberChecker", "TwoCapiChecker",
    "WaveformChecker", "ProtChecker", "EmptyWtgChecker",
};

// __all__: the thirteen classes, in their own order.
const char* const kExports[] = {
    "BaseChecker", "OverlapChecker", "EnvelopeChecker", "TwoCapiChecker", "SequenceChecker",
    "PlyChecker", "DrstChecker", "CapiChecker", "FmsiChecker", "IRNumberChecker",
    "WaveformChecker", "ProtChecker", "EmptyWtgChecker",
};

// from <module> import <name>: ImportError as the import statement words it.
py::object import_name(const py::module_& module, const char* name) {
  PyObject* value = PyObject_GetAttrString(module.ptr(), name);
  if (value) return velk::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) velk::throw_error();
  PyErr_Clear();
  py::str module_name = module.attr("__name__");
  py::object file = velk::getattr_optional(module, VELK_STR("__file__"));
  std::string where = file && !file.is_none() ? std::string(py::str(file)) : "unknown location";
  py::str message("cannot import name '" + std::string(name) + "' from '" +
                  std::string(module_name) + "' (" + where + ")");
  PyErr_SetImportError(message.ptr(), module_name.ptr(), file ? file.ptr() : Py_None);
  velk::throw_error();
}

}  // namespace

velk::Registry& registry() {
  static velk::Registry r;
  return r;
}

PyTypeObject* ndarray_type() { return g_ndarray; }

}  // namespace checkers

VELK_MODULE(_checkers, m) {
  using namespace checkers;
  velk::ModuleBuilder b(m);

  // from velkdriver.orvane._ir import *
  velk::import_star(b, "velkdriver.orvane._ir");
  // import copy
  m.attr("copy") = py::module_::import("copy");
  // from velkdriver.orvane._errors import CaptureError, TimingError, PlayError
  py::module_ errors = py::module_::import("velkdriver.orvane._errors");
  for (const char* name : {"CaptureError", "TimingError", "PlayError"})
    m.attr(name) = import_name(errors, name);
  g_ndarray = reinterpret_cast<PyTypeObject*>(
      py::object(py::module_::import("numpy").attr("ndarray")).release().ptr());

  velk::ModuleDef def;
  def.doc =
      "The IR checkers: pass stages that check an IR list against the\n"
      "instrument's limits.\n"
      "\n"
      "Each checker class (BaseChecker and the rule checkers of __all__) is made\n"
      "with no arguments, and check_ir(ir_list) returns the pair (IR list to hand\n"
      "on, error records).  A violation never raises: it becomes an error record,\n"
      "the list [message, previous IR, offending IR, next IR, error class, error\n"
      "code], with the error classes CaptureError, TimingError and PlayError of\n"
      "velkdriver.orvane._errors and the codes \"0x1000\", \"0x1001\" and \"0x2000\".\n"
      "The pass driver (velkdriver.orvane._trevin) runs the checkers a kernel\n"
      "lists under \"checkers\" and hands all records to kernel.with_error.\n"
      "\n"
      "Start with BaseChecker and the checker classes.  The module-level\n"
      "functions (append_error, ir_calculate_time, count_nops and the rule\n"
      "functions) are the rules the checkers call; a star import does not bring\n"
      "them.";
  add_functions(def.functions);
  add_classes(def.classes);
  def.order.assign(std::begin(kOrder), std::end(kOrder));
  def.exports.assign(std::begin(kExports), std::end(kExports));
  registry().assemble(b, def);
}
