// Control instructions: registers, arithmetic, jumps, branches, loops,
// match/case, placeholders, waits, delays, triggers, counters and events.
#include "ir.hpp"

namespace ir {

void add_control_classes(std::vector<ClassDef>&) {}
void init_control(velk::ModuleBuilder&) {}

}  // namespace ir
