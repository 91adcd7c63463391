// The text-index and property-index methods of `DazevizER`. None is logged: the text index reaches
// disk with the next flush, property indexes live in memory only.
#include <array>
#include <cstdint>
#include <string>

#include "bindings/python/database_type.hpp"
#include "bindings/python/write_args.hpp"
#include "bindings/python/write_methods.hpp"

namespace dazevizer::bindings {

namespace {

// index_text(id, text) and index_keyword(id, keyword): the object is taken before the arguments
// are converted, then the engine adds the entry (nothing for a missing node).
template <class Add>
PyObject* add_text_entry(PyObject* self, const char* function, const char* text_param, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, Add&& add) {
  // The second parameter's name comes from the caller ("text" or "keyword") and also labels that
  // argument's conversion errors, so this table is built on each call rather than held as a static
  // constant like the one in change_property_index.
  const std::array<Param, 2> params{{{"id"}, {text_param}}};
  // A binding failure returns null straight away, before the object is taken.
  auto bound = bind(function, params, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, function, Use::Exclusive, [&](auto& db) -> PyObject* {
    // The id is converted before the text, so when both are bad the raised error names `id`.
    auto id = to_u64((*bound)[0], "id");
    if (!id) return nullptr;
    auto text = to_string((*bound)[1], text_param);
    if (!text) return nullptr;
    // `add` decides which engine method runs; none_or_raise turns its result into None or a raised
    // exception.
    return none_or_raise(add(db, *id, *text));
  });
}

PyObject* index_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The lambda is generic so it fits whichever database type with_database hands in.
  return add_text_entry(self, "index_text", "text", args, nargs, kwnames,
                        [](auto& db, std::uint64_t id, const std::string& text) { return db.index_text(id, text); });
}

PyObject* index_keyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return add_text_entry(self, "index_keyword", "keyword", args, nargs, kwnames,
                        [](auto& db, std::uint64_t id, const std::string& keyword) {
                          return db.index_keyword(id, keyword);
                        });
}

PyObject* build_text_index(PyObject* self, PyObject*) {
  // Takes no arguments; the whole build runs under the exclusive hold, and its result becomes None
  // or a raised error.
  return with_database(self, "build_text_index", Use::Exclusive, [](auto& db) -> PyObject* {
    return none_or_raise(db.build_text_index());
  });
}

// create_index(field) and drop_index(field).
template <class Change>
PyObject* change_property_index(PyObject* self, const char* function, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames, Change&& change) {
  // The single name is fixed, so a static constant is enough; `function` alone tells create_index
  // from drop_index in binding and conversion messages.
  static constexpr std::array<Param, 1> kParams{{{"field"}}};
  auto bound = bind(function, kParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, function, Use::Exclusive, [&](auto& db) -> PyObject* {
    // As in add_text_entry, the field name is converted only once the object is held exclusively.
    auto field = to_string((*bound)[0], "field");
    if (!field) return nullptr;
    // `change` calls either create_index or drop_index on the engine.
    return none_or_raise(change(db, *field));
  });
}

PyObject* create_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return change_property_index(self, "create_index", args, nargs, kwnames,
                               [](auto& db, const std::string& field) { return db.create_index(field); });
}

PyObject* drop_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return change_property_index(self, "drop_index", args, nargs, kwnames,
                               [](auto& db, const std::string& field) { return db.drop_index(field); });
}

// The part before "\n--\n\n" is the signature CPython exposes as __text_signature__; only the text
// after it is the visible docstring.
constexpr const char* kCreateIndexDoc =
    "create_index($self, field)\n--\n\n"
    "创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询\n"
    "\n"
    "示例：\n"
    "```python\n"
    "db.create_index(\"name\")\n"
    "db.create_index(\"type\")\n"
    "# 之后 FIND {name: 'Alice'} 会使用索引\n"
    "```";

}  // namespace

// The three methods given a bare signature string get an empty docstring body; build_text_index is
// registered without arguments.
void add_index_methods(TypeBuilder& type) {
  type.method("index_text", index_text, "index_text($self, id, text)\n--\n\n")
      .method("index_keyword", index_keyword, "index_keyword($self, id, keyword)\n--\n\n")
      .method_noargs("build_text_index", build_text_index, "build_text_index($self)\n--\n\n")
      .method("create_index", create_index, kCreateIndexDoc)
      .method("drop_index", drop_index, "drop_index($self, field)\n--\n\n删除属性索引（查询仍可用，退化为全扫描）");
}

}  // namespace dazevizer::bindings
