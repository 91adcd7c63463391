// Room for new nodes, granted only within the database's memory limit.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::database {

// Reserves room for `n` more nodes unless the table's estimate after them (saturating) would pass
// `limit` (0: no limit). The caller holds the table's write lock. Errors: CapacityAllocationFailed
// (an estimate that overflows, a reservation that fails), CapacityRejected {n, the estimate, the
// current size, the limit}; nothing is reserved before the limit check passes.
template <class T>
Result<void> reserve_within_limit(storage::MemTable<T>& table, std::uint64_t n, std::uint64_t limit);

}  // namespace dazevizer::database
