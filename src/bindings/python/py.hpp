// A thin layer of our own over the CPython limited API: owning references, releasing the
// interpreter lock, argument conversion that names the argument, heap-type and method-table
// builders, and the use flag that lends an object to one call at a time.
#pragma once

#ifndef Py_LIMITED_API
#error "the binding is built against the limited API only"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lock.hpp"

namespace dazevizer::bindings {

// The fastcall-with-keywords signature (METH_FASTCALL | METH_KEYWORDS, stable since 3.10).
using FastcallKeywords = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// An owned (strong) reference. Null means "an exception is set" where a function returns one. A dropped
// reference is released at once while the interpreter can run code, exit handlers included; once it
// finalises it is queued (decref_later): a thread the interpreter ends then unwinds through these
// destructors without the interpreter lock.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      if (obj_) drop(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() {
    if (obj_) drop(obj_);
  }

  PyObject* get() const noexcept { return obj_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) noexcept : obj_(o) {}
  static void drop(PyObject* o) noexcept;  // `o` not null
  PyObject* obj_ = nullptr;
};

// Whether the interpreter has begun to exit: the handler watch_interpreter_exit registers has run, or
// finalisation is under way. Once it finalises, a thread other than the finalising one that asks for
// the interpreter lock is ended inside the request, which C++ frames cannot survive. Callable without
// the interpreter lock.
bool interpreter_exiting() noexcept;
// Registers that exit handler, which also notes the thread that runs the exit; call once, at the
// module's creation. False with the Python error set.
bool watch_interpreter_exit();

// Drops one strong reference from any thread, holding the interpreter lock or not: the limited API
// cannot tell which, so the decrement is queued and done when this layer next takes the lock
// (a hook call, the end of a GilRelease) or drain_deferred_decrefs runs. Null is ignored.
void decref_later(PyObject* o) noexcept;
// Performs the queued decrements, including those queued by the objects they free. Needs the
// interpreter lock.
void drain_deferred_decrefs() noexcept;

// Never returns: a daemon thread that comes back from engine work while the interpreter finalises
// waits here for the process to end instead of being ended inside the interpreter-lock request.
[[noreturn]] void park_until_process_exit() noexcept;

// Runs `work`, which may ask for the interpreter lock, and returns its result. While the interpreter
// finalises it ends any other thread inside such a request by unwinding the thread's stack, which C++
// frames cannot survive (a noexcept frame terminates the process): the thread then parks where the
// unwinding is caught, keeping whatever it holds.
template <class Work>
decltype(auto) park_if_ended(Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const abi::__forced_unwind&) {
    park_until_process_exit();
  }
}

// Takes the interpreter lock back after PyEval_SaveThread (PyEval_RestoreThread). While the interpreter
// finalises, every thread but the finalising one parks here for good instead: it would be ended
// inside the request.
void take_back_interpreter_lock(PyThreadState* state) noexcept;

// Releases the interpreter lock for its scope; the engine work inside must not touch Python objects.
// Waits inside announce nothing: there is no interpreter lock to give up. The engine work is over
// when the scope ends, so a thread that must not take the lock back any more can safely park there.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() {
    take_back_interpreter_lock(state_);
    drain_deferred_decrefs();
  }

 private:
  PyThreadState* state_;
  ScopedWaitObserver no_observer_{nullptr};
};

// Runs `work` with the interpreter lock released and returns its result, which must be a plain C++
// value: nothing inside may touch a Python object or rely on the lock to keep one alive (convert
// arguments before, build Python results after). Call it with the lock held; it is held again on return.
// Only the pipeline searches and search_batch use it: every call that runs without the lock lets
// another thread's call on the same object meet "Already borrowed", so which calls do is a promise.
template <class Work>
auto without_interpreter_lock(Work&& work) {
  GilRelease released;
  return std::forward<Work>(work)();
}

// The use flag of one object: shared uses (reads, searches) may overlap, an exclusive use may not
// overlap anything. A use that is only waiting in the engine, the interpreter lock given up
// (UseFlag::Waiting), is no conflict: a call that meets only such uses waits for one of them to end,
// without the interpreter lock, and tries again. A read that holds the interpreter lock from start to
// end and calls no hook (read()) does not even wait for an exclusive use that only waits: it could
// meet nothing the waiting call does. A use that runs (a search without the interpreter lock, Python
// code called back during a call) is a conflict: the call fails at once with RuntimeError. A call that
// finds the object free while others wait for their turn lets them go first, so that a thread whose
// every call waits in the engine cannot keep the others out; it does not join their queue, so the
// calls that come after it do not wait for it in turn. While the interpreter finalises nothing waits:
// a thread that stopped for good may hold a waiting use. The counters are touched only with the
// interpreter lock held.
class UseFlag {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : flag_(std::exchange(other.flag_, nullptr)), exclusive_(other.exclusive_), enclosing_(other.enclosing_) {}
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class UseFlag;
    Guard(UseFlag* flag, bool exclusive, const Guard* enclosing)
        : flag_(flag), exclusive_(exclusive), enclosing_(enclosing) {}
    UseFlag* flag_;
    bool exclusive_;
    // A use of another object that the same call took first and holds while this one lasts (a
    // transaction's, while it commits): it waits whenever this one does.
    const Guard* enclosing_;
  };

  // Marks, for its life, the uses of one call as only waiting: `innermost` and every use it encloses
  // (none for null). Made and dropped with the interpreter lock held, around a span in which the call
  // runs no Python code.
  class Waiting {
   public:
    explicit Waiting(const Guard* innermost) noexcept;
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting();

   private:
    const Guard* innermost_;
  };

  // Fails with RuntimeError "Already mutably borrowed" while an exclusive use runs. `enclosing`: the
  // use the calling call holds already, if any.
  std::optional<Guard> shared(const Guard* enclosing = nullptr);
  // shared() for a call that holds the interpreter lock from start to end and calls no hook.
  std::optional<Guard> read(const Guard* enclosing = nullptr);
  // Fails with RuntimeError "Already borrowed" while any use runs.
  std::optional<Guard> exclusive(const Guard* enclosing = nullptr);

 private:
  enum class Kind { Read, Shared, Exclusive };

  std::optional<Guard> take(Kind kind, const Guard* enclosing);
  // Counts a change a waiting call may be waiting for (a use ended, a call stopped waiting) and wakes them.
  void changed() noexcept;
  // Waits, without the interpreter lock, for the next change; `enclosing` waits meanwhile.
  void wait_for_a_change(const Guard* enclosing);

  int shared_ = 0;             // shared uses
  bool exclusive_ = false;     // whether an exclusive use is held
  int waiting_ = 0;            // uses marked Waiting
  int exclusive_waiting_ = 0;  // of them, exclusive ones
  int queued_ = 0;             // calls waiting for their turn
  std::atomic<std::uint32_t> changes_{0};  // changes so far (wrapping), what a waiting call watches
};

// For its scope, an engine wait of this thread (a held lock, a condition, a join) releases the
// interpreter lock while it waits; uncontended locks are taken without releasing it. Make it with the
// interpreter lock held, on the thread that runs the engine call. No wait may keep the lock: it would
// stop every thread of the process for as long as the holder keeps the engine lock (a compaction
// cycle's save), and deadlock against a search whose Python hook needs the interpreter lock.
//
// Bound to the use of the call it serves, it marks that use as only waiting while the lock is given
// up, so that another thread's call on the object waits for its turn instead of failing. Unbound: for
// dropping an object nobody can call.
class ReleaseGilWhileWaiting final : public WaitObserver {
 public:
  ReleaseGilWhileWaiting() noexcept : scope_(this) {}
  explicit ReleaseGilWhileWaiting(const UseFlag::Guard& use) noexcept : use_(&use), scope_(this) {}
  ReleaseGilWhileWaiting(const ReleaseGilWhileWaiting&) = delete;
  ReleaseGilWhileWaiting& operator=(const ReleaseGilWhileWaiting&) = delete;

  void before_wait() noexcept override;
  void after_wait() noexcept override;

 private:
  const UseFlag::Guard* use_ = nullptr;
  std::optional<UseFlag::Waiting> waiting_;  // held while this wait has the lock given up
  PyThreadState* saved_ = nullptr;           // non-null while this wait has the lock given up
  ScopedWaitObserver scope_;
};

// A failed allocation whose size the binding knew: the MemoryError then names the size.
class SizedAllocationFailure : public std::bad_alloc {
 public:
  explicit SizedAllocationFailure(std::uint64_t bytes) noexcept : bytes_(bytes) {}
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  std::uint64_t bytes_;
};

// Runs `allocate()` and returns its result; an allocation failing inside leaves as a
// SizedAllocationFailure of `bytes`, the size asked.
template <class Allocate>
decltype(auto) allocating(std::uint64_t bytes, Allocate&& allocate) {
  try {
    return std::forward<Allocate>(allocate)();
  } catch (const SizedAllocationFailure&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw SizedAllocationFailure(bytes);
  }
}

// One parameter of a Python-callable function: its name and whether it has a default.
struct Param {
  const char* name;
  bool required = true;
};

// Matches fastcall positional and keyword arguments to `params` (positional-or-keyword).
// On success `out[i]` is the borrowed argument or null when an optional one was not given.
// On failure sets TypeError in the interpreter's own wording and returns false.
bool bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out);
// The same for a tuple of positional arguments and a dict of keywords (null: none), as `tp_new` gets them.
bool bind_arguments(const char* function, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out);

// None, or an optional argument not given (null), gives an empty optional inside; anything else as
// to_string. Nullopt with the error set.
std::optional<std::optional<std::string>> to_optional_string(PyObject* o, const char* name);

// Conversions that name the argument in their TypeError; OverflowError keeps the interpreter's text.
// Each returns nullopt with the Python error set.
std::optional<std::uint64_t> to_u64(PyObject* o, const char* name);
std::optional<std::int64_t> to_i64(PyObject* o, const char* name);
std::optional<double> to_f64(PyObject* o, const char* name);
// Accepts bool and NumPy's boolean scalar.
std::optional<bool> to_bool(PyObject* o, const char* name);
std::optional<std::string> to_string(PyObject* o, const char* name);

// True for NumPy's boolean scalar, recognised by its type's module and name without importing NumPy.
bool is_numpy_bool(PyObject* o);

// Builders of Python values; null with the error set on failure.
PyRef from_string(std::string_view s);
PyRef from_u64(std::uint64_t v);

// Collects method definitions and the type slots for one heap type.
class TypeBuilder {
 public:
  TypeBuilder(const char* name, int basic_size, unsigned flags = Py_TPFLAGS_DEFAULT);
  TypeBuilder& doc(const char* doc);
  TypeBuilder& slot(int slot_id, void* pfunc);
  // `doc` begins with the call signature, a "--" line and an empty line, as the interpreter expects.
  TypeBuilder& method(const char* name, FastcallKeywords f, const char* doc);
  TypeBuilder& method_noargs(const char* name, PyCFunction f, const char* doc);
  // A read-only attribute.
  TypeBuilder& getter(const char* name, getter get, const char* doc = nullptr);
  // Creates the type; null with the error set on failure. The builder must outlive the type.
  PyRef build();

 private:
  std::string name_;
  int basic_size_;
  unsigned flags_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getters_;
  std::vector<PyType_Slot> slots_;
};

}  // namespace dazevizer::bindings
