// The module's exception classes and the mapping from engine errors to Python exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bindings/python/py.hpp"
#include "error.hpp"

namespace dazevizer::bindings {

enum class ModuleException { ReadOnly, RecoveryRequired, ImmutableArtifact, GenerationBusy };

// The exception class, created on first use as a direct subclass of RuntimeError and then kept.
// Borrowed reference; null with the Python error set when creation failed.
PyObject* exception_class(ModuleException which);

// The short Python name ("ReadOnlyError") of a module exception.
const char* exception_name(ModuleException which);

// The method the binding runs on this thread while the object lives, restoring the enclosing one
// when it goes: what the MemoryError of a file that memory ran short for names.
class RunningMethod {
 public:
  explicit RunningMethod(const char* name) noexcept;
  RunningMethod(const RunningMethod&) = delete;
  RunningMethod& operator=(const RunningMethod&) = delete;
  ~RunningMethod();

 private:
  const char* enclosing_;
};

// Sets the Python exception the constructor raises for `error` (four module classes, ValueError
// with the bare text for invalid input, RuntimeError with the display text otherwise). Returns null,
// so a method can `return to_py_error(e);`. Both functions raise MemoryError "内存不足 (Out of
// memory): {method}: {text}" instead for an I/O error that says memory ran out (ENOMEM from mapping,
// reading or writing a file: the text names the file), {method} being the RunningMethod's name.
PyObject* to_py_error(const IlvarenError& error);

// Sets RuntimeError with the display text, the convention of every method but the constructor, and
// returns null.
PyObject* raise_runtime_error(const IlvarenError& error);

// Sets MemoryError "内存不足 (Out of memory): {operation}", followed by the size asked when it is
// known, and returns null.
PyObject* raise_out_of_memory(std::string_view operation, std::optional<std::uint64_t> bytes);

// Gives a pending MemoryError that says nothing (the interpreter's own, raised where an allocation
// failed) the text of raise_out_of_memory for `operation`; any other pending error stays as it is.
void name_bare_memory_error(std::string_view operation);

// Sets the Python exception for a C++ exception that reached the binding during `operation`
// (MemoryError as raise_out_of_memory for an exhausted allocation, RuntimeError with the exception's
// text otherwise) and returns null. Call it from a catch block only.
PyObject* raise_current_exception(std::string_view operation);

}  // namespace dazevizer::bindings
