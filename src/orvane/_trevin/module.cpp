// velkdriver.orvane._trevin: the module body.  It binds the standard names the
// driver uses (copy, and from typing the names its annotations need), then
// the two classes and `ir_pass`.  It imports no module of the package: the
// stages reach the driver as classes listed in the kernel, and the names its
// annotations mention are text only.
#include "trevin.hpp"

velk::Registry& trevin::registry() {
  static velk::Registry r;
  return r;
}

VELK_MODULE(_trevin, m) {
  velk::ModuleBuilder b(m);
  m.attr("copy") = py::module_::import("copy");
  py::module_ typing = py::module_::import("typing");
  for (const char* n : {"TYPE_CHECKING", "Tuple", "TypeVar"}) m.attr(n) = typing.attr(n);

  velk::ModuleDef def;
  def.doc =
      "The pass driver of the IR compile path.\n"
      "\n"
      "ir_pass(kernel) compiles a host kernel's IR program: it runs the rules,\n"
      "checkers, optimizers and translator that kernel.pass_params lists over a\n"
      "shallow copy of kernel.instruction_list, hands every checker record to\n"
      "kernel.with_error once, and returns the translator's result: (envelope,\n"
      "waveform, freqlist, demodulation, program) from NormalTranslator, or\n"
      "(waveform names, program) from PlayDDRTranslator.  The stages reach the\n"
      "driver as classes in pass_params; this module imports none of them.  Start\n"
      "with ir_pass and IRPass.run.";
  def.has_exports = false;  // the module has no __all__
  trevin::add_driver_classes(def.classes);
  // The host's entry: the class method bound to IRPass itself, so it always
  // makes an IRPass.
  def.values.push_back({"ir_pass", [](velk::ModuleBuilder& b) {
                          return py::object(b.resolve("IRPass").attr("with_kernel"));
                        }});
  def.order = {"IRPassBase", "IRPass", "ir_pass"};
  trevin::registry().assemble(b, def);
}
