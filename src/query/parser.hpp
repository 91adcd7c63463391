// The IQL parsers: read queries (parse_iql) and statements that may change the database
// (parse_iql_statement). Both return the tree or a plain error text (callers wrap it as the
// query-parse error). No shared state: any number of parses may run at once on different threads.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>


#include "grow_safe_hash.hpp"
#include "query/ast.hpp"

namespace dazevizer::query {

// Predicates, document filters, NOT prefixes and JSON arrays together nest at most this deep.
inline constexpr std::size_t kMaxParserDepth = 128;

// One read query: [EXPLAIN] entry [WHERE] [RANK] RETURN [ORDER BY] [LIMIT] [OFFSET]. Tokens after
// the last clause recognised are ignored. Lexer errors are returned unchanged.
std::expected<IqlQuery, std::string> parse_iql(std::string_view text);

// A read query as parse_iql, or CREATE, or MATCH ... followed by CREATE, SET, DELETE or DETACH
// DELETE. Tokens after the action are ignored. Checks no variable binding.
std::expected<IqlStatement, std::string> parse_iql_statement(std::string_view text);

// The nodes of one CREATE action and where each variable stands among them.
struct CreateNodeList {
  std::vector<CreateNode> nodes;
  GrowSafeHashMap<std::string, std::size_t> index_of;  // var → position in nodes
};

// Adds a node written in CREATE. A var met again is the same node: its payload fills an empty one,
// an empty payload changes nothing, and two different non-empty payloads fail with
// "CREATE 变量 {var} 定义了冲突的 payload". Constant time per call.
std::expected<void, std::string> merge_create_node(CreateNodeList& list, std::string var, json::OwnedValue payload);

}  // namespace dazevizer::query
