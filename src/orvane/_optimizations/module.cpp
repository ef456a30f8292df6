// velkdriver.orvane._optimizations: the module body.  It imports `copy` and
// every public name of the IR module, as `from ... import *` binds them, then
// defines the base optimizer and the four optimizers.
#include "optimizations.hpp"

velk::Registry& opt::registry() {
  static velk::Registry r;
  return r;
}

VELK_MODULE(_optimizations, m) {
  velk::ModuleBuilder b(m);
  m.attr("copy") = py::module_::import("copy");
  velk::import_star(b, "velkdriver.orvane._ir");  // from velkdriver.orvane._ir import *

  velk::ModuleDef def;
  def.doc =
      "The IR optimizers: pass stages that rewrite an IR list before translation.\n"
      "\n"
      "Each optimizer class (BaseOptimizer and the four of __all__) is made with\n"
      "no arguments, and optimize_ir(ir_list) returns the IR list to hand on.\n"
      "JumpImmOptimizer copies the list, PlyiAmpOptimizer rounds play amplitudes,\n"
      "LoopOptimizer separates adjacent loops with no-operations and\n"
      "PlayDDROptimizer folds waits into DDR playbacks.  The pass driver\n"
      "(velkdriver.orvane._trevin) runs those a kernel lists under \"optimizers\".\n"
      "Start with BaseOptimizer.";
  opt::add_optimizer_classes(def.classes);
  def.order = {"BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer",
               "LoopOptimizer"};
  def.exports = {"BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer",
                 "LoopOptimizer"};
  opt::registry().assemble(b, def);
}
