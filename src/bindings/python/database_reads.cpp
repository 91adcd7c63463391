// The node and edge reads of `DazevizER`. Each copies what it needs under the table's read lock (in
// the engine) and builds the Python objects after it is released; none registers with the lifecycle,
// so they keep answering from memory after close.
#include "bindings/python/database_type.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/convert.hpp"
#include "bindings/python/results.hpp"

namespace dazevizer::bindings {

namespace {

// A new list of make(item) for every item, in order; null with the error set.
template <class Items, class Make>
PyObject* new_list(const Items& items, Make make) {
  // The list is sized up front and each slot is filled exactly once with PyList_SetItem, which
  // takes over the element's reference, hence release().
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyRef element = make(item);
    // On failure the partly filled list is released; CPython's list teardown skips the slots still
    // empty.
    if (!element) return nullptr;
    PyList_SetItem(list.get(), i++, element.release());
  }
  return list.release();
}

constexpr std::array<Param, 1> kIdParam{{{"id"}}};
// The false marks `label` as optional, matching `label=None` in the docstring.
constexpr std::array<Param, 2> kIncomingParams{{{"id"}, {"label", false}}};

// Binds the single `id` argument of `method`; null with the error set.
PyObject* bind_id(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments(method, kIdParam, args, nargs, kwnames, given)) return nullptr;
  // Only the id slot is returned; callers treat null as a failed binding.
  return given[0];
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* id_arg = bind_id("get", args, nargs, kwnames);
  if (!id_arg) return nullptr;
  // The id is converted inside the callback, after the object is taken in read mode.
  return with_database(self, "get", Use::Read, [&](auto& db) -> PyObject* {
    auto id = to_u64(id_arg, "id");
    if (!id) return nullptr;
    auto node = db.get(*id);
    // A missing node is None, not an error.
    if (!node) Py_RETURN_NONE;
    return make_node_view(std::move(*node)).release();
  });
}

PyObject* get_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* id_arg = bind_id("get_payload", args, nargs, kwnames);
  if (!id_arg) return nullptr;
  return with_database(self, "get_payload", Use::Read, [&](auto& db) -> PyObject* {
    auto id = to_u64(id_arg, "id");
    if (!id) return nullptr;
    auto payload = db.get_payload(*id);
    if (!payload) Py_RETURN_NONE;
    // `payload` is dereferenced twice: once for the optional result and once for the value it
    // holds.
    return from_json(**payload).release();
  });
}

PyObject* get_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* id_arg = bind_id("get_edges", args, nargs, kwnames);
  if (!id_arg) return nullptr;
  return with_database(self, "get_edges", Use::Read, [&](auto& db) -> PyObject* {
    auto id = to_u64(id_arg, "id");
    if (!id) return nullptr;
    // There is no missing-node case: whatever get_edges returns for the id becomes the list, an
    // empty one if it has no elements.
    return new_list(db.get_edges(*id), make_edge);
  });
}

PyObject* get_incoming_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> given{};
  if (!bind_arguments("get_incoming_edges", kIncomingParams, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "get_incoming_edges", Use::Read, [&](auto& db) -> PyObject* {
    auto id = to_u64(given[0], "id");
    if (!id) return nullptr;
    // The outer optional is empty on a conversion error, the inner one when the caller passed
    // None.
    auto label = to_optional_string(given[1], "label");
    if (!label) return nullptr;
    std::optional<std::string_view> filter;
    // `filter` views the string inside `label`, which lives until the callback returns, after the
    // engine call.
    if (*label) filter = **label;
    return new_list(db.get_incoming_edges(*id, filter), make_incoming_edge);
  });
}

PyObject* all_node_ids(PyObject* self, PyObject*) {
  // from_u64 serves directly as the element maker.
  return with_database(self, "all_node_ids", Use::Read,
                       [](auto& db) -> PyObject* { return new_list(db.all_node_ids(), from_u64); });
}

}  // namespace

void add_read_methods(TypeBuilder& type) {
  // Methods with only a signature line before "--" carry an empty docstring body.
  type.method("get", get, "get($self, id)\n--\n\n")
      .method("get_payload", get_payload, "get_payload($self, id)\n--\n\n获取节点的 payload（不含向量，比 get() 更轻量）")
      .method("get_edges", get_edges, "get_edges($self, id)\n--\n\n获取节点的出边列表")
      .method("get_incoming_edges", get_incoming_edges, "get_incoming_edges($self, id, label=None)\n--\n\n")
      .method_noargs("all_node_ids", all_node_ids, "all_node_ids($self)\n--\n\n获取所有活跃节点的 ID 列表");
}

}  // namespace dazevizer::bindings
