#include "index/tarvik/tarvik.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "index/tarvik/beam.hpp"

namespace dazevizer::index {
namespace {

constexpr std::uint64_t kLevelMultiplier = 0x5851f42d4c957f2dULL;
constexpr std::uint64_t kLevelIncrement = 0x14057b7ef767814fULL;


}  // namespace

void Bitset::grow(std::uint64_t n) {
  if (n <= len) return;
  words.resize((n + 63) / 64, 0);
  len = n;
}

std::uint64_t tarvik_draw_level(std::uint64_t& seed, double ml) noexcept {
  seed = seed * kLevelMultiplier + kLevelIncrement;
  double u = static_cast<double>(seed >> 33) * 0x1p-31;
  u = std::max(u, 1e-15);
  const double level = std::floor(-std::log(u) * ml);
  if (!(level > 0.0)) return 0;
  if (level >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(level);
}

Tarvik::Tarvik(std::uint64_t dim_, TarvikParams params) : bq(dim_) {
  DAZEVIZER_INVARIANT(dim_ <= kTarvikMaxDim, "Tarvik 维度超过安全上限");
  DAZEVIZER_INVARIANT(params.m >= 2, "Tarvik m 必须至少为 2");
  dim = dim_;
  m = params.m;
  m0 = 2 * params.m;
  stride = 4 * params.m + 1;
  ef_construction = params.ef_construction;
  alpha = params.alpha;
  ml = 1.0 / std::log(static_cast<double>(params.m));
}

std::uint32_t Tarvik::distance(std::uint32_t a, std::uint32_t b) const noexcept {
  return bq_raw_form(dim)(bq.pos_ptr(a), bq.strong_ptr(a), bq.pos_ptr(b), bq.strong_ptr(b), dim);
}

std::uint32_t Tarvik::distance_to(const Bq2QueryCode& query, std::uint32_t node) const noexcept {
  return bq_raw_form(dim)(query.pos(), query.strong(), bq.pos_ptr(node), bq.strong_ptr(node), dim);
}

void Tarvik::write_l0_row(std::uint32_t node, std::span<const std::uint32_t> neighbors) {
  std::uint32_t* row = layer0.data() + node * stride;
  const std::size_t degree = std::min<std::size_t>(neighbors.size(), stride - 1);
  row[0] = static_cast<std::uint32_t>(degree);
  std::copy_n(neighbors.begin(), degree, row + 1);
  std::fill(row + 1 + degree, row + stride, kEmptySlot);
}

Result<void> Tarvik::insert(std::span<const float> v, std::uint64_t id, std::uint64_t slot, std::uint64_t& seed) {
  DAZEVIZER_INVARIANT(v.size() == dim, "Tarvik 插入向量维度不符");
  if (node_count >= kEmptySlot) {
    return fail(IlvarenError::invalid_input("Tarvik 节点索引空间已耗尽 (Tarvik node index space exhausted)"));
  }
  const auto i = static_cast<std::uint32_t>(node_count);
  bq.push_from_vector(v);
  const Bq2QueryCode q = Bq2QueryCode::from_code(bq.pos_ptr(i), bq.strong_ptr(i), bq.words_per_plane());
  ids.push_back(id);
  slots.push_back(slot);
  id_map[id] = i;
  tombstones.push_back(0);
  const std::uint64_t level = tarvik_draw_level(seed, ml);
  levels.push_back(static_cast<std::uint8_t>(level));
  layer0.resize(layer0.size() + stride, kEmptySlot);
  layer0[i * stride] = 0;
  while (upper.size() < level) upper.emplace_back(i);
  for (auto& layer : upper) layer.emplace_back();
  node_count = i + 1;
  node_bits.grow(node_count);
  if (i == 0) {
    entry_point = 0;
    max_level = level;
    return {};
  }
  link_node(i, q, level);
  return {};
}

std::uint32_t Tarvik::greedy_descend(const Bq2QueryCode& query, std::uint32_t ep, std::uint64_t top,
                                     std::uint64_t bottom) const {
  for (std::uint64_t l = top; l >= bottom && l >= 1; --l) {
    if (l - 1 >= upper.size()) continue;
    std::uint32_t dist = distance_to(query, ep);
    for (bool changed = true; changed;) {
      changed = false;
      for (const std::uint32_t c : upper[l - 1][ep]) {
        const std::uint32_t d = distance_to(query, c);
        if (d < dist) {
          dist = d;
          ep = c;
          changed = true;
        }
      }
    }
  }
  return ep;
}

void Tarvik::link_node(std::uint32_t i, const Bq2QueryCode& q, std::uint64_t level) {
  std::uint32_t ep = entry_point;
  const std::uint64_t top = max_level;
  if (level < top) ep = greedy_descend(q, ep, top, level + 1);
  Bitset visited = Bitset::with_bits(node_count);
  if (level <= top) {
    for (std::uint64_t l = top + 1; l-- > level;) {
      const auto found = beam_search_upper(q, l, ep, 1, visited);
      if (!found.empty()) ep = found.front().node;
    }
  }
  std::vector<Candidate> candidates;
  for (std::uint64_t l = level + 1; l-- > 0;) {
    const auto found = l >= 1 ? beam_search_upper(q, l, ep, ef_construction, visited)
                              : beam_search_l0(q, ep, ef_construction, visited);
    candidates.clear();
    for (const ResultPair& r : found) candidates.push_back({static_cast<std::uint32_t>(r.distance), r.node});
    const std::uint64_t bound = l == 0 ? m0 : m;
    const std::vector<std::uint32_t> selected = vamana_select(i, candidates, bound, alpha, dim);
    if (l == 0) {
      std::uint32_t* row = layer0.data() + i * stride;
      for (const std::uint32_t s : selected) {
        const std::span<const std::uint32_t> have(row + 1, row[0]);
        if (std::find(have.begin(), have.end(), s) != have.end()) continue;
        if (row[0] + 1 >= stride) break;
        row[1 + row[0]] = s;
        ++row[0];
      }
    } else {
      auto& list = upper[l - 1][i];
      for (const std::uint32_t s : selected) {
        if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
      }
    }
    for (const std::uint32_t s : selected) reprune(s, i, l);
    if (!found.empty()) ep = found.front().node;
  }
  if (level > top) {
    entry_point = i;
    max_level = level;
  }
}

void Tarvik::reprune(std::uint32_t s, std::uint32_t i, std::uint64_t layer) {
  std::vector<Candidate> candidates;
  const std::span<const std::uint32_t> current =
      layer == 0 ? l0_neighbors(s) : std::span<const std::uint32_t>(upper[layer - 1][s]);
  bool has_i = false;
  for (const std::uint32_t c : current) {
    candidates.push_back({distance(s, c), c});
    has_i = has_i || c == i;
  }
  if (!has_i) candidates.push_back({distance(s, i), i});
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  const std::vector<std::uint32_t> selected = vamana_select(s, candidates, layer == 0 ? m0 : m, alpha, dim);
  if (layer == 0) {
    write_l0_row(s, selected);
  } else {
    upper[layer - 1][s] = selected;
  }
}

std::vector<std::uint32_t> Tarvik::vamana_select(std::uint32_t q, std::span<const Candidate> candidates,
                                                 std::uint64_t bound, float alpha_, std::uint64_t dim_) const {
  std::vector<std::uint32_t> selected;
  if (bound == 0) return selected;
  selected.reserve(std::min<std::uint64_t>(bound, candidates.size()));
  std::vector<bool> taken(candidates.size(), false);
  const BqDistanceForm raw = bq_raw_form(dim_);
  for (std::size_t ci = 0; ci < candidates.size() && selected.size() < bound; ++ci) {
    const Candidate& c = candidates[ci];
    if (c.node == q) continue;
    const float limit = alpha_ * static_cast<float>(c.distance);
    bool keep = true;
    for (const std::uint32_t s : selected) {
      const std::uint32_t d = raw(bq.pos_ptr(c.node), bq.strong_ptr(c.node), bq.pos_ptr(s), bq.strong_ptr(s), dim_);
      if (!(limit <= static_cast<float>(d))) {
        keep = false;
        break;
      }
    }
    if (keep) {
      selected.push_back(c.node);
      taken[ci] = true;
    }
  }
  for (std::size_t ci = 0; ci < candidates.size() && selected.size() < bound; ++ci) {
    if (candidates[ci].node == q || taken[ci]) continue;
    selected.push_back(candidates[ci].node);
  }
  return selected;
}

void Tarvik::soft_delete(std::uint64_t id) {
  const auto it = id_map.find(id);
  if (it == id_map.end()) return;
  std::uint8_t& flag = tombstones[it->second];
  if (flag == 0) {
    flag = 1;
    ++change_count;
  }
}

TarvikStats Tarvik::stats() const {
  TarvikStats s;
  s.node_count = node_count;
  s.max_level = max_level;
  s.change_count = change_count;
  for (const std::uint8_t t : tombstones) s.tombstone_count += t;
  s.memory_bytes = 8 * (bq.pos().size() + bq.strong().size()) + 4 * layer0.size();
  for (const auto& layer : upper) {
    for (const auto& list : layer) s.memory_bytes += 4 * list.size() + 24;
  }
  if (node_count != 0) {
    std::uint64_t degrees = 0;
    for (std::uint64_t v = 0; v < node_count; ++v) degrees += layer0[v * stride];
    s.avg_degree_l0 = static_cast<double>(degrees) / static_cast<double>(node_count);
  }
  return s;
}

}  // namespace dazevizer::index
