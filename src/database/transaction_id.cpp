// Transaction ids from the wall clock.
#include <ctime>

#include "database/transaction.hpp"

namespace dazevizer::database {

std::uint64_t transaction_id_from(const std::timespec& wall_clock) noexcept {
  if (wall_clock.tv_sec < 0) return 0;
  // Example: 2 s and 5 ns give 2000000005; the unsigned product wraps past 64 bits.
  return static_cast<std::uint64_t>(wall_clock.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(wall_clock.tv_nsec);
}

std::uint64_t transaction_id_now() noexcept {
  std::timespec now{};
  // A failed clock read also yields 0, the same as a pre-epoch reading.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return transaction_id_from(now);
}

}  // namespace dazevizer::database
