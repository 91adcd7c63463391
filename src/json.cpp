#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "json_scan.hpp"
#include "try.hpp"
#include "utf8.hpp"

namespace dazevizer::json {

namespace {

using Kind = ReadError::Kind;

// Follows the shape of a value while it is read, to tell a trailing-data error (one complete value
// already read) from a syntax error inside the value.
struct ShapeTracker {
  std::string_view text;
  std::size_t depth = 0;
  bool complete = false;
  std::optional<ReadError> error;

  bool scalar() {
    complete = depth == 0;
    return true;
  }
  void open() { ++depth; }
  bool close() {
    --depth;
    complete = depth == 0;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error = ReadError{complete ? Kind::Trailing : Kind::Syntax, describe_parse_error(ex, text, position)};
    return false;
  }
};

// Accepts every event without building anything: the syntax check.
struct SyntaxChecker : ShapeTracker {
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Value::number_integer_t) { return scalar(); }
  bool number_unsigned(Value::number_unsigned_t) { return scalar(); }
  bool number_float(Value::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(Value::binary_t&) { return scalar(); }
  bool start_object(std::size_t) {
    open();
    return true;
  }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open();
    return true;
  }
  bool end_array() { return close(); }
};

// Builds the value with an explicit stack of open containers, refusing to open one past the limit.
// The value grows inside an OwnedValue: when an allocation fails, the part built goes without the
// library's allocating teardown.
struct Builder : ShapeTracker {
  OwnedValue root;
  std::vector<Value*> open_containers;
  Value* object_slot = nullptr;

  Value* place(Value v) {
    if (open_containers.empty()) {
      *root = std::move(v);
      return &*root;
    }
    Value* parent = open_containers.back();
    if (parent->is_array()) {
      auto& array = parent->get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *object_slot = std::move(v);
    return object_slot;
  }
  bool put(Value v) {
    place(std::move(v));
    return scalar();
  }
  bool open_container(Value empty) {
    if (open_containers.size() >= kMaxNestingDepth) {
      error = ReadError{Kind::TooDeep, fmt::format("nesting deeper than {} levels", kMaxNestingDepth)};
      return false;
    }
    open_containers.push_back(place(std::move(empty)));
    open();
    return true;
  }
  bool close_container() {
    open_containers.pop_back();
    return close();
  }

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t v) {
    if (v >= 0) return put(Value(static_cast<Value::number_unsigned_t>(v)));
    return put(Value(v));
  }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open_container(Value::object()); }
  bool key(std::string& k) {
    object_slot = &open_containers.back()->get_ref<Value::object_t&>()[std::move(k)];
    return true;
  }
  bool end_object() { return close_container(); }
  bool start_array(std::size_t) { return open_container(Value::array()); }
  bool end_array() { return close_container(); }
};

template <class Handler>
std::expected<void, ReadError> run(std::string_view text, Handler& handler) {
  handler.text = text;
  const bool ok = Value::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  if (ok) return {};
  if (handler.error) return std::unexpected(std::move(*handler.error));
  return std::unexpected(ReadError{Kind::Syntax, "unsupported JSON value"});
}


std::expected<void, std::string> append_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequence_length(s, i);
      if (n == 0) return std::unexpected(fmt::format("invalid UTF-8 in string at byte {}", i));
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return {};
}

// Recursion is bounded by kMaxNestingDepth: deeper values are refused before they are descended.
std::expected<void, std::string> write_value(const Value& v, std::size_t depth, std::string& out) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return {};
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: append_number(v, out); return {};
    case Value::value_t::string: return append_string(v.get_ref<const std::string&>(), out);
    case Value::value_t::array:
    case Value::value_t::object: break;
    default: return std::unexpected(std::string("value has no JSON text"));
  }
  if (depth >= kMaxNestingDepth) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxNestingDepth));
  }
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : v.get_ref<const Value::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      DAZEVIZER_TRY_VOID(write_value(element, depth + 1, out));
    }
    out.push_back(']');
    return {};
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, element] : v.get_ref<const Value::object_t&>()) {
    if (!first) out.push_back(',');
    first = false;
    DAZEVIZER_TRY_VOID(append_string(key, out));
    out.push_back(':');
    DAZEVIZER_TRY_VOID(write_value(element, depth + 1, out));
  }
  out.push_back('}');
  return {};
}

enum class NumberKind { NonNegative, Negative, Float };

NumberKind number_kind(const Value& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

bool scalar_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    const NumberKind kind = number_kind(a);
    if (kind != number_kind(b)) return false;
    switch (kind) {
      case NumberKind::Float: return a.get<double>() == b.get<double>();
      case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::null: return true;
    case Value::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Value::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    default: return false;
  }
}

}  // namespace

std::string line_and_column(std::string_view text, std::size_t position) {
  const std::string_view before = text.substr(0, std::min(position, text.size()));
  const auto last_newline = before.rfind('\n');
  const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t column = last_newline == std::string_view::npos ? before.size() : before.size() - last_newline - 1;
  return fmt::format("line {}, column {}", line, column);
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest says what and where.
std::string describe_parse_error(const nlohmann::json::exception& ex, std::string_view text, std::size_t position) {
  std::string_view what = ex.what();
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.find(" line ") != std::string_view::npos) return std::string(what);
  return fmt::format("{} at {}", what, line_and_column(text, position));
}

std::expected<void, ReadError> check_syntax(std::string_view text) {
  // The full reader runs only for texts the quick pass cannot vouch for, and it alone describes faults.
  if (quick_accepts(text)) return {};
  SyntaxChecker checker;
  return run(text, checker);
}

std::expected<OwnedValue, ReadError> read(std::string_view text) {
  Builder builder;
  DAZEVIZER_TRY_VOID(run(text, builder));
  return std::move(builder.root);
}

std::expected<void, std::string> write_compact(const Value& value, std::string& out) {
  return write_value(value, 0, out);
}

std::expected<std::string, std::string> to_compact(const Value& value) {
  std::string out;
  DAZEVIZER_TRY_VOID(write_compact(value, out));
  return out;
}

void append_number(const Value& number, std::string& out) {
  char buf[24];
  if (number.is_number_float()) {
    append_float(number.get<double>(), out);
  } else if (number.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, number.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, number.get<std::int64_t>());
    out.append(buf, r.ptr);
  }
}

ScientificDigits split_scientific(std::span<char> sci) noexcept {
  ScientificDigits parts;
  std::size_t first = 0;
  if (sci[0] == '-') {
    parts.negative = true;
    first = 1;
  }
  std::size_t e_pos = first;
  while (sci[e_pos] != 'e') ++e_pos;
  // "d.ddd": the digit moves onto the point, so the digits lie side by side.
  if (sci[first + 1] == '.') {
    sci[first + 1] = sci[first];
    ++first;
  }
  parts.digits = std::string_view(sci.data() + first, e_pos - first);
  const char* exp_first = sci.data() + e_pos + 1;
  if (*exp_first == '+') ++exp_first;
  std::from_chars(exp_first, sci.data() + sci.size(), parts.exp10);
  return parts;
}

namespace {

// Appends to a fixed buffer that is known to be large enough.
class FloatWriter {
 public:
  explicit FloatWriter(FloatText& room) noexcept : room_(room) {}
  void put(char c) noexcept { room_[size_++] = c; }
  void put(std::string_view s) noexcept {
    std::memcpy(room_.data() + size_, s.data(), s.size());
    size_ += s.size();
  }
  void zeros(int n) noexcept {
    for (int i = 0; i < n; ++i) put('0');
  }
  void integer(int n) noexcept {
    const char* end = std::to_chars(room_.data() + size_, room_.data() + room_.size(), n).ptr;
    size_ = static_cast<std::size_t>(end - room_.data());
  }
  std::string_view text() const noexcept { return {room_.data(), size_}; }

 private:
  FloatText& room_;
  std::size_t size_ = 0;
};

}  // namespace

std::string_view float_text(double x, FloatText& room) noexcept {
  if (!std::isfinite(x)) return "null";
  // The shortest round-trip digits come from to_chars in scientific form: "-d.ddde+XX".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const auto [negative, digits, exp10] = split_scientific(std::span<char>(buf, r.ptr));
  FloatWriter out(room);
  if (negative) out.put('-');

  // x = 0.digits * 10^point: `point` digits stand before the decimal point.
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (point >= n && point <= 16) {
    out.put(digits);
    out.zeros(point - n);
    out.put(".0");
  } else if (point > 0 && point <= 16) {
    out.put(digits.substr(0, static_cast<std::size_t>(point)));
    out.put('.');
    out.put(digits.substr(static_cast<std::size_t>(point)));
  } else if (point > -5 && point <= 0) {
    out.put("0.");
    out.zeros(-point);
    out.put(digits);
  } else {
    out.put(digits[0]);
    if (n > 1) {
      out.put('.');
      out.put(digits.substr(1));
    }
    out.put('e');
    out.integer(point - 1);
  }
  return out.text();
}

namespace {

// Significant digits a decimal keeps through a double and back, in the normal range: two decimals of
// this many digits never read as one float, so one that reads back is the shortest. A token of this
// many characters and a point holds no more digits.
constexpr std::size_t kExactDecimalDigits = 15;

}  // namespace

bool is_float_text(std::string_view token) noexcept {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  // Longer tokens, most floats of full precision among them, are left to the rendering at once.
  if (token.size() > kExactDecimalDigits + 1) return false;
  std::size_t at = 0;
  while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
  const std::size_t whole = at;
  if (whole == 0 || at == token.size() || token[at] != '.') return false;
  const std::size_t fraction_first = ++at;
  while (at < token.size() && token[at] == '0') ++at;
  const std::size_t leading_zeros = at - fraction_first;
  while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
  if (at == fraction_first || at != token.size()) return false;  // no fraction, or an exponent follows
  const bool whole_zero = whole == 1 && token[0] == '0';
  // A whole value is written with ".0"; "0.0" is zero.
  if (token.size() - fraction_first == 1 && token.back() == '0') return whole_zero || token[0] != '0';
  // No trailing zero, and "0." takes at most four zeros before the first digit.
  if (token.back() == '0') return false;
  return whole_zero ? leading_zeros <= 4 : token[0] != '0';
}

void append_float(double x, std::string& out) {
  FloatText room;
  out += float_text(x, room);
}

bool equal(const Value& a, const Value& b) {
  // Filters compare scalars row after row: those need no work list.
  if (!a.is_structured() || !b.is_structured()) return scalar_equal(a, b);
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_array() && y->is_array()) {
      const auto& xs = x->get_ref<const Value::array_t&>();
      const auto& ys = y->get_ref<const Value::array_t&>();
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
    } else if (x->is_object() && y->is_object()) {
      const auto& xs = x->get_ref<const Value::object_t&>();
      const auto& ys = y->get_ref<const Value::object_t&>();
      if (xs.size() != ys.size()) return false;
      // Both maps are sorted by key, so equal key sets line up entry by entry.
      for (auto xi = xs.begin(), yi = ys.begin(); xi != xs.end(); ++xi, ++yi) {
        if (xi->first != yi->first) return false;
        pending.emplace_back(&xi->second, &yi->second);
      }
    } else if (!scalar_equal(*x, *y)) {
      return false;
    }
  }
  return true;
}

double number_value(const Value& number) {
  if (number.is_number_float()) return number.get<double>();
  if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
  return static_cast<double>(number.get<std::int64_t>());
}

std::string_view type_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "binary";
  }
}

std::size_t nesting_depth(const Value& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Value& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

void normalize_integers(Value& value) {
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0) {
      *v = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    if (v->is_structured()) {
      for (Value& child : *v) pending.push_back(&child);
    }
  }
}

namespace {

bool holds_children(const Value& value) noexcept { return value.is_structured() && !value.empty(); }

// Drops the node's trailing children that hold none of their own (a flat node empties in one go;
// their destruction allocates nothing) and returns the child then last, which holds children, or
// nullptr once the node is empty.
Value* drop_childless_tail(Value& node) noexcept {
  if (node.is_array()) {
    auto& array = node.get_ref<Value::array_t&>();
    array.erase(std::find_if(array.rbegin(), array.rend(), holds_children).base(), array.end());
    return array.empty() ? nullptr : &array.back();
  }
  auto& object = node.get_ref<Value::object_t&>();
  auto kept = object.end();
  while (kept != object.begin() && !holds_children(std::prev(kept)->second)) --kept;
  object.erase(kept, object.end());
  return object.empty() ? nullptr : &std::prev(object.end())->second;
}

// A scalar as itself, an array or object as an empty one.
Value shell_of(const Value& value) {
  if (value.is_array()) return Value::array();
  if (value.is_object()) return Value::object();
  return value;
}

// Drops the children deepest first, walking back from the root each time a node is emptied: no
// allocation at all, but its time grows with the square of the depth.
void dismantle_from_root(Value& value) noexcept {
  while (holds_children(value)) {
    Value* node = &value;
    while (Value* last = drop_childless_tail(*node)) node = last;
  }
}

// The same order with the path kept on a stack: linear in the value's size. Throws std::bad_alloc
// when the path outgrows its inline room and the stack cannot grow, leaving a smaller valid value.
void dismantle_along_path(Value& value) {
  absl::InlinedVector<Value*, 32> path{&value};
  while (!path.empty()) {
    if (Value* last = drop_childless_tail(*path.back())) {
      path.push_back(last);
    } else {
      path.pop_back();
    }
  }
}

}  // namespace

namespace detail {

void dismantle_children(Value& value) noexcept {
  try {
    dismantle_along_path(value);
  } catch (const std::bad_alloc&) {
    dismantle_from_root(value);
  }
}

}  // namespace detail

void copy_into(const Value& source, Value& target) {
  target = shell_of(source);
  std::vector<std::pair<const Value*, Value*>> pending{{&source, &target}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_array()) {
      const auto& in = from->get_ref<const Value::array_t&>();
      auto& out = to->get_ref<Value::array_t&>();
      out.reserve(in.size());  // the children stay where they are while they are filled
      for (const Value& child : in) out.push_back(shell_of(child));
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (holds_children(in[i])) pending.emplace_back(&in[i], &out[i]);
      }
    } else if (from->is_object()) {
      auto& out = to->get_ref<Value::object_t&>();
      for (const auto& [key, child] : from->get_ref<const Value::object_t&>()) {
        Value& slot = out.emplace(key, shell_of(child)).first->second;
        if (holds_children(child)) pending.emplace_back(&child, &slot);
      }
    }
  }
}

}  // namespace dazevizer::json
