// Parse throughput of the IQL front end: statements per second for a short and a long read query
// and for a CREATE statement, beside the lexer alone and a plain byte scan of the same texts (the
// floor no parser can beat). Prints one table; the last line is the long query's parse rate as a
// share of the byte-scan rate. Single-threaded; figures are noisy on a shared machine.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "query/lexer.hpp"
#include "query/parser.hpp"

namespace {

using dazevizer::query::IqlLexer;
using dazevizer::query::parse_iql;
using dazevizer::query::parse_iql_statement;

const std::string kShort = "MATCH (n) WHERE n.age > 30 RETURN n LIMIT 10";

std::string long_query() {
  std::string text =
      "EXPLAIN MATCH (a {kind: 'person', age: {$gte: 18, $lt: 65}})-[:KNOWS|LIKES*1..3]->(b)<-[:OWNS]-(c) WHERE ";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) text += i % 4 == 0 ? " OR " : " AND ";
    text += fmt::format("(a.f{} >= {} AND NOT b.g{} == 'value {}')", i, i * 3, i, i);
  }
  text += " AND c MATCHES {$or: [{tag: {$in: ['x', 'y', 'z']}}, {score: {$gt: 0.5}}]}";
  text += " RETURN a.name AS name, COUNT(b), DISTINCT COLLECT(c.tag) AS tags ORDER BY a.age DESC, name LIMIT 50 OFFSET 5";
  return text;
}

std::string create_statement() {
  std::string text = "CREATE ";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("(n{} {{id: {}, name: 'node {}', tags: [1, 2, 3]}})-[:NEXT {{weight: 0.5}}]->(n{})", i, i, i,
                        i + 1);
  }
  return text;
}

struct Rate {
  double per_second;  // statements (or texts scanned) per second
  double mb_per_second;
};

// Runs `work` repeatedly for about 0.4 s after a warm-up and returns its rate.
Rate measure(const std::string& text, const std::function<void()>& work) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 100; ++i) work();
  std::uint64_t runs = 0;
  const auto start = clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(400)) {
    for (int i = 0; i < 64; ++i) work();
    runs += 64;
    now = clock::now();
  }
  const double seconds = std::chrono::duration<double>(now - start).count();
  const double per_second = static_cast<double>(runs) / seconds;
  return {per_second, per_second * static_cast<double>(text.size()) / 1e6};
}

volatile std::size_t g_sink = 0;

Rate byte_scan(const std::string& text) {
  return measure(text, [&] { g_sink = g_sink + static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')); });
}

Rate lex(const std::string& text) {
  return measure(text, [&] { g_sink = g_sink + IqlLexer(text).tokenize()->size(); });
}

Rate parse_read(const std::string& text) {
  if (!parse_iql(text)) throw std::runtime_error("benchmark query does not parse: " + parse_iql(text).error());
  return measure(text, [&] { g_sink = g_sink + parse_iql(text).has_value(); });
}

Rate parse_statement(const std::string& text) {
  if (!parse_iql_statement(text)) throw std::runtime_error("benchmark statement does not parse");
  return measure(text, [&] { g_sink = g_sink + parse_iql_statement(text).has_value(); });
}

void row(const char* what, const std::string& text, Rate r) {
  fmt::print("{:<34} {:>8} {:>16.0f} {:>10.1f}\n", what, text.size(), r.per_second, r.mb_per_second);
}

}  // namespace

int main() {
  const std::string long_text = long_query();
  const std::string create_text = create_statement();
  fmt::print("{:<34} {:>8} {:>16} {:>10}\n", "case", "bytes", "statements/s", "MB/s");
  row("short query: byte scan (floor)", kShort, byte_scan(kShort));
  row("short query: lexer", kShort, lex(kShort));
  row("short query: parse_iql", kShort, parse_read(kShort));
  const Rate long_scan = byte_scan(long_text);
  row("long query: byte scan (floor)", long_text, long_scan);
  row("long query: lexer", long_text, lex(long_text));
  const Rate long_parse = parse_read(long_text);
  row("long query: parse_iql", long_text, long_parse);
  row("long query: parse_iql_statement", long_text, parse_statement(long_text));
  row("CREATE 100 paths: byte scan", create_text, byte_scan(create_text));
  row("CREATE 100 paths: parse_statement", create_text, parse_statement(create_text));
  fmt::print("long query parse rate / byte scan rate: {:.4f}\n", long_parse.mb_per_second / long_scan.mb_per_second);
  return 0;
}
