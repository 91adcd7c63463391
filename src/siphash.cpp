/*
 * Hashes a whole byte string at once: a fresh hasher takes every byte, then finishes.
 */
#include "siphash.hpp"

namespace dazevizer {

std::uint64_t siphash(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds) noexcept {
  SipHasher h(k0, k1, c_rounds, d_rounds);
  h.write(bytes);
  return h.finish();
}

}  // namespace dazevizer
