// The Python class `DazevizER`: one engine object of any element type, lent to one call at a time
// through the object's use flag. Its methods are spread over files by concern; each file adds its
// own to the type through an add_*_methods function declared here.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <sys/types.h>
#include <utility>
#include <variant>

#include "bindings/python/errors.hpp"
#include "bindings/python/py.hpp"
#include "database/any_database.hpp"
#include "exception_state.hpp"
#include "storage/fs/descriptors.hpp"

namespace dazevizer::bindings {

class PySearchHookWrapper;  // hook_adapter.hpp

// What the Python object carries besides its header.
struct DatabaseState {
  // The installed hook when it is a Python object's, shared with the engine, so the collector can
  // see the cycle database -> engine -> hook -> database through it; null otherwise. Whoever
  // installs a hook in the engine keeps this in step, replacing the engine's hook first. Declared
  // first so it outlives the engine when the object is dropped.
  std::shared_ptr<PySearchHookWrapper> python_hook;
  database::AnyDatabase backend;
  UseFlag use;
  // The object belongs to this process. A forked child holds a copy whose descriptors the fork
  // handler has closed, and whose threads and locks did not come along: it must open the database
  // again rather than use, flush or drop this one.
  pid_t opened_in = storage::fs::current_process_id();

  bool in_opening_process() const noexcept { return opened_in == storage::fs::current_process_id(); }
};

// The class object, created once and kept; borrowed, null with the Python error set on failure.
PyObject* database_class();

// The state of a `DazevizER` object (the caller guarantees the type: methods of the class only).
DatabaseState& database_state(PyObject* self);

// False, with RuntimeError naming the database set, when the object was opened in another process.
bool check_opening_process(const DatabaseState& state);

// Memory limits are given in MiB; from this many on, the byte count would not fit in 64 bits.
inline constexpr std::uint64_t kMemoryLimitMbCeiling = std::uint64_t{1} << 44;
inline constexpr std::uint64_t kBytesPerMb = 1048576;

// How a call uses the object: Read is a shared use that holds the interpreter lock from start to end,
// calls no hook and reads only the table, under its lock, or what never changes (the element type), so
// it goes ahead beside a changing call that only waits in the engine (UseFlag::read).
enum class Use { Read, Shared, Exclusive };

// Runs `body(db)` on the object's engine (`db` is Database<T>& of the object's element type) with
// the object's use taken: RuntimeError when the object was opened in another process, "Already
// borrowed" / "Already mutably borrowed" when the use conflicts with one that runs, and then nothing
// runs; a conflict with uses that only wait in the engine waits for its turn, and a Read goes ahead
// beside an exclusive use that only waits (UseFlag). Engine waits inside give the interpreter lock up
// (ReleaseGilWhileWaiting). The thread's exception state is made first. A C++ exception leaving `body` becomes
// a Python exception, and the call then returns `on_error`; a MemoryError names `operation` (the
// method's name), whoever raised it. `enclosing`: the use of another object this call holds already
// (null: none), which waits along with this one.
template <class R, class Body>
R with_database_inside(const UseFlag::Guard* enclosing, PyObject* self, const char* operation, Use use, R on_error,
                       Body&& body) {
  make_exception_state();
  DatabaseState& state = database_state(self);
  if (!check_opening_process(state)) return on_error;
  auto guard = use == Use::Read     ? state.use.read(enclosing)
               : use == Use::Shared ? state.use.shared(enclosing)
                                    : state.use.exclusive(enclosing);
  if (!guard) return on_error;
  RunningMethod running(operation);
  try {
    ReleaseGilWhileWaiting waits(*guard);
    R result = std::visit([&](auto& db) -> R { return body(*db); }, state.backend);
    if (PyErr_Occurred()) name_bare_memory_error(operation);
    return result;
  } catch (...) {
    raise_current_exception(operation);
    return on_error;
  }
}

// with_database_inside for a call that holds no other use.
template <class R, class Body>
R with_database_as(PyObject* self, const char* operation, Use use, R on_error, Body&& body) {
  return with_database_inside<R>(nullptr, self, operation, use, on_error, std::forward<Body>(body));
}

// with_database_as for methods returning a Python object (null on error).
template <class Body>
PyObject* with_database(PyObject* self, const char* operation, Use use, Body&& body) {
  return with_database_as<PyObject*>(self, operation, use, nullptr, std::forward<Body>(body));
}

// Method-table fragments, one per file of the class.
void add_read_methods(TypeBuilder& type);      // database_reads.cpp
void add_settings_methods(TypeBuilder& type);  // database_settings.cpp
void add_write_methods(TypeBuilder& type);     // database_writes.cpp
void add_query_methods(TypeBuilder& type);     // database_query.cpp
void add_graph_methods(TypeBuilder& type);     // database_graph.cpp
void add_maintenance_methods(TypeBuilder& type);  // database_maintenance.cpp
// Searches: the pipeline family, then the exact, graph-first and state-reset methods.
void add_search_methods(TypeBuilder& type);        // database_search.cpp
void add_exact_search_methods(TypeBuilder& type);  // database_search_exact.cpp
void add_batch_search_methods(TypeBuilder& type);  // database_search_batch.cpp
void add_hook_methods(TypeBuilder& type);          // database_hooks.cpp

}  // namespace dazevizer::bindings
