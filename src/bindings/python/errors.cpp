/*
 * Turns engine errors and C++ exceptions that reach the binding into Python exceptions. The four
 * module classes are subclasses of RuntimeError, made on first use and kept in a process-wide
 * array indexed by ModuleException. A thread-local name, set by RunningMethod, lets an
 * out-of-memory I/O error raised deep in the engine report a MemoryError that names the running
 * method. Memory-error text is built in a fixed stack buffer, so reporting it needs no C++ heap
 * allocation.
 */
#include "bindings/python/errors.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace dazevizer::bindings {

namespace {

struct ExceptionSpec {
  const char* short_name;
  const char* qualified_name;
};

// The order must match ModuleException, because both this table and g_exception_classes are
// indexed by the enumerator's value (ReadOnly 0 through GenerationBusy 3).
constexpr std::array<ExceptionSpec, 4> kExceptions{{
    {"ReadOnlyError", "dazevizer.ReadOnlyError"},
    {"RecoveryRequiredError", "dazevizer.RecoveryRequiredError"},
    {"ImmutableArtifactError", "dazevizer.ImmutableArtifactError"},
    {"GenerationBusyError", "dazevizer.GenerationBusyError"},
}};

// Created once per process (the module is single-interpreter) and kept until exit.
std::array<PyObject*, 4> g_exception_classes{};

// The pointer is null while no RunningMethod is alive on this thread. Being thread-local, calls
// running on different threads never see each other's names.
thread_local const char* t_running_method = nullptr;

void set_message(PyObject* type, std::string_view message) {
  PyRef text = from_string(message);
  if (text) PyErr_SetObject(type, text.get());
}

// A file the kernel could not map, read or write for want of memory: the caller is out of memory,
// not facing a broken disk.
bool ran_out_of_memory(const IlvarenError& error) {
  // Only an Io error carrying ENOMEM counts; ENOMEM under any other kind stays an ordinary error.
  return error.kind() == ErrorKind::Io && error.os_errno() == ENOMEM;
}

// Memory has just run out: the text is laid out on the stack, and only the interpreter's allocator,
// which raises MemoryError itself when it fails, copies it.
template <class... Args>
PyObject* raise_memory_error(fmt::format_string<Args...> format, Args&&... args) {
  std::array<char, 1024> text{};
  const std::size_t room = text.size() - 1;
  // format_to_n writes at most room bytes, but its size reports the full length. A 1500-byte
  // message reports 1500, so min cuts the decode to 1023 bytes. A multi-byte character split at
  // the cut becomes U+FFFD through "replace" instead of failing the decode.
  const auto written = fmt::format_to_n(text.data(), room, format, std::forward<Args>(args)...);
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(std::min(written.size, room)),
                                                    "replace"));
  // When decoding fails, the interpreter's own error from PyUnicode_DecodeUTF8 stays set instead.
  if (message) PyErr_SetObject(PyExc_MemoryError, message.get());
  return nullptr;
}

PyObject* raise_file_out_of_memory(const IlvarenError& error) {
  const char* method = t_running_method != nullptr ? t_running_method : "DazevizER";
  return raise_memory_error("内存不足 (Out of memory): {}: {}", method, error.text());
}

}  // namespace

// Keeping the previous name lets nested scopes restore it. An inner method running inside "insert"
// puts "insert" back when it ends, so objects must end in reverse order of creation.
RunningMethod::RunningMethod(const char* name) noexcept : enclosing_(std::exchange(t_running_method, name)) {}

RunningMethod::~RunningMethod() { t_running_method = enclosing_; }

PyObject* exception_class(ModuleException which) {
  auto index = static_cast<std::size_t>(which);
  // A failed creation leaves the slot null, so the next call tries again.
  if (!g_exception_classes[index]) {
    g_exception_classes[index] =
        PyErr_NewException(const_cast<char*>(kExceptions[index].qualified_name), PyExc_RuntimeError, nullptr);
  }
  return g_exception_classes[index];
}

const char* exception_name(ModuleException which) { return kExceptions[static_cast<std::size_t>(which)].short_name; }

PyObject* to_py_error(const IlvarenError& error) {
  auto raise_module = [&](ModuleException which) -> PyObject* {
    if (PyObject* type = exception_class(which)) set_message(type, error.display());
    return nullptr;
  };
  // The memory check comes before the switch, so an ENOMEM I/O error never reaches ValueError or a
  // module class.
  if (ran_out_of_memory(error)) return raise_file_out_of_memory(error);
  switch (error.kind()) {
    case ErrorKind::ReadOnly: return raise_module(ModuleException::ReadOnly);
    case ErrorKind::RecoveryRequired: return raise_module(ModuleException::RecoveryRequired);
    case ErrorKind::ImmutableGenerationInvalid: return raise_module(ModuleException::ImmutableArtifact);
    case ErrorKind::GenerationBusy: return raise_module(ModuleException::GenerationBusy);
    case ErrorKind::InvalidInput:
      set_message(PyExc_ValueError, error.text());
      return nullptr;
    default: return raise_runtime_error(error);
  }
}

PyObject* raise_runtime_error(const IlvarenError& error) {
  if (ran_out_of_memory(error)) return raise_file_out_of_memory(error);
  set_message(PyExc_RuntimeError, error.display());
  return nullptr;
}

PyObject* raise_out_of_memory(std::string_view operation, std::optional<std::uint64_t> bytes) {
  if (!bytes) return raise_memory_error("内存不足 (Out of memory): {}", operation);
  return raise_memory_error("内存不足 (Out of memory): {}，请求 {} 字节 (asked for {} bytes)", operation, *bytes, *bytes);
}

void name_bare_memory_error(std::string_view operation) {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  PyRef text = PyRef::steal(owned_value ? PyObject_Str(owned_value.get()) : nullptr);
  // Only an empty message is replaced: a bare MemoryError() gives "" and gets the method's text,
  // while a MemoryError that already has text keeps it.
  if (text && PyUnicode_GetLength(text.get()) == 0) {
    raise_out_of_memory(operation, std::nullopt);
    return;
  }
  PyErr_Clear();  // a failed str() of the error: the error itself is what the caller should see
  PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
}

PyObject* raise_current_exception(std::string_view operation) {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;  // a thread the finalising interpreter ends: the unwinding must go on to the thread's start
  } catch (const SizedAllocationFailure& e) {
    raise_out_of_memory(operation, e.bytes());
  } catch (const std::bad_alloc&) {
    raise_out_of_memory(operation, std::nullopt);
  } catch (const std::exception& e) {
    // This comes after bad_alloc because bad_alloc is itself a std::exception. In the reverse
    // order, allocation failures would become RuntimeError.
    set_message(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  return nullptr;
}

}  // namespace dazevizer::bindings
