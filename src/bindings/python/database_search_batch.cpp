// `DazevizER.search_batch`: many queries through the pipeline in one call. The queries are
// converted with the interpreter lock held, the engine runs the first on this thread and the rest
// on the batch pool with the lock released, and the hit lists come back in input order.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/python/convert.hpp"
#include "bindings/python/database_search.hpp"
#include "bindings/python/database_type.hpp"
#include "bindings/python/results.hpp"
#include "bindings/python/write_args.hpp"

namespace dazevizer::bindings {

namespace {

// `query_vectors` must be a sequence, but never a str, whose characters would otherwise pass for
// vectors.
bool check_query_batch(PyObject* given) {
  if (PyUnicode_Check(given)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(given)) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(given)));
    if (name) PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to 'Sequence'", name.get());
    return false;
  }
  return true;
}

// A new list holding one list of SearchHit objects per query; null with the error set.
PyObject* make_hit_lists(const std::vector<std::vector<SearchHit>>& results) {
  PyRef outer = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
  if (!outer) return nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    PyRef inner = make_search_hits(results[i]);
    if (!inner) return nullptr;
    PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  return outer.release();
}

PyObject* search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 7> kParams{{{"query_vectors"},
                                                 {"top_k", false},
                                                 {"recall_k", false},
                                                 {"rerank_k", false},
                                                 {"expand_depth", false},
                                                 {"min_score", false},
                                                 {"parallelism", false}}};
  auto bound = bind("search_batch", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "search_batch", Use::Shared, [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    const auto& g = *bound;
    SearchConfig config = base_search_config(0, 0.5f);
    std::size_t parallelism = 0;
    const bool ok = read_count(g[1], "top_k", config.top_k) && read_count(g[2], "recall_k", config.recall_k) &&
                    read_count(g[3], "rerank_k", config.rerank_k) &&
                    read_count(g[4], "expand_depth", config.expand_depth) &&
                    read_real(g[5], "min_score", config.min_score) && read_count(g[6], "parallelism", parallelism);
    if (!ok) return nullptr;
    if (!check_query_batch(g[0])) return nullptr;
    // A batch whose conversion is known to succeed is held to the engine's checks before it is
    // copied, so a wrong shape costs nothing; any other stops being kept at its first row of the
    // wrong length. Conversion errors still come first either way.
    const auto shape = batch_shape_before_conversion<T>(g[0]);
    if (PyErr_Occurred()) return nullptr;
    if (shape) {
      auto checked = without_interpreter_lock(
          [&] { return db.check_batch_shape(config, parallelism, shape->rows, shape->row_length); });
      if (!checked) return raise_runtime_error(checked.error());
    }
    auto queries = to_query_vectors<T>(g[0], static_cast<std::size_t>(db.dim()));
    if (!queries) return nullptr;
    auto results = without_interpreter_lock([&] { return db.search_batch(*queries, config, parallelism); });
    queries.reset();
    if (!results) return raise_runtime_error(results.error());
    return make_hit_lists(*results);
  });
}

}  // namespace

void add_batch_search_methods(TypeBuilder& type) {
  type.method("search_batch", search_batch,
              "search_batch($self, query_vectors, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5, "
              "parallelism=0)\n--\n\n");
}

}  // namespace dazevizer::bindings
