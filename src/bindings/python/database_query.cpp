// The query-language methods of `DazevizER`: `iql` runs a read query and hands back its rows,
// `iql_mut` runs a mutation statement. The query text is copied out first; the engine releases its
// own locks before any Python object is built; a failure while building the result (exhausted memory) is raised, never dropped, so a
// caller never sees a row or a result with keys silently missing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/convert.hpp"
#include "bindings/python/database_type.hpp"
#include "bindings/python/results.hpp"
#include "database/database.hpp"
#include "query/exec/node_views.hpp"

namespace dazevizer::bindings {

namespace {

constexpr std::array<Param, 1> kQueryParam{{{"query"}}};

// `dict[key] = value`, taking the reference of `value`; false with the error set.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// {"id", "payload", "num_edges"} in that order; null with the error set.
template <class T>
PyRef make_node_dict(const NodeView<T>& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  if (!set_item(dict.get(), "id", from_u64(node.id)) || !set_item(dict.get(), "payload", from_json(*node.payload)) ||
      !set_item(dict.get(), "num_edges", from_u64(node.edges.size()))) {
    return {};
  }
  return dict;
}

// A `QueryRow` over a dict from variable name to node dict, the names in byte order (the row's hash
// map has an order of its own for every row); null with the error set.
template <class T>
PyRef make_row(const query::QueryRow<T>& row) {
  std::vector<const typename query::QueryRow<T>::value_type*> named;
  named.reserve(row.size());
  for (const auto& entry : row) named.push_back(&entry);
  std::ranges::sort(named, {}, [](const auto* entry) -> const std::string& { return entry->first; });
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto* entry : named) {
    const auto& [name, view] = *entry;
    PyRef key = from_string(name);
    if (!key) return {};
    PyRef node = make_node_dict(*view);
    if (!node || PyDict_SetItem(dict.get(), key.get(), node.get()) != 0) return {};
  }
  return make_query_row(std::move(dict));
}

template <class T>
PyObject* make_row_list(const std::vector<query::QueryRow<T>>& rows) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& row : rows) {
    PyRef element = make_row(row);
    if (!element) return nullptr;
    PyList_SetItem(list.get(), i++, element.release());
  }
  return list.release();
}

// {"affected", "created_ids"} in that order; null with the error set.
PyObject* make_mutation_dict(const database::MutationResult& result) {
  PyRef ids = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(result.created_ids.size())));
  if (!ids) return nullptr;
  Py_ssize_t i = 0;
  for (std::uint64_t id : result.created_ids) {
    PyRef element = from_u64(id);
    if (!element) return nullptr;
    PyList_SetItem(ids.get(), i++, element.release());
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (!set_item(dict.get(), "affected", from_u64(result.affected)) ||
      !set_item(dict.get(), "created_ids", std::move(ids))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* iql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("iql", kQueryParam, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "iql", Use::Shared, [&](auto& db) -> PyObject* {
    auto text = to_string(given[0], "query");
    if (!text) return nullptr;
    auto rows = db.iql(*text);
    if (!rows) return raise_runtime_error(rows.error());
    return make_row_list(*rows);
  });
}

PyObject* iql_mut(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("iql_mut", kQueryParam, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "iql_mut", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto text = to_string(given[0], "query");
    if (!text) return nullptr;
    auto result = db.iql_mut(*text);
    if (!result) return raise_runtime_error(result.error());
    return make_mutation_dict(*result);
  });
}

constexpr const char* kIqlDoc =
    "iql($self, query)\n--\n\n"
    "执行 IQL (Ilvaren Query Language) 统一查询\n\n"
    "支持三种入口：MATCH (图遍历) / FIND (文档过滤) / SEARCH (向量检索)\n\n"
    "示例：\n"
    "```python\n"
    "rows = db.iql('MATCH (a)-[:knows]->(b) WHERE a.age > 30 RETURN a, b')\n"
    "for row in rows:\n"
    "    print(row.row['a']['id'], row.row['b']['payload'])\n"
    "rows = db.iql(\"FIND {city: 'Paris'} RETURN n\")\n"
    "```";

constexpr const char* kIqlMutDoc =
    "iql_mut($self, query)\n--\n\n"
    "执行 IQL 写操作（CREATE / SET / DELETE / DETACH DELETE）\n\n"
    "返回 dict: {\"affected\": int, \"created_ids\": list[int]}\n\n"
    "示例：\n"
    "```python\n"
    "r = db.iql_mut(\"CREATE (n {name: 'Alice'})\")\n"
    "print(r)  # {'affected': 1, 'created_ids': [1]}\n"
    "db.iql_mut(\"MATCH (n {name: 'Alice'}) SET n.age == 31\")\n"
    "db.iql_mut(\"MATCH (n {name: 'Alice'}) DELETE n\")\n"
    "```";

}  // namespace

void add_query_methods(TypeBuilder& type) {
  type.method("iql", iql, kIqlDoc).method("iql_mut", iql_mut, kIqlMutDoc);
}

}  // namespace dazevizer::bindings
