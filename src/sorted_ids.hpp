// Ascending sort of node ids: the order of every answer whose caller sets none (the same writes give
// the same order in any process and after a reopen), and of each hop distance's run of a walk.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace dazevizer {

namespace detail {

// Below this a comparison sort beats the passes over the counts.
inline constexpr std::size_t kRadixFrom = 128;

// One stable counting pass on the byte at `shift` of each record's id from `from` into `to`.
template <class Record, class Id>
void radix_pass(std::span<const Record> from, std::span<Record> to, unsigned shift, Id id) {
  std::array<std::size_t, 256> offsets{};
  for (const Record& r : from) ++offsets[(id(r) >> shift) & 0xff];
  std::size_t sum = 0;
  for (std::size_t& offset : offsets) sum += std::exchange(offset, sum);
  for (const Record& r : from) to[offsets[(id(r) >> shift) & 0xff]++] = r;
}

}  // namespace detail

// Sorts `records` by the distinct ids `id(record)` gives, ascending. A run already ascending is left as
// it is; other long runs take a byte-wise radix sort over the bytes the largest id uses, with
// `scratch` as its second buffer (resized as needed, its contents unspecified after); short runs use
// a comparison sort.
template <class Record, class Id>
void sort_by_id(std::span<Record> records, std::vector<Record>& scratch, Id id) {
  const auto before = [&](const Record& a, const Record& b) { return id(a) < id(b); };
  // Records in slot order often ascend already (inserts with the next free id): one look spares the passes.
  if (std::ranges::is_sorted(records, before)) return;
  if (records.size() < detail::kRadixFrom) {
    std::ranges::sort(records, before);
    return;
  }
  std::uint64_t any_bits = 0;
  for (const Record& r : records) any_bits |= id(r);
  const unsigned bytes = static_cast<unsigned>((std::bit_width(any_bits) + 7) / 8);
  scratch.resize(records.size());
  std::span<Record> from = records;
  std::span<Record> to = scratch;
  for (unsigned byte = 0; byte < bytes; ++byte) {
    detail::radix_pass<Record>(from, to, 8 * byte, id);
    std::swap(from, to);
  }
  if (from.data() != records.data()) std::ranges::copy(from, records.begin());
}

// Sorts `ids` ascending, as sort_by_id.
inline void sort_ids(std::span<std::uint64_t> ids, std::vector<std::uint64_t>& scratch) {
  sort_by_id(ids, scratch, std::identity{});
}

}  // namespace dazevizer
