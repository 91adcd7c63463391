/*
 * Checks the IQL parser by passing query text to parse_iql and comparing either the debug
 * rendering of the resulting tree or the exact error text. The helper parsed folds both outcomes
 * into one string, so accepted and rejected queries are compared the same way. Some tests wrap a
 * fragment in a fixed query and inspect only that part: a WHERE predicate through debug_string of
 * where_clause, a FIND filter through its to_string, and a RETURN list by searching the full
 * rendering. Tables of ParseCase pairs drive every test, and each failure message carries the
 * input text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/parser.hpp"

namespace dazevizer::query {
namespace {

// Gives the debug rendering when parsing succeeds and otherwise "error: " followed by the parser's
// text, so a single EXPECT_EQ covers either outcome and a wrong outcome shows up as a readable
// mismatch.
std::string parsed(std::string_view text) {
  auto q = parse_iql(text);
  return q ? debug_string(*q) : "error: " + q.error();
}

// Pairs an input with the exact string expected for it. What expected holds depends on the table:
// a whole tree, one rendered fragment, or an error text without the "error: " prefix.
struct ParseCase {
  std::string text;
  std::string expected;
};

// Whole trees: every clause, every kind of pattern step, entry and return item.
TEST(IqlParser, AcceptedQueriesAndTheirTrees) {
  // The expected strings are complete renderings, so any change to field names or field order in
  // debug_string breaks every row. The rows also pin several details. Keywords may be lower case.
  // A trailing "--" comment is ignored. An empty property map "(n {})" gives filter None. Vector
  // elements may be separated by spaces or commas and may end with a comma. Integers in a vector
  // render as floats, so 1 becomes 1.0. In ORDER BY, a bare n becomes Literal(Str("n")) and 3
  // becomes Literal(Int(3)).
  const ParseCase cases[] = {
      {R"~(MATCH (a) RETURN a)~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("a"), filter: None }], edges: [] }), where_clause: None, rank: None, return_clause: Vars(["a"]), order_by: [], limit: None, offset: None })~"},
      {R"~(MATCH (n) RETURN n LIMIT 5 OFFSET 2)~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }), where_clause: None, rank: None, return_clause: Vars(["n"]), order_by: [], limit: Some(5), offset: Some(2) })~"},
      // Clauses come in a fixed order; whatever follows the last one recognised is not read.
      {R"~(MATCH (n) RETURN n OFFSET 2 LIMIT 5)~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }), where_clause: None, rank: None, return_clause: Vars(["n"]), order_by: [], limit: None, offset: Some(2) })~"},
      {R"~(MATCH (n) RETURN n WHERE n.x == 1 garbage ) ()~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }), where_clause: None, rank: None, return_clause: Vars(["n"]), order_by: [], limit: None, offset: None })~"},
      {R"~(EXPLAIN OPTIONAL MATCH (a)-[:L*1..3]->(b)<-[]-(c)-[:X|Y]-(d) RETURN a, b)~",
       R"~(IqlQuery { explain: true, entry: OptionalMatch(IqlPattern { nodes: [IqlNodePattern { var: Some("a"), filter: None }, IqlNodePattern { var: Some("b"), filter: None }, IqlNodePattern { var: Some("c"), filter: None }, IqlNodePattern { var: Some("d"), filter: None }], edges: [IqlEdgePattern { hop_range: Some((1, 3)), labels: ["L"], direction: Outgoing }, IqlEdgePattern { hop_range: None, labels: [], direction: Incoming }, IqlEdgePattern { hop_range: None, labels: ["X", "Y"], direction: Both }] }), where_clause: None, rank: None, return_clause: Vars(["a", "b"]), order_by: [], limit: None, offset: None })~"},
      {R"~(MATCH () RETURN *)~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: None, filter: None }], edges: [] }), where_clause: None, rank: None, return_clause: All, order_by: [], limit: None, offset: None })~"},
      {R"~(match (n {}) where n.kind == person return n -- a comment)~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }), where_clause: Some(Compare { left: Property { var: "n", field: "kind" }, op: Eq, right: Literal(Str("person")) }), rank: None, return_clause: Vars(["n"]), order_by: [], limit: None, offset: None })~"},
      {R"~(MATCH (n {age: 30}) RETURN n)~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: Some(Eq("age", Number(30))) }], edges: [] }), where_clause: None, rank: None, return_clause: Vars(["n"]), order_by: [], limit: None, offset: None })~"},
      {R"~(SEARCH VECTOR [0.5 1, -2,] TOP 3 RETURN *)~",
       R"~(IqlQuery { explain: false, entry: Search { vector: [0.5, 1.0, -2.0], top_k: 3, expand: None }, where_clause: None, rank: None, return_clause: All, order_by: [], limit: None, offset: None })~"},
      {R"~(SEARCH VECTOR [] TOP 0 EXPAND [*1..2] RETURN *)~",
       R"~(IqlQuery { explain: false, entry: Search { vector: [], top_k: 0, expand: Some(ExpandClause { direction: Outgoing, labels: [], min_depth: 1, max_depth: 2 }) }, where_clause: None, rank: None, return_clause: All, order_by: [], limit: None, offset: None })~"},
      {R"~(SEARCH VECTOR [1] TOP 2 EXPAND BOTH [:L|M *0..0] RETURN *)~",
       R"~(IqlQuery { explain: false, entry: Search { vector: [1.0], top_k: 2, expand: Some(ExpandClause { direction: Both, labels: ["L", "M"], min_depth: 0, max_depth: 0 }) }, where_clause: None, rank: None, return_clause: All, order_by: [], limit: None, offset: None })~"},
      {R"~(FIND {age: {$gt: 18, $lt: 65}} RETURN *)~",
       R"~(IqlQuery { explain: false, entry: Find(And([Range("age", Gt, Number(18.0)), Range("age", Lt, Number(65.0))])), where_clause: None, rank: None, return_clause: All, order_by: [], limit: None, offset: None })~"},
      {R"~(MATCH (n) RANK n BY VECTOR [1, 2] TOP 5 RETURN rank ORDER BY rank.score DESC, n ASC, 3 LIMIT 0)~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }), where_clause: None, rank: Some(RankClause { var: "n", vector: [1.0, 2.0], top_k: 5 }), return_clause: Vars(["rank"]), order_by: [OrderExpr { expr: Property { var: "rank", field: "score" }, descending: true }, OrderExpr { expr: Literal(Str("n")), descending: false }, OrderExpr { expr: Literal(Int(3)), descending: false }], limit: Some(0), offset: None })~"},
      {R"~(MATCH (n) RETURN a, COUNT(b), DISTINCT COLLECT(b.tag) AS tags, SUM(a.x), AVG(a.y), MIN(a), MAX(a.z))~",
       R"~(IqlQuery { explain: false, entry: Match(IqlPattern { nodes: [IqlNodePattern { var: Some("n"), filter: None }], edges: [] }), where_clause: None, rank: None, return_clause: Exprs([ReturnExpr { kind: Variable("a"), alias: None, distinct: false }, ReturnExpr { kind: Aggregate(Count, Variable("b")), alias: None, distinct: false }, ReturnExpr { kind: Aggregate(Collect, Property { var: "b", field: "tag" }), alias: Some("tags"), distinct: true }, ReturnExpr { kind: Aggregate(Sum, Property { var: "a", field: "x" }), alias: None, distinct: false }, ReturnExpr { kind: Aggregate(Avg, Property { var: "a", field: "y" }), alias: None, distinct: false }, ReturnExpr { kind: Aggregate(Min, Variable("a")), alias: None, distinct: false }, ReturnExpr { kind: Aggregate(Max, Property { var: "a", field: "z" }), alias: None, distinct: false }]), order_by: [], limit: None, offset: None })~"},
  };
  // Streaming c.text after the assertion means a failing row reports which query it was, since all
  // rows share one EXPECT_EQ.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

// The WHERE predicate of "MATCH (n) WHERE <text> RETURN n".
TEST(IqlParser, PredicatePrecedenceAndAtoms) {
  // These are the renderings of the three atomic comparisons. The expected trees below are built
  // by concatenating them, so each row states only the shape of the combination.
  const std::string a = R"(Compare { left: Property { var: "a", field: "x" }, op: Eq, right: Literal(Int(1)) })";
  const std::string b = R"(Compare { left: Property { var: "b", field: "y" }, op: Eq, right: Literal(Int(2)) })";
  const std::string c = R"(Compare { left: Property { var: "c", field: "z" }, op: Eq, right: Literal(Int(3)) })";
  // AND binds tighter than OR. For example, "a OR b AND c" becomes Or(a, And(b, c)). NOT takes
  // only the comparison right after it unless parentheses widen it, and redundant parentheses
  // leave no node. MATCHES with a variable gives DocFilter var Some, while a bare brace filter
  // gives var None. Bare words on the right, such as alice or even rank, become string literals. A
  // negative number right after "<" only parses with a space between them, as the rejected
  // "n.age<-1" shows.
  const ParseCase cases[] = {
      {"a.x == 1 OR b.y == 2 AND c.z == 3", "Or(" + a + ", And(" + b + ", " + c + "))"},
      {"a.x == 1 AND b.y == 2 OR c.z == 3", "Or(And(" + a + ", " + b + "), " + c + ")"},
      {"NOT a.x == 1 AND b.y == 2", "And(Not(" + a + "), " + b + ")"},
      {"NOT (a.x == 1 AND b.y == 2)", "Not(And(" + a + ", " + b + "))"},
      {"a.x == 1 AND (b.y == 2 OR c.z == 3)", "And(" + a + ", Or(" + b + ", " + c + "))"},
      {"((a.x == 1))", a},
      {"n MATCHES {z: true} OR {w: null}",
       R"(Or(DocFilter { var: Some("n"), filter: Eq("z", Bool(true)) }, DocFilter { var: None, filter: Eq("w", Null) }))"},
      {"rank.s != 1.5", R"(Compare { left: Property { var: "rank", field: "s" }, op: Ne, right: Literal(Float(1.5)) })"},
      {"n.a < 'x'", R"(Compare { left: Property { var: "n", field: "a" }, op: Lt, right: Literal(Str("x")) })"},
      {"n.a <= n.b", R"(Compare { left: Property { var: "n", field: "a" }, op: Lte, right: Property { var: "n", field: "b" } })"},
      {"n.a > FALSE", R"(Compare { left: Property { var: "n", field: "a" }, op: Gt, right: Literal(Bool(false)) })"},
      {"n.a >= -2", R"(Compare { left: Property { var: "n", field: "a" }, op: Gte, right: Literal(Int(-2)) })"},
      {"n.a < -1", R"(Compare { left: Property { var: "n", field: "a" }, op: Lt, right: Literal(Int(-1)) })"},
      {"n.a == NULL", R"(Compare { left: Property { var: "n", field: "a" }, op: Eq, right: Literal(Null) })"},
      {"n.name == alice", R"(Compare { left: Property { var: "n", field: "name" }, op: Eq, right: Literal(Str("alice")) })"},
      {"n.name == rank", R"(Compare { left: Property { var: "n", field: "name" }, op: Eq, right: Literal(Str("rank")) })"},
  };
  for (const auto& c : cases) {
    // Every fragment sits between the same fixed text, so only the predicate varies. ASSERT
    // returns from the test at the first row that fails to parse or has no WHERE, before
    // where_clause would be dereferenced.
    auto q = parse_iql("MATCH (n) WHERE " + c.text + " RETURN n");
    ASSERT_TRUE(q) << c.text << ": " << q.error();
    ASSERT_TRUE(q->where_clause) << c.text;
    EXPECT_EQ(debug_string(*q->where_clause), c.expected) << c.text;
  }
}

// The filter of "FIND <text> RETURN *".
TEST(IqlParser, DocumentFiltersCompileToPayloadFilters) {
  // Plain numbers keep their written form (30, -3, 1.0), but operands of $gt and $lt render with a
  // decimal (2.0). Quoted keys may contain spaces, and rank is allowed as a key here. An empty
  // nested object next to another key is dropped, though a filter that ends up empty is refused.
  // Commas between entries are optional and a trailing one is allowed. Several keys, or several
  // operators on one key, become one And in written order. $type keeps any string, even 'strng'.
  // $after and $beforeEq become TimeRange entries, while $lte on a string stays a Range.
  const ParseCase cases[] = {
      {"{age: 30}", R"(Eq("age", Number(30)))"},
      {"{n: 1.0}", R"(Eq("n", Number(1.0)))"},
      {"{n: -3}", R"(Eq("n", Number(-3)))"},
      {"{'first name': 1}", R"(Eq("first name", Number(1)))"},
      {"{rank: 1}", R"(Eq("rank", Number(1)))"},
      {"{a: {}, b: 1}", R"(Eq("b", Number(1)))"},
      {"{a: 1 b: 2,}", R"(And([Eq("a", Number(1)), Eq("b", Number(2))]))"},
      {"{a: 1, b: {$gt: 2, $lt: 9}}",
       R"(And([Eq("a", Number(1)), Range("b", Gt, Number(2.0)), Range("b", Lt, Number(9.0))]))"},
      {"{$and: []}", "And([])"},
      {"{$or: [{a: 1} {b: 2}]}", R"(Or([Eq("a", Number(1)), Eq("b", Number(2))]))"},
      {"{a: {$type: 'strng'}}", R"(TypeMatch("a", "strng"))"},
      {"{a: [1, [2, 3]]}", R"(Eq("a", Array [Number(1), Array [Number(2), Number(3)]]))"},
      {"{a: 1.0, b: {$in: [1, 'x', null, true, 2.5]}, c: {$nin: []}, d: {$all: [1]}, e: {$size: 2}, f: {$ne: 3}, "
       "g: {$eq: 4}, h: {$exists: false}, i: {$contains: 'x'}, j: {$startsWith: 'p'}}",
       R"(And([Eq("a", Number(1.0)), In("b", [Number(1), String("x"), Null, Bool(true), Number(2.5)]), Nin("c", []), )"
       R"(All("d", [Number(1)]), Size("e", 2), Ne("f", Number(3)), Eq("g", Number(4)), Exists("h", false), )"
       R"(Contains("i", "x"), StartsWith("j", "p")]))"},
      {"{t: {$after: '2024-01-01T00:00:00Z', $beforeEq: '2024-01-02T00:00:00Z', $lte: 'm'}}",
       R"(And([TimeRange("t", Gt, 1704067200000000000), TimeRange("t", Lte, 1704153600000000000), )"
       R"(Range("t", Lte, String("m"))]))"},
      // A literal beyond the float range is no JSON number.
      {"{a: " + std::string(400, '9') + ".0}", R"(Eq("a", Null))"},
  };
  for (const auto& c : cases) {
    // std::get throws if the entry is not a FindEntry. The FIND prefix makes that the expected
    // alternative, and the ASSERT above has already ensured the parse succeeded.
    auto q = parse_iql("FIND " + c.text + " RETURN *");
    ASSERT_TRUE(q) << c.text << ": " << q.error();
    EXPECT_EQ(std::get<FindEntry>(q->entry).filter.to_string(), c.expected) << c.text;
  }
}

// A list of bare variables, including rank, stays Vars. Any alias, DISTINCT, property access or
// aggregate turns the whole list into Exprs, which then also wraps its plain variables, as the
// mixed "a, COUNT(b)" row shows. Aggregate names are matched regardless of case.
TEST(IqlParser, ReturnListsChooseTheirForm) {
  const ParseCase cases[] = {
      {"RETURN a, b", R"(Vars(["a", "b"]))"},
      {"RETURN rank", R"(Vars(["rank"]))"},
      {"RETURN *", "All"},
      {"RETURN a AS x", R"(Exprs([ReturnExpr { kind: Variable("a"), alias: Some("x"), distinct: false }]))"},
      {"RETURN DISTINCT a", R"(Exprs([ReturnExpr { kind: Variable("a"), alias: None, distinct: true }]))"},
      {"RETURN a.name", R"(Exprs([ReturnExpr { kind: Property { var: "a", field: "name" }, alias: None, distinct: false }]))"},
      {"RETURN count(a)", R"(Exprs([ReturnExpr { kind: Aggregate(Count, Variable("a")), alias: None, distinct: false }]))"},
      {"RETURN a, COUNT(b)",
       R"(Exprs([ReturnExpr { kind: Variable("a"), alias: None, distinct: false }, )"
       R"(ReturnExpr { kind: Aggregate(Count, Variable("b")), alias: None, distinct: false }]))"},
  };
  for (const auto& c : cases) {
    // The rendering is searched instead of compared whole, so only the return clause is checked.
    // The trailing comma makes the expected text match only the complete clause, never a prefix of
    // a longer one. A failed parse renders as "error: ...", which never matches, and the rendering
    // is printed.
    const std::string rendering = parsed("MATCH (n) " + c.text);
    const std::string wanted = "return_clause: " + c.expected + ",";
    EXPECT_NE(rendering.find(wanted), std::string::npos) << c.text << "\n" << rendering;
  }
}

// Every refused query with its exact text.
TEST(IqlParser, RejectedQueriesAndTheirTexts) {
  // Most texts have the form "Expected X, got Y" with lexer token names. Some come from checks
  // made after parsing, and payload-filter and lexer texts pass through unchanged. The word
  // "positive" here still admits zero, since LIMIT 0, TOP 0 and *0..0 are accepted elsewhere. The
  // keyword rank cannot name a node, and ORDER cannot be an edge label. Every node on a path with
  // edges needs a variable, the first one included, while a lone "()" is allowed.
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value, so the lexer refuses
  // it.
  const ParseCase cases[] = {
      // Clause order and required tokens.
      {"MATCH (n) WHERE n.x == 1", "Expected Return, got Eof"},
      {"RETURN n", "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Return"},
      {"SELECT * FROM t", "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Ident(\"SELECT\")"},
      {"", "Expected MATCH, OPTIONAL MATCH, FIND, or SEARCH, got Eof"},
      {"OPTIONAL (n) RETURN n", "Expected Match, got LParen"},
      {"MATCH (n) ORDER n RETURN n", "Expected Return, got Order"},
      {"MATCH (n) RETURN n ORDER n", "Expected By, got Ident(\"n\")"},
      // Counts.
      {"MATCH (n) RETURN n LIMIT -1", "Expected positive integer, got IntLit(-1)"},
      {"MATCH (n) RETURN n OFFSET x", "Expected positive integer, got Ident(\"x\")"},
      {"SEARCH VECTOR [1] TOP 1.5 RETURN *", "Expected positive integer, got FloatLit(1.5)"},
      // Vectors.
      {"SEARCH VECTOR [a] TOP 1 RETURN *", "Expected number in vector, got Ident(\"a\")"},
      {"SEARCH VECTOR [1 TOP 1 RETURN *", "Expected number in vector, got Top"},
      {"SEARCH [1] TOP 1 RETURN *", "Expected Vector, got LBracket"},
      {"MATCH (n) RANK n BY VECTOR [1, 'x'] TOP 1 RETURN n", "Expected number in RANK vector, got StringLit(\"x\")"},
      {"MATCH (n) RANK n VECTOR [1] TOP 1 RETURN n", "Expected By, got Vector"},
      // EXPAND.
      {"SEARCH VECTOR [1] TOP 1 EXPAND [:L] RETURN *", "Expected Star, got RBracket"},
      {"SEARCH VECTOR [1] TOP 1 EXPAND [*3..1] RETURN *", "EXPAND min depth (3) > max depth (1)"},
      {"SEARCH VECTOR [1] TOP 1 EXPAND [*1..3 RETURN *", "Expected RBracket, got Return"},
      // Edge steps.
      {"MATCH (a)-[:L*2]->(b) RETURN a", "Expected DotDot, got RBracket"},
      {"MATCH (a)-[:L*]->(b) RETURN a", "Expected positive integer, got RBracket"},
      {"MATCH (a)-[:L*..3]->(b) RETURN a", "Expected positive integer, got DotDot"},
      {"MATCH (a)-[:L*3..1]->(b) RETURN a", "Hop range min (3) > max (1)"},
      {"MATCH (a)<-[:L]->(b) RETURN a", "Expected Dash, got Arrow"},
      {"MATCH (a)-[:L]>(b) RETURN a", "Expected '->' or '-' after edge pattern, got Gt"},
      {"MATCH (a)-(b) RETURN a", "Expected LBracket, got LParen"},
      {"MATCH (a)-[:L]->() RETURN a", "路径中间或末尾的节点必须指定变量名"},
      {"MATCH ()-[:L]->(b) RETURN b", "包含边的路径中，起始节点也必须指定变量名"},
      {"MATCH (a), (b) RETURN a", "Expected Return, got Comma"},
      // Identifiers and the keyword RANK.
      {"MATCH (rank) RETURN rank", "Expected RParen, got Rank"},
      {"MATCH (a)-[:ORDER]->(b) RETURN a", "Expected identifier, got Order"},
      {"MATCH (n) RETURN COUNT(*)", "Expected identifier, got Star"},
      {"MATCH (n) RETURN count", "Expected LParen, got Eof"},
      {"MATCH (n) RETURN n,", "Expected identifier, got Eof"},
      {"MATCH (n) RETURN n AS 'x'", "Expected identifier, got StringLit(\"x\")"},
      // Predicates.
      {"MATCH (n) WHERE n == 1 RETURN n", "Unexpected token after identifier 'n': Eq"},
      {"MATCH (n) WHERE 1 == n.x RETURN n", "Unexpected token in predicate: IntLit(1)"},
      {"MATCH (n) WHERE n.age<-1 RETURN n", "Expected comparison operator, got LeftArrow"},
      {"MATCH (n) WHERE n.x RETURN n", "Expected comparison operator, got Return"},
      {"MATCH (n) WHERE n.x == RETURN n", "Expected expression, got Return"},
      {"MATCH (n) WHERE n.x == 1 AND RETURN n", "Unexpected token in predicate: Return"},
      {"MATCH (n) WHERE (n.x == 1 RETURN n", "Expected RParen, got Return"},
      {"MATCH (n) WHERE n.f == (1) RETURN n", "Expected expression, got LParen"},
      // Document filters.
      {"FIND {order: 1} RETURN *", "Unexpected token in doc filter: Order"},
      {"FIND {} RETURN *", "文档过滤不能为空"},
      {"FIND {a: {}} RETURN *", "文档过滤不能为空"},
      {"MATCH (n) WHERE {$and: [{}]} RETURN n", "文档过滤不能为空"},
      {"FIND {$AND: [{a: 1}]} RETURN *", "Unexpected token in doc filter: DollarOp(\"$AND\")"},
      {"FIND {$not: [{a: 1}]} RETURN *", "Unexpected token in doc filter: DollarOp(\"$not\")"},
      {"FIND {a: {$foo: 1}} RETURN *", "Unknown operator: $foo"},
      {"FIND {a: {b: 1}} RETURN *", "Expected $operator, got Ident(\"b\")"},
      {"FIND {a: {$in: 1}} RETURN *", "Expected LBracket, got IntLit(1)"},
      {"FIND {a: {$size: -1}} RETURN *", "Expected positive integer, got IntLit(-1)"},
      {"FIND {a: {$exists: 1}} RETURN *", "$exists expects boolean, got IntLit(1)"},
      {"FIND {a: {$type: number}} RETURN *", "$type expects string, got Ident(\"number\")"},
      {"FIND {a: {$contains: 1}} RETURN *", "$contains expects string, got IntLit(1)"},
      {"FIND {a: {$startsWith: 1}} RETURN *", "$startsWith expects string, got IntLit(1)"},
      {"FIND {a: x} RETURN *", "Expected JSON value, got Ident(\"x\")"},
      {"FIND {a: [{b: 1}]} RETURN *", "Expected JSON value, got LBrace"},
      {"FIND {a: [1, 2 RETURN *", "Expected JSON value, got Return"},
      {"FIND {a 1} RETURN *", "Expected Colon, got IntLit(1)"},
      {"FIND {1: 1} RETURN *", "Unexpected token in doc filter: IntLit(1)"},
      {"FIND {$and: {a: 1}} RETURN *", "Expected LBracket, got LBrace"},
      {"FIND a RETURN *", "Expected LBrace, got Ident(\"a\")"},
      // Texts of the payload filter's own parser come through unchanged.
      {"FIND {a: {$gt: [1]}} RETURN *", "$gt 需要数字或字符串"},
      {"FIND {a: {$before: 'junk'}} RETURN *", "$before 包含无效 RFC3339 时间: junk"},
      // Lexer texts come through unchanged.
      {"MATCH (n) WHERE n.x = 1 RETURN n", "Expected '==' but got '='"},
      {"MATCH (n) RETURN n LIMIT 9223372036854775808", "Bad int: number too large to fit in target type"},
  };
  // Each expected text gains the same "error: " prefix that parsed adds. A query that unexpectedly
  // parses fails the comparison with its tree rendering as the actual value.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), "error: " + c.expected) << c.text;
}

}  // namespace
}  // namespace dazevizer::query
