// Processor features and the two process-wide kernel switches, detected once per process.
// The index's kernels are chosen here and nowhere else.
#pragma once

namespace dazevizer::index {

struct CpuFeatures {
  bool popcnt = false;
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
  bool avx512_vpopcntdq = false;
};

// Features the processor and the operating system both support (register state saved).
// Detected on first use; thread-safe.
const CpuFeatures& cpu_features();

// True when the environment variable is exactly the one character "1"; read afresh on every call.
bool env_switch_on(const char* name);

// "ILVAREN_NO_AVX512" is exactly "1": no AVX-512 form is ever taken. Read once per process.
bool force_no_avx512();
// "ILVAREN_DISABLE_384_KERNEL" is exactly "1": searches of dimension 384 take the general path.
bool force_no_384_kernel();

// AVX-512F and VPOPCNTDQ present and allowed by the switch.
bool use_avx512_popcount();
// The 384-dimension layer-0 path: POPCNT present and the 384 switch off.
bool use_384_path();

}  // namespace dazevizer::index
