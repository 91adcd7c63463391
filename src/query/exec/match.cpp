#include "query/exec/match.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <variant>

#include "grow_safe_hash.hpp"
#include "query/analysis.hpp"
#include "query/exec/predicates.hpp"
#include "sorted_ids.hpp"

namespace dazevizer::query {

namespace {

IlvarenError step_budget_exceeded() {
  return IlvarenError::query_execution(fmt::format("Query exceeded budget of {} steps", kMatchStepBudget));
}

IlvarenError cap_unconfirmed(std::uint64_t cap) {
  return IlvarenError::query_execution(
      fmt::format("could not confirm within {} steps that no more than {} rows match", kMatchStepBudget, cap));
}

bool label_admitted(std::string_view label, const std::vector<std::string>& labels) {
  return std::ranges::any_of(labels, [&](const std::string& l) { return l == label; });
}

// The neighbours of one node, produced one at a time: the targets of its outgoing edges in stored
// order (one per edge), then, for Incoming and Both, its distinct sources in id order. Nothing is
// deduplicated across the two parts.
class NeighbourCursor {
 public:
  NeighbourCursor() = default;
  NeighbourCursor(const storage::MemTableBase& table, std::uint64_t node, const IqlEdgePattern& edge)
      : labels_(&edge.labels) {
    if (edge.direction != TraversalDirection::Incoming) {
      const storage::EdgeRange out = table.edges_from(node);
      out_ = out.begin();
      out_end_ = out.end();
    }
    if (edge.direction != TraversalDirection::Outgoing) gather_sources(table, node);
  }

  std::optional<std::uint64_t> next() {
    while (out_ != out_end_) {
      const Edge& e = *out_++;
      if (labels_->empty() || label_admitted(e.label, *labels_)) return e.target_id;
    }
    if (next_source_ < sources_.size()) return sources_[next_source_++];
    return std::nullopt;
  }

 private:
  // The sources with at least one admitted edge into the node, ascending: the table keeps them in the
  // order their edges came, which a reopen does not restore. With labels they are read from the
  // node's own in-edges, so that the cost follows its edges, not the out-degrees of its sources.
  void gather_sources(const storage::MemTableBase& table, std::uint64_t node) {
    if (labels_->empty()) {
      const storage::SourceRange sources = table.sources_into(node);
      sources_.assign(sources.begin(), sources.end());
    } else {
      for (const storage::InEdge& e : table.edges_into(node)) {
        if (label_admitted(table.label_text(e.label), *labels_)) sources_.push_back(e.source_id);
      }
    }
    std::ranges::sort(sources_);
    sources_.erase(std::ranges::unique(sources_).begin(), sources_.end());
  }

  const std::vector<std::string>* labels_ = nullptr;
  std::vector<std::uint64_t> sources_;
  std::size_t next_source_ = 0;
  storage::EdgeRange::iterator out_;
  storage::EdgeRange::iterator out_end_;
};

// One pending call of the walk. A Node frame tries node pattern `depth` on `node`; a Segment frame
// stands at `node` after `hops` hops of the hop-range edge pattern `depth`.
struct Frame {
  enum class Kind : std::uint8_t { Node, Segment };
  enum class Phase : std::uint8_t { Enter, Neighbours, AfterSegment };
  Kind kind;
  Phase phase = Phase::Enter;
  std::size_t depth;
  std::uint64_t node;
  std::uint64_t hops = 0;
  std::optional<std::size_t> slot;              // Node: the slot bound here
  std::optional<std::uint64_t> saved;           // Node: that slot's content before
  std::optional<std::uint64_t> walked_to;       // Segment: the neighbour whose walk is under way
  NeighbourCursor cursor;
};

template <class T>
class Matcher {
 public:
  Matcher(const IqlPattern& pattern, const IqlQuery& query, const storage::MemTable<T>& table, RowViews<T>& views,
          std::uint64_t row_cap, bool probe_past_cap)
      : pattern_(pattern),
        where_(query.where_clause ? &*query.where_clause : nullptr),
        table_(table),
        views_(views),
        row_cap_(row_cap),
        probe_past_cap_(probe_past_cap) {
    for (const auto& node : pattern.nodes) {
      if (node.var) bindings_.add(*node.var);
    }
    returned_ = return_variables(pattern, query.return_clause);
    for (const auto& name : returned_) bindings_.add(name);
  }

  const std::vector<std::string>& returned() const noexcept { return returned_; }
  QueryRows<T>& rows() noexcept { return rows_; }

  // Whether the WHERE of each binding can be judged before the walk: a pattern of one node, whose
  // binding is its anchor alone.
  bool can_judge_ahead() const noexcept { return where_ != nullptr && pattern_.edges.empty(); }

  // Judges the WHERE of every node with an id in [low, high] in one pass through the payload cells in
  // their own memory order, where id order would meet them at random; walks from those nodes then read
  // the verdicts. Steps, rows and caps stay those of the walk. Requires can_judge_ahead(). Throws
  // std::bad_alloc.
  void judge_ahead(std::uint64_t low, std::uint64_t high) {
    const auto& var = pattern_.nodes.front().var;
    std::ranges::fill(bindings_.slots, std::nullopt);
    std::optional<std::uint64_t>* bound = var ? &bindings_.slots[bindings_.index_of.find(*var)->second] : nullptr;
    std::vector<std::uint64_t> passing;
    for (const auto& [id, cell] : table_.payloads()) {
      if (id < low || id > high) continue;
      if (bound != nullptr) *bound = id;
      if (eval_predicate_env(*where_, bindings_, table_)) passing.push_back(id);
    }
    std::vector<std::uint64_t> scratch;
    sort_ids(passing, scratch);
    judged_ = Judged{.low = low, .high = high, .passing = std::move(passing)};
  }

  // Walks every binding from one anchor. Returns false once the row cap is reached.
  Result<bool> walk_from(std::uint64_t anchor) {
    anchor_ = anchor;
    // A one-node walk whose WHERE fails takes its one step and adds nothing.
    if (verdict() == false) {
      DAZEVIZER_TRY_VOID(count_step());
      return true;
    }
    std::ranges::fill(bindings_.slots, std::nullopt);
    stack_.clear();
    visited_.clear();
    push_node(0, anchor);
    while (!stack_.empty()) {
      DAZEVIZER_TRY(bool go_on, step());
      if (!go_on) return false;
    }
    return true;
  }

 private:
  void push_node(std::size_t depth, std::uint64_t node) {
    stack_.push_back(Frame{.kind = Frame::Kind::Node, .depth = depth, .node = node});
  }
  void push_segment(std::size_t depth, std::uint64_t node, std::uint64_t hops) {
    stack_.push_back(Frame{.kind = Frame::Kind::Segment, .depth = depth, .node = node, .hops = hops});
  }

  Result<void> count_step() {
    if (++steps_ > kMatchStepBudget) return std::unexpected(budget_exceeded());
    return {};
  }

  IlvarenError budget_exceeded() const {
    // Every row the caller can keep was found: only the look past its cap ran out of steps.
    if (probe_past_cap_ && rows_.size() + 1 == row_cap_) return cap_unconfirmed(row_cap_ - 1);
    return step_budget_exceeded();
  }

  // Leaves the top Node frame, putting its slot back.
  void return_from_node() {
    Frame& f = stack_.back();
    if (f.slot) bindings_.slots[*f.slot] = f.saved;
    stack_.pop_back();
  }

  // Advances the walk by one frame action. Returns false once the row cap is reached.
  Result<bool> step() {
    Frame& f = stack_.back();
    if (f.kind == Frame::Kind::Node) return step_node(f);
    DAZEVIZER_TRY_VOID(step_segment(f));
    return true;
  }

  Result<bool> step_node(Frame& f) {
    const IqlNodePattern& node_pattern = pattern_.nodes[f.depth];
    switch (f.phase) {
      case Frame::Phase::Enter: {
        DAZEVIZER_TRY_VOID(count_step());
        if (node_pattern.filter && !matches_filter_with_id(*node_pattern.filter, f.node, table_)) {
          stack_.pop_back();
          return true;
        }
        if (node_pattern.var) {
          f.slot = bindings_.index_of.find(*node_pattern.var)->second;
          f.saved = std::exchange(bindings_.slots[*f.slot], f.node);
        }
        if (f.depth == pattern_.edges.size()) {
          const bool full = complete_binding();
          return_from_node();
          return !full;
        }
        const IqlEdgePattern& edge = pattern_.edges[f.depth];
        if (edge.hop_range) {
          f.phase = Frame::Phase::AfterSegment;
          visited_.push_back({f.node});
          push_segment(f.depth, f.node, 0);
        } else {
          f.phase = Frame::Phase::Neighbours;
          f.cursor = NeighbourCursor(table_, f.node, edge);
        }
        return true;
      }
      case Frame::Phase::Neighbours: {
        if (const auto next = f.cursor.next()) {
          push_node(f.depth + 1, *next);
        } else {
          return_from_node();
        }
        return true;
      }
      case Frame::Phase::AfterSegment:
        visited_.pop_back();
        return_from_node();
        return true;
    }
    return true;
  }

  Result<void> step_segment(Frame& f) {
    const IqlEdgePattern& edge = pattern_.edges[f.depth];
    auto& visited = visited_.back();
    if (f.phase == Frame::Phase::Enter) {
      f.phase = Frame::Phase::Neighbours;
      if (f.hops < edge.hop_range->max) f.cursor = NeighbourCursor(table_, f.node, edge);
      if (f.hops >= edge.hop_range->min) {
        push_node(f.depth + 1, f.node);
        return {};
      }
    }
    if (f.walked_to) visited.erase(*std::exchange(f.walked_to, std::nullopt));
    if (f.hops < edge.hop_range->max) {
      while (const auto next = f.cursor.next()) {
        if (visited.contains(*next)) continue;
        DAZEVIZER_TRY_VOID(count_step());
        visited.insert(*next);
        f.walked_to = *next;
        push_segment(f.depth, *next, f.hops + 1);
        return {};
      }
    }
    stack_.pop_back();
    return {};
  }

  // The pattern's last node is bound: tests WHERE and adds the row. True once the cap is reached.
  bool complete_binding() {
    if (where_ != nullptr && !where_holds()) return false;
    QueryRow<T> row;
    for (const auto& name : returned_) {
      const auto& slot = bindings_.slots[bindings_.index_of.find(name)->second];
      if (!slot) continue;
      if (auto view = views_.bind(name, *slot)) row.insert_or_assign(name, std::move(view));
    }
    rows_.push_back(std::move(row));
    return rows_.size() >= row_cap_;
  }

  // The WHERE of the binding complete at this step: judged ahead for the anchor, else evaluated.
  bool where_holds() {
    if (const std::optional<bool> judged = verdict()) return *judged;
    return eval_predicate_env(*where_, bindings_, table_);
  }

  // What judge_ahead found for the anchor; nothing where it did not judge it.
  std::optional<bool> verdict() {
    if (!judged_ || anchor_ < judged_->low || anchor_ > judged_->high) return std::nullopt;
    // Anchors come ascending: each search starts where the last one ended.
    const std::span<const std::uint64_t> rest = std::span(judged_->passing).subspan(judged_->next);
    const auto at = std::ranges::lower_bound(rest, anchor_);
    judged_->next += static_cast<std::size_t>(at - rest.begin());
    return at != rest.end() && *at == anchor_;
  }

  // The verdicts of judge_ahead: the anchors in [low, high] whose binding passes WHERE, ascending;
  // `next` is the first not below the anchors walked so far.
  struct Judged {
    std::uint64_t low;
    std::uint64_t high;
    std::vector<std::uint64_t> passing;
    std::size_t next = 0;
  };

  const IqlPattern& pattern_;
  const Predicate* where_;
  const storage::MemTable<T>& table_;
  RowViews<T>& views_;
  std::uint64_t row_cap_;
  bool probe_past_cap_;
  Bindings bindings_;
  std::vector<std::string> returned_;
  std::vector<Frame> stack_;
  // One set per hop-range segment under way, innermost last: the nodes on its current path.
  std::vector<GrowSafeHashSet<std::uint64_t>> visited_;
  std::uint64_t steps_ = 0;
  QueryRows<T> rows_;
  std::uint64_t anchor_ = 0;
  std::optional<Judged> judged_;
};

std::vector<std::uint64_t> passing(std::span<const std::uint64_t> ids, const Filter& filter,
                                   const storage::MemTableBase& table) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t id : ids) {
    if (matches_filter_with_id(filter, id, table)) out.push_back(id);
  }
  return out;
}

// Whether the first edge (outgoing, labelled, at least one hop) lets the anchors come from the label index.
bool narrows_by_label(const IqlPattern& pattern, bool optional) {
  if (pattern.nodes.front().filter || optional || pattern.edges.empty()) return false;
  const IqlEdgePattern& first = pattern.edges.front();
  return !first.labels.empty() && first.direction == TraversalDirection::Outgoing &&
         (!first.hop_range || first.hop_range->min >= 1);
}

std::vector<std::uint64_t> label_sources(const IqlEdgePattern& edge, const storage::MemTableBase& table) {
  GrowSafeHashSet<std::uint64_t> seen;
  std::vector<std::uint64_t> sources;
  for (const auto& label : edge.labels) {
    const auto id = table.label_index().find(label);
    if (!id) continue;
    table.label_index().for_each_pair(*id, [&](std::uint64_t source, std::uint64_t) {
      if (seen.insert(source).second) sources.push_back(source);
    });
  }
  std::ranges::sort(sources);
  return sources;
}

// A node a walk starts from, with its payload cell where the choice of anchors met it: the walk reads
// the cell first, and its address lets that read start well ahead.
struct Anchor {
  std::uint64_t id;
  const storage::PayloadEntry* payload = nullptr;
};

std::vector<Anchor> without_cells(std::span<const std::uint64_t> ids) {
  std::vector<Anchor> anchors;
  anchors.reserve(ids.size());
  for (const std::uint64_t id : ids) anchors.push_back({id});
  return anchors;
}

// The anchors of the first node pattern, ascending by id: label index, pinned id, property index, or
// a full scan; nothing when every live node is one, which the walk then takes from the table's own
// id order, as far as it goes.
template <class T>
std::optional<std::vector<Anchor>> choose_anchors(const IqlPattern& pattern, bool optional,
                                                  const storage::MemTable<T>& table) {
  if (narrows_by_label(pattern, optional)) return without_cells(label_sources(pattern.edges.front(), table));
  const auto& first_filter = pattern.nodes.front().filter;
  if (!first_filter) return std::nullopt;
  const Filter& filter = *first_filter;
  if (const auto id = extract_id_from_filter(filter)) {
    if (table.contains(*id) && matches_filter_with_id(filter, *id, table)) return std::vector<Anchor>{{*id}};
    return std::vector<Anchor>{};
  }
  if (const auto ids = indexed_candidates(filter, table)) return without_cells(passing(*ids, filter, table));
  std::vector<Anchor> anchors;
  scan_nodes(table, &filter, [&](std::uint64_t id) {
    // The test just read the cell: finding it again costs no miss.
    if (matches_filter_with_id(filter, id, table)) anchors.push_back({id, table.payload_of(id)});
    return true;
  });
  return anchors;
}

// Starts the read of the parsed value's members of a cell (when given and parsed), which a walk from
// its node makes first.
void prefetch_members(const storage::PayloadEntry* payload) {
  if (payload == nullptr) return;
  const json::Value* value = payload->cached_value();
  if (value != nullptr && value->is_object()) __builtin_prefetch(value->get_ptr<const json::Value::object_t*>());
}

// Starts the reads a walk makes first, for the anchors after anchors[at] whose cells are known: the
// cell (and its control bytes) of the anchor two strides on, then the parsed value's members of the
// one a stride on, whose cell has arrived meanwhile.
void prefetch_anchors_ahead(const storage::MemTableBase& table, std::span<const Anchor> anchors, std::size_t at) {
  constexpr std::size_t kStride = 8;
  if (at + 2 * kStride < anchors.size()) {
    if (const Anchor& far = anchors[at + 2 * kStride]; far.payload != nullptr) {
      table.payloads().prefetch(far.id);
      __builtin_prefetch(far.payload);
    }
  }
  if (at + kStride < anchors.size()) prefetch_members(anchors[at + kStride].payload);
}

// The same for every live node in id order, whose cells are found by id: the lookup of the node two
// strides on, then the members of the one a stride on, whose lookup now hits the cache.
void prefetch_nodes_ahead(const storage::MemTableBase& table, std::span<const storage::NodeSlot> nodes,
                          std::size_t at) {
  constexpr std::size_t kStride = 8;
  if (at + 2 * kStride < nodes.size()) table.payloads().prefetch(nodes[at + 2 * kStride].id);
  if (at + kStride < nodes.size()) prefetch_members(table.payload_of(nodes[at + kStride].id));
}

// Whether walking on in id order costs less than judging the WHERE of the `remaining` nodes ahead:
// the `rows` that `walked` nodes gave project the cap within half of them (a lookup in id order,
// at random in memory, costs up to twice one in memory order).
bool cap_in_sight(std::uint64_t rows, std::uint64_t row_cap, std::size_t walked, std::size_t remaining) {
  if (rows == 0) return false;
  const double needed = static_cast<double>(row_cap - std::min(rows, row_cap)) * static_cast<double>(walked) /
                        static_cast<double>(rows);
  return 2 * needed < static_cast<double>(remaining);
}

// The least share of all nodes, as 1/kJudgedShare, that a window judged ahead holds.
constexpr std::size_t kJudgedShare = 8;

// Walks from every live node in id order until `walk_from` says stop. Where the WHERE can be judged
// ahead, the walk goes slice by slice through the first 1/kJudgedShare of the nodes and on while the
// rows found bring the cap in sight; past that, the WHERE of the nodes the step budget still reaches
// is judged ahead, window by doubling window, each in one pass through memory before the walk reads
// its verdicts. A pass goes through every payload cell, so it is made only for a window of at least
// 1/kJudgedShare of the nodes: its cost is then about that of the lookups the walk already made.
template <class T, class WalkFrom>
Result<void> walk_every_node(Matcher<T>& matcher, const storage::MemTableBase& table, std::uint64_t row_cap,
                             WalkFrom& walk_from) {
  const std::span<const storage::NodeSlot> nodes = table.nodes_by_id();
  std::size_t at = 0;
  // Walks on up to `end`; false once the walk stopped.
  const auto walk_to = [&](std::size_t end, bool read_ahead) -> Result<bool> {
    for (; at < end; ++at) {
      if (read_ahead) prefetch_nodes_ahead(table, nodes, at);
      DAZEVIZER_TRY(bool go_on, walk_from(nodes[at].id));
      if (!go_on) return false;
    }
    return true;
  };
  const std::size_t slice = matcher.can_judge_ahead() ? std::max<std::size_t>(nodes.size() / 64, 256) : nodes.size();
  const std::size_t least_window = nodes.size() / kJudgedShare;
  do {
    DAZEVIZER_TRY(bool go_on, walk_to(std::min(nodes.size(), at + slice), true));
    if (!go_on || at == nodes.size()) return {};
  } while (at < least_window || cap_in_sight(matcher.rows().size(), row_cap, at, nodes.size() - at));
  // Each anchor of a one-node pattern costs one step: no node past the budget is walked.
  const std::size_t reach = std::min(nodes.size(), std::max<std::size_t>(at + 1, kMatchStepBudget));
  // Each window is no wider than the nodes walked before it, so where a LIMIT or the cap stops the
  // walk inside one, the nodes judged (and their payloads parsed) are at most twice those walked.
  while (at < reach) {
    const std::size_t end = std::min(reach, 2 * at);
    const bool judged = end - at >= least_window;
    if (judged) matcher.judge_ahead(nodes[at].id, nodes[end - 1].id);
    DAZEVIZER_TRY(bool go_on, walk_to(end, !judged));
    if (!go_on) return {};
  }
  DAZEVIZER_TRY_VOID(walk_to(nodes.size(), false));
  return {};
}

}  // namespace

std::vector<std::string> return_variables(const IqlPattern& pattern, const ReturnClause& clause) {
  if (const auto* vars = std::get_if<ReturnVars>(&clause)) return vars->names;
  if (const auto* exprs = std::get_if<ReturnExprs>(&clause)) return extract_vars_from_exprs(exprs->items);
  std::vector<std::string> names;
  for (const auto& node : pattern.nodes) {
    if (node.var && std::ranges::find(names, *node.var) == names.end()) names.push_back(*node.var);
  }
  return names;
}

template <class T>
Result<QueryRows<T>> execute_match(const IqlPattern& pattern, const IqlQuery& query, const storage::MemTable<T>& table,
                                   RowViews<T>& views, std::uint64_t row_cap, bool optional, bool probe_past_cap) {
  Matcher<T> matcher(pattern, query, table, views, row_cap, probe_past_cap);
  const auto& first_var = pattern.nodes.front().var;
  const bool fallback_binds =
      first_var && std::ranges::find(matcher.returned(), *first_var) != matcher.returned().end();
  // Whether the walk goes on to the next anchor.
  const auto walk_from = [&](std::uint64_t anchor) -> Result<bool> {
    const std::size_t before = matcher.rows().size();
    DAZEVIZER_TRY(bool go_on, matcher.walk_from(anchor));
    if (!go_on) return false;
    if (optional && matcher.rows().size() == before) {
      QueryRow<T> row;
      if (fallback_binds) {
        if (auto view = views.bind(*first_var, anchor)) row.insert_or_assign(*first_var, std::move(view));
      }
      matcher.rows().push_back(std::move(row));
      if (matcher.rows().size() >= row_cap) return false;
    }
    return true;
  };
  if (const auto anchors = choose_anchors(pattern, optional, table)) {
    for (std::size_t i = 0; i < anchors->size(); ++i) {
      prefetch_anchors_ahead(table, *anchors, i);
      DAZEVIZER_TRY(bool go_on, walk_from((*anchors)[i].id));
      if (!go_on) break;
    }
  } else {
    DAZEVIZER_TRY_VOID(walk_every_node(matcher, table, row_cap, walk_from));
  }
  return std::move(matcher.rows());
}

template Result<QueryRows<f16>> execute_match(const IqlPattern&, const IqlQuery&, const storage::MemTable<f16>&,
                                              RowViews<f16>&, std::uint64_t, bool, bool);
template Result<QueryRows<float>> execute_match(const IqlPattern&, const IqlQuery&, const storage::MemTable<float>&,
                                                RowViews<float>&, std::uint64_t, bool, bool);
template Result<QueryRows<std::uint64_t>> execute_match(const IqlPattern&, const IqlQuery&,
                                                        const storage::MemTable<std::uint64_t>&,
                                                        RowViews<std::uint64_t>&, std::uint64_t, bool, bool);

}  // namespace dazevizer::query
