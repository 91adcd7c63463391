// The settings and capacity methods of `DazevizER`. None registers with the operation lifecycle, so
// all of them keep working after close.
#include "bindings/python/database_type.hpp"

namespace dazevizer::bindings {

namespace {

PyObject* estimated_memory(PyObject* self, PyObject*) {
  return with_database(self, Use::Shared,
                       [](auto& db) -> PyObject* { return from_u64(db.estimated_memory()).release(); });
}

}  // namespace

void add_settings_methods(TypeBuilder& type) {
  type.method_noargs("estimated_memory", estimated_memory,
                     "estimated_memory($self)\n--\n\n查询当前估算内存占用（字节）");
}

}  // namespace dazevizer::bindings
