/*
 * Gives Python a transaction object that buffers writes in an engine transaction builder and
 * commits them through the database object that created it. DazevizER.transaction() reads the
 * database's element type and calls new_transaction, which emplaces a builder of the matching
 * TxBuilder alternative and keeps a new reference to the database. Each buffering method binds its
 * arguments, then runs buffer_op: it takes the transaction's own use flag exclusively, converts
 * arguments for that element type, and appends one operation to the builder. commit, rollback and
 * a `with` exit each reset the builder, after which the transaction is finished and every further
 * add, commit or rollback raises RuntimeError.
 */
#include "bindings/python/transaction_type.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bindings/python/database_type.hpp"
#include "bindings/python/write_args.hpp"
#include "bindings/python/write_methods.hpp"
#include "database/transaction.hpp"

namespace dazevizer::bindings {

namespace {

using Builder = std::variant<database::TxBuilder<float>, database::TxBuilder<f16>, database::TxBuilder<std::uint64_t>>;

// Lives inside the Python object. It is placement-constructed by new_transaction and destroyed by
// tx_dealloc, so its members never run constructors or destructors on their own.
struct TransactionState {
  // Present exactly while the transaction is open; its alternative is the database's element type.
  std::optional<Builder> builder;
  // The element type of the builder, kept after it is gone so a finished transaction still converts
  // (and refuses) arguments as an open one would.
  database::ElementType element_type = database::ElementType::F32;
  // Strong reference to the creating database object; tx_clear drops it to break reference cycles,
  // which leaves `db` null.
  PyRef db;
  // Serialises calls on this transaction: buffering, commit, rollback and `__exit__` take it
  // exclusively, while pending_count and repr take it shared.
  UseFlag use;
};

// PyObject_HEAD comes first, so a PyObject* for this type may be cast to TransactionObject*, which
// is what state_of relies on.
struct TransactionObject {
  PyObject_HEAD
  TransactionState state;
};

TransactionState& state_of(PyObject* self) { return reinterpret_cast<TransactionObject*>(self)->state; }

// The transaction's use flag, taken only in the process that opened its database (RuntimeError
// naming the database otherwise): a child forked meanwhile may hold it as taken by a thread that did
// not come along.
std::optional<UseFlag::Guard> take_use(TransactionState& state, Use use) {
  // The process check runs only while `db` is set; once tx_clear has cleared it, the flag is taken
  // without it.
  if (state.db && !check_opening_process(database_state(state.db.get()))) return std::nullopt;
  return use == Use::Exclusive ? state.use.exclusive() : state.use.shared();
}

// Class docstring. It says operations are gathered in the engine builder, written atomically in
// one commit, and that `with` is supported.
constexpr const char* kTransactionDoc =
    "Python 侧的轻量级事务对象\n"
    "\n"
    "操作先收集在引擎的事务构建器中，提交时由引擎的事务提交一次性原子地写入。\n"
    "支持上下文管理器 (with 语句)。";

// One message per operation refused on a finished transaction: adding, committing again, rolling
// back again.
constexpr const char* kFinishedAdd = "事务已结束（已提交或已回滚），不能继续添加操作";
constexpr const char* kFinishedCommit = "事务已结束（已提交或已回滚），不能重复提交";
constexpr const char* kFinishedRollback = "事务已结束（已提交或已回滚），不能重复回滚";

PyObject* runtime_error(const char* text) {
  PyErr_SetString(PyExc_RuntimeError, text);
  return nullptr;
}

// ---- Buffering ------------------------------------------------------------------------------------

// Runs `convert_and_add(builder_tag)` with the transaction taken exclusively. `convert` runs first
// and converts every argument for element type T (its errors come before the finished check); then
// `add(builder, converted)` appends to the open builder. A MemoryError names `operation`.
template <class Convert, class Add>
PyObject* buffer_op(PyObject* self, const char* operation, Convert&& convert, Add&& add) {
  // Resets exception bookkeeping before any conversion can raise.
  make_exception_state();
  TransactionState& state = state_of(self);
  auto use = take_use(state, Use::Exclusive);
  if (!use) return nullptr;
  // Generic over the element type so that `convert` produces values typed for the builder
  // alternative held in `state.builder`.
  auto run = [&]<class T>() -> PyObject* {
    auto converted = convert.template operator()<T>();
    if (!converted) return nullptr;
    // Checked only after conversion, so a bad argument raises its own TypeError even on a finished
    // transaction.
    if (!state.builder) return runtime_error(kFinishedAdd);
    // Cannot pick the wrong alternative: element_type was set alongside the builder in
    // new_transaction and is never changed.
    add(std::get<database::TxBuilder<T>>(*state.builder), std::move(*converted));
    Py_RETURN_NONE;
  };
  try {
    PyObject* result = nullptr;
    // Switches on element_type, not on the builder, because the builder is empty once the
    // transaction is finished, and conversion must still run.
    switch (state.element_type) {
      case database::ElementType::F32: result = run.template operator()<float>(); break;
      case database::ElementType::F16: result = run.template operator()<f16>(); break;
      case database::ElementType::U64: result = run.template operator()<std::uint64_t>(); break;
    }
    // A null from conversion or the finished check may carry a MemoryError without context; this
    // adds the operation's name to it.
    if (!result) name_bare_memory_error(operation);
    return result;
  } catch (...) {
    return raise_current_exception(operation);
  }
}

// One carrier shared by the insert and update builders. Fields an operation does not use stay
// default: id 0 for insert, an empty vector for update_payload, and a payload with no value for
// update_vector.
template <class T>
struct VectorAndPayload {
  std::uint64_t id = 0;
  std::vector<T> vector;
  json::OwnedValue payload;
};

PyObject* tx_insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Both parameters are required. A payload that fails JSON conversion aborts the call before
  // anything is buffered.
  static constexpr std::array<Param, 2> kParams{{{"vector"}, {"payload"}}};
  auto bound = bind("insert", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return buffer_op(
      self, "Transaction.insert",
      [&]<class T>() -> std::optional<VectorAndPayload<T>> {
        auto vector = to_vector<T>((*bound)[0], "vector");
        if (!vector) return std::nullopt;
        auto payload = to_json((*bound)[1]);
        if (!payload) return std::nullopt;
        return VectorAndPayload<T>{0, std::move(*vector), std::move(*payload)};
      },
      [](auto& builder, auto&& op) { builder.insert(op.vector, std::move(*op.payload)); });
}

PyObject* tx_insert_with_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 3> kParams{{{"id"}, {"vector"}, {"payload"}}};
  auto bound = bind("insert_with_id", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return buffer_op(
      self, "Transaction.insert_with_id",
      [&]<class T>() -> std::optional<VectorAndPayload<T>> {
        auto id = to_u64((*bound)[0], "id");
        if (!id) return std::nullopt;
        auto vector = to_vector<T>((*bound)[1], "vector");
        if (!vector) return std::nullopt;
        auto payload = to_json((*bound)[2]);
        if (!payload) return std::nullopt;
        return VectorAndPayload<T>{*id, std::move(*vector), std::move(*payload)};
      },
      [](auto& builder, auto&& op) { builder.insert_with_id(op.id, op.vector, std::move(*op.payload)); });
}

PyObject* tx_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // label and weight are optional. If both are left out, to_link_args fills in "related" and 1.0f,
  // so link(1, 2) buffers link(1, 2, "related", 1.0f).
  static constexpr std::array<Param, 4> kParams{{{"src"}, {"dst"}, {"label", false}, {"weight", false}}};
  auto bound = bind("link", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return buffer_op(
      self, "Transaction.link", [&]<class T>() { return to_link_args(*bound); },
      [](auto& builder, LinkArgs&& edge) { builder.link(edge.src, edge.dst, std::move(edge.label), edge.weight); });
}

PyObject* tx_unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 3> kParams{{{"src"}, {"dst"}, {"label", false}}};
  auto bound = bind("unlink", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return buffer_op(
      self, "Transaction.unlink", [&]<class T>() { return to_unlink_args(*bound); },
      [](auto& builder, UnlinkArgs&& edge) {
        // With a label, only edges of that label are removed; without one, edges of every label
        // between src and dst are removed.
        if (edge.label) {
          builder.unlink_label(edge.src, edge.dst, std::move(*edge.label));
        } else {
          builder.unlink(edge.src, edge.dst);
        }
      });
}

PyObject* tx_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 1> kParams{{{"id"}}};
  auto bound = bind("delete", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return buffer_op(
      self, "Transaction.delete", [&]<class T>() { return to_u64((*bound)[0], "id"); },
      [](auto& builder, std::uint64_t id) { builder.delete_node(id); });
}

PyObject* tx_update_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> kParams{{{"id"}, {"payload"}}};
  auto bound = bind("update_payload", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return buffer_op(
      self, "Transaction.update_payload",
      [&]<class T>() -> std::optional<VectorAndPayload<T>> {
        auto id = to_u64((*bound)[0], "id");
        if (!id) return std::nullopt;
        auto payload = to_json((*bound)[1]);
        if (!payload) return std::nullopt;
        return VectorAndPayload<T>{*id, {}, std::move(*payload)};
      },
      [](auto& builder, auto&& op) { builder.update_payload(op.id, std::move(*op.payload)); });
}

// The id comes first here; the database's method of the same name takes the vector first.
PyObject* tx_update_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> kParams{{{"id"}, {"vector"}}};
  auto bound = bind("update_vector", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return buffer_op(
      self, "Transaction.update_vector",
      [&]<class T>() -> std::optional<VectorAndPayload<T>> {
        auto id = to_u64((*bound)[0], "id");
        if (!id) return std::nullopt;
        auto vector = to_vector<T>((*bound)[1], "vector");
        if (!vector) return std::nullopt;
        return VectorAndPayload<T>{*id, std::move(*vector), {}};
      },
      [](auto& builder, auto&& op) { builder.update_vector(op.id, op.vector); });
}

// ---- Commit, rollback and the rest ----------------------------------------------------------------

std::size_t pending(const TransactionState& state) {
  // A finished transaction reports zero pending operations.
  if (!state.builder) return 0;
  return std::visit([](const auto& builder) { return builder.len(); }, *state.builder);
}

// Commits the open builder, `use` being the transaction's own use, which waits along with the
// database's. The transaction is finished before the database object is taken, so its operations are
// gone whatever happens next: a database in use by another call ("Already borrowed") included.
PyObject* commit_open(TransactionState& state, const UseFlag::Guard& use) {
  // The builder is moved out and reset before the database is touched. The transaction is
  // therefore finished even if the commit fails, and the buffered operations are lost.
  Builder builder = std::move(*state.builder);
  state.builder.reset();
  auto commit = [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    // A builder whose alternative does not match the database's element type is refused rather
    // than committed.
    auto* typed = std::get_if<database::TxBuilder<T>>(&builder);
    if (!typed) return runtime_error("dtype 不匹配");
    auto ids = db.commit_ops(std::move(*typed).take());
    if (!ids) return raise_runtime_error(ids.error());
    // Success returns a new list of the node ids the commit produced; release hands its reference
    // to the caller.
    return from_vector<std::uint64_t>(*ids).release();
  };
  // Passes the transaction's own guard along, so the database's exclusive use is taken while this
  // transaction is still held.
  return with_database_inside<PyObject*>(&use, state.db.get(), "commit", Use::Exclusive, nullptr, commit);
}

PyObject* tx_commit(PyObject* self, PyObject*) {
  TransactionState& state = state_of(self);
  auto use = take_use(state, Use::Exclusive);
  if (!use) return nullptr;
  // An open transaction is the precondition; a second commit or a commit after rollback raises
  // RuntimeError.
  if (!state.builder) return runtime_error(kFinishedCommit);
  return commit_open(state, *use);
}

PyObject* tx_rollback(PyObject* self, PyObject*) {
  TransactionState& state = state_of(self);
  auto use = take_use(state, Use::Exclusive);
  if (!use) return nullptr;
  if (!state.builder) return runtime_error(kFinishedRollback);
  // Rollback only discards the buffer; nothing has reached the database.
  state.builder.reset();
  Py_RETURN_NONE;
}

PyObject* tx_pending_count(PyObject* self, PyObject*) {
  TransactionState& state = state_of(self);
  auto use = take_use(state, Use::Shared);
  if (!use) return nullptr;
  return PyLong_FromSize_t(pending(state));
}

// Returns the transaction itself as a new reference, so `with db.transaction() as tx` binds it.
PyObject* tx_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Leaving a `with` block: nothing when finished, a rollback when the block raised, else a commit
// whose failure propagates. Returns False, so an exception of the block is never swallowed.
PyObject* tx_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All three are optional so that the interpreter's positional call and a bare `__exit__()` both
  // bind. A missing exc_type counts as no exception.
  static constexpr std::array<Param, 3> kParams{{{"exc_type", false}, {"_exc_val", false}, {"_exc_tb", false}}};
  auto bound = bind("__exit__", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  TransactionState& state = state_of(self);
  auto use = take_use(state, Use::Exclusive);
  if (!use) return nullptr;
  if (state.builder) {
    PyObject* exc_type = (*bound)[0];
    if (exc_type && exc_type != Py_None) {
      state.builder.reset();
    } else {
      // The id list is dropped here; only failure matters, and it propagates as the exception of
      // the `with` statement.
      PyRef ids = PyRef::steal(commit_open(state, *use));
      if (!ids) return nullptr;
    }
  }
  Py_RETURN_FALSE;
}

PyObject* tx_repr(PyObject* self) {
  TransactionState& state = state_of(self);
  auto use = take_use(state, Use::Shared);
  if (!use) return nullptr;
  const std::string text =
      fmt::format("Transaction(pending={}, finished={})", pending(state), state.builder ? "false" : "true");
  return from_string(text).release();
}

// Installed as tp_new, so Python code cannot instantiate the class directly; new_transaction
// allocates through tp_alloc instead.
PyObject* refuse_transaction_construction(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Transaction");
  return nullptr;
}

int tx_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type hold a reference to their type, so the collector must see it as well
  // as the database.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Py_VISIT(state_of(self).db.get());
  return 0;
}

int tx_clear(PyObject* self) {
  // Releases only the database reference; the builder holds no Python objects.
  state_of(self).db = PyRef();
  return 0;
}

void tx_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracks before destroying the state so the collector never traverses a half-destroyed object.
  PyObject_GC_UnTrack(self);
  std::destroy_at(&state_of(self));
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  // Drops the instance's reference to its heap type last, after the memory that needed the type's
  // free slot is gone.
  Py_DECREF(type);
}

// A new open transaction on `db` whose builder has the database's element type.
PyObject* new_transaction(PyObject* db, database::ElementType element_type) {
  auto* type = reinterpret_cast<PyTypeObject*>(transaction_class());
  if (!type) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // tp_alloc returns zeroed memory with no C++ objects in it; construct_at below builds
  // TransactionState in place.
  PyObject* obj = alloc(type, 0);
  if (!obj) return nullptr;
  TransactionState* state = std::construct_at(&state_of(obj));
  state->element_type = element_type;
  switch (element_type) {
    // The index must follow the Builder variant's order: 0 for float, 1 for f16, 2 for uint64.
    case database::ElementType::F32: state->builder.emplace(std::in_place_index<0>); break;
    case database::ElementType::F16: state->builder.emplace(std::in_place_index<1>); break;
    case database::ElementType::U64: state->builder.emplace(std::in_place_index<2>); break;
  }
  // Takes a new reference, so the database stays alive as long as the transaction.
  state->db = PyRef::borrow(db);
  return obj;
}

PyObject* transaction(PyObject* self, PyObject*) {
  // Reads only the element type, under Use::Read. A null result means with_database_as has already
  // set the error.
  auto element_type = with_database_as<std::optional<database::ElementType>>(
      self, "transaction", Use::Read, std::nullopt, [](auto& db) -> std::optional<database::ElementType> {
        using T = element_of<decltype(db)>;
        if constexpr (std::is_same_v<T, float>) return database::ElementType::F32;
        if constexpr (std::is_same_v<T, f16>) return database::ElementType::F16;
        return database::ElementType::U64;
      });
  if (!element_type) return nullptr;
  return new_transaction(self, *element_type);
}

constexpr const char* kTransactionMethodDoc =
    "transaction($self)\n--\n\n"
    "开启一个轻量级事务，返回 PyTransaction 对象\n"
    "\n"
    "示例：\n"
    "```python\n"
    "with db.transaction() as tx:\n"
    "    tx.insert([0.1, 0.2], {\"name\": \"a\"})\n"
    "    tx.link(1, 2, \"knows\", 1.0)\n"
    "# 正常退出 with 块时自动提交；块内抛出异常时自动回滚\n"
    "```";

}  // namespace

PyObject* transaction_class() {
  // The builder is assembled once, on the first call.
  static TypeBuilder builder = [] {
    TypeBuilder b("builtins.Transaction", static_cast<int>(sizeof(TransactionObject)),
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
    b.doc(kTransactionDoc)
        .slot(Py_tp_new, reinterpret_cast<void*>(refuse_transaction_construction))
        .slot(Py_tp_dealloc, reinterpret_cast<void*>(tx_dealloc))
        .slot(Py_tp_traverse, reinterpret_cast<void*>(tx_traverse))
        .slot(Py_tp_clear, reinterpret_cast<void*>(tx_clear))
        .slot(Py_tp_repr, reinterpret_cast<void*>(tx_repr))
        .method("insert", tx_insert, "insert($self, vector, payload)\n--\n\n缓冲一个插入操作")
        .method("insert_with_id", tx_insert_with_id,
                "insert_with_id($self, id, vector, payload)\n--\n\n缓冲一个带自定义 ID 的插入操作")
        .method("link", tx_link, "link($self, src, dst, label=\"related\", weight=1.0)\n--\n\n缓冲一个连边操作")
        .method("delete", tx_delete, "delete($self, id)\n--\n\n缓冲一个删除操作")
        .method("unlink", tx_unlink, "unlink($self, src, dst, label=None)\n--\n\n缓冲一个断边操作")
        .method("update_payload", tx_update_payload, "update_payload($self, id, payload)\n--\n\n缓冲一个更新 payload 操作")
        .method("update_vector", tx_update_vector, "update_vector($self, id, vector)\n--\n\n缓冲一个更新向量操作")
        .method_noargs("pending_count", tx_pending_count, "pending_count($self)\n--\n\n当前事务中缓冲的操作数")
        .method_noargs("commit", tx_commit, "commit($self)\n--\n\n原子提交事务：Dry-Run 预检 + WAL-first 写入")
        .method_noargs("rollback", tx_rollback, "rollback($self)\n--\n\n回滚事务（丢弃所有缓冲操作）")
        .method_noargs("__enter__", tx_enter, "__enter__($self)\n--\n\n")
        .method("__exit__", tx_exit, "__exit__($self, exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n");
    return b;
  }();
  static PyObject* type = nullptr;
  // If build fails, type stays null and the next call tries again; once built, the same type
  // object is returned every time.
  if (!type) type = builder.build().release();
  return type;
}

void add_transaction_method(TypeBuilder& type) {
  // Registers transaction() on the database type through the write-method fragment.
  type.method_noargs("transaction", transaction, kTransactionMethodDoc);
}

}  // namespace dazevizer::bindings
