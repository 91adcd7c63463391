/*
 * Turns a JSON filter object into a Filter tree. from_json walks the object's keys: "$and" and
 * "$or" recurse through parse_children into And and Or nodes, a non-object value becomes an Eq on
 * that field, and an object value is read as operators, each handed to parse_operator.
 * parse_operator appends one term to the shared Terms list or returns an error text, and the first
 * error ends the whole parse. A lone term is returned as it is; several are wrapped in one And.
 */
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "filter/filter.hpp"
#include "filter/time.hpp"
#include "try.hpp"

namespace dazevizer {

namespace {

using ParseResult = std::expected<Filter, std::string>;
using Terms = std::vector<Filter>;

std::optional<RangeOp> range_op(std::string_view op) {
  if (op == "$gt") return RangeOp::Gt;
  if (op == "$gte") return RangeOp::Gte;
  if (op == "$lt") return RangeOp::Lt;
  if (op == "$lte") return RangeOp::Lte;
  return std::nullopt;
}

// The time operators reuse RangeOp: "$after" is Gt and "$beforeEq" is Lte, and the TimeRange node
// they build is what sets them apart from numeric ranges.
std::optional<RangeOp> time_op(std::string_view op) {
  if (op == "$after") return RangeOp::Gt;
  if (op == "$afterEq") return RangeOp::Gte;
  if (op == "$before") return RangeOp::Lt;
  if (op == "$beforeEq") return RangeOp::Lte;
  return std::nullopt;
}

// Points into the operand without copying, so the pointer lives only as long as the operand; null
// for every non-string, and callers use that null as their type check.
const std::string* operand_string(const json::Value& v) {
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

// Each element copied so that a copy cut short by a failed allocation is torn down without allocating.
std::vector<json::OwnedValue> elements(const json::Value& array) {
  const auto& from = array.get_ref<const json::Value::array_t&>();
  return {from.begin(), from.end()};
}

// One operator of a field's operator object; appends its term or returns the error text.
std::expected<void, std::string> parse_operator(const std::string& field, const std::string& op,
                                                const json::Value& operand, Terms& terms) {
  // "$eq" and "$ne" take any operand, arrays and objects included, and keep it whole.
  if (op == "$eq") {
    terms.emplace_back(filter::Eq{field, operand});
  } else if (op == "$ne") {
    terms.emplace_back(filter::Ne{field, operand});
  } else if (auto rop = range_op(op)) {
    // A numeric bound is stored as the double json::number_value gives and a string bound as its
    // text; any other operand, such as {"$gt": true}, is refused.
    if (operand.is_number()) {
      terms.emplace_back(filter::Range{field, *rop, json::number_value(operand)});
    } else if (const auto* s = operand_string(operand)) {
      terms.emplace_back(filter::Range{field, *rop, *s});
    } else {
      return std::unexpected(fmt::format("{} 需要数字或字符串", op));
    }
  } else if (op == "$in" || op == "$nin" || op == "$all") {
    // One array check serves all three operators; exactly one of the three ifs below then matches
    // op.
    if (!operand.is_array()) return std::unexpected(fmt::format("{} 需要数组", op));
    if (op == "$in") terms.emplace_back(filter::In{field, elements(operand)});
    if (op == "$nin") terms.emplace_back(filter::Nin{field, elements(operand)});
    if (op == "$all") terms.emplace_back(filter::All{field, elements(operand)});
  } else if (op == "$size") {
    // A count must be written as an integer; 2.0 is a float and is refused, 0 is accepted.
    const bool count = operand.is_number_unsigned() ||
                       (operand.is_number_integer() && operand.get<std::int64_t>() >= 0);
    if (!count) return std::unexpected(std::string("$size 需要正整数"));
    // The check above proves the value is not negative, so reading it as unsigned keeps it
    // unchanged.
    terms.emplace_back(filter::Size{field, operand.get<std::uint64_t>()});
  } else if (op == "$type" || op == "$contains" || op == "$startsWith") {
    const auto* s = operand_string(operand);
    if (s == nullptr) return std::unexpected(fmt::format("{} 需要字符串", op));
    if (op == "$type") terms.emplace_back(filter::TypeMatch{field, *s});
    if (op == "$contains") terms.emplace_back(filter::Contains{field, *s});
    if (op == "$startsWith") terms.emplace_back(filter::StartsWith{field, *s});
  } else if (op == "$exists") {
    if (!operand.is_boolean()) return std::unexpected(std::string("$exists 需要布尔值"));
    terms.emplace_back(filter::Exists{field, operand.get<bool>()});
  } else if (auto top = time_op(op)) {
    const auto* s = operand_string(operand);
    if (s == nullptr) return std::unexpected(fmt::format("{} 需要 RFC3339 字符串", op));
    auto nanos = filter::parse_rfc3339_nanos(*s);
    // The text must both parse and lie inside the signed 64-bit nanosecond range; either failure
    // gives this same message.
    if (!nanos) return std::unexpected(fmt::format("{} 包含无效 RFC3339 时间: {}", op, *s));
    terms.emplace_back(filter::TimeRange{field, *top, *nanos});
  } else {
    // Every key of an operator object must be a known operator, so {"a": {"b": 1}} is an error
    // rather than a match on a nested object; equality with an object is written only through
    // "$eq".
    return std::unexpected(fmt::format("未知操作符: {}", op));
  }
  return {};
}

// Each element is parsed as a full filter and the first failing child's error is returned; an
// empty array gives an empty child list, which is accepted.
std::expected<std::vector<Filter>, std::string> parse_children(const json::Value& array,
                                                               std::string_view not_array) {
  if (!array.is_array()) return std::unexpected(std::string(not_array));
  std::vector<Filter> children;
  children.reserve(array.size());
  for (const auto& element : array) {
    DAZEVIZER_TRY(auto child, Filter::from_json(element));
    children.push_back(std::move(child));
  }
  return children;
}

}  // namespace

ParseResult Filter::from_json(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("过滤条件必须是 JSON 对象"));
  Terms terms;
  // Object keys iterate in ascending byte order, which fixes both the term order and which error wins.
  for (const auto& [key, entry] : value.get_ref<const json::Value::object_t&>()) {
    if (key == "$and" || key == "$or") {
      DAZEVIZER_TRY(auto children, parse_children(entry, key == "$and" ? "$and 必须是数组" : "$or 必须是数组"));
      if (key == "$and") {
        terms.emplace_back(filter::And{std::move(children)});
      } else {
        terms.emplace_back(filter::Or{std::move(children)});
      }
    } else if (!entry.is_object()) {
      terms.emplace_back(filter::Eq{key, entry});
    } else {
      // Several operators on one field each add a term: {"age": {"$gte": 1, "$lt": 5}} yields two
      // Range terms, "$gte" first by key order.
      for (const auto& [op, operand] : entry.get_ref<const json::Value::object_t&>()) {
        DAZEVIZER_TRY_VOID(parse_operator(key, op, operand, terms));
      }
    }
  }
  // Both {} and {"a": {}} end here, since neither adds a term.
  if (terms.empty()) return std::unexpected(std::string("过滤条件不能为空"));
  // A lone term is not wrapped, so {"a": 1} parses to a bare Eq rather than an And of one.
  if (terms.size() == 1) return std::move(terms.front());
  return Filter(filter::And{std::move(terms)});
}

}  // namespace dazevizer
