#include "storage/vec_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "log.hpp"
#include "storage/capacity.hpp"

namespace dazevizer::storage {

// Rows are copied between memory and the file byte for byte, and the file is little-endian.
static_assert(std::endian::native == std::endian::little);
// A mapping length is a std::size_t; any byte count that fits 64 bits can be mapped.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

namespace {

constexpr std::string_view kVecPoolLogTarget = "dazevizer::storage::vec_pool";

// rows * dim * width, or nothing when it does not fit 64 bits.
std::optional<std::uint64_t> checked_bytes(std::uint64_t rows, std::uint64_t dim, std::uint64_t width) {
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(rows, dim, &elements) || __builtin_mul_overflow(elements, width, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

IlvarenError size_mismatch(std::uint64_t size, std::uint64_t need) {
  return IlvarenError::corrupted_file(
      fmt::format("向量文件大小不匹配 (Vec file size mismatch): 文件 {} 字节, 预期最少 {} 字节", size, need));
}

struct MappedPrefix {
  fs::Mapping mapping;  // empty for a prefix of 0 bytes
  bool file_has_tail = false;
  std::optional<FileIdentity> file;
};

// The first `bytes` bytes of the file, mapped privately with sequential advice. CorruptedFile when the
// file is shorter.
Result<MappedPrefix> map_prefix(fs::FileSystem& fs, const std::string& path, std::uint64_t bytes) {
  DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::Read));
  DAZEVIZER_TRY(auto size, file.size());
  if (size < bytes) return fail(size_mismatch(size, bytes));
  if (bytes == 0) return MappedPrefix{};
  DAZEVIZER_TRY(auto mapping, file.map(bytes, fs::MapMode::PrivateCopyOnWrite));
  mapping.advise(fs::Advice::Sequential);
  return MappedPrefix{std::move(mapping), size > bytes, identify(file)};
}

Result<void> write_if_any(fs::File& file, std::uint64_t offset, std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  return file.write_at(offset, bytes);
}

}  // namespace

template <class T>
VecPool<T>::VecPool(std::uint64_t dim) : dim_(dim) {}

template <class T>
Result<VecPool<T>> VecPool<T>::open_mapped(fs::FileSystem& fs, const std::string& path, std::uint64_t dim,
                                           std::uint64_t rows) {
  VecPool pool(dim);
  pool.vec_path_ = path;
  if (rows == 0) return pool;
  // Whether a missing vector file is acceptable is the loader's decision, not the pool's.
  DAZEVIZER_TRY(auto stat, fs::stat_if_present(fs, path));
  if (!stat) return pool;
  const auto need = checked_bytes(rows, dim, sizeof(T));
  if (!need) {
    return fail(IlvarenError::corrupted_file(
        fmt::format("向量文件大小计算溢出 (Vec file size overflow): {} 个向量 × {} 维", rows, dim)));
  }
  auto prefix = map_prefix(fs, path, *need);
  if (!prefix) return fail(fs::cannot_read(std::move(prefix.error()), path));
  if (*need == 0) return pool;
  pool.mapping_ = std::move(prefix->mapping);
  pool.base_count_ = rows;
  pool.file_has_tail_ = prefix->file_has_tail;
  pool.vector_file_ = prefix->file;
  return pool;
}

template <class T>
std::span<const T> VecPool<T>::mapped_rows() const {
  DAZEVIZER_INVARIANT(reinterpret_cast<std::uintptr_t>(mapping_.data()) % alignof(T) == 0,
                      "mmap 对齐异常，这不应该发生在正常的 OS 页映射中");
  return {reinterpret_cast<const T*>(mapping_.data()), mapped_elements()};
}

template <class T>
std::optional<std::span<const T>> VecPool<T>::get(std::uint64_t slot) const {
  if (slot >= base_count_) {
    const std::uint64_t index = slot - base_count_;
    if (index >= delta_rows()) return std::nullopt;
    return std::span<const T>(delta_).subspan(index * dim_, dim_);
  }
  // Invariant: base_count is 0 whenever there is no mapping.
  return mapped_rows().subspan(slot * dim_, dim_);
}

template <class T>
void VecPool<T>::push(std::span<const T> row) {
  DAZEVIZER_INVARIANT(row.size() == dim_, "a pool row has dim elements");
  delta_.insert(delta_.end(), row.begin(), row.end());
  cache_valid_ = false;
}

template <class T>
Result<void> VecPool<T>::push_zero_rows(std::uint64_t rows) {
  DAZEVIZER_INVARIANT(delta_.empty(), "zero rows start an empty delta");
  std::uint64_t elements = 0;
  if (__builtin_mul_overflow(rows, dim_, &elements) || elements > Rows().max_size()) {
    return fail(IlvarenError::capacity_allocation_failed("向量容量计算溢出"));
  }
  // Resized in fresh storage, which the allocator hands out zeroed, so no element is written.
  Rows zeros;
  try {
    zeros.resize(static_cast<typename Rows::size_type>(elements));
  } catch (const std::bad_alloc&) {
    return fail(IlvarenError::capacity_allocation_failed(
        fmt::format("向量增量层预留失败: {}", kAllocatorFailedReason)));
  }
  delta_ = std::move(zeros);
  cache_valid_ = false;
  return {};
}

template <class T>
std::span<std::byte> VecPool<T>::row_for_write(std::uint64_t slot) {
  std::span<std::byte> bytes;
  if (slot < base_count_) {
    bytes = {mapping_.data() + slot * dim_ * sizeof(T), dim_ * sizeof(T)};
    mapped_dirty_ = true;
  } else {
    const std::uint64_t index = slot - base_count_;
    DAZEVIZER_INVARIANT(index < delta_rows(), "a written slot lies within the pool");
    bytes = std::as_writable_bytes(std::span(delta_).subspan(index * dim_, dim_));
  }
  cache_valid_ = false;
  return bytes;
}

template <class T>
void VecPool<T>::update(std::uint64_t slot, std::span<const T> row) {
  DAZEVIZER_INVARIANT(row.size() == dim_, "a pool row has dim elements");
  const std::span<std::byte> target = row_for_write(slot);
  std::memcpy(target.data(), row.data(), target.size());
}

template <class T>
void VecPool<T>::zero_slot(std::uint64_t slot) {
  // The zero of every element type (+0.0 for the float types) is all zero bits.
  const std::span<std::byte> target = row_for_write(slot);
  std::memset(target.data(), 0, target.size());
}

template <class T>
void VecPool<T>::rebuild_merged_cache() {
  const std::span<const T> mapped = mapped_rows();
  merged_cache_.clear();
  merged_cache_.reserve(mapped.size() + delta_.size());
  merged_cache_.insert(merged_cache_.end(), mapped.begin(), mapped.end());
  merged_cache_.insert(merged_cache_.end(), delta_.begin(), delta_.end());
  cache_valid_ = true;
}

template <class T>
std::span<const T> VecPool<T>::flat_vectors() const {
  if (has_mapping() && base_count_ > 0) {
    DAZEVIZER_INVARIANT(cache_valid_, "the merged cache is rebuilt before a scan reads it");
    return merged_cache_;
  }
  return delta_;
}

template <class T>
Result<void> VecPool<T>::try_reserve_nodes(std::uint64_t n) {
  if (n == 0) return {};
  std::uint64_t extra = 0;
  if (__builtin_mul_overflow(n, dim_, &extra)) {
    return fail(IlvarenError::capacity_allocation_failed("向量容量计算溢出"));
  }
  if (const auto reason = try_grow_vector(delta_, extra)) {
    return fail(IlvarenError::capacity_allocation_failed(fmt::format("向量增量层预留失败: {}", *reason)));
  }
  return {};
}

template <class T>
std::uint64_t VecPool<T>::spare_rows() const {
  DAZEVIZER_INVARIANT(dim_ != 0, "the pool's dimension is at least 1");
  return (delta_.capacity() - delta_.size()) / dim_;
}

template <class T>
bool VecPool<T>::advise_dontneed() {
  if (!has_mapping() || mapped_dirty_) return false;
  mapping_.advise(fs::Advice::DontNeed);
  log::debug(kVecPoolLogTarget, "[VecPool] madvise(DONTNEED)：释放 {} MB 冷页 (releasing cold pages)",
             mapping_.size() / 1048576);
  return true;
}

template <class T>
void VecPool<T>::release_delta() {
  Rows().swap(delta_);
}

template <class T>
Result<std::uint64_t> VecPool<T>::flush(fs::FileSystem& fs, const std::string& vec_path, const Placement& placement) {
  const std::uint64_t rows = slot_count();
  if (rows == 0) {
    mapping_ = fs::Mapping();
    vector_file_.reset();
    base_count_ = 0;
    file_has_tail_ = false;
    // Usually there is no file to delete. One that came back after a power cut would not match the
    // marker's recorded size of 0 and would refuse read-only opens.
    DAZEVIZER_TRY_VOID(fs::remove_durably(fs, std::span(&vec_path, 1)));
    release_delta();
    cache_valid_ = false;
    mapped_dirty_ = false;
    return 0;
  }
  // Appending needs the very file the mapping came from, still matching it and still at its name.
  bool append = has_mapping() && !mapped_dirty_ && vec_path_ == vec_path;
  if (append) {
    DAZEVIZER_TRY(auto holds, what_name_holds(fs, vec_path, vector_file_));
    append = holds == NameHolds::HeldFile;
  }
  if (!append) {
    DAZEVIZER_TRY_VOID(flush_rewrite(fs, vec_path, placement));
  } else if (!delta_.empty() || file_has_tail_) {
    // The file is opened by name again, so it may have gone (or become a link that leads nowhere).
    auto appended = flush_append(fs, vec_path);
    if (!appended) return fail(fs::cannot_write(std::move(appended.error()), vec_path));
  }
  return rows;
}

template <class T>
Result<void> VecPool<T>::write_rows(fs::File& file, bool with_mapped) const {
  if (with_mapped) {
    DAZEVIZER_TRY_VOID(write_if_any(file, 0, mapping_.bytes()));
  }
  DAZEVIZER_TRY_VOID(write_if_any(file, mapping_.size(), std::as_bytes(std::span(delta_))));
  return file.sync();
}

template <class T>
Result<void> VecPool<T>::flush_rewrite(fs::FileSystem& fs, const std::string& vec_path, const Placement& placement) {
  const std::uint64_t rows = slot_count();
  const std::string temp = vec_path + ".tmp";
  DAZEVIZER_TRY(auto out, fs::create_exclusive(fs, temp));
  DAZEVIZER_TRY_VOID(write_rows(out, /*with_mapped=*/true));
  // Known by the descriptor it was written through, asked before the move: a file renamed over the new
  // one at any moment after it is never taken for the rows.
  const auto written = identify(out);
  DAZEVIZER_TRY_VOID(out.close());
  // Copied before the move, so that recording the file after it allocates nothing.
  std::string placed_path = vec_path;
  // The old mapping stays until the new one is in place, so a failure from here on loses no row.
  DAZEVIZER_TRY_VOID(move_into_place(fs, temp, vec_path, placement));
  // Known as the pool's own the moment the name holds it, before anything that can fail or throw: a
  // failed directory sync leaves the file at its name all the same.
  vector_file_ = written;
  vec_path_ = std::move(placed_path);
  DAZEVIZER_TRY_VOID(fs::sync_dir_named(fs, fs::parent_dir(vec_path)));
  // Opened by name once the written descriptor is closed: the rewrite needs one descriptor at a time.
  DAZEVIZER_TRY(auto in, fs.open(vec_path, fs::OpenMode::Read));
  if (written && identify(in) != written) return fail(name_lost(vec_path));
  if (auto mapped = remap(in, rows, vec_path); !mapped) return fail(fs::cannot_read(std::move(mapped.error()), vec_path));
  log::debug(kVecPoolLogTarget, "[VecPool] 全量重写：{} 个向量 ([VecPool] full rewrite: {} vectors)", rows, rows);
  return {};
}

template <class T>
Result<void> VecPool<T>::flush_append(fs::FileSystem& fs, const std::string& vec_path) {
  DAZEVIZER_INVARIANT(has_mapping() && !mapped_dirty_, "an append needs a mapping without changed rows");
  const std::uint64_t added = delta_rows();
  const std::uint64_t rows = slot_count();
  const std::uint64_t base_bytes = mapping_.size();
  DAZEVIZER_TRY(auto file, fs.open(vec_path, fs::OpenMode::ReadWrite));
  if (const auto opened = identify(file); vector_file_ && opened && opened != vector_file_) {
    return fail(name_lost(vec_path));
  }
  DAZEVIZER_TRY(auto size, file.size());
  if (size < base_bytes) return fail(size_mismatch(size, base_bytes));
  // A failed earlier append may have left a tail; the new rows go right after the mapped ones.
  DAZEVIZER_TRY_VOID(file.truncate(base_bytes));
  DAZEVIZER_TRY_VOID(write_rows(file, /*with_mapped=*/false));
  DAZEVIZER_TRY_VOID(remap(file, rows, vec_path));
  log::debug(kVecPoolLogTarget,
             "[VecPool] 追加写入：新增 {} 个向量，累计 {} 个向量 ([VecPool] append completed: {} vectors added, {} "
             "vectors total)",
             added, rows, added, rows);
  return {};
}

template <class T>
Result<void> VecPool<T>::remap(fs::File& file, std::uint64_t rows, const std::string& vec_path) {
  DAZEVIZER_TRY(auto mapping, file.map(rows * dim_ * sizeof(T), fs::MapMode::PrivateCopyOnWrite));
  mapping.advise(fs::Advice::Sequential);
  mapping_ = std::move(mapping);  // only now is the old mapping released
  vector_file_ = identify(file);
  base_count_ = rows;
  file_has_tail_ = false;
  release_delta();
  vec_path_ = vec_path;
  cache_valid_ = false;
  mapped_dirty_ = false;
  return {};
}

template <class T>
void VecPool<T>::absorb_mapping() {
  if (!has_mapping()) return;
  if (!cache_valid_) rebuild_merged_cache();
  delta_ = std::exchange(merged_cache_, {});
  mapping_ = fs::Mapping();
  vector_file_.reset();
  file_has_tail_ = false;
  vec_path_.reset();
  base_count_ = 0;
  cache_valid_ = false;
  mapped_dirty_ = false;
}

template class VecPool<f16>;
template class VecPool<float>;
template class VecPool<std::uint64_t>;

}  // namespace dazevizer::storage
