// Signatures read from payload texts must be exactly those of the values the reader builds from them:
// a loaded node's signature decides whether the must-have pre-check may skip it.
#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "json.hpp"
#include "payload_json.hpp"

namespace dazevizer {
namespace {

// The parsed route: the signature of what the payload cell builds from the text (null when the
// reader refuses it).
std::uint64_t parsed_signature(std::string_view text) {
  const auto parsed = json::read(text);
  return parsed ? payload_signature(**parsed) : payload_signature(json::Value(nullptr));
}

std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The signature by text when the signer settles it; `settled` says whether it did.
std::uint64_t text_signature(std::string_view text, bool& settled) {
  PayloadTextSigner signer;
  const std::optional<std::uint64_t> signature = signer.signature_of(text);
  settled = signature.has_value();
  return signature ? *signature : parsed_signature(text);
}

TEST(PayloadTextSignatureTest, TrickyTextsSignAsTheirParsedValues) {
  struct Case {
    std::string text;
    bool settled;  // whether the text signer settles it without the reader
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"c":[1,{"d":null}],"e":"x"},"f":[[true],[[false]]]})", true},
      {R"({"a":{"b":{"c":{"d":[{"e":[{"f":1}]}]}}}})", true},
      {R"( { "a" : [ 1 , 2 ] ,	"b"
 : { } , "c" : [ ] } )", true},
      // Numbers of every kind, and spellings of one number.
      {R"({"a":-0.0,"b":0.0,"c":0,"d":-0,"e":1,"f":1.0,"g":1.00,"h":10.50})", true},
      {R"({"a":1e300,"b":1E300,"c":1e+300,"d":1e-7,"e":2.5e-3,"f":-1.5E2,"g":1e0,"h":0e5})", true},
      {R"({"a":18446744073709551615,"b":18446744073709551616,"c":-9223372036854775808,"d":-9223372036854775809})", true},
      {R"({"a":9007199254740993,"b":123456789012345678901234567890,"c":0.1,"d":3.14159265358979323846})", true},
      {R"({"a":1e16,"b":1e15,"c":12345678901234567.0,"d":0.0001,"e":0.00001,"f":5e-324,"g":1.7976931348623157e308})", true},
      {R"([1e400])", false},
      {R"({"a":-1e400})", false},
      {R"({"a":1e-400})", false},
      {"{\"a\":" + std::string(301, '1') + "}", false},
      // Texts: escapes, \u sequences, raw UTF-8.
      {R"({"a":"q\"u\\o\/t\b\f\n\r\t","b":"\u0041\u00e9\u20ac\u0000x","c":"é€😀","d":"\u00E9"})", true},
      {R"({"a":"\ud83d\ude00"})", false},
      {R"({"a":"\ud800"})", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\x01\"}", false},
      // Names: empty ones, dots, escapes, repeats and order.
      {R"({"":1,"a":{"":{"":2},"b":3},"a.b":4})", true},
      {R"({"":{"b":1}})", true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"x":1},"a":{"y":2}})", false},
      {R"({"a":[{"x":1,"x":[2,3]}]})", false},
      {R"({"\u0061":1,"a":2})", false},
      {R"({"a\"b":1})", false},
      {R"({"é":1,"z":2})", false},
      {R"({"z":1,"é":2})", true},
      {R"({"a":1,"ab":2,"b":{"c4":3,"c40":4}})", true},
      {R"({"ab":1,"a":2})", false},
      {R"({"b":{"c40":1,"c4":2}})", false},
      // Whole documents other than objects; nulls and empty containers set nothing.
      {"5", true},
      {"-0", true},
      {R"("x")", true},
      {"true", true},
      {"null", true},
      {"[]", true},
      {R"([{"a":null},[],{}])", true},
      // Texts the reader refuses or reads with help: a byte order mark, trailing data, faults.
      {"\xEF\xBB\xBF{\"a\":1}", false},
      {R"({"a":1} x)", false},
      {R"({"a":1)", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":1e})", false},
      {R"({"a":+1})", false},
      {R"({"a":.5})", false},
      {R"({"a":NaN})", false},
      {R"({"a":tru})", false},
      {"", false},
      // The nesting limits: the signer's, the reader's, one past the reader's.
      {"{\"a\":" + nested(json::kQuickDepth - 1, "1") + "}", true},
      {"{\"a\":" + nested(json::kQuickDepth, "1") + "}", false},
      {nested(json::kMaxNestingDepth, "\"x\""), false},
      {nested(json::kMaxNestingDepth + 1, "\"x\""), false},
  };
  for (const Case& c : cases) {
    bool settled = false;
    EXPECT_EQ(text_signature(c.text, settled), parsed_signature(c.text)) << c.text;
    EXPECT_EQ(settled, c.settled) << c.text;
  }
  // A signer reused after texts it left to the reader starts afresh.
  PayloadTextSigner signer;
  for (const Case& c : cases) {
    if (const auto signature = signer.signature_of(c.text)) {
      EXPECT_EQ(*signature, parsed_signature(c.text)) << c.text;
    }
  }
}

// Pinned signatures, as the parsed route gave them before the text route was added: written nodes
// are signed from their values and loaded ones from their texts, and a search's mask is built the
// value's way, so neither route may drift, nor the number texts and paths both hash.
TEST(PayloadTextSignatureTest, SignaturesStayThoseComputedBeforeTheTextRoute) {
  struct Case {
    std::string text;
    std::uint64_t signature;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"c":[1,{"d":null}],"e":"x"},"f":[[true],[[false]]]})", 0x0000000800081040ULL},
      {" { \"a\" : [ 1 , 2 ] ,\t\"b\" : { } , \"c\" : [ ] } ", 0x0000000000000041ULL},
      {R"({"a":-0.0,"b":0.0,"c":0,"d":-0,"e":1,"f":1.0,"g":1.00,"h":10.50})", 0x8004000084808402ULL},
      {R"({"a":1e300,"b":1E300,"c":1e+300,"d":1e-7,"e":2.5e-3,"f":-1.5E2,"g":1e0,"h":0e5})", 0x0100000104a00104ULL},
      {R"({"a":18446744073709551615,"b":18446744073709551616,"c":-9223372036854775808,"d":-9223372036854775809})", 0x00c0400400000000ULL},
      {R"({"a":9007199254740993,"b":123456789012345678901234567890,"c":0.1,"d":3.14159265358979323846})", 0x0620002000000000ULL},
      {R"({"a":1e16,"b":1e15,"c":12345678901234567.0,"d":0.0001,"e":0.00001,"f":5e-324,"g":1.7976931348623157e308})", 0x00400000a0420401ULL},
      {R"({"a":123456789012345678,"b":1234567890123456789,"c":-123456789012345678,"d":-1234567890123456789})", 0x1400000000000180ULL},
      {R"({"a":"q\"u\\o\/t\b\f\n\r\t","b":"\u0041\u00e9\u20ac\u0000x","c":"é€😀","d":"\u00E9"})", 0x001000008000c000ULL},
      {R"({"a":"\ud83d\ude00","b":"\uD83D\uDE00"})", 0x0000080080000000ULL},
      {R"({"":1,"a":{"":{"":2},"b":3},"a.b":4})", 0x0020002420000000ULL},
      {R"({"":{"b":1}})", 0x0000000000000040ULL},
      {R"({"b":1,"a":2})", 0x0000000000000041ULL},
      {R"({"a":1,"a":2})", 0x0000000000000001ULL},
      {R"({"\u0061":1,"k\"":[2,"two"]})", 0x0000000008200040ULL},
      {R"({"z":1,"é":2,"中":"文"})", 0x0000000408002000ULL},
      {R"({"tags":["t0","u1","any"],"c40":"c0","n":12,"m40":0.5})", 0x0001080540000200ULL},
      {R"({"long":")" + std::string(70, 'x') + R"(",")" + std::string(50, 'n') + R"(":)" + std::string(40, '7') + "}", 0x0000000000480000ULL},
      {R"(5)", 0x0000000040000000ULL},
      {R"(-0)", 0x0000000000200000ULL},
      {R"("x")", 0x0000000000400000ULL},
      {R"(true)", 0x0000004000000000ULL},
      {R"(null)", 0x0000000000000000ULL},
      {R"([1,[2,[3]]])", 0x0000002010040000ULL},
      {R"([{"a":null},[],{}])", 0x0000000000000000ULL},
      {"{\"a\":" + nested(63, "1") + "}", 0x0000000000000040ULL},
      {"{\"a\":" + nested(64, "1") + "}", 0x0000000000000040ULL},
      {"\xEF\xBB\xBF{\"a\":1}", 0x0000000000000040ULL},
      {R"({"a":1} x)", 0x0000000000000000ULL},
      {R"({"a":01})", 0x0000000000000000ULL},
      {R"([1e400])", 0x0000000000000000ULL},
      {R"({"a":1e-400})", 0x0000000000000800ULL},
  };
  for (const Case& c : cases) {
    bool settled = false;
    EXPECT_EQ(parsed_signature(c.text), c.signature) << c.text;
    EXPECT_EQ(text_signature(c.text, settled), c.signature) << c.text;
  }
}

// Random payload texts: every kind of value, names in and out of order and repeated, escapes,
// whitespace, numbers in every spelling, and some texts broken or nested too deep.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string payload() {
    text_.clear();
    if (chance(1)) text_ += "\xEF\xBB\xBF";
    space();
    if (chance(85)) {
      object(3);
    } else {
      value(3);
    }
    space();
    if (chance(2)) text_ += chance(50) ? "x" : "}";
    if (chance(2) && !text_.empty()) text_.pop_back();
    return text_;
  }

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  void space() {
    static const char* const kSpaces[] = {" ", "\t", "\n", "\r", "  \n "};
    if (chance(15)) text_ += kSpaces[below(std::size(kSpaces))];
  }

  void value(int depth) {
    const std::size_t kind = depth <= 0 ? below(6) : below(8);
    switch (kind) {
      case 0:
      case 1: number(); break;
      case 2:
      case 3: string(); break;
      case 4: text_ += chance(50) ? "true" : "false"; break;
      case 5: text_ += "null"; break;
      case 6: array(depth - 1); break;
      default: object(depth - 1); break;
    }
  }

  void array(int depth) {
    text_ += '[';
    space();
    if (chance(5)) {
      text_ += nested(json::kQuickDepth - 2 + below(4), "1");
    } else {
      for (std::size_t n = below(4), i = 0; i < n; ++i) {
        if (i > 0) text_ += ',';
        space();
        value(depth);
        space();
      }
    }
    text_ += ']';
  }

  void object(int depth) {
    static const char* const kNames[] = {"a", "b", "c", "a.b", "", "tags", "\\u0061", "\xC3\xA9", "k\\\"", "z"};
    std::vector<std::string> names;
    for (std::size_t n = below(5); n > 0; --n) names.emplace_back(kNames[below(std::size(kNames))]);
    if (chance(70)) std::sort(names.begin(), names.end());
    if (chance(60)) names.erase(std::unique(names.begin(), names.end()), names.end());
    text_ += '{';
    space();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text_ += ',';
      space();
      text_ += '"' + names[i] + '"';
      space();
      text_ += ':';
      space();
      value(depth);
      space();
    }
    text_ += '}';
  }

  void number() {
    static const char* const kTokens[] = {
        "0", "-0", "1", "-1", "0.0", "-0.0", "1.0", "1.50", "1e300", "1E300", "1e+2", "1e-7", "2.5e-3",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "9007199254740993", "123456789012345678901234567890", "1e400", "1e-400", "0.1", "1e16", "1e15",
        "0.00001", "0.0001", "5e-324", "01", "1.", "-", "1e"};
    if (chance(40)) {
      text_ += kTokens[below(std::size(kTokens))];
      return;
    }
    char buf[64];
    if (chance(50)) {
      const auto n = std::uniform_int_distribution<std::int64_t>(-1'000'000, 1'000'000'000'000)(rng_);
      text_.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
    } else {
      const double x = std::uniform_real_distribution<double>(-1.0, 1.0)(rng_) *
                       std::pow(10.0, static_cast<double>(below(40)) - 20.0);
      const auto format = chance(50) ? std::chars_format::scientific : std::chars_format::fixed;
      text_.append(buf, std::to_chars(buf, buf + sizeof buf, x, format).ptr);
    }
  }

  void string() {
    static const char* const kPieces[] = {"a", "x", "", "a:1", ".", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n",
                                          "\\r", "\\t", "\\u0041", "\\u00e9", "\\u20AC", "\\u0000", "\\ud83d\\ude00",
                                          "\\ud800", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\x01"};
    text_ += '"';
    for (std::size_t n = below(4); n > 0; --n) {
      const std::size_t piece = below(std::size(kPieces) + 20);
      text_ += piece < std::size(kPieces) ? kPieces[piece] : "t";
    }
    text_ += '"';
  }

  std::mt19937_64 rng_;
  std::string text_;
};

TEST(PayloadTextSignatureTest, RandomTextsSignAsTheirParsedValues) {
  PayloadTextSigner signer;
  std::size_t settled = 0;
  std::size_t texts = 0;
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    TextGenerator gen(seed);
    for (int round = 0; round < 2000; ++round, ++texts) {
      const std::string text = gen.payload();
      const std::uint64_t expected = parsed_signature(text);
      if (const auto signature = signer.signature_of(text)) {
        ++settled;
        ASSERT_EQ(*signature, expected) << "seed " << seed << ": " << text;
      }
    }
  }
  // The text route carried most of the texts, not only the easy ones.
  EXPECT_GT(settled, texts / 4);
}

}  // namespace
}  // namespace dazevizer
