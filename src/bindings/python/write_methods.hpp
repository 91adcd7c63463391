// The parts of `DazevizER`'s write fragment kept in their own files; add_write_methods calls each.
#pragma once

#include "bindings/python/py.hpp"

namespace dazevizer::bindings {

void add_patch_method(TypeBuilder& type);        // database_patch.cpp: patch_payload
void add_index_methods(TypeBuilder& type);       // database_indexing.cpp: text and property indexes

}  // namespace dazevizer::bindings
