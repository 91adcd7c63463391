/*
 * Runs parse_iql_statement on mutation statements (SET, DELETE, DETACH DELETE, CREATE) and on read
 * queries. Each statement is turned into either its debug_string tree or "error: " plus the
 * parser's message, and that text is compared with the exact expected string. A third test builds
 * one CREATE with 40,001 node patterns and checks that repeated names merge into one node each,
 * keeping their order and their payload.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/parser.hpp"

namespace dazevizer::query {
namespace {

// Folds success and failure into one string: the printed tree when parsing succeeds, else "error:
// " and the message. This lets both case tables check each statement with a single EXPECT_EQ.
std::string parsed_statement(std::string_view text) {
  auto s = parse_iql_statement(text);
  return s ? debug_string(*s) : "error: " + s.error();
}

// One parser case: the statement text and the exact string parsed_statement must produce for it.
struct StatementCase {
  std::string text;
  std::string expected;
};

// GCC 12 takes the 60-digit weight's joined string for one in its 16-byte inline buffer (a false
// -Wstringop-overflow).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
TEST(IqlStatementParser, MutationsAndTheirTrees) {
  // A DELETE's variable list keeps duplicates and names MATCH never bound, such as m. Anonymous
  // CREATE nodes are named _auto_0, _auto_1 in order of appearance, and a node written later as
  // _auto_0 merges with the first one. An edge with no label gets "" and an edge with no weight
  // gets 1.0. A repeated variable merges into one CreateNode that keeps the payload from whichever
  // mention gave one. Equal payloads written twice also merge.
  const StatementCase cases[] = {
      {R"~(MATCH (n {tags: [1, 2]}) DELETE n)~",
       R"~(Mutation(IqlMutation { source: Some(MutationSource { pattern: IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: Some(Eq("tags", Array [Number(1), Number(2)])) }], edges: [] }, where_clause: None }), action: Delete { vars: ["n"], detach: false } }))~"},
      {R"~(MATCH (n) DETACH DELETE n, m, n)~",
       R"~(Mutation(IqlMutation { source: Some(MutationSource { pattern: IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }, where_clause: None }), action: Delete { vars: ["n", "m", "n"], detach: true } }))~"},
      // The RETURN after the action is not read.
      {R"~(MATCH (n) SET n.a == 1 RETURN n)~",
       R"~(Mutation(IqlMutation { source: Some(MutationSource { pattern: IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }, where_clause: None }), action: Set([SetAssignment { var: "n", field: "a", value: 1 }]) }))~"},
      {R"~(MATCH (a)-[:L]->(b) WHERE a.x > 1 SET b.y == 2, a.z == [1, 'q', null, -1.5])~",
       R"~(Mutation(IqlMutation { source: Some(MutationSource { pattern: IqlPattern { nodes: [IqlNodePattern { var: Some("a"), filter: None }, IqlNodePattern { var: Some("b"), filter: None }], edges: [IqlEdgePattern { hop_range: None, labels: ["L"], direction: Outgoing }] }, where_clause: Some(Compare { left: Property { var: "a", field: "x" }, op: Gt, right: Literal(Int(1)) }) }), action: Set([SetAssignment { var: "b", field: "y", value: 2 }, SetAssignment { var: "a", field: "z", value: [1,"q",null,-1.5] }]) }))~"},
      {R"~(MATCH (n) CREATE (m))~",
       R"~(Mutation(IqlMutation { source: Some(MutationSource { pattern: IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }, where_clause: None }), action: Create { nodes: [CreateNode { var: "m", payload: {} }], edges: [] } }))~"},
      {R"~(CREATE ()-[:L]->())~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "_auto_0", payload: {} }, CreateNode { var: "_auto_1", payload: {} }], edges: [CreateEdge { src_var: "_auto_0", dst_var: "_auto_1", label: "L", weight: 1.0 }] } }))~"},
      {R"~(CREATE (a)-[]->(b)-[:M {weight: 2}]->(c), (d))~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "a", payload: {} }, CreateNode { var: "b", payload: {} }, CreateNode { var: "c", payload: {} }, CreateNode { var: "d", payload: {} }], edges: [CreateEdge { src_var: "a", dst_var: "b", label: "", weight: 1.0 }, CreateEdge { src_var: "b", dst_var: "c", label: "M", weight: 2.0 }] } }))~"},
      // Only outgoing edges: "<-" ends the path and the rest is not read.
      {R"~(CREATE (a)<-[:L]-(b))~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "a", payload: {} }], edges: [] } }))~"},
      // Later keys and later weights win; other edge properties are read and dropped.
      {R"~(CREATE (a {x: 1, x: 2.5, 'y z': "w"})-[:L {weight: 0.1, since: 2020, weight: 3}]->(b))~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "a", payload: {"x":2.5,"y z":"w"} }, CreateNode { var: "b", payload: {} }], edges: [CreateEdge { src_var: "a", dst_var: "b", label: "L", weight: 3.0 }] } }))~"},
      // A weight beyond the 32-bit float range rounds to infinity (the engine refuses it).
      {"CREATE (a)-[:L {weight: " + std::string(60, '9') + ".0}]->(b)",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "a", payload: {} }, CreateNode { var: "b", payload: {} }], edges: [CreateEdge { src_var: "a", dst_var: "b", label: "L", weight: inf }] } }))~"},
      // There is no exponent form: 1e9 is the integer 1 and then a name.
      {R"~(CREATE (a)-[:L {weight: 1e9}]->(b))~", "error: Expected Colon, got RBrace"},
      {R"~(CREATE (a)-[{weight: 0.1}]->(b))~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "a", payload: {} }, CreateNode { var: "b", payload: {} }], edges: [CreateEdge { src_var: "a", dst_var: "b", label: "", weight: 0.1 }] } }))~"},
      // The same variable written again is the same node.
      {R"~(CREATE (a), (a {x: 1}))~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "a", payload: {"x":1} }], edges: [] } }))~"},
      {R"~(CREATE (a {x: 1}), (a))~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "a", payload: {"x":1} }], edges: [] } }))~"},
      {R"~(CREATE (a {x: 1}), (a {x: 1}))~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "a", payload: {"x":1} }], edges: [] } }))~"},
      {R"~(CREATE (), (_auto_0 {a: 1}))~",
       R"~(Mutation(IqlMutation { source: None, action: Create { nodes: [CreateNode { var: "_auto_0", payload: {"a":1} }], edges: [] } }))~"},
      // Read queries go to the read-query parser.
      {R"~(MATCH (n {tags: [1, 2]}) RETURN n)~",
       R"~(Query(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: Some(Eq("tags", Array [Number(1), Number(2)])) }], edges: [] }), where_clause: None, rank: None, return_clause: Vars(["n"]), order_by: [], limit: None, offset: None }))~"},
      {R"~(FIND {a: 1} RETURN *)~",
       R"~(Query(IqlQuery { explain: false, entry: Find(Eq("a", Number(1))), where_clause: None, rank: None, return_clause: All, order_by: [], limit: None, offset: None }))~"},
  };
  // The statement text is streamed on failure, so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(parsed_statement(c.text), c.expected) << c.text;
}
#pragma GCC diagnostic pop

// Expected texts hold the bare parser message; the loop below adds the "error: " prefix. SET and
// DELETE need a MATCH before them. EXPLAIN takes only read queries, so a DELETE after it is met
// where RETURN is expected. Payloads of 1 and 1.0 count as a conflict. A nested object is not
// accepted as a JSON value. "rank" is read as a keyword, so it cannot name a node.
TEST(IqlStatementParser, RejectedStatementsAndTheirTexts) {
  const StatementCase cases[] = {
      {"DELETE n", "SET/DELETE requires a preceding MATCH clause"},
      {"DETACH DELETE n", "SET/DELETE requires a preceding MATCH clause"},
      {"SET n.a == 1", "SET/DELETE requires a preceding MATCH clause"},
      {"MATCH (n) DETACH n", "Expected Delete, got Ident(\"n\")"},
      {"EXPLAIN MATCH (n) DELETE n", "Expected Return, got Delete"},
      {"MATCH (n) WHERE n.x == 1", "Expected Return, got Eof"},
      {"MATCH (a), (b) CREATE (a)-[:L]->(b)", "Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got Comma"},
      {"MATCH (n) SET n.a = 1", "Expected '==' but got '='"},
      {"MATCH (n) SET n.a > 1", "Expected '==' in SET assignment, got Gt"},
      {"MATCH (n) SET n.a == b", "Expected JSON value, got Ident(\"b\")"},
      {"MATCH (n) SET n == 1", "Expected Dot, got Eq"},
      {"MATCH (n) DELETE", "Expected identifier, got Eof"},
      {"CREATE (a)-[:L]-(b)", "Expected Arrow, got Dash"},
      {"CREATE (a)-[:L {weight: 'x'}]->(b)", "Expected number, got StringLit(\"x\")"},
      {"CREATE (a {x: 1}), (a {x: 2})", "CREATE 变量 a 定义了冲突的 payload"},
      {"CREATE (a {x: 1}), (a {x: 1.0})", "CREATE 变量 a 定义了冲突的 payload"},
      {"CREATE (n {meta: {a: 1}})", "Expected JSON value, got LBrace"},
      {"CREATE (rank)", "Expected RParen, got Rank"},
      {"CREATE (a {1: 2})", "Expected field name, got IntLit(1)"},
      {"CREATE (a)-[:L {$w: 2}]->(b)", "Expected field name, got DollarOp(\"$w\")"},
      {"CREATE (a {x 1})", "Expected Colon, got IntLit(1)"},
      {"CREATE", "Expected LParen, got Eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed_statement(c.text), "error: " + c.expected) << c.text;
}

TEST(IqlStatementParser, ManyCreateNodesMergeByName) {
  // Each node is written twice, the second time with its payload: every merge finds its entry.
  std::string text = "CREATE ";
  // 20,000 bare names, then the same names with payloads, then one more (v0 {i: 0}) make 40,001
  // patterns. These must collapse to 20,000 nodes. The last pattern repeats v0's payload exactly,
  // so it merges without a conflict error.
  constexpr int kNodes = 20'000;
  for (int i = 0; i < kNodes; ++i) text += "(v" + std::to_string(i) + "), ";
  for (int i = 0; i < kNodes; ++i) text += "(v" + std::to_string(i) + " {i: " + std::to_string(i) + "}), ";
  text += "(v0 {i: 0})";
  auto s = parse_iql_statement(text);
  ASSERT_TRUE(s) << s.error();
  // std::get throws if the statement is not a mutation with a CreateAction, which fails the test.
  // Merged nodes stay in first-appearance order, so index 12345 is v12345, and its payload comes
  // from its second mention.
  const auto& nodes = std::get<CreateAction>(std::get<IqlMutation>(*s).action).nodes;
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kNodes));
  EXPECT_EQ(nodes[12345].var, "v12345");
  EXPECT_EQ(nodes[12345].payload, json::Value::parse(R"({"i": 12345})"));
}

}  // namespace
}  // namespace dazevizer::query
