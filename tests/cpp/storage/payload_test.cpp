/*
 * Tests the stored payload and the helpers around it. A PayloadEntry made from a value keeps that
 * value and its compact text. One made from raw text keeps the bytes and parses only on the first
 * get(), and concurrent first readers share that one parse. Its filter check must agree with
 * matching the parsed value. The file also checks the 64-bit signature that flatten_and_hash_json
 * builds (one bit per leaf under its dotted path), the index key of each value kind, and the
 * memory estimate.
 */
#include "storage/memtable/payload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "payload_json.hpp"
#include "siphash.hpp"
#include "support/json_text.hpp"

namespace dazevizer::storage {
namespace {

using dazevizer::testing::J;
using dazevizer::testing::nested_array_text;
using dazevizer::testing::nested_arrays;

TEST(PayloadEntryTest, FromValueKeepsTheValueAndItsCompactText) {
  json::Value v = json::Value::object();
  v["b"] = std::int64_t{1};
  v["a"] = json::Value::array({true, nullptr, 1.0});
  const PayloadEntry entry = PayloadEntry::from_value(std::move(v));
  // The written text sorts object names, so "a" comes before "b" even though "b" was set first,
  // and the float keeps its ".0".
  EXPECT_EQ(entry.raw(), R"({"a":[true,null,1.0],"b":1})");
  ASSERT_NE(entry.cached_value(), nullptr);
  EXPECT_TRUE(entry.get()["b"].is_number_unsigned());  // non-negative integers are stored unsigned
  EXPECT_TRUE(entry.get()["a"][2].is_number_float());
}

// Text that cannot be written falls back to "null" while get() still returns the full value: here
// a 100000-deep array and a string holding the byte 0xFF. A depth of 127 writes normally.
TEST(PayloadEntryTest, FromValueNeverFailsButWritesNullForTextItCannotWrite) {
  const PayloadEntry deep = PayloadEntry::from_value(nested_arrays(100000));
  EXPECT_EQ(deep.raw(), "null");
  EXPECT_EQ(json::nesting_depth(deep.get()), 100000u);
  const PayloadEntry bad_utf8 = PayloadEntry::from_value(json::Value(std::string("\xFF")));
  EXPECT_EQ(bad_utf8.raw(), "null");
  EXPECT_EQ(PayloadEntry::from_value(nested_arrays(127)).raw(), nested_array_text(127));
}

// raw() keeps the trailing whitespace and the "1.50" spelling untouched; only the parsed value is
// normalized, so it equals {"a":1,"b":1.5}.
TEST(PayloadEntryTest, FromRawKeepsTheBytesAndParsesOnFirstUse) {
  const std::string text = "{ \"b\" : 1.50, \"a\":1}\n  \r\t";
  auto entry = PayloadEntry::from_raw(text);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->raw(), text);
  EXPECT_EQ(entry->cached_value(), nullptr);
  const json::Value& value = entry->get();
  EXPECT_EQ(entry->cached_value(), &value);
  EXPECT_TRUE(json::equal(value, J(R"({"a":1,"b":1.5})")));
  EXPECT_EQ(entry->raw(), text);
}

TEST(PayloadEntryTest, FromRawRefusesTextThatIsNotOneValue) {
  // Every case must fail with CorruptedFile, a message starting with its prefix, and a "line "
  // position. Data after one complete value gets the tail message; truncated, empty, blank or 10
  // MiB of open brackets get the parse error.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":1} x", "JSON 尾部数据无效 (Invalid JSON tail): "},
      {"[1][2]", "JSON 尾部数据无效 (Invalid JSON tail): "},
      {"{\"a\":", "JSON 解析错误 (JSON parse error): "},
      {"", "JSON 解析错误 (JSON parse error): "},
      {" \n ", "JSON 解析错误 (JSON parse error): "},
      {"nul", "JSON 解析错误 (JSON parse error): "},
      {std::string(10 * 1024 * 1024, '['), "JSON 解析错误 (JSON parse error): "},
  };
  for (const auto& [text, prefix] : cases) {
    auto entry = PayloadEntry::from_raw(text);
    ASSERT_FALSE(entry.has_value()) << text.substr(0, 20);
    EXPECT_EQ(entry.error().kind(), ErrorKind::CorruptedFile);
    EXPECT_TRUE(entry.error().text().starts_with(prefix)) << entry.error().text();
    EXPECT_NE(entry.error().text().find("line "), std::string::npos) << entry.error().text();
  }
}

// from_raw accepts text of any depth, but get() builds a value only up to json::kMaxNestingDepth
// and yields null beyond it.
TEST(PayloadEntryTest, DeepStoredTextLoadsButBuildsOnlyToTheNestingLimit) {
  for (std::size_t depth : {127u, 128u, 200u, 1'000'000u}) {
    auto entry = PayloadEntry::from_raw(nested_array_text(depth));
    ASSERT_TRUE(entry.has_value()) << depth;
    const json::Value& value = entry->get();
    if (depth <= json::kMaxNestingDepth) {
      EXPECT_EQ(json::nesting_depth(value), depth);
    } else {
      EXPECT_TRUE(value.is_null()) << depth;
    }
  }
}

// Eight threads spin on the counter until all have started, so their first get() calls overlap.
// All must see one address, an array of 20001 elements (20000 numbers plus the final 0), in each
// of 20 rounds.
TEST(PayloadEntryTest, ConcurrentFirstReadersParseOnceAndSeeOneValue) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",";
  text += "0]";
  for (int round = 0; round < 20; ++round) {
    auto entry = PayloadEntry::from_raw(text);
    ASSERT_TRUE(entry.has_value());
    std::atomic<int> ready{0};
    std::vector<const json::Value*> seen(8);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      readers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(seen.size())) {
        }
        seen[t] = &entry->get();
      });
    }
    for (auto& r : readers) r.join();
    for (const auto* v : seen) {
      EXPECT_EQ(v, seen[0]);
      EXPECT_EQ(v->size(), 20001u);
    }
  }
}

// A stored text is searched only up to where a name would stand when its names ascend: a repeated or
// out-of-order name, or a text past the quick reader, is read whole, and the verdict is the parsed one.
TEST(PayloadEntryTest, PassesAsTheParsedValueWhateverTheOrderOfTheNames) {
  const Filter a2 = Filter::from_json(J(R"({"a": 2})")).value();
  const Filter no_c = Filter::from_json(J(R"({"c": {"$exists": false}})")).value();
  // The repeated-name cases show that the later value wins: {"a":1,"a":2} passes a=2 and
  // {"a":2,"a":1} does not.
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":2,"b":1})", true},
      {R"({"b":1,"a":2})", true},
      {R"({"a":1,"a":2})", true},
      {R"({"a":2,"a":1})", false},
      {R"({"a":2,"b":1,"c":1e0})", true},
      {"\xEF\xBB\xBF{\"a\":2}", true},  // the reader skips a byte order mark
  };
  // Each text is checked three ways: against the expected verdict, and passes() against
  // Filter::matches on the parsed value for both filters.
  for (const auto& [text, holds] : cases) {
    const PayloadEntry entry = PayloadEntry::from_raw(text).value();
    EXPECT_EQ(entry.passes(a2), holds) << text;
    EXPECT_EQ(entry.passes(a2), a2.matches(entry.get())) << text;
    EXPECT_EQ(entry.passes(no_c), no_c.matches(entry.get())) << text;
  }
}

// The cache is filled by get() before the move, so both move construction and move assignment must
// carry the parsed cell along with the text.
TEST(PayloadEntryTest, MovesKeepTextAndCell) {
  auto entry = PayloadEntry::from_raw("[1]");
  ASSERT_TRUE(entry.has_value());
  entry->get();
  PayloadEntry moved = std::move(*entry);
  EXPECT_EQ(moved.raw(), "[1]");
  ASSERT_NE(moved.cached_value(), nullptr);
  EXPECT_EQ(moved.get().size(), 1u);
  PayloadEntry other = PayloadEntry::from_value(json::Value("x"));
  other = std::move(moved);
  EXPECT_EQ(other.raw(), "[1]");
  EXPECT_EQ(other.get().size(), 1u);
}

// The bit for one leaf text: SipHash-1-3 of the text with byte 0xFF appended and both keys zero,
// whose low six bits choose a bit from 0 to 63.
std::uint64_t bit_of(std::string_view leaf_text) {
  return std::uint64_t{1} << (siphash<1, 3>(std::string(leaf_text) + "\xff", 0, 0) & 63);
}

// Starts from an empty prefix and a zero signature, so a top-level scalar hashes as ":value", for
// example ":5".
std::uint64_t signature_of(const json::Value& v) {
  std::uint64_t signature = 0;
  flatten_and_hash_json("", v, signature);
  return signature;
}

TEST(PayloadSignatureTest, OneBitPerLeafUnderItsDottedPath) {
  // Nested names join with dots, so {"user":{"name":"x"}} and {"user.name":"x"} set the same bit.
  // Arrays, even nested ones, add no path segment. Null, [] and {} set no bit.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({"a": 1})", std::uint64_t{1} << 6},
      {R"({"a": {"b": [1, {"c": null}]}})", bit_of("a.b:1")},
      {R"({"user": {"name": "x"}})", bit_of("user.name:x")},
      {R"({"user.name": "x"})", bit_of("user.name:x")},
      {R"({"tags": ["a", "b", null]})", bit_of("tags:a") | bit_of("tags:b")},
      {R"({"tags": [["a"], [["b"]]]})", bit_of("tags:a") | bit_of("tags:b")},
      {R"({"a": 1.0, "b": -0.0, "c": true, "d": "q\"u"})",
       bit_of("a:1.0") | bit_of("b:-0.0") | bit_of("c:true") | bit_of("d:q\"u")},
      {R"({"": 5})", bit_of(":5")},
      {"5", bit_of(":5")},
      {R"("x")", bit_of(":x")},
      {"null", 0},
      {"{}", 0},
      {"[]", 0},
      {R"({"a": [], "b": {}, "c": null})", 0},
  };
  for (const auto& [text, signature] : cases) EXPECT_EQ(signature_of(J(text)), signature) << text;

  // A non-empty prefix goes before each name with a dot, giving "p.a:1" and "p.b:2".
  std::uint64_t prefixed = 0;
  flatten_and_hash_json("p", J(R"({"a": 1, "b": [2]})"), prefixed);
  EXPECT_EQ(prefixed, bit_of("p.a:1") | bit_of("p.b:2"));
  // Signed and unsigned spellings of one integer are one leaf.
  EXPECT_EQ(signature_of(json::Value::object({{"a", std::int64_t{1}}})), std::uint64_t{1} << 6);
}

// 300000 levels of wrapping still give the single leaf ":7". The estimate must count at least 32
// bytes per level.
TEST(PayloadSignatureTest, DeepValuesHashAndEstimateWithoutRecursion) {
  json::Value deep = json::Value::array({7});
  for (int i = 1; i < 300000; ++i) deep = json::Value::array({std::move(deep)});
  EXPECT_EQ(signature_of(deep), bit_of(":7"));
  std::uint64_t signature = 0;
  flatten_and_hash_json("", json::Value::object({{"k", std::move(deep)}}), signature);
  EXPECT_EQ(signature, bit_of("k:7"));
  deep = nested_arrays(300000);
  EXPECT_GT(estimate_json_memory(deep), 300000u * 32);
}

// Each kind has its own prefix: "n:" for numbers in their written form (1 and 1.0 differ), "s:"
// for unescaped strings, "b:" for booleans, a bare "null", and "j:" for compact JSON with sorted
// object names.
TEST(PayloadIndexKeyTest, RendersEachKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "n:1"},
      {"1.0", "n:1.0"},
      {"-3", "n:-3"},
      {"\"h\u00e9llo\"", "s:h\u00e9llo"},
      {"\"a\\\"b\"", "s:a\"b"},
      {"false", "b:false"},
      {"true", "b:true"},
      {"null", "null"},
      {"[1,2]", "j:[1,2]"},
      {R"({"b": 1, "a": "x"})", R"(j:{"a":"x","b":1})"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(value_to_index_key(J(text)), key) << text;
}

// Every node counts 32 bytes, and a string adds its capacity, so "abc" is 32 plus that capacity.
TEST(PayloadMemoryTest, EstimatesCountNodesCapacitiesAndKeys) {
  EXPECT_EQ(estimate_json_memory(J("null")), 32u);
  EXPECT_EQ(estimate_json_memory(J("true")), 32u);
  EXPECT_EQ(estimate_json_memory(J("7")), 32u);
  const json::Value abc("abc");
  EXPECT_EQ(estimate_json_memory(abc), 32u + abc.get_ref<const std::string&>().capacity());
  EXPECT_EQ(estimate_json_memory(json::Value::array()), 32u);

  json::Value object = json::Value::object();
  auto& array = object["ab"];
  array = json::Value::array();
  array.get_ref<json::Value::array_t&>().reserve(4);
  array.push_back(1);
  array.push_back(2);
  const std::size_t key_capacity = object.get_ref<const json::Value::object_t&>().begin()->first.capacity();
  // Traced: 32 for the object, plus the key's capacity, plus 32 for the array node, plus 4 × 32
  // for its reserved room, plus 2 × 32 for the two element nodes.
  EXPECT_EQ(estimate_json_memory(object), 32u + key_capacity + 32u + 4u * 32u + 2u * 32u);
}

}  // namespace
}  // namespace dazevizer::storage
