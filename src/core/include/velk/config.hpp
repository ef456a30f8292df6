// The module configuration table that both compile paths keep, each its own.
#pragma once

#include <velk/core.hpp>

namespace velk {

// The entries both modules' tables start with, in their order: zero-play
// step, output rate, capture step and limit, and the envelope memory layout.
VELK_API py::dict instrument_config();

// Binds `table` as the module's `global_config` and defines its setter
// `orv_config(name, value)`, which writes whatever dict the module's
// global_config names at the time of the call.
VELK_API void add_config(ModuleBuilder& b, py::dict table);

}  // namespace velk
