// Statements: read queries, CREATE, and MATCH followed by CREATE, SET, DELETE or DETACH DELETE.
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "query/iql_parser.hpp"
#include "query/lexer.hpp"
#include "query/numeric.hpp"
#include "try.hpp"

namespace dazevizer::query {

namespace {

// True only for an object with no members; an array or null does not count as empty here.
bool is_empty_object(const json::Value& v) { return v.is_object() && v.empty(); }

}  // namespace

// Each variable appears once in list.nodes, in order of first mention, and index_of maps it to
// that position. A later mention with an empty payload just refers back, a payload may fill an
// earlier empty one, and an equal payload is accepted. So (a {x: 1}), (a) and (a), (a {x: 1}) both
// keep {x: 1}, while (a {x: 1}), (a {x: 2}) is an error.
std::expected<void, std::string> merge_create_node(CreateNodeList& list, std::string var, json::OwnedValue payload) {
  const auto [it, added] = list.index_of.try_emplace(var, list.nodes.size());
  if (added) {
    list.nodes.push_back(CreateNode{std::move(var), std::move(payload)});
    return {};
  }
  json::OwnedValue& earlier = list.nodes[it->second].payload;
  if (is_empty_object(*payload)) return {};
  if (is_empty_object(*earlier)) {
    earlier = std::move(payload);
    return {};
  }
  if (json::equal(*earlier, *payload)) return {};
  return std::unexpected(fmt::format("CREATE 变量 {} 定义了冲突的 payload", var));
}

// A statement cannot begin with SET, DELETE or DETACH. CREATE alone gives a mutation with no
// source. MATCH is a mutation only when the lookahead finds one, and every other start is read as
// a query.
Parsed<IqlStatement> IqlParser::parse_statement() {
  switch (current().kind()) {
    case TokenKind::Set:
    case TokenKind::Delete:
    case TokenKind::Detach: return std::unexpected(std::string("SET/DELETE requires a preceding MATCH clause"));
    case TokenKind::Create: {
      advance();
      DAZEVIZER_TRY(auto action, parse_create_action());
      return IqlMutation{std::nullopt, std::move(action)};
    }
    case TokenKind::Match:
      if (match_statement_is_mutation()) {
        DAZEVIZER_TRY(auto mutation, parse_mutation_after_match());
        return mutation;
      }
      [[fallthrough]];
    default: {
      DAZEVIZER_TRY(auto query, parse_query());
      return query;
    }
  }
}

// Looks ahead from the current token without consuming anything. It decides on the first CREATE,
// SET, DELETE, DETACH or RETURN found outside brackets, parentheses and braces: MATCH (n) DELETE n
// is a mutation, MATCH (n) RETURN n is not, and a keyword inside (..), [..] or {..} is skipped. If
// neither is found, the answer is false.
bool IqlParser::match_statement_is_mutation() const {
  std::int64_t nesting = 0;
  for (std::size_t i = pos_; i < tokens_.size(); ++i) {
    switch (tokens_[i].kind()) {
      case TokenKind::LParen:
      case TokenKind::LBracket:
      case TokenKind::LBrace: ++nesting; break;
      case TokenKind::RParen:
      case TokenKind::RBracket:
      case TokenKind::RBrace: --nesting; break;
      case TokenKind::Return:
        if (nesting == 0) return false;
        break;
      case TokenKind::Create:
      case TokenKind::Set:
      case TokenKind::Delete:
      case TokenKind::Detach:
        if (nesting == 0) return true;
        break;
      default: break;
    }
  }
  return false;
}

Parsed<IqlMutation> IqlParser::parse_mutation_after_match() {
  DAZEVIZER_TRY_VOID(expect(TokenKind::Match));
  MutationSource source;
  DAZEVIZER_TRY(source.pattern, parse_pattern());
  if (at(TokenKind::Where)) {
    advance();
    DAZEVIZER_TRY(source.where_clause, parse_predicate());
  }
  // DeleteAction{} only fills the slot until the branch below stores the real action.
  IqlMutation mutation{std::move(source), DeleteAction{}};
  switch (current().kind()) {
    case TokenKind::Create: {
      advance();
      DAZEVIZER_TRY(mutation.action, parse_create_action());
      return mutation;
    }
    case TokenKind::Set: {
      advance();
      DAZEVIZER_TRY(auto assignments, parse_separated(TokenKind::Comma, &IqlParser::parse_set_assignment));
      mutation.action = SetAction{std::move(assignments)};
      return mutation;
    }
    case TokenKind::Delete:
    case TokenKind::Detach: {
      const bool detach = at(TokenKind::Detach);
      advance();
      // DETACH must be followed by DELETE. The variables after it are the same comma-separated
      // identifiers either way.
      if (detach) DAZEVIZER_TRY_VOID(expect(TokenKind::Delete));
      DAZEVIZER_TRY(auto vars, parse_delete_vars());
      mutation.action = DeleteAction{std::move(vars), detach};
      return mutation;
    }
    default: return token_error("Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got ", current());
  }
}

Parsed<SetAssignment> IqlParser::parse_set_assignment() {
  SetAssignment assignment;
  DAZEVIZER_TRY(assignment.var, parse_ident());
  DAZEVIZER_TRY_VOID(expect(TokenKind::Dot));
  DAZEVIZER_TRY(assignment.field, parse_ident());
  if (!at(TokenKind::Eq)) return token_error("Expected '==' in SET assignment, got ", current());
  advance();
  // The value goes through parse_payload_value, so its array nesting counts as if under a payload
  // key.
  DAZEVIZER_TRY(assignment.value, parse_payload_value());
  return assignment;
}

Parsed<std::vector<std::string>> IqlParser::parse_delete_vars() {
  return parse_separated(TokenKind::Comma, &IqlParser::parse_ident);
}

// Reads comma-separated paths. Along a path, each edge's destination becomes the source of the
// next, so (a)-[:R]->(b)-[:S]->(c) gives edges a to b and b to c. All nodes gather in one list,
// merged by variable.
Parsed<CreateAction> IqlParser::parse_create_action() {
  CreateNodeList list;
  std::vector<CreateEdge> edges;
  for (;;) {
    DAZEVIZER_TRY(auto src, parse_create_node(list));
    // Only outgoing edges can be written: a path ends at the first token that is not "-".
    while (at(TokenKind::Dash)) {
      DAZEVIZER_TRY(auto edge, parse_create_edge(src, list));
      src = edge.dst_var;
      edges.push_back(std::move(edge));
    }
    if (!at(TokenKind::Comma)) break;
    advance();
  }
  return CreateAction{std::move(list.nodes), std::move(edges)};
}

// The label and the brace properties are optional. The destination node is read and merged like
// any other, and its variable ends the edge.
Parsed<CreateEdge> IqlParser::parse_create_edge(const std::string& src_var, CreateNodeList& list) {
  CreateEdge edge;
  edge.src_var = src_var;
  DAZEVIZER_TRY_VOID(expect(TokenKind::Dash));
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBracket));
  if (at(TokenKind::Colon)) {
    advance();
    DAZEVIZER_TRY(edge.label, parse_ident());
  }
  if (at(TokenKind::LBrace)) {
    DAZEVIZER_TRY(edge.weight, parse_edge_properties());
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBracket));
  DAZEVIZER_TRY_VOID(expect(TokenKind::Arrow));
  DAZEVIZER_TRY(edge.dst_var, parse_create_node(list));
  return edge;
}

// weight defaults to 1, and a repeated weight key keeps the last value. Integers and floats pass
// through nearest_float, so weight: 3 gives 3.0f and a value too large for a float becomes
// infinity.
Parsed<float> IqlParser::parse_edge_properties() {
  float weight = 1.0f;
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBrace));
  while (!at(TokenKind::RBrace)) {
    DAZEVIZER_TRY(auto name, parse_field_name());
    DAZEVIZER_TRY_VOID(expect(TokenKind::Colon));
    if (name == "weight") {
      const IqlToken& token = advance();
      if (token.kind() == TokenKind::IntLit) {
        weight = nearest_float(static_cast<double>(token.int_value()));
      } else if (token.kind() == TokenKind::FloatLit) {
        weight = nearest_float(token.float_value());
      } else {
        return token_error("Expected number, got ", token);
      }
    } else {
      // Other edge properties are read and have no effect.
      DAZEVIZER_TRY_VOID(parse_json_value());
    }
    if (at(TokenKind::Comma)) advance();
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBrace));
  return weight;
}

// Without an Ident, the node is named from the current count of distinct nodes, so an unnamed node
// read when two exist is called _auto_2. The default empty payload makes a bare (a) a reference to
// an earlier a.
Parsed<std::string> IqlParser::parse_create_node(CreateNodeList& list) {
  DAZEVIZER_TRY_VOID(expect(TokenKind::LParen));
  std::string var =
      at(TokenKind::Ident) ? advance().text() : fmt::format("_auto_{}", list.nodes.size());
  json::OwnedValue payload = json::Value::object();
  if (at(TokenKind::LBrace)) {
    DAZEVIZER_TRY(payload, parse_create_payload());
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RParen));
  DAZEVIZER_TRY_VOID(merge_create_node(list, var, std::move(payload)));
  return var;
}

// Values are JSON literals, so a nested object is refused. Quoted names and the rank keyword are
// allowed as keys.
Parsed<json::OwnedValue> IqlParser::parse_create_payload() {
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBrace));
  json::OwnedValue object = json::Value::object();
  while (!at(TokenKind::RBrace)) {
    DAZEVIZER_TRY(auto name, parse_field_name());
    DAZEVIZER_TRY_VOID(expect(TokenKind::Colon));
    DAZEVIZER_TRY(auto value, parse_payload_value());
    json::Value& slot = (*object)[name];
    json::dismantle(slot);  // a key written twice: the earlier value goes without allocating
    slot = std::move(*value);
    if (at(TokenKind::Comma)) advance();
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBrace));
  return object;
}

// A lexer error is returned as it is; otherwise the whole token list goes to parse_statement.
std::expected<IqlStatement, std::string> parse_iql_statement(std::string_view text) {
  DAZEVIZER_TRY(auto tokens, IqlLexer(text).tokenize());
  return IqlParser(std::move(tokens)).parse_statement();
}

}  // namespace dazevizer::query
