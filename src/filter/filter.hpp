// The payload filter: a predicate over a node's JSON payload, parsed from a JSON object with
// "$"-operators, evaluated against payloads, and reduced to a must-have mask that the memory table's
// payload signatures can test before the filter is evaluated in full.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json.hpp"

namespace dazevizer {

class Filter;

// The comparison of both range filters; the declaration order is the one-byte value.
enum class RangeOp : std::uint8_t { Gt, Gte, Lt, Lte };

namespace filter {

// The operand of a range: a number or a text, compared as such.
using ComparableValue = std::variant<double, std::string>;

// A field always names a top-level key of the payload object (no dotted paths). Values are owned so
// that a filter dropped while memory runs out is torn down without allocating.
struct Eq { std::string field; json::OwnedValue value; };
struct Ne { std::string field; json::OwnedValue value; };
// Number bounds that the parser never builds (it builds Range); evaluated when present.
template <RangeOp Op>
struct Bound { std::string field; double value; };
using Gt = Bound<RangeOp::Gt>;
using Gte = Bound<RangeOp::Gte>;
using Lt = Bound<RangeOp::Lt>;
using Lte = Bound<RangeOp::Lte>;
struct Range { std::string field; RangeOp op; ComparableValue value; };
// `nanos`: signed nanoseconds since 1970-01-01T00:00:00Z.
struct TimeRange { std::string field; RangeOp op; std::int64_t nanos; };
struct In { std::string field; std::vector<json::OwnedValue> values; };
struct And { std::vector<Filter> children; };
struct Or { std::vector<Filter> children; };
struct Exists { std::string field; bool exists; };
struct Nin { std::string field; std::vector<json::OwnedValue> values; };
struct Size { std::string field; std::uint64_t count; };
struct All { std::string field; std::vector<json::OwnedValue> values; };
struct TypeMatch { std::string field; std::string type_name; };
struct StartsWith { std::string field; std::string prefix; };
struct Contains { std::string field; std::string text; };

// The variant index is the filter's tag; never reorder.
using Node = std::variant<Eq, Ne, Gt, Gte, Lt, Lte, Range, TimeRange, In, And, Or, Exists, Nin, Size, All,
                          TypeMatch, StartsWith, Contains>;

}  // namespace filter

// Owns its whole tree; copying is a deep copy. Immutable after construction, so safe to share
// between threads for reading.
class Filter {
 public:
  template <class T>
    requires std::is_constructible_v<filter::Node, T&&>
  Filter(T&& node) : node_(std::forward<T>(node)) {}  // NOLINT(google-explicit-constructor)

  // Parses the filter language. Fails with a plain text (callers wrap it), the first error met in
  // ascending key order.
  static std::expected<Filter, std::string> from_json(const json::Value& value);

  Filter clone() const { return *this; }

  // Whether `payload` satisfies the filter; a payload that is not an object has no fields.
  bool matches(const json::Value& payload) const;

  // The verdict of `matches` on the value of `text`, one JSON value as a payload cell stores it (a
  // text the reader refuses stands for null), decided on the text without building the value; nothing
  // when the text alone does not settle it exactly (escaped texts, equality with nested values, a null
  // that may stand for a non-finite number, repeated keys, ...): then ask `matches`. Covers every
  // operator. `keys_ascending`: the caller knows the text is what json::QuickScan calls so (which the
  // writer's texts are too, nesting within the reader's limit); a field is then looked for only up to
  // where its name would stand.
  std::optional<bool> matches_text(std::string_view text, bool keys_ascending = false) const;

  // Bits every matching payload's signature carries; 0 when no pre-check applies. A node whose
  // signature lacks a bit of the mask (mask & ~signature != 0) cannot match.
  std::uint64_t extract_must_have_mask() const;

  // The text form, e.g. And([Range("age", Gte, Number(18.0)), Eq("tag", String("x"))]).
  std::string to_string() const;

  const filter::Node& node() const noexcept { return node_; }
  std::size_t tag() const noexcept { return node_.index(); }

 private:
  filter::Node node_;
};

}  // namespace dazevizer
