/*
 * Implements the binding's own layer over the limited API. References dropped after finalisation
 * begins are queued rather than decremented, and later drained under the interpreter lock. An
 * atexit handler records which thread runs the exit, so that take_back_interpreter_lock parks
 * every other thread instead of letting it re-enter a finalising interpreter. Argument binding
 * turns fastcall or tuple-and-dict arguments into one slot per parameter for the to_* conversions.
 * UseFlag::take loops under the interpreter lock over its counters and, when it must wait, sleeps
 * on the changes_ counter with the lock released until a use ends or another call stops waiting.
 */
#include "py.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "exception_state.hpp"

namespace dazevizer::bindings {

namespace {

// The result points into a per-thread buffer and stays valid only until the same thread calls
// again. When the name cannot be read, "object" is returned and the lookup error is cleared, so
// the caller's own TypeError is the one left set.
const char* type_name(PyObject* o) {
  // The limited API offers no direct char* of the type name; fall back to the generic word.
  static thread_local std::string name;
  PyRef n = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!n) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(n.get(), &size);
  if (!utf8) {
    PyErr_Clear();
    return "object";
  }
  name.assign(utf8, static_cast<std::size_t>(size));
  return name.c_str();
}

// The int an integer-like argument stands for; TypeError naming the argument for anything else.
PyRef as_index(PyObject* o, const char* name) {
  // An int is returned as a new reference of itself; any other object with __index__ is converted
  // by PyNumber_Index, which may itself fail with the error set.
  if (PyLong_Check(o)) return PyRef::borrow(o);
  if (!PyIndex_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer", name,
                 type_name(o));
    return {};
  }
  return PyRef::steal(PyNumber_Index(o));
}

// Set by the exit handler, after it noted the thread that runs the exit (and then the finalisation).
std::atomic<bool> g_interpreter_exiting{false};
// Written only by the exit handler and read by take_back_interpreter_lock to tell the finalising
// thread from the others.
std::atomic<std::thread::id> g_exit_thread{};

// The thread id is stored before the flag is published, so a thread that sees the flag can also
// find the exiting thread.
PyObject* note_interpreter_exit(PyObject*, PyObject*) {
  g_exit_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  g_interpreter_exiting.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

// Static because the handler function made from it keeps pointing at this definition for as long
// as atexit holds it.
PyMethodDef g_exit_handler{"_dazevizer_note_exit", note_interpreter_exit, METH_NOARGS, nullptr};

// References dropped without the interpreter lock, waiting for the next holder of it.
std::mutex g_deferred_mutex;
// Each pointer still owns one strong reference that nobody has yet dropped.
std::vector<PyObject*> g_deferred_decrefs;

}  // namespace

// Py_IsInitialized turns false as finalisation starts and needs no interpreter lock: the limited API's
// way to ask whether the interpreter is finalising.
bool interpreter_exiting() noexcept {
  // Either signal is enough: the atexit flag turns true before finalisation, while
  // Py_IsInitialized turns false once it has begun.
  return g_interpreter_exiting.load(std::memory_order_acquire) || !Py_IsInitialized();
}

bool watch_interpreter_exit() {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef handler = PyRef::steal(PyCFunction_NewEx(&g_exit_handler, nullptr, nullptr));
  if (!handler) return false;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
  return static_cast<bool>(registered);
}

void PyRef::drop(PyObject* o) noexcept {
  // Before finalisation the decrement happens here at once. Afterwards this thread may be
  // unwinding without the lock, so the decrement goes to the queue instead.
  if (!Py_IsInitialized()) {
    decref_later(o);
  } else {
    Py_DECREF(o);
  }
}

void park_until_process_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void take_back_interpreter_lock(PyThreadState* state) noexcept {
  // While finalising, only the thread the exit handler noted may take the lock back. Any other
  // thread parks before PyEval_RestoreThread could end it, and one still ended inside the request
  // is caught by park_if_ended.
  const bool exiting_elsewhere =
      !Py_IsInitialized() && g_exit_thread.load(std::memory_order_relaxed) != std::this_thread::get_id();
  if (exiting_elsewhere) park_until_process_exit();
  park_if_ended([state] { PyEval_RestoreThread(state); });
}

void decref_later(PyObject* o) noexcept {
  if (!o) return;
  // Pushing and swapping both happen under the mutex, so a drain on another thread never sees a
  // half-grown vector.
  std::lock_guard lock(g_deferred_mutex);
  try {
    g_deferred_decrefs.push_back(o);
  } catch (...) {
    // Without room to queue it the reference is leaked: a lost object beats a decrement without the lock.
  }
}

void drain_deferred_decrefs() noexcept {
  for (;;) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard lock(g_deferred_mutex);
      if (g_deferred_decrefs.empty()) return;
      // The swap takes the whole queue and leaves it empty. The outer loop then checks again,
      // because the decrements below may queue more.
      batch.swap(g_deferred_decrefs);
    }
    // Outside the mutex: a freed object may run code that queues more, or that gives the interpreter
    // lock up for a moment.
    park_if_ended([&] {
      for (PyObject* o : batch) Py_DECREF(o);
    });
  }
}

bool bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) {
  // The calls that bind arguments convert them next, and a conversion can throw.
  make_exception_state();
  // Positional arguments fill the first slots. Keywords then fill slots by exact name. Only after
  // that are required slots checked. For example, with params (a, b optional), f(1, a=2) finds
  // out[0] already set and fails with "multiple values for argument 'a'".
  const auto count = static_cast<Py_ssize_t>(params.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", function, count, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    // A keyword name that is not a str fails here, with the conversion's error left set.
    const char* key_text = PyUnicode_AsUTF8AndSize(key, nullptr);
    if (!key_text) return false;
    // Linear search by name, so the cost grows with the number of params for each keyword.
    Py_ssize_t i = 0;
    while (i < count && std::strcmp(params[i].name, key_text) != 0) ++i;
    if (i == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, key_text);
      return false;
    }
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, key_text);
      return false;
    }
    // Fastcall places keyword values right after the positional ones, in kwnames order.
    out[i] = args[nargs + k];
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!out[i] && params[i].required) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", function, params[i].name, i + 1);
      return false;
    }
  }
  return true;
}

bool bind_arguments(const char* function, std::span<const Param> params, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> out) {
  // Rebuilds the fastcall layout. Names and values are taken in one PyDict_Next pass, so the k-th
  // name in kwnames matches flat[nargs + k].
  const Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs < 0) return false;
  std::vector<PyObject*> flat;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GetItem(args, i));
  PyRef kwnames;
  if (kwargs && PyDict_Size(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_Size(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SetItem steals a reference, hence the new one.
      PyTuple_SetItem(kwnames.get(), k++, Py_NewRef(key));
      flat.push_back(value);
    }
  }
  // The borrowed values stay alive: the caller holds the tuple and the dict for the whole call.
  return bind_arguments(function, params, flat.data(), nargs, kwnames.get(), out);
}

std::optional<std::uint64_t> to_u64(PyObject* o, const char* name) {
  PyRef index = as_index(o, name);
  if (!index) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 as unsigned is 2^64 - 1, a valid value, so only a set error (a negative number or one past
  // 2^64 - 1 raises OverflowError) makes it a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::int64_t> to_i64(PyObject* o, const char* name) {
  PyRef index = as_index(o, name);
  if (!index) return std::nullopt;
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<double> to_f64(PyObject* o, const char* name) {
  // Only float and int, subclasses included, are accepted; an object offering just __float__ is
  // refused. An int too large for a double fails in PyFloat_AsDouble with OverflowError.
  if (!PyFloat_Check(o) && !PyLong_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': must be real number, not %s", name, type_name(o));
    return std::nullopt;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
  return v;
}

bool is_numpy_bool(PyObject* o) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  // Either lookup failing counts as "not NumPy", and its error is cleared.
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) return false;
  // NumPy 1 names the type "bool_", NumPy 2 "bool".
  return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

std::optional<bool> to_bool(PyObject* o, const char* name) {
  // The NumPy scalar is checked first, because it is not a bool and would fail PyBool_Check.
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return std::nullopt;
    return truth == 1;
  }
  if (!PyBool_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyBool'", name, type_name(o));
    return std::nullopt;
  }
  // bool has exactly two instances, so identity with Py_True decides.
  return o == Py_True;
}

std::optional<std::string> to_string(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyString'", name,
                 type_name(o));
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (!utf8) return std::nullopt;
  // The copy's size is known here, so a failing allocation surfaces as a SizedAllocationFailure of
  // that many bytes.
  return allocating(static_cast<std::uint64_t>(size),
                    [&] { return std::string(utf8, static_cast<std::size_t>(size)); });
}

std::optional<std::optional<std::string>> to_optional_string(PyObject* o, const char* name) {
  // Null is an optional argument that bind_arguments left unset.
  if (!o || o == Py_None) return std::optional<std::string>{};
  auto text = to_string(o, name);
  if (!text) return std::nullopt;
  return std::optional<std::string>{std::move(*text)};
}

PyRef from_string(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

PyRef from_u64(std::uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

TypeBuilder::TypeBuilder(const char* name, int basic_size, unsigned flags)
    : name_(name), basic_size_(basic_size), flags_(flags) {}

// The slot table stores void*, hence the const_cast on the docstring.
TypeBuilder& TypeBuilder::doc(const char* doc) { return slot(Py_tp_doc, const_cast<char*>(doc)); }

TypeBuilder& TypeBuilder::slot(int slot_id, void* pfunc) {
  slots_.push_back({slot_id, pfunc});
  return *this;
}

TypeBuilder& TypeBuilder::method(const char* name, FastcallKeywords f, const char* doc) {
  // The function is stored in the PyCFunction field through a void(*)() cast. The METH_FASTCALL |
  // METH_KEYWORDS flags tell the interpreter its real signature.
  methods_.push_back({name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
                      METH_FASTCALL | METH_KEYWORDS, doc});
  return *this;
}

TypeBuilder& TypeBuilder::getter(const char* name, ::getter get, const char* doc) {
  getters_.push_back({name, get, nullptr, doc, nullptr});
  return *this;
}

TypeBuilder& TypeBuilder::method_noargs(const char* name, PyCFunction f, const char* doc) {
  methods_.push_back({name, f, METH_NOARGS, doc});
  return *this;
}

PyRef TypeBuilder::build() {
  // Slots are copied so that their terminator never lands in slots_. The method and getter
  // terminators are appended to the members themselves, whose storage the type keeps pointing at.
  std::vector<PyType_Slot> slots = slots_;
  if (!methods_.empty()) {
    methods_.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, methods_.data()});
  }
  if (!getters_.empty()) {
    getters_.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getters_.data()});
  }
  slots.push_back({0, nullptr});
  PyType_Spec type_spec{name_.c_str(), basic_size_, 0, flags_, slots.data()};
  return PyRef::steal(PyType_FromSpec(&type_spec));
}

void ReleaseGilWhileWaiting::before_wait() noexcept {
  // The use is marked as waiting before the lock is given up, because the UseFlag counters may
  // only change while it is held.
  waiting_.emplace(use_);
  saved_ = PyEval_SaveThread();
}

void ReleaseGilWhileWaiting::after_wait() noexcept {
  // The Waiting mark is dropped only after the lock is back, for the same reason.
  take_back_interpreter_lock(std::exchange(saved_, nullptr));
  waiting_.reset();
}

UseFlag::Waiting::Waiting(const Guard* innermost) noexcept : innermost_(innermost) {
  // Walks from the call's innermost use outward, so a transaction's use held during a commit also
  // counts as waiting.
  for (const Guard* use = innermost_; use; use = use->enclosing_) {
    ++use->flag_->waiting_;
    if (use->exclusive_) ++use->flag_->exclusive_waiting_;
  }
}

UseFlag::Waiting::~Waiting() {
  for (const Guard* use = innermost_; use; use = use->enclosing_) {
    --use->flag_->waiting_;
    if (use->exclusive_) --use->flag_->exclusive_waiting_;
  }
}

UseFlag::Guard::~Guard() {
  // A moved-from guard has a null flag and releases nothing.
  if (!flag_) return;
  if (exclusive_) {
    flag_->exclusive_ = false;
  } else {
    --flag_->shared_;
  }
  // Wakes calls waiting in take so they can re-evaluate now that this use is gone.
  flag_->changed();
}

std::optional<UseFlag::Guard> UseFlag::shared(const Guard* enclosing) { return take(Kind::Shared, enclosing); }

std::optional<UseFlag::Guard> UseFlag::read(const Guard* enclosing) { return take(Kind::Read, enclosing); }

std::optional<UseFlag::Guard> UseFlag::exclusive(const Guard* enclosing) { return take(Kind::Exclusive, enclosing); }

std::optional<UseFlag::Guard> UseFlag::take(Kind kind, const Guard* enclosing) {
  // Each pass reads the counters under the interpreter lock and then takes the use, fails, or
  // waits and loops.
  const bool exclusive = kind == Kind::Exclusive;
  bool queued = false;
  auto leave_queue = [&] {
    if (!queued) return;
    --queued_;
    changed();
  };
  for (;;) {
    const bool finalizing = !Py_IsInitialized();
    const int uses = shared_ + (exclusive_ ? 1 : 0);
    const bool conflicts = exclusive ? uses > 0 : exclusive_;
    const bool passes_a_waiting_writer = kind == Kind::Read && exclusive_waiting_ > 0;
    // For a shared call only the exclusive use is in the way.
    const bool a_conflicting_use_runs = exclusive ? waiting_ < uses : exclusive_ && exclusive_waiting_ == 0;
    // Only with no use at all: a call made while a use of its own thread runs must never wait behind
    // calls that wait for that use.
    const bool lets_others_first = !queued && queued_ > 0 && uses == 0 && !finalizing;
    // A read passes an exclusive use that is only waiting, but a free object still yields to
    // queued calls first.
    if ((!conflicts || passes_a_waiting_writer) && !lets_others_first) {
      leave_queue();
      if (exclusive) {
        exclusive_ = true;
      } else {
        ++shared_;
      }
      return Guard(this, exclusive, enclosing);
    }
    // Waiting is pointless against a running use, and unsafe while finalising, so either case
    // fails immediately.
    if (conflicts && (a_conflicting_use_runs || finalizing)) {
      leave_queue();
      PyErr_SetString(PyExc_RuntimeError, exclusive ? "Already borrowed" : "Already mutably borrowed");
      return std::nullopt;
    }
    // A call joins the queue once. A call that found the object free but only stood aside does not
    // join, so later calls never queue behind it.
    if (!queued && !lets_others_first) {
      queued = true;
      ++queued_;
    }
    // After the wait the loop re-evaluates everything, so wake-ups that change nothing relevant
    // only cost another pass.
    wait_for_a_change(enclosing);
  }
}

void UseFlag::changed() noexcept {
  // The release increment pairs with the acquire load in wait_for_a_change.
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_all();
}

void UseFlag::wait_for_a_change(const Guard* enclosing) {
  // Read with the interpreter lock held, before it is given up: every change is made with the lock
  // held, so one made after this moment moves the count and none is missed.
  const std::uint32_t seen = changes_.load(std::memory_order_acquire);
  // The enclosing uses are marked waiting while this call sleeps, so a call blocked on them waits
  // its turn rather than failing.
  Waiting waiting(enclosing);
  PyThreadState* saved = PyEval_SaveThread();
  // Returns once changes_ differs from the value seen. A change made between the load and the wait
  // is therefore not lost.
  changes_.wait(seen, std::memory_order_acquire);
  take_back_interpreter_lock(saved);
}

}  // namespace dazevizer::bindings
