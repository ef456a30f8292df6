// velkdriver.orvane._optimizations: the module body.  It imports `copy` and
// every public name of the IR module, as `from ... import *` binds them, then
// defines the base optimizer and the four optimizers.
#include "optimizations.hpp"

velk::Registry& opt::registry() {
  static velk::Registry r;
  return r;
}

PYBIND11_MODULE(_optimizations, m) {
  velk::ModuleBuilder b(m);
  m.attr("copy") = py::module_::import("copy");
  py::module_ ir = py::module_::import("velkdriver.orvane._ir");
  for (py::handle name : ir.attr("__all__")) m.attr(name) = ir.attr(name);

  velk::ModuleDef def;
  opt::add_optimizer_classes(def.classes);
  def.order = {"BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer",
               "LoopOptimizer"};
  def.exports = {"BaseOptimizer", "JumpImmOptimizer", "PlyiAmpOptimizer", "PlayDDROptimizer",
                 "LoopOptimizer"};
  opt::registry().assemble(b, def);
}
