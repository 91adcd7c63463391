// The tokens of IQL and their debug rendering, which every parser message shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace dazevizer::query {

// The declaration order is the token's tag (0..64); never reorder.
enum class TokenKind : std::uint8_t {
  Match, Where, Return, Limit, And, Or, Find, Search, Vector, Top, Expand, Rank, Outgoing, Incoming, Both,
  Matches, Order, By, Asc, Desc, Offset, Not, Distinct, As, Optional, Count, Sum, Avg, Min, Max, Collect,
  Explain, Create, Set, Delete, Detach,
  Ident,      // text as written
  DollarOp,   // "$" and the name after it, "$" included
  IntLit,     // signed 64-bit
  FloatLit,   // 64-bit float
  StringLit,  // text after escape processing
  BoolLit,
  Null, LParen, RParen, LBracket, RBracket, LBrace, RBrace, Colon, Dot, DotDot, Comma, Arrow, LeftArrow, Dash,
  Pipe, Star, Eq, Ne, Gte, Lte, Gt, Lt, Eof,
};

inline constexpr int kTokenKindCount = 65;

// The variant name of a kind ("Match", "IntLit", "Eof").
std::string_view token_kind_name(TokenKind kind) noexcept;

// One token: a kind and, for Ident, DollarOp, StringLit (text), IntLit, FloatLit and BoolLit, a value.
// Build payload tokens through the named constructors; the others from their kind.
class IqlToken {
 public:
  IqlToken(TokenKind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor): payload-free kinds
  static IqlToken ident(std::string text) { return {TokenKind::Ident, std::move(text)}; }
  static IqlToken dollar_op(std::string text) { return {TokenKind::DollarOp, std::move(text)}; }
  static IqlToken string_lit(std::string text) { return {TokenKind::StringLit, std::move(text)}; }
  static IqlToken int_lit(std::int64_t value) { return {TokenKind::IntLit, value}; }
  static IqlToken float_lit(double value) { return {TokenKind::FloatLit, value}; }
  static IqlToken bool_lit(bool value) { return {TokenKind::BoolLit, value}; }

  TokenKind kind() const noexcept { return kind_; }
  // The payload; each requires the matching kind.
  const std::string& text() const { return std::get<std::string>(value_); }
  std::int64_t int_value() const { return std::get<std::int64_t>(value_); }
  double float_value() const { return std::get<double>(value_); }
  bool bool_value() const { return std::get<bool>(value_); }

  // Kinds equal and payloads equal (texts bytewise, numbers by value).
  friend bool operator==(const IqlToken& a, const IqlToken& b) { return a.kind_ == b.kind_ && a.value_ == b.value_; }

 private:
  using Payload = std::variant<std::monostate, std::string, std::int64_t, double, bool>;
  IqlToken(TokenKind kind, Payload value) : kind_(kind), value_(std::move(value)) {}
  TokenKind kind_;
  Payload value_;
};

// The debug rendering: the kind's name, and the payload in parentheses ("Ident(\"age\")", "IntLit(-5)",
// "FloatLit(2.0)", "BoolLit(true)").
std::string debug_string(const IqlToken& token);

// Renderings shared by the token and the syntax-tree renderings.
// A double-quoted text: quote, backslash, tab, CR, LF and NUL as backslash escapes, other
// non-printable characters and combining marks as \u{hex}, everything else as is.
void append_debug_quoted(std::string_view text, std::string& out);
// The shortest decimal that reads back to `x`, with at least one digit after the point ("2.0"), in
// exponent form at magnitudes of 1e16 and above or below 1e-4 ("1e16", "1.5e-7"); "inf", "-inf", "NaN".
void append_debug_float(double x, std::string& out);
// The same for a 32-bit float, with its own shortest digits.
void append_debug_float(float x, std::string& out);

}  // namespace dazevizer::query
