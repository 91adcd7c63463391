// The batch inserts of `DazevizER`: every vector and payload is converted before the engine is
// entered, then the whole batch is one atomic engine commit (one log batch, one table write lock).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/python/database_type.hpp"
#include "bindings/python/write_args.hpp"
#include "bindings/python/write_methods.hpp"

namespace dazevizer::bindings {

namespace {

// The payloads list converted element by element; the caller checked that it is a list.
std::optional<std::vector<json::Value>> to_payloads(PyObject* list) {
  std::vector<json::Value> out;
  json::DismantleOnExit drop_unfinished(out);
  const Py_ssize_t count = PyList_Size(list);
  out.reserve(static_cast<std::size_t>(count));
  // The size is read at every step: converting an element may run code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return std::nullopt;
    auto payload = to_json(item.get());
    if (!payload) return std::nullopt;
    out.push_back(std::move(**payload));
  }
  return std::optional<std::vector<json::Value>>(std::move(out));
}

// TypeError naming the argument unless `obj` is a list.
bool check_list(PyObject* obj, const char* arg) {
  if (PyList_Check(obj)) return true;
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'PyList'", arg, name.get());
  return false;
}

PyObject* value_error(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return nullptr;
}

PyObject* batch_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> kParams{{{"vectors"}, {"payloads"}}};
  auto bound = bind("batch_insert", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "batch_insert", Use::Exclusive, [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    auto [vectors_arg, payloads_arg] = *bound;
    const auto rows = vector_batch_length(vectors_arg, "vectors");
    if (!rows || !check_list(payloads_arg, "payloads")) return nullptr;
    if (*rows != PyList_Size(payloads_arg)) return value_error("vectors and payloads must have the same length");
    auto vectors = to_vectors<T>(vectors_arg);
    if (!vectors) return nullptr;
    auto payloads = to_payloads(payloads_arg);
    if (!payloads) return nullptr;
    auto ids = db.batch_insert(std::move(*vectors), std::move(*payloads));
    if (!ids) return raise_runtime_error(ids.error());
    return from_vector<std::uint64_t>(*ids).release();
  });
}

PyObject* batch_insert_with_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 3> kParams{{{"ids"}, {"vectors"}, {"payloads"}}};
  auto bound = bind("batch_insert_with_ids", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "batch_insert_with_ids", Use::Exclusive, [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    auto [ids_arg, vectors_arg, payloads_arg] = *bound;
    auto ids = to_vector<std::uint64_t>(ids_arg, "ids");
    if (!ids) return nullptr;
    const auto rows = vector_batch_length(vectors_arg, "vectors");
    if (!rows || !check_list(payloads_arg, "payloads")) return nullptr;
    if (*rows != PyList_Size(payloads_arg) || static_cast<std::size_t>(*rows) != ids->size()) {
      return value_error("ids, vectors and payloads must have the same length");
    }
    auto vectors = to_vectors<T>(vectors_arg);
    if (!vectors) return nullptr;
    auto payloads = to_payloads(payloads_arg);
    if (!payloads) return nullptr;
    auto done = db.batch_insert_with_ids(std::move(*ids), std::move(*vectors), std::move(*payloads));
    if (!done) return raise_runtime_error(done.error());
    Py_RETURN_NONE;
  });
}

}  // namespace

void add_batch_methods(TypeBuilder& type) {
  type.method("batch_insert", batch_insert, "batch_insert($self, vectors, payloads)\n--\n\n")
      .method("batch_insert_with_ids", batch_insert_with_ids, "batch_insert_with_ids($self, ids, vectors, payloads)\n--\n\n");
}

}  // namespace dazevizer::bindings
