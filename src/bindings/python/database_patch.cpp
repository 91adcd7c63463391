// patch_payload of `DazevizER`: the merge runs inside the engine's write step, so reading the
// payload, merging and storing happen under one hold of the table's write lock.
#include <array>

#include "bindings/python/database_type.hpp"
#include "bindings/python/patch.hpp"
#include "bindings/python/write_args.hpp"
#include "bindings/python/write_methods.hpp"

namespace dazevizer::bindings {

namespace {

PyObject* patch_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `id` and `patch`, both required, are bound before the object is taken.
  static constexpr std::array<Param, 2> kParams{{{"id"}, {"patch"}}};
  auto bound = bind("patch_payload", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "patch_payload", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto id = to_u64((*bound)[0], "id");
    if (!id) return nullptr;
    // The patch is converted to JSON before the engine is called, so a patch that cannot be
    // represented raises without the payload being read or changed.
    auto patch = to_json((*bound)[1]);
    if (!patch) return nullptr;
    // The merge callback captures the converted patch by reference; `patch` lives until this
    // lambda returns, which is after the engine call on this line.
    auto done = db.patch_payload(*id, [&](const json::Value& current) { return merge_patch(current, **patch); });
    // Every engine refusal, whatever its kind, surfaces as RuntimeError.
    if (!done) return raise_runtime_error(done.error());
    Py_RETURN_NONE;
  });
}

constexpr const char* kPatchDoc =
    "patch_payload($self, id, patch)\n--\n\n"
    "部分更新节点 Payload（$set / $inc / $unset）\n"
    "\n"
    "只修改指定字段，其他字段保持不变。\n"
    "\n"
    "示例：\n"
    "```python\n"
    "db.patch_payload(id, {\"$set\": {\"name\": \"Alice\"}})\n"
    "db.patch_payload(id, {\"$inc\": {\"visits\": 1}})\n"
    "db.patch_payload(id, {\"$unset\": {\"old_field\": True}})\n"
    "db.patch_payload(id, {\"name\": \"Bob\"})  # 简写，等价于 $set\n"
    "```";

}  // namespace

void add_patch_method(TypeBuilder& type) { type.method("patch_payload", patch_payload, kPatchDoc); }

}  // namespace dazevizer::bindings
