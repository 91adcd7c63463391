// Deciding a filter on a payload's stored JSON text. A filtered scan meets thousands of payloads per
// search; walking each parsed tree (or parsing it first) costs several scattered memory reads, while
// the compact text of a small payload sits in one or two cache lines. Only what the text settles
// exactly is decided here: every operator on texts, numbers, booleans and lists of them. Anything else
// (escaped texts, equality with nested values, repeated keys, nesting past the reader's limit, a null
// that may stand for a non-finite number) is left to the parsed value.
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "filter/compare.hpp"
#include "filter/filter.hpp"
#include "filter/time.hpp"
#include "json_scanner.hpp"

namespace dazevizer {

namespace {

using Decision = std::optional<bool>;
using filter::compare;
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

// What the text says a field or a list element holds.
struct Field {
  enum class Kind : std::uint8_t { Missing, String, EscapedString, True, False, Null, Number, Array, Object, Unknown };
  Kind kind = Kind::Missing;
  std::string_view bytes;  // a String's bytes between its quotes; a Number's, an Array's or an Object's text
};
using Kind = Field::Kind;

bool is_number_start(char c) noexcept { return c == '-' || (c >= '0' && c <= '9'); }

Field classify(std::string_view text, std::size_t at, std::size_t end) {
  const std::string_view token = text.substr(at, end - at);
  switch (token.front()) {
    case '"': {
      bool escaped = false;
      skip_string(text, at, escaped);
      if (escaped) return {Kind::EscapedString, {}};
      return {Kind::String, token.substr(1, token.size() - 2)};
    }
    case '[': return {Kind::Array, token};
    case '{': return {Kind::Object, token};
    default: break;
  }
  if (token == "true") return {Kind::True, {}};
  if (token == "false") return {Kind::False, {}};
  if (token == "null") return {Kind::Null, {}};
  return {is_number_start(token.front()) ? Kind::Number : Kind::Unknown, token};
}

bool starts_fieldless_value(char c) noexcept {
  return c == '[' || c == '"' || c == 't' || c == 'f' || is_number_start(c);
}

// The top-level field `name` of the payload text. The whole text is read, since a nesting past the
// reader's limit anywhere makes the parsed payload null and a repeated key may follow, unless the
// names are known to ascend (Filter::matches_text): then up to where the name would stand.
Field find_field(std::string_view text, std::string_view name, bool keys_ascending) {
  std::size_t at = skip_space(text, 0);
  if (at == text.size()) return {Kind::Unknown, {}};
  // Lists, texts, numbers and booleans have no fields. "null" may stand for a value the writer could
  // not write, and the reader skips a byte order mark before the value: both are left to it.
  if (text[at] != '{') return {starts_fieldless_value(text[at]) ? Kind::Missing : Kind::Unknown, {}};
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
      if (keys_ascending) return found;
    } else if (keys_ascending && json::ascends(name, key)) {
      return found;
    }
    at = skip_space(text, value_end);
    if (at < text.size() && text[at] == '}') return found;
    if (at >= text.size() || text[at] != ',') break;
    at = skip_space(text, at + 1);
  }
  return {Kind::Unknown, {}};
}

// Calls `visit` with each element of `list`, an Array's text, until it returns false. false when the
// text is malformed (find_field has read the whole payload, or the caller vouched for it, so its
// Arrays never are).
template <class Visit>
bool for_each_element(std::string_view list, Visit visit) {
  std::size_t at = skip_space(list, 1);
  if (at < list.size() && list[at] == ']') return true;
  while (at < list.size()) {
    // Counted from the array, skip_value's depth stays below the real one: it refuses nothing valid.
    const std::size_t end = skip_value(list, at);
    if (end == kNotFound || end == at) return false;
    if (!visit(classify(list, at, end))) return true;
    at = skip_space(list, end);
    if (at < list.size() && list[at] == ']') return true;
    if (at >= list.size() || list[at] != ',') return false;
    at = skip_space(list, at + 1);
  }
  return false;
}

// A number as the reader builds it: a non-negative integer unsigned, a negative one signed, anything
// with a fraction or an exponent, or too large for 64 bits, a float.
using TextNumber = std::variant<std::uint64_t, std::int64_t, double>;

std::optional<TextNumber> read_number(std::string_view token) {
  const char* first = token.data();
  const char* last = first + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    if (token.front() == '-') {
      std::int64_t negative = 0;
      const auto [end, error] = std::from_chars(first, last, negative);
      if (error == std::errc() && end == last) {
        return negative < 0 ? TextNumber(negative) : TextNumber(std::uint64_t{0});
      }
    } else {
      std::uint64_t count = 0;
      const auto [end, error] = std::from_chars(first, last, count);
      if (error == std::errc() && end == last) return count;
    }
  }
  double x = 0.0;
  const auto [end, error] = std::from_chars(first, last, x);
  if (error != std::errc() || end != last || !std::isfinite(x)) return std::nullopt;
  return x;
}

double number_value(const TextNumber& n) {
  return std::visit([](auto x) { return static_cast<double>(x); }, n);
}

// json::equal between numbers: the same kind (non-negative, negative, float) and the same value.
bool number_equal(const TextNumber& n, const Value& wanted) {
  if (wanted.is_number_float()) {
    const auto* x = std::get_if<double>(&n);
    return x != nullptr && *x == wanted.get<double>();
  }
  if (wanted.is_number_unsigned() || wanted.get<std::int64_t>() >= 0) {
    const auto* x = std::get_if<std::uint64_t>(&n);
    return x != nullptr && *x == wanted.get<std::uint64_t>();
  }
  const auto* x = std::get_if<std::int64_t>(&n);
  return x != nullptr && *x == wanted.get<std::int64_t>();
}

// Whether the field equals `wanted` (json::equal); nothing when the text cannot tell. A text null may
// stand for a non-finite number the writer wrote as null, which equals nothing: it settles nothing
// against null only.
Decision equals(const Field& field, const Value& wanted) {
  switch (field.kind) {
    case Kind::Missing: return false;
    case Kind::String: return wanted.is_string() && field.bytes == wanted.get_ref<const std::string&>();
    case Kind::EscapedString: return wanted.is_string() ? std::nullopt : Decision(false);
    case Kind::True:
    case Kind::False: return wanted.is_boolean() && wanted.get<bool>() == (field.kind == Kind::True);
    case Kind::Null: return wanted.is_null() ? std::nullopt : Decision(false);
    case Kind::Number: {
      if (!wanted.is_number()) return false;
      const auto n = read_number(field.bytes);
      if (!n) return std::nullopt;
      return number_equal(*n, wanted);
    }
    case Kind::Array: return wanted.is_array() ? std::nullopt : Decision(false);
    case Kind::Object: return wanted.is_object() ? std::nullopt : Decision(false);
    case Kind::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

// Any (`settling` true) or all (`settling` false) of `decide` over `items`: the first verdict equal to
// `settling` decides; otherwise the other verdict, unless some item could not be settled.
template <class Items, class Decide>
Decision settle(const Items& items, bool settling, Decide decide) {
  bool unsure = false;
  for (const auto& item : items) {
    const Decision d = decide(item);
    if (!d) {
      unsure = true;
    } else if (*d == settling) {
      return settling;
    }
  }
  if (unsure) return std::nullopt;
  return !settling;
}

Decision equals_any(const Field& field, const std::vector<json::OwnedValue>& list) {
  return settle(list, true, [&](const json::OwnedValue& wanted) { return equals(field, *wanted); });
}

Decision negate(Decision d) {
  if (!d) return std::nullopt;
  return !*d;
}

// The verdict of `test` on the field's text when it is one; false for any other value (a null too:
// a non-finite number is no text either).
template <class Test>
Decision on_text(const Field& field, Test test) {
  switch (field.kind) {
    case Kind::String: return test(field.bytes);
    case Kind::EscapedString:
    case Kind::Unknown: return std::nullopt;
    default: return false;
  }
}

// The verdict of `test` on the field's number; false for any other value (a non-finite number that a
// null stands for compares false too).
template <class Test>
Decision on_number(const Field& field, Test test) {
  if (field.kind == Kind::Unknown) return std::nullopt;
  if (field.kind != Kind::Number) return false;
  const auto n = read_number(field.bytes);
  if (!n) return std::nullopt;
  return test(number_value(*n));
}

// The verdict of `test` on the elements of the field's list; false for any other value.
template <class Test>
Decision on_list(const Field& field, Test test) {
  if (field.kind == Kind::Unknown) return std::nullopt;
  if (field.kind != Kind::Array) return false;
  return test(field.bytes);
}

Decision holds_all(std::string_view list, const std::vector<json::OwnedValue>& wanted) {
  return settle(wanted, false, [&](const json::OwnedValue& w) {
    Decision found = false;
    const bool read = for_each_element(list, [&](const Field& element) {
      const Decision d = equals(element, *w);
      if (d && *d) {
        found = true;
        return false;
      }
      if (!d) found = std::nullopt;
      return true;
    });
    return read ? found : std::nullopt;
  });
}

Decision count_is(std::string_view list, std::uint64_t count) {
  std::uint64_t elements = 0;
  if (!for_each_element(list, [&](const Field&) { return ++elements <= count; })) return std::nullopt;
  return elements == count;
}

std::string_view type_of(Kind kind) {
  switch (kind) {
    case Kind::String:
    case Kind::EscapedString: return "string";
    case Kind::True:
    case Kind::False: return "boolean";
    case Kind::Number: return "number";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    default: return {};
  }
}

struct TextEvaluator {
  std::string_view text;
  bool keys_ascending;

  Field lookup(const std::string& name) const { return find_field(text, name, keys_ascending); }

  Decision operator()(const filter::Eq& f) const { return equals(lookup(f.field), *f.value); }
  Decision operator()(const filter::Ne& f) const {
    const Field field = lookup(f.field);
    if (field.kind == Kind::Missing) return true;
    return negate(equals(field, *f.value));
  }
  template <RangeOp Op>
  Decision operator()(const filter::Bound<Op>& f) const {
    return on_number(lookup(f.field), [&](double x) { return compare(x, Op, f.value); });
  }
  Decision operator()(const filter::Range& f) const {
    const Field field = lookup(f.field);
    if (const double* bound = std::get_if<double>(&f.value)) {
      return on_number(field, [&](double x) { return compare(x, f.op, *bound); });
    }
    // string_view compares bytes as unsigned, a proper prefix first, as std::string does.
    const std::string_view bound = std::get<std::string>(f.value);
    return on_text(field, [&](std::string_view s) { return compare(s, f.op, bound); });
  }
  Decision operator()(const filter::TimeRange& f) const {
    return on_text(lookup(f.field), [&](std::string_view s) {
      const auto nanos = filter::parse_rfc3339_nanos(s);
      return nanos && compare(*nanos, f.op, f.nanos);
    });
  }
  Decision operator()(const filter::In& f) const { return equals_any(lookup(f.field), f.values); }
  Decision operator()(const filter::Nin& f) const {
    const Field field = lookup(f.field);
    if (field.kind == Kind::Missing) return true;
    return negate(equals_any(field, f.values));
  }
  Decision operator()(const filter::Exists& f) const {
    const Field field = lookup(f.field);
    if (field.kind == Kind::Unknown) return std::nullopt;
    return (field.kind != Kind::Missing) == f.exists;
  }
  Decision operator()(const filter::Size& f) const {
    return on_list(lookup(f.field), [&](std::string_view list) { return count_is(list, f.count); });
  }
  Decision operator()(const filter::All& f) const {
    return on_list(lookup(f.field), [&](std::string_view list) { return holds_all(list, f.values); });
  }
  Decision operator()(const filter::TypeMatch& f) const {
    const Field field = lookup(f.field);
    switch (field.kind) {
      case Kind::Missing: return false;
      case Kind::Unknown: return std::nullopt;
      case Kind::Null: return f.type_name == "null" || f.type_name == "number" ? std::nullopt : Decision(false);
      default: return type_of(field.kind) == f.type_name;
    }
  }
  Decision operator()(const filter::StartsWith& f) const {
    return on_text(lookup(f.field), [&](std::string_view s) { return s.starts_with(f.prefix); });
  }
  Decision operator()(const filter::Contains& f) const {
    return on_text(lookup(f.field),
                   [&](std::string_view s) { return s.find(f.text) != std::string_view::npos; });
  }
  // Both are pure, so a child that settles the result settles it in any order.
  Decision operator()(const filter::And& f) const {
    return settle(f.children, false, [&](const Filter& child) { return child.matches_text(text, keys_ascending); });
  }
  Decision operator()(const filter::Or& f) const {
    return settle(f.children, true, [&](const Filter& child) { return child.matches_text(text, keys_ascending); });
  }
};

}  // namespace

std::optional<bool> Filter::matches_text(std::string_view text, bool keys_ascending) const {
  return std::visit(TextEvaluator{text, keys_ascending}, node_);
}

}  // namespace dazevizer
