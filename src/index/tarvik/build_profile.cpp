/*
 * Renders a bulk build's time profile as a table of the five connection steps plus a few extra
 * lines, and reports it: report() writes the table to standard error and logs each extra line as a
 * debug event. Per-node figures divide each step's nanoseconds by the count of connected nodes. It
 * also reads the build options from environment switches and checks every layer-0 row against its
 * invariants, throwing at the first violation.
 */
#include "index/tarvik/build_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "vector/dispatch.hpp"

namespace dazevizer::index {
namespace {

constexpr const char* kTarget = "dazevizer::index::tarvik";

// Pads with spaces to `width` characters (code points, not bytes or display columns).
std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // A byte counts only when it is not a UTF-8 continuation byte (top bits 10), so each code point
  // counts once: "束" is three bytes but adds 1.
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

double ms_of(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Nanoseconds per connected node; a build of one node connects none and counts as one.
double per_node(std::uint64_t ns, const BuildProfile& profile) {
  // The floor of 1 also keeps the division defined when nothing was connected.
  return static_cast<double>(ns) / static_cast<double>(std::max<std::uint64_t>(profile.nodes_connected.load(), 1));
}

struct TimedStep {
  const char* label;
  std::uint64_t ns;
};

[[noreturn]] void row_check_failed(const std::string& what) { invariant_failed(what, __FILE__, __LINE__); }

}  // namespace

std::string BuildProfile::render(std::uint64_t threads, double wall_seconds) const {
  if (!enabled) return {};
  const std::uint64_t nodes = std::max<std::uint64_t>(nodes_connected.load(), 1);
  const TimedStep steps[] = {
      {"Bitset分配/allocate", bitset_alloc_ns.load()},
      {"束搜索寻路/beam search", beam_search_ns.load()},
      {"前向选边/forward select", forward_select_ns.load()},
      {"反向剪枝锁等待/reverse wait", reverse_wait_ns.load()},
      {"反向剪枝工作/reverse work", reverse_work_ns.load()},
  };
  // The total sums CPU time over all workers, so with several threads it can exceed the wall time.
  double total = 0.0;
  for (const auto& step : steps) total += ms_of(step.ns);
  std::string out =
      "================ 构图性能探针 / Graph Build Profiler (ILVAREN_BUILD_PROFILE) ================\n";
  out += fmt::format("节点数/Nodes={}  线程数/Threads={}  墙钟/Wall={:.2f}s  累计CPU时间/Total CPU={:.1f}ms\n", nodes,
                     threads, wall_seconds, total);
  for (const auto& step : steps) {
    // A zero total gives 0% shares instead of a division by zero.
    const double share = total == 0.0 ? 0.0 : ms_of(step.ns) / total * 100.0;
    out += fmt::format("  {} 累计CPU/CPU {:>10.1f}ms ({:>5.1f}%)  每节点/Per-node {:>8.1f}ns\n",
                       pad_right(step.label, 22), ms_of(step.ns), share, per_node(step.ns, *this));
  }
  out += std::string(68, '=') + "\n";
  return out;
}

std::string BuildProfile::render_after_table() const {
  if (!enabled) return {};
  std::string out;
  const TimedStep after[] = {{"最终剪枝/final prune", final_prune_ns.load()}, {"可达修复/reach repair", reach_repair_ns.load()}};
  for (const auto& step : after) {
    out += fmt::format("{} 累计CPU/CPU {:>10.1f}ms  每节点/Per-node {:>8.1f}ns\n", pad_right(step.label, 22),
                       ms_of(step.ns), per_node(step.ns, *this));
  }
  out += fmt::format("束搜索评分编码/Codes scored by beam searches={}  可达修复节点数/Nodes linked by the reach repair={}\n",
                     codes_scored.load(), nodes_repaired.load());
  return out;
}

void BuildProfile::report(std::uint64_t threads, double wall_seconds) const {
  if (!enabled) return;
  const std::string text = render(threads, wall_seconds);
  std::fwrite(text.data(), 1, text.size(), stderr);
  const std::string after = render_after_table();
  // Only text ending in '\n' is logged; render_after_table() ends each of its lines with one, so
  // every line becomes its own debug event.
  for (std::size_t at = 0, end; (end = after.find('\n', at)) != std::string::npos; at = end + 1) {
    log::debug(kTarget, "{}", std::string_view(after).substr(at, end - at));
  }
}

BulkBuildOptions BulkBuildOptions::from_environment() noexcept {
  // Each switch is read at the moment of this call.
  return {.profile = vector::switch_on_now("ILVAREN_BUILD_PROFILE"),
          .eager_prune = vector::switch_on_now("ILVAREN_EAGER_PRUNE"),
          .validate_rows = vector::switch_on_now("ILVAREN_BQ_VAMANA_VALIDATE")};
}

void check_l0_rows(const Tarvik& index) {
  const std::uint64_t n = index.node_count();
  const std::uint64_t stride = index.stride();
  std::vector<std::uint32_t> sorted;
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint32_t* row = index.l0_row(static_cast<std::uint32_t>(v)).data();
    // Cell 0 holds the degree and cells 1..d hold the neighbours, so a row of `stride` cells fits
    // at most stride - 1 of them.
    const std::uint64_t d = row[0];
    if (d >= stride) row_check_failed(fmt::format("L0 节点 {} 度数 {} 超过 stride {}", v, d, stride));
    for (std::uint64_t c = 1; c <= d; ++c) {
      if (row[c] == kEmptySlot) row_check_failed(fmt::format("L0 节点 {} 有效邻居区出现空槽", v));
      if (row[c] >= n) row_check_failed(fmt::format("L0 节点 {} 邻居 {} 越界，n={}", v, row[c], n));
      if (row[c] == v) row_check_failed(fmt::format("L0 节点 {} 出现自环", v));
    }
    // Sorting a copy turns any repeated neighbour into an adjacent pair; the buffer is reused
    // across rows to avoid reallocating.
    sorted.assign(row + 1, row + 1 + d);
    std::sort(sorted.begin(), sorted.end());
    const auto repeat = std::adjacent_find(sorted.begin(), sorted.end());
    if (repeat != sorted.end()) row_check_failed(fmt::format("L0 节点 {} 出现重复邻居 {}", v, *repeat));
    // Every cell past the degree must still hold kEmptySlot, up to the end of the row.
    for (std::uint64_t c = d + 1; c < stride; ++c) {
      if (row[c] != kEmptySlot) row_check_failed(fmt::format("L0 节点 {} 无效邻居区出现非空槽", v));
    }
  }
}

}  // namespace dazevizer::index
