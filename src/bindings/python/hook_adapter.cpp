#include "bindings/python/hook_adapter.hpp"

#include <utility>

#include "bindings/python/convert.hpp"

namespace dazevizer::bindings {

namespace {

// A thread the interpreter never saw (a batch-pool worker) gets one Python thread state for its whole
// life, instead of one made and destroyed around every hook call: the first request makes it, and the
// thread gives the interpreter lock back at once while keeping the state. Pool threads live as long as
// the process, so the state is never freed.
void adopt_foreign_thread() {
  thread_local bool checked = false;
  if (checked) return;
  checked = true;
  if (PyGILState_GetThisThreadState() != nullptr) return;
  PyGILState_Ensure();
  PyEval_SaveThread();
}

// The interpreter lock of one hook call, taken by take() and given back when the call's scope ends.
class HookLock {
 public:
  HookLock() = default;
  HookLock(const HookLock&) = delete;
  HookLock& operator=(const HookLock&) = delete;
  ~HookLock() {
    if (state_) PyGILState_Release(*state_);
  }

  void take() {
    adopt_foreign_thread();
    state_ = PyGILState_Ensure();
    drain_deferred_decrefs();
  }

 private:
  std::optional<PyGILState_STATE> state_;
};

// Runs `call` with the interpreter lock, on any thread; skipped once the interpreter has begun to exit,
// when a thread asking for the lock may be ended inside the request. A thread ended all the same
// (finalisation began while it waited for the lock, or while the hook's Python code had given the
// lock up for a moment) parks here: the references its frames drop on the way are queued for a holder
// of the lock (PyRef), and the lock's scope never ends, so nothing is released without the lock.
template <class Call>
void with_interpreter_lock(Call&& call) {
  if (interpreter_exiting()) return;
  HookLock lock;
  park_if_ended([&] {
    lock.take();
    if (!interpreter_exiting()) std::forward<Call>(call)();
  });
}

// The hook object's attribute `name`, looked up anew on every call; null (error cleared) when missing.
PyRef hook_method(PyObject* hook, const char* name) {
  PyRef method = PyRef::steal(PyObject_GetAttrString(hook, name));
  if (!method) PyErr_Clear();
  return method;
}

// `method(first, second)`; null (error cleared) when an argument is missing or the call raised.
PyRef call_quietly(const PyRef& method, const PyRef& first, const PyRef& second) {
  if (!first || !second) {
    PyErr_Clear();
    return {};
  }
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), first.get(), second.get(), nullptr));
  if (!result) PyErr_Clear();
  return result;
}

// Stores `value` under `key`; a value that could not be made or stored leaves the key out.
void set_item_quietly(PyObject* dict, const char* key, const PyRef& value) {
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) PyErr_Clear();
}

// A fresh context dict for one call: "custom_data", and "abort" for the pre-search call.
PyRef context_dict(const HookContext& ctx, bool with_abort) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef custom_data = from_json(ctx.custom_data);
  if (!custom_data || PyDict_SetItemString(dict.get(), "custom_data", custom_data.get()) < 0) return {};
  if (with_abort && PyDict_SetItemString(dict.get(), "abort", ctx.aborted ? Py_True : Py_False) < 0) return {};
  return dict;
}

PyRef floats_to_py(const std::vector<float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// A sequence (not a str) of numbers as 32-bit floats; nullopt (error cleared) otherwise.
std::optional<std::vector<float>> py_to_query(PyObject* value) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::vector<float> query;
  query.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    const auto real = item ? to_real(item.get(), nullptr) : std::nullopt;
    if (!real) {
      PyErr_Clear();
      return std::nullopt;
    }
    query.push_back(static_cast<float>(*real));  // IEEE: out-of-range magnitudes become infinities
  }
  return query;
}

// Takes the hook's "abort" from the dict it was given: a bool (NumPy's too) sets the flag, anything
// else or nothing leaves it.
void read_abort(PyObject* context, HookContext& ctx) {
  PyObject* abort = PyDict_GetItemString(context, "abort");  // borrowed
  if (!abort) return;
  if (PyBool_Check(abort)) {
    ctx.aborted = abort == Py_True;
  } else if (is_numpy_bool(abort)) {
    const int truth = PyObject_IsTrue(abort);
    if (truth < 0) {
      PyErr_Clear();
      return;
    }
    ctx.aborted = truth == 1;
  }
}

// `hook.<name>(hits, {"custom_data"})`; null when it had no effect (missing, raised, or the
// arguments could not be made). Needs the interpreter lock.
PyRef call_with_hits(PyObject* hook, const char* name, const std::vector<SearchHit>& hits, const HookContext& ctx) {
  PyRef method = hook_method(hook, name);
  if (!method) return {};
  return call_quietly(method, hits_to_py(hits), context_dict(ctx, false));
}

// Replaces `hits` with what `hook.<name>` returns, unless it returns None or has no effect.
void replace_hits(PyObject* hook, const char* name, std::vector<SearchHit>& hits, const HookContext& ctx) {
  with_interpreter_lock([&] {
    PyRef result = call_with_hits(hook, name, hits, ctx);
    if (result && result.get() != Py_None) hits = py_to_hits(result.get());
  });
}

std::uint64_t returned_hit_id(PyObject* dict) {
  PyObject* id = PyDict_GetItemString(dict, "id");  // borrowed
  if (!id || !PyIndex_Check(id)) return 0;
  PyRef index = PyRef::steal(PyNumber_Index(id));
  if (!index) {
    PyErr_Clear();
    return 0;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return v;
}

float returned_hit_score(PyObject* dict) {
  PyObject* score = PyDict_GetItemString(dict, "score");  // borrowed
  if (!score) return 0.0f;
  const auto real = to_real(score, nullptr);
  if (!real) {
    PyErr_Clear();
    return 0.0f;
  }
  return static_cast<float>(*real);  // IEEE: out-of-range magnitudes become infinities
}

json::Value hit_payload(PyObject* dict) {
  PyObject* payload = PyDict_GetItemString(dict, "payload");  // borrowed
  if (!payload) return nullptr;
  auto value = to_json(payload);
  if (!value) {
    PyErr_Clear();
    return nullptr;
  }
  return std::move(**value);
}

}  // namespace

PySearchHookWrapper::~PySearchHookWrapper() { decref_later(hook_); }

void PySearchHookWrapper::on_pre_search(std::vector<float>& query, SearchConfig&, HookContext& ctx) {
  with_interpreter_lock([&] {
    PyRef method = hook_method(hook_, "on_pre_search");
    if (!method) return;
    PyRef context = context_dict(ctx, true);
    PyRef result = call_quietly(method, floats_to_py(query), context);
    if (!result) return;
    if (auto replaced = py_to_query(result.get())) query = std::move(*replaced);
    read_abort(context.get(), ctx);
  });
}

std::optional<std::vector<SearchHit>> PySearchHookWrapper::on_custom_recall(const std::vector<float>&,
                                                                            const SearchConfig&, HookContext&) {
  return std::nullopt;
}

void PySearchHookWrapper::on_post_recall(std::vector<SearchHit>& seeds, HookContext& ctx) {
  replace_hits(hook_, "on_post_recall", seeds, ctx);
}

std::optional<std::vector<SearchHit>> PySearchHookWrapper::on_rerank(const std::vector<SearchHit>& hits,
                                                                     HookContext& ctx) {
  std::optional<std::vector<SearchHit>> reranked;
  with_interpreter_lock([&] {
    PyRef result = call_with_hits(hook_, "on_rerank", hits, ctx);
    if (result && result.get() != Py_None) reranked = py_to_hits(result.get());
  });
  return reranked;
}

void PySearchHookWrapper::on_post_search(std::vector<SearchHit>& hits, HookContext& ctx) {
  replace_hits(hook_, "on_post_search", hits, ctx);
}

PyRef hits_to_py(const std::vector<SearchHit>& hits) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < hits.size(); ++i) {
    PyObject* dict = PyDict_New();
    if (!dict) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict);
    set_item_quietly(dict, "id", from_u64(hits[i].id));
    set_item_quietly(dict, "score", PyRef::steal(PyFloat_FromDouble(hits[i].score)));
    set_item_quietly(dict, "payload", from_json(*hits[i].payload));
  }
  return list;
}

std::vector<SearchHit> py_to_hits(PyObject* value) {
  std::vector<SearchHit> hits;
  if (!PyList_Check(value)) return hits;
  // Index by index: a payload conversion may run Python code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(value); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(value, i));
    if (!item || !PyDict_Check(item.get())) continue;
    hits.push_back(SearchHit{returned_hit_id(item.get()), returned_hit_score(item.get()), hit_payload(item.get())});
  }
  return hits;
}

}  // namespace dazevizer::bindings
