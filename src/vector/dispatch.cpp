/*
 * Detects the processor's features once, through CPUID and XGETBV, and keeps them packed in a
 * FirstUse cache. From those features and the environment switches it chooses the binary-code
 * distance tier, the 384-dimension route, and each element type's cosine or equal-bit kernels,
 * using per-type tables that are indexed by KernelPath. Rerank384 makes the same kind of choice
 * once per query and then reuses it for every candidate it scores.
 */
#include "vector/dispatch.hpp"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vector/kernels.hpp"
#include "vector/vector.hpp"

namespace dazevizer::vector {
namespace {

// CPUID leaf 1, ECX.
constexpr std::uint32_t kFmaBit = 1u << 12;
constexpr std::uint32_t kPopcntBit = 1u << 23;
constexpr std::uint32_t kOsxsaveBit = 1u << 27;
constexpr std::uint32_t kAvxBit = 1u << 28;
constexpr std::uint32_t kF16cBit = 1u << 29;
// CPUID leaf 7 sub-leaf 0: EBX and ECX.
constexpr std::uint32_t kAvx2Bit = 1u << 5;
// The AVX2 and AVX-512F bits are tested in EBX, and the VPOPCNTDQ bit is tested in ECX.
constexpr std::uint32_t kAvx512fBit = 1u << 16;
constexpr std::uint32_t kAvx512VpopcntdqBit = 1u << 14;
// XCR0: the register state the operating system saves on a context switch.
constexpr std::uint64_t kXcr0SseAvx = 0x6;     // XMM and upper YMM halves
constexpr std::uint64_t kXcr0Avx512 = 0xE0;    // opmask, upper ZMM halves, ZMM16-31

// Returns EDX:EAX as one 64-bit value. It is called only when OSXSAVE is set, because XGETBV is
// available only then.
std::uint64_t read_xcr0() noexcept {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  // Encoded by hand so this file needs no XSAVE target flag.
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// If leaf 1 is missing, every feature stays false.
CpuFeatures detect() noexcept {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  f.popcnt = (ecx & kPopcntBit) != 0;
  const bool osxsave = (ecx & kOsxsaveBit) != 0;
  const std::uint64_t xcr0 = osxsave ? read_xcr0() : 0;
  // Both bits of 0x6 must be set: an XCR0 of 0x7 passes, while 0x3 (no YMM state) fails.
  const bool os_avx = (ecx & kAvxBit) != 0 && (xcr0 & kXcr0SseAvx) == kXcr0SseAvx;
  const bool os_avx512 = os_avx && (xcr0 & kXcr0Avx512) == kXcr0Avx512;
  // FMA and F16C are VEX-encoded: usable only where AVX state is saved.
  f.fma = os_avx && (ecx & kFmaBit) != 0;
  f.f16c = os_avx && (ecx & kF16cBit) != 0;
  // If leaf 7 is missing, the leaf-1 results (popcnt, fma, f16c) are kept and the AVX2 and AVX-512
  // features stay false.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return f;
  f.avx2 = os_avx && (ebx & kAvx2Bit) != 0;
  f.avx512f = os_avx512 && (ebx & kAvx512fBit) != 0;
  f.avx512_vpopcntdq = f.avx512f && (ecx & kAvx512VpopcntdqBit) != 0;
  return f;
}

// The features packed one bit each, so that they are kept in one lock-free atomic.
std::uint8_t packed(const CpuFeatures& f) noexcept {
  // The bit order must match unpacked. For example, popcnt plus avx2 packs to 0b1001, which is 9.
  return static_cast<std::uint8_t>(f.popcnt | f.f16c << 1 | f.fma << 2 | f.avx2 << 3 | f.avx512f << 4 |
                                   f.avx512_vpopcntdq << 5);
}

CpuFeatures unpacked(std::uint8_t bits) noexcept {
  // Bit i of the byte becomes the field that packed stored at position i.
  const auto bit = [bits](int i) { return (bits >> i & 1) != 0; };
  return {.popcnt = bit(0), .f16c = bit(1), .fma = bit(2), .avx2 = bit(3), .avx512f = bit(4),
          .avx512_vpopcntdq = bit(5)};
}

}  // namespace

CpuFeatures cpu_features() noexcept {
  // detect runs inside the first get; every later call only unpacks the cached byte.
  static constinit FirstUse<std::uint8_t> features;
  return unpacked(features.get([] { return packed(detect()); }));
}

// strcmp is reached only when the value is non-null, so an unset variable reads as off.
bool is_switch_on(const char* value) noexcept { return value != nullptr && std::strcmp(value, "1") == 0; }

bool EnvSwitch::get() const noexcept {
  // getenv is consulted only on the first get, and the result is cached in value_.
  return value_.get([this] { return is_switch_on(std::getenv(variable_)); });
}

constinit const EnvSwitch FORCE_NO_AVX512{"ILVAREN_NO_AVX512"};
constinit const EnvSwitch FORCE_NO_384_KERNEL{"ILVAREN_DISABLE_384_KERNEL"};

bool switch_on_now(const char* variable) noexcept { return is_switch_on(std::getenv(variable)); }

bool code_path_supported(KernelPath path) noexcept {
  const CpuFeatures cpu = cpu_features();
  switch (path) {
    case KernelPath::Portable:
      return true;
    case KernelPath::Avx2:
      return cpu.avx2 && cpu.popcnt;
    case KernelPath::Avx512:
      // Both AVX-512F and VPOPCNTDQ are required, so AVX-512F alone falls back to the next tier.
      return cpu.avx512f && cpu.avx512_vpopcntdq;
  }
  // This line is reached only for a value outside the three enumerators.
  return false;
}

KernelPath code_path() noexcept {
  static constinit FirstUse<KernelPath> path;
  return path.get([] {
    // The tiers are tried from widest to narrowest. The FirstUse fixes the answer at the first
    // call, so later changes to the environment have no effect.
    if (!FORCE_NO_AVX512.get() && code_path_supported(KernelPath::Avx512)) return KernelPath::Avx512;
    if (code_path_supported(KernelPath::Avx2)) return KernelPath::Avx2;
    return KernelPath::Portable;
  });
}

bool route_384_allowed() noexcept {
  static constinit FirstUse<bool> allowed;
  // Both the switch and POPCNT are read once, and the combined answer is cached.
  return allowed.get([] { return !FORCE_NO_384_KERNEL.get() && cpu_features().popcnt; });
}

}  // namespace dazevizer::vector

namespace dazevizer {
namespace {

// The requirements depend on the element type. For uint64_t, the Avx2 tier needs only POPCNT, and
// f16 additionally needs F16C. Unlike code_path_supported, this check never requires AVX2 for the
// popcount kernels.
template <VectorElement T>
bool path_supported(KernelPath path) noexcept {
  const vector::CpuFeatures cpu = vector::cpu_features();
  switch (path) {
    case KernelPath::Portable:
      return true;
    case KernelPath::Avx2:
      // For uint64_t this return ends the case, and the statements after it go unused.
      if constexpr (std::same_as<T, std::uint64_t>) return cpu.popcnt;
      if constexpr (std::same_as<T, f16>) return cpu.avx2 && cpu.fma && cpu.f16c;
      return cpu.avx2 && cpu.fma;
    case KernelPath::Avx512:
      if constexpr (std::same_as<T, std::uint64_t>) return cpu.avx512f && cpu.avx512_vpopcntdq;
      return cpu.avx512f;
  }
  return false;
}

// Each element type's kernels, indexed by KernelPath.
template <VectorElement T>
struct PathTable;

// Each array is indexed by static_cast<int>(path), so its entries must stay in the order of
// KernelPath's values.
template <>
struct PathTable<float> {
  static constexpr SimilarityKernel<float> kernels[] = {
      vector::cosine_similarity_portable, vector::cosine_similarity_avx2, vector::cosine_similarity_avx512};
  static constexpr RowsKernel<float> rows[] = {vector::cosine_rows_portable, vector::cosine_rows_avx2,
                                               vector::cosine_rows_avx512};
  static constexpr std::string_view names[] = {"portable", "avx2+fma", "avx512f"};
};

template <>
struct PathTable<f16> {
  static constexpr SimilarityKernel<f16> kernels[] = {
      vector::cosine_similarity_portable, vector::cosine_similarity_avx2, vector::cosine_similarity_avx512};
  static constexpr RowsKernel<f16> rows[] = {vector::cosine_rows_portable, vector::cosine_rows_avx2,
                                             vector::cosine_rows_avx512};
  static constexpr std::string_view names[] = {"portable", "avx2+fma+f16c", "avx512f"};
};

template <>
struct PathTable<std::uint64_t> {
  static constexpr SimilarityKernel<std::uint64_t> kernels[] = {
      vector::equal_bits_portable, vector::equal_bits_popcnt, vector::equal_bits_avx512};
  static constexpr RowsKernel<std::uint64_t> rows[] = {vector::equal_bits_rows_portable, vector::equal_bits_rows_popcnt,
                                                       vector::equal_bits_rows_avx512};
  static constexpr std::string_view names[] = {"portable", "popcnt", "avx512-vpopcntdq"};
};

}  // namespace

template <VectorElement T>
KernelPath active_path() noexcept {
  // Nothing here is cached: path_supported is re-evaluated on each call, while the switch itself
  // is read only once.
  if (!vector::FORCE_NO_AVX512.get() && path_supported<T>(KernelPath::Avx512)) return KernelPath::Avx512;
  if (path_supported<T>(KernelPath::Avx2)) return KernelPath::Avx2;
  return KernelPath::Portable;
}

template <VectorElement T>
SimilarityKernel<T> similarity_kernel(KernelPath path) noexcept {
  // Returns nullptr when the processor cannot run that path, so callers must check before calling.
  return path_supported<T>(path) ? PathTable<T>::kernels[static_cast<int>(path)] : nullptr;
}

template <VectorElement T>
RowsKernel<T> rows_kernel(KernelPath path) noexcept {
  return path_supported<T>(path) ? PathTable<T>::rows[static_cast<int>(path)] : nullptr;
}

template <VectorElement T>
std::string_view kernel_name(KernelPath path) noexcept {
  // No support check is made here, so the name is returned even for a path this processor cannot
  // run.
  return PathTable<T>::names[static_cast<int>(path)];
}

// These explicit instantiations are the only definitions of the templates, covering exactly the
// three element types.
template KernelPath active_path<f16>() noexcept;
template KernelPath active_path<float>() noexcept;
template KernelPath active_path<std::uint64_t>() noexcept;
template SimilarityKernel<f16> similarity_kernel<f16>(KernelPath) noexcept;
template SimilarityKernel<float> similarity_kernel<float>(KernelPath) noexcept;
template SimilarityKernel<std::uint64_t> similarity_kernel<std::uint64_t>(KernelPath) noexcept;
template RowsKernel<f16> rows_kernel<f16>(KernelPath) noexcept;
template RowsKernel<float> rows_kernel<float>(KernelPath) noexcept;
template RowsKernel<std::uint64_t> rows_kernel<std::uint64_t>(KernelPath) noexcept;
template std::string_view kernel_name<f16>(KernelPath) noexcept;
template std::string_view kernel_name<float>(KernelPath) noexcept;
template std::string_view kernel_name<std::uint64_t>(KernelPath) noexcept;

namespace vector {

Rerank384::Rerank384(const float* query) noexcept : query_(query) {
  const CpuFeatures cpu = cpu_features();
  // The fixed-size 384-element kernel is chosen whenever AVX2 and FMA are present, even if AVX-512
  // is also available.
  fixed_size_ = cpu.avx2 && cpu.fma;
  // avx512_ is consulted only when fixed_size_ is false.
  avx512_ = !vector::FORCE_NO_AVX512.get() && cpu.avx512f;
  // The query's squared norm is computed once here and reused for every score; otherwise it stays
  // 0 and is never read.
  if (fixed_size_) query_norm_sq_ = norm_squared_avx2_384(query);
}

float Rerank384::score(const float* stored) const noexcept {
  // Each candidate costs only a dot product and its own squared norm. The other paths recompute
  // the query's norm on every call.
  if (fixed_size_) return cosine_similarity_avx2_384_with_query_norm(query_, stored, query_norm_sq_);
  const std::span<const float> q(query_, kRerankDim);
  const std::span<const float> s(stored, kRerankDim);
  return avx512_ ? cosine_similarity_avx512(q, s) : cosine_similarity_portable(q, s);
}

}  // namespace vector
}  // namespace dazevizer
