// Deciding a filter on a payload's stored JSON text. A filtered scan meets thousands of payloads per
// search; walking each parsed tree (or parsing it first) costs several scattered memory reads, while
// the compact text of a small payload sits in one or two cache lines. Only what the text settles
// exactly is decided here: equality with texts, booleans and null, membership and existence, under
// And and Or. Anything else (numbers, escaped texts, nested values, repeated keys, nesting past the
// reader's limit) is left to the parsed value.
#include <optional>
#include <string_view>
#include <vector>

#include "filter/filter.hpp"

namespace dazevizer {

namespace {

using Decision = std::optional<bool>;
using json::Value;

constexpr std::size_t kNotFound = std::string_view::npos;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// `at` is on an opening quote: the position after the closing one (kNotFound when unterminated), and
// whether the text holds an escape (its bytes then differ from the decoded string).
std::size_t skip_string(std::string_view text, std::size_t at, bool& escaped) noexcept {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      escaped = true;
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return kNotFound;
}

// `at` is on a value inside the top-level object (depth 1): the position after it, or kNotFound when
// it is malformed or nests deeper than the reader accepts (the reader would then give null).
std::size_t skip_value(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return kNotFound;
  bool escaped = false;
  if (text[at] == '"') return skip_string(text, at, escaped);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
  }
  std::size_t depth = 1;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i, escaped);
      if (i == kNotFound) return kNotFound;
      --i;
    } else if (c == '{' || c == '[') {
      if (++depth > json::kMaxNestingDepth) return kNotFound;
    } else if (c == '}' || c == ']') {
      if (--depth == 1) return i + 1;
    }
  }
  return kNotFound;
}

// What the text says a top-level field holds.
struct Field {
  enum class Kind : std::uint8_t { Missing, String, EscapedString, True, False, Null, Other, Unknown };
  Kind kind = Kind::Missing;
  std::string_view bytes;  // a String's bytes between its quotes
};
using Kind = Field::Kind;

Field classify(std::string_view text, std::size_t at, std::size_t end) {
  const std::string_view token = text.substr(at, end - at);
  if (token.front() == '"') {
    bool escaped = false;
    skip_string(text, at, escaped);
    if (escaped) return {Kind::EscapedString, {}};
    return {Kind::String, token.substr(1, token.size() - 2)};
  }
  if (token == "true") return {Kind::True, {}};
  if (token == "false") return {Kind::False, {}};
  if (token == "null") return {Kind::Null, {}};
  return {Kind::Other, {}};
}

// The top-level field `name` of the payload text. The whole text is read, since a nesting past the
// reader's limit anywhere makes the parsed payload null.
Field find_field(std::string_view text, std::string_view name) {
  std::size_t at = skip_space(text, 0);
  if (at == text.size()) return {Kind::Unknown, {}};
  // "null" may stand for a value the writer could not write; other non-objects have no fields.
  if (text[at] != '{') return {text[at] == 'n' ? Kind::Unknown : Kind::Missing, {}};
  Field found;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') return found;
  while (at < text.size() && text[at] == '"') {
    bool escaped = false;
    const std::size_t key_end = skip_string(text, at, escaped);
    // An escaped key may spell the name.
    if (key_end == kNotFound || escaped) return {Kind::Unknown, {}};
    const std::string_view key = text.substr(at + 1, key_end - at - 2);
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return {Kind::Unknown, {}};
    at = skip_space(text, at + 1);
    const std::size_t value_end = skip_value(text, at);
    if (value_end == kNotFound || value_end == at) return {Kind::Unknown, {}};
    if (key == name) {
      // Which of two equal keys the reader keeps is its own business.
      if (found.kind != Kind::Missing) return {Kind::Unknown, {}};
      found = classify(text, at, value_end);
    }
    at = skip_space(text, value_end);
    if (at < text.size() && text[at] == '}') return found;
    if (at >= text.size() || text[at] != ',') break;
    at = skip_space(text, at + 1);
  }
  return {Kind::Unknown, {}};
}

// Whether the field equals `wanted`; nothing when the text cannot tell. A text null may stand for a
// non-finite number the writer wrote as null, so it settles nothing against null.
Decision equals(const Field& field, const Value& wanted) {
  if (field.kind == Kind::Unknown) return std::nullopt;
  if (wanted.is_string()) {
    if (field.kind == Kind::EscapedString) return std::nullopt;
    return field.kind == Kind::String && field.bytes == wanted.get_ref<const std::string&>();
  }
  if (wanted.is_boolean()) return field.kind == (wanted.get<bool>() ? Kind::True : Kind::False);
  if (wanted.is_null()) {
    if (field.kind == Kind::Null) return std::nullopt;
    return false;
  }
  return std::nullopt;
}

Decision equals_any(const Field& field, const std::vector<json::OwnedValue>& list) {
  bool unsure = false;
  for (const json::OwnedValue& wanted : list) {
    const Decision d = equals(field, *wanted);
    if (!d) {
      unsure = true;
    } else if (*d) {
      return true;
    }
  }
  if (unsure) return std::nullopt;
  return false;
}

Decision negate(Decision d) {
  if (!d) return std::nullopt;
  return !*d;
}

struct TextEvaluator {
  std::string_view text;

  Decision operator()(const filter::Eq& f) const {
    const Field field = find_field(text, f.field);
    if (field.kind == Kind::Missing) return false;
    return equals(field, *f.value);
  }
  Decision operator()(const filter::Ne& f) const {
    const Field field = find_field(text, f.field);
    if (field.kind == Kind::Missing) return true;
    return negate(equals(field, *f.value));
  }
  Decision operator()(const filter::In& f) const {
    const Field field = find_field(text, f.field);
    if (field.kind == Kind::Missing) return false;
    return equals_any(field, f.values);
  }
  Decision operator()(const filter::Nin& f) const {
    const Field field = find_field(text, f.field);
    if (field.kind == Kind::Missing) return true;
    return negate(equals_any(field, f.values));
  }
  Decision operator()(const filter::Exists& f) const {
    const Field field = find_field(text, f.field);
    if (field.kind == Kind::Unknown) return std::nullopt;
    return (field.kind != Kind::Missing) == f.exists;
  }
  // Both are pure, so a child that settles the result settles it in any order.
  Decision operator()(const filter::And& f) const { return combine(f.children, false); }
  Decision operator()(const filter::Or& f) const { return combine(f.children, true); }
  template <class Other>
  Decision operator()(const Other&) const {
    return std::nullopt;
  }

  // And (`settling` false) or Or (`settling` true): the first child verdict equal to `settling`
  // decides; otherwise the other verdict, unless some child could not be settled on the text.
  Decision combine(const std::vector<Filter>& children, bool settling) const {
    bool unsure = false;
    for (const Filter& child : children) {
      const Decision d = child.matches_text(text);
      if (!d) {
        unsure = true;
      } else if (*d == settling) {
        return settling;
      }
    }
    if (unsure) return std::nullopt;
    return !settling;
  }
};

}  // namespace

std::optional<bool> Filter::matches_text(std::string_view text) const { return std::visit(TextEvaluator{text}, node_); }

}  // namespace dazevizer
