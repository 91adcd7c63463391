// The JSON rules every subsystem shares: one nesting limit, a reader that keeps integers and floats
// apart, a compact writer whose floats always read back as floats, equality that keeps 1 and 1.0
// apart, and walks that stay off the call stack so a hostile, deeply nested value cannot overflow it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace dazevizer::json {

using Value = nlohmann::json;

// Arrays and objects may nest this deep (a scalar has depth 0, [1] depth 1). The reader refuses the
// next level and the writer refuses to write it, so whatever can be written can be read back.
inline constexpr std::size_t kMaxNestingDepth = 127;

struct ReadError {
  enum class Kind : std::uint8_t {
    Syntax,    // the text does not start with one complete JSON value (or is empty)
    Trailing,  // a complete value is followed by something other than whitespace
    TooDeep,   // syntactically fine, but nested beyond kMaxNestingDepth
  };
  Kind kind;
  std::string message;  // what went wrong and where (line and column)
};

// Checks that `text` is one JSON value followed only by space, tab, LF or CR, without building it.
// No nesting limit; iterative, so any depth is safe. Thread-safe.
std::expected<void, ReadError> check_syntax(std::string_view text);


// Appends the compact text of `value` (no whitespace, keys in ascending byte order, floats in their
// shortest round-trip form that always reads back as a float). Fails, leaving `out` partly
// written, on nesting beyond kMaxNestingDepth, on invalid UTF-8 in a string, or on a binary value.
std::expected<void, std::string> write_compact(const Value& value, std::string& out);
std::expected<std::string, std::string> to_compact(const Value& value);

// "line L, column C" (both from 1) of the byte just before `position`: where a reader that has taken
// `position` bytes stands.
std::string line_and_column(std::string_view text, std::size_t position);

// The reader's description of a syntax fault: what and where, without the library's tag. Messages
// that name no place (number overflow) get the line and column of byte `position`.
std::string describe_parse_error(const nlohmann::json::exception& ex, std::string_view text, std::size_t position);

// The writer's text of a number value (integer in decimal, float as append_float). Requires a number.
void append_number(const Value& number, std::string& out);
// Shortest decimal that reads back to `x`, always with a fraction or exponent ("1.0", "1e20",
// "-0.0"); non-finite values, which JSON cannot hold, are written "null".
void append_float(double x, std::string& out);

// Room for any text append_float writes.
using FloatText = std::array<char, 32>;
// append_float's text of `x`, laid out in `room` without allocating; the view lives as long as `room`.
std::string_view float_text(double x, FloatText& room) noexcept;
// Whether the JSON number `token`, written with a fraction, is already float_text of the float it reads
// as, told from its characters alone. True for the plain form the writer gives values from 1e-5 up
// to 1e16 in at most 16 characters and a sign (at most 15 significant digits, as many as every such
// float keeps through text); false where that is unknown too (longer tokens, an exponent): the
// caller then renders the float.
bool is_float_text(std::string_view token) noexcept;

// to_chars' scientific text ("-d.ddde+XX") taken apart: the sign, the digits without the point, and
// the power of ten of the first digit. Every float rendering lays its text out from these.
struct ScientificDigits {
  bool negative = false;
  std::string_view digits;  // inside the text split, which loses its point for them
  int exp10 = 0;
};
// Splits `sci` in place (its first digit moves onto the point): nothing is allocated.
ScientificDigits split_scientific(std::span<char> sci) noexcept;

// Equality that keeps number kinds apart: a non-negative integer, a negative integer and a float
// are never equal to one another (1 != 1.0); floats compare by value (0.0 == -0.0). Iterative.
bool equal(const Value& a, const Value& b);

// The value of any number as a 64-bit float (integers rounded to nearest). Requires a number.
double number_value(const Value& number);

// "null", "boolean", "number", "string", "array" or "object".
std::string_view type_name(const Value& value);

// The depth of the deepest array or object (0 for a scalar). Iterative.
std::size_t nesting_depth(const Value& value);

// Stores every non-negative signed integer as unsigned, in place. Iterative.
void normalize_integers(Value& value);

namespace detail {
// dismantle of an array or object that holds children.
void dismantle_children(Value& value) noexcept;
}  // namespace detail

// Empties `value` leaf-first, allocating nothing, so that its destruction allocates nothing either:
// the library's destructor of a non-empty array or object allocates a work list, and a failure there
// (inside a destructor, perhaps while unwinding from an earlier failure) would end the process.
// Iterative; leaves `value` an empty array or object, or the scalar it was. Inline: most values a
// write drops were moved from or are scalars, and cost no call.
inline void dismantle(Value& value) noexcept {
  if (value.is_structured() && !value.empty()) detail::dismantle_children(value);
}

// Copies `source` into `target`, which must hold no children, one level at a time: at every
// allocation `target` is a whole value, so when one fails it holds part of the copy and can be
// dismantled, where a failing library copy frees its part with the allocating destructor. Iterative.
void copy_into(const Value& source, Value& target);

// Dismantles the value, or every value of the container, it watches when it goes, whichever way its
// scope is left: for values that an allocation failure may drop. Values moved out before then cost
// nothing.
template <class Values>
class DismantleOnExit {
 public:
  explicit DismantleOnExit(Values& values) noexcept : values_(values) {}
  DismantleOnExit(const DismantleOnExit&) = delete;
  DismantleOnExit& operator=(const DismantleOnExit&) = delete;
  ~DismantleOnExit() {
    if constexpr (std::is_same_v<Values, Value>) {
      dismantle(values_);
    } else {
      for (Value& value : values_) dismantle(value);
    }
  }

 private:
  Values& values_;
};

// A value kept by an object that an allocation failure may drop: dismantled before it goes.
class OwnedValue {
 public:
  OwnedValue() = default;
  OwnedValue(std::nullptr_t) noexcept {}  // NOLINT: null, as a Value made from nullptr
  OwnedValue(Value&& value) noexcept : value_(std::move(value)) {}  // NOLINT: a Value is taken over as it is
  // A copy made with copy_into: a failed copy is dismantled, never dropped by the library.
  OwnedValue(const Value& value) {  // NOLINT: copies convert as values do
    try {
      copy_into(value, value_);
    } catch (...) {
      dismantle(value_);
      throw;
    }
  }
  OwnedValue(OwnedValue&& other) noexcept = default;
  OwnedValue& operator=(OwnedValue&& other) noexcept {
    dismantle(value_);
    value_ = std::move(other.value_);
    return *this;
  }
  OwnedValue(const OwnedValue& other) : OwnedValue(other.value_) {}
  OwnedValue& operator=(const OwnedValue& other) {
    if (this != &other) *this = OwnedValue(other);
    return *this;
  }
  ~OwnedValue() { dismantle(value_); }

  Value& operator*() noexcept { return value_; }
  const Value& operator*() const noexcept { return value_; }
  Value* operator->() noexcept { return &value_; }
  const Value* operator->() const noexcept { return &value_; }
  // The library's equality (1 == 1.0), as between the values.
  friend bool operator==(const OwnedValue& a, const Value& b) { return a.value_ == b; }

 private:
  Value value_;
};

// Builds the value of `text` under the same rules as check_syntax, refusing more than
// kMaxNestingDepth levels. Every non-negative integer comes back unsigned, negatives signed,
// anything written with a fraction or exponent (or too large for 64 bits) as a float. The value, and
// the part built when an allocation fails, are torn down without allocating.
std::expected<OwnedValue, ReadError> read(std::string_view text);

}  // namespace dazevizer::json
