// Document filters in braces, compiled on the spot into the payload Filter, and the JSON literals
// that filters, SET values and CREATE payloads share.
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "query/iql_parser.hpp"
#include "try.hpp"

namespace dazevizer::query {

namespace {

// Tokens that can open a field entry in a braced filter: a bare identifier, a quoted string, or
// the rank keyword, which parse_field_name turns into the name "rank".
bool is_field_name_start(const IqlToken& token) {
  return token.kind() == TokenKind::Ident || token.kind() == TokenKind::StringLit || token.kind() == TokenKind::Rank;
}

// The operators whose filter the payload filter's own parser builds from {field: {op: value}}.
bool is_delegated_operator(std::string_view op) {
  // For these eight operators the parser builds no filter of its own. parse_filter_op_value
  // rebuilds {field: {op: value}} as JSON and lets Filter::from_json judge the value.
  return op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte" || op == "$after" || op == "$afterEq" ||
         op == "$before" || op == "$beforeEq";
}

// For example, 7 is stored as unsigned 7 and -7 as signed -7.
json::Value integer_value(std::int64_t v) {
  // Non-negative integers are unsigned JSON numbers, as the payload reader makes them.
  return v >= 0 ? json::Value(static_cast<std::uint64_t>(v)) : json::Value(v);
}

// Moves each element out of the array's storage into its own owned value, for the $in, $nin and
// $all filters. The emptied array is destroyed on return, and an empty array gives an empty
// vector.
std::vector<json::OwnedValue> take_elements(json::OwnedValue array) {
  auto& from = array->get_ref<json::Value::array_t&>();
  std::vector<json::OwnedValue> elements;
  elements.reserve(from.size());
  for (json::Value& element : from) elements.emplace_back(std::move(element));
  return elements;
}

// A literal stored under a payload key sits one level below the payload object; starting its count
// here lets the deepest accepted literal fill exactly the payload nesting limit.
constexpr std::size_t kPayloadValueDepth = kMaxParserDepth - (json::kMaxNestingDepth - 1);

}  // namespace

// Consumes one token whatever its kind, so on error the position has already moved past the bad
// token.
Parsed<std::string> IqlParser::parse_field_name() {
  const IqlToken& token = advance();
  if (token.kind() == TokenKind::Ident || token.kind() == TokenKind::StringLit) return token.text();
  if (token.kind() == TokenKind::Rank) return std::string("rank");
  return token_error("Expected field name, got ", token);
}

// Reads a braced list of entries with optional commas between them, where each entry adds one or
// more terms. One term is returned as it is and several are joined by And: {a: 1, b: {$gt: 2}}
// gives And{Eq a 1, the $gt filter}, while {a: 1} gives just the Eq. Empty braces are refused.
// Each call counts one level against depth_, which also covers filters nested through $and and
// $or.
Parsed<Filter> IqlParser::parse_doc_filter() {
  Level level(depth_);
  if (level.too_deep()) {
    return std::unexpected(std::string("Parser recursion depth exceeded (doc filter nesting too deep)"));
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBrace));
  std::vector<Filter> terms;
  while (!at(TokenKind::RBrace)) {
    DAZEVIZER_TRY_VOID(parse_doc_filter_entry(terms));
    if (at(TokenKind::Comma)) advance();
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBrace));
  if (terms.empty()) return std::unexpected(std::string("文档过滤不能为空"));
  if (terms.size() == 1) return std::move(terms.front());
  return Filter(filter::And{std::move(terms)});
}

// An entry is field: value (equality), field: {operators}, or $and/$or with a list of filters. Any
// other $operator at this level is an error.
Parsed<void> IqlParser::parse_doc_filter_entry(std::vector<Filter>& terms) {
  const IqlToken& token = current();
  if (is_field_name_start(token)) {
    DAZEVIZER_TRY(auto field, parse_field_name());
    DAZEVIZER_TRY_VOID(expect(TokenKind::Colon));
    if (at(TokenKind::LBrace)) return parse_operator_object(field, terms);
    DAZEVIZER_TRY(auto value, parse_json_value());
    terms.emplace_back(filter::Eq{std::move(field), std::move(value)});
    return {};
  }
  if (token.kind() == TokenKind::DollarOp && (token.text() == "$and" || token.text() == "$or")) {
    const bool is_and = token.text() == "$and";
    advance();
    DAZEVIZER_TRY(auto combined, parse_logical_list(is_and));
    terms.push_back(std::move(combined));
    return {};
  }
  return token_error("Unexpected token in doc filter: ", token);
}

// Every operator in the object adds its own term to the enclosing list, so {age: {$gte: 18, $lt:
// 65}} contributes two terms that parse_doc_filter joins by And.
Parsed<void> IqlParser::parse_operator_object(const std::string& field, std::vector<Filter>& terms) {
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBrace));
  while (!at(TokenKind::RBrace)) {
    const IqlToken& op = advance();
    if (op.kind() != TokenKind::DollarOp) return token_error("Expected $operator, got ", op);
    DAZEVIZER_TRY_VOID(expect(TokenKind::Colon));
    DAZEVIZER_TRY(auto term, parse_filter_op_value(field, op.text()));
    terms.push_back(std::move(term));
    if (at(TokenKind::Comma)) advance();
  }
  return expect(TokenKind::RBrace);
}

// Reads a colon and then a bracketed list whose elements are full braced filters. Commas are
// optional, and an empty list gives an And or Or with no children.
Parsed<Filter> IqlParser::parse_logical_list(bool is_and) {
  DAZEVIZER_TRY_VOID(expect(TokenKind::Colon));
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBracket));
  std::vector<Filter> children;
  while (!at(TokenKind::RBracket)) {
    DAZEVIZER_TRY(auto child, parse_doc_filter());
    children.push_back(std::move(child));
    if (at(TokenKind::Comma)) advance();
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBracket));
  if (is_and) return Filter(filter::And{std::move(children)});
  return Filter(filter::Or{std::move(children)});
}

// op is the text of a DollarOp token, and each operator fixes the kind of value it reads: any JSON
// value for $eq and $ne, an array for $in, $nin and $all, a non-negative integer for $size, a
// string literal for $type, $contains and $startsWith, and a boolean for $exists.
Parsed<Filter> IqlParser::parse_filter_op_value(const std::string& field, const std::string& op) {
  if (op == "$eq" || op == "$ne") {
    DAZEVIZER_TRY(auto value, parse_json_value());
    if (op == "$eq") return Filter(filter::Eq{field, std::move(value)});
    return Filter(filter::Ne{field, std::move(value)});
  }
  if (op == "$in" || op == "$nin" || op == "$all") {
    DAZEVIZER_TRY(auto array, parse_json_array());
    auto elements = take_elements(std::move(array));
    if (op == "$in") return Filter(filter::In{field, std::move(elements)});
    if (op == "$nin") return Filter(filter::Nin{field, std::move(elements)});
    return Filter(filter::All{field, std::move(elements)});
  }
  if (op == "$size") {
    DAZEVIZER_TRY(const Count count, parse_positive_int());
    return Filter(filter::Size{field, count});
  }
  if (op == "$type" || op == "$contains" || op == "$startsWith") {
    const IqlToken& token = advance();
    if (token.kind() != TokenKind::StringLit) return token_error(op + " expects string, got ", token);
    if (op == "$type") return Filter(filter::TypeMatch{field, token.text()});
    if (op == "$contains") return Filter(filter::Contains{field, token.text()});
    return Filter(filter::StartsWith{field, token.text()});
  }
  if (op == "$exists") {
    const IqlToken& token = advance();
    if (token.kind() != TokenKind::BoolLit) return token_error("$exists expects boolean, got ", token);
    return Filter(filter::Exists{field, token.bool_value()});
  }
  if (is_delegated_operator(op)) {
    DAZEVIZER_TRY(auto value, parse_json_value());
    json::OwnedValue object = json::Value::object();
    // Each level is made before the value moves into it, and made an object before it is indexed: the
    // library's indexing of a null makes it an object before it allocates one, and a failure there would
    // leave an object without its map.
    json::Value& operators = (*object)[field];
    operators = json::Value::object();
    json::Value& slot = operators[op];
    slot = std::move(*value);
    return Filter::from_json(*object);
  }
  // The error names the operator text as it was written.
  return std::unexpected("Unknown operator: " + op);
}

// Arrays are the only compound literal; a brace is not in the switch and falls to the error. A
// non-finite float becomes JSON null, since JSON numbers cannot hold infinities or NaN.
Parsed<json::OwnedValue> IqlParser::parse_json_value() {
  const IqlToken& token = current();
  switch (token.kind()) {
    case TokenKind::IntLit: advance(); return integer_value(token.int_value());
    case TokenKind::FloatLit:
      advance();
      return std::isfinite(token.float_value()) ? json::Value(token.float_value()) : json::Value(nullptr);
    case TokenKind::StringLit: advance(); return json::Value(token.text());
    case TokenKind::BoolLit: advance(); return json::Value(token.bool_value());
    case TokenKind::Null: advance(); return json::Value(nullptr);
    case TokenKind::LBracket: return parse_json_array();
    default: return token_error("Expected JSON value, got ", token);
  }
}

// Elements are moved into the array one by one. Commas between them are optional and a trailing
// comma is accepted, so [1 2,] reads as [1, 2].
Parsed<json::OwnedValue> IqlParser::parse_json_array() {
  // Each array level counts against the depth, so nesting cannot exhaust the stack.
  Level level(depth_);
  if (level.too_deep()) return std::unexpected(std::string("Parser recursion depth exceeded"));
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBracket));
  json::OwnedValue array = json::Value::array();
  while (!at(TokenKind::RBracket)) {
    DAZEVIZER_TRY(auto element, parse_json_value());
    array->push_back(std::move(*element));
    if (at(TokenKind::Comma)) advance();
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBracket));
  return array;
}

// Used for SET values and CREATE payload fields. depth_ is raised to at least kPayloadValueDepth
// for this literal only and restored on success and failure alike, so array nesting is counted
// from whichever start is deeper.
Parsed<json::OwnedValue> IqlParser::parse_payload_value() {
  const std::size_t saved = depth_;
  depth_ = std::max(depth_, kPayloadValueDepth);
  auto value = parse_json_value();
  depth_ = saved;
  return value;
}

}  // namespace dazevizer::query
