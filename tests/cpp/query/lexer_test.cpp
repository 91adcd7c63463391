/*
 * Tests the IQL lexer by turning each outcome into one string: either every token's debug form,
 * including Eof, or "error: " and the lexer's message. A table case can then state the full result
 * of a text in a single comparison. The cases cover keywords in any case and the rules for "-"
 * (negative literal, dash, arrow, comment). They also cover integer limits, float rendering,
 * string escapes, dollar operators, refused characters and the UTF-8 check. Separate tests check
 * NUL bytes inside the text and how tokens compare for equality.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/lexer.hpp"

namespace dazevizer::query {
namespace {

// Each token's debug rendering, joined by blanks (Eof included), or "error: " and the error text.
std::string lex(std::string_view text) {
  // tokenize returns either the token list or an error string, and the error string is prefixed so
  // that it cannot be mistaken for a token rendering.
  auto tokens = IqlLexer(text).tokenize();
  if (!tokens) return "error: " + tokens.error();
  std::string out;
  for (const auto& t : *tokens) {
    // The blank goes only between tokens, so empty input renders as "Eof" with no leading space.
    if (!out.empty()) out += ' ';
    out += debug_string(t);
  }
  return out;
}

// One table row: the input text and its whole expected rendering.
struct LexCase {
  // A std::string rather than a literal, so rows can hold built text such as 400 nines or raw
  // non-UTF-8 bytes.
  std::string text;
  const char* tokens;
};

// GCC 12 takes the 400-digit literal's string for one in its 16-byte inline buffer when it inlines the
// copy (a false -Wstringop-overread).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST(IqlLexer, TokenTable) {
  // In these cases a minus directly before a digit joins the number, as in "a-1", while a blank in
  // between gives a Dash. "--" starts a comment that runs to the end of the line, which is why
  // "(a)--(b)" stops after RParen and the next line still lexes. "<-" is taken as an arrow before
  // any number, so "x<-1" gives LeftArrow then IntLit(1).
  const LexCase cases[] = {
      // Empty text, white space and comments.
      {"", "Eof"},
      {" \t\r\n -- only a comment", "Eof"},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8x", "Ident(\"x\") Eof"},  // NBSP, ideographic space, line separator
      // Keywords in any case; identifiers keep theirs.
      {"match (n) return n", "Match LParen Ident(\"n\") RParen Return Ident(\"n\") Eof"},
      {"MATCH (N) RETURN N", "Match LParen Ident(\"N\") RParen Return Ident(\"N\") Eof"},
      {"MaTcHeS matchx _a1 MATCHES", "Matches Ident(\"matchx\") Ident(\"_a1\") Matches Eof"},
      {"true FALSE Null nulls", "BoolLit(true) BoolLit(false) Null Ident(\"nulls\") Eof"},
      {"where limit and or find search vector top expand rank outgoing incoming both",
       "Where Limit And Or Find Search Vector Top Expand Rank Outgoing Incoming Both Eof"},
      {"order by asc desc offset not distinct as optional count sum avg min max collect",
       "Order By Asc Desc Offset Not Distinct As Optional Count Sum Avg Min Max Collect Eof"},
      {"explain create set delete detach", "Explain Create Set Delete Detach Eof"},
      // The "-" rules.
      {"a-1", "Ident(\"a\") IntLit(-1) Eof"},
      {"a - 1", "Ident(\"a\") Dash IntLit(1) Eof"},
      {"n.x<-1", "Ident(\"n\") Dot Ident(\"x\") LeftArrow IntLit(1) Eof"},
      {"(a)--(b)", "LParen Ident(\"a\") RParen Eof"},
      {"(a)--(b)\n(c)", "LParen Ident(\"a\") RParen LParen Ident(\"c\") RParen Eof"},
      {"-[:L]->", "Dash LBracket Colon Ident(\"L\") RBracket Arrow Eof"},
      {"-", "Dash Eof"},
      {"-0", "IntLit(0) Eof"},
      {"-0.0", "FloatLit(-0.0) Eof"},
      {"-2.5", "FloatLit(-2.5) Eof"},
      // Numbers: no exponent, no sign, no leading point.
      {"1e5", "IntLit(1) Ident(\"e5\") Eof"},
      {".5", "Dot IntLit(5) Eof"},
      {"1..3", "IntLit(1) DotDot IntLit(3) Eof"},
      {"1.5.2", "FloatLit(1.5) Dot IntLit(2) Eof"},
      {"1.", "IntLit(1) Dot Eof"},
      {"007", "IntLit(7) Eof"},
      {"2.0 0.5 0.25", "FloatLit(2.0) FloatLit(0.5) FloatLit(0.25) Eof"},
      {"9223372036854775807", "IntLit(9223372036854775807) Eof"},
      {"-9223372036854775807", "IntLit(-9223372036854775807) Eof"},
      {"9223372036854775808", "error: Bad int: number too large to fit in target type"},
      {"-9223372036854775808", "error: Bad int: number too large to fit in target type"},
      {"99999999999999999999999", "error: Bad int: number too large to fit in target type"},
      // Float renderings: exponent form from 1e16 up and below 1e-4.
      {"10000000000000000.0", "FloatLit(1e16) Eof"},
      {"1000000000000000.0", "FloatLit(1000000000000000.0) Eof"},
      {"0.00000015", "FloatLit(1.5e-7) Eof"},
      {"0.0001 0.00005", "FloatLit(0.0001) FloatLit(5e-5) Eof"},
      {"12345678901234567890.5", "FloatLit(1.2345678901234567e19) Eof"},
      {"0.1", "FloatLit(0.1) Eof"},
      {std::string(400, '9') + ".5", "FloatLit(inf) Eof"},
      // Strings and escapes.
      {R"("a\\b\n\tc")", "StringLit(\"a\\\\b\\n\\tc\") Eof"},
      {R"('it\'s')", "StringLit(\"it's\") Eof"},
      {R"('say \"hi\"')", "StringLit(\"say \\\\\\\"hi\\\\\\\"\") Eof"},
      {R"("\r")", "StringLit(\"\\\\r\") Eof"},
      {"'line\nbreak'", "StringLit(\"line\\nbreak\") Eof"},
      {"\"caf\xC3\xA9\"", "StringLit(\"caf\xC3\xA9\") Eof"},
      {"\"a\xE2\x80\x8B\"", "StringLit(\"a\\u{200b}\") Eof"},
      // Invisible, unassigned, private-use and combining characters are shown by code point.
      {"'e\xCC\x81 \xC2\xAD \xCD\xB8 \xEE\x80\x80 \xF0\x9F\x98\x80 \xE2\x80\x83'",
       "StringLit(\"e\\u{301} \\u{ad} \\u{378} \\u{e000} \xF0\x9F\x98\x80 \\u{2003}\") Eof"},
      {"\"tab\\\"", "error: Unterminated string literal"},
      {"'abc\\", "error: Unterminated string escape"},
      {"'abc", "error: Unterminated string literal"},
      // Dollar operators.
      {"$gt $startsWith $ $and1", "DollarOp(\"$gt\") DollarOp(\"$startsWith\") DollarOp(\"$\") DollarOp(\"$and1\") Eof"},
      // Symbols.
      {"()[]{}:.., | * == != >= <= > <",
       "LParen RParen LBracket RBracket LBrace RBrace Colon DotDot Comma Pipe Star Eq Ne Gte Lte Gt Lt Eof"},
      {"a.b", "Ident(\"a\") Dot Ident(\"b\") Eof"},
      // Refused characters.
      {"a = 1", "error: Expected '==' but got '='"},
      {"a ! b", "error: Expected '!=' but got '!'"},
      {"a == 1 !", "error: Expected '!=' but got '!'"},
      {"1 + 2", "error: Unexpected character: '+'"},
      {"#", "error: Unexpected character: '#'"},
      {"%", "error: Unexpected character: '%'"},
      {"na\xC3\xAFve", "error: Unexpected character: '\xC3\xAF'"},
      // Text that is not UTF-8 never reaches the rules.
      {"'\xFF'", "error: Invalid UTF-8 in query text"},
      {"MATCH \xC0\xAF", "error: Invalid UTF-8 in query text"},
  };
  for (const auto& c : cases) {
    // The text is printed on failure because the expected strings alone do not say which row
    // failed.
    EXPECT_EQ(lex(c.text), c.tokens) << "text: " << c.text;
  }
}
#pragma GCC diagnostic pop

TEST(IqlLexer, NulInsideTextIsACharacterNotTheEnd) {
  // The explicit length of 5 keeps the NUL byte; within quotes it is an ordinary character and is
  // rendered as \0.
  EXPECT_EQ(lex(std::string_view("'a\0b'", 5)), "StringLit(\"a\\0b\") Eof");
  // Outside a string the NUL is refused, and the message carries the raw byte. The expected text
  // is built by appending '\0' as a char because a literal would end at it.
  EXPECT_EQ(lex(std::string_view("a\0", 2)), std::string("error: Unexpected character: '") + '\0' + "'");
}

// Tokens are equal only when both their kind and their payload match.
TEST(IqlLexer, TokensCompareByKindAndPayload) {
  EXPECT_EQ(IqlToken(TokenKind::Eof), IqlToken(TokenKind::Eof));
  EXPECT_NE(IqlToken(TokenKind::Eof), IqlToken(TokenKind::RParen));
  EXPECT_EQ(IqlToken::ident("a"), IqlToken::ident("a"));
  // Same payload, different kind: an identifier never equals a string literal.
  EXPECT_NE(IqlToken::ident("a"), IqlToken::string_lit("a"));
  // Integer 1 and float 1.0 are different kinds, so they differ even though the numbers are equal.
  EXPECT_NE(IqlToken::int_lit(1), IqlToken::float_lit(1.0));
  // Float payloads compare as numbers, and IEEE equality makes 0.0 equal to -0.0.
  EXPECT_EQ(IqlToken::float_lit(0.0), IqlToken::float_lit(-0.0));
}

}  // namespace
}  // namespace dazevizer::query
