/*
 * Builds the debug text of tokens: a kind's name from a table indexed by its tag, and its payload
 * as an escaped quoted text, a decimal integer or a float whose shortest round-trip digits from
 * std::to_chars are rearranged by layout_float into fixed or exponent notation.
 */
#include "query/token.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <string>

#include <fmt/format.h>

#include "json.hpp"
#include "query/unprintable.hpp"
#include "utf8.hpp"

namespace dazevizer::query {

namespace {

// Indexed by the kind's tag, so the names must follow TokenKind's declaration order one for one.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Match",    "Where",    "Return",   "Limit",    "And",       "Or",       "Find",      "Search",
    "Vector",   "Top",      "Expand",   "Rank",     "Outgoing",  "Incoming", "Both",      "Matches",
    "Order",    "By",       "Asc",      "Desc",     "Offset",    "Not",      "Distinct",  "As",
    "Optional", "Count",    "Sum",      "Avg",      "Min",       "Max",      "Collect",   "Explain",
    "Create",   "Set",      "Delete",   "Detach",   "Ident",     "DollarOp", "IntLit",    "FloatLit",
    "StringLit", "BoolLit", "Null",     "LParen",   "RParen",    "LBracket", "RBracket",  "LBrace",
    "RBrace",   "Colon",    "Dot",      "DotDot",   "Comma",     "Arrow",    "LeftArrow", "Dash",
    "Pipe",     "Star",     "Eq",       "Ne",       "Gte",       "Lte",      "Gt",        "Lt",
    "Eof",
};

// Lays out the scientific text of to_chars ("-d.ddde+XX") in the rendering's form.
void layout_float(std::span<char> sci, std::string& out) {
  // digits holds the significant digits with no point, and exp10 the power of ten of the first
  // one.
  const auto [negative, digits, exp10] = json::split_scientific(sci);
  if (negative) out.push_back('-');
  // Zero always takes the fixed form: point 1 and one digit give "0.0", or "-0.0" for negative
  // zero.
  const bool zero = digits == "0";
  const int n = static_cast<int>(digits.size());
  // Digits "15" with exp10 -7 give "1.5e-7"; a single digit gets no point, so 1e16 prints "1e16".
  if (!zero && (exp10 >= 16 || exp10 < -4)) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", exp10);
    return;
  }
  // Digits d1 d2 ... with `point` of them before the decimal point.
  const int point = zero ? 1 : exp10 + 1;
  // 0.00123: digits "123", exp10 -3, point -2, giving "0.", two zeros, then "123".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

template <class F>
void append_float_text(F x, std::string& out) {
  // NaN and infinities are caught first, as layout_float works on digits and an exponent.
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  char buf[48];
  // With no precision given, to_chars produces the shortest digits that read back to x.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  layout_float(std::span<char>(buf, r.ptr), out);
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

void append_debug_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // decode moves pos past one character; start keeps its first byte so its original bytes can be
    // copied.
    const char32_t c = utf8::decode(text, pos);
    switch (c) {
      // continue here resumes the while loop, skipping the code-point check below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (rendered_as_code_point(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      // Printable characters are copied as their original UTF-8 bytes, not re-encoded.
      out.append(text, start, pos - start);
    }
  }
  out.push_back('"');
}

void append_debug_float(double x, std::string& out) { append_float_text(x, out); }
void append_debug_float(float x, std::string& out) { append_float_text(x, out); }

std::string debug_string(const IqlToken& token) {
  std::string out(token_kind_name(token.kind()));
  switch (token.kind()) {
    case TokenKind::Ident:
    case TokenKind::DollarOp:
    case TokenKind::StringLit:
      out.push_back('(');
      append_debug_quoted(token.text(), out);
      out.push_back(')');
      break;
    case TokenKind::IntLit: out += fmt::format("({})", token.int_value()); break;
    case TokenKind::FloatLit:
      out.push_back('(');
      append_debug_float(token.float_value(), out);
      out.push_back(')');
      break;
    case TokenKind::BoolLit: out += token.bool_value() ? "(true)" : "(false)"; break;
    default: break;
  }
  return out;
}

}  // namespace dazevizer::query
