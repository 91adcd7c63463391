#include "sorted_ids.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace dazevizer {

namespace {

// Below this a comparison sort beats the passes over the counts.
constexpr std::size_t kRadixFrom = 128;

// One stable counting pass on the byte at `shift` from `from` into `to`.
void radix_pass(std::span<const std::uint64_t> from, std::span<std::uint64_t> to, unsigned shift) {
  std::array<std::size_t, 256> offsets{};
  for (const std::uint64_t id : from) ++offsets[(id >> shift) & 0xff];
  std::size_t sum = 0;
  for (std::size_t& offset : offsets) sum += std::exchange(offset, sum);
  for (const std::uint64_t id : from) to[offsets[(id >> shift) & 0xff]++] = id;
}

}  // namespace

void sort_ids(std::span<std::uint64_t> ids, std::vector<std::uint64_t>& scratch) {
  // Ids in slot order often ascend already (inserts with the next free id): one look spares the passes.
  if (std::ranges::is_sorted(ids)) return;
  if (ids.size() < kRadixFrom) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  std::uint64_t any_bits = 0;
  for (const std::uint64_t id : ids) any_bits |= id;
  const unsigned bytes = static_cast<unsigned>((std::bit_width(any_bits) + 7) / 8);
  scratch.resize(ids.size());
  std::span<std::uint64_t> from = ids;
  std::span<std::uint64_t> to = scratch;
  for (unsigned byte = 0; byte < bytes; ++byte) {
    radix_pass(from, to, 8 * byte);
    std::swap(from, to);
  }
  if (from.data() != ids.data()) std::copy(from.begin(), from.end(), ids.begin());
}

}  // namespace dazevizer
