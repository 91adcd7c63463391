// The node and edge reads of `DazevizER`. They copy what they need under the table's read lock and
// build the Python objects after it is released; none registers with the lifecycle, so they keep
// answering from memory after close.
#include "bindings/python/database_type.hpp"

#include <cstdint>
#include <vector>

namespace dazevizer::bindings {

namespace {

PyObject* all_node_ids(PyObject* self, PyObject*) {
  return with_database(self, Use::Shared, [](auto& db) -> PyObject* {
    const std::vector<std::uint64_t> ids = db.all_node_ids();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      PyRef id = from_u64(ids[i]);
      if (!id) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), id.release());
    }
    return list.release();
  });
}

}  // namespace

void add_read_methods(TypeBuilder& type) {
  type.method_noargs("all_node_ids", all_node_ids, "all_node_ids($self)\n--\n\n获取所有活跃节点的 ID 列表");
}

}  // namespace dazevizer::bindings
