// Internal interface of velkdriver.orvane._trevin: the pass driver's class
// tables and the module's registry.
#pragma once

#include <velk/core.hpp>
#include <velk/module.hpp>

#include <vector>

namespace trevin {

// What the module built, valid once it has loaded.
velk::Registry& registry();

// IRPassBase and IRPass.
void add_driver_classes(std::vector<velk::ClassDef>& out);

}  // namespace trevin
