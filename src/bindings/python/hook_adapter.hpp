// The search hook that forwards to a Python object: the pipeline calls it on whatever thread runs the
// search, and each call takes the interpreter lock for itself. A hook object's own failures (missing
// methods, exceptions, return values that do not convert) never reach the search: the call then has
// no effect. Once the interpreter has begun to exit, hooks are skipped; a thread the finalising
// interpreter ends inside a hook call parks there until the process ends.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "bindings/python/py.hpp"
#include "hook/hook.hpp"

namespace dazevizer::bindings {

class PySearchHookWrapper final : public SearchHook {
 public:
  // Holds `hook` (a strong reference) until the wrapper is released, from any thread.
  explicit PySearchHookWrapper(PyRef hook) noexcept : hook_(hook.release()) {}
  PySearchHookWrapper(const PySearchHookWrapper&) = delete;
  PySearchHookWrapper& operator=(const PySearchHookWrapper&) = delete;
  ~PySearchHookWrapper() override;

  // The Python object, for the collector's traversal (borrowed).
  PyObject* object() const noexcept { return hook_; }

  // `on_pre_search(list_of_floats, {"custom_data", "abort"})`: a returned sequence of numbers
  // replaces the query; "abort" is read back when the call returned normally. The config is never changed.
  void on_pre_search(std::vector<float>& query, SearchConfig& config, HookContext& ctx) override;
  // Python hooks have no custom recall: answered without the interpreter lock.
  std::optional<std::vector<SearchHit>> on_custom_recall(const std::vector<float>& query, const SearchConfig& config,
                                                         HookContext& ctx) override;
  // `on_post_recall(hits, {"custom_data"})`: anything but None replaces the hits (a non-list empties them).
  void on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx) override;
  // `on_rerank(hits, {"custom_data"})`: anything but None is the re-ranked list.
  std::optional<std::vector<SearchHit>> on_rerank(const std::vector<SearchHit>& hits, HookContext& ctx) override;
  // `on_post_search(hits, {"custom_data"})`: as on_post_recall, for the final hits.
  void on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) override;

 private:
  PyObject* hook_;  // owned; dropped through decref_later
};

// Hits as Python sees them: a list of dicts {"id": int, "score": float, "payload": value}. Null with
// the Python error set when the list itself cannot be made; a key that cannot be stored is left out.
PyRef hits_to_py(const std::vector<SearchHit>& hits);

// A Python value as hits: a list (or subclass) of dicts (or subclasses), other items skipped, any
// other value giving no hits. "id" is an unsigned 64-bit int (else 0), "score" a float rounded to 32
// bits (else 0.0; NaN and infinities kept), "payload" a JSON value (else null). Never raises.
std::vector<SearchHit> py_to_hits(PyObject* value);

}  // namespace dazevizer::bindings
