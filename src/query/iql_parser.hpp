// The recursive-descent parser behind parse_iql and parse_iql_statement (internal to src/query).
// The grammar rules live in three files: parse_query.cpp (read queries), parse_doc_filter.cpp
// (document filters and JSON literals) and parse_statement.cpp (mutations).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.hpp"
#include "query/parser.hpp"
#include "query/token.hpp"

namespace dazevizer::query {

template <class T>
using Parsed = std::expected<T, std::string>;

class IqlParser {
 public:
  // `tokens` ends with Eof.
  explicit IqlParser(std::vector<IqlToken> tokens) : tokens_(std::move(tokens)) {}

  // ---- Read queries ----
  Parsed<IqlQuery> parse_query();
  Parsed<std::string> parse_ident();
  Parsed<Count> parse_positive_int();
  Parsed<IqlExpr> parse_expr();
  Parsed<IqlCompOp> parse_comp_op();
  Parsed<IqlPattern> parse_pattern();
  Parsed<IqlNodePattern> parse_node_pattern();
  Parsed<ExpandClause> parse_expand_clause();
  Parsed<Predicate> parse_predicate();
  Parsed<ReturnExpr> parse_return_expr();
  Parsed<AggregateInner> parse_return_expr_kind();
  Parsed<std::vector<OrderExpr>> parse_order_by_list();
  Parsed<OrderExpr> parse_order_expr();

  // ---- Document filters and JSON literals ----
  Parsed<Filter> parse_doc_filter();
  Parsed<Filter> parse_filter_op_value(const std::string& field, const std::string& op);
  Parsed<json::OwnedValue> parse_json_value();
  Parsed<json::OwnedValue> parse_json_array();
  Parsed<std::string> parse_field_name();
  // A JSON literal that will be stored under a payload key (CREATE, SET): its arrays may nest only
  // as deep as a payload can be read back.
  Parsed<json::OwnedValue> parse_payload_value();

  // ---- Statements ----
  Parsed<IqlStatement> parse_statement();
  Parsed<CreateAction> parse_create_action();
  Parsed<json::OwnedValue> parse_create_payload();
  Parsed<std::vector<std::string>> parse_delete_vars();

 private:
  // Raises the nesting depth for one rule and lowers it when the rule returns.
  class Level {
   public:
    explicit Level(std::size_t& depth) : depth_(depth) { ++depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    ~Level() { --depth_; }
    bool too_deep() const noexcept { return depth_ > kMaxParserDepth; }

   private:
    std::size_t& depth_;
  };

  const IqlToken& current() const noexcept { return peek(0); }
  // The token k places ahead; Eof at or past the end.
  const IqlToken& peek(std::size_t k) const noexcept {
    const std::size_t i = pos_ + k;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  bool at(TokenKind kind) const noexcept { return current().kind() == kind; }
  // Consumes the current token and returns it (Eof once past the end).
  const IqlToken& advance() noexcept {
    const IqlToken& t = current();
    ++pos_;
    return t;
  }
  // Consumes the current token; "Expected {kind}, got {token}" when it differs.
  Parsed<void> expect(TokenKind kind);

  // One or more items read by `item` (a member function), each after the first preceded by `separator`.
  template <class T>
  Parsed<std::vector<T>> parse_separated(TokenKind separator, Parsed<T> (IqlParser::*item)()) {
    std::vector<T> items;
    for (;;) {
      auto next = (this->*item)();
      if (!next) return std::unexpected(std::move(next.error()));
      items.push_back(std::move(*next));
      if (!at(separator)) return items;
      advance();
    }
  }

  // The predicate rules recurse through parentheses; they pass boxed trees so that each level's
  // frame stays small, and read NOT prefixes in a loop.
  using PredicateBox = std::unique_ptr<Predicate>;
  Parsed<PredicateBox> parse_predicate_or();
  Parsed<PredicateBox> parse_predicate_and();
  Parsed<PredicateBox> parse_predicate_atom();
  Parsed<PredicateBox> parse_unprefixed_atom();
  Parsed<PredicateBox> parse_identifier_atom();
  Parsed<PredicateBox> parse_doc_filter_atom(std::optional<std::string> var);

  Parsed<QueryEntry> parse_entry();
  Parsed<RankClause> parse_rank_clause();
  Parsed<ReturnClause> parse_return_list();
  Parsed<std::vector<double>> parse_number_list(std::string_view not_a_number);
  Parsed<std::vector<std::string>> parse_label_list();
  Parsed<IqlEdgePattern> parse_edge_step();
  Parsed<void> parse_doc_filter_entry(std::vector<Filter>& terms);
  Parsed<void> parse_operator_object(const std::string& field, std::vector<Filter>& terms);
  Parsed<Filter> parse_logical_list(bool is_and);
  Parsed<IqlMutation> parse_mutation_after_match();
  bool match_statement_is_mutation() const;
  Parsed<std::string> parse_create_node(CreateNodeList& list);
  Parsed<CreateEdge> parse_create_edge(const std::string& src_var, CreateNodeList& list);
  Parsed<float> parse_edge_properties();
  Parsed<SetAssignment> parse_set_assignment();

  std::vector<IqlToken> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// "{prefix}{token rendering}" as an error.
[[gnu::noinline]] std::unexpected<std::string> token_error(std::string_view prefix, const IqlToken& token);

}  // namespace dazevizer::query
