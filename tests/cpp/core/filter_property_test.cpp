// Whenever a filter matches a payload, the filter's must-have mask is covered by the payload's
// signature: the signature pre-check of searches never drops a node that matches.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/filter.hpp"
#include "json_scan.hpp"
#include "payload_json.hpp"

namespace dazevizer {
namespace {

using json::Value;

class Generator {
 public:
  // Filter kinds without children: 0 .. kLeafKinds - 1 below.
  static constexpr std::size_t kLeafKinds = 15;

  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  std::string key() {
    static const char* const kKeys[] = {"a", "b", "a.b", "", "x", "tags"};
    return kKeys[below(std::size(kKeys))];
  }

  // Values that are equal, or look equal, under different spellings and number kinds.
  Value scalar() {
    switch (below(30)) {
      case 0: return -0.0;
      case 1: return 0.0;
      case 2: return std::uint64_t{0};
      case 3: return std::int64_t{0};
      case 4: return std::uint64_t{1};
      case 5: return std::int64_t{1};
      case 6: return 1.0;
      case 7: return std::int64_t{-1};
      case 8: return -1.0;
      case 9: return 2.5;
      case 10: return "1";
      case 11: return "1.0";
      case 12: return "0";
      case 13: return "-0.0";
      case 14: return "true";
      case 15: return "x";
      case 16: return "";
      case 17: return true;
      case 18: return false;
      case 19: return nullptr;
      case 20: return 1e20;
      case 21: return std::uint64_t{18446744073709551615ULL};
      case 22: return "a:1";
      case 23: return std::int64_t{-9223372036854775807LL - 1};
      case 24: return std::uint64_t{9007199254740993ULL};  // rounds to 2^53 as a float
      case 25: return 9007199254740992.0;
      case 26: return -1e-300;
      case 27: return "2024-05-01T10:00:00Z";
      case 28: return "2024-05-01T12:00:00+02:00";
      default: return "x.y";
    }
  }

  Value value(int depth) {
    const std::size_t kind = depth <= 0 ? 0 : below(5);
    if (kind <= 2) return scalar();
    if (kind == 3) {
      Value array = Value::array();
      for (std::size_t n = below(4); n > 0; --n) array.push_back(value(depth - 1));
      return array;
    }
    return object(depth - 1);
  }

  Value object(int depth) {
    Value object = Value::object();
    for (std::size_t n = below(5); n > 0; --n) object[key()] = value(depth);
    return object;
  }

  Value payload() { return chance(90) ? object(2) : value(2); }

  // An operand equal to `v` under JSON equality, in a possibly different representation.
  Value twin(const Value& v) {
    if (v.is_number_float() && v.get<double>() == 0.0) return chance(50) ? 0.0 : -0.0;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 100 && chance(50)) {
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return v;
  }

  // A filter leaning on the payload's own fields, so that many pairs match.
  Filter filter(const Value& payload, int depth) {
    std::vector<std::pair<std::string, Value>> fields;
    if (payload.is_object()) {
      for (const auto& [k, v] : payload.items()) fields.emplace_back(k, v);
    }
    const bool use_payload = !fields.empty() && chance(70);
    auto pick = [&]() -> std::pair<std::string, Value> {
      if (use_payload) {
        auto [k, v] = fields[below(fields.size())];
        return {k, twin(v)};
      }
      return {key(), value(1)};
    };
    const std::size_t kind = depth <= 0 ? below(kLeafKinds) : below(kLeafKinds + 3);
    auto [field, operand] = pick();
    const RangeOp op = static_cast<RangeOp>(below(4));
    switch (kind) {
      case 0:
      case 1:
      case 2: return filter::Eq{field, operand};
      case 3: return filter::Ne{field, operand};
      case 4: return filter::In{field, {operand, scalar()}};
      case 5: return filter::Nin{field, {operand}};
      case 6: return filter::Exists{field, chance(50)};
      case 7:
        return filter::Range{field, op,
                             operand.is_number() ? filter::ComparableValue(json::number_value(operand))
                                                 : filter::ComparableValue(text_of(operand, "m"))};
      case 8: return filter::All{field, elements_of(operand)};
      case 9: return filter::Size{field, operand.is_array() ? operand.size() : below(3)};
      case 10: {
        static const char* const kTypes[] = {"null", "boolean", "number", "string", "array", "object"};
        return filter::TypeMatch{field, kTypes[below(std::size(kTypes))]};
      }
      case 11: return filter::StartsWith{field, prefix_of(text_of(operand, "x"))};
      case 12: return filter::Contains{field, infix_of(text_of(operand, "."))};
      case 13: {
        constexpr std::int64_t kTenOClock = 1714557600LL * 1'000'000'000;  // 2024-05-01T10:00:00Z
        return filter::TimeRange{field, op, kTenOClock + static_cast<std::int64_t>(below(3)) - 1};
      }
      case 14: return filter::Gte{field, operand.is_number() ? json::number_value(operand) : 1.0};
      case 15: return filter::Or{children(payload, depth)};
      default: return filter::And{children(payload, depth)};
    }
  }

  // The operand's text, or `otherwise` when it holds none.
  static std::string text_of(const Value& v, const char* otherwise) {
    return v.is_string() ? v.get<std::string>() : otherwise;
  }
  std::string prefix_of(const std::string& s) { return s.substr(0, below(s.size() + 1)); }
  std::string infix_of(const std::string& s) {
    const std::size_t from = below(s.size() + 1);
    return s.substr(from, below(s.size() - from + 1));
  }
  // The elements of a list operand, a few of them twins or strangers; a scalar stands alone.
  std::vector<json::OwnedValue> elements_of(const Value& v) {
    std::vector<json::OwnedValue> list;
    if (!v.is_array()) {
      list.emplace_back(v);
      return list;
    }
    for (const Value& e : v) {
      if (chance(70)) list.emplace_back(twin(e));
    }
    if (chance(20)) list.emplace_back(scalar());
    return list;
  }

  std::vector<Filter> children(const Value& payload, int depth) {
    std::vector<Filter> list;
    for (std::size_t n = below(4); n > 0; --n) list.push_back(filter(payload, depth - 1));
    return list;
  }

 private:
  std::mt19937_64 rng_;
};

std::uint64_t signature_of(const Value& payload) {
  std::uint64_t signature = 0;
  flatten_and_hash_json("", payload, signature);
  return signature;
}

TEST(FilterPropertyTest, MatchingPayloadsAlwaysCarryTheMustHaveMask) {
  std::size_t matched_with_mask = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    Generator gen(seed);
    for (int round = 0; round < 400; ++round) {
      const Value payload = gen.payload();
      const Filter f = gen.filter(payload, 3);
      const std::uint64_t mask = f.extract_must_have_mask();
      const std::uint64_t signature = signature_of(payload);
      const bool matches = f.matches(payload);
      if (matches) {
        ASSERT_EQ(mask & ~signature, 0u) << "seed " << seed << ": " << f.to_string() << " on " << payload.dump();
        if (mask != 0) ++matched_with_mask;
      }
      // A payload stored as text and read back has the same signature and the same verdict.
      auto stored = json::read(json::to_compact(payload).value());
      ASSERT_TRUE(stored.has_value());
      ASSERT_EQ(signature_of(**stored), signature) << payload.dump();
      ASSERT_EQ(f.matches(**stored), matches) << "seed " << seed << ": " << f.to_string() << " on " << payload.dump();
      // A deep copy decides the same.
      ASSERT_EQ(f.clone().matches(payload), matches);
    }
  }
  // The property was exercised, not vacuously true.
  EXPECT_GT(matched_with_mask, 5000u);
}


// The text of a stored payload, spelled as the table may hold it: compact, spaced, with a repeated
// key, with an escaped string, or nested past the reader's limit.
std::string stored_text(Generator& gen, const Value& payload) {
  std::string text = gen.chance(50) ? json::to_compact(payload).value() : payload.dump(1);
  if (text.starts_with("{") && gen.chance(15)) text.insert(1, text.size() > 2 ? "\"a\":\"x\"," : "\"a\":\"x\"");
  if (const auto at = text.find("\"x\""); at != std::string::npos && gen.chance(30)) text.replace(at, 3, "\"\\u0078\"");
  if (text.starts_with("{") && text.size() > 2 && gen.chance(5)) {
    text.insert(1, "\"deep\":" + std::string(json::kMaxNestingDepth, '[') + std::string(json::kMaxNestingDepth, ']') + ",");
  }
  return text;
}

TEST(FilterPropertyTest, AVerdictOnTheStoredTextIsTheVerdictOnItsParsedValue) {
  std::size_t decided = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    Generator gen(seed);
    for (int round = 0; round < 400; ++round) {
      const Value payload = gen.payload();
      const Filter f = gen.filter(payload, 3);
      const std::string text = stored_text(gen, payload);
      // What a payload cell gives for its text: the parsed value, or null when the reader refuses it.
      const auto parsed = json::read(text);
      const bool expected = f.matches(parsed ? **parsed : Value(nullptr));
      if (const auto verdict = f.matches_text(text)) {
        ++decided;
        ASSERT_EQ(*verdict, expected) << "seed " << seed << ": " << f.to_string() << " on " << text;
      }
      // A text whose top-level names ascend, searched only up to where a name would stand.
      if (const json::QuickScan scan = json::quick_scan(text); scan.keys_ascending) {
        if (const auto verdict = f.matches_text(text, true)) {
          ASSERT_EQ(*verdict, expected) << "seed " << seed << ": " << f.to_string() << " on " << text;
        }
      }
    }
  }
  EXPECT_GT(decided, 10000u);
}

}  // namespace
}  // namespace dazevizer
