// VecPool: the vector of every slot of the memory table, one row of `dim` elements per slot.
//
// Slots 0 .. base_count-1 are rows of the vector file, mapped privately copy-on-write: reading them
// costs no heap memory and changing them never touches the file. Slots from base_count on live in an
// in-memory delta, row after row. A merged copy of all rows serves scans that want one array.
// The vector file has no header: row i is slot i, little-endian, rows in slot order.
//
// Thread-safety: none of its own; the memory table's reader-writer lock guards the pool. The const
// operations (get, flat_vectors, the figures) may run concurrently; all others need exclusive access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "storage/fs/fs.hpp"
#include "storage/held_names.hpp"
#include "storage/zero_page_allocator.hpp"
#include "vector/f16.hpp"

namespace dazevizer::storage {

// T is one of f16, float, std::uint64_t.
template <class T>
class VecPool {
 public:
  // An empty pool: no file, no mapping, no rows.
  explicit VecPool(std::uint64_t dim);

  // Maps the first `rows` rows of the vector file at `path`. A missing file (fs::is_absent), or
  // rows = 0, gives a pool without mapping (no error). Errors: CorruptedFile when the file is shorter
  // than the rows or their byte size overflows; Io naming the file when looking at, opening, sizing or
  // mapping it fails.
  static Result<VecPool> open_mapped(fs::FileSystem& fs, const std::string& path, std::uint64_t dim,
                                     std::uint64_t rows);

  std::uint64_t dim() const noexcept { return dim_; }
  // Rows held by the mapping.
  std::uint64_t base_count() const noexcept { return base_count_; }
  // base_count plus the delta's rows.
  std::uint64_t slot_count() const noexcept { return base_count_ + delta_rows(); }
  bool has_mapping() const noexcept { return !mapping_.empty(); }
  // The merged cache equals the current rows.
  bool cache_valid() const noexcept { return cache_valid_; }
  // A mapped row was changed in memory, so the vector file no longer matches the mapping.
  bool mapped_dirty() const noexcept { return mapped_dirty_; }
  // The vector file the current mapping came from, or a rewrite put every row at (kept until
  // absorb_mapping).
  const std::optional<std::string>& vec_path() const noexcept { return vec_path_; }
  // Which file the pool last mapped or wrote at vec_path(), asked of the descriptor it did so through
  // (a rewrite whose mapping then failed put its file there all the same). Nothing where it maps
  // none and wrote none, or where the file system cannot tell.
  std::optional<FileIdentity> vector_file() const noexcept { return vector_file_; }

  // The slot's `dim` elements, or nothing for a slot beyond the last row. Valid until the next change.
  std::optional<std::span<const T>> get(std::uint64_t slot) const;
  // Appends `row` (`dim` elements) as slot slot_count()-1.
  void push(std::span<const T> row);
  // Appends `rows` rows of zeros to a pool without delta rows. Their pages stay the kernel's shared
  // zero page until a row is written, so rows held by no file cost no memory. Errors:
  // CapacityAllocationFailed when rows * dim overflows or the address space runs out.
  Result<void> push_zero_rows(std::uint64_t rows);
  // Overwrites a live slot's row with `row` (`dim` elements); a mapped slot changes only in memory.
  void update(std::uint64_t slot, std::span<const T> row);
  // Sets every element of a live slot's row to zero.
  void zero_slot(std::uint64_t slot);

  // Refills the merged cache with every row (mapped rows first) and marks it valid.
  void rebuild_merged_cache();
  // All slot_count() * dim elements in slot order: the merged cache when rows are mapped (the caller
  // must have made it valid), else the delta itself.
  std::span<const T> flat_vectors() const;

  // Makes room in the delta for n more rows. Errors: CapacityAllocationFailed when n * dim overflows
  // or the delta cannot grow.
  Result<void> try_reserve_nodes(std::uint64_t n);
  // Whole rows the delta can take without growing.
  std::uint64_t spare_rows() const;

  // Heap figures for the memory estimates, in elements of T (mapped rows are not on the heap).
  std::uint64_t delta_length() const noexcept { return delta_.size(); }
  std::uint64_t delta_capacity() const noexcept { return delta_.capacity(); }
  std::uint64_t merged_cache_length() const noexcept { return merged_cache_.size(); }
  std::uint64_t merged_cache_capacity() const noexcept { return merged_cache_.capacity(); }

  // Tells the OS the mapped rows will be read in no particular order (an index build). A hint only.
  void advise_random() const { mapping_.advise(fs::Advice::Random); }
  // Tells the OS the mapped rows are not needed soon. Linux discards the changes of a private mapping
  // on this advice, so it is given only while mapped_dirty() is clear. Returns whether it was given.
  bool advise_dontneed();

  // Brings the vector file at `vec_path` up to date with every row and remaps it: deletes it when the
  // pool has no rows, rewrites it when a mapped row changed, nothing is mapped or the name holds
  // nothing now (the mapped file was removed or moved away), appends the delta otherwise. Returns the
  // rows the file holds. On error (Io, name_lost where another file took the mapped file's name, or
  // CorruptedFile when the file is shorter than the mapped rows) the pool is unchanged and every row
  // stays readable. A rewrite takes the name as `placement` says (move_into_place).
  Result<std::uint64_t> flush(fs::FileSystem& fs, const std::string& vec_path,
                              const Placement& placement = {});
  // Writes every row to `vec_path` + ".tmp", forces it, moves it durably over `vec_path` and maps it,
  // knowing it by the identity its written descriptor gave before the move (name_lost where another
  // file stands at the name by the time it is opened to map). The old mapping is released only once
  // the new one is in place. The move is move_into_place's, as `placement` says.
  Result<void> flush_rewrite(fs::FileSystem& fs, const std::string& vec_path,
                             const Placement& placement = {});
  // Cuts the existing file (never created here) back to base_count rows, writes the delta there
  // (possibly nothing), forces it and maps it. Needs a mapping without changed rows; name_lost where the
  // name leads to another file than the mapped one.
  Result<void> flush_append(fs::FileSystem& fs, const std::string& vec_path);
  // Copies every mapped row into the delta and gives up the mapping for good (single-file saving).
  void absorb_mapping();

 private:
  std::uint64_t delta_rows() const noexcept { return dim_ == 0 ? 0 : delta_.size() / dim_; }
  std::uint64_t mapped_elements() const noexcept { return base_count_ * dim_; }
  // The mapped rows as elements of T.
  std::span<const T> mapped_rows() const;
  // The bytes of a live slot's row, about to be overwritten: the cache goes stale, a mapped row dirty.
  std::span<std::byte> row_for_write(std::uint64_t slot);
  // Writes the rows to `file` from offset 0, the mapped ones only when `with_mapped`.
  Result<void> write_rows(fs::File& file, bool with_mapped) const;
  // Maps `rows` rows of `file` and makes that the pool's only storage besides an empty delta.
  Result<void> remap(fs::File& file, std::uint64_t rows, const std::string& vec_path);
  void release_delta();

  std::optional<std::string> vec_path_;
  fs::Mapping mapping_;
  using Rows = std::vector<T, ZeroPageAllocator<T>>;
  Rows delta_;
  Rows merged_cache_;
  std::uint64_t dim_;
  std::uint64_t base_count_ = 0;
  bool cache_valid_ = false;
  bool mapped_dirty_ = false;
  // The mapped file holds bytes past the mapped rows (rows of a flush cut short): the next flush
  // cuts them off even when it has no row to add.
  bool file_has_tail_ = false;
  std::optional<FileIdentity> vector_file_;  // what vector_file() tells
};

extern template class VecPool<f16>;
extern template class VecPool<float>;
extern template class VecPool<std::uint64_t>;

}  // namespace dazevizer::storage
