// The command assembler.
#include "cadrel.hpp"

namespace cadrel {

void add_assembler_class(std::vector<ClassDef>&) {}

}  // namespace cadrel
