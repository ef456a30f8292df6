// velkdriver._testcore: what its source files share.
#pragma once

#include <velk/module.hpp>

namespace testcore {

// The portable helpers' fast paths and fallbacks (portable.cpp).
void add_portable_functions(velk::ModuleDef& def);
// The core's error translation and recursion bound (errors.cpp).
void add_error_functions(velk::ModuleDef& def);

}  // namespace testcore
