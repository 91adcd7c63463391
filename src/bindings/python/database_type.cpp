// The `DazevizER` class itself: construction with its option checks, close, flush, the context
// manager, the size and membership slots, dropping, and the collector's view of the object. Every
// method keeps the interpreter lock except while it waits in the engine (with_database).
#include "bindings/python/database_type.hpp"

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bindings/python/convert.hpp"
#include "bindings/python/hook_adapter.hpp"
#include "database/config.hpp"

namespace dazevizer::bindings {

namespace {

using database::Database;
using database::DatabaseConfig;
using database::LifecyclePhase;

struct DatabaseObject {
  PyObject_HEAD
  DatabaseState state;
};

// The options of the constructor after their Python types were checked.
struct ConstructorArguments {
  std::string path;
  std::uint64_t dim = 1536;
  std::string dtype = "f32";
  std::string sync_mode = "normal";
  bool load_text_index = false;
  bool auto_build_tarvik = true;
  std::optional<std::uint64_t> expected_nodes;
  std::uint64_t memory_limit_mb = 0;
  std::string access_mode = "read_write";
  std::string missing_index_policy = "fallback";
  bool skip_other_lengths = false;
};

constexpr std::array<Param, 11> kConstructorParams{{
    {"path"},
    {"dim", false},
    {"dtype", false},
    {"sync_mode", false},
    {"load_text_index", false},
    {"auto_build_tarvik", false},
    {"expected_nodes", false},
    {"memory_limit_mb", false},
    {"access_mode", false},
    {"missing_index_policy", false},
    {"skip_other_lengths", false},
}};

template <class T, class Convert>
bool convert_if_given(PyObject* value, T& out, Convert convert, const char* name) {
  if (!value) return true;
  auto converted = convert(value, name);
  if (!converted) return false;
  out = std::move(*converted);
  return true;
}

// Converts the given arguments in parameter order; the first failure raises and stops.
std::optional<ConstructorArguments> convert_constructor_arguments(const std::array<PyObject*, 11>& given) {
  ConstructorArguments a;
  auto optional_u64 = [](PyObject* o, const char* name) -> std::optional<std::optional<std::uint64_t>> {
    if (o == Py_None) return std::optional<std::uint64_t>{};
    auto v = to_u64(o, name);
    if (!v) return std::nullopt;
    return std::optional<std::uint64_t>{*v};
  };
  const bool converted = convert_if_given(given[0], a.path, to_string, "path") &&
                         convert_if_given(given[1], a.dim, to_u64, "dim") &&
                         convert_if_given(given[2], a.dtype, to_string, "dtype") &&
                         convert_if_given(given[3], a.sync_mode, to_string, "sync_mode") &&
                         convert_if_given(given[4], a.load_text_index, to_bool, "load_text_index") &&
                         convert_if_given(given[5], a.auto_build_tarvik, to_bool, "auto_build_tarvik") &&
                         convert_if_given(given[6], a.expected_nodes, optional_u64, "expected_nodes") &&
                         convert_if_given(given[7], a.memory_limit_mb, to_u64, "memory_limit_mb") &&
                         convert_if_given(given[8], a.access_mode, to_string, "access_mode") &&
                         convert_if_given(given[9], a.missing_index_policy, to_string, "missing_index_policy") &&
                         convert_if_given(given[10], a.skip_other_lengths, to_bool, "skip_other_lengths");
  if (!converted) return std::nullopt;
  return a;
}

struct OpenRequest {
  DatabaseConfig config;
  database::ElementType element_type;
};

// The option checks, in their fixed order, before any file is touched.
std::optional<OpenRequest> check_options(const ConstructorArguments& a) {
  auto sync_mode = to_sync_mode(a.sync_mode);
  if (!sync_mode) return std::nullopt;
  if (a.memory_limit_mb >= kMemoryLimitMbCeiling) {
    PyErr_SetString(PyExc_OverflowError, "memory_limit_mb 换算字节时溢出");
    return std::nullopt;
  }
  auto access_mode = storage::file_format::parse_access_mode(a.access_mode);
  if (!access_mode) {
    PyErr_SetString(PyExc_ValueError, "access_mode 必须是 read_write / read_only / immutable");
    return std::nullopt;
  }
  auto policy = storage::file_format::parse_missing_index_policy(a.missing_index_policy);
  if (!policy) {
    PyErr_SetString(PyExc_ValueError, "missing_index_policy 必须是 fallback / build_in_memory / error");
    return std::nullopt;
  }
  DatabaseConfig config;
  config.expected_nodes = a.expected_nodes;
  config.dim = a.dim;
  config.memory_limit_bytes = a.memory_limit_mb * kBytesPerMb;
  config.single_file = false;
  config.auto_build_tarvik = a.auto_build_tarvik;
  config.load_text_index = a.load_text_index;
  config.skip_other_lengths = a.skip_other_lengths;
  config.sync_mode = *sync_mode;
  config.access_mode = *access_mode;
  config.missing_index_policy = *policy;
  auto element_type = database::parse_element_type(a.dtype);
  if (!element_type) {
    PyErr_SetString(PyExc_ValueError, "Unsupported dtype. Use 'f32', 'f16', or 'u64'");
    return std::nullopt;
  }
  return OpenRequest{config, *element_type};
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 11> given{};
  RunningMethod running("DazevizER");
  try {
    // Binding gathers the arguments in a vector: its allocation may fail as well.
    if (!bind_arguments("DazevizER", kConstructorParams, args, kwargs, given)) return nullptr;
    auto arguments = convert_constructor_arguments(given);
    if (!arguments) return nullptr;
    auto request = check_options(*arguments);
    if (!request) return nullptr;
    auto opened = database::open_any(arguments->path, request->config, request->element_type);
    if (!opened) return to_py_error(opened.error());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    new (&reinterpret_cast<DatabaseObject*>(self)->state) DatabaseState{{}, std::move(*opened), {}};
    return self;
  } catch (...) {
    return raise_current_exception("DazevizER");
  }
}

// In a process other than the opener, dropping the engine would join threads that do not exist
// there and write the parent's buffered log through descriptors that are closed: the engine is left
// to the process's end, untouched.
void abandon_engine(DatabaseState& state) {
  std::visit([](auto& db) { (void)db.release(); }, state.backend);
}

void database_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  if (!database_state(self).in_opening_process()) abandon_engine(database_state(self));
  {
    // Dropping the engine joins its compaction thread and forces the log: never with the
    // interpreter lock held while it waits.
    ReleaseGilWhileWaiting waits;
    database_state(self).~DatabaseState();
  }
  drain_deferred_decrefs();  // the installed Python hook object
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

int database_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const auto& hook = database_state(self).python_hook) Py_VISIT(hook->object());
  return 0;
}

// Breaks the cycle through the hook: the engine gets the no-op hook before the Python object goes.
int database_clear(PyObject* self) {
  DatabaseState& state = database_state(self);
  if (!state.in_opening_process()) return 0;  // the engine is not this process's to change
  {
    ReleaseGilWhileWaiting waits;
    std::visit([](auto& db) { db->clear_hook(); }, state.backend);
  }
  state.python_hook.reset();
  drain_deferred_decrefs();
  return 0;
}

PyObject* close_method(PyObject* self, PyObject*) {
  return with_database(self, "close", Use::Exclusive, [](auto& db) -> PyObject* {
    auto closed = db.close();
    if (!closed) return raise_runtime_error(closed.error());
    Py_RETURN_NONE;
  });
}

PyObject* flush_method(PyObject* self, PyObject*) {
  return with_database(self, "flush", Use::Exclusive, [](auto& db) -> PyObject* {
    auto flushed = db.flush();
    if (!flushed) return raise_runtime_error(flushed.error());
    Py_RETURN_NONE;
  });
}

PyObject* enter_method(PyObject* self, PyObject*) {
  if (!check_opening_process(database_state(self))) return nullptr;
  return Py_NewRef(self);
}

constexpr std::array<Param, 3> kExitParams{{{"_exc_type", false}, {"_exc_val", false}, {"_exc_tb", false}}};

// Leaving a `with` block flushes a writable open database. Read-only, immutable and closed handles
// have nothing to flush, so leaving their block does nothing. A failed flush is raised even while an
// exception leaves the block: the interpreter chains that exception as its context, and the caller
// learns that the data were not saved.
PyObject* exit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 3> given{};
  if (!bind_arguments("__exit__", kExitParams, args, nargs, kwnames, given)) return nullptr;
  return with_database(self, "__exit__", Use::Exclusive, [](auto& db) -> PyObject* {
    if (db.is_read_only() || database::phase(*db.lifecycle()) != LifecyclePhase::Open) Py_RETURN_FALSE;
    auto flushed = db.flush();
    if (!flushed) return raise_runtime_error(flushed.error());
    Py_RETURN_FALSE;
  });
}

PyObject* repr(PyObject* self) {
  return with_database(self, "__repr__", Use::Read, [&](auto& db) -> PyObject* {
    const std::uint64_t nodes = db.node_count();
    const std::uint64_t dim = db.dim();
    auto name = database::element_type_name(database::element_type(database_state(self).backend));
    return from_string(fmt::format("DazevizER(dtype={}, nodes={}, dim={})", name, nodes, dim)).release();
  });
}

Py_ssize_t length(PyObject* self) {
  return with_database_as<Py_ssize_t>(self, "__len__", Use::Read, -1, [](auto& db) -> Py_ssize_t {
    const std::uint64_t count = db.node_count();
    if (count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
      return -1;
    }
    return static_cast<Py_ssize_t>(count);
  });
}

int contains(PyObject* self, PyObject* key) {
  auto id = to_u64(key, "id");
  if (!id) return -1;
  return with_database_as<int>(self, "__contains__", Use::Read, -1,
                               [&](auto& db) -> int { return db.contains(*id) ? 1 : 0; });
}

PyObject* node_count(PyObject* self, PyObject*) {
  return with_database(self, "node_count", Use::Read,
                       [](auto& db) -> PyObject* { return from_u64(db.node_count()).release(); });
}

PyObject* dim(PyObject* self, PyObject*) {
  return with_database(self, "dim", Use::Read, [](auto& db) -> PyObject* { return from_u64(db.dim()).release(); });
}

PyObject* dtype(PyObject* self, void*) {
  return with_database(self, "dtype", Use::Read, [&](auto&) -> PyObject* {
    return from_string(database::element_type_name(database::element_type(database_state(self).backend))).release();
  });
}

constexpr const char* kClassDoc =
    "DazevizER(path, dim=1536, dtype='f32', sync_mode='normal', load_text_index=False, "
    "auto_build_tarvik=True, expected_nodes=None, memory_limit_mb=0, access_mode='read_write', "
    "missing_index_policy='fallback', skip_other_lengths=False)\n--\n\n"
    "Python 侧的 DazevizER 包装器";

TypeBuilder& database_type_builder() {
  // Types are created once and kept; the builder holds the method table the type points into.
  static TypeBuilder builder = [] {
    TypeBuilder b("builtins.DazevizER", sizeof(DatabaseObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
    b.doc(kClassDoc)
        .slot(Py_tp_new, reinterpret_cast<void*>(construct))
        .slot(Py_tp_dealloc, reinterpret_cast<void*>(database_dealloc))
        .slot(Py_tp_traverse, reinterpret_cast<void*>(database_traverse))
        .slot(Py_tp_clear, reinterpret_cast<void*>(database_clear))
        .slot(Py_tp_repr, reinterpret_cast<void*>(repr))
        .slot(Py_sq_length, reinterpret_cast<void*>(length))
        .slot(Py_sq_contains, reinterpret_cast<void*>(contains))
        .getter("dtype", dtype)
        .method_noargs("close", close_method, "close($self)\n--\n\n显式关闭数据库（落盘后释放资源）")
        .method_noargs("flush", flush_method, "flush($self)\n--\n\n")
        .method_noargs("__enter__", enter_method, "__enter__($self)\n--\n\n")
        .method("__exit__", exit_method, "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n")
        .method_noargs("node_count", node_count, "node_count($self)\n--\n\n")
        .method_noargs("dim", dim, "dim($self)\n--\n\n");
    add_read_methods(b);
    add_settings_methods(b);
    add_write_methods(b);
    add_query_methods(b);
    add_graph_methods(b);
    add_maintenance_methods(b);
    add_search_methods(b);
    add_exact_search_methods(b);
    add_batch_search_methods(b);
    add_hook_methods(b);
    return b;
  }();
  return builder;
}

}  // namespace

DatabaseState& database_state(PyObject* self) { return reinterpret_cast<DatabaseObject*>(self)->state; }

bool check_opening_process(const DatabaseState& state) {
  if (state.in_opening_process()) return true;
  const std::string& path = std::visit([](const auto& db) -> const std::string& { return db->path(); }, state.backend);
  PyRef text = from_string(fmt::format(
      "数据库 '{}' 在另一个进程中打开，须在本进程中重新打开 (Database '{}' was opened in another process; open it "
      "again in this process)",
      path, path));
  if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
  return false;
}

PyObject* database_class() {
  static PyObject* type = nullptr;
  if (!type) type = database_type_builder().build().release();
  return type;
}

}  // namespace dazevizer::bindings
