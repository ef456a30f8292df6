// Playback and acquisition instructions and the data-carrier IRs.
#include "ir.hpp"

namespace ir {

void add_playback_classes(std::vector<ClassDef>&) {}
void init_playback(velk::ModuleBuilder&) {}

}  // namespace ir
