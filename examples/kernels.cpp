// Which similarity kernels this processor runs, and a few similarities of each element type.
#include <fmt/core.h>

#include <cstdint>
#include <vector>

#include "vector/dispatch.hpp"
#include "vector/vector.hpp"

namespace {

using dazevizer::f16;
using dazevizer::VectorType;

template <class T>
void show_path() {
  // active_path picks the kernel variant for element type T on this processor; kernel_name turns
  // that choice into printable text.
  const auto path = dazevizer::active_path<T>();
  fmt::print("  {}: {}\n", VectorType<T>::name, dazevizer::kernel_name<T>(path));
}

template <class T>
std::vector<T> from_floats(const std::vector<float>& values) {
  std::vector<T> out(values.size());
  // from_f32 writes into a span, so the output is sized to the input first.
  VectorType<T>::from_f32(values, out);
  return out;
}

template <class T>
void show_similarity(const char* what, const std::vector<float>& a, const std::vector<float>& b) {
  const auto ea = from_floats<T>(a);
  const auto eb = from_floats<T>(b);
  // Both inputs are converted to T before comparing, so the f16 row shows the effect of rounding
  // the inputs to half precision.
  fmt::print("  {} {:<28} {:.6f}\n", VectorType<T>::name, what, VectorType<T>::similarity(ea, eb));
}

}  // namespace

int main() {
  const auto& cpu = dazevizer::vector::cpu_features();
  fmt::print("processor: popcnt={} f16c={} fma={} avx2={} avx512f={} avx512-vpopcntdq={}\n", cpu.popcnt, cpu.f16c,
             cpu.fma, cpu.avx2, cpu.avx512f, cpu.avx512_vpopcntdq);
  // The values shown are the ones the dispatch code reads when it chooses kernels, so a switch
  // that is on explains a slower path listed below.
  fmt::print("switches: ILVAREN_NO_AVX512={} ILVAREN_DISABLE_384_KERNEL={}\n",
             dazevizer::vector::FORCE_NO_AVX512.get(), dazevizer::vector::FORCE_NO_384_KERNEL.get());
  fmt::print("similarity kernels in use:\n");
  show_path<f16>();
  show_path<float>();
  show_path<std::uint64_t>();

  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const std::vector<float> twice = {2.0f, 4.0f, 6.0f, 8.0f, 10.0f};
  const std::vector<float> opposite = {-1.0f, -2.0f, -3.0f, -4.0f, -5.0f};
  const std::vector<float> other = {0.3f, -1.7f, 2.2f, 0.1f, -0.4f};
  fmt::print("cosine similarities:\n");
  // In exact arithmetic x·2x = 2·55 = 110 and |x|·|2x| = √55·2√55 = 110, giving 1 (and −1 for −x);
  // the printed six digits show how close the kernel comes.
  show_similarity<float>("x and 2x", x, twice);
  show_similarity<float>("x and -x", x, opposite);
  show_similarity<float>("x and another vector", x, other);
  show_similarity<f16>("x and another vector", x, other);
  // One norm is zero here, so this row shows what similarity returns when the cosine is undefined.
  show_similarity<float>("x against zeros", x, std::vector<float>(5, 0.0f));

  // The value is narrowed to binary16 and widened back. Under round-to-nearest, 65519 falls back
  // to 65504, the largest finite half, while 65520 is the first value that overflows to infinity.
  const auto round_trip = [](float x) { return VectorType<f16>::to_f32(VectorType<f16>::from_f32(x)); };
  fmt::print("binary16 rounding: 0.1 -> {:.8f}, 65519 -> {}, 65520 -> {}\n", round_trip(0.1f), round_trip(65519.0f),
             round_trip(65520.0f));

  const std::vector<std::uint64_t> bits = {0xFFFF'0000'FFFF'0000u, 42, 7};
  const std::vector<std::uint64_t> flipped = {0x0000'FFFF'0000'FFFFu, 42, 7};
  fmt::print("equal bits of unsigned 64-bit vectors (3 words, at most 192):\n");
  // By the printed rule three equal 64-bit words give 3·64 = 192.
  fmt::print("  u64 {:<28} {}\n", "a vector and itself", VectorType<std::uint64_t>::similarity(bits, bits));
  // The first words now differ in all 64 bits and the other two still match, giving 192 − 64 =
  // 128.
  fmt::print("  u64 {:<28} {}\n", "first word inverted", VectorType<std::uint64_t>::similarity(bits, flipped));
  // These conversions show how a negative, a fractional and an out-of-range float map to an
  // unsigned integer.
  fmt::print("u64 conversions: from_f32(-3.7) = {}, from_f32(3.7) = {}, from_f32(1e30) = {}\n",
             VectorType<std::uint64_t>::from_f32(-3.7f), VectorType<std::uint64_t>::from_f32(3.7f),
             VectorType<std::uint64_t>::from_f32(1e30f));
  return 0;
}
