/*
 * Reads the processor's features once and combines them with two environment switches into cached
 * choices of which distance kernels to use. Each switch and choice is a function-local static, set
 * on its first call, so a later change to the environment has no effect on it. Off x86 every
 * feature stays false.
 */
#include "index/cpu.hpp"

#include <cstdlib>
#include <cstring>

namespace dazevizer::index {
namespace {

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  // Fills GCC's feature data before the queries below read it.
  __builtin_cpu_init();
  // GCC's detection reports AVX2 and AVX-512 only when the OS saves the wider register state.
  f.popcnt = __builtin_cpu_supports("popcnt");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512_vpopcntdq = __builtin_cpu_supports("avx512vpopcntdq");
#endif
  return f;
}

}  // namespace

bool env_switch_on(const char* name) {
  const char* value = std::getenv(name);
  // Any other value, such as "true", "yes" or "10", leaves the switch off.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

bool force_no_avx512() {
  static const bool on = env_switch_on("ILVAREN_NO_AVX512");
  return on;
}

bool force_no_384_kernel() {
  static const bool on = env_switch_on("ILVAREN_DISABLE_384_KERNEL");
  return on;
}

bool use_avx512_popcount() {
  static const bool use =
      !force_no_avx512() && cpu_features().avx512f && cpu_features().avx512_vpopcntdq;
  return use;
}

bool use_384_path() {
  static const bool use = !force_no_384_kernel() && cpu_features().popcnt;
  return use;
}

}  // namespace dazevizer::index
