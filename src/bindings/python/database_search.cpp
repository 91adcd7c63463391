// The pipeline searches of `DazevizER`: `search`, `search_hybrid`, `search_advanced`,
// `search_grouped` and `search_with_context`. Each converts its keywords in signature order, then
// the filter, then the query vector, all with the interpreter lock held; releases the lock only for
// the engine's search; and builds the Python result once it has the lock back.
#include "bindings/python/database_search.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/python/convert.hpp"
#include "bindings/python/database_type.hpp"
#include "bindings/python/results.hpp"
#include "bindings/python/write_args.hpp"
#include "search_config.hpp"

namespace dazevizer::bindings {

// Every search starts from stock_search_config with top_k 5; only expand_depth and min_score
// differ per method: (0, 0.5) for search, (2, 0.1) for the others, matching their docstrings.
SearchConfig base_search_config(std::size_t expand_depth, float min_score) {
  SearchConfig config = stock_search_config();
  config.top_k = 5;
  config.expand_depth = expand_depth;
  config.min_score = min_score;
  return config;
}

// An absent keyword (null) keeps the default and succeeds; otherwise `out` changes only if
// conversion succeeds, and false reports the raised error.
bool read_count(PyObject* given, const char* name, std::size_t& out) {
  if (!given) return true;
  const auto value = to_u64(given, name);
  if (value) out = *value;
  return value.has_value();
}

bool read_real(PyObject* given, const char* name, float& out) {
  if (!given) return true;
  const auto value = to_real(given, name);
  // The double is narrowed to float, so 0.1 becomes the nearest float, about 0.100000001.
  if (value) out = static_cast<float>(*value);
  return value.has_value();
}

bool read_flag(PyObject* given, const char* name, bool& out) {
  if (!given) return true;
  const auto value = to_bool(given, name);
  if (value) out = *value;
  return value.has_value();
}

// Consumes the engine's result: an error becomes RuntimeError, hits become the Python object built
// by make_search_hits.
PyObject* hits_or_raise(Result<std::vector<SearchHit>>&& hits) {
  if (!hits) return raise_runtime_error(hits.error());
  return make_search_hits(*hits).release();
}

namespace {

// A pipeline search whose keywords are converted; the query vector comes last.
struct PipelineCall {
  // Holds the keywords already converted; the query vector is kept apart and converted last by the
  // run_ functions.
  SearchConfig config;
  // Query text: `query_text` for search_hybrid, `custom_query_text` for search_advanced; empty
  // otherwise, or when the latter is None.
  std::optional<std::string> text;
};

// The `payload_filter` keyword, checked at its place in the signature: None (or not given) leaves
// `dict` null; a dict (or subclass) is kept for apply_filter; anything else is a TypeError.
bool check_filter(PyObject* given, PyObject*& dict) {
  // Absent and None are treated alike, leaving `dict` untouched.
  if (!given || given == Py_None) return true;
  if (!PyDict_Check(given)) {
    // PyType_GetName returns a new reference, owned here. For a list the message reads: argument
    // 'payload_filter': 'list' object cannot be converted to 'PyDict'.
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(given)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "argument 'payload_filter': '%U' object cannot be converted to 'PyDict'",
                 name.get());
    return false;
  }
  // Kept as a plain pointer to the argument, which stays alive for the call, so apply_filter can
  // read it later.
  dict = given;
  return true;
}

// Parses the checked filter dict, after every other keyword was converted.
bool apply_filter(PyObject* dict, SearchConfig& config) {
  if (!dict) return true;
  // Runs after every other keyword, so a bad top_k is reported before any problem inside the
  // filter.
  auto filter = to_filter(dict);
  if (!filter) return false;
  config.payload_filter = std::move(*filter);
  return true;
}

// A str, or None for no text.
bool read_optional_text(PyObject* given, const char* name, std::optional<std::string>& out) {
  if (!given) return true;
  auto text = to_optional_string(given, name);
  // None gives an empty text; a str replaces it.
  if (text) out = std::move(*text);
  return text.has_value();
}

// `expand_labels`: None, or a sequence of str that is not itself a str.
bool read_labels(PyObject* given, std::optional<std::vector<std::string>>& out) {
  if (!given || given == Py_None) return true;
  // A str passes PySequence_Check, so it is refused first rather than read as a sequence of
  // one-character labels.
  if (PyUnicode_Check(given)) {
    PyErr_SetString(PyExc_TypeError, "argument 'expand_labels': Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(given)) {
    PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(given)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "argument 'expand_labels': '%U' object cannot be converted to 'Sequence'",
                 name.get());
    return false;
  }
  // A negative size means the sequence raised while reporting its length.
  const Py_ssize_t count = PySequence_Size(given);
  if (count < 0) return false;
  std::vector<std::string> labels;
  labels.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // PySequence_GetItem returns a new reference; any failure to fetch an item ends the read.
    PyRef item = PyRef::steal(PySequence_GetItem(given, i));
    if (!item) return false;
    // Each item must be a str; its conversion error is labelled `expand_labels`.
    auto label = to_string(item.get(), "expand_labels");
    if (!label) return false;
    labels.push_back(std::move(*label));
  }
  // `out` is set only once every label has converted; on failure it keeps its earlier value.
  out = std::move(labels);
  return true;
}

// The text ranking's weight from `hybrid_alpha`, worked in 32-bit floats: the vector share's
// complement, at least 0.1 (also for NaN), times three.
float text_boost_of(float hybrid_alpha) {
  // Example: alpha 0.7 gives rest about 0.3 and boost about 0.9; alpha 0.95 gives rest 0.05, below
  // the floor, so boost 0.3; NaN fails the comparison and also gives 0.3; alpha above 1 makes rest
  // negative and gives 0.3.
  const float rest = 1.0f - hybrid_alpha;
  const float floor = 0.1f;
  return (rest > floor ? rest : floor) * 3.0f;
}

// query_vector, top_k, recall_k, rerank_k, expand_depth, min_score, payload_filter: the keywords
// of `search`, `search_grouped` and `search_with_context`, which differ only in two defaults.
constexpr std::array<Param, 7> kPlainParams{{{"query_vector"},
                                             {"top_k", false},
                                             {"recall_k", false},
                                             {"rerank_k", false},
                                             {"expand_depth", false},
                                             {"min_score", false},
                                             {"payload_filter", false}}};

// Keywords convert in signature order and the chain stops at the first failure, so later ones are
// never converted; slot 0, the query vector, is left for the caller.
std::optional<PipelineCall> parse_plain(const std::array<PyObject*, 7>& g, std::size_t expand_depth, float min_score) {
  // No text, so run_final_hits hands the engine an empty text.
  PipelineCall call{base_search_config(expand_depth, min_score), std::nullopt};
  SearchConfig& c = call.config;
  PyObject* filter = nullptr;
  const bool ok = read_count(g[1], "top_k", c.top_k) && read_count(g[2], "recall_k", c.recall_k) &&
                  read_count(g[3], "rerank_k", c.rerank_k) && read_count(g[4], "expand_depth", c.expand_depth) &&
                  read_real(g[5], "min_score", c.min_score) && check_filter(g[6], filter) && apply_filter(filter, c);
  if (!ok) return std::nullopt;
  return call;
}

constexpr std::array<Param, 7> kHybridParams{{{"query_vector"},
                                              {"query_text"},
                                              {"top_k", false},
                                              {"expand_depth", false},
                                              {"min_score", false},
                                              {"hybrid_alpha", false},
                                              {"payload_filter", false}}};

std::optional<PipelineCall> parse_hybrid(const std::array<PyObject*, 7>& g) {
  PipelineCall call{base_search_config(2, 0.1f), std::nullopt};
  SearchConfig& c = call.config;
  // `query_text` is required and must be a str; it is converted right after the vector's slot,
  // before the other keywords.
  call.text = to_string(g[1], "query_text");
  if (!call.text) return std::nullopt;
  // The default alpha of 0.7 gives a text boost of about 0.9.
  float hybrid_alpha = 0.7f;
  PyObject* filter = nullptr;
  const bool ok = read_count(g[2], "top_k", c.top_k) && read_count(g[3], "expand_depth", c.expand_depth) &&
                  read_real(g[4], "min_score", c.min_score) && read_real(g[5], "hybrid_alpha", hybrid_alpha) &&
                  check_filter(g[6], filter) && apply_filter(filter, c);
  if (!ok) return std::nullopt;
  // Set only once all conversions succeeded; the text ranking is switched on here whatever the
  // caller passed.
  c.text_boost = text_boost_of(hybrid_alpha);
  c.enable_text_hybrid_search = true;
  return call;
}

constexpr std::array<Param, 20> kAdvancedParams{{{"query_vector"},
                                                 {"top_k", false},
                                                 {"recall_k", false},
                                                 {"rerank_k", false},
                                                 {"expand_depth", false},
                                                 {"min_score", false},
                                                 {"teleport_alpha", false},
                                                 {"enable_advanced_pipeline", false},
                                                 {"enable_sparse_residual", false},
                                                 {"fista_lambda", false},
                                                 {"fista_threshold", false},
                                                 {"enable_dpp", false},
                                                 {"dpp_quality_weight", false},
                                                 {"enable_refractory_fatigue", false},
                                                 {"enable_text_hybrid_search", false},
                                                 {"text_boost", false},
                                                 {"custom_query_text", false},
                                                 {"payload_filter", false},
                                                 {"force_brute_force", false},
                                                 {"expand_labels", false}}};

std::optional<PipelineCall> parse_advanced(const std::array<PyObject*, 20>& g) {
  // Same defaults as search_hybrid; enable_advanced_pipeline is set before reading so its default
  // is True but a caller's False wins.
  PipelineCall call{base_search_config(2, 0.1f), std::nullopt};
  SearchConfig& c = call.config;
  c.enable_advanced_pipeline = true;
  PyObject* filter = nullptr;
  // The filter is type-checked at its own slot (17) but parsed last, after force_brute_force and
  // expand_labels.
  const bool ok =
      read_count(g[1], "top_k", c.top_k) && read_count(g[2], "recall_k", c.recall_k) &&
      read_count(g[3], "rerank_k", c.rerank_k) && read_count(g[4], "expand_depth", c.expand_depth) &&
      read_real(g[5], "min_score", c.min_score) && read_real(g[6], "teleport_alpha", c.teleport_alpha) &&
      read_flag(g[7], "enable_advanced_pipeline", c.enable_advanced_pipeline) &&
      read_flag(g[8], "enable_sparse_residual", c.enable_sparse_residual) &&
      read_real(g[9], "fista_lambda", c.fista_lambda) && read_real(g[10], "fista_threshold", c.fista_threshold) &&
      read_flag(g[11], "enable_dpp", c.enable_dpp) && read_real(g[12], "dpp_quality_weight", c.dpp_quality_weight) &&
      read_flag(g[13], "enable_refractory_fatigue", c.enable_refractory_fatigue) &&
      read_flag(g[14], "enable_text_hybrid_search", c.enable_text_hybrid_search) &&
      read_real(g[15], "text_boost", c.text_boost) &&
      read_optional_text(g[16], "custom_query_text", call.text) && check_filter(g[17], filter) &&
      read_flag(g[18], "force_brute_force", c.force_brute_force) && read_labels(g[19], c.expand_labels) &&
      apply_filter(filter, c);
  if (!ok) return std::nullopt;
  return call;
}

// A view into `call.text`, valid while `call` lives.
std::optional<std::string_view> text_of(const PipelineCall& call) {
  if (!call.text) return std::nullopt;
  return std::string_view(*call.text);
}

// The query converted for the database's element type; errors name no argument.
template <class Db>
std::optional<std::vector<element_of<Db>>> to_query(PyObject* query) {
  return to_vector<element_of<Db>>(query, nullptr);
}

template <class Db>
PyObject* run_final_hits(Db& db, PyObject* query_arg, const PipelineCall& call) {
  // The query vector is converted only now, after all keywords, with the interpreter lock still
  // held.
  auto query = to_query<Db>(query_arg);
  if (!query) return nullptr;
  // Only the engine call runs without the interpreter lock; the hits are built after it is back.
  // search and search_advanced also go through search_hybrid, with no text unless
  // custom_query_text was given.
  return hits_or_raise(
      without_interpreter_lock([&] { return db.search_hybrid(text_of(call), *query, call.config); }));
}

template <class Db>
PyObject* run_grouped(Db& db, PyObject* query_arg, const PipelineCall& call) {
  auto query = to_query<Db>(query_arg);
  if (!query) return nullptr;
  // Grouped results keep semantic and graph hits apart; an engine error becomes RuntimeError.
  auto grouped = without_interpreter_lock([&] { return db.search_grouped(*query, call.config); });
  if (!grouped) return raise_runtime_error(grouped.error());
  return make_grouped_result(grouped->semantic_hits, grouped->graph_hits).release();
}

template <class Db>
PyObject* run_with_context(Db& db, PyObject* query_arg, const PipelineCall& call) {
  auto query = to_query<Db>(query_arg);
  if (!query) return nullptr;
  auto found = without_interpreter_lock([&] { return db.search_with_context(*query, call.config); });
  if (!found) return raise_runtime_error(found.error());
  // Hits and context are built with the lock held; a failure in either returns null and drops
  // whatever was already built.
  PyRef hits = make_search_hits(found->hits);
  if (!hits) return nullptr;
  PyRef context = make_hook_context(found->context);
  if (!context) return nullptr;
  // PyTuple_Pack adds its own references, so `hits` and `context` release theirs on return; it
  // returns null on failure.
  return PyTuple_Pack(2, hits.get(), context.get());
}

PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Arguments are bound before with_database is entered; their conversion happens inside it.
  auto bound = bind("search", kPlainParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "search", Use::Shared, [&](auto& db) -> PyObject* {
    // search's own defaults: expand_depth 0 and min_score 0.5.
    auto call = parse_plain(*bound, 0, 0.5f);
    // A failed parse returns null before the query vector is looked at.
    return call ? run_final_hits(db, (*bound)[0], *call) : nullptr;
  });
}

PyObject* search_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind("search_hybrid", kHybridParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "search_hybrid", Use::Shared, [&](auto& db) -> PyObject* {
    // The defaults here are fixed inside parse_hybrid rather than passed in.
    auto call = parse_hybrid(*bound);
    return call ? run_final_hits(db, (*bound)[0], *call) : nullptr;
  });
}

PyObject* search_advanced(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind("search_advanced", kAdvancedParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "search_advanced", Use::Shared, [&](auto& db) -> PyObject* {
    auto call = parse_advanced(*bound);
    return call ? run_final_hits(db, (*bound)[0], *call) : nullptr;
  });
}

PyObject* search_grouped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind("search_grouped", kPlainParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "search_grouped", Use::Shared, [&](auto& db) -> PyObject* {
    // search_grouped and search_with_context share kPlainParams with search, differing only in
    // expand_depth 2 and min_score 0.1.
    auto call = parse_plain(*bound, 2, 0.1f);
    return call ? run_grouped(db, (*bound)[0], *call) : nullptr;
  });
}

PyObject* search_with_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind("search_with_context", kPlainParams, args, nargs, kwnames);
  if (!bound) return nullptr;
  return with_database(self, "search_with_context", Use::Shared, [&](auto& db) -> PyObject* {
    auto call = parse_plain(*bound, 2, 0.1f);
    return call ? run_with_context(db, (*bound)[0], *call) : nullptr;
  });
}

// Only text: values the caller omits come from base_search_config (top_k, expand_depth,
// min_score), from parse_advanced (enable_advanced_pipeline) or from stock_search_config, so a
// change there leaves this signature stale.
constexpr const char* kAdvancedDoc =
    "search_advanced($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
    "teleport_alpha=0.0, enable_advanced_pipeline=True, enable_sparse_residual=False, fista_lambda=0.1, "
    "fista_threshold=0.3, enable_dpp=False, dpp_quality_weight=1.0, enable_refractory_fatigue=False, "
    "enable_text_hybrid_search=False, text_boost=1.5, custom_query_text=None, payload_filter=None, "
    "force_brute_force=False, expand_labels=None)\n--\n\n";

// The signature line shows the same defaults as search_grouped, which parse_plain applies with
// expand_depth 2 and min_score 0.1.
constexpr const char* kWithContextDoc =
    "search_with_context($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
    "payload_filter=None)\n--\n\n"
    "带 Hook 上下文的检索：返回 (hits, context)\n"
    "\n"
    "除了返回检索结果外，同时返回 HookContext 对象，\n"
    "其中包含管线各阶段的计时统计和 Hook 注入的自定义数据。\n"
    "\n"
    "示例：\n"
    "```python\n"
    "hits, ctx = db.search_with_context(query_vec, top_k=10)\n"
    "print(ctx.timings)   # {'hook_pre_search': 0.1, 'graph_expand': 2.3, ...}\n"
    "print(ctx.custom_data)  # Hook 注入的自定义数据\n"
    "```";

}  // namespace

void add_search_methods(TypeBuilder& type) {
  // Signature-only docstrings: the defaults they show must follow the base_search_config arguments
  // each method passes.
  type.method("search", search,
              "search($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5, "
              "payload_filter=None)\n--\n\n")
      .method("search_hybrid", search_hybrid,
              "search_hybrid($self, query_vector, query_text, top_k=5, expand_depth=2, min_score=0.1, "
              "hybrid_alpha=0.7, payload_filter=None)\n--\n\n")
      .method("search_advanced", search_advanced, kAdvancedDoc)
      .method("search_grouped", search_grouped,
              "search_grouped($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
              "payload_filter=None)\n--\n\n")
      .method("search_with_context", search_with_context, kWithContextDoc);
}

}  // namespace dazevizer::bindings
