// The memory estimate of a table worked out the slow way, by walking every structure it counts: the
// figure the table's running terms must always equal.
#pragma once

#include <cstdint>

#include "index/tarvik/tarvik.hpp"
#include "index/text/text_index.hpp"
#include "numeric.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::testing {

inline std::uint64_t walked_tarvik_bytes(const index::Tarvik& index) {
  // Codes, one 16-bit strong-bit count and one 32-bit in-degree per node, layer-0 rows.
  std::uint64_t bytes =
      8 * index.codes().word_count() + 6 * index.node_count() + 4 * index.node_count() * index.stride();
  for (std::uint64_t layer = 1; layer <= index.upper_layer_count(); ++layer) {
    for (std::uint64_t v = 0; v < index.node_count(); ++v) {
      bytes += 4 * index.upper_neighbors(layer, static_cast<std::uint32_t>(v)).size() + 24;
    }
  }
  return bytes;
}

inline std::uint64_t walked_text_bytes(const index::TextIndex& text) {
  std::uint64_t bytes = 16 * map_capacity(text.doc_len());
  for (const auto& [keyword, ids] : text.keywords()) bytes += keyword.capacity() + 8 * ids.capacity();
  for (const auto& [term, per_node] : text.postings()) bytes += term.capacity() + 16 * map_capacity(per_node);
  return bytes;
}

template <class T>
std::uint64_t walked_memory_bytes(const storage::MemTable<T>& table) {
  std::uint64_t bytes = sizeof(T) * (table.vec_pool().delta_length() + table.vec_pool().merged_cache_length());
  for (const auto& [id, entry] : table.payloads()) {
    bytes += entry.raw().size() + entry.cached_value_estimate().value_or(0);
  }
  for (const auto& [id, edges] : table.out_edges()) bytes += 40 * edges.size();
  bytes += 8 * table.slot_ids().size() + 16 * table.id_to_slot().size();
  const storage::LabelIndex& labels = table.label_index();
  for (storage::LabelIndex::LabelId id = 0; id < labels.label_count(); ++id) {
    labels.for_each_pair(id, [&](std::uint64_t, std::uint64_t) { bytes += 16; });
  }
  bytes += sizeof(std::uint64_t) * table.bq_signatures().words_per_slot() * table.bq_signatures().capacity();
  if (table.tarvik_index()) bytes += walked_tarvik_bytes(*table.tarvik_index());
  return bytes + walked_text_bytes(table.text_index());
}

}  // namespace dazevizer::testing
