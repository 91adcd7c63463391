/*
 * Reserves room for n nodes. The table's estimate comes first and can fail on its own; then, when
 * there is a limit, the estimate plus the current size is checked before any reservation is made.
 */
#include "database/reserve.hpp"

#include "numeric.hpp"

namespace dazevizer::database {

template <class T>
Result<void> reserve_within_limit(storage::MemTable<T>& table, std::uint64_t n, std::uint64_t limit) {
  DAZEVIZER_TRY(auto estimate, table.estimate_reserve_bytes(n));
  // The current size walks every payload: only a limit needs it.
  if (limit != 0) {
    const std::uint64_t current = table.estimated_memory_bytes();
    // Example: estimate 100 and current 950 sum to 1050, which passes limit 1000, so the request
    // is rejected.
    if (saturating_add(estimate, current) > limit) {
      return fail(IlvarenError::capacity_rejected(n, estimate, current, limit));
    }
  }
  return table.try_reserve_for_insert(n);
}

template Result<void> reserve_within_limit(storage::MemTable<f16>&, std::uint64_t, std::uint64_t);
template Result<void> reserve_within_limit(storage::MemTable<float>&, std::uint64_t, std::uint64_t);
template Result<void> reserve_within_limit(storage::MemTable<std::uint64_t>&, std::uint64_t, std::uint64_t);

}  // namespace dazevizer::database
