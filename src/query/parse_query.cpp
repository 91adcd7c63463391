// Read queries: [EXPLAIN] entry [WHERE] [RANK] RETURN [ORDER BY] [LIMIT] [OFFSET].
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "query/iql_parser.hpp"
#include "query/lexer.hpp"
#include "try.hpp"

namespace dazevizer::query {

namespace {

// The shared error of the predicate recursion. Being noinline, its string building stays in its
// own frame rather than in the recursive callers.
[[gnu::noinline]] std::unexpected<std::string> recursion_too_deep() {
  return std::unexpected(std::string("Parser recursion depth exceeded"));
}

// Maps an aggregate keyword to its function. nullopt tells parse_return_expr that the token starts
// a plain variable or property.
std::optional<AggFunc> aggregate_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::Count: return AggFunc::Count;
    case TokenKind::Sum: return AggFunc::Sum;
    case TokenKind::Avg: return AggFunc::Avg;
    case TokenKind::Min: return AggFunc::Min;
    case TokenKind::Max: return AggFunc::Max;
    case TokenKind::Collect: return AggFunc::Collect;
    default: return std::nullopt;
  }
}

// The constant forms an expression can start with. Identifiers are not among them, so parse_expr
// handles those afterwards.
std::optional<IqlLiteral> literal_of(const IqlToken& token) {
  switch (token.kind()) {
    case TokenKind::IntLit: return IqlLiteral(token.int_value());
    case TokenKind::FloatLit: return IqlLiteral(token.float_value());
    case TokenKind::StringLit: return IqlLiteral(token.text());
    case TokenKind::BoolLit: return IqlLiteral(token.bool_value());
    case TokenKind::Null: return IqlLiteral(NullLiteral{});
    default: return std::nullopt;
  }
}

// The rank keyword may also serve as a variable or field name, which parse_ident reads as "rank".
bool is_identifier_start(const IqlToken& token) {
  return token.kind() == TokenKind::Ident || token.kind() == TokenKind::Rank;
}

}  // namespace

// The error text is the prefix followed by the debug form of the offending token.
std::unexpected<std::string> token_error(std::string_view prefix, const IqlToken& token) {
  return std::unexpected(std::string(prefix) + debug_string(token));
}

namespace {

[[gnu::noinline]] std::unexpected<std::string> expected_error(TokenKind kind, const IqlToken& found) {
  return std::unexpected(fmt::format("Expected {}, got {}", token_kind_name(kind), debug_string(found)));
}

}  // namespace

// The token is consumed even when it is not the expected kind, and the error names both the
// expected kind and what was found.
Parsed<void> IqlParser::expect(TokenKind kind) {
  const IqlToken& found = advance();
  if (found.kind() == kind) return {};
  return expected_error(kind, found);
}

// Only RETURN is required after the entry. Every optional clause is tested just once, at its own
// place, so a clause out of that order is not taken here. LIMIT and OFFSET accept zero.
Parsed<IqlQuery> IqlParser::parse_query() {
  IqlQuery query;
  if (at(TokenKind::Explain)) {
    advance();
    query.explain = true;
  }
  DAZEVIZER_TRY(query.entry, parse_entry());
  if (at(TokenKind::Where)) {
    advance();
    DAZEVIZER_TRY(query.where_clause, parse_predicate());
  }
  if (at(TokenKind::Rank)) {
    DAZEVIZER_TRY(query.rank, parse_rank_clause());
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::Return));
  DAZEVIZER_TRY(query.return_clause, parse_return_list());
  if (at(TokenKind::Order)) {
    advance();
    DAZEVIZER_TRY_VOID(expect(TokenKind::By));
    DAZEVIZER_TRY(query.order_by, parse_order_by_list());
  }
  if (at(TokenKind::Limit)) {
    advance();
    DAZEVIZER_TRY(query.limit, parse_positive_int());
  }
  if (at(TokenKind::Offset)) {
    advance();
    DAZEVIZER_TRY(query.offset, parse_positive_int());
  }
  return query;
}

// Dispatches on the current token without consuming it first, and OPTIONAL must be followed by
// MATCH. For SEARCH VECTOR [0.5, 1] TOP 10 the result holds vector {0.5, 1.0} and top_k 10. EXPAND
// is read only when it directly follows the TOP count.
Parsed<QueryEntry> IqlParser::parse_entry() {
  switch (current().kind()) {
    case TokenKind::Match: {
      advance();
      DAZEVIZER_TRY(auto pattern, parse_pattern());
      return MatchEntry{std::move(pattern)};
    }
    case TokenKind::Optional: {
      advance();
      DAZEVIZER_TRY_VOID(expect(TokenKind::Match));
      DAZEVIZER_TRY(auto pattern, parse_pattern());
      return OptionalMatchEntry{std::move(pattern)};
    }
    case TokenKind::Find: {
      advance();
      DAZEVIZER_TRY(auto filter, parse_doc_filter());
      return FindEntry{std::move(filter)};
    }
    case TokenKind::Search: {
      advance();
      SearchEntry search;
      DAZEVIZER_TRY_VOID(expect(TokenKind::Vector));
      DAZEVIZER_TRY(search.vector, parse_number_list("Expected number in vector, got "));
      DAZEVIZER_TRY_VOID(expect(TokenKind::Top));
      DAZEVIZER_TRY(search.top_k, parse_positive_int());
      if (at(TokenKind::Expand)) {
        advance();
        DAZEVIZER_TRY(search.expand, parse_expand_clause());
      }
      return search;
    }
    default: return token_error("Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got ", current());
  }
}

// Called only when the current token is RANK, so the first expect just consumes it. The form is
// RANK var BY VECTOR [numbers] TOP n.
Parsed<RankClause> IqlParser::parse_rank_clause() {
  RankClause rank;
  DAZEVIZER_TRY_VOID(expect(TokenKind::Rank));
  DAZEVIZER_TRY(rank.var, parse_ident());
  DAZEVIZER_TRY_VOID(expect(TokenKind::By));
  DAZEVIZER_TRY_VOID(expect(TokenKind::Vector));
  DAZEVIZER_TRY(rank.vector, parse_number_list("Expected number in RANK vector, got "));
  DAZEVIZER_TRY_VOID(expect(TokenKind::Top));
  DAZEVIZER_TRY(rank.top_k, parse_positive_int());
  return rank;
}

// Integer literals are widened to double and float literals are taken as they are, with optional
// commas between them. not_a_number is the prefix for the error on any other token, so SEARCH and
// RANK can word their own messages.
Parsed<std::vector<double>> IqlParser::parse_number_list(std::string_view not_a_number) {
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBracket));
  std::vector<double> numbers;
  while (!at(TokenKind::RBracket)) {
    const IqlToken& token = advance();
    if (token.kind() == TokenKind::IntLit) {
      numbers.push_back(static_cast<double>(token.int_value()));
    } else if (token.kind() == TokenKind::FloatLit) {
      numbers.push_back(token.float_value());
    } else {
      return token_error(not_a_number, token);
    }
    if (at(TokenKind::Comma)) advance();
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBracket));
  return numbers;
}

// Accepts zero and every non-negative integer literal. A negative literal or any other token is an
// error, after it has been consumed.
Parsed<Count> IqlParser::parse_positive_int() {
  const IqlToken& token = advance();
  if (token.kind() == TokenKind::IntLit && token.int_value() >= 0) return static_cast<Count>(token.int_value());
  return token_error("Expected positive integer, got ", token);
}

Parsed<std::string> IqlParser::parse_ident() {
  const IqlToken& token = advance();
  if (token.kind() == TokenKind::Ident) return token.text();
  if (token.kind() == TokenKind::Rank) return std::string("rank");
  return token_error("Expected identifier, got ", token);
}

// Without a colon the list is empty. Otherwise the colon starts identifiers separated by Pipe
// tokens, so :KNOWS|LIKES gives {"KNOWS", "LIKES"}.
Parsed<std::vector<std::string>> IqlParser::parse_label_list() {
  std::vector<std::string> labels;
  if (!at(TokenKind::Colon)) return labels;
  advance();
  return parse_separated(TokenKind::Pipe, &IqlParser::parse_ident);
}

// Reads one node, then any number of edge steps, each followed by a node. Once there is an edge,
// every node must name a variable: later nodes are checked as they are read and the first node
// after the loop, so (a)-[:R]->(b) passes while ()-[:R]->(b) is refused.
Parsed<IqlPattern> IqlParser::parse_pattern() {
  IqlPattern pattern;
  DAZEVIZER_TRY(auto first, parse_node_pattern());
  pattern.nodes.push_back(std::move(first));
  while (at(TokenKind::Dash) || at(TokenKind::LeftArrow)) {
    DAZEVIZER_TRY(auto edge, parse_edge_step());
    pattern.edges.push_back(std::move(edge));
    DAZEVIZER_TRY(auto node, parse_node_pattern());
    if (!node.var) return std::unexpected(std::string("路径中间或末尾的节点必须指定变量名"));
    pattern.nodes.push_back(std::move(node));
  }
  if (!pattern.edges.empty() && !pattern.nodes.front().var) {
    return std::unexpected(std::string("包含边的路径中，起始节点也必须指定变量名"));
  }
  return pattern;
}

// Three shapes: LeftArrow [..] Dash is Incoming, Dash [..] '->' is Outgoing, and Dash [..] Dash is
// Both. A hop range Star min DotDot max needs min <= max, so 2..2 is accepted and 3..1 is refused.
Parsed<IqlEdgePattern> IqlParser::parse_edge_step() {
  IqlEdgePattern edge;
  const bool incoming = at(TokenKind::LeftArrow);
  if (incoming) {
    advance();
  } else {
    DAZEVIZER_TRY_VOID(expect(TokenKind::Dash));
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBracket));
  DAZEVIZER_TRY(edge.labels, parse_label_list());
  if (at(TokenKind::Star)) {
    advance();
    DAZEVIZER_TRY(const Count min, parse_positive_int());
    DAZEVIZER_TRY_VOID(expect(TokenKind::DotDot));
    DAZEVIZER_TRY(const Count max, parse_positive_int());
    if (min > max) return std::unexpected(fmt::format("Hop range min ({}) > max ({})", min, max));
    edge.hop_range = HopRange{min, max};
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBracket));
  if (incoming) {
    DAZEVIZER_TRY_VOID(expect(TokenKind::Dash));
    edge.direction = TraversalDirection::Incoming;
  } else if (at(TokenKind::Arrow)) {
    advance();
    edge.direction = TraversalDirection::Outgoing;
  } else if (at(TokenKind::Dash)) {
    advance();
    edge.direction = TraversalDirection::Both;
  } else {
    return token_error("Expected '->' or '-' after edge pattern, got ", current());
  }
  return edge;
}

// Only an Ident token names the variable here. Empty braces are skipped and leave no filter, since
// parse_doc_filter would refuse them.
Parsed<IqlNodePattern> IqlParser::parse_node_pattern() {
  IqlNodePattern node;
  DAZEVIZER_TRY_VOID(expect(TokenKind::LParen));
  if (at(TokenKind::Ident)) node.var = advance().text();
  if (at(TokenKind::LBrace)) {
    if (peek(1).kind() == TokenKind::RBrace) {
      advance();
      advance();
    } else {
      DAZEVIZER_TRY(node.filter, parse_doc_filter());
    }
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RParen));
  return node;
}

// The direction word is optional, and OUTGOING or a missing word both keep the direction
// ExpandClause starts with. Unlike an edge step, the Star min DotDot max range is required, with
// min <= max.
Parsed<ExpandClause> IqlParser::parse_expand_clause() {
  ExpandClause expand;
  if (at(TokenKind::Outgoing)) {
    advance();
  } else if (at(TokenKind::Incoming)) {
    advance();
    expand.direction = TraversalDirection::Incoming;
  } else if (at(TokenKind::Both)) {
    advance();
    expand.direction = TraversalDirection::Both;
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::LBracket));
  DAZEVIZER_TRY(expand.labels, parse_label_list());
  DAZEVIZER_TRY_VOID(expect(TokenKind::Star));
  DAZEVIZER_TRY(expand.min_depth, parse_positive_int());
  DAZEVIZER_TRY_VOID(expect(TokenKind::DotDot));
  DAZEVIZER_TRY(expand.max_depth, parse_positive_int());
  if (expand.min_depth > expand.max_depth) {
    return std::unexpected(
        fmt::format("EXPAND min depth ({}) > max depth ({})", expand.min_depth, expand.max_depth));
  }
  DAZEVIZER_TRY_VOID(expect(TokenKind::RBracket));
  return expand;
}

// Unboxes the tree built by the precedence functions below.
Parsed<Predicate> IqlParser::parse_predicate() {
  DAZEVIZER_TRY(auto boxed, parse_predicate_or());
  return std::move(*boxed);
}

// OR binds loosest and groups to the left, so a OR b OR c becomes Or{Or{a, b}, c}. Only this level
// counts against depth_, and every parenthesis re-enters it, so each parenthesised level costs
// one.
Parsed<IqlParser::PredicateBox> IqlParser::parse_predicate_or() {
  Level level(depth_);
  if (level.too_deep()) return recursion_too_deep();
  DAZEVIZER_TRY(auto left, parse_predicate_and());
  while (at(TokenKind::Or)) {
    advance();
    DAZEVIZER_TRY(auto right, parse_predicate_and());
    left = std::make_unique<Predicate>(Predicate::Or{std::move(left), std::move(right)});
  }
  return left;
}

// AND binds tighter than OR, so x AND y OR z becomes Or{And{x, y}, z}.
Parsed<IqlParser::PredicateBox> IqlParser::parse_predicate_and() {
  DAZEVIZER_TRY(auto left, parse_predicate_atom());
  while (at(TokenKind::And)) {
    advance();
    DAZEVIZER_TRY(auto right, parse_predicate_atom());
    left = std::make_unique<Predicate>(Predicate::And{std::move(left), std::move(right)});
  }
  return left;
}

Parsed<IqlParser::PredicateBox> IqlParser::parse_predicate_atom() {
  // Each NOT nests one level and counts against the depth like a parenthesis; the prefixes are
  // read in a loop and wrapped around the atom afterwards.
  std::size_t nots = 0;
  while (at(TokenKind::Not)) {
    ++nots;
    // The check comes before the count is added, so depth_ is unchanged when too many NOTs are
    // refused.
    if (depth_ + nots > kMaxParserDepth) return recursion_too_deep();
    advance();
  }
  depth_ += nots;
  auto atom = parse_unprefixed_atom();
  // Restored before the result is examined, so a failing atom also leaves depth_ as it found it.
  depth_ -= nots;
  if (!atom) return atom;
  PredicateBox result = std::move(*atom);
  // NOT NOT p wraps twice, giving Not{Not{p}}.
  for (std::size_t i = 0; i < nots; ++i) result = std::make_unique<Predicate>(Predicate::Not{std::move(result)});
  return result;
}

// An atom is a parenthesised predicate, a bare braced doc filter with no variable, or something
// that starts with an identifier.
Parsed<IqlParser::PredicateBox> IqlParser::parse_unprefixed_atom() {
  const IqlToken& token = current();
  if (token.kind() == TokenKind::LParen) {
    advance();
    DAZEVIZER_TRY(auto inner, parse_predicate_or());
    DAZEVIZER_TRY_VOID(expect(TokenKind::RParen));
    return inner;
  }
  if (token.kind() == TokenKind::LBrace) return parse_doc_filter_atom(std::nullopt);
  if (is_identifier_start(token)) return parse_identifier_atom();
  return token_error("Unexpected token in predicate: ", token);
}

// Out of line like the next one: their locals would otherwise sit in every level of a
// parenthesised predicate.
[[gnu::noinline]] Parsed<IqlParser::PredicateBox> IqlParser::parse_doc_filter_atom(std::optional<std::string> var) {
  // var is empty for a bare braced atom and holds the variable for var MATCHES {..}.
  DAZEVIZER_TRY(auto filter, parse_doc_filter());
  return std::make_unique<Predicate>(Predicate::DocFilter{std::move(var), std::move(filter)});
}

// Kept out of line: its locals would otherwise sit in every level of a parenthesised predicate.
[[gnu::noinline]] Parsed<IqlParser::PredicateBox> IqlParser::parse_identifier_atom() {
  // Either var MATCHES {filter} or var.field, a comparison operator and an expression. n.age
  // compared by Gte with 18 gives Compare{Property{n, age}, Gte, literal 18}.
  DAZEVIZER_TRY(auto var, parse_ident());
  if (at(TokenKind::Matches)) {
    advance();
    return parse_doc_filter_atom(std::move(var));
  }
  if (!at(TokenKind::Dot)) {
    return std::unexpected(fmt::format("Unexpected token after identifier '{}': {}", var, debug_string(current())));
  }
  advance();
  DAZEVIZER_TRY(auto field, parse_ident());
  DAZEVIZER_TRY(const IqlCompOp op, parse_comp_op());
  DAZEVIZER_TRY(auto right, parse_expr());
  return std::make_unique<Predicate>(
      Predicate::Compare{Property{std::move(var), std::move(field)}, op, std::move(right)});
}

// Consumes the token before checking it, as expect does.
Parsed<IqlCompOp> IqlParser::parse_comp_op() {
  const IqlToken& token = advance();
  switch (token.kind()) {
    case TokenKind::Eq: return IqlCompOp::Eq;
    case TokenKind::Ne: return IqlCompOp::Ne;
    case TokenKind::Gt: return IqlCompOp::Gt;
    case TokenKind::Gte: return IqlCompOp::Gte;
    case TokenKind::Lt: return IqlCompOp::Lt;
    case TokenKind::Lte: return IqlCompOp::Lte;
    default: return token_error("Expected comparison operator, got ", token);
  }
}

// A literal token becomes a literal expression, and an identifier followed by a dot is a property.
// A bare identifier becomes a string literal of its own name, so n.kind compared with person
// compares against the string "person".
Parsed<IqlExpr> IqlParser::parse_expr() {
  if (auto literal = literal_of(current())) {
    advance();
    return IqlExpr(std::move(*literal));
  }
  if (!is_identifier_start(current())) return token_error("Expected expression, got ", current());
  DAZEVIZER_TRY(auto name, parse_ident());
  if (!at(TokenKind::Dot)) return IqlExpr(IqlLiteral(std::move(name)));
  advance();
  DAZEVIZER_TRY(auto field, parse_ident());
  return IqlExpr(Property{std::move(name), std::move(field)});
}

// RETURN * gives ReturnAll. When every item is a bare variable with no alias and no DISTINCT, only
// the names are kept, as ReturnVars; a single richer item keeps them all as ReturnExprs. So RETURN
// a, b gives ReturnVars {a, b} and RETURN a, b.x gives ReturnExprs.
Parsed<ReturnClause> IqlParser::parse_return_list() {
  if (at(TokenKind::Star)) {
    advance();
    return ReturnAll{};
  }
  DAZEVIZER_TRY(auto items, parse_separated(TokenKind::Comma, &IqlParser::parse_return_expr));
  const bool all_bare = std::ranges::all_of(items, [](const ReturnExpr& item) {
    return std::holds_alternative<Variable>(item.kind) && !item.alias && !item.distinct;
  });
  if (!all_bare) return ReturnExprs{std::move(items)};
  ReturnVars vars;
  vars.names.reserve(items.size());
  for (auto& item : items) vars.names.push_back(std::move(std::get<Variable>(item.kind).name));
  return vars;
}

// DISTINCT comes first and applies to the item, aggregate or not. An aggregate keyword needs
// parentheses around a variable or property, as in COUNT(n) or SUM(o.total), and AS names the
// item.
Parsed<ReturnExpr> IqlParser::parse_return_expr() {
  ReturnExpr item;
  if (at(TokenKind::Distinct)) {
    advance();
    item.distinct = true;
  }
  if (auto func = aggregate_of(current().kind())) {
    advance();
    DAZEVIZER_TRY_VOID(expect(TokenKind::LParen));
    DAZEVIZER_TRY(auto inner, parse_return_expr_kind());
    DAZEVIZER_TRY_VOID(expect(TokenKind::RParen));
    item.kind = Aggregate{*func, std::move(inner)};
  } else {
    DAZEVIZER_TRY(auto kind, parse_return_expr_kind());
    // The visit converts whichever alternative was read, Variable or Property, into the matching
    // ReturnExprKind alternative.
    item.kind = std::visit([](auto&& k) { return ReturnExprKind(std::move(k)); }, std::move(kind));
  }
  if (at(TokenKind::As)) {
    advance();
    DAZEVIZER_TRY(item.alias, parse_ident());
  }
  return item;
}

Parsed<AggregateInner> IqlParser::parse_return_expr_kind() {
  DAZEVIZER_TRY(auto name, parse_ident());
  if (!at(TokenKind::Dot)) return AggregateInner(Variable{std::move(name)});
  advance();
  DAZEVIZER_TRY(auto field, parse_ident());
  return AggregateInner(Property{std::move(name), std::move(field)});
}

Parsed<std::vector<OrderExpr>> IqlParser::parse_order_by_list() {
  return parse_separated(TokenKind::Comma, &IqlParser::parse_order_expr);
}

// DESC sets descending. ASC is consumed and leaves the flag as OrderExpr starts it.
Parsed<OrderExpr> IqlParser::parse_order_expr() {
  OrderExpr item;
  DAZEVIZER_TRY(item.expr, parse_expr());
  if (at(TokenKind::Desc)) {
    advance();
    item.descending = true;
  } else if (at(TokenKind::Asc)) {
    advance();
  }
  return item;
}

// A lexer error is returned unchanged and no parsing is tried.
std::expected<IqlQuery, std::string> parse_iql(std::string_view text) {
  DAZEVIZER_TRY(auto tokens, IqlLexer(text).tokenize());
  return IqlParser(std::move(tokens)).parse_query();
}

}  // namespace dazevizer::query
