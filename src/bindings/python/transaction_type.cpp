#include "bindings/python/transaction_type.hpp"

namespace dazevizer::bindings {

namespace {

constexpr const char* kTransactionDoc =
    "Python 侧的轻量级事务对象\n"
    "\n"
    "操作先收集在引擎的事务构建器中，提交时由引擎的事务提交一次性原子地写入。\n"
    "支持上下文管理器 (with 语句)。";

PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Transaction");
  return nullptr;
}

}  // namespace

PyObject* transaction_class() {
  static TypeBuilder builder = [] {
    TypeBuilder b("builtins.Transaction", sizeof(PyObject));
    b.doc(kTransactionDoc).slot(Py_tp_new, reinterpret_cast<void*>(refuse_construction));
    return b;
  }();
  static PyObject* type = nullptr;
  if (!type) type = builder.build().release();
  return type;
}

}  // namespace dazevizer::bindings
