// Argument helpers shared by the write methods of `DazevizER` and `Transaction`: binding a fixed
// parameter list, and the conversions of node ids, labels and weights in the order the writes use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings/python/convert.hpp"
#include "bindings/python/errors.hpp"
#include "bindings/python/py.hpp"
#include "database/database.hpp"

namespace dazevizer::bindings {

// Binds fastcall arguments to `params`; nullopt with TypeError set. Optional arguments not given are null.
template <std::size_t N>
std::optional<std::array<PyObject*, N>> bind(const char* function, const std::array<Param, N>& params,
                                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, N> out{};
  if (!bind_arguments(function, params, args, nargs, kwnames, out)) return std::nullopt;
  return out;
}

// The element type of an engine object reached through with_database.
template <class Db>
struct ElementOf;
template <class T>
struct ElementOf<database::Database<T>> {
  using type = T;
};
template <class Db>
using element_of = typename ElementOf<std::remove_cvref_t<Db>>::type;

// An edge weight: Python's float conversion (TypeError naming the argument), rounded to the
// nearest 32-bit float; magnitudes beyond its range become infinities, which the engine refuses.
inline std::optional<float> to_weight(PyObject* obj, const char* arg) {
  const auto v = to_real(obj, arg);
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// The arguments of link(src, dst, label="related", weight=1.0), converted in that order; an
// explicit None label is a TypeError.
struct LinkArgs {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
  float weight = 1.0f;
};
inline std::optional<LinkArgs> to_link_args(const std::array<PyObject*, 4>& bound) {
  auto src = to_u64(bound[0], "src");
  if (!src) return std::nullopt;
  auto dst = to_u64(bound[1], "dst");
  if (!dst) return std::nullopt;
  std::optional<std::string> label = bound[2] ? to_string(bound[2], "label") : std::string("related");
  if (!label) return std::nullopt;
  std::optional<float> weight = bound[3] ? to_weight(bound[3], "weight") : 1.0f;
  if (!weight) return std::nullopt;
  return LinkArgs{*src, *dst, std::move(*label), *weight};
}

// The arguments of unlink(src, dst, label=None); no label selects the edges of every label.
struct UnlinkArgs {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::optional<std::string> label;
};
inline std::optional<UnlinkArgs> to_unlink_args(const std::array<PyObject*, 3>& bound) {
  auto src = to_u64(bound[0], "src");
  if (!src) return std::nullopt;
  auto dst = to_u64(bound[1], "dst");
  if (!dst) return std::nullopt;
  auto label = to_optional_string(bound[2], "label");
  if (!label) return std::nullopt;
  return UnlinkArgs{*src, *dst, std::move(*label)};
}

// None, or the engine error raised as RuntimeError (null).
inline PyObject* none_or_raise(const Result<void>& done) {
  if (!done) return raise_runtime_error(done.error());
  Py_RETURN_NONE;
}

}  // namespace dazevizer::bindings
