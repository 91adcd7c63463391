// A seeded mutation loop over a grammar corpus for both parsers: whatever the text, a parse ends
// with a tree or an error text, never a crash or a hang. Bounded in iterations and in time, so it
// runs in every test build (the sanitizer build included).
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "query/parser.hpp"

namespace dazevizer::query {
namespace {

const char* const kCorpus[] = {
    "MATCH (a) RETURN a",
    "EXPLAIN OPTIONAL MATCH (a)-[:L*1..3]->(b)<-[]-(c)-[:X|Y]-(d) RETURN a, b ORDER BY a.x DESC LIMIT 3 OFFSET 1",
    "MATCH (n {age: {$gt: 18, $lt: 65}, tags: [1, [2, 'x']]}) WHERE NOT (n.a == 1 OR n.b != 'q') AND n MATCHES "
    "{$or: [{k: true}, {k: null}]} RETURN DISTINCT n.a AS x, COUNT(n), COLLECT(n.t)",
    "SEARCH VECTOR [0.5, 1, -2.25] TOP 3 EXPAND BOTH [:L|M *0..2] WHERE n.x >= -1.5 RETURN *",
    "FIND {a: {$in: [1, 2]}, b: {$exists: false}, c: {$type: 'string'}, d: {$size: 2}, $and: [{e: 1}]} RETURN *",
    "MATCH (n) RANK n BY VECTOR [1 2] TOP 5 RETURN rank ORDER BY rank.score, n ASC",
    "MATCH (n) WHERE {t: {$after: '2024-01-01T00:00:00Z', $startsWith: 'p', $contains: \"q\"}} RETURN n",
    "CREATE (a {x: 1, 'y z': [true, null]})-[:L {weight: 2.5, since: 2020}]->(b), (c)-[]->(a)",
    "MATCH (a)-[:L]->(b) WHERE a.x > 1 SET b.y == 2, a.z == [1, 'q']",
    "MATCH (n {tags: [1, 2]}) DETACH DELETE n, m -- trailing comment",
    "match (n) where n.name == alice or n.id <= 7 return n.name, sum(n.v), avg(n.v), min(n), max(n.v)",
};

// Tokens and fragments that steer mutations towards the grammar's corners.
using namespace std::string_view_literals;
const std::string_view kFragments[] = {
    "(", ")", "[", "]", "{", "}", ":", ",", ".", "..", "|", "*", "-", "->", "<-", "==", "!=", "<", ">=", "--",
    "'", "\"", "\\", "$", "$and", "$or", "$gt", "$in", "NOT ", " AND ", " OR ", "MATCH ", "RETURN ", "WHERE ",
    "CREATE ", "SET ", "DELETE ", "DETACH ", "EXPLAIN ", "RANK ", "TOP ", "EXPAND ", "9223372036854775808", "-0.0",
    "1e5", "\xC3\xAF", "\xFF", "\xE2\x80\xA8", "\0"sv, "((((((((", "[[[[[[[[", "{a:{a:",
};

std::string mutate(std::string text, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = pick(text.size() + 1);
    switch (rng() % 7) {
      case 0: text.insert(at, kFragments[pick(std::size(kFragments))]); break;
      case 1: text.erase(at, 1 + pick(8)); break;
      case 2:
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(rng() % 256);
        break;
      case 3: {  // duplicate a span
        const std::size_t from = pick(text.size());
        text.insert(at, text.substr(from, 1 + pick(16)));
        break;
      }
      case 4: {  // splice in part of another corpus entry
        const std::string other = kCorpus[pick(std::size(kCorpus))];
        const std::size_t from = pick(other.size());
        text.insert(at, other.substr(from, pick(other.size() - from + 1)));
        break;
      }
      case 5: text.resize(at); break;
      default: {  // repeat a fragment many times, for nesting
        const std::string_view fragment = kFragments[pick(std::size(kFragments))];
        std::string run;
        for (std::size_t k = 0, n = 1 + pick(300); k < n; ++k) run += fragment;
        text.insert(at, run);
      }
    }
  }
  return text;
}

void check_one(const std::string& text) {
  auto query = parse_iql(text);
  auto statement = parse_iql_statement(text);
  if (query) {
    const IqlQuery copy = *query;
    EXPECT_EQ(debug_string(copy), debug_string(*query)) << text;
    // Every read query is also a statement, with the same tree.
    ASSERT_TRUE(statement) << text << ": " << statement.error();
    ASSERT_TRUE(std::holds_alternative<IqlQuery>(*statement)) << text;
    EXPECT_EQ(debug_string(std::get<IqlQuery>(*statement)), debug_string(*query)) << text;
  } else {
    EXPECT_FALSE(query.error().empty()) << text;
  }
  if (statement) {
    EXPECT_FALSE(debug_string(*statement).empty());
  } else {
    EXPECT_FALSE(statement.error().empty()) << text;
  }
}

TEST(IqlParserFuzz, SeededMutationsNeverCrash) {
  constexpr int kMaxIterations = 200'000;
  const auto budget = std::chrono::seconds(3);
  std::mt19937_64 rng(20261214);
  for (const char* seed : kCorpus) check_one(seed);
  const auto start = std::chrono::steady_clock::now();
  int iterations = 0;
  std::size_t accepted = 0;
  while (iterations < kMaxIterations && std::chrono::steady_clock::now() - start < budget) {
    std::string text = mutate(kCorpus[rng() % std::size(kCorpus)], rng);
    check_one(text);
    accepted += parse_iql_statement(text).has_value();
    ++iterations;
    if (::testing::Test::HasFatalFailure()) return;
  }
  RecordProperty("iterations", iterations);
  // The loop must explore both sides of the grammar, not only refusals.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(iterations, 100);
}

}  // namespace
}  // namespace dazevizer::query
