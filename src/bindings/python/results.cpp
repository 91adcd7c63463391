/*
 * Defines the read-only Python result classes (search hits, grouped results, edges, node views,
 * reachability results, query rows, hook contexts) and the factories that turn C++ results into
 * them. Each class is a heap type built on its first request and kept for the process; an instance
 * is a Python object header followed by a C++ field record. Factories build any Python values
 * first, then allocate through the type's tp_alloc slot and move the record in; dealloc destroys
 * it. Getters either hand back a stored object or convert a C++ field on each read, and records
 * holding objects get garbage-collector traverse and clear slots.
 */
#include "bindings/python/results.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings/python/convert.hpp"
#include "bindings/python/errors.hpp"
#include "database/database.hpp"
#include "query/token.hpp"

namespace dazevizer::bindings {

namespace {

// The field records behind each class. Stored objects are PyRefs (the same object on every read);
// everything else is converted on each read. `kHasObjects` says whether the garbage collector must
// see the object: a stored dict can come to hold the result object itself.
struct SearchHitFields {
  static constexpr bool kHasObjects = true;
  std::uint64_t id = 0;
  float score = 0.0f;
  PyRef payload;
  template <class F> void each_object(F&& f) { f(payload); }
};

// Both members are the lists built by make_grouped_result, one SearchHit object per input hit, in
// input order.
struct GroupedFields {
  static constexpr bool kHasObjects = true;
  PyRef semantic_hits;
  PyRef graph_hits;
  template <class F> void each_object(F&& f) {
    f(semantic_hits);
    f(graph_hits);
  }
};

// Holds a plain copy of the edge; the getters build a fresh int, str or float on every read, so no
// object here needs collector tracking.
struct EdgeFields {
  static constexpr bool kHasObjects = false;
  Edge edge;
};

struct IncomingEdgeFields {
  static constexpr bool kHasObjects = false;
  IncomingEdge edge;
};

struct NodeViewFields {
  static constexpr bool kHasObjects = true;
  std::uint64_t id = 0;
  PyRef vector;
  PyRef payload;
  // Kept as C++ data: the `edges` getter builds new Edge objects on each read, so two reads give
  // equal but distinct lists.
  std::vector<Edge> edges;
  template <class F> void each_object(F&& f) {
    f(vector);
    f(payload);
  }
};

struct StepFields {
  static constexpr bool kHasObjects = false;
  graph::ReachabilityStep step;
};

// One result of a walk: the set shared by all of that walk's objects and the result's position in it.
struct ReachabilityFields {
  static constexpr bool kHasObjects = false;
  // The shared_ptr keeps the whole set alive until the last result object of the walk is freed;
  // `index` selects this result's entry in it.
  std::shared_ptr<const graph::ReachableSet> set;
  std::size_t index = 0;
};

struct QueryRowFields {
  static constexpr bool kHasObjects = true;
  PyRef row;
  template <class F> void each_object(F&& f) { f(row); }
};

struct HookContextFields {
  static constexpr bool kHasObjects = true;
  PyRef timings;
  PyRef counts;
  PyRef custom_data;
  PyRef observations;
  bool aborted = false;
  template <class F> void each_object(F&& f) {
    f(timings);
    f(counts);
    f(custom_data);
    f(observations);
  }
};

template <class Fields>
struct Instance {
  // The header must come first so that a PyObject* to an instance can be reinterpreted as
  // Instance<Fields>*; the record after it is built with construct_at in create and destroyed in
  // dealloc.
  PyObject_HEAD
  Fields fields;
};

template <class Fields>
Fields& fields_of(PyObject* self) {
  // Precondition: `self` must be an instance of the class built for this same Fields; nothing
  // checks it, so a wrong pairing reads unrelated memory.
  return reinterpret_cast<Instance<Fields>*>(self)->fields;
}

// ---- Slots shared by every class ------------------------------------------------------------------

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  // Installed as tp_new for every class, so calling a class from Python raises TypeError and
  // instances come only from the factories below; if the name itself cannot be fetched, that error
  // is returned instead.
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

template <class Fields>
int traverse(PyObject* self, visitproc visit, void* arg) {
  // Each instance holds a reference to its heap type (released at the end of dealloc), so the type
  // is reported to the collector along with the stored objects.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  int result = 0;
  fields_of<Fields>(self).each_object([&](PyRef& ref) {
    // After the first nonzero visit result no further objects are visited and that result is
    // returned, as Py_VISIT would; empty references are skipped.
    if (result == 0 && ref) result = visit(ref.get(), arg);
  });
  return result;
}

template <class Fields>
int clear(PyObject* self) {
  // Dropping every stored reference is what breaks a cycle such as a payload dict that holds the
  // result object itself.
  fields_of<Fields>(self).each_object([](PyRef& ref) { ref = PyRef(); });
  return 0;
}

template <class Fields>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first so the collector cannot traverse the record while its destructor is
  // running.
  if constexpr (Fields::kHasObjects) PyObject_GC_UnTrack(self);
  std::destroy_at(&fields_of<Fields>(self));
  // The memory goes back through the type's own tp_free slot, and the type reference is dropped
  // only after, since the type must outlive its instance's memory.
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

// A new list of `count` objects, the i-th made by `make(i)`; null with the Python error set when
// one cannot be made.
template <class Make>
PyRef list_of(std::size_t count, Make&& make) {
  // PyList_SetItem steals the item reference, hence release(); when any item fails, the partly
  // filled list is dropped with the items already placed. A count of 0 gives an empty list.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return {};
  for (std::size_t i = 0; i < count; ++i) {
    PyRef item = make(i);
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// ---- Getters --------------------------------------------------------------------------------------

template <class Fields, PyRef Fields::*member>
PyObject* get_stored(PyObject* self, void*) {
  // Returns a new reference to the very same stored object, so `hit.payload is hit.payload` holds
  // and changes to it persist across reads.
  return Py_NewRef((fields_of<Fields>(self).*member).get());
}

PyObject* hit_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(fields_of<SearchHitFields>(self).id); }
PyObject* hit_score(PyObject* self, void*) { return PyFloat_FromDouble(fields_of<SearchHitFields>(self).score); }

PyObject* edge_target(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of<EdgeFields>(self).edge.target_id);
}
PyObject* edge_label(PyObject* self, void*) { return from_string(fields_of<EdgeFields>(self).edge.label).release(); }
PyObject* edge_weight(PyObject* self, void*) {
  // The stored weight is passed through database::display_weight before it becomes a float, so
  // Python sees that value rather than the raw field.
  return PyFloat_FromDouble(database::display_weight(fields_of<EdgeFields>(self).edge.weight));
}

PyObject* incoming_source(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of<IncomingEdgeFields>(self).edge.source_id);
}
PyObject* incoming_target(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(fields_of<IncomingEdgeFields>(self).edge.target_id);
}
PyObject* incoming_label(PyObject* self, void*) {
  return from_string(fields_of<IncomingEdgeFields>(self).edge.label).release();
}
PyObject* incoming_weight(PyObject* self, void*) {
  return PyFloat_FromDouble(database::display_weight(fields_of<IncomingEdgeFields>(self).edge.weight));
}

PyObject* node_id(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(fields_of<NodeViewFields>(self).id); }
PyObject* node_edges(PyObject* self, void*) {
  const auto& edges = fields_of<NodeViewFields>(self).edges;
  // Returns null with the Python error set if any Edge object cannot be made.
  return list_of(edges.size(), [&](std::size_t i) { return make_edge(edges[i]); }).release();
}
// Counts the stored edges without building any objects.
PyObject* node_num_edges(PyObject* self, void*) { return PyLong_FromSize_t(fields_of<NodeViewFields>(self).edges.size()); }

PyObject* step_from(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(fields_of<StepFields>(self).step.from_id); }
PyObject* step_to(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(fields_of<StepFields>(self).step.to_id); }
PyObject* step_label(PyObject* self, void*) { return from_string(fields_of<StepFields>(self).step.label).release(); }

// Declared ahead because reach_steps needs it before create, which it calls, is defined.
PyRef make_step(const graph::ReachabilityStep& step);

PyObject* reach_source(PyObject* self, void*) {
  // The source is one value for the whole set; target, depth, path and steps are looked up by this
  // result's index.
  return PyLong_FromUnsignedLongLong(fields_of<ReachabilityFields>(self).set->source_id());
}
PyObject* reach_target(PyObject* self, void*) {
  const auto& f = fields_of<ReachabilityFields>(self);
  return PyLong_FromUnsignedLongLong(f.set->target_id(f.index));
}
PyObject* reach_depth(PyObject* self, void*) {
  const auto& f = fields_of<ReachabilityFields>(self);
  return PyLong_FromUnsignedLongLong(f.set->depth(f.index));
}
// `path` and `steps` are built on each read, so a read can run out of memory: MemoryError then.
PyObject* reach_path(PyObject* self, void*) {
  const auto& f = fields_of<ReachabilityFields>(self);
  try {
    return from_vector<std::uint64_t>(f.set->path(f.index)).release();
  } catch (...) {
    // Any C++ exception from computing the path becomes a Python error here instead of escaping
    // through the C API, with the attribute name given as context.
    return raise_current_exception("ReachabilityResult.path");
  }
}
PyObject* reach_steps(PyObject* self, void*) {
  const auto& f = fields_of<ReachabilityFields>(self);
  try {
    // The steps are held in a local vector so list_of can index stable storage while it builds
    // each ReachabilityStep object.
    const std::vector<graph::ReachabilityStep> steps = f.set->steps(f.index);
    return list_of(steps.size(), [&](std::size_t i) { return make_step(steps[i]); }).release();
  } catch (...) {
    return raise_current_exception("ReachabilityResult.steps");
  }
}

PyObject* context_aborted(PyObject* self, void*) { return PyBool_FromLong(fields_of<HookContextFields>(self).aborted); }

// ---- Representations ------------------------------------------------------------------------------

// repr(obj) as a double-quoted, escaped text; a repr that raises (or is not UTF-8) quotes nothing.
std::string quoted_repr(PyObject* obj) {
  std::string text;
  PyRef repr = PyRef::steal(PyObject_Repr(obj));
  const char* utf8 = nullptr;
  Py_ssize_t size = 0;
  // The conversion fails when the repr text cannot be encoded as UTF-8; utf8 then stays null.
  if (repr) utf8 = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  // Clearing the pending error from either call keeps quoted_repr from leaving a Python error set
  // while its caller goes on; the quoted text is then empty.
  if (!utf8) PyErr_Clear();
  std::string out;
  query::append_debug_quoted(utf8 ? std::string_view(utf8, static_cast<std::size_t>(size)) : std::string_view(), out);
  return out;
}

// The function-try-block catches exceptions thrown by formatting or string allocation and reports
// them as a Python error.
PyObject* hook_context_repr(PyObject* self) try {
  const auto& f = fields_of<HookContextFields>(self);
  // Only `aborted` and `timings` appear; for an aborted run the text starts
  // "HookContext(aborted=true, timings=" followed by the quoted repr of the timings dict.
  const std::string text = fmt::format("HookContext(aborted={}, timings={})", f.aborted ? "true" : "false",
                                       quoted_repr(f.timings.get()));
  return from_string(text).release();
} catch (...) {
  return raise_current_exception("__repr__");
}

PyObject* query_row_repr(PyObject* self) try {
  const std::string text = fmt::format("QueryRow({})", quoted_repr(fields_of<QueryRowFields>(self).row.get()));
  return from_string(text).release();
} catch (...) {
  return raise_current_exception("__repr__");
}

// ---- Attribute tables -----------------------------------------------------------------------------

PyGetSetDef g_search_hit_attributes[] = {
    {"id", hit_id, nullptr, nullptr, nullptr},
    {"score", hit_score, nullptr, nullptr, nullptr},
    {"payload", get_stored<SearchHitFields, &SearchHitFields::payload>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Like every table here, each entry has only a getter, so the attributes are read-only and
// assignment raises AttributeError; the all-null entry ends the table.
PyGetSetDef g_grouped_attributes[] = {
    {"semantic_hits", get_stored<GroupedFields, &GroupedFields::semantic_hits>, nullptr, nullptr, nullptr},
    {"graph_hits", get_stored<GroupedFields, &GroupedFields::graph_hits>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_step_attributes[] = {
    {"from_id", step_from, nullptr, nullptr, nullptr},
    {"to_id", step_to, nullptr, nullptr, nullptr},
    {"label", step_label, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `path` and `steps` are computed from the shared set on every read; the other three are direct
// lookups.
PyGetSetDef g_reachability_attributes[] = {
    {"source_id", reach_source, nullptr, nullptr, nullptr},
    {"target_id", reach_target, nullptr, nullptr, nullptr},
    {"depth", reach_depth, nullptr, nullptr, nullptr},
    {"path", reach_path, nullptr, nullptr, nullptr},
    {"steps", reach_steps, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_edge_attributes[] = {
    {"target_id", edge_target, nullptr, nullptr, nullptr},
    {"label", edge_label, nullptr, nullptr, nullptr},
    {"weight", edge_weight, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_incoming_edge_attributes[] = {
    {"source_id", incoming_source, nullptr, nullptr, nullptr},
    {"target_id", incoming_target, nullptr, nullptr, nullptr},
    {"label", incoming_label, nullptr, nullptr, nullptr},
    {"weight", incoming_weight, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `vector` and `payload` are stored objects returned as they are, while `edges` and `num_edges`
// are worked out from the C++ edge vector on each read.
PyGetSetDef g_node_view_attributes[] = {
    {"id", node_id, nullptr, nullptr, nullptr},
    {"vector", get_stored<NodeViewFields, &NodeViewFields::vector>, nullptr, nullptr, nullptr},
    {"payload", get_stored<NodeViewFields, &NodeViewFields::payload>, nullptr, nullptr, nullptr},
    {"edges", node_edges, nullptr, nullptr, nullptr},
    {"num_edges", node_num_edges, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_query_row_attributes[] = {
    {"row", get_stored<QueryRowFields, &QueryRowFields::row>, nullptr, "变量名 -> (id, payload_dict)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_hook_context_attributes[] = {
    {"timings", get_stored<HookContextFields, &HookContextFields::timings>, nullptr,
     "各管线阶段的耗时统计（阶段名 → 耗时微秒数）", nullptr},
    {"counts", get_stored<HookContextFields, &HookContextFields::counts>, nullptr, "每阶段候选数量", nullptr},
    {"custom_data", get_stored<HookContextFields, &HookContextFields::custom_data>, nullptr, "Hook 注入的自定义数据",
     nullptr},
    {"observations", get_stored<HookContextFields, &HookContextFields::observations>, nullptr, nullptr, nullptr},
    {"aborted", context_aborted, nullptr, "管线是否被 Hook 提前终止", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Used as the QueryRow class docstring in result_class.
constexpr const char* kQueryRowDoc =
    "Python 侧的图查询结果中的一行\n"
    "每一行是一个变量名 -> 节点视图的映射\n"
    "例如: MATCH (a)-[:knows]->(b) RETURN a, b\n"
    "则 row[\"a\"] 和 row[\"b\"] 分别返回对应的两个节点";

// ---- Type creation --------------------------------------------------------------------------------

struct ClassShape {
  // `doc` and `repr` may be null, in which case build_class leaves that slot unset; `attributes`
  // is always installed.
  const char* doc;
  PyGetSetDef* attributes;
  reprfunc repr;
};

template <class Fields>
PyRef build_class(const ClassShape& shape, TypeBuilder& builder) {
  // Every class gets the construction refusal, the dealloc for its record and its attribute table.
  builder.slot(Py_tp_new, reinterpret_cast<void*>(refuse_construction))
      .slot(Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Fields>))
      .slot(Py_tp_getset, shape.attributes);
  if (shape.doc) builder.doc(shape.doc);
  if (shape.repr) builder.slot(Py_tp_repr, reinterpret_cast<void*>(shape.repr));
  // The traverse and clear slots are added only for records holding Python objects, matching the
  // GC flag chosen in cached_class.
  if constexpr (Fields::kHasObjects) {
    builder.slot(Py_tp_traverse, reinterpret_cast<void*>(traverse<Fields>))
        .slot(Py_tp_clear, reinterpret_cast<void*>(clear<Fields>));
  }
  return builder.build();
}

template <class Fields>
PyObject* cached_class(ResultClass which, const ClassShape& shape) {
  // Kept for the life of the process: the types, and the builders whose strings they point into.
  static PyObject* type = nullptr;
  static std::unique_ptr<TypeBuilder> builder;
  // Each Fields instantiation has its own statics, so there is one cached type per record struct,
  // and result_class pairs each ResultClass with a different struct.
  if (type) return type;
  // Records without Python objects leave the GC flag off, so their instances never take part in
  // collection and dealloc skips untracking.
  const unsigned flags = Fields::kHasObjects ? Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC : Py_TPFLAGS_DEFAULT;
  // Named under "builtins": the classes belong to no module, and a dotted name keeps the interpreter
  // from warning about a missing __module__.
  const std::string qualified = fmt::format("builtins.{}", result_class_name(which));
  // The basic size covers the header plus the record, so the allocation has room for the fields
  // constructed in create.
  auto fresh = std::make_unique<TypeBuilder>(qualified.c_str(), static_cast<int>(sizeof(Instance<Fields>)), flags);
  PyRef built = build_class<Fields>(shape, *fresh);
  // Nothing is cached on failure: the new builder is destroyed and the next request tries again,
  // with the Python error still set.
  if (!built) return nullptr;
  // Both statics are set only after a successful build, keeping the builder whose strings the new
  // type points into.
  builder = std::move(fresh);
  type = built.release();
  return type;
}

template <class Fields>
PyRef create(ResultClass which, Fields&& fields) {
  // The first request for a class builds its type; a null here already carries the Python error.
  auto* type = reinterpret_cast<PyTypeObject*>(result_class(which));
  if (!type) return {};
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return {};
  // Moves the record into the fresh object; the matching destroy_at runs in dealloc.
  std::construct_at(&fields_of<Fields>(obj), std::move(fields));
  return PyRef::steal(obj);
}

PyRef make_step(const graph::ReachabilityStep& step) {
  return create(ResultClass::ReachabilityStep, StepFields{step});
}

// A dict from recorded names to values; a name recorded twice keeps its last value.
template <class Entries, class ToPython>
PyRef named_values(const Entries& entries, ToPython&& to_python) {
  // Entries are added in their iteration order; on any failure the dict is dropped and null is
  // returned with the Python error set.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : entries) {
    PyRef key = from_string(name);
    // to_python returns a new reference, which steal takes over.
    PyRef item = PyRef::steal(to_python(value));
    if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
  }
  return dict;
}

}  // namespace

const char* result_class_name(ResultClass which) {
  switch (which) {
    case ResultClass::SearchHit: return "SearchHit";
    case ResultClass::GroupedSearchResult: return "GroupedSearchResult";
    case ResultClass::ReachabilityStep: return "ReachabilityStep";
    case ResultClass::ReachabilityResult: return "ReachabilityResult";
    case ResultClass::Edge: return "Edge";
    case ResultClass::IncomingEdge: return "IncomingEdge";
    case ResultClass::NodeView: return "NodeView";
    case ResultClass::QueryRow: return "QueryRow";
    case ResultClass::HookContext: return "HookContext";
  }
  // Reached only for values outside the listed enumerators.
  return "";
}

PyObject* result_class(ResultClass which) {
  switch (which) {
    case ResultClass::SearchHit:
      // The shape is only read on a class's first request; later calls return the cached type.
      return cached_class<SearchHitFields>(which, {"Python 侧的查询命中结果", g_search_hit_attributes, nullptr});
    case ResultClass::GroupedSearchResult:
      return cached_class<GroupedFields>(which, {nullptr, g_grouped_attributes, nullptr});
    case ResultClass::ReachabilityStep:
      return cached_class<StepFields>(which, {nullptr, g_step_attributes, nullptr});
    case ResultClass::ReachabilityResult:
      return cached_class<ReachabilityFields>(which, {nullptr, g_reachability_attributes, nullptr});
    case ResultClass::Edge: return cached_class<EdgeFields>(which, {nullptr, g_edge_attributes, nullptr});
    case ResultClass::IncomingEdge:
      return cached_class<IncomingEdgeFields>(which, {nullptr, g_incoming_edge_attributes, nullptr});
    case ResultClass::NodeView:
      return cached_class<NodeViewFields>(which, {"Python 侧的节点完整视图", g_node_view_attributes, nullptr});
    case ResultClass::QueryRow:
      return cached_class<QueryRowFields>(which, {kQueryRowDoc, g_query_row_attributes, query_row_repr});
    case ResultClass::HookContext:
      return cached_class<HookContextFields>(
          which, {"Hook 管线执行上下文（包含各阶段计时统计和自定义数据）", g_hook_context_attributes,
                  hook_context_repr});
  }
  // Reached only for values outside the listed enumerators, matching the empty name above.
  PyErr_SetString(PyExc_SystemError, "unknown result class");
  return nullptr;
}

PyRef make_search_hit(const SearchHit& hit) {
  // `hit.payload` is dereferenced, so it must be non-null; the payload is converted once here and
  // then stored, not re-converted on each read.
  PyRef payload = from_json(*hit.payload);
  if (!payload) return {};
  return create(ResultClass::SearchHit, SearchHitFields{hit.id, hit.score, std::move(payload)});
}

PyRef make_search_hits(std::span<const SearchHit> hits) {
  // The list keeps the order of `hits` and is null on the first hit that fails.
  return list_of(hits.size(), [&](std::size_t i) { return make_search_hit(hits[i]); });
}

PyRef make_grouped_result(std::span<const SearchHit> semantic_hits, std::span<const SearchHit> graph_hits) {
  PyRef semantic = make_search_hits(semantic_hits);
  if (!semantic) return {};
  PyRef graph = make_search_hits(graph_hits);
  if (!graph) return {};
  // Both lists are built before the result object; if either fails, nothing is created and null is
  // returned.
  return create(ResultClass::GroupedSearchResult, GroupedFields{std::move(semantic), std::move(graph)});
}

PyRef make_edge(const Edge& edge) { return create(ResultClass::Edge, EdgeFields{edge}); }

PyRef make_incoming_edge(const IncomingEdge& edge) { return create(ResultClass::IncomingEdge, IncomingEdgeFields{edge}); }

template <class T>
PyRef make_node_view(NodeView<T>&& node) {
  // The vector and payload are converted now, while the edges are moved in unconverted, so `node`
  // is consumed by this call.
  PyRef vector = from_vector<T>(node.vector);
  if (!vector) return {};
  PyRef payload = from_json(*node.payload);
  if (!payload) return {};
  return create(ResultClass::NodeView,
                NodeViewFields{node.id, std::move(vector), std::move(payload), std::move(node.edges)});
}

// These explicit instantiations are the only element types for which make_node_view is compiled in
// this file.
template PyRef make_node_view<float>(NodeView<float>&&);
template PyRef make_node_view<f16>(NodeView<f16>&&);
template PyRef make_node_view<std::uint64_t>(NodeView<std::uint64_t>&&);

PyRef make_reachability_results(graph::ReachableSet&& results) {
  // The results move into one shared set; every object in the list holds that same pointer plus
  // its own index, so a walk with three results gives three objects with indexes 0, 1 and 2.
  const auto set = std::make_shared<const graph::ReachableSet>(std::move(results));
  return list_of(set->size(), [&](std::size_t i) {
    return create(ResultClass::ReachabilityResult, ReachabilityFields{set, i});
  });
}

PyRef make_query_row(PyRef row) { return create(ResultClass::QueryRow, QueryRowFields{std::move(row)}); }

PyRef make_hook_context(const HookContext& context) {
  PyRef timings = named_values(context.timings, [](const HookDuration& d) {
    // Seconds with their fraction, then scaled to milliseconds: one fixed rounding order for every reader.
    return PyFloat_FromDouble((static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9) * 1000.0);
  });
  if (!timings) return {};
  PyRef counts = named_values(context.counts, [](std::size_t n) { return PyLong_FromSize_t(n); });
  if (!counts) return {};
  PyRef observations =
      named_values(context.observations, [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
  if (!observations) return {};
  // The custom data is converted once here and then stored like the dicts above.
  PyRef custom = from_json(context.custom_data);
  if (!custom) return {};
  // The aggregate follows the member order of HookContextFields, so custom data goes third, before
  // observations, even though it was built last.
  return create(ResultClass::HookContext, HookContextFields{std::move(timings), std::move(counts), std::move(custom),
                                                            std::move(observations), context.aborted});
}

}  // namespace dazevizer::bindings
