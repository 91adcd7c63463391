// Hook installation on `DazevizER`: a Python object, a C library, or the no-op hook. Each takes the
// object exclusively, so a running search (or the hook of one) can never see its hook replaced. None
// checks the access mode or the lifecycle: they work on read-only handles and after close.
#include "bindings/python/database_type.hpp"

#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bindings/python/hook_adapter.hpp"
#include "hook/ffi.hpp"

namespace dazevizer::bindings {

namespace {

constexpr std::array<Param, 1> kHookParams{{{"hook"}}};
constexpr std::array<Param, 1> kLibPathParams{{{"lib_path"}}};

// Installs `hook` in the engine and keeps `python_hook` (the collector's view) in step with it. The
// engine lets go of its previous hook first, so the Python object of a replaced hook is released last.
template <class Db>
void install(Db& db, DatabaseState& state, std::shared_ptr<SearchHook> hook,
             std::shared_ptr<PySearchHookWrapper> python_hook) {
  db.set_hook(std::move(hook));
  state.python_hook = std::move(python_hook);
}

PyObject* set_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("set_hook", kHookParams, args, nargs, kwnames, given)) return nullptr;
  PyObject* result = with_database(self, "set_hook", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto wrapper = std::make_shared<PySearchHookWrapper>(PyRef::borrow(given[0]));
    install(db, database_state(self), wrapper, wrapper);
    Py_RETURN_NONE;
  });
  drain_deferred_decrefs();
  return result;
}

PyObject* clear_hook(PyObject* self, PyObject*) {
  PyObject* result = with_database(self, "clear_hook", Use::Exclusive, [&](auto& db) -> PyObject* {
    install(db, database_state(self), std::make_shared<NoopHook>(), nullptr);
    Py_RETURN_NONE;
  });
  drain_deferred_decrefs();
  return result;
}

PyObject* load_ffi_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("load_ffi_hook", kLibPathParams, args, nargs, kwnames, given)) return nullptr;
  PyObject* result = with_database(self, "load_ffi_hook", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto path = to_string(given[0], "lib_path");
    if (!path) return nullptr;
    auto loaded = FfiHook::load(*path);
    if (!loaded) {
      // The loader's reason is the platform's text: decoded leniently so it always reaches the caller.
      const std::string message = fmt::format("加载 FFI Hook 失败: {}", loaded.error().display());
      PyRef text = PyRef::steal(
          PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
      if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
      return nullptr;
    }
    install(db, database_state(self), std::shared_ptr<SearchHook>(std::move(*loaded)), nullptr);
    Py_RETURN_NONE;
  });
  drain_deferred_decrefs();
  return result;
}

constexpr const char* kSetHookDoc =
    "set_hook($self, hook)\n--\n\n"
    "注册一个 Python 原生 Hook 对象\n"
    "\n"
    "Hook 类只需定义它关心的方法（鸭子类型，全部可选）：\n"
    "    on_pre_search(self, query_vector, ctx) -> Optional[list[float]]\n"
    "    on_post_recall(self, hits, ctx) -> Optional[list[dict]]\n"
    "    on_rerank(self, hits, ctx) -> Optional[list[dict]]\n"
    "    on_post_search(self, hits, ctx) -> Optional[list[dict]]\n"
    "\n"
    "示例：\n"
    "```python\n"
    "class MyHook:\n"
    "    def on_post_recall(self, hits, ctx):\n"
    "        return [h for h in hits if h[\"score\"] > 0.5]\n"
    "\n"
    "db.set_hook(MyHook())\n"
    "```";

constexpr const char* kClearHookDoc = "clear_hook($self)\n--\n\n清除当前已注册的 Hook，恢复为默认的零开销 NoopHook";

constexpr const char* kLoadFfiHookDoc =
    "load_ffi_hook($self, lib_path)\n--\n\n"
    "加载 C/C++ 动态库作为检索管线 Hook\n"
    "\n"
    "动态库可导出以下 C 符号（均可选）：\n"
    "    ilvaren_recall  —— 自定义召回\n"
    "    ilvaren_rerank  —— 自定义重排\n"
    "\n"
    "示例：\n"
    "```python\n"
    "db.load_ffi_hook(\"./libmy_plugin.so\")\n"
    "hits = db.search(query_vec, top_k=10)\n"
    "```";

}  // namespace

void add_hook_methods(TypeBuilder& type) {
  type.method("set_hook", set_hook, kSetHookDoc)
      .method_noargs("clear_hook", clear_hook, kClearHookDoc)
      .method("load_ffi_hook", load_ffi_hook, kLoadFfiHookDoc);
}

}  // namespace dazevizer::bindings
