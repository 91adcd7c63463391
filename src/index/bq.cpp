// The code store and the choice of the distance forms; the forms themselves live in bq_<tier>.cpp.
#include "index/bq.hpp"

#include <algorithm>
#include <cmath>

#include "error.hpp"
#include "index/bq_forms.hpp"

namespace dazevizer::index {

// Dimension 0 still gets one word per plane; otherwise 384 gives 6 words and 65 gives 2.
std::size_t bq_words_per_plane(std::uint64_t dim) noexcept { return dim == 0 ? 1 : bq_forms::words_for(dim); }

void bq_encode(std::span<const float> v, std::uint64_t* pos, std::uint64_t* strong, std::size_t words) noexcept {
  // An empty v gives a NaN mean here, but then no dimension is read and every word is written as
  // 0.
  float sum = 0.0f;
  for (const float x : v) sum += std::fabs(x);
  const float mean = sum / static_cast<float>(v.size());
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t p = 0, s = 0;
    const std::size_t base = 64 * w;
    // Clamping leaves bits past the vector's end at 0, and a word wholly past it is written as 0.
    const std::size_t end = std::min(v.size(), base + 64);
    for (std::size_t d = base; d < end; ++d) {
      const float x = v[d];
      // Zero counts as not positive, and a magnitude equal to the mean is weak. Example: v = (1,
      // -3) has mean 2, giving pos = 0b01 and strong = 0b10.
      p |= static_cast<std::uint64_t>(x > 0.0f) << (d - base);
      s |= static_cast<std::uint64_t>(std::fabs(x) > mean) << (d - base);
    }
    pos[w] = p;
    strong[w] = s;
  }
}

// Entry s is the inverse length of a code with s strong dimensions, each weak one adding 1 and
// each strong one 4 to the squared length; dim 4, s = 2 gives 1 / sqrt(10).
BqLinkDistance::BqLinkDistance(std::uint64_t dim) : four_dim_(4.0 * static_cast<double>(dim)), inv_length_(dim + 1) {
  for (std::uint64_t s = 0; s <= dim; ++s) inv_length_[s] = 1.0 / std::sqrt(static_cast<double>(dim + 3 * s));
}

Bq2QueryCode Bq2QueryCode::from_vector(std::span<const float> v) {
  const std::size_t words = bq_words_per_plane(v.size());
  DAZEVIZER_INVARIANT(words <= kBqMaxWordsPerPlane, "BQ 查询编码超过 48 字");
  // The block starts zeroed, so words past this code's length stay 0.
  Bq2QueryCode q;
  bq_encode(v, q.pos(), q.strong(), words);
  return q;
}

Bq2QueryCode Bq2QueryCode::from_code(const std::uint64_t* pos, const std::uint64_t* strong, std::size_t words) {
  DAZEVIZER_INVARIANT(words <= kBqMaxWordsPerPlane, "BQ 查询编码超过 48 字");
  Bq2QueryCode q;
  // Only `words` words per plane are copied; the rest of the block keeps its zeros.
  std::copy_n(pos, words, q.pos());
  std::copy_n(strong, words, q.strong());
  return q;
}

Bq2Store Bq2Store::from_raw(const std::vector<std::uint64_t>& pos, const std::vector<std::uint64_t>& strong,
                            std::uint64_t words_per_plane) {
  DAZEVIZER_INVARIANT(pos.size() == strong.size(), "pos/strong 长度必须一致");
  Bq2Store store;
  store.words_per_plane_ = words_per_plane;
  // Integer division drops a trailing partial code: 13 words at 6 per plane give count 2.
  store.count_ = words_per_plane == 0 ? 0 : pos.size() / words_per_plane;
  const std::size_t w = static_cast<std::size_t>(words_per_plane);
  store.words_.resize(2 * store.count_ * w);
  for (std::size_t i = 0; i < store.count_; ++i) {
    // With w = 6, code 1's pos plane lands at words 12..17 and its strong plane at 18..23.
    std::copy_n(pos.data() + i * w, w, store.words_.data() + 2 * i * w);
    std::copy_n(strong.data() + i * w, w, store.words_.data() + (2 * i + 1) * w);
  }
  return store;
}

void Bq2Store::reserve(std::size_t codes) { words_.reserve(2 * codes * words_per_plane_); }

void Bq2Store::push_from_vector(std::span<const float> v) {
  const std::size_t at = words_.size();
  // Growing the vector can move its words, so pointers taken from pos_ptr or strong_ptr before a
  // push may no longer be valid.
  words_.resize(at + 2 * words_per_plane_);
  bq_encode(v, words_.data() + at, words_.data() + at + words_per_plane_, words_per_plane_);
  ++count_;
}

std::span<const std::uint64_t> Bq2Store::pos_code(std::uint64_t i) const {
  DAZEVIZER_INVARIANT(i < count_, "BQ 编码下标越界");
  return {pos_ptr(static_cast<std::uint32_t>(i)), static_cast<std::size_t>(words_per_plane_)};
}

std::span<const std::uint64_t> Bq2Store::strong_code(std::uint64_t i) const {
  DAZEVIZER_INVARIANT(i < count_, "BQ 编码下标越界");
  return {strong_ptr(static_cast<std::uint32_t>(i)), static_cast<std::size_t>(words_per_plane_)};
}

namespace {

using namespace bq_forms;

// The forms of one processor tier; the fixed-width entries are nullptr where the tier has none.
struct TierForms {
  BqDistanceForm raw;
  BqDistanceForm cheap;
  BqBatchDistance raw_batch;
  BqBatchDistance cheap_batch;
  // Fixed forms for dimensions 384 and 768; only the AVX-512 tier fills them.
  BqDistanceForm raw_384;
  BqBatchDistance raw_batch_384;
  BqDistanceForm raw_768;
  BqBatchDistance raw_batch_768;
  BqBatchDistance cheap_batch_768;
  BqStrongCount strong_count;
  // The forms for codes of at most kNarrowWords words per plane; nullptr where the general ones serve.
  BqDistanceForm raw_narrow;
  BqBatchDistance raw_batch_narrow;
  BqBatchDistance cheap_batch_narrow;
};

// Up to two words per plane (128 dimensions), counting word by word with the POPCNT instruction beats
// the 512-bit forms, whose masks and lane sums cost more than the words they count (bench_bq_distance:
// raw 5.5 against 14 ns at 64 dimensions, 9 against 11 at 128; cheap 1.8 and 2.6 against 5.5).
constexpr std::size_t kNarrowWords = 2;

// Indexed by KernelPath.
constexpr TierForms kTiers[] = {
    {&bq2_distance_raw_portable, &cheap_portable, &raw_batch_portable, &cheap_batch_portable, nullptr, nullptr,
     nullptr, nullptr, nullptr, &strong_count_portable, nullptr, nullptr, nullptr},
    {&bq2_distance_raw_avx2, &cheap_popcnt, &raw_batch_avx2, &cheap_batch_popcnt, nullptr, nullptr, nullptr, nullptr,
     nullptr, &strong_count_popcnt, nullptr, nullptr, nullptr},
    // Every processor with AVX-512F has AVX2 and POPCNT, so its narrow forms are the AVX2 tier's.
    {&bq2_distance_raw_avx512, &bq2_distance_cheap_avx512, &raw_batch_avx512, &cheap_batch_avx512, &raw_avx512_384,
     &raw_batch_avx512_384, &raw_avx512_768, &raw_batch_avx512_768, &cheap_batch_avx512_768, &strong_count_popcnt,
     &bq2_distance_raw_avx2, &raw_batch_avx2, &cheap_batch_popcnt},
};

BqKernels kernels_from(const TierForms& tier, std::uint64_t dim, bool route_384) noexcept {
  BqKernels k{tier.raw, tier.raw_batch, tier.cheap_batch, tier.strong_count};
  // Later steps override earlier ones: narrow codes, then the 384 forms (keeping the cheap batch
  // chosen so far), then the 768 forms, then the 384 route; strong_count never changes. Example:
  // the AVX-512 tier at dim 100 gets the AVX2 raw forms and the POPCNT cheap batch.
  if (words_for(dim) <= kNarrowWords && tier.raw_narrow != nullptr) {
    k = {tier.raw_narrow, tier.raw_batch_narrow, tier.cheap_batch_narrow, k.strong_count};
  }
  if (dim == 384 && tier.raw_384 != nullptr) k = {tier.raw_384, tier.raw_batch_384, k.cheap_batch, k.strong_count};
  if (dim == 768 && tier.raw_768 != nullptr) {
    k = {tier.raw_768, tier.raw_batch_768, tier.cheap_batch_768, k.strong_count};
  }
  // This applies in any tier, the portable one included.
  if (dim == 384 && route_384) k.cheap_batch = &cheap_batch_popcnt_384;
  return k;
}

// Calls a form after checking that every range holds the words the dimension needs.
std::uint32_t checked(BqDistanceForm form, std::span<const std::uint64_t> pos_a, std::span<const std::uint64_t> strong_a,
                      std::span<const std::uint64_t> pos_b, std::span<const std::uint64_t> strong_b, std::uint64_t dim) {
  const std::size_t words = words_for(dim);
  // A shorter range stops at the invariant before the form reads past its end; longer ones pass.
  for (const auto range : {pos_a, strong_a, pos_b, strong_b}) {
    DAZEVIZER_INVARIANT(range.size() >= words, "BQ 编码长度不足");
  }
  return form(pos_a.data(), strong_a.data(), pos_b.data(), strong_b.data(), dim);
}

}  // namespace

BqKernels bq_kernels(std::uint64_t dim) noexcept {
  // route_384_allowed() is consulted only at dimension 384.
  return kernels_from(kTiers[static_cast<int>(vector::code_path())], dim, dim == 384 && vector::route_384_allowed());
}

std::optional<BqKernels> bq_kernels_of(KernelPath path, std::uint64_t dim, bool route_384) noexcept {
  // Asking for the route needs POPCNT at any dimension, though kernels_from applies it only at
  // 384.
  if (!vector::code_path_supported(path) || (route_384 && !vector::cpu_features().popcnt)) return std::nullopt;
  return kernels_from(kTiers[static_cast<int>(path)], dim, route_384);
}

BqDistanceForm bq_cheap_form_of(KernelPath path) noexcept {
  // The general cheap form, never a narrow or fixed one.
  return vector::code_path_supported(path) ? kTiers[static_cast<int>(path)].cheap : nullptr;
}

std::uint32_t bq2_distance_raw(std::span<const std::uint64_t> pos_a, std::span<const std::uint64_t> strong_a,
                               std::span<const std::uint64_t> pos_b, std::span<const std::uint64_t> strong_b,
                               std::uint64_t dim) {
  // Goes through this process's kernels, so the narrow and fixed-dimension forms apply here.
  return checked(bq_kernels(dim).raw, pos_a, strong_a, pos_b, strong_b, dim);
}

std::uint32_t bq2_distance_cheap(std::span<const std::uint64_t> pos_a, std::span<const std::uint64_t> strong_a,
                                 std::span<const std::uint64_t> pos_b, std::span<const std::uint64_t> strong_b,
                                 std::uint64_t dim) {
  // Always the portable form, whatever the processor's tier.
  return checked(&cheap_portable, pos_a, strong_a, pos_b, strong_b, dim);
}

}  // namespace dazevizer::index
