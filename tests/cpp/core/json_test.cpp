/*
 * Pins the JSON layer's behaviour through its public functions. It checks the writer's shortest
 * float text, sorted keys, escapes, and its refusal of malformed UTF-8 and over-deep nesting. On
 * the reading side it covers how numbers are typed, which error kind is reported, and the depth at
 * which building a value stops. The quick scan may vouch for a text only where
 * nlohmann::json::accept would also accept it; this is checked on fixed cases and on thousands of
 * one-byte mutations. The walking helpers are exercised on values hundreds of thousands of levels
 * deep.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "json_scan.hpp"
#include "support/json_text.hpp"

namespace dazevizer::json {
namespace {

using dazevizer::testing::J;
using dazevizer::testing::nested_array_text;
using dazevizer::testing::nested_arrays;

// append_float appends to its output, so each case starts from an empty string and compares the
// whole text.
std::string float_text(double x) {
  std::string out;
  append_float(x, out);
  return out;
}

TEST(JsonWriterTest, FloatsUseTheShortestTextThatReadsBackAsAFloat) {
  // Plain decimal form with a trailing ".0" holds from 1e-5 up to 1e15; exponent form starts at
  // 1e16 and below 1e-5. The sign of -0.0 is kept, and non-finite values are written as null.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(float_text(x), text) << x;
}

TEST(JsonWriterTest, EveryFiniteFloatReadsBackBitForBitAsAFloat) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns reach every binade, subnormals included; NaN and infinity patterns
    // are skipped.
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    // Every other round replaces x with an integer below 100000 times 2^-20 to 2^19. This gives
    // many short decimals, which the plain-decimal branch writes.
    if (i % 2 == 0) x = std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 40) - 20);
    const std::string text = float_text(x);
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << text;
    // The text must read back as a float, not as an integer; this is why whole numbers carry ".0".
    ASSERT_TRUE((*back)->is_number_float()) << text;
    // The bit patterns are compared, so a lost last bit or a dropped sign of zero fails the check.
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*back)->get<double>()), std::bit_cast<std::uint64_t>(x)) << text;
  }
}

TEST(JsonWriterTest, FloatTextIsToldFromItsDigitsOnlyWhereItIsThatText) {
  // True only for a token that is exactly what append_float writes. A trailing zero such as "1.00"
  // is false. So is "0.000001", which the writer puts in exponent form, along with any exponent
  // token and a token with no point.
  const std::pair<const char*, bool> cases[] = {
      {"1.0", true}, {"0.0", true}, {"-0.0", true}, {"0.1", true}, {"-2.5", true}, {"0.00001", true},
      {"12345678901234.0", true}, {"-1000000000000.0", true}, {"0.12345678901234", true}, {"12345678.1234567", true},
      {"1.00", false}, {"1.50", false}, {"0.00", false}, {"0.000001", false}, {"10000000000000000.0", false},
      {"1e5", false}, {"1.5e-7", false}, {"2E3", false}, {"5", false},
      // Longer: maybe the writer's text, but not told from the characters.
      {"0.123456789012345", false}, {"1000000000000000.0", false}, {"0.30000000000000004", false},
  };
  for (const auto& [token, expected] : cases) EXPECT_EQ(is_float_text(token), expected) << token;
  // Decimals of every length and place of the point: a token taken for the writer's text is that text.
  std::mt19937_64 rng(11);
  std::size_t told = 0;
  for (int i = 0; i < 200000; ++i) {
    // Random decimals with an optional sign, up to 17 whole digits with a leading nonzero digit,
    // and 1 to 18 fraction digits. Each digit is 0 with odds of at least one in three, so trailing
    // zeros and runs of zeros are common.
    std::string token = rng() % 2 ? "-" : "";
    const std::size_t whole = rng() % 18, fraction = 1 + rng() % 18;
    token += whole == 0 ? "0" : std::to_string(1 + rng() % 9);
    for (std::size_t k = 1; k < whole; ++k) token += static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10));
    token += '.';
    for (std::size_t k = 0; k < fraction; ++k) token += static_cast<char>('0' + (rng() % 3 == 0 ? 0 : rng() % 10));
    if (!is_float_text(token)) continue;
    ++told;
    // Any token is_float_text accepts must be exactly what the writer produces for its value, so
    // no false positive is allowed.
    ASSERT_EQ(float_text(std::stod(token)), token);
  }
  // At least 10000 of the 200000 tokens must be accepted, or the loop above checked almost
  // nothing.
  EXPECT_GT(told, 10000u);
  // And the writer's texts of short decimals are told as such.
  for (int i = 0; i < 20000; ++i) {
    // An integer below 1e8 divided by a power of ten from 1 to 1e11. Only outputs without an
    // exponent must be recognised, which checks the other direction: no false negatives on short
    // decimals.
    const double x = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<double>(rng() % 12));
    const std::string text = float_text(x);
    if (text.find('e') == std::string::npos) {
      EXPECT_TRUE(is_float_text(text)) << text;
    }
  }
}

TEST(JsonWriterTest, CompactTextSortsKeysAndEscapesStrings) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({true, nullptr, -3, 2.0});
  v["s"] = std::string("q\"\\/\n\t\x01\x7f h\xC3\xA9llo \xF0\x9F\x98\x80");
  v["e"] = Value::object();
  EXPECT_EQ(to_compact(v).value(),
            "{\"a\":[true,null,-3,2.0],\"b\":1,\"e\":{},\"s\":\"q\\\"\\\\/\\n\\t\\u0001\x7f h\xC3\xA9llo \xF0\x9F\x98\x80\"}");
}

TEST(JsonWriterTest, RefusesInvalidUtf8AndNestingPastTheLimit) {
  // Each of these byte strings must be refused both as a string value and as an object key.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(to_compact(Value(std::string(bad))).has_value()) << bad;
    Value keyed = Value::object();
    keyed[bad] = 1;
    EXPECT_FALSE(to_compact(keyed).has_value()) << bad;
  }
  // Exactly kMaxNestingDepth levels are written; one more level, or 200000, is refused.
  EXPECT_EQ(to_compact(nested_arrays(kMaxNestingDepth)).value(), nested_array_text(kMaxNestingDepth));
  EXPECT_FALSE(to_compact(nested_arrays(kMaxNestingDepth + 1)).has_value());
  EXPECT_FALSE(to_compact(nested_arrays(200000)).has_value());
}

TEST(JsonReaderTest, NonNegativeIntegersAreUnsignedNegativesSignedFractionsFloats) {
  struct Case {
    const char* text;
    Value::value_t type;
  };
  // Integers of zero or more, "-0" included, up to 2^64-1 are unsigned. Negatives down to
  // INT64_MIN are signed. Anything past either end becomes a float, as does any fraction or
  // exponent.
  const Case cases[] = {
      {"1", Value::value_t::number_unsigned},
      {"0", Value::value_t::number_unsigned},
      {"-0", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"-1", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"1.0", Value::value_t::number_float},
      {"1e2", Value::value_t::number_float},
      {"18446744073709551616", Value::value_t::number_float},
      {"-9223372036854775809", Value::value_t::number_float},
  };
  for (const auto& c : cases) EXPECT_EQ(J(c.text).type(), c.type) << c.text;
  // Numbers nested inside containers get the same unsigned kind.
  EXPECT_TRUE(J("{\"a\":[0,{\"b\":5}]}")["a"][1]["b"].is_number_unsigned());
}

TEST(JsonReaderTest, SyntaxErrorsTrailingDataAndWhitespace) {
  using K = ReadError::Kind;
  struct Case {
    std::string text;
    bool ok;
    K kind;
  };
  // kind is ignored for texts that parse. Trailing space, newline, tab and carriage return are
  // allowed, but a form feed counts as trailing data. "1e400" overflows a double and is a Syntax
  // error.
  const Case cases[] = {
      {"{\"a\":1}\n  \t\r", true, K::Syntax},
      {" 5 ", true, K::Syntax},
      {"", false, K::Syntax},
      {"  \n", false, K::Syntax},
      {"{\"a\":", false, K::Syntax},
      {"[1,]", false, K::Syntax},
      {"tru", false, K::Syntax},
      {"1e400", false, K::Syntax},
      {"\"\xC3\"", false, K::Syntax},
      {"{\"a\":1} x", false, K::Trailing},
      {"{\"a\":1}{}", false, K::Trailing},
      {"1 2", false, K::Trailing},
      {"[1]\f", false, K::Trailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = check_syntax(c.text);
    auto built = read(c.text);
    // check_syntax and read must agree on success, on the error kind, and on a message that gives
    // a line.
    ASSERT_EQ(checked.has_value(), c.ok);
    ASSERT_EQ(built.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(checked.error().kind, c.kind);
    EXPECT_EQ(built.error().kind, c.kind);
    EXPECT_NE(checked.error().message.find("line "), std::string::npos) << checked.error().message;
  }
}

TEST(JsonReaderTest, BuildsUpToTheNestingLimitButChecksAnyDepth) {
  // read builds exactly kMaxNestingDepth levels and reports TooDeep past that. check_syntax has no
  // depth limit and accepts a million levels.
  EXPECT_EQ(nesting_depth(*read(nested_array_text(kMaxNestingDepth)).value()), kMaxNestingDepth);
  auto too_deep = read(nested_array_text(kMaxNestingDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, ReadError::Kind::TooDeep);
  EXPECT_TRUE(check_syntax(nested_array_text(200)).has_value());
  EXPECT_TRUE(check_syntax(nested_array_text(1'000'000)).has_value());

  // 10 MiB of brackets that are never closed is a Syntax error for the checker, and read refuses
  // it too.
  const std::string hostile(10 * 1024 * 1024, '[');
  auto checked = check_syntax(hostile);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, ReadError::Kind::Syntax);
  EXPECT_FALSE(read(hostile).has_value());
}

// The quick pass answers alone for plain documents and must never vouch for a text the full reader
// refuses; whatever it leaves open goes to the full reader.
TEST(JsonQuickScanTest, VouchesForPlainDocumentsAndLeavesTheRestToTheFullReader) {
  // The second group holds texts the full reader accepts but the quick pass declines: exponents,
  // surrogate-pair escapes, a leading byte sequence, a 400-digit number and 100 levels of nesting.
  // Every text in the last group is malformed.
  const std::pair<std::string, bool> cases[] = {
      {R"({"category":"c05","n":123,"text":"amber birch note 5"})", true},
      {"  [1, -0, 0.5, -12.25, true, false, null, \"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"] \n\t\r", true},
      {"{\"k\":{},\"l\":[],\"m\":[{}, [[]]], \"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\":\"\\u00e9\\u0000\\uFFFF\"}", true},
      {"\"x\"", true},
      {"7", true},
      // For the full reader: it accepts these, the quick pass does not vouch for them.
      {"1e5", false},
      {"\"\\ud83d\\ude00\"", false},
      {"\xEF\xBB\xBF{}", false},
      {std::string(400, '1'), false},
      {nested_array_text(100), false},
      // Faults.
      {"", false},
      {" ", false},
      {"{\"a\":1,}", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"tru", false},
      {"truex", false},
      {"\"a\x01\"", false},
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"\"\xC3\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"\xC0\xAF\"", false},
      {"[1]]", false},
      {"{\"a\":1} x", false},
      {"[1]\f", false},
      {"\"abc", false},
  };
  for (const auto& [text, vouched] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quick_accepts(text), vouched);
    // On every case check_syntax must give the same verdict as nlohmann::json::accept.
    EXPECT_EQ(check_syntax(text).has_value(), nlohmann::json::accept(text));
  }

  // Every byte change, cut and insertion of a few documents: the quick pass may decline, never
  // accept what the full reader refuses.
  const std::string seeds[] = {
      R"({"category":"c05","n":123,"text":"amber birch note 5","tags":["a","b"],"x":-0.25,"o":{"p":null}})",
      "[\"\\u00e9\xC3\xA9\", {\"k\": [true, false, 10, 0]}, \"\\n\"]",
  };
  // The alphabet mixes structural characters, digits, escape and literal letters, and a few
  // control and non-ASCII bytes.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \n\\u/tfnlrsa\x01\x7F\xC3\xA9\xED\xF0\xFF";
  for (const std::string& seed : seeds) {
    for (std::size_t at = 0; at <= seed.size(); ++at) {
      // The variants are the prefix up to at and the seed with byte at removed. std::min keeps the
      // second substr start at most seed.size(), since at+1 would be past the end when at equals
      // seed.size().
      std::vector<std::string> variants = {seed.substr(0, at), seed.substr(0, at) + seed.substr(std::min(at + 1, seed.size()))};
      for (const char c : alphabet) {
        if (at < seed.size()) variants.push_back(seed.substr(0, at) + c + seed.substr(at + 1));
        variants.push_back(seed.substr(0, at) + c + seed.substr(at));
      }
      for (const std::string& text : variants) {
        if (quick_accepts(text)) {
          // A decline is always allowed; only a vouch that nlohmann::json::accept contradicts
          // fails the test.
          ASSERT_TRUE(nlohmann::json::accept(text)) << text;
        }
      }
    }
  }
}

// A field search may stop where its name would stand only when no top-level name can come again or
// out of order.
TEST(JsonQuickScanTest, TellsWhenTopLevelNamesAscend) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":1,"b":{"z":1,"y":2},"c":[{"q":1,"p":2}]})", true},
      {R"( { "a" : 1 , "ab" : 2 } )", true},
      {"{}", true},
      {"{\"\x7f\":1,\"\xc3\xa9\":2}", true},  // bytes compare unsigned
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"\u0062":2})", false},
      {R"({"a":1,"b":2)", false},  // not accepted
      {R"([{"a":1}])", false},
      {R"("a")", false},
  };
  for (const auto& [text, ascending] : cases) {
    EXPECT_EQ(quick_scan(text).keys_ascending, ascending) << text;
    // accepted must match quick_accepts on the same text.
    EXPECT_EQ(quick_scan(text).accepted, quick_accepts(text)) << text;
  }
}

TEST(JsonEqualityTest, NumberKindsStayApartAndContainersCompareDeeply) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // Number kinds stay apart: unsigned 1 differs from 1.0, and unsigned 0 from -0.0. A signed
  // non-negative equals the unsigned value read from text. 0.0 equals -0.0 as floats. Arrays
  // compare in order; objects compare by keys, whatever order the keys were written in.
  const Case cases[] = {
      {J("1"), J("1.0"), false},
      {J("1"), Value(std::int64_t{1}), true},  // a signed non-negative is still a non-negative integer
      {J("-1"), J("-1.0"), false},
      {J("-1"), J("-1"), true},
      {J("0.0"), J("-0.0"), true},
      {J("0"), J("-0.0"), false},
      {J("1.5"), J("1.5"), true},
      {J("null"), J("null"), true},
      {J("null"), J("false"), false},
      {J("true"), J("true"), true},
      {J("\"1\""), J("1"), false},
      {J("[1,[2]]"), J("[1,[2]]"), true},
      {J("[1,[2]]"), J("[1,[2.0]]"), false},
      {J("[1,2]"), J("[2,1]"), false},
      {J("[1]"), J("[1,1]"), false},
      {J("{\"a\":1,\"b\":[]}"), J("{\"b\":[],\"a\":1}"), true},
      {J("{\"a\":1}"), J("{\"b\":1}"), false},
      {J("{\"a\":1}"), J("{\"a\":1,\"b\":1}"), false},
      {J("{}"), J("[]"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    // Each pair is also compared in reverse, so equal must be symmetric.
    EXPECT_EQ(equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
  // Deep values compare without recursion.
  EXPECT_TRUE(equal(nested_arrays(200000), nested_arrays(200000)));
  // Chains that differ by a single level 200000 deep must still compare unequal.
  EXPECT_FALSE(equal(nested_arrays(200000), nested_arrays(199999)));
}

TEST(JsonWalkTest, NormalizeDepthAndTypeNames) {
  Value v = Value::object();
  v["a"] = std::int64_t{5};
  v["b"] = Value::array({std::int64_t{-2}, std::int64_t{0}});
  // Non-negative signed integers become unsigned and negatives stay signed, the same kinds read
  // gives for text.
  normalize_integers(v);
  EXPECT_TRUE(v["a"].is_number_unsigned());
  EXPECT_TRUE(v["b"][0].is_number_integer() && !v["b"][0].is_number_unsigned());
  EXPECT_TRUE(v["b"][1].is_number_unsigned());
  EXPECT_EQ(nesting_depth(J("5")), 0u);
  // Containers are counted along the deepest path: object, array "a", object, array "b" gives 4; a
  // scalar is 0.
  EXPECT_EQ(nesting_depth(J("{\"a\":[1,{\"b\":[]}],\"c\":[]}")), 4u);
  Value deep = nested_arrays(300000);
  EXPECT_EQ(nesting_depth(deep), 300000u);
  // The call must return on a 300000-level value for the test to finish.
  normalize_integers(deep);

  const std::pair<const char*, const char*> names[] = {{"null", "null"},    {"true", "boolean"}, {"-1", "number"},
                                                       {"1.5", "number"},   {"\"x\"", "string"}, {"[]", "array"},
                                                       {"{}", "object"}};
  // Every numeric kind is named "number" and true is named "boolean".
  for (const auto& [text, name] : names) EXPECT_EQ(type_name(J(text)), name);
}

TEST(JsonWalkTest, CopyIntoAndDismantleKeepAndEmptyEveryLevel) {
  Value deep = nested_arrays(kMaxNestingDepth);
  // deep is a chain of kMaxNestingDepth arrays whose outer array also holds an object that nests
  // further.
  deep.push_back(J("{\"k\":[1,{\"m\":\"x\"}],\"n\":null}"));
  // Flat runs before, between and after children that hold children of their own.
  const Value mixed = J("[1,[2],\"x\",[[3],4,{\"e\":[5],\"f\":6}],[],{\"g\":{\"h\":[7]},\"i\":8,\"j\":{}},9]");
  for (const Value& source : {J("[]"), J("7"), J("{\"a\":[1,[2,[3]],{}],\"b\":{\"c\":\"d\"}}"), mixed, deep}) {
    Value copy;
    copy_into(source, copy);
    EXPECT_TRUE(equal(copy, source)) << source.dump();
    dismantle(copy);
    // dismantle must leave a container empty; a scalar must be left as it was, as the next check
    // confirms.
    EXPECT_TRUE(!copy.is_structured() || copy.empty()) << copy.dump();
    if (!source.is_structured()) {
      EXPECT_TRUE(equal(copy, source));
    }
  }
}

}  // namespace
}  // namespace dazevizer::json
