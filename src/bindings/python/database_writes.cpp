// The single-node and edge writes of `DazevizER`. Each binds its arguments, takes the object
// exclusively, converts the arguments (ids, label, weight, payload, vector, in that order, so a
// conversion error comes before the engine's read-only refusal) and runs one engine write.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/python/database_type.hpp"
#include "bindings/python/write_args.hpp"
#include "bindings/python/write_methods.hpp"

namespace dazevizer::bindings {

namespace {

// Adds a node with an id the engine picks and returns that id as a Python int. An engine error
// becomes RuntimeError through raise_runtime_error, or a MemoryError naming "insert" when it is an
// out-of-memory I/O error.
PyObject* insert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> kParams{{{"vector"}, {"payload"}}};
  // Binding comes before the object is taken, so a wrong argument count or keyword fails without a
  // process check or a use conflict.
  auto bound = bind("insert", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  // With exclusive use, the write cannot run beside another use of this object. Every conversion
  // below runs only after that use is held.
  return with_database(self, "insert", Use::Exclusive, [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    // The payload is converted before the vector, following the file's order, so when both are bad
    // the payload's error is the one raised.
    auto payload = to_json((*bound)[1]);
    if (!payload) return nullptr;
    // T is the element type of this object's engine, so the same Python sequence is converted to
    // whichever element type this object holds.
    auto vector = to_vector<T>((*bound)[0], "vector");
    if (!vector) return nullptr;
    auto id = db.insert(*vector, std::move(**payload));
    if (!id) return raise_runtime_error(id.error());
    // release hands the new reference to the caller as the method's result.
    return from_u64(*id).release();
  });
}

PyObject* insert_with_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 3> kParams{{{"id"}, {"vector"}, {"payload"}}};
  auto bound = bind("insert_with_id", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "insert_with_id", Use::Exclusive, [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    // The id is converted first, so a bad id is reported even when the payload and vector are bad
    // too.
    auto id = to_u64((*bound)[0], "id");
    if (!id) return nullptr;
    auto payload = to_json((*bound)[2]);
    if (!payload) return nullptr;
    auto vector = to_vector<T>((*bound)[1], "vector");
    if (!vector) return nullptr;
    return none_or_raise(db.insert_with_id(*id, *vector, std::move(**payload)));
  });
}

// The method is registered under the Python name "delete", which is a C++ keyword; that is why the
// function has another name.
PyObject* delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 1> kParams{{{"id"}}};
  auto bound = bind("delete", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "delete", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto id = to_u64((*bound)[0], "id");
    if (!id) return nullptr;
    return none_or_raise(db.delete_node(*id));
  });
}

PyObject* link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The false marks label and weight, the two parameters whose signature text below gives a
  // default.
  static constexpr std::array<Param, 4> kParams{{{"src"}, {"dst"}, {"label", false}, {"weight", false}}};
  auto bound = bind("link", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "link", Use::Exclusive, [&](auto& db) -> PyObject* {
    // to_link_args converts src, dst, label and weight from the bound slots. A null edge returns
    // with its error before the engine is called, so nothing is written.
    auto edge = to_link_args(*bound);
    if (!edge) return nullptr;
    return none_or_raise(db.link(edge->src, edge->dst, edge->label, edge->weight));
  });
}

PyObject* unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 3> kParams{{{"src"}, {"dst"}, {"label", false}}};
  auto bound = bind("unlink", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "unlink", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto edge = to_unlink_args(*bound);
    if (!edge) return nullptr;
    // Without a label the pair goes to unlink; with one, unlink_label gets it as well.
    if (!edge->label) return none_or_raise(db.unlink(edge->src, edge->dst));
    return none_or_raise(db.unlink_label(edge->src, edge->dst, *edge->label));
  });
}

PyObject* update_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> kParams{{{"id"}, {"payload"}}};
  auto bound = bind("update_payload", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "update_payload", Use::Exclusive, [&](auto& db) -> PyObject* {
    auto id = to_u64((*bound)[0], "id");
    if (!id) return nullptr;
    auto payload = to_json((*bound)[1]);
    if (!payload) return nullptr;
    return none_or_raise(db.update_payload(*id, std::move(**payload)));
  });
}

// The vector comes first here; the transaction's method of the same name takes the id first.
PyObject* update_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Slot 0 is the vector and slot 1 the id, yet the id is converted first to keep the file's
  // order. When both are bad, the id's error is raised.
  static constexpr std::array<Param, 2> kParams{{{"vector"}, {"id"}}};
  auto bound = bind("update_vector", kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "update_vector", Use::Exclusive, [&](auto& db) -> PyObject* {
    using T = element_of<decltype(db)>;
    auto id = to_u64((*bound)[1], "id");
    if (!id) return nullptr;
    auto vector = to_vector<T>((*bound)[0], "vector");
    if (!vector) return nullptr;
    return none_or_raise(db.update_vector(*id, *vector));
  });
}

}  // namespace

void add_write_methods(TypeBuilder& type) {
  // Each text follows CPython's "signature\n--\n\n" form, from which the interpreter takes
  // __text_signature__ for inspect.signature.
  type.method("insert", insert, "insert($self, vector, payload)\n--\n\n")
      .method("insert_with_id", insert_with_id, "insert_with_id($self, id, vector, payload)\n--\n\n")
      .method("delete", delete_node, "delete($self, id)\n--\n\n")
      .method("link", link, "link($self, src, dst, label=\"related\", weight=1.0)\n--\n\n")
      .method("unlink", unlink, "unlink($self, src, dst, label=None)\n--\n\n")
      .method("update_payload", update_payload, "update_payload($self, id, payload)\n--\n\n")
      .method("update_vector", update_vector, "update_vector($self, vector, id)\n--\n\n");
  // These functions add the remaining write methods after this table.
  add_patch_method(type);
  add_batch_methods(type);
  add_index_methods(type);
  add_transaction_method(type);
}

}  // namespace dazevizer::bindings
