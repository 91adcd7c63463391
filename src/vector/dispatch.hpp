// Run-time processor features and the process-wide switches that turn processor-specific code off.
// This is the one place that asks about the CPU; kernels are picked from what it reports.
#pragma once

#include "first_use.hpp"
#include "vector/vector.hpp"

namespace dazevizer::vector {

// What this processor and its operating system support. AVX-family features count only when the
// operating system saves their register state (XGETBV), so a `true` here is safe to execute.
struct CpuFeatures {
  bool popcnt = false;
  bool f16c = false;
  bool fma = false;
  bool avx2 = false;
  bool avx512f = false;
  bool avx512_vpopcntdq = false;
};

// Detected with CPUID and XGETBV on the first call, then a read of the kept result. Thread-safe, and
// safe in a child forked while another thread was detecting them.
CpuFeatures cpu_features() noexcept;

// True only for exactly "1": "true", "01", " 1", "0", "" and a null pointer (unset) are all off.
bool is_switch_on(const char* value) noexcept;

// A process-wide boolean taken from one environment variable on its first read (concurrent first
// readers may each read the variable); later changes to the environment have no effect.
class EnvSwitch {
 public:
  explicit constexpr EnvSwitch(const char* variable) noexcept : variable_(variable) {}
  EnvSwitch(const EnvSwitch&) = delete;
  EnvSwitch& operator=(const EnvSwitch&) = delete;

  bool get() const noexcept;
  explicit operator bool() const noexcept { return get(); }

 private:
  const char* variable_;
  FirstUse<bool> value_;
};

// "ILVAREN_NO_AVX512": no AVX-512 form of the cosine, of the code distances or of the popcount paths.
extern const EnvSwitch FORCE_NO_AVX512;
// "ILVAREN_DISABLE_384_KERNEL": searches of dimension 384 take the general route.
extern const EnvSwitch FORCE_NO_384_KERNEL;

// True only when `variable` is set to exactly "1" right now; for switches read afresh at every use.
bool switch_on_now(const char* variable) noexcept;

// The tier of the binary-code distances of the index: AVX-512 when the processor has AVX-512F and
// VPOPCNTDQ and FORCE_NO_AVX512 is off, else AVX2 when it has AVX2 and POPCNT, else portable.
KernelPath code_path() noexcept;
// Whether this processor can run the code distances of `path` (ignoring the switches).
bool code_path_supported(KernelPath path) noexcept;
// The 384-dimension route of the searches: the processor has POPCNT and FORCE_NO_384_KERNEL is off.
bool route_384_allowed() noexcept;

// The processor's spin-wait hint, for busy loops that wait on another thread.
inline void spin_pause() noexcept { __builtin_ia32_pause(); }

}  // namespace dazevizer::vector
