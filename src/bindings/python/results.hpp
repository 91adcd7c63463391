// The read-only result classes the database methods hand back. Every value is copied out of the
// engine when the object is built (or is a set the objects own together), so an object never refers
// to engine state. Python cannot
// construct them ("No constructor defined for SearchHit"), and their attributes have no setters.
// Everything here needs the interpreter lock.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "bindings/python/py.hpp"
#include "graph/reachability.hpp"
#include "hook/context.hpp"
#include "node.hpp"

namespace dazevizer::bindings {

enum class ResultClass {
  SearchHit,
  GroupedSearchResult,
  ReachabilityStep,
  ReachabilityResult,
  Edge,
  IncomingEdge,
  NodeView,
  QueryRow,
  HookContext,
};

// In the module's registration order.
inline constexpr std::array<ResultClass, 9> kResultClasses{
    ResultClass::SearchHit,    ResultClass::GroupedSearchResult, ResultClass::ReachabilityStep,
    ResultClass::ReachabilityResult, ResultClass::Edge,          ResultClass::IncomingEdge,
    ResultClass::NodeView,     ResultClass::QueryRow,            ResultClass::HookContext,
};

// The Python name ("SearchHit").
const char* result_class_name(ResultClass which);

// The class's type object, created on first use and kept for the life of the process. Borrowed;
// null with the Python error set when creating it failed.
PyObject* result_class(ResultClass which);

// Builders; each returns a new object, or null with the Python error set (a payload nested too
// deeply, exhausted memory).
PyRef make_search_hit(const SearchHit& hit);
// A new list of new SearchHit objects in the given order.
PyRef make_search_hits(std::span<const SearchHit> hits);
PyRef make_grouped_result(std::span<const SearchHit> semantic_hits, std::span<const SearchHit> graph_hits);
PyRef make_edge(const Edge& edge);
PyRef make_incoming_edge(const IncomingEdge& edge);
// `vector` as a new list by element type (f16 widened exactly), `payload` converted once.
template <class T>
PyRef make_node_view(NodeView<T>&& node);
// A new list of ReachabilityResult objects in the set's order. They share the set, which they keep
// alive, and build `path` and `steps` from its parent links on every read.
PyRef make_reachability_results(graph::ReachableSet&& results);
// `row` is the dict from variable name to node dict; the object keeps it.
PyRef make_query_row(PyRef row);
// Timings in milliseconds; names recorded twice keep their last value.
PyRef make_hook_context(const HookContext& context);

}  // namespace dazevizer::bindings
