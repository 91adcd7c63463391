/*
 * Turns query text into tokens that end with Eof, after rejecting invalid UTF-8 up front. The main
 * loop skips Unicode white space and "--" line comments. It then looks at the first character to
 * read a word, a number, a quoted string, a $-operator or a symbol. Words match a sorted keyword
 * table without regard to case, with the boolean and null literals checked first; any other word
 * becomes an identifier. The first error stops tokenizing and is returned as text.
 */
#include "query/lexer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "utf8.hpp"

namespace dazevizer::query {

namespace {

struct Keyword {
  std::string_view upper;
  TokenKind kind;
};

// Sorted by spelling for the binary search. TRUE, FALSE and NULL are handled beside them.
constexpr std::array<Keyword, 36> kKeywords = {{
    {"AND", TokenKind::And},           {"AS", TokenKind::As},           {"ASC", TokenKind::Asc},
    {"AVG", TokenKind::Avg},           {"BOTH", TokenKind::Both},       {"BY", TokenKind::By},
    {"COLLECT", TokenKind::Collect},   {"COUNT", TokenKind::Count},     {"CREATE", TokenKind::Create},
    {"DELETE", TokenKind::Delete},     {"DESC", TokenKind::Desc},       {"DETACH", TokenKind::Detach},
    {"DISTINCT", TokenKind::Distinct}, {"EXPAND", TokenKind::Expand},   {"EXPLAIN", TokenKind::Explain},
    {"FIND", TokenKind::Find},         {"INCOMING", TokenKind::Incoming}, {"LIMIT", TokenKind::Limit},
    {"MATCH", TokenKind::Match},       {"MATCHES", TokenKind::Matches}, {"MAX", TokenKind::Max},
    {"MIN", TokenKind::Min},           {"NOT", TokenKind::Not},         {"OFFSET", TokenKind::Offset},
    {"OPTIONAL", TokenKind::Optional}, {"OR", TokenKind::Or},           {"ORDER", TokenKind::Order},
    {"OUTGOING", TokenKind::Outgoing}, {"RANK", TokenKind::Rank},       {"RETURN", TokenKind::Return},
    {"SEARCH", TokenKind::Search},     {"SET", TokenKind::Set},         {"SUM", TokenKind::Sum},
    {"TOP", TokenKind::Top},           {"VECTOR", TokenKind::Vector},   {"WHERE", TokenKind::Where},
}};

// Equals the longest spelling in the table, such as DISTINCT. Longer runs cannot be keywords, and
// the upper-case buffer is sized by it.
constexpr std::size_t kLongestKeyword = 8;

// The same text covers from_chars overflow and values above the int64 maximum.
constexpr std::string_view kBadInt = "Bad int: number too large to fit in target type";

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// Word characters are ASCII only, so a non-ASCII letter ends the word and reaches read_symbol's
// error.
bool is_word_char(char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// GCC 12 warns that moving a payload-free token into the optional reads the variant's inactive number
// (a false -Wmaybe-uninitialized: the move copies only the active alternative).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<IqlToken> keyword_token(std::string_view run) {
  // This early return also keeps the copy loop inside upper_buf.
  if (run.size() > kLongestKeyword) return std::nullopt;
  char upper_buf[kLongestKeyword];
  for (std::size_t i = 0; i < run.size(); ++i) {
    const char c = run[i];
    // Only ASCII lowercase letters are raised; digits and '_' stay as they are, so runs containing
    // them match no keyword.
    upper_buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view upper(upper_buf, run.size());
  if (upper == "TRUE") return IqlToken::bool_lit(true);
  if (upper == "FALSE") return IqlToken::bool_lit(false);
  if (upper == "NULL") return IqlToken(TokenKind::Null);
  // lower_bound relies on kKeywords being sorted by `upper`; an entry out of order would never be
  // found.
  const auto* it = std::lower_bound(kKeywords.begin(), kKeywords.end(), upper,
                                    [](const Keyword& k, std::string_view s) { return k.upper < s; });
  if (it != kKeywords.end() && it->upper == upper) return IqlToken(it->kind);
  return std::nullopt;
}
#pragma GCC diagnostic pop

// A digit run with at most one inner point, as collected by read_number.
std::expected<IqlToken, std::string> number_token(std::string_view literal) {
  // Without a point the literal is an integer: 9223372036854775807 is accepted and
  // 9223372036854775808 fails. The minus is applied later, so the int64 minimum cannot be written
  // as a literal.
  if (literal.find('.') == std::string_view::npos) {
    std::uint64_t value = 0;
    auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // from_chars fails only above the uint64 range; the second test caps the value at the int64
    // maximum.
    if (r.ec != std::errc() || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(std::string(kBadInt));
    }
    return IqlToken::int_lit(static_cast<std::int64_t>(value));
  }
  double value = 0.0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value, std::chars_format::fixed);
  // Fixed format reports out of range both for huge and for tiny values, and the integer part
  // tells them apart.
  if (r.ec == std::errc::result_out_of_range) {
    // Only a literal with a non-zero integer part can exceed the float range; the rest are tiny.
    const bool large = literal.find_first_not_of('0') < literal.find('.');
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return IqlToken::float_lit(value);
}

}  // namespace

std::expected<std::vector<IqlToken>, std::string> IqlLexer::tokenize() {
  // Validating first lets the later decode and sequence_length calls work on well-formed sequences
  // only.
  if (!utf8::is_valid(text_)) return std::unexpected(std::string("Invalid UTF-8 in query text"));
  std::vector<IqlToken> tokens;
  for (;;) {
    skip_white_space();
    if (at_end()) break;
    const char c = peek();
    // The comment runs to the newline, which the next white-space skip consumes.
    if (c == '-' && peek(1) == '-') {
      const auto line_end = text_.find('\n', pos_);
      pos_ = line_end == std::string_view::npos ? text_.size() : line_end;
      continue;
    }
    // A placeholder only; every branch below assigns it.
    std::expected<IqlToken, std::string> token = std::unexpected(std::string());
    if (is_ascii_letter(c) || c == '_') {
      token = read_word();
    } else if (is_ascii_digit(c)) {
      token = read_number();
    } else if (c == '"' || c == '\'') {
      token = read_string(c);
    } else if (c == '$') {
      token = read_dollar_op();
    } else {
      token = read_symbol();
    }
    if (!token) return std::unexpected(std::move(token.error()));
    tokens.push_back(std::move(*token));
  }
  // The trailing Eof is what IqlParser's peek returns once it reads past the end.
  tokens.emplace_back(TokenKind::Eof);
  return tokens;
}

void IqlLexer::skip_white_space() {
  while (!at_end()) {
    const char c = peek();
    // ASCII bytes take the fast path; a lead byte from 0x80 up is decoded as a whole code point,
    // such as U+00A0 or U+3000.
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!is_white_space(static_cast<unsigned char>(c))) return;
      ++pos_;
      continue;
    }
    std::size_t next = pos_;
    // decode advances only the copy `next`, so pos_ moves only past a code point that is white
    // space.
    if (!is_white_space(utf8::decode(text_, next))) return;
    pos_ = next;
  }
}

IqlToken IqlLexer::read_word() {
  const std::size_t start = pos_;
  while (!at_end() && is_word_char(peek())) ++pos_;
  const std::string_view run = text_.substr(start, pos_ - start);
  // Keywords take precedence over identifiers, so "match" or "Match" can never name a variable.
  if (auto keyword = keyword_token(run)) return std::move(*keyword);
  return IqlToken::ident(std::string(run));
}

IqlToken IqlLexer::read_dollar_op() {
  const std::size_t start = pos_;
  ++pos_;
  while (!at_end() && is_word_char(peek())) ++pos_;
  // The token is "$" plus the word characters after it, as in "$gt"; a lone "$" gives just "$".
  return IqlToken::dollar_op(std::string(text_.substr(start, pos_ - start)));
}

std::expected<IqlToken, std::string> IqlLexer::read_number() {
  const std::size_t start = pos_;
  bool seen_point = false;
  while (!at_end()) {
    if (is_ascii_digit(peek())) {
      ++pos_;
    } else if (peek() == '.' && !seen_point && is_ascii_digit(peek(1))) {
      seen_point = true;
      ++pos_;
    } else {
      break;
    }
  }
  return number_token(text_.substr(start, pos_ - start));
}

std::expected<IqlToken, std::string> IqlLexer::read_string(char quote) {
  ++pos_;
  std::string value;
  for (;;) {
    if (at_end()) return std::unexpected(std::string("Unterminated string literal"));
    const char c = peek();
    ++pos_;
    // Raw newlines may appear inside a string; only the matching quote ends it.
    if (c == quote) return IqlToken::string_lit(std::move(value));
    if (c != '\\') {
      value.push_back(c);
      continue;
    }
    if (at_end()) return std::unexpected(std::string("Unterminated string escape"));
    const char escaped = peek();
    // A backslash before a backslash or before the string's own quote yields that character;
    // inside double quotes, \' keeps its backslash.
    if (escaped == '\\' || escaped == quote) {
      value.push_back(escaped);
      ++pos_;
    } else if (escaped == 'n') {
      value.push_back('\n');
      ++pos_;
    } else if (escaped == 't') {
      value.push_back('\t');
      ++pos_;
    } else {
      // Any other pair stays as written; the next character is copied by the next round.
      value.push_back('\\');
    }
  }
}

std::expected<IqlToken, std::string> IqlLexer::read_symbol() {
  const char c = peek();
  const char next = peek(1);
  // Every two-character form tests has_next, so a lone last character never pairs with what
  // peek(1) gives past the end.
  const bool has_next = pos_ + 1 < text_.size();
  auto take = [this](std::size_t n, TokenKind kind) {
    pos_ += n;
    return IqlToken(kind);
  };
  switch (c) {
    case '-':
      if (has_next && next == '>') return take(2, TokenKind::Arrow);
      // A minus right before a digit always belongs to the number: "-12" gives IntLit -12 and
      // "-1.5" gives FloatLit -1.5, while "->" has already been taken as Arrow.
      if (has_next && is_ascii_digit(next)) {
        ++pos_;
        auto number = read_number();
        if (!number) return number;
        // The magnitude is at most the int64 maximum, so the negation cannot overflow.
        if (number->kind() == TokenKind::IntLit) return IqlToken::int_lit(-number->int_value());
        return IqlToken::float_lit(-number->float_value());
      }
      return take(1, TokenKind::Dash);
    case '.': return (has_next && next == '.') ? take(2, TokenKind::DotDot) : take(1, TokenKind::Dot);
    case '<':
      if (has_next && next == '-') return take(2, TokenKind::LeftArrow);
      if (has_next && next == '=') return take(2, TokenKind::Lte);
      return take(1, TokenKind::Lt);
    case '>': return (has_next && next == '=') ? take(2, TokenKind::Gte) : take(1, TokenKind::Gt);
    case '=':
      if (has_next && next == '=') return take(2, TokenKind::Eq);
      // A single '=' is an error; equality must be written "==".
      return std::unexpected(std::string("Expected '==' but got '='"));
    case '!':
      if (has_next && next == '=') return take(2, TokenKind::Ne);
      return std::unexpected(std::string("Expected '!=' but got '!'"));
    case '(': return take(1, TokenKind::LParen);
    case ')': return take(1, TokenKind::RParen);
    case '[': return take(1, TokenKind::LBracket);
    case ']': return take(1, TokenKind::RBracket);
    case '{': return take(1, TokenKind::LBrace);
    case '}': return take(1, TokenKind::RBrace);
    case ':': return take(1, TokenKind::Colon);
    case ',': return take(1, TokenKind::Comma);
    case '|': return take(1, TokenKind::Pipe);
    case '*': return take(1, TokenKind::Star);
    default: break;
  }
  // The message shows the whole UTF-8 sequence of the character, not a lone byte of it.
  const std::size_t length = utf8::sequence_length(text_, pos_);
  return std::unexpected(fmt::format("Unexpected character: '{}'", text_.substr(pos_, length)));
}

}  // namespace dazevizer::query
