// The settings and capacity methods of `DazevizER`. None registers with the operation lifecycle, so
// all of them keep working after close.
#include "bindings/python/database_type.hpp"

#include <array>
#include <cstdint>

#include "bindings/python/convert.hpp"

namespace dazevizer::bindings {

namespace {

// Each table lists one parameter by name, used to bind it positionally or by keyword.
constexpr std::array<Param, 1> kAdditional{{{"additional"}}};
constexpr std::array<Param, 1> kMode{{{"mode"}}};
// The one optional parameter: when it is not passed its slot stays null and set_memory_limit falls
// back to 0.
constexpr std::array<Param, 1> kMb{{{"mb", false}}};
constexpr std::array<Param, 1> kEnabled{{{"enabled"}}};

// Capacity refusals are MemoryError; every other refusal of reserve_nodes is ValueError.
PyObject* raise_reserve_error(const IlvarenError& error) {
  // Both capacity kinds become MemoryError so callers can tell running out of room from a bad
  // request.
  const bool capacity = error.kind() == ErrorKind::CapacityRejected || error.kind() == ErrorKind::CapacityAllocationFailed;
  PyRef text = from_string(error.display());
  // If building the message fails, that conversion's own error stays set and null is still
  // returned.
  if (text) PyErr_SetObject(capacity ? PyExc_MemoryError : PyExc_ValueError, text.get());
  return nullptr;
}

PyObject* reserve_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("reserve_nodes", kAdditional, args, nargs, kwnames, given)) return nullptr;
  // The count is converted inside the callback, after the database handle has been reached.
  return with_database(self, "reserve_nodes", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto additional = to_u64(given[0], "additional");
    if (!additional) return nullptr;
    auto reserved = db.reserve_nodes(*additional);
    if (!reserved) return raise_reserve_error(reserved.error());
    Py_RETURN_NONE;
  });
}

PyObject* set_sync_mode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("set_sync_mode", kMode, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "set_sync_mode", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto text = to_string(given[0], "mode");
    if (!text) return nullptr;
    // An unknown mode name leaves the error that to_sync_mode raised, so only null is returned
    // here.
    auto mode = to_sync_mode(*text);
    if (!mode) return nullptr;
    auto set = db.set_sync_mode(*mode);
    if (!set) return raise_runtime_error(set.error());
    Py_RETURN_NONE;
  });
}

PyObject* estimated_memory(PyObject* self, PyObject*) {
  // Only reads the estimate, so shared read use is enough.
  return with_database(self, "estimated_memory", Use::Read,
                       [](auto& db) -> PyObject* { return from_u64(db.estimated_memory()).release(); });
}

PyObject* set_memory_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("set_memory_limit", kMb, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "set_memory_limit", Use::Exclusive, [&](auto& db) -> PyObject* {
    std::uint64_t mb = 0;
    // A null slot means `mb` was not passed; 0 stays, which the docstring defines as no limit.
    if (given[0]) {
      auto converted = to_u64(given[0], "mb");
      if (!converted) return nullptr;
      mb = *converted;
    }
    // Checked before the multiplication below so mb * kBytesPerMb cannot wrap; the constructor
    // applies the same ceiling to memory_limit_mb.
    if (mb >= kMemoryLimitMbCeiling) {
      PyErr_SetString(PyExc_OverflowError, "内存上限换算字节时溢出");
      return nullptr;
    }
    // The engine call returns no result to check, so the method always ends in None once past the
    // ceiling.
    db.set_memory_limit(mb * kBytesPerMb);
    Py_RETURN_NONE;
  });
}

PyObject* set_auto_build_tarvik(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> given{};
  if (!bind_arguments("set_auto_build_tarvik", kEnabled, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "set_auto_build_tarvik", Use::Exclusive, [&](auto& db) -> PyObject* {
    // to_bool converts `enabled`; a refusal there stops the call before the engine is touched.
    auto enabled = to_bool(given[0], "enabled");
    if (!enabled) return nullptr;
    auto set = db.set_auto_build_tarvik(*enabled);
    if (!set) return raise_runtime_error(set.error());
    Py_RETURN_NONE;
  });
}

}  // namespace

void add_settings_methods(TypeBuilder& type) {
  // Each docstring begins with "name($self, ...)\n--\n\n", which CPython reads as the method's
  // text signature.
  type.method("reserve_nodes", reserve_nodes, "reserve_nodes($self, additional)\n--\n\n为后续插入主动预留额外节点容量。")
      .method("set_sync_mode", set_sync_mode,
              "set_sync_mode($self, mode)\n--\n\n运行时切换 WAL 同步模式: \"full\" / \"normal\" / \"off\"")
      .method_noargs("estimated_memory", estimated_memory, "estimated_memory($self)\n--\n\n查询当前估算内存占用（字节）")
      .method("set_memory_limit", set_memory_limit, "set_memory_limit($self, mb=0)\n--\n\n设置内核内存预算（MiB），0 表示不限制。")
      .method("set_auto_build_tarvik", set_auto_build_tarvik, "set_auto_build_tarvik($self, enabled)\n--\n\n");
}

}  // namespace dazevizer::bindings
