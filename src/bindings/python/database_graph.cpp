// The graph methods of `DazevizER`: `neighbors` (a plain read that answers from memory even after
// close), `reachable` and `leiden_cluster` (operations of the lifecycle). Arguments are converted in
// parameter order before the engine is touched, and a failure while building the result is raised,
// never dropped.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/python/database_type.hpp"
#include "bindings/python/results.hpp"
#include "database/database.hpp"
#include "graph/communities.hpp"
#include "graph/direction.hpp"
#include "graph/reachability.hpp"

namespace dazevizer::bindings {

namespace {

using Labels = std::optional<std::vector<std::string>>;

// None, or a list or tuple of str. A plain str is refused rather than read as its characters.
std::optional<Labels> to_labels(PyObject* obj) {
  // Two different absent results: a missing or None argument gives an empty optional, which is
  // passed on as having no labels, while an empty list or tuple gives an engaged empty vector.
  // Callers tell these apart from a failure (nullopt), which always has a Python error set.
  if (!obj || obj == Py_None) return Labels{};
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'labels': must be None or a list or tuple of str");
    return std::nullopt;
  }
  // The count is read once, so the loop below fetches items by index. PySequence_GetItem returns a
  // new reference, which is why the item is stolen rather than borrowed.
  const Py_ssize_t count = PySequence_Size(obj);
  if (count < 0) return std::nullopt;
  std::vector<std::string> labels;
  labels.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return std::nullopt;
    auto label = to_string(item.get(), "labels");
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  return Labels{std::move(labels)};
}

// The optional argument `given`, or `fallback` when it was not passed.
std::optional<std::uint64_t> to_u64_or(PyObject* given, const char* name, std::uint64_t fallback) {
  // A null `given` means bind_arguments left the slot empty because the keyword was not passed.
  // For example, a call without `depth` yields 1 and runs no conversion at all.
  return given ? to_u64(given, name) : std::optional<std::uint64_t>{fallback};
}

// Exact, case-sensitive names; ValueError otherwise.
std::optional<graph::TraversalDirection> to_direction(PyObject* given) {
  // Starts from the default named in the method's text signature, so an omitted direction behaves
  // exactly like passing 'outgoing'.
  std::string text = "outgoing";
  if (given) {
    auto converted = to_string(given, "direction");
    if (!converted) return std::nullopt;
    text = std::move(*converted);
  }
  if (text == "outgoing") return graph::TraversalDirection::Outgoing;
  if (text == "incoming") return graph::TraversalDirection::Incoming;
  if (text == "both") return graph::TraversalDirection::Both;
  PyErr_SetString(PyExc_ValueError, "direction 必须是 outgoing / incoming / both");
  return std::nullopt;
}

// A new list of Python ints; null with the error set.
PyRef make_id_list(const std::vector<std::uint64_t>& ids) {
  // The list is preallocated at its final size. PyList_SetItem steals the element's reference,
  // hence release(). On failure the partly filled list is dropped with its PyRef.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyRef element = from_u64(ids[i]);
    if (!element) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element.release());
  }
  return list;
}

// Same layout as make_id_list, but floats are widened from float to double by PyFloat_FromDouble.
PyRef make_float_list(const std::vector<float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* element = PyFloat_FromDouble(values[i]);
    if (!element) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element);
  }
  return list;
}

// {"communities", "centroids", "num_clusters"} in that order: communities by number, members
// ascending; centroids keyed by community number (from 1); null with the error set.
PyObject* make_leiden_dict(const graph::LeidenResult& result, bool with_centroids) {
  // Members come ascending by id, so each community's list does too.
  std::map<std::uint32_t, std::vector<std::uint64_t>> members;
  // Grouping into a std::map orders communities by number. For example, node_community {1→2, 3→1,
  // 5→2} becomes {1: [3], 2: [1, 5]}, which is emitted as [[3], [1, 5]].
  for (const auto& [id, community] : result.node_community) members[community].push_back(id);
  PyRef communities = PyRef::steal(PyList_New(0));
  PyRef centroids = PyRef::steal(PyDict_New());
  if (!communities || !centroids) return nullptr;
  for (const auto& [community, ids] : members) {
    PyRef list = make_id_list(ids);
    if (!list || PyList_Append(communities.get(), list.get()) != 0) return nullptr;
    if (!with_centroids) continue;
    const auto centroid = result.centroids.find(community);
    // A community the engine gave no centroid simply gets no key, so `centroids` may hold fewer
    // entries than `communities`. It stays empty when centroids were not requested.
    if (centroid == result.centroids.end()) continue;
    PyRef key = from_u64(community);
    PyRef values = make_float_list(centroid->second);
    if (!key || !values || PyDict_SetItem(centroids.get(), key.get(), values.get()) != 0) return nullptr;
  }
  // num_clusters is taken from the engine's result rather than counted from `members`.
  PyRef count = from_u64(result.num_clusters);
  PyRef dict = PyRef::steal(PyDict_New());
  // Keys are inserted in the documented order, which is the order a Python dict iterates them. Any
  // failed insertion returns null with the Python error already set.
  if (!count || !dict || PyDict_SetItemString(dict.get(), "communities", communities.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "centroids", centroids.get()) != 0 ||
      PyDict_SetItemString(dict.get(), "num_clusters", count.get()) != 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Parameters marked false may be omitted. Their slots in `given` then stay null, and the
  // converters below read null as "not passed".
  static constexpr std::array<Param, 3> kParams{{{"id"}, {"depth", false}, {"labels", false}}};
  std::array<PyObject*, 3> given{};
  if (!bind_arguments("neighbors", kParams, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "neighbors", Use::Shared, [&](auto& db) -> PyObject* {
    auto id = to_u64(given[0], "id");
    if (!id) return nullptr;
    auto depth = to_u64_or(given[1], "depth", 1);
    if (!depth) return nullptr;
    auto labels = to_labels(given[2]);
    if (!labels) return nullptr;
    // The labels optional is forwarded as-is: disengaged for no filter, engaged (possibly empty)
    // otherwise. This call reports no error, so only building the list can fail.
    auto found = db.neighbors(*id, *depth, *labels);
    return make_id_list(found).release();
  });
}

PyObject* reachable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Conversion below follows this parameter order, so when several arguments are bad, the first
  // one listed is the one reported.
  static constexpr std::array<Param, 6> kParams{{{"id"},
                                                 {"min_depth", false},
                                                 {"max_depth", false},
                                                 {"labels", false},
                                                 {"direction", false},
                                                 {"max_visited_nodes", false}}};
  std::array<PyObject*, 6> given{};
  if (!bind_arguments("reachable", kParams, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "reachable", Use::Shared, [&](auto& db) -> PyObject* {
    auto id = to_u64(given[0], "id");
    if (!id) return nullptr;
    auto min_depth = to_u64_or(given[1], "min_depth", 1);
    if (!min_depth) return nullptr;
    auto max_depth = to_u64_or(given[2], "max_depth", 1);
    if (!max_depth) return nullptr;
    auto labels = to_labels(given[3]);
    if (!labels) return nullptr;
    auto direction = to_direction(given[4]);
    if (!direction) return nullptr;
    auto budget = to_u64_or(given[5], "max_visited_nodes", 10000);
    if (!budget) return nullptr;
    // The aggregate's initializer order must match ReachabilityConfig's member order. A bare
    // reachable(7) builds labels none, depths 1..1, budget 10000, direction Outgoing.
    const graph::ReachabilityConfig config{std::move(*labels), *min_depth, *max_depth, *budget, *direction};
    auto results = db.reachable(*id, config);
    // Engine failures arrive as an error value and are raised as RuntimeError-style exceptions
    // instead of yielding a partial result.
    if (!results) return raise_runtime_error(results.error());
    return make_reachability_results(std::move(*results)).release();
  });
}

PyObject* leiden_cluster(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 3> kParams{
      {{"min_community_size", false}, {"max_iterations", false}, {"compute_centroids", false}}};
  std::array<PyObject*, 3> given{};
  if (!bind_arguments("leiden_cluster", kParams, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "leiden_cluster", Use::Shared, [&](auto& db) -> PyObject* {
    auto min_size = to_u64_or(given[0], "min_community_size", 3);
    if (!min_size) return nullptr;
    auto iterations = to_u64_or(given[1], "max_iterations", 15);
    if (!iterations) return nullptr;
    // Defaults to True. The same flag goes to the engine and to make_leiden_dict, so with False
    // the result still has a `centroids` key, holding an empty dict.
    auto with_centroids = given[2] ? to_bool(given[2], "compute_centroids") : std::optional<bool>{true};
    if (!with_centroids) return nullptr;
    auto result = db.leiden_cluster(*min_size, *iterations, *with_centroids);
    if (!result) return raise_runtime_error(result.error());
    // make_leiden_dict already returns an owned raw pointer, or null with the error set, so no
    // release() is needed here.
    return make_leiden_dict(*result, *with_centroids);
  });
}

// The first line, ending in "\n--\n\n", is the form CPython parses into the method's
// __text_signature__. The text after it becomes the visible docstring.
constexpr const char* kLeidenDoc =
    "leiden_cluster($self, min_community_size=3, max_iterations=15, compute_centroids=True)\n--\n\n"
    "Leiden 社区聚类\n\n"
    "基于图谱边结构进行 Leiden/Louvain 近似社区发现。\n"
    "返回一个字典，包含:\n"
    "- communities: list[list[int]] — 每个社区的节点 ID 列表\n"
    "- centroids: dict[int, list[float]] — 社区质心向量（可选）\n"
    "- num_clusters: int — 发现的社区总数\n\n"
    "示例：\n"
    "```python\n"
    "result = db.leiden_cluster(min_community_size=3, max_iterations=15)\n"
    "for members in result['communities']:\n"
    "    print('社区: ', members)\n"
    "```";

}  // namespace

// The three methods are registered by chaining on the same TypeBuilder. Each docstring starts with
// the signature that defines the defaults applied above.
void add_graph_methods(TypeBuilder& type) {
  type.method("neighbors", neighbors, "neighbors($self, id, depth=1, labels=None)\n--\n\n")
      .method("reachable", reachable,
              "reachable($self, id, min_depth=1, max_depth=1, labels=None, direction='outgoing', "
              "max_visited_nodes=10000)\n--\n\n")
      .method("leiden_cluster", leiden_cluster, kLeidenDoc);
}

}  // namespace dazevizer::bindings
