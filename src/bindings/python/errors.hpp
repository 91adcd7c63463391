// The module's exception classes and the mapping from engine errors to Python exceptions.
#pragma once

#include "bindings/python/py.hpp"
#include "error.hpp"

namespace dazevizer::bindings {

enum class ModuleException { ReadOnly, RecoveryRequired, ImmutableArtifact, GenerationBusy };

// The exception class, created on first use as a direct subclass of RuntimeError and then kept.
// Borrowed reference; null with the Python error set when creation failed.
PyObject* exception_class(ModuleException which);

// The short Python name ("ReadOnlyError") of a module exception.
const char* exception_name(ModuleException which);

// Sets the Python exception the constructor raises for `error` (four module classes, ValueError
// with the bare text for invalid input, RuntimeError with the display text otherwise). Returns null,
// so a method can `return to_py_error(e);`.
PyObject* to_py_error(const IlvarenError& error);

// Sets RuntimeError with the display text, the convention of every method but the constructor, and
// returns null.
PyObject* raise_runtime_error(const IlvarenError& error);

// Sets the Python exception for a C++ exception that reached the binding (MemoryError for an
// exhausted allocation, RuntimeError with the exception's text otherwise) and returns null. Call it
// from a catch block only.
PyObject* raise_current_exception();

}  // namespace dazevizer::bindings
