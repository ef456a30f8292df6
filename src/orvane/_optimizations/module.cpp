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
  opt::add_optimizer_classes(def.classes);
  def.order = {"BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer",
               "LoopOptimizer"};
  def.exports = {"BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer",
                 "LoopOptimizer"};
  opt::registry().assemble(b, def);
}
