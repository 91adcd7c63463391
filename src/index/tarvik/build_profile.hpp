// Optional aids of the bulk build, switched on through BulkBuildOptions: a time profile printed to
// standard error and a check of every layer-0 row. Neither changes the index.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "index/tarvik/tarvik.hpp"

namespace dazevizer::index {

// Where a bulk build's time goes; shared by its workers, added to atomically.
struct BuildProfile {
  std::atomic<std::uint64_t> bitset_alloc_ns{0};
  std::atomic<std::uint64_t> beam_search_ns{0};
  std::atomic<std::uint64_t> forward_select_ns{0};
  std::atomic<std::uint64_t> reverse_wait_ns{0};
  std::atomic<std::uint64_t> reverse_work_ns{0};
  std::atomic<std::uint64_t> final_prune_ns{0};
  std::atomic<std::uint64_t> reach_repair_ns{0};
  std::atomic<std::uint64_t> nodes_repaired{0};
  std::atomic<std::uint64_t> codes_scored{0};  // by the beam searches
  std::atomic<std::uint64_t> nodes_connected{0};
  bool enabled = false;

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t ns) noexcept {
    counter.fetch_add(ns, std::memory_order_relaxed);
  }
  // The eight-line table of the five connection steps (wall_seconds: from the start of the workers to
  // the end of the final prune); "" when disabled.
  std::string render(std::uint64_t threads, double wall_seconds) const;
  // What follows the connection, outside the table: a line each for the final prune and the reach
  // repair and one of codes scored and nodes linked; "" when disabled.
  std::string render_after_table() const;
  // When enabled, writes render() to standard error and each line of render_after_table() as a debug
  // event of the index's log target.
  void report(std::uint64_t threads, double wall_seconds) const;
};

// Checks every layer-0 row against the row invariants; the first violation throws InvariantViolation
// with its exact message.
void check_l0_rows(const Tarvik& index);

}  // namespace dazevizer::index
