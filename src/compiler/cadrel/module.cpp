// velkdriver.compiler.cadrel: the device-command module.  Its body binds the
// imported names, the optional waveforms package, the export list, the
// configuration table with its setter, the envelope-step helper, and then
// every class in the module's class order.
#include "cadrel.hpp"

#include <velk/config.hpp>

namespace cadrel {
namespace {

// numpy and struct.error are each held by a reference taken at load and never released, so numpy()
// and struct_error() can hand them out borrowed.
PyObject* g_numpy = nullptr;
PyObject* g_struct_error = nullptr;

// The order in which registry().assemble builds and binds the classes (def.order).
const char* const kClassOrder[] = {
    "QNumber",        "AssemblyError",  "GenTagMixin",     "VELKCommand",       "_ProbeCommand",
    "QInsEnvelop",    "QInsFrame",      "QInsResetF",      "QInsMov",           "QInsWaitTrig",
    "QInsIncPhase",   "QInsPlayZero",   "QInsPlayWave",    "QInsWait",          "QInsJump",
    "QInsJumpWithReg", "QInsJumpWithJudge", "QInsEnd",     "QInsCapture",       "_QInsPTrigDelay",
    "_QInsPWaitTrig", "_QInsPJump",     "Assembler",
};

// The names exported through __all__: QNumber and the underscored probe classes are built but not
// listed, and orv_config, which is not a class, is.
const char* const kExports[] = {
    "AssemblyError", "GenTagMixin",  "Assembler",    "VELKCommand",       "orv_config",
    "QInsWait",      "QInsWaitTrig", "QInsEnd",      "QInsFrame",         "QInsEnvelop",
    "QInsJumpWithJudge", "QInsJump", "QInsJumpWithReg", "QInsCapture",    "QInsMov",
    "QInsIncPhase",  "QInsPlayZero", "QInsPlayWave", "QInsResetF",
};

// (nbytes + step - 1) // step * step, with the interpreter's arithmetic.
py::object aligned(py::handle n) {
  // The step is read at each call, so a later change to global_config is seen.
  py::object step = CONFIG("envelope_step");
  long long nv, sv;
  int of1 = 0, of2 = 0;
  // Native path only for exact ints, a positive step and a non-negative count, with bounds keeping
  // nv + sv - 1 and the product inside a long long; for example nbytes 100 and step 64 give (100 +
  // 63) / 64 * 64 = 128.
  if (PyLong_CheckExact(n.ptr()) && PyLong_CheckExact(step.ptr()) &&
      (nv = PyLong_AsLongLongAndOverflow(n.ptr(), &of1), !of1) &&
      (sv = PyLong_AsLongLongAndOverflow(step.ptr(), &of2), !of2) && sv > 0 && nv >= 0 &&
      nv < (1LL << 52) && sv < (1LL << 30)) {
    return velk::int_from((nv + sv - 1) / sv * sv);
  }
  // Every other case (a float, a large int, a zero or negative step, objects with their own
  // operators) takes the number protocol, which may run Python code and raises as the Python
  // expression would, e.g. ZeroDivisionError for a zero step.
  py::object one = py::int_(1);
  py::object t = velk::steal(PyNumber_Add(n.ptr(), step.ptr()));
  t = velk::steal(PyNumber_Subtract(t.ptr(), one.ptr()));
  t = velk::steal(PyNumber_FloorDivide(t.ptr(), step.ptr()));
  return velk::steal(PyNumber_Multiply(t.ptr(), step.ptr()));
}

// The body of the module's _align_envelope_step, which quiet_alignment and align_envelope
// recognise by identity.
py::object align_envelope_step(Args& a) { return aligned(a[0]); }

}  // namespace

bool quiet_alignment() {
  // Rebinding the module name to any other callable means the alignment may run Python code.
  if (!velk::Function::runs(module_global(VELK_STR("_align_envelope_step")), align_envelope_step)) return false;
  return PyLong_CheckExact(CONFIG("envelope_step").ptr());
}

py::object align_envelope(py::handle nbytes) {
  // Held for the call, since the call may rebind the module name.
  py::object bound = velk::borrow(module_global(VELK_STR("_align_envelope_step")));
  if (velk::Function::runs(bound.ptr(), align_envelope_step)) return aligned(nbytes);
  return velk::call(bound, {nbytes});
}

// Built on first use and kept for the process.
velk::Registry& registry() {
  static velk::Registry r;
  return r;
}
bool quiet_config() {
  // The module namespace is checked first, because global_config is itself looked up there.
  if (!velk::str_keyed(PyModule_GetDict(registry().module()))) return false;
  return velk::str_keyed(module_global(VELK_STR("global_config")));
}

PyObject* numpy() { return g_numpy; }
PyObject* struct_error() { return g_struct_error; }

void assembly_error(const std::string& message) {
  // Raised with the class built at load, even if the module attribute was rebound.
  velk::raise(CADREL_CLASS("AssemblyError"), velk::to_str(message));
}

std::string class_name(py::handle obj) {
  return py::str(velk::getattr(py::type::handle_of(obj), VELK_STR("__name__")));
}

}  // namespace cadrel

VELK_MODULE(cadrel, m) {
  using namespace cadrel;
  velk::ModuleBuilder b(m);

  // The module's imported names, as its body binds them.
  py::module_ st = py::module_::import("struct");
  m.attr("struct") = st;
  // Kept owned for the packers, which raise it for out-of-range fields.
  g_struct_error = py::object(st.attr("error")).release().ptr();
  m.attr("copy") = py::module_::import("copy");
  m.attr("uuid") = py::module_::import("uuid");
  py::module_ typing = py::module_::import("typing");
  for (const char* n : {"Union", "List", "Tuple", "Dict"}) m.attr(n) = typing.attr(n);
  m.attr("dataclass") = py::module_::import("dataclasses").attr("dataclass");
  m.attr("ChainMap") = py::module_::import("collections").attr("ChainMap");
  py::module_ np = py::module_::import("numpy");
  // The extra reference is what g_numpy keeps.
  g_numpy = np.inc_ref().ptr();
  m.attr("np") = np;

  // The optional waveforms package: only an import error is tolerated.
  m.attr("HAS_WAVEFORM") = py::bool_(velk::import_optional(b, "waveforms", "wf"));

  velk::ModuleDef def;
  def.doc =
      "Device commands and the command assembler of the command path.\n"
      "\n"
      "The QIns record classes (QInsFrame, QInsEnvelop, QInsPlayWave,\n"
      "QInsPlayZero, QInsCapture, QInsWaitTrig, QInsJump, ...) are the device\n"
      "commands a channel program compiles to; a drive command packs to 32 bytes,\n"
      "a probe command word to 16.  Assembler links each drive channel's command\n"
      "list (set_chnl_cmdq) and builds the envelope, drive-command and\n"
      "probe-command memory images (assemble).  QNumber holds a trigger delay\n"
      "that may change after loading.  Values are seconds, hertz, radians and\n"
      "linear amplitudes.  global_config is the module's configuration table and\n"
      "orv_config(name, value) sets an entry.  Start with Assembler; the wave\n"
      "programming interface (velkdriver.compiler.tessel) makes the command\n"
      "lists.";
  add_record_classes(def.classes);
  add_assembler_class(def.classes);
  def.order.assign(std::begin(kClassOrder), std::end(kClassOrder));
  def.exports.assign(std::begin(kExports), std::end(kExports));
  // Runs only after every class exists, since init_natives looks each kind's class up in the
  // registry.
  def.finish = [](velk::ModuleBuilder&) { init_natives(); };

  // __all__ first, then the configuration table with its setter and the
  // envelope-step helper, then the classes: the module body's order.
  m.attr("__all__") = py::list();
  velk::add_config(b, velk::instrument_config());
  b.add_function("_align_envelope_step", "nbytes", align_envelope_step,
                 "Rounds `nbytes` up to a multiple of global_config['envelope_step'].");
  registry().assemble(b, def);
}
