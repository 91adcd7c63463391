/*
 * Checks the JSON filter module from end to end: parsing filter objects into printed term trees,
 * the first error reported for bad input, RFC3339 timestamps to nanoseconds, matching against
 * parsed payloads, the must-have bit mask, deep copies, and the three-way verdict of matching on
 * raw payload text. Each test runs a table of cases through one entry point and tags every failure
 * with its input. The `parse` helper builds the filters that most tests share. `leaf_bit` rebuilds
 * one mask bit from a "field:value" key, so mask expectations can be written from those keys.
 */
#include "filter/filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "filter/time.hpp"
#include "payload_json.hpp"
#include "siphash.hpp"
#include "support/json_text.hpp"

namespace dazevizer {
namespace {

using dazevizer::testing::J;

// Parses a filter that every caller expects to be valid. A rejected text is recorded as a
// non-fatal failure, and an empty And is returned so the rest of the case table still runs. An
// empty And matches every payload, even a bare null.
Filter parse(std::string_view text) {
  auto f = Filter::from_json(J(text));
  // Reads error() only when parsing failed, because a successful result carries no error.
  EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error());
  return f ? std::move(*f) : Filter(filter::And{});
}

// Nanoseconds since the Unix epoch: 1704067200 seconds times 10^9. The time test confirms this
// value for 2024-01-01T00:00:00Z and for the same instant written with other offsets.
constexpr std::int64_t kNewYear2024 = 1704067200LL * 1'000'000'000;

// Terms come out in byte order of their keys, not in source order. For example, "$gt" prints
// before "$lt", "$and" before "b", and "$afterEq" < "$before" < "$beforeEq". Several terms are
// wrapped in And, and a single term stands alone. Range bounds print as floats even when written
// as integers (18 becomes Number(18.0)), while equality keeps the integer/float kind. An unknown
// top-level "$not" is read as a plain field name. An empty operator object next to other keys is
// dropped without error.
TEST(FilterParseTest, ParsesToTermsInKeyOrder) {
  const std::pair<const char*, std::string> cases[] = {
      {R"({"age": {"$gte": 18}, "tag": "x"})", R"(And([Range("age", Gte, Number(18.0)), Eq("tag", String("x"))]))"},
      {R"({"age": {"$lt": 65, "$gt": 18}})", R"(And([Range("age", Gt, Number(18.0)), Range("age", Lt, Number(65.0))]))"},
      {R"({"$and": [{"a": 1}], "b": 2})", R"(And([And([Eq("a", Number(1))]), Eq("b", Number(2))]))"},
      {R"({"$and": []})", "And([])"},
      {R"({"$or": []})", "Or([])"},
      {R"({"$or": [{"a": 1.0}, {"b": {"$ne": null}}]})", R"(Or([Eq("a", Number(1.0)), Ne("b", Null)]))"},
      {R"({"a": {"$eq": {"k": [1, -2, "s"]}}})", R"(Eq("a", Object {"k": Array [Number(1), Number(-2), String("s")]}))"},
      {R"({"a": [true, false]})", R"(Eq("a", Array [Bool(true), Bool(false)]))"},
      {R"({"n": {"$size": 0}})", R"(Size("n", 0))"},
      {R"({"n": {"$lte": -3, "$gt": "m"}})", R"(And([Range("n", Gt, String("m")), Range("n", Lte, Number(-3.0))]))"},
      {R"({"n": {"$gt": 0.5}})", R"(Range("n", Gt, Number(0.5)))"},
      {R"({"t": {"$in": [1, "x"], "$nin": [], "$all": [null]}})",
       R"(And([All("t", [Null]), In("t", [Number(1), String("x")]), Nin("t", [])]))"},
      {R"({"t": {"$type": "weird", "$exists": false}})", R"(And([Exists("t", false), TypeMatch("t", "weird")]))"},
      {R"({"s": {"$startsWith": "a\"b", "$contains": "\n"}})", R"(And([Contains("s", "\n"), StartsWith("s", "a\"b")]))"},
      {R"({"t": {"$after": "2024-01-01T00:00:00Z"}})", R"(TimeRange("t", Gt, 1704067200000000000))"},
      {R"({"t": {"$beforeEq": "2024-01-01T08:00:00+08:00", "$afterEq": "1970-01-01T00:00:00Z", "$before": "1970-01-01T00:00:01Z"}})",
       R"(And([TimeRange("t", Gte, 0), TimeRange("t", Lt, 1000000000), TimeRange("t", Lte, 1704067200000000000)]))"},
      {R"({"$not": {"$eq": 1}})", R"(Eq("$not", Number(1)))"},
      {R"({"a": {}, "b": 1})", R"(Eq("b", Number(1)))"},
  };
  // Compares the printed form, which shows the whole tree: term order, number kinds and nesting.
  for (const auto& [text, printed] : cases) EXPECT_EQ(parse(text).to_string(), printed) << text;
}

// Errors are reported in the same key order that parsing uses, so only the first bad term is
// named. Later bad terms, such as "$in" on c after "$bad" on b, are never reached. Operators are
// case-sensitive, and $size accepts 0 but rejects negatives, integral floats like 2.0, and
// strings. A year outside the nanosecond range fails as an invalid time, not as a wrong type.
TEST(FilterParseTest, ReportsTheFirstErrorInKeyOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "过滤条件不能为空"},
      {R"({"a": {}})", "过滤条件不能为空"},
      {"[1, 2]", "过滤条件必须是 JSON 对象"},
      {R"("x")", "过滤条件必须是 JSON 对象"},
      {R"({"$and": [{}]})", "过滤条件不能为空"},
      {R"({"$and": {"a": 1}})", "$and 必须是数组"},
      {R"({"$or": 1})", "$or 必须是数组"},
      {R"({"$and": [5]})", "过滤条件必须是 JSON 对象"},
      {R"({"$and": [{"a": 1}, {"b": {"$bad": 1}}, {"c": {"$in": 1}}]})", "未知操作符: $bad"},
      {R"({"$not": {"a": 1}})", "未知操作符: a"},
      {R"({"a": {"$and": [{"b": 1}]}})", "未知操作符: $and"},
      {R"({"a": {"$regex": "x"}})", "未知操作符: $regex"},
      {R"({"a": {"$startswith": "x"}})", "未知操作符: $startswith"},
      {R"({"n": {"$size": -1}})", "$size 需要正整数"},
      {R"({"n": {"$size": 2.0}})", "$size 需要正整数"},
      {R"({"n": {"$size": "2"}})", "$size 需要正整数"},
      {R"({"a": {"$gt": true}})", "$gt 需要数字或字符串"},
      {R"({"a": {"$lte": null}})", "$lte 需要数字或字符串"},
      {R"({"a": {"$in": 1}, "b": {"$nin": 1}})", "$in 需要数组"},
      {R"({"b": {"$nin": {}}})", "$nin 需要数组"},
      {R"({"b": {"$all": "x"}})", "$all 需要数组"},
      {R"({"b": {"$type": 1}})", "$type 需要字符串"},
      {R"({"b": {"$exists": 1}})", "$exists 需要布尔值"},
      {R"({"b": {"$contains": []}})", "$contains 需要字符串"},
      {R"({"b": {"$startsWith": null}})", "$startsWith 需要字符串"},
      {R"({"t": {"$after": 5}})", "$after 需要 RFC3339 字符串"},
      {R"({"t": {"$afterEq": "2024-01-01"}})", "$afterEq 包含无效 RFC3339 时间: 2024-01-01"},
      {R"({"t": {"$before": "2300-01-01T00:00:00Z"}})", "$before 包含无效 RFC3339 时间: 2300-01-01T00:00:00Z"},
      {R"({"a": {"$in": []}, "t": {"$beforeEq": 1}})", "$beforeEq 需要 RFC3339 字符串"},
  };
  for (const auto& [text, error] : cases) {
    auto f = Filter::from_json(J(text));
    // ASSERT stops here if a bad text is accepted, so error() is never read from a successful
    // result.
    ASSERT_FALSE(f.has_value()) << text;
    EXPECT_EQ(f.error(), error) << text;
  }
}

// 'T' and 'Z' are accepted in either case. The offset is subtracted, so 08:00+08:00 and
// 19:30-04:30 on the previous day both equal the UTC midnight value. Fractions past nine digits
// are cut off, not rounded (.123456789123 gives 123456789). The accepted range is exactly the
// int64 nanosecond range, and one nanosecond past either end gives nullopt. 2024-02-29 sits 31 +
// 28 = 59 days after January 1.
TEST(FilterTimeTest, ParsesRfc3339ToNanosecondsWithItsOffset) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-01-01T00:00:00Z", kNewYear2024},
      {"2024-01-01t00:00:00z", kNewYear2024},
      {"2024-01-01T08:00:00+08:00", kNewYear2024},
      {"2023-12-31T19:30:00-04:30", kNewYear2024},
      {"2024-01-01T00:00:00.5Z", kNewYear2024 + 500'000'000},
      {"2024-01-01T00:00:00.123456789123Z", kNewYear2024 + 123'456'789},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00Z", kNewYear2024 + 59LL * 86400 * 1'000'000'000},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<std::int64_t>::min()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2300-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0800", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, nanos] : cases) EXPECT_EQ(filter::parse_rfc3339_nanos(text), nanos) << text;
}

// One row of a match table: the filter text, the payload text and the expected verdict. Both match
// tests use it.
struct MatchCase {
  const char* filter;
  const char* payload;
  bool matches;
};

TEST(FilterMatchTest, EvaluatesEveryVariant) {
  const MatchCase cases[] = {
      {R"({"a": 1})", R"({"a": 1})", true},
      {R"({"a": 1.0})", R"({"a": 1})", false},
      {R"({"a": 1.0})", R"({"a": 1.0})", true},
      {R"({"a": 0.0})", R"({"a": -0.0})", true},
      {R"({"a": "1"})", R"({"a": 1})", false},
      {R"({"a": [1, 2]})", R"({"a": [1, 2]})", true},
      {R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
      {R"({"a": {"$eq": {"k": 1}}})", R"({"a": {"k": 1}})", true},
      {R"({"a": {"$gte": 1.0}})", R"({"a": 1})", true},
      {R"({"a": {"$gte": 1.0}})", R"({"a": 1.0})", true},
      {R"({"a": {"$gt": 1}})", R"({"a": "2"})", false},
      {R"({"a": {"$lt": 0}})", R"({"a": -1})", true},
      {R"({"a": {"$gt": 18446744073709551615}})", R"({"a": 18446744073709551615})", false},
      {R"({"a": null})", R"({"a": null})", true},
      {R"({"a": {"$exists": true}})", R"({"a": null})", true},
      {R"({"a": {"$type": "null"}})", R"({"a": null})", true},
      {R"({"a": {"$exists": false}})", R"({"a": null})", false},
      {R"({"a": {"$ne": 1}})", "{}", true},
      {R"({"a": {"$nin": [1]}})", "{}", true},
      {R"({"a": {"$exists": false}})", "{}", true},
      {R"({"a": {"$ne": 1}})", "5", true},
      {R"({"a": {"$exists": false}})", "5", true},
      {R"({"a": {"$exists": true}})", "5", false},
      {R"({"a": {"$nin": [1]}})", "[1]", true},
      {R"({"a": {"$ne": null}})", R"({"a": null})", false},
      {R"({"name": {"$lt": "b"}})", R"({"name": "a"})", true},
      {R"({"name": {"$lt": "b"}})", R"({"name": "abc"})", true},
      {R"({"name": {"$lt": "b"}})", R"({"name": "b"})", false},
      {R"({"name": {"$lt": "b"}})", R"({"name": 5})", false},
      {R"({"name": {"$lt": "abc"}})", R"({"name": "ab"})", true},
      {R"({"name": {"$gt": "z"}})", R"({"name": "\u00e9"})", true},
      {R"({"a": {"$in": []}})", R"({"a": 1})", false},
      {R"({"a": {"$in": [2, 1]}})", R"({"a": 1})", true},
      {R"({"a": {"$in": [1.0]}})", R"({"a": 1})", false},
      {R"({"a": {"$nin": []}})", R"({"a": 1})", true},
      {R"({"a": {"$nin": [2, 1]}})", R"({"a": 1})", false},
      {R"({"tags": {"$all": []}})", R"({"tags": []})", true},
      {R"({"tags": {"$all": []}})", R"({"tags": "x"})", false},
      {R"({"tags": {"$all": ["x", "x"]}})", R"({"tags": ["x"]})", true},
      {R"({"tags": {"$all": ["x", "y"]}})", R"({"tags": ["y", "z", "x"]})", true},
      {R"({"tags": {"$all": ["x", "y"]}})", R"({"tags": ["x"]})", false},
      {R"({"tags": {"$size": 0}})", R"({"tags": []})", true},
      {R"({"tags": {"$size": 0}})", R"({"tags": {}})", false},
      {R"({"tags": {"$size": 2}})", R"({"tags": [1, [2, 3]]})", true},
      {R"({"tags": "x"})", R"({"tags": ["x"]})", false},
      {R"({"s": {"$contains": ""}})", R"({"s": ""})", true},
      {R"({"s": {"$contains": ""}})", R"({"s": ["x"]})", false},
      {R"({"s": {"$contains": "ell"}})", R"({"s": "hello"})", true},
      {R"({"s": {"$contains": "x"}})", R"({"s": ["x"]})", false},
      {R"({"s": {"$startsWith": "he"}})", R"({"s": "hello"})", true},
      {R"({"s": {"$startsWith": "el"}})", R"({"s": "hello"})", false},
      {R"({"s": {"$type": "number"}})", R"({"s": 1.5})", true},
      {R"({"s": {"$type": "Number"}})", R"({"s": 1.5})", false},
      {R"({"s": {"$type": "object"}})", R"({"s": {}})", true},
      {R"({"t": {"$after": "2024-01-01T00:00:00Z"}})", R"({"t": "2024-01-01T08:00:01+08:00"})", true},
      {R"({"t": {"$after": "2024-01-01T00:00:00Z"}})", R"({"t": "2024-01-01T08:00:00+08:00"})", false},
      {R"({"t": {"$afterEq": "2024-01-01T00:00:00Z"}})", R"({"t": "2024-01-01T08:00:00+08:00"})", true},
      {R"({"t": {"$before": "2024-01-01T00:00:00Z"}})", R"({"t": "2023-12-31T23:59:59.999Z"})", true},
      {R"({"t": {"$before": "2024-01-01T00:00:00Z"}})", R"({"t": "yesterday"})", false},
      {R"({"t": {"$before": "2024-01-01T00:00:00Z"}})", R"({"t": 0})", false},
      {R"({"t": {"$beforeEq": "2024-01-01T00:00:00Z"}})", "{}", false},
      {R"({"$and": []})", "null", true},
      {R"({"$or": []})", R"({"a": 1})", false},
      {R"({"$or": [{"a": 2}, {"b": {"$exists": true}}]})", R"({"b": 0})", true},
      {R"({"a": 1, "b": {"$gt": 2}})", R"({"a": 1, "b": 3})", true},
      {R"({"a": 1, "b": {"$gt": 2}})", R"({"a": 1, "b": 2})", false},
      {R"({"a.b": 1})", R"({"a": {"b": 1}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.filter).matches(J(c.payload)), c.matches) << c.filter << " on " << c.payload;
  }
}

// Builds the four single-bound filters directly with a double bound, since parsing yields Range
// terms instead. Each payload row lists the expected results for Gt, Gte, Lt and Lte in that
// order. A string or a missing field fails all four.
TEST(FilterMatchTest, EvaluatesTheNumberBoundsTheParserNeverBuilds) {
  const Filter gt = filter::Gt{"a", 1.0}, gte = filter::Gte{"a", 1.0}, lt = filter::Lt{"a", 1.0},
               lte = filter::Lte{"a", 1.0};
  const std::tuple<const char*, bool, bool, bool, bool> cases[] = {
      {R"({"a": 1})", false, true, false, true},
      {R"({"a": 1.5})", true, true, false, false},
      {R"({"a": -7})", false, false, true, true},
      {R"({"a": "0"})", false, false, false, false},
      {"{}", false, false, false, false},
  };
  for (const auto& [payload, g, ge, l, le] : cases) {
    const auto p = J(payload);
    EXPECT_EQ(gt.matches(p), g) << payload;
    EXPECT_EQ(gte.matches(p), ge) << payload;
    EXPECT_EQ(lt.matches(p), l) << payload;
    EXPECT_EQ(lte.matches(p), le) << payload;
  }
  EXPECT_EQ(gt.to_string(), R"(Gt("a", 1.0))");
  // A NaN bound prints as NaN rather than as a number.
  EXPECT_EQ(Filter(filter::Lte{"a", std::nan("")}).to_string(), R"(Lte("a", NaN))");
  // Pins the variant index that tag() reports for Gte, so any reordering of the alternatives shows
  // up here.
  EXPECT_EQ(gte.tag(), 3u);
}

// Rebuilds one mask bit: SipHash-1-3 over the key with a 0xFF byte appended, then the low six bits
// (0..63) pick which of the 64 bits is set.
std::uint64_t leaf_bit(std::string_view text) {
  return std::uint64_t{1} << (siphash<1, 3>(std::string(text) + "\xff", 0, 0) & 63);
}

// Only scalar equalities that every match requires add bits. That covers plain and $eq terms, each
// scalar element of $all, and terms reached through nested $and. $or, null, arrays, objects, $ne,
// $in and ranges add nothing. Floats are keyed as rendered ("a:1.0"). Equality on 0.0 or -0.0 adds
// no bit, since each also matches the other, while integer 0 adds "a:0".
TEST(FilterMaskTest, OnlyEqualitiesOnScalarsContributeBits) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({"a": 1})", std::uint64_t{1} << 6},
      {R"({"a": 1, "b": {"$gt": 2}})", std::uint64_t{1} << 6},
      {R"({"a": 1.0})", leaf_bit("a:1.0")},
      {R"({"a": -3})", leaf_bit("a:-3")},
      {R"({"a": "x y"})", leaf_bit("a:x y")},
      {R"({"a": true})", leaf_bit("a:true")},
      {R"({"user.name": "x"})", leaf_bit("user.name:x")},
      {R"({"a": {"$eq": "q"}, "b": false})", leaf_bit("a:q") | leaf_bit("b:false")},
      {R"({"$and": [{"a": 1}, {"$and": [{"c": "z"}]}]})", (std::uint64_t{1} << 6) | leaf_bit("c:z")},
      {R"({"$or": [{"a": 1}]})", 0},
      {R"({"$or": [{"a": 1}, {"b": 2}]})", 0},
      {R"({"f": null})", 0},
      {R"({"f": [1, 2]})", 0},
      {R"({"f": {"$eq": {"k": 1}}})", 0},
      {R"({"a": 0.0})", 0},
      {R"({"a": -0.0})", 0},
      {R"({"a": 0})", leaf_bit("a:0")},
      {R"({"a": {"$ne": 1}})", 0},
      {R"({"a": {"$in": [1]}})", 0},
      {R"({"a": {"$gte": 1}})", 0},
      {R"({"tags": {"$all": ["x", 1]}})", leaf_bit("tags:x") | leaf_bit("tags:1")},
      {R"({"tags": {"$all": [0.0, ["x"], {"k": "x"}, null]}})", 0},
      {R"({"$and": []})", 0},
  };
  for (const auto& [text, mask] : cases) EXPECT_EQ(parse(text).extract_must_have_mask(), mask) << text;

  // The mask is blind to arrays: the pre-check passes, the full evaluation refuses.
  const Filter tags = parse(R"({"tags": "x"})");
  // Builds the payload's signature by hashing its flattened fields into one word, starting from an
  // empty prefix.
  std::uint64_t signature = 0;
  flatten_and_hash_json("", J(R"({"tags": ["x", "y"]})"), signature);
  // A zero residue means every must-have bit is present. Here the array element "x" sets the bit
  // for tags:x, so the pre-check passes.
  EXPECT_EQ(tags.extract_must_have_mask() & ~signature, 0u);
  // The pre-check is only a necessary condition: the full match still rejects a scalar equality
  // against an array.
  EXPECT_FALSE(tags.matches(J(R"({"tags": ["x", "y"]})")));
}

// Destroying the original before using the copy shows the clone shares no nodes with it: both
// printing and matching on the copy still work.
TEST(FilterCopyTest, CloneIsADeepIndependentCopy) {
  std::optional<Filter> original = parse(R"({"$or": [{"a": [1, {"k": "v"}]}, {"b": {"$in": [2]}}]})");
  const std::string printed = original->to_string();
  Filter copy = original->clone();
  original.reset();
  EXPECT_EQ(copy.to_string(), printed);
  // Matches through the second $or branch, the $in term, so nodes below the top level survive too.
  EXPECT_TRUE(copy.matches(J(R"({"b": 2})")));
}

// One row for text matching. A nullopt verdict means the text alone cannot settle the match and
// the caller must fall back to the parsed value.
struct TextCase {
  const char* filter;
  const char* text;
  std::optional<bool> verdict;
};

// The stored text settles the common filters without a parse, and leaves to the parsed value what
// it cannot settle exactly.
TEST(FilterTextTest, SettlesWhatTheTextShowsAndLeavesTheRest) {
  // The text settles the case only when the bytes map exactly onto the parsed value. Any escape in
  // a compared key or value, a repeated key, a bare "null" payload or a leading byte order mark
  // leaves it undecided. A matching key nested inside an array is not a top-level field, and a
  // top-level array never matches. List equality, and $all with nested, escaped or null elements,
  // stay undecided unless a required element is clearly missing, as with true in [null,false].
  const TextCase cases[] = {
      {R"({"category": "c42"})", R"({"category":"c42","n":7,"text":"amber note 1"})", true},
      {R"({"category": "c42"})", R"({"category":"c4","n":7})", false},
      {R"({"category": "c42"})", R"( { "n" : [1, {"category": "c42"}], "s": "category" } )", false},
      {R"({"category": "c42"})", R"(["c42"])", false},
      {R"({"category": "c42"})", R"({"category":"c\u0034\u0032"})", std::nullopt},          // escaped value
      {R"({"category": "c42"})", R"({"c\u0061tegory":"c42"})", std::nullopt},               // escaped key
      {R"({"category": "c42"})", R"({"category":"c1","category":"c42"})", std::nullopt},  // repeated key
      {R"({"category": "c42"})", "null", std::nullopt},  // the writer's stand-in for a value it refused
      {R"({"category": "c42"})", "\xEF\xBB\xBF{\"category\":\"c42\"}", std::nullopt},  // a byte order mark the reader skips
      {R"({"gone": {"$exists": false}})", "\xEF\xBB\xBF{\"gone\":1}", std::nullopt},
      {R"({"category": "c42"})", R"([{"category":"c42"}])", false},
      {R"({"flag": true, "gone": {"$exists": false}})", R"({"flag":true})", true},
      {R"({"v": null})", R"({"v":null})", std::nullopt},  // a text null may be a non-finite number
      {R"({"v": {"$ne": null}})", R"({"v":"x"})", true},
      {R"({"n": 7})", R"({"n":7})", true},
      {R"({"$or": [{"n": 7}, {"c": "x"}]})", R"({"c":"x","n":1})", true},
      {R"({"$and": [{"n": 7}, {"c": "x"}]})", R"({"c":"y","n":7})", false},
      {R"({"c": {"$in": ["x", "y"]}})", R"({"c":"y"})", true},
      {R"({"c": {"$nin": ["x"]}})", R"({})", true},
      {R"({"c": {"$startsWith": "x"}})", R"({"c":"xy"})", true},
      {R"({"c": {"$startsWith": "x"}})", R"({"c":"\u0078y"})", std::nullopt},
      {R"({"v": {"$type": "number"}})", R"({"v":null})", std::nullopt},
      {R"({"v": {"$gte": 1}})", R"({"v":null})", false},
      {R"({"v": [1, 2]})", R"({"v":[1,2]})", std::nullopt},  // equality with a list is left to the parsed value
      {R"({"v": {"$all": [[1]]}})", R"({"v":[[1]]})", std::nullopt},
      {R"({"v": {"$all": ["a"]}})", R"({"v":["b","\u0061"]})", std::nullopt},
      {R"({"v": {"$all": [true, null]}})", R"({"v":[null,true]})", std::nullopt},
      {R"({"v": {"$all": [true, null]}})", R"({"v":[null,false]})", false},
      {R"({"v": {"$contains": "b"}})", R"({"v":"a\"b"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // matches_text takes the raw text and returns the three-way verdict, not a bool.
    EXPECT_EQ(parse(c.filter).matches_text(c.text), c.verdict) << c.filter << " on " << c.text;
  }
}

// Number kinds, texts that only look alike, missing fields, nested values and lists: the text settles
// each of these, with the verdict on the value the reader builds from it.
TEST(FilterTextTest, EveryOperatorDecidesOnTheTextAsOnTheParsedValue) {
  // Every row here must be settled by the text, and with the same verdict as the parsed value.
  // Writing 1e0 counts as a float equal to 1.0, and -0 as integer 0. 18446744073709551616 is past
  // 64 bits, so it reads as the float 1.8446744073709552e19. 9007199254740993 rounds to 2^53, so
  // $gte 2^53 holds but $gt 2^53 does not. $contains looks only at the top-level field's own
  // value, so a string nested inside it does not count.
  const MatchCase cases[] = {
      {R"({"n": 1})", R"({"n":1})", true},
      {R"({"n": 1})", R"({"n":1.0})", false},
      {R"({"n": 1.0})", R"({"n":1e0})", true},
      {R"({"n": -0.0})", R"({"n":0.0})", true},
      {R"({"n": 0})", R"({"n":-0})", true},
      {R"({"n": 0})", R"({"n":0.0})", false},
      {R"({"n": -1})", R"({"n":-1})", true},
      {R"({"n": 18446744073709551615})", R"({"n":18446744073709551615})", true},
      {R"({"n": 1.8446744073709552e19})", R"({"n":18446744073709551616})", true},  // past 64 bits: a float
      {R"({"n": -9223372036854775808})", R"({"n":-9223372036854775808})", true},
      {R"({"n": "1"})", R"({"n":1})", false},
      {R"({"n": {"$in": [2, 1.0, "1"]}})", R"({"n":1})", false},
      {R"({"n": {"$in": [2, 1]}})", R"({"n":1})", true},
      {R"({"n": {"$nin": [1.0]}})", R"({"n":1})", true},
      {R"({"n": {"$ne": 1}})", R"({"m":1})", true},
      {R"({"n": {"$gte": 9007199254740992}})", R"({"n":9007199254740993})", true},
      {R"({"n": {"$gt": 9007199254740992}})", R"({"n":9007199254740993})", false},  // rounds to 2^53
      {R"({"n": {"$lt": 0}})", R"({"n":-1e-300})", true},
      {R"({"n": {"$lte": 2}})", R"({"n":"1"})", false},
      {R"({"n": {"$gte": 1}})", R"({"n":[5]})", false},
      {R"({"n": {"$gte": 1}})", R"({"m":5})", false},
      {R"({"s": {"$gte": "b"}})", R"({"s":"b"})", true},
      {R"({"s": {"$lt": "b"}})", R"({"s":"ab"})", true},
      {R"({"s": {"$gt": "a"}})", "{\"s\":\"\xc3\xa9\"}", true},  // bytes compare unsigned
      {R"({"s": {"$lt": "b"}})", R"({"s":1})", false},
      {R"({"s": {"$startsWith": ""}})", R"({"s":""})", true},
      {R"({"s": {"$startsWith": "ab"}})", R"({"s":"a"})", false},
      {R"({"s": {"$startsWith": "a"}})", R"({"s":["ab"]})", false},
      {R"({"s": {"$contains": "q"}})", R"({"t":"q","s":{"q":"q"}})", false},
      {R"({"t": {"$after": "2024-05-01T09:59:59Z"}})", R"({"t":"2024-05-01T12:00:00+02:00"})", true},
      {R"({"t": {"$before": "2024-05-01T10:00:00Z"}})", R"({"t":"2024-05-01T12:00:00+02:00"})", false},
      {R"({"t": {"$after": "2024-05-01T09:59:59Z"}})", R"({"t":"yesterday"})", false},
      {R"({"tags": {"$all": ["net"]}})", R"({"tags":["net","file"]})", true},
      {R"({"tags": {"$all": ["net", "x"]}})", R"({"tags":["net","file"]})", false},
      {R"({"tags": {"$all": []}})", R"({"tags":[]})", true},
      {R"({"tags": {"$all": []}})", R"({"tags":"net"})", false},
      {R"({"tags": {"$all": [1]}})", R"({"tags":[[1],{"a":1},1.0,"1"]})", false},
      {R"({"tags": "net"})", R"({"tags":["net","file"]})", false},
      {R"({"tags": {"$in": ["net"]}})", R"({"tags":["net"]})", false},
      {R"({"tags": {"$size": 2}})", R"({"tags":[[1,2,3],{"a":[4]}]})", true},
      {R"({"tags": {"$size": 0}})", R"({"tags":[ ]})", true},
      {R"({"tags": {"$size": 1}})", R"({"tags":[1,2]})", false},
      {R"({"tags": {"$size": 1}})", R"({"tags":"x"})", false},
      {R"({"v": {"$type": "number"}})", R"({"v":-2.5})", true},
      {R"({"v": {"$type": "array"}})", R"({"v":[]})", true},
      {R"({"v": {"$type": "object"}})", R"({"v":{}})", true},
      {R"({"v": {"$type": "string"}})", R"({"v":true})", false},
      {R"({"v": {"$type": "boolean"}})", R"({"v":false})", true},
      {R"({"v": {"$type": "boolean"}})", R"({"v":null})", false},
      {R"({"v": {"$type": "null"}})", R"({"w":null})", false},
      {R"({"a.b": 1})", R"({"a":{"b":1}})", false},  // a field names a top-level key, never a path
      {R"({"n": {"$gte": 1, "$lt": 3}, "s": {"$startsWith": "x"}})", R"({"n":2,"s":"xy"})", true},
      {R"({"$or": [{"n": {"$gt": 5}}, {"s": {"$contains": "y"}}]})", R"({"n":2,"s":"xy"})", true},
  };
  for (const auto& c : cases) {
    const Filter f = parse(c.filter);
    // Runs the same row on the value produced by the JSON reader, dereferencing the read result
    // twice.
    EXPECT_EQ(f.matches(**json::read(c.payload)), c.matches) << c.filter << " on " << c.payload;
    // Requires a definite verdict that agrees with the parsed-value result above.
    EXPECT_EQ(f.matches_text(c.payload), std::optional<bool>(c.matches)) << c.filter << " on " << c.payload;
  }
}

// A payload nested past the reader's limit reads as null, which has no fields.
TEST(FilterTextTest, NeverMatchesATextTheReaderRefuses) {
  // Inside the enclosing object this array reaches nesting depth kMaxNestingDepth + 1, one level
  // past the reader's limit.
  const std::string deep = std::string(json::kMaxNestingDepth, '[') + std::string(json::kMaxNestingDepth, ']');
  const Filter f = parse(R"({"c": "x"})");
  // Accepts false or undecided but never a match, even though the "c" field alone would match.
  EXPECT_NE(f.matches_text(R"({"c":"x","d":)" + deep + "}"), std::optional<bool>(true));
  // One bracket fewer brings the total depth to exactly kMaxNestingDepth, which the reader
  // accepts.
  const std::string shallower = std::string(json::kMaxNestingDepth - 1, '[') + std::string(json::kMaxNestingDepth - 1, ']');
  // At the limit the text is read normally, and the "c" field settles a definite match.
  EXPECT_EQ(f.matches_text(R"({"c":"x","d":)" + shallower + "}"), std::optional<bool>(true));
}

}  // namespace
}  // namespace dazevizer
