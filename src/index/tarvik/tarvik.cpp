#include "index/tarvik/tarvik.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "index/tarvik/beam.hpp"

namespace dazevizer::index {
namespace {

constexpr std::uint64_t kLevelMultiplier = 0x5851f42d4c957f2dULL;
constexpr std::uint64_t kLevelIncrement = 0x14057b7ef767814fULL;
constexpr std::size_t kTreeWalkAhead = 8;

}  // namespace

std::uint64_t tarvik_draw_level(std::uint64_t& seed, double ml) noexcept {
  seed = seed * kLevelMultiplier + kLevelIncrement;
  double u = static_cast<double>(seed >> 33) * 0x1p-31;
  u = std::max(u, 1e-15);
  const double level = std::floor(-std::log(u) * ml);
  if (!(level > 0.0)) return 0;
  if (level >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(level);
}

Tarvik::Tarvik(std::uint64_t dim, TarvikParams params) : bq_(dim) {
  DAZEVIZER_INVARIANT(dim <= kTarvikMaxDim, "Tarvik 维度超过安全上限");
  DAZEVIZER_INVARIANT(params.m >= 2, "Tarvik m 必须至少为 2");
  set_shape(dim, params.m, 2 * params.m);
  ef_construction_ = params.ef_construction;
  alpha_ = params.alpha;
}

void Tarvik::set_shape(std::uint64_t dim, std::uint64_t m, std::uint64_t m0) {
  dim_ = dim;
  m_ = m;
  m0_ = m0;
  stride_ = 2 * m0 + 1;
  ml_ = 1.0 / std::log(static_cast<double>(m));
  kernels_ = bq_kernels(dim);
  link_ = BqLinkDistance(dim);
}

std::optional<std::uint32_t> Tarvik::node_of(std::uint64_t id) const {
  const auto it = id_map_.find(id);
  if (it == id_map_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t Tarvik::distance(std::uint32_t a, std::uint32_t b) const noexcept {
  return kernels_.raw(bq_.pos_ptr(a), bq_.strong_ptr(a), bq_.pos_ptr(b), bq_.strong_ptr(b), dim_);
}

std::uint32_t Tarvik::distance_to(const Bq2QueryCode& query, std::uint32_t node) const noexcept {
  return kernels_.raw(query.pos(), query.strong(), bq_.pos_ptr(node), bq_.strong_ptr(node), dim_);
}

void Tarvik::count_strong_bits(std::uint64_t first) {
  const std::size_t words = bq_.words_per_plane();
  strong_counts_.resize(bq_.count());
  for (std::uint64_t i = first; i < bq_.count(); ++i) {
    const std::uint64_t* strong = bq_.strong_ptr(static_cast<std::uint32_t>(i));
    strong_counts_[i] = static_cast<std::uint16_t>(kernels_.strong_count(strong, words));
  }
}

std::uint32_t Tarvik::link_distance(std::uint32_t a, std::uint32_t b) const noexcept {
  return link_(distance(a, b), strong_counts_[a], strong_counts_[b]);
}

void Tarvik::link_batch(const Bq2QueryCode& query, const std::uint32_t* nodes, std::size_t count,
                        std::uint32_t* out) const {
  const std::size_t words = bq_.words_per_plane();
  kernels_.raw_batch(query, bq_, dim_, nodes, count, out);
  const std::uint32_t query_strong = kernels_.strong_count(query.strong(), words);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = link_(out[i], query_strong, strong_counts_[nodes[i]]);
  }
}

bool Tarvik::append_l0_neighbor(std::uint32_t node, std::uint32_t v) {
  std::uint32_t* row = layer0_.data() + node * stride_;
  const std::span<const std::uint32_t> have = l0_neighbors(node);
  if (std::find(have.begin(), have.end(), v) != have.end()) return true;
  if (have.size() + 1 >= stride_) return false;
  row[1 + have.size()] = v;
  row[0] = static_cast<std::uint32_t>(have.size() + 1);
  return true;
}

void Tarvik::write_l0_row(std::uint32_t node, std::span<const std::uint32_t> neighbors) {
  std::uint32_t* row = layer0_.data() + node * stride_;
  const std::size_t degree = std::min<std::size_t>(neighbors.size(), stride_ - 1);
  row[0] = static_cast<std::uint32_t>(degree);
  std::copy_n(neighbors.begin(), degree, row + 1);
  std::fill(row + 1 + degree, row + stride_, kEmptySlot);
}

Result<void> Tarvik::insert(std::span<const float> v, std::uint64_t id, std::uint64_t slot, std::uint64_t& seed) {
  DAZEVIZER_INVARIANT(v.size() == dim_, "Tarvik 插入向量维度不符");
  if (node_count_ >= kEmptySlot) {
    return fail(IlvarenError::invalid_input("Tarvik 节点索引空间已耗尽 (Tarvik node index space exhausted)"));
  }
  const auto i = static_cast<std::uint32_t>(node_count_);
  bq_.push_from_vector(v);
  count_strong_bits(i);
  const Bq2QueryCode q = Bq2QueryCode::from_code(bq_.pos_ptr(i), bq_.strong_ptr(i), bq_.words_per_plane());
  ids_.push_back(id);
  slots_.push_back(slot);
  id_map_[id] = i;
  tombstones_.push_back(0);
  parent_.push_back(kEmptySlot);
  const std::uint64_t level = tarvik_draw_level(seed, ml_);
  levels_.push_back(static_cast<std::uint8_t>(level));
  layer0_.resize(layer0_.size() + stride_, kEmptySlot);
  layer0_[i * stride_] = 0;
  while (upper_.size() < level) upper_.emplace_back(i);
  for (auto& layer : upper_) layer.emplace_back();
  node_count_ = i + 1;
  if (i == 0) {
    entry_point_ = 0;
    max_level_ = level;
    return {};
  }
  link_node(i, q, level);
  return {};
}

std::uint32_t Tarvik::greedy_descend(const Bq2QueryCode& query, std::uint32_t ep, std::uint64_t top,
                                     std::uint64_t bottom) const {
  for (std::uint64_t l = top; l >= bottom && l >= 1; --l) {
    if (l - 1 >= upper_.size()) continue;
    std::uint32_t dist = distance_to(query, ep);
    for (bool changed = true; changed;) {
      changed = false;
      for (const std::uint32_t c : upper_[l - 1][ep]) {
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
  std::uint32_t ep = entry_point_;
  const std::uint64_t top = max_level_;
  if (level < top) ep = greedy_descend(q, ep, top, level + 1);
  Bitset visited = Bitset::with_bits(node_count_);
  if (level <= top) {
    for (std::uint64_t l = top + 1; l-- > level;) {
      const auto found = beam_search_upper(q, l, ep, 1, visited);
      if (!found.empty()) ep = found.front().node;
    }
  }
  std::vector<Candidate> candidates;
  for (std::uint64_t l = level + 1; l-- > 0;) {
    const auto found = l >= 1 ? beam_search_upper(q, l, ep, ef_construction_, visited)
                              : beam_search_l0(q, ep, ef_construction_, visited);
    candidates.clear();
    // The beam scored each node by the raw distance to i's own code: only the link form is left to apply.
    for (const ResultPair& r : found) {
      candidates.push_back({link_(static_cast<std::uint32_t>(r.distance), strong_counts_[i], strong_counts_[r.node]), r.node});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    const std::uint64_t bound = l == 0 ? m0_ : m_;
    const std::vector<std::uint32_t> selected = vamana_select(i, candidates, bound, alpha_, dim_);
    if (l == 0) {
      std::uint32_t* row = layer0_.data() + i * stride_;
      for (const std::uint32_t s : selected) {
        const std::span<const std::uint32_t> have(row + 1, row[0]);
        if (std::find(have.begin(), have.end(), s) != have.end()) continue;
        if (row[0] + 1 >= stride_) break;
        row[1 + row[0]] = s;
        ++row[0];
      }
    } else {
      auto& list = upper_[l - 1][i];
      for (const std::uint32_t s : selected) {
        if (std::find(list.begin(), list.end(), s) == list.end()) {
          list.push_back(s);
          ++upper_cells_;
        }
      }
    }
    if (l == 0) {
      // A node that becomes the entry must still lead to everything the old entry reached.
      if (level > top) append_l0_neighbor(i, entry_point_);
      link_back_l0(i, selected);
    } else {
      for (const std::uint32_t s : selected) reprune_upper(s, i, l);
    }
    if (!found.empty()) ep = found.front().node;
  }
  if (level > top) {
    // The tree's new root leads to the old one.
    parent_[entry_point_] = i;
    parent_[i] = kEmptySlot;
    entry_point_ = i;
    max_level_ = level;
  }
}

void Tarvik::link_tree() {
  parent_.assign(node_count_, kEmptySlot);
  if (node_count_ == 0) return;
  Bitset reached = Bitset::with_bits(node_count_);
  std::vector<std::uint32_t> queue{entry_point_};
  reached.set(entry_point_);
  for (std::size_t at = 0; at < queue.size(); ++at) {
    // The queue is in no order the memory knows: load the rows a few steps ahead.
    if (at + kTreeWalkAhead < queue.size()) prefetch_l0_row(queue[at + kTreeWalkAhead]);
    const std::uint32_t v = queue[at];
    for (const std::uint32_t c : l0_neighbors(v)) {
      if (reached.test(c)) continue;
      reached.set(c);
      parent_[c] = v;
      queue.push_back(c);
    }
  }
}

// Every selected row is re-selected with i, and the first in the tree that keeps it becomes i's parent.
// If none kept i, the first selected row in the tree with a free cell takes it; should every one be
// full, the nearest gives i its last cell and i leads on to the node it held, taking that node's place
// in the tree. A row outside the tree (a node the entry does not reach, which a file saved by an earlier
// build can hold; the upper layers may lead an insert's search to it) gives i no way in, so with no
// selected row in the tree the entry's row takes i.
void Tarvik::link_back_l0(std::uint32_t i, std::span<const std::uint32_t> selected) {
  for (const std::uint32_t s : selected) {
    if (reprune_l0(s, i) && parent_[i] == kEmptySlot && in_tree(s)) parent_[i] = s;
  }
  for (std::size_t at = 0; parent_[i] == kEmptySlot && at < selected.size(); ++at) {
    if (in_tree(selected[at]) && append_l0_neighbor(selected[at], i)) parent_[i] = selected[at];
  }
  if (parent_[i] != kEmptySlot) return;
  const auto nearest = std::find_if(selected.begin(), selected.end(), [&](std::uint32_t s) { return in_tree(s); });
  const std::uint32_t front = nearest != selected.end() ? *nearest : entry_point_;
  parent_[i] = front;
  if (append_l0_neighbor(front, i)) return;
  std::uint32_t* row = layer0_.data() + front * stride_;
  const std::uint32_t displaced = row[row[0]];
  row[row[0]] = i;
  if (parent_[displaced] == front) parent_[displaced] = i;
  const bool handed_on = append_l0_neighbor(i, displaced);
  // Invariant: i's row holds its selection and at most the old entry, so it has a free cell.
  DAZEVIZER_INVARIANT(handed_on, "Tarvik 新节点的行已满 (Tarvik new node row full)");
}

bool Tarvik::reprune_l0(std::uint32_t s, std::uint32_t i) {
  std::vector<Candidate> candidates;
  const std::span<const std::uint32_t> current = l0_neighbors(s);
  const bool had_i = std::find(current.begin(), current.end(), i) != current.end();
  // A row takes i as it is until it holds an eighth more than m0: a re-selection then makes room for as
  // many inserts again, so a row is re-selected once per m0 / 8 inserts that reach it, not at each.
  if (!had_i && current.size() < m0_ + m0_ / 8) return append_l0_neighbor(s, i);
  for (const std::uint32_t c : current) candidates.push_back({link_distance(s, c), c});
  if (!had_i) candidates.push_back({link_distance(s, i), i});
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  // The occlusion's choice, making room at its far end for the nodes it drops whose tree link this row
  // holds, then the nearest others up to m0. Only those links keep a node's way in from the entry, so no
  // other way in need be proven, and the row outgrows m0 only when its tree links alone do. Those are a
  // subset of the current row, so the row still fits.
  std::vector<std::uint32_t> row = occlusion_select(s, candidates, m0_, alpha_, dim_);
  std::vector<std::uint32_t> dropped_children;
  for (const Candidate& c : candidates) {
    if (parent_[c.node] == s && std::find(row.begin(), row.end(), c.node) == row.end()) {
      dropped_children.push_back(c.node);
    }
  }
  for (std::size_t at = row.size(); at-- > 0 && row.size() + dropped_children.size() > m0_;) {
    if (parent_[row[at]] != s) row.erase(row.begin() + static_cast<std::ptrdiff_t>(at));
  }
  row.insert(row.end(), dropped_children.begin(), dropped_children.end());
  fill_up(s, candidates, m0_, row);
  write_l0_row(s, row);
  return std::find(row.begin(), row.end(), i) != row.end();
}

void Tarvik::reprune_upper(std::uint32_t s, std::uint32_t i, std::uint64_t layer) {
  std::vector<Candidate> candidates;
  const std::span<const std::uint32_t> current = upper_[layer - 1][s];
  bool has_i = false;
  for (const std::uint32_t c : current) {
    candidates.push_back({link_distance(s, c), c});
    has_i = has_i || c == i;
  }
  if (!has_i) candidates.push_back({link_distance(s, i), i});
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  const std::vector<std::uint32_t> selected = vamana_select(s, candidates, m_, alpha_, dim_);
  auto& list = upper_[layer - 1][s];
  upper_cells_ = upper_cells_ - list.size() + selected.size();
  list = selected;
}

std::vector<std::uint32_t> Tarvik::vamana_select(std::uint32_t q, std::span<const Candidate> candidates,
                                                 std::uint64_t bound, float alpha, std::uint64_t dim) const {
  std::vector<std::uint32_t> selected = occlusion_select(q, candidates, bound, alpha, dim);
  fill_up(q, candidates, bound, selected);
  return selected;
}

std::vector<std::uint32_t> Tarvik::occlusion_select(std::uint32_t q, std::span<const Candidate> candidates,
                                                    std::uint64_t bound, float alpha, std::uint64_t dim) const {
  std::vector<std::uint32_t> selected;
  if (bound == 0) return selected;
  selected.reserve(std::min<std::uint64_t>(bound, candidates.size()));
  DAZEVIZER_INVARIANT(dim == dim_, "Tarvik 邻居选择维度不符");
  // A twin of q (an equal code, distance 0) sits where q sits: it occludes the other twins only, so that
  // a row of a node with many equal codes still leads away from them. Twins come first in the candidates,
  // so the selected twins are selected[0 .. twins).
  std::size_t twins = 0;
  for (std::size_t ci = 0; ci < candidates.size() && selected.size() < bound; ++ci) {
    const Candidate& c = candidates[ci];
    if (c.node == q) continue;
    // c is occluded by a selected neighbour s that lies much closer to it than q does:
    // alpha * d(c, s) <= d(q, c), in 32-bit floats (alpha * d rounded once).
    const float to_q = static_cast<float>(c.distance);
    const bool twin = c.distance == 0;
    bool keep = !twin || twins == 0;
    for (std::size_t at = twin ? selected.size() : twins; keep && at < selected.size(); ++at) {
      const std::uint32_t s = selected[at];
      const std::uint32_t d = link_distance(c.node, s);
      if (alpha * static_cast<float>(d) <= to_q) {
        keep = false;
        break;
      }
    }
    if (keep) {
      selected.push_back(c.node);
      twins += twin;
    }
  }
  return selected;
}

void Tarvik::fill_up(std::uint32_t q, std::span<const Candidate> candidates, std::uint64_t bound,
                     std::vector<std::uint32_t>& selected) {
  for (std::size_t ci = 0; ci < candidates.size() && selected.size() < bound; ++ci) {
    const std::uint32_t c = candidates[ci].node;
    if (c != q && std::find(selected.begin(), selected.end(), c) == selected.end()) selected.push_back(c);
  }
}

void Tarvik::soft_delete(std::uint64_t id) {
  const auto it = id_map_.find(id);
  if (it == id_map_.end()) return;
  std::uint8_t& flag = tombstones_[it->second];
  if (flag == 0) {
    flag = 1;
    ++change_count_;
  }
}

std::uint64_t Tarvik::memory_bytes() const noexcept {
  std::uint64_t lists = 0;
  for (const auto& layer : upper_) lists += layer.size();
  return 8 * bq_.word_count() + 2 * strong_counts_.size() + 4 * parent_.size() + 4 * layer0_.size() + 24 * lists +
         4 * upper_cells_;
}

TarvikStats Tarvik::stats() const {
  TarvikStats s;
  s.node_count = node_count_;
  s.max_level = max_level_;
  s.change_count = change_count_;
  for (const std::uint8_t t : tombstones_) s.tombstone_count += t;
  s.memory_bytes = memory_bytes();
  if (node_count_ != 0) {
    std::uint64_t degrees = 0;
    for (std::uint64_t v = 0; v < node_count_; ++v) degrees += layer0_[v * stride_];
    s.avg_degree_l0 = static_cast<double>(degrees) / static_cast<double>(node_count_);
  }
  return s;
}

}  // namespace dazevizer::index
