// The parts of `DazevizER`'s write fragment kept in their own files; add_write_methods calls each.
#pragma once

#include "bindings/python/py.hpp"

namespace dazevizer::bindings {

void add_patch_method(TypeBuilder& type);        // database_patch.cpp: patch_payload
void add_batch_methods(TypeBuilder& type);       // database_batch.cpp: batch_insert, batch_insert_with_ids
void add_index_methods(TypeBuilder& type);       // database_indexing.cpp: text and property indexes
void add_transaction_method(TypeBuilder& type);  // transaction_type.cpp: transaction()

}  // namespace dazevizer::bindings
