// The methods of `DazevizER` that look after the database's files rather than its contents: manual
// and background compaction, migration into a database of another dimension, and publishing a
// generation manifest. They keep the interpreter lock throughout, except while the engine waits for
// the table lock or for a compaction thread to end (with_database).
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/python/convert.hpp"
#include "bindings/python/database_type.hpp"
#include "bindings/python/write_args.hpp"
#include "database/database.hpp"
#include "storage/snapshot.hpp"

namespace dazevizer::bindings {

namespace {

constexpr std::array<Param, 1> kIntervalParam{{{"interval_secs", false}}};
constexpr std::array<Param, 2> kMigrateParams{{{"new_path"}, {"new_dim"}}};
constexpr std::array<Param, 1> kGenerationParam{{{"generation_id"}}};

// Every refusal of enable_auto_compaction, and of migrate's request, is a ValueError carrying the
// display text.
PyObject* raise_value_error(const IlvarenError& error) {
  PyRef text = from_string(error.display());
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

PyObject* new_id_list(const std::vector<std::uint64_t>& ids) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const std::uint64_t id : ids) {
    PyRef element = from_u64(id);
    if (!element) return nullptr;
    PyList_SetItem(list.get(), i++, element.release());
  }
  return list.release();
}

PyObject* compact(PyObject* self, PyObject*) {
  return with_database(self, "compact", Use::Exclusive, [](auto& db) -> PyObject* {
    return none_or_raise(db.compact());
  });
}

PyObject* enable_auto_compaction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("enable_auto_compaction", kIntervalParam, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "enable_auto_compaction", Use::Exclusive, [&](auto& db) -> PyObject* {
    std::uint64_t interval_secs = database::kDefaultCompactionIntervalSecs;
    if (given[0]) {
      auto converted = to_u64(given[0], "interval_secs");
      if (!converted) return nullptr;
      interval_secs = *converted;
    }
    auto started = db.enable_auto_compaction(interval_secs);
    if (!started) return raise_value_error(started.error());
    Py_RETURN_NONE;
  });
}

PyObject* disable_auto_compaction(PyObject* self, PyObject*) {
  return with_database(self, "disable_auto_compaction", Use::Exclusive, [](auto& db) -> PyObject* {
    db.disable_auto_compaction();
    Py_RETURN_NONE;
  });
}

// Every refusal of the request (a target that is the source, whose file names exist or are the
// source's, a dimension out of range), wherever the engine finds it, is the caller's mistake and a
// ValueError, as the constructor's; a failure to look, and every failure once the target is claimed,
// is RuntimeError.
PyObject* migrate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 2> given{};
  if (!bind_arguments("migrate", kMigrateParams, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "migrate", Use::Shared, [&](auto& db) -> PyObject* {
    auto new_path = to_string(given[0], "new_path");
    if (!new_path) return nullptr;
    auto new_dim = to_u64(given[1], "new_dim");
    if (!new_dim) return nullptr;
    auto target = db.claim_migration_target(*new_path, *new_dim);
    if (!target) {
      const IlvarenError& refusal = target.error();
      return refusal.kind() == ErrorKind::InvalidInput ? raise_value_error(refusal) : raise_runtime_error(refusal);
    }
    auto ids = db.migrate_into(std::move(*target));
    if (!ids) return raise_runtime_error(ids.error());
    return new_id_list(*ids);
  });
}

PyObject* publish_generation_manifest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("publish_generation_manifest", kGenerationParam, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "publish_generation_manifest", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto generation_id = to_string(given[0], "generation_id");
    if (!generation_id) return nullptr;
    auto manifest = db.publish_generation_manifest(*generation_id);
    if (!manifest) return raise_runtime_error(manifest.error());
    // Through the JSON value, so the dict's keys come in ascending order.
    const json::Value described = *manifest;
    return from_json(described).release();
  });
}

constexpr const char* kCompactDoc = "compact($self)\n--\n\n";
constexpr const char* kEnableDoc = "enable_auto_compaction($self, interval_secs=7200)\n--\n\n";
constexpr const char* kDisableDoc = "disable_auto_compaction($self)\n--\n\n";
constexpr const char* kPublishDoc = "publish_generation_manifest($self, generation_id)\n--\n\n";
constexpr const char* kMigrateDoc =
    "migrate($self, new_path, new_dim)\n--\n\n"
    "维度迁移：将当前数据库的所有节点和边迁移到一个新维度的数据库。\n\n"
    "向量会被置零（因为维度变了），需要后续调用 update_vector 按节点 ID 逐个更新。\n\n"
    "返回需要更新向量的节点 ID 列表。\n\n"
    "示例：\n"
    "```python\n"
    "ids = db.migrate('new.db', 768)\n"
    "new_db = DazevizER('new.db', dim=768)\n"
    "for node_id in ids:\n"
    "    new_db.update_vector(embed(node_id), node_id)\n"
    "```";

}  // namespace

void add_maintenance_methods(TypeBuilder& type) {
  type.method_noargs("compact", compact, kCompactDoc)
      .method("enable_auto_compaction", enable_auto_compaction, kEnableDoc)
      .method_noargs("disable_auto_compaction", disable_auto_compaction, kDisableDoc)
      .method("migrate", migrate, kMigrateDoc)
      .method("publish_generation_manifest", publish_generation_manifest, kPublishDoc);
}

}  // namespace dazevizer::bindings
