#include "graph/expansion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <span>
#include <utility>

#include "graph/ordered_sums.hpp"
#include "graph/score_order.hpp"
#include "grow_safe_hash.hpp"
#include "vector/vector.hpp"

namespace dazevizer::graph {

namespace {

// max(score, 0) for the personalisation, 0 for a score that is not a finite number: a seed whose
// similarity overflowed must not decide every other seed's share.
float positive_part(float score) noexcept { return std::isfinite(score) && score > 0.0f ? score : 0.0f; }

// The score table: every touched node with its accumulated score, in the order first touched, so
// that ties among results come out the same from run to run.
class ScoreTable {
 public:
  // The node's position, adding it with score 0 when it is new.
  std::uint32_t position(std::uint64_t id) {
    const auto [it, added] = positions_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
    if (added) {
      ids_.push_back(id);
      scores_.push_back(0.0f);
    }
    return it->second;
  }
  void add(std::uint32_t position, float amount) { scores_[position] += amount; }
  std::size_t size() const noexcept { return ids_.size(); }
  std::uint64_t id(std::uint32_t position) const { return ids_[position]; }
  float score(std::uint32_t position) const { return scores_[position]; }

 private:
  GrowSafeHashMap<std::uint64_t, std::uint32_t> positions_;
  std::vector<std::uint64_t> ids_;
  std::vector<float> scores_;
};

// A frontier entry: a node's score-table position (key) and the mass it spreads (sum).
using FrontierEntry = OrderedSums::Entry;

// Keeps only entries that can spread: a finite mass above 0.
void drop_unspreadable(std::vector<FrontierEntry>& frontier) {
  std::erase_if(frontier, [](const FrontierEntry& e) { return !(std::isfinite(e.sum) && e.sum > 0.0f); });
}

// Keeps the `cap` entries of largest mass (cap 0: all). The masses are finite here.
void apply_cap(std::vector<FrontierEntry>& frontier, std::uint64_t cap) {
  if (cap == 0 || frontier.size() <= cap) return;
  std::stable_sort(frontier.begin(), frontier.end(),
                   [](const FrontierEntry& a, const FrontierEntry& b) { return a.sum > b.sum; });
  frontier.resize(static_cast<std::size_t>(cap));
}

// A seed's share of the mass that returns to the seeds.
struct SeedShare {
  std::uint32_t position;
  float share;
};

// An edge that passed every test, with its effective weight.
struct TakenEdge {
  std::uint64_t target;
  float sign;
  float effective_weight;
};

template <class T>
class Expansion {
 public:
  Expansion(const storage::MemTable<T>& table, bool hub_dampening, float alpha, bool fatigue,
            const std::optional<std::vector<float>>& bias, const std::optional<std::vector<std::string>>& labels)
      : table_(table),
        hub_dampening_(hub_dampening),
        restart_share_(std::clamp(alpha, 0.0f, 1.0f)),
        fatigue_(fatigue),
        labels_(labels) {
    if (bias && !bias->empty()) {
      bias_ = std::span<const float>(*bias);
      bias_scale_ = 1.0f / std::sqrt(static_cast<float>(bias->size()));
    }
  }

  Result<std::vector<SearchHit>> run(const std::vector<SearchHit>& seeds, std::uint64_t depth,
                                     std::uint64_t frontier_cap) {
    personalise(seeds);
    std::vector<FrontierEntry> frontier = seed(seeds);
    // No depth is refused up front: a walk whose frontier empties ends early at any depth, and one
    // that goes on spends at least a unit per step, so the budget ends it in time.
    for (std::uint64_t step = 1; !frontier.empty(); ++step) {
      for (const FrontierEntry& entry : frontier) spread(entry);
      if (work_ > kExpansionWorkBudget) return fail(over_budget(depth));
      if (next_.empty()) break;
      frontier = next_.take();
      drop_unspreadable(frontier);
      apply_cap(frontier, frontier_cap);
      if (step == depth) break;
    }
    std::vector<SearchHit> hits = results();
    if (fatigue_) try_update_fatigue(hits);
    return hits;
  }

 private:
  // Each seed's share of the restart mass: proportional to its positive score, or equal shares when
  // no seed has one. A repeated id keeps the share of its last occurrence.
  void personalise(const std::vector<SearchHit>& seeds) {
    float total = 0.0f;
    for (const SearchHit& s : seeds) total += positive_part(s.score);
    GrowSafeHashMap<std::uint32_t, std::size_t> index;
    for (const SearchHit& s : seeds) {
      const float share = total > 0.0f ? positive_part(s.score) / total : 1.0f / static_cast<float>(seeds.size());
      const std::uint32_t position = scores_.position(s.id);
      const auto [it, added] = index.try_emplace(position, shares_.size());
      if (added) {
        shares_.push_back({position, share});
      } else {
        shares_[it->second].share = share;
      }
    }
  }

  // Each seed's raw score (times the penalty when fatigued) enters the score table and the first
  // frontier. Only finite positive masses spread: a NaN or infinite seed keeps its score in the
  // result but must not poison the other seeds through its restart mass.
  std::vector<FrontierEntry> seed(const std::vector<SearchHit>& seeds) {
    for (const SearchHit& s : seeds) {
      const float mass = penalty_for(s.id) * s.score;
      const std::uint32_t position = scores_.position(s.id);
      scores_.add(position, mass);
      next_.add(position, mass);
    }
    std::vector<FrontierEntry> frontier = next_.take();
    drop_unspreadable(frontier);
    return frontier;
  }

  // FATIGUE_PENALTY for a fatigued node (noting it as met), else 1.
  float penalty_for(std::uint64_t id) {
    if (!fatigue_ || table_.get_fatigue(id) == 0) return 1.0f;
    penalised_.push_back(id);
    return FATIGUE_PENALTY;
  }

  void give(std::uint32_t position, float amount) {
    scores_.add(position, amount);
    next_.add(position, amount);
  }

  void return_to_seeds(float mass) {
    work_ += shares_.size();
    for (const SeedShare& s : shares_) give(s.position, s.share * mass);
  }

  static IlvarenError over_budget(std::uint64_t depth) {
    return IlvarenError::invalid_input(
        fmt::format("expand_depth {0} 使图扩展超出工作预算 {1} (graph expansion for expand_depth {0} exceeds its work "
                    "budget of {1} node, edge and seed visits)",
                    depth, kExpansionWorkBudget));
  }

  // One node's step: the restart share back to the seeds, the rest along its taken edges in
  // proportion to their raw weights, or back to the seeds when it has none.
  void spread(const FrontierEntry& entry) {
    ++work_;
    const float m = entry.sum;
    if (m <= 0.0f) return;
    return_to_seeds(restart_share_ * m);
    const float r = m * (1.0f - restart_share_);
    if (r <= 0.0f) return;
    const float normaliser = take_edges(scores_.id(entry.key));
    if (normaliser > 0.0f) {
      for (const TakenEdge& e : taken_) give(scores_.position(e.target), ((e.effective_weight / normaliser) * r) * e.sign);
    } else {
      return_to_seeds(r);
    }
  }

  bool label_admitted(const std::string& label) const {
    return !labels_ || std::find(labels_->begin(), labels_->end(), label) != labels_->end();
  }

  // Gathers the node's taken edges into taken_ and returns N, the sum of their raw weight magnitudes.
  float take_edges(std::uint64_t node) {
    taken_.clear();
    float normaliser = 0.0f;
    const storage::EdgeRange edges = table_.edges_from(node);
    work_ += edges.size();
    for (const Edge& edge : edges) {
      if (!label_admitted(edge.label)) continue;
      const float w = edge.weight;
      if (!std::isfinite(w) || w == 0.0f) continue;
      const float h = hub_factor(edge.target_id);
      const float f = penalty_for(edge.target_id);
      const float g = gate(edge.target_id);
      const float sign = edge.label == kInhibitoryLabel || w < 0.0f ? -1.0f : 1.0f;
      const float effective = g * (f * (h * std::fabs(w)));
      if (!(std::isfinite(effective) && effective > 0.0f)) continue;
      taken_.push_back({edge.target_id, sign, effective});
      normaliser += std::fabs(w);
    }
    return normaliser;
  }

  float hub_factor(std::uint64_t target) const {
    if (!hub_dampening_) return 1.0f;
    const std::uint64_t d = std::max<std::uint64_t>(table_.in_degree_of(target), 1);
    return 1.0f / std::pow(static_cast<float>(d), HUB_DAMPENING_EXPONENT);
  }

  // The logistic of the bias's scaled dot product with the target's vector; 1 without bias or vector.
  float gate(std::uint64_t target) const {
    if (bias_.empty()) return 1.0f;
    const std::optional<std::span<const T>> v = table_.vector_of(target);
    if (!v) return 1.0f;
    const std::size_t n = std::min(bias_.size(), v->size());
    float dot = 0.0f;
    for (std::size_t i = 0; i < n; ++i) dot += bias_[i] * VectorType<T>::to_f32((*v)[i]);
    return 1.0f / (std::exp(-(dot * bias_scale_)) + 1.0f);
  }

  // Every touched live node with its score, best first; ties keep the order first touched. The
  // order is settled on positions so that no payload is moved while sorting.
  std::vector<SearchHit> results() const {
    std::vector<std::pair<std::uint32_t, const storage::PayloadEntry*>> live;
    live.reserve(scores_.size());
    for (std::uint32_t p = 0; p < scores_.size(); ++p) {
      if (const storage::PayloadEntry* payload = table_.payload_of(scores_.id(p))) live.emplace_back(p, payload);
    }
    std::stable_sort(live.begin(), live.end(), [this](const auto& a, const auto& b) {
      return ranks_before(scores_.score(a.first), scores_.score(b.first));
    });
    std::vector<SearchHit> hits;
    hits.reserve(live.size());
    for (const auto& [p, payload] : live) hits.push_back(SearchHit{scores_.id(p), scores_.score(p), payload->get()});
    return hits;
  }

  // Levels are only a hint: an update that runs out of memory is skipped (the map stays whole) rather
  // than failing a search whose results are ready.
  void try_update_fatigue(const std::vector<SearchHit>& hits) noexcept {
    try {
      update_fatigue(hits);
    } catch (const std::bad_alloc&) {
    }
  }

  // Nodes met while fatigued are rested now; the leading hits not met while fatigued become fatigued.
  void update_fatigue(const std::vector<SearchHit>& hits) {
    std::sort(penalised_.begin(), penalised_.end());
    penalised_.erase(std::unique(penalised_.begin(), penalised_.end()), penalised_.end());
    table_.fatigue().update([&](storage::FatigueMap::Levels& levels) {
      for (const std::uint64_t id : penalised_) {
        if (const auto it = levels.find(id); it != levels.end()) it->second = 0;
      }
    });
    std::vector<std::uint64_t> tired;
    for (std::size_t i = 0; i < std::min(hits.size(), FATIGUE_TOP_N); ++i) {
      if (!std::binary_search(penalised_.begin(), penalised_.end(), hits[i].id)) tired.push_back(hits[i].id);
    }
    if (tired.empty()) return;
    table_.fatigue().update([&](storage::FatigueMap::Levels& levels) {
      for (const std::uint64_t id : tired) levels[id] = 1;
    });
  }

  const storage::MemTable<T>& table_;
  const bool hub_dampening_;
  const float restart_share_;
  const bool fatigue_;
  const std::optional<std::vector<std::string>>& labels_;
  std::span<const float> bias_;
  float bias_scale_ = 1.0f;

  ScoreTable scores_;
  std::vector<SeedShare> shares_;  // the personalisation
  OrderedSums next_;  // the next frontier as it is built
  std::vector<TakenEdge> taken_;  // scratch of one node's taken edges
  std::vector<std::uint64_t> penalised_;
  std::uint64_t work_ = 0;  // units spent so far (kExpansionWorkBudget)
};

}  // namespace

template <class T>
Result<std::vector<SearchHit>> expand_graph_with_labels(const storage::MemTable<T>& table, std::vector<SearchHit> seeds,
                                                std::uint64_t depth, bool hub_dampening,
                                                std::uint64_t frontier_cap, float alpha, bool fatigue,
                                                const std::optional<std::vector<float>>& bias,
                                                const std::optional<std::vector<std::string>>& labels) {
  if (depth == 0 || seeds.empty()) return seeds;
  return Expansion<T>(table, hub_dampening, alpha, fatigue, bias, labels).run(seeds, depth, frontier_cap);
}

template Result<std::vector<SearchHit>> expand_graph_with_labels<f16>(const storage::MemTable<f16>&, std::vector<SearchHit>,
                                                              std::uint64_t, bool, std::uint64_t, float, bool,
                                                              const std::optional<std::vector<float>>&,
                                                              const std::optional<std::vector<std::string>>&);
template Result<std::vector<SearchHit>> expand_graph_with_labels<float>(const storage::MemTable<float>&,
                                                                std::vector<SearchHit>, std::uint64_t, bool,
                                                                std::uint64_t, float, bool,
                                                                const std::optional<std::vector<float>>&,
                                                                const std::optional<std::vector<std::string>>&);
template Result<std::vector<SearchHit>> expand_graph_with_labels<std::uint64_t>(
    const storage::MemTable<std::uint64_t>&, std::vector<SearchHit>, std::uint64_t, bool, std::uint64_t, float,
    bool, const std::optional<std::vector<float>>&, const std::optional<std::vector<std::string>>&);

}  // namespace dazevizer::graph
