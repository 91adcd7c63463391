// The write methods of `DazevizER`.
#include "bindings/python/database_type.hpp"

namespace dazevizer::bindings {

void add_write_methods(TypeBuilder&) {}

}  // namespace dazevizer::bindings
