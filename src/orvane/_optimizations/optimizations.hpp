// Internal interface of velkdriver.orvane._optimizations: the optimizer
// class tables and the module's registry.
#pragma once

#include <velk/core.hpp>
#include <velk/module.hpp>

#include <vector>

namespace opt {

// What the module built, valid once it has loaded.
velk::Registry& registry();

// BaseOptimizer and the four optimizers.
void add_optimizer_classes(std::vector<velk::ClassDef>& out);

}  // namespace opt
