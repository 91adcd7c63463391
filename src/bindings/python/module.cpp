// The extension module `dazevizer`: created once per process, refused in a second interpreter.
#include <atomic>
#include <cstdint>

#include "bindings/python/database_type.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/py.hpp"
#include "bindings/python/results.hpp"
#include "bindings/python/transaction_type.hpp"
#include "log.hpp"

namespace dazevizer::bindings {

namespace {

// The interpreter that first imported the module; -1 until then.
std::atomic<std::int64_t> g_owner_interpreter{-1};
// Filled by the first successful PyInit_dazevizer. A later import in the owning interpreter gets a
// new reference to it instead of a second module.
PyObject* g_module = nullptr;

PyObject* init_logger(PyObject*, PyObject*) try {
  log::install_receiver(log::options_from_environment);
  Py_RETURN_NONE;
} catch (...) {
  // The function-try-block keeps C++ exceptions from crossing into the interpreter.
  return raise_current_exception("init_logger");
}

PyMethodDef g_module_functions[] = {
    {"init_logger", init_logger, METH_NOARGS, "init_logger()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "dazevizer",
    nullptr,
    0,  // m_size >= 0: the interpreter calls us again on re-import, and we hand back the same object
    nullptr,
};

// A null value means building it failed, so this only reports false. The value gets its own
// reference, and the name is appended to `__all__`.
bool add_to_module(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  if (!value) return false;
  if (PyModule_AddObjectRef(module, name, value) < 0) return false;
  PyRef text = from_string(name);
  return text && PyList_Append(all, text.get()) == 0;
}

PyObject* create_module() {
  // Every early return drops the partial module and list through their PyRef owners.
  PyRef module = PyRef::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  for (auto which : {ModuleException::ReadOnly, ModuleException::RecoveryRequired,
                     ModuleException::ImmutableArtifact, ModuleException::GenerationBusy}) {
    if (!add_to_module(module.get(), all.get(), exception_name(which), exception_class(which))) return nullptr;
  }
  if (!add_to_module(module.get(), all.get(), "DazevizER", database_class())) return nullptr;
  for (ResultClass which : kResultClasses) {
    if (!add_to_module(module.get(), all.get(), result_class_name(which), result_class(which))) return nullptr;
  }
  if (!add_to_module(module.get(), all.get(), "Transaction", transaction_class())) return nullptr;
  PyRef name = from_string("dazevizer");
  // A free function with no self, whose __module__ is set to "dazevizer".
  PyRef function = PyRef::steal(PyCFunction_NewEx(&g_module_functions[0], nullptr, name.get()));
  if (!add_to_module(module.get(), all.get(), "init_logger", function.get())) return nullptr;
  return module.release();
}

}  // namespace

}  // namespace dazevizer::bindings

extern "C" PyMODINIT_FUNC PyInit_dazevizer() {
  using namespace dazevizer::bindings;
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interpreter);
  // -1 is also a valid-looking return, so only a set error makes it a failure.
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  // The first import claims the process. The same interpreter passes again because expected then
  // equals id. For example, with owner 0 and sub-interpreter 3, the exchange fails, expected
  // becomes 0, 0 != 3, and ImportError is raised.
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "dazevizer does not support sub-interpreters: it is loaded in another interpreter of this process");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);
  dazevizer::log::silence_default_logger();
  // Reached only while no module exists, after the owner check, so the exit handler is tied to the
  // owning interpreter.
  if (!watch_interpreter_exit()) return nullptr;
  g_module = create_module();
  return g_module ? Py_NewRef(g_module) : nullptr;
}
