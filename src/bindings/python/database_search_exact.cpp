// The searches of `DazevizER` beside the pipeline: `search_exact` (every stored vector, no index,
// filter or hook), `search_graph_first` (the caller's anchors only) and `clear_search_state`. All
// three keep the interpreter lock, so no other thread's call on the object can meet them; their waits
// on engine locks give it up (with_database), so a search whose hook is Python code can always finish.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/python/convert.hpp"
#include "bindings/python/database_search.hpp"
#include "bindings/python/database_type.hpp"
#include "bindings/python/write_args.hpp"

namespace dazevizer::bindings {

namespace {

// `anchor_ids`: a sequence of unsigned 64-bit ids, converted with the other arguments, so its
// errors name it. A str is refused rather than read as its characters.
std::optional<std::vector<std::uint64_t>> to_anchor_ids(PyObject* given) {
  if (PyUnicode_Check(given)) {
    PyErr_SetString(PyExc_TypeError, "argument 'anchor_ids': Can't extract `str` to `Vec`");
    return std::nullopt;
  }
  return to_vector<std::uint64_t>(given, "anchor_ids");
}

PyObject* search_exact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> kParams{{{"query_vector"}, {"top_k"}}};
  auto bound = bind("search_exact", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "search_exact", Use::Shared, [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    auto top_k = to_u64((*bound)[1], "top_k");
    if (!top_k) return nullptr;
    auto query = to_vector<T>((*bound)[0], nullptr);
    if (!query) return nullptr;
    return hits_or_raise(db.search_exact(*query, *top_k));
  });
}

PyObject* search_graph_first(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 4> kParams{
      {{"query_vector"}, {"anchor_ids"}, {"top_k"}, {"max_anchor_nodes", false}}};
  auto bound = bind("search_graph_first", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "search_graph_first", Use::Shared, [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    const auto& [query_arg, anchors_arg, top_k_arg, budget_arg] = *bound;
    auto anchors = to_anchor_ids(anchors_arg);
    if (!anchors) return nullptr;
    auto top_k = to_u64(top_k_arg, "top_k");
    if (!top_k) return nullptr;
    std::size_t budget = 100000;
    if (!read_count(budget_arg, "max_anchor_nodes", budget)) return nullptr;
    auto query = to_vector<T>(query_arg, nullptr);
    if (!query) return nullptr;
    return hits_or_raise(db.search_graph_first(*query, *anchors, *top_k, budget));
  });
}

PyObject* clear_search_state(PyObject* self, PyObject*) {
  return with_database(self, "clear_search_state", Use::Shared,
                       [](auto& db) -> PyObject* { return none_or_raise(db.clear_search_state()); });
}

}  // namespace

void add_exact_search_methods(TypeBuilder& type) {
  type.method("search_exact", search_exact, "search_exact($self, query_vector, top_k)\n--\n\n")
      .method("search_graph_first", search_graph_first,
              "search_graph_first($self, query_vector, anchor_ids, top_k, max_anchor_nodes=100000)\n--\n\n")
      .method_noargs("clear_search_state", clear_search_state, "clear_search_state($self)\n--\n\n");
}

}  // namespace dazevizer::bindings
