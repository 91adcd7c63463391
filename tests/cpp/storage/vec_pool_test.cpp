// VecPool: mapped and delta rows, the merged cache, reservations, and flushes of the vector file that
// keep every row reachable when a call fails or the power goes.
#include "storage/vec_pool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "log.hpp"
#include "storage/fs/fault.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage {
namespace {

using fs::FaultFs;

// The vector file lies in the directory "db"; the fault sweep creates that directory itself when
// it starts with no file mapped.
constexpr char kPath[] = "db/data.vec";

template <class T>
using Rows = std::vector<std::vector<T>>;

// For f16 the value becomes the raw bit pattern, cut to its low 16 bits, not a converted number,
// so each value stays distinct with no rounding; other element types convert numerically.
template <class T>
T element(std::uint64_t v) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_bits(static_cast<std::uint16_t>(v));
  } else {
    return static_cast<T>(v);
  }
}

// A row whose elements tell the seed and the position apart.
template <class T>
std::vector<T> make_row(std::uint64_t seed, std::uint64_t dim) {
  std::vector<T> row;
  // Element j of row seed is seed*16 + j + 1, e.g. seed 2 with dim 4 gives 33, 34, 35, 36. The + 1
  // keeps every element nonzero, so no row equals a zeroed one, and rows of different seeds differ
  // while dim is at most 16.
  for (std::uint64_t j = 0; j < dim; ++j) row.push_back(element<T>(seed * 16 + j + 1));
  return row;
}

template <class T>
Rows<T> make_rows(std::uint64_t count, std::uint64_t dim, std::uint64_t first_seed = 0) {
  Rows<T> rows;
  for (std::uint64_t i = 0; i < count; ++i) rows.push_back(make_row<T>(first_seed + i, dim));
  return rows;
}

// The vector file holding `rows`: no header, rows in slot order.
template <class T>
std::string file_of(const Rows<T>& rows) {
  // Bytes are copied in the machine's own layout, the same layout the pool maps.
  std::string bytes;
  for (const auto& row : rows) bytes.append(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(T));
  return bytes;
}

// Every row the pool answers for, in slot order.
template <class T>
Rows<T> rows_of(const VecPool<T>& pool) {
  Rows<T> rows;
  // Stops at the first slot the pool cannot answer, after recording a failure, so the shorter
  // result also fails any comparison with the expected rows.
  for (std::uint64_t slot = 0; slot < pool.slot_count(); ++slot) {
    auto row = pool.get(slot);
    if (!row) {
      ADD_FAILURE() << "slot " << slot << " unreadable";
      break;
    }
    rows.emplace_back(row->begin(), row->end());
  }
  return rows;
}

template <class T>
std::vector<T> flat(const Rows<T>& rows) {
  // Concatenates the rows in slot order, the layout flat_vectors is compared with.
  std::vector<T> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

template <class T>
VecPool<T> must_open(fs::FileSystem& fs, const std::string& path, std::uint64_t dim, std::uint64_t rows) {
  // On failure an empty pool of the same dimension is returned, so the test records the error and
  // runs on without dereferencing an empty result.
  auto pool = VecPool<T>::open_mapped(fs, path, dim, rows);
  if (!pool) {
    ADD_FAILURE() << pool.error().display();
    return VecPool<T>(dim);
  }
  return std::move(*pool);
}

// A pool mapped over a durable vector file of `rows`.
template <class T>
VecPool<T> mapped_pool(FaultFs& fs, const Rows<T>& rows, std::uint64_t dim) {
  fs.set_file_bytes(kPath, file_of(rows));
  return must_open<T>(fs, kPath, dim, rows.size());
}

template <class T>
class VecPoolTypedTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<f16, float, std::uint64_t>;
// Every typed test below runs three times, once for f16, float and std::uint64_t elements.
TYPED_TEST_SUITE(VecPoolTypedTest, ElementTypes);

TYPED_TEST(VecPoolTypedTest, MappedRowsComeFirstThenDeltaRows) {
  using T = TypeParam;
  FaultFs fs;
  Rows<T> rows = make_rows<T>(12, 4);
  fs.set_file_bytes(kPath, file_of(rows));
  // A longer file is accepted; only the rows asked for are mapped.
  VecPool<T> pool = must_open<T>(fs, kPath, 4, 10);
  // The expected rows are cut to the 10 mapped ones, so rows 10 and 11 of the file are not
  // expected from the pool.
  rows.resize(10);
  EXPECT_EQ(pool.base_count(), 10u);
  EXPECT_EQ(pool.slot_count(), 10u);
  EXPECT_FALSE(pool.get(10).has_value());

  rows.push_back(make_row<T>(99, 4));
  // The pushed row goes to the delta and takes slot 10, directly after the mapped rows.
  pool.push(rows.back());
  EXPECT_EQ(pool.slot_count(), 11u);
  EXPECT_EQ(rows_of(pool), rows);
  EXPECT_FALSE(pool.get(11).has_value());
  // The largest slot number is refused as well, so a lookup never wraps around to a valid slot.
  EXPECT_FALSE(pool.get(~std::uint64_t{0}).has_value());
}

// Pages of [data, data + bytes) the kernel holds in memory.
std::size_t resident_pages(const void* data, std::size_t bytes) {
  // begin is rounded down to a page boundary while end is not rounded, and the count of pages
  // rounds up: with 4096-byte pages, data at 4100 and 10 bytes give begin 4096, end 4110 and one
  // page. mincore sets bit 0 of each entry for a page held in memory.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + bytes;
  std::vector<unsigned char> in_core((end - begin + page - 1) / page);
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(begin), end - begin, in_core.data()), 0);
  std::size_t resident = 0;
  for (unsigned char c : in_core) resident += c & 1;
  return resident;
}

// Rows no file holds (a torn repair's) must cost no memory until written: 64 MiB of them here.
TYPED_TEST(VecPoolTypedTest, ZeroRowsStayUntouchedPagesUntilWritten) {
  using T = TypeParam;
  constexpr std::uint64_t kDim = 64;
  // 64 MiB of rows: 64 elements of 4 bytes give 262144 rows for float, 524288 for f16 and 131072
  // for std::uint64_t.
  const std::uint64_t rows = (std::uint64_t{64} << 20) / (kDim * sizeof(T));
  VecPool<T> pool(kDim);
  ASSERT_TRUE(pool.push_zero_rows(rows).has_value());
  ASSERT_EQ(pool.slot_count(), rows);
  const std::span<const T> all = pool.flat_vectors();
  ASSERT_EQ(all.size(), rows * kDim);
  // No page of the zero rows may be resident right after the push, so reserving these rows must
  // not write to their memory.
  EXPECT_EQ(resident_pages(all.data(), all.size_bytes()), 0u);

  const std::vector<T> row = make_row<T>(7, kDim);
  pool.update(rows / 2, row);
  // One written row makes its page real (a whole huge page where the kernel uses them).
  const std::size_t huge_page = (std::size_t{2} << 20) / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_LE(resident_pages(all.data(), all.size_bytes()), huge_page + 1);
  const std::vector<T> zeros(kDim, T{});
  // Slots at both ends and on each side of the written row must still read as zeros; the write
  // touched only its own row.
  for (std::uint64_t slot : {std::uint64_t{0}, rows / 2 - 1, rows / 2 + 1, rows - 1}) {
    const auto got = pool.get(slot);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::ranges::equal(*got, zeros)) << slot;
  }
  EXPECT_TRUE(std::ranges::equal(*pool.get(rows / 2), row));
  // A push after the zero rows still appends, landing at slot rows, just past the last zero row.
  pool.push(row);
  EXPECT_EQ(pool.slot_count(), rows + 1);
  EXPECT_TRUE(std::ranges::equal(*pool.get(rows), row));
}

TEST(VecPoolTest, ZeroRowsReportWhatCannotBeHeld) {
  VecPool<float> pool(4);
  // 2^62 rows of 4 elements are 2^64 elements, which overflows 64 bits, so the request fails while
  // computing the size, before any allocation.
  auto overflow = pool.push_zero_rows(std::uint64_t{1} << 62);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::CapacityAllocationFailed);
  EXPECT_EQ(overflow.error().text(), "向量容量计算溢出");
#if !defined(__SANITIZE_ADDRESS__)
  // 2^58 rows of 4 floats are 2^62 bytes: the size computes without overflow, but the allocator
  // refuses it. This case is compiled only without AddressSanitizer.
  auto refused = pool.push_zero_rows(std::uint64_t{1} << 58);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "向量增量层预留失败: memory allocation failed because the memory allocator returned an error");
#endif
  // Neither failed request adds a row, so a failure leaves the pool as it was.
  EXPECT_EQ(pool.slot_count(), 0u);
}

TYPED_TEST(VecPoolTypedTest, UpdateAndZeroChangeMemoryOnlyUntilTheFlushRewrites) {
  using T = TypeParam;
  struct Case {
    const char* name;
    std::function<void(VecPool<T>&, Rows<T>&)> change;
  };
  const Case cases[] = {
      {"update a mapped row",
       [](VecPool<T>& pool, Rows<T>& rows) {
         rows[3] = make_row<T>(50, 4);
         pool.update(3, rows[3]);
       }},
      {"zero a mapped row",
       [](VecPool<T>& pool, Rows<T>& rows) {
         rows[0] = std::vector<T>(4, T{});
         pool.zero_slot(0);
       }},
      {"update and zero delta rows next to a changed mapped row",
       [](VecPool<T>& pool, Rows<T>& rows) {
         rows[9] = make_row<T>(51, 4);
         pool.update(9, rows[9]);
         rows[10] = std::vector<T>(4, T{});
         pool.zero_slot(10);
       }},
  };
  // Each case starts from 10 mapped rows plus one delta row in slot 10, so a change lands either
  // in the mapping (slots 0 to 9) or in the delta (slot 10).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    Rows<T> rows = make_rows<T>(10, 4);
    VecPool<T> pool = mapped_pool(fs, rows, 4);
    const std::string on_disk = file_of(rows);
    rows.push_back(make_row<T>(10, 4));
    pool.push(rows.back());

    c.change(pool, rows);
    // The change is held in memory only: mapped_dirty is set and the pool answers the new rows,
    // while the file keeps its old bytes until a flush.
    EXPECT_TRUE(pool.mapped_dirty());
    EXPECT_EQ(rows_of(pool), rows);
    EXPECT_EQ(fs.file_bytes(kPath), on_disk);

    auto flushed = pool.flush(fs, kPath);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
    // The flush reports the rows written: 10 mapped plus 1 delta gives 11.
    EXPECT_EQ(*flushed, 11u);
    EXPECT_EQ(fs.file_bytes(kPath), file_of(rows));
    // A changed mapped row makes the flush rewrite the whole file through the name with ".tmp"
    // appended, and nothing may stay at that name.
    EXPECT_FALSE(fs.exists(std::string(kPath) + ".tmp"));
    // After the rewrite all 11 rows come from the new mapping, the delta is empty, and the merged
    // cache is marked stale.
    EXPECT_EQ(pool.base_count(), 11u);
    EXPECT_EQ(pool.delta_length(), 0u);
    EXPECT_FALSE(pool.mapped_dirty());
    EXPECT_FALSE(pool.cache_valid());
    EXPECT_EQ(rows_of(pool), rows);
  }
}

TYPED_TEST(VecPoolTypedTest, MergedCacheHoldsMappedRowsThenDeltaUntilTheNextChange) {
  using T = TypeParam;
  FaultFs fs;
  Rows<T> rows = make_rows<T>(2, 3);
  VecPool<T> pool = mapped_pool(fs, rows, 3);
  rows.push_back(make_row<T>(7, 3));
  pool.push(rows.back());
  // The merged cache is one contiguous copy: the 2 mapped rows, then the delta row, i.e. 3 rows of
  // 3 elements, 9 in all.
  pool.rebuild_merged_cache();
  EXPECT_TRUE(pool.cache_valid());
  const auto merged = pool.flat_vectors();
  EXPECT_EQ(std::vector<T>(merged.begin(), merged.end()), flat(rows));
  EXPECT_EQ(pool.merged_cache_length(), 9u);

  const std::function<void(VecPool<T>&)> changes[] = {
      [](VecPool<T>& p) { p.push(make_row<T>(8, 3)); },
      [](VecPool<T>& p) { p.update(1, make_row<T>(9, 3)); },
      [](VecPool<T>& p) { p.zero_slot(2); },
  };
  for (const auto& change : changes) {
    // The cache is rebuilt before each change, so each change by itself is shown to mark it stale.
    pool.rebuild_merged_cache();
    change(pool);
    EXPECT_FALSE(pool.cache_valid());
  }
}

TYPED_TEST(VecPoolTypedTest, WithoutMappingTheDeltaIsTheFlatArray) {
  using T = TypeParam;
  // With no file mapped every row sits in the delta, and flat_vectors returns the delta itself; no
  // merged cache is built, so its length stays 0.
  VecPool<T> pool(2);
  const Rows<T> rows = make_rows<T>(3, 2);
  for (const auto& row : rows) pool.push(row);
  const auto all = pool.flat_vectors();
  EXPECT_EQ(std::vector<T>(all.begin(), all.end()), flat(rows));
  EXPECT_EQ(pool.merged_cache_length(), 0u);
  pool.zero_slot(1);
  const auto zeroed = pool.get(1);
  ASSERT_TRUE(zeroed.has_value());
  EXPECT_EQ(std::vector<T>(zeroed->begin(), zeroed->end()), std::vector<T>(2, T{}));
}

TEST(VecPoolTest, OpenMappedCases) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::uint64_t rows;
    std::uint64_t want_base_count;
    std::optional<std::string> want_error;
  };
  // Three rows of four floats are 48 bytes.
  const std::string three_rows = file_of(make_rows<float>(3, 4));
  // The shorter file needs 4 rows of 4 floats, i.e. 64 bytes, against the 48 present; in the
  // overflow case 2^62 rows times 4 elements times 4 bytes no longer fits in 64 bits.
  const Case cases[] = {
      {"no rows: the file is left alone", three_rows, 0, 0, std::nullopt},
      {"missing file: no mapping, no error", std::nullopt, 3, 0, std::nullopt},
      {"exact size", three_rows, 3, 3, std::nullopt},
      {"longer file maps the first rows", three_rows, 2, 2, std::nullopt},
      {"shorter file", three_rows, 4, 0,
       "文件损坏 (Corrupted file): 向量文件大小不匹配 (Vec file size mismatch): 文件 48 字节, 预期最少 64 字节"},
      {"row bytes overflow", three_rows, std::uint64_t{1} << 62, 0,
       "文件损坏 (Corrupted file): 向量文件大小计算溢出 (Vec file size overflow): 4611686018427387904 个向量 × 4 维"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    if (c.file) fs.set_file_bytes(kPath, *c.file);
    const std::uint64_t calls_before = fs.call_count();
    auto pool = VecPool<float>::open_mapped(fs, kPath, 4, c.rows);
    if (c.want_error) {
      ASSERT_FALSE(pool.has_value());
      EXPECT_EQ(pool.error().display(), *c.want_error);
      continue;
    }
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    EXPECT_EQ(pool->base_count(), c.want_base_count);
    // A mapping exists only when at least one row is mapped: asking for zero rows and a missing
    // file both leave none.
    EXPECT_EQ(pool->has_mapping(), c.want_base_count > 0);
    // The path is recorded even when nothing was mapped, so a later flush knows where to write.
    EXPECT_EQ(pool->vec_path(), std::optional<std::string>(kPath));
    // Asking for zero rows makes no call at all, not even a look at whether the file exists.
    if (c.rows == 0) {
      EXPECT_EQ(fs.call_count(), calls_before);
    }
    // Each handle opened while mapping is closed again, on success as well.
    EXPECT_EQ(fs.open_handle_count(), 0u);
  }
}

// A file that cannot be looked at is no missing file: stat, open, size and map failures are Io
// errors naming it.
TEST(VecPoolTest, OpenMappedReportsIoFailures) {
  // Each of the first four calls fails once in turn; each failure must come back as EIO with the
  // path in its text, not be taken for a missing file, which gives no error.
  for (std::uint64_t k = 1; k <= 4; ++k) {
    FaultFs fs;
    fs.set_file_bytes(kPath, file_of(make_rows<float>(2, 2)));
    fs.fail_call(k);
    auto pool = VecPool<float>::open_mapped(fs, kPath, 2, 2);
    ASSERT_FALSE(pool.has_value()) << k;
    EXPECT_EQ(pool.error().kind(), ErrorKind::Io);
    EXPECT_EQ(pool.error().os_errno(), EIO);
    EXPECT_NE(pool.error().text().find(kPath), std::string::npos) << pool.error().text();
  }
}

TEST(VecPoolTest, FlushChoosesWhatToWrite) {
  FaultFs fs;
  Rows<float> rows = make_rows<float>(3, 2);
  VecPool<float> pool = mapped_pool(fs, rows, 2);

  // Nothing changed: one look at the name, which still holds the mapped file, and nothing written.
  const std::uint64_t before = fs.call_count();
  // The unchanged pool returns its 3 rows with exactly one call, and writes nothing.
  ASSERT_EQ(pool.flush(fs, kPath), 3u);
  EXPECT_EQ(fs.call_count(), before + 1);

  // Only new rows: they are appended; the file is never rewritten through the temporary name.
  rows.push_back(make_row<float>(3, 2));
  pool.push(rows.back());
  // A leftover temporary is planted durably; finding its bytes unchanged after the flush shows the
  // append never touched the temporary name.
  fs.set_file_bytes(std::string(kPath) + ".tmp", "left over", /*durable=*/true);
  ASSERT_EQ(pool.flush(fs, kPath), 4u);
  EXPECT_EQ(fs.file_bytes(kPath), file_of(rows));
  EXPECT_EQ(fs.file_bytes(std::string(kPath) + ".tmp"), "left over");
  EXPECT_EQ(rows_of(pool), rows);

  // No rows left: the file goes.
  VecPool<float> empty(2);
  ASSERT_EQ(empty.flush(fs, kPath), 0u);
  EXPECT_FALSE(fs.exists(kPath));
  ASSERT_EQ(empty.flush(fs, kPath), 0u);  // and a missing file is no error
}

TEST(VecPoolTest, FlushToAnotherFileRewritesThere) {
  FaultFs fs;
  Rows<float> rows = make_rows<float>(3, 2);
  VecPool<float> pool = mapped_pool(fs, rows, 2);
  rows.push_back(make_row<float>(3, 2));
  pool.push(rows.back());
  // The foreign file is longer than the pool's rows, so only a full rewrite that replaces it
  // yields the expected bytes; flushing to another path also moves vec_path to that path.
  fs.set_file_bytes("copy/data.vec", "foreign bytes longer than nothing");
  ASSERT_EQ(pool.flush(fs, "copy/data.vec"), 4u);
  EXPECT_EQ(fs.file_bytes("copy/data.vec"), file_of(rows));
  EXPECT_EQ(pool.vec_path(), std::optional<std::string>("copy/data.vec"));
}

TEST(VecPoolTest, AppendRefusesAFileThatLostRows) {
  struct Case {
    const char* name;
    std::function<void(FaultFs&)> damage;
    ErrorKind want;
  };
  // A file cut to one row holds fewer rows than are mapped, so CorruptedFile. A file of the same
  // three rows renamed over the name is refused with Io, so the check before appending goes beyond
  // the file's size.
  const Case cases[] = {
      {"file cut short", [](FaultFs& fs) { fs.set_file_bytes(kPath, file_of(make_rows<float>(1, 2))); },
       ErrorKind::CorruptedFile},
      {"another file renamed over it",
       [](FaultFs& fs) {
         fs.set_file_bytes(std::string(kPath) + ".other", file_of(make_rows<float>(3, 2)));
         ASSERT_TRUE(fs.rename(std::string(kPath) + ".other", kPath).has_value());
       },
       ErrorKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    Rows<float> rows = make_rows<float>(3, 2);
    VecPool<float> pool = mapped_pool(fs, rows, 2);
    rows.push_back(make_row<float>(3, 2));
    pool.push(rows.back());
    c.damage(fs);
    const auto damaged = fs.file_bytes(kPath);
    auto flushed = pool.flush(fs, kPath);
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().kind(), c.want) << flushed.error().display();
    // The refused flush writes nothing: the damaged bytes stay as they were, and the pool still
    // answers every row, the pushed one included.
    EXPECT_EQ(fs.file_bytes(kPath), damaged);
    EXPECT_EQ(rows_of(pool), rows);
  }
}

// The mapped file removed or moved away: its name holds nothing, so every row is written there afresh.
TEST(VecPoolTest, AFileWhoseNameHoldsNothingIsWrittenAfresh) {
  // Unlike the unchanged flush above, which writes nothing, a pool whose file was removed or
  // renamed away writes all 3 rows at the name, then appends to that new file.
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "removed");
    FaultFs fs;
    Rows<float> rows = make_rows<float>(3, 2);
    VecPool<float> pool = mapped_pool(fs, rows, 2);
    if (moved) {
      ASSERT_TRUE(fs.rename(kPath, std::string(kPath) + ".moved").has_value());
    } else {
      ASSERT_TRUE(fs.unlink(kPath).has_value());
    }
    ASSERT_EQ(pool.flush(fs, kPath), 3u);
    EXPECT_EQ(fs.durable_file_bytes(kPath), file_of(rows));
    rows.push_back(make_row<float>(3, 2));
    pool.push(rows.back());
    ASSERT_EQ(pool.flush(fs, kPath), 4u);
    EXPECT_EQ(fs.durable_file_bytes(kPath), file_of(rows));
    EXPECT_EQ(rows_of(pool), rows);
  }
}

// The scenarios of the fault sweep: a pool state and the rows it must hold.
struct FlushScenario {
  const char* name;
  std::uint64_t file_rows;  // rows of the vector file the pool maps at the start
  std::function<void(VecPool<float>&, Rows<float>&)> change;
};

constexpr std::uint64_t kDim = 3;

// The four scenarios cover a first flush with no file, an append to mapped rows, and rewrites
// forced by an update and by a zeroed slot.
const FlushScenario kFlushScenarios[] = {
    {"first flush of new rows", 0,
     [](VecPool<float>& pool, Rows<float>& rows) {
       for (std::uint64_t i = 0; i < 3; ++i) {
         rows.push_back(make_row<float>(20 + i, kDim));
         pool.push(rows.back());
       }
     }},
    {"append to mapped rows", 3,
     [](VecPool<float>& pool, Rows<float>& rows) {
       for (std::uint64_t i = 0; i < 2; ++i) {
         rows.push_back(make_row<float>(30 + i, kDim));
         pool.push(rows.back());
       }
     }},
    {"rewrite after an update", 3,
     [](VecPool<float>& pool, Rows<float>& rows) {
       rows[1] = make_row<float>(40, kDim);
       pool.update(1, rows[1]);
       rows.push_back(make_row<float>(41, kDim));
       pool.push(rows.back());
     }},
    {"rewrite after a delete", 3,
     [](VecPool<float>& pool, Rows<float>& rows) {
       rows[0] = std::vector<float>(kDim, 0.0f);
       pool.zero_slot(0);
     }},
};

// TornWrite differs from FailCall only in passing 5 rather than 0 as fail_call's second argument;
// PowerCut uses its own fault and a reboot.
enum class Fault { FailCall, TornWrite, PowerCut };

// Each run gets a fresh file system, pool and expected rows, so no fault or state carries over
// from the run before.
struct SweepState {
  FaultFs fs;
  VecPool<float> pool{kDim};
  Rows<float> rows;
};

// Without mapped rows the directory "db" is created and the current directory synced, so the
// directory survives a power cut and the later faults fall only on calls the flush itself makes.
void prepare(SweepState& s, const FlushScenario& scenario) {
  s.rows = make_rows<float>(scenario.file_rows, kDim);
  if (scenario.file_rows > 0) {
    s.pool = mapped_pool(s.fs, s.rows, kDim);
  } else {
    ASSERT_TRUE(s.fs.mkdir("db").has_value());
    ASSERT_TRUE(s.fs.sync_dir(".").has_value());
  }
  scenario.change(s.pool, s.rows);
}

// Whatever a failed flush did, the pool still answers every row, and the next flushes (a retry, then
// one after another push) write every row, durably.
void expect_recovers(SweepState& s) {
  EXPECT_EQ(rows_of(s.pool), s.rows);
  // The rows added after each round use seeds 60 and 61, distinct from every scenario's seeds, so
  // a stale row would not match by chance.
  for (int round = 0; round < 2; ++round) {
    auto flushed = s.pool.flush(s.fs, kPath);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
    EXPECT_EQ(*flushed, s.rows.size());
    EXPECT_EQ(s.fs.file_bytes(kPath), file_of(s.rows));
    EXPECT_EQ(s.fs.durable_file_bytes(kPath), file_of(s.rows));
    EXPECT_EQ(s.pool.base_count(), s.rows.size());
    EXPECT_EQ(rows_of(s.pool), s.rows);
    s.rows.push_back(make_row<float>(60 + round, kDim));
    s.pool.push(s.rows.back());
  }
}

TEST(VecPoolFaultTest, AFailedFlushAtEveryCallLeavesEveryRowForTheNextFlush) {
  for (const FlushScenario& scenario : kFlushScenarios) {
    // A clean run counts the calls one successful flush makes, so k walks each of them.
    std::uint64_t calls = 0;
    {
      SweepState clean;
      prepare(clean, scenario);
      const std::uint64_t before = clean.fs.call_count();
      ASSERT_TRUE(clean.pool.flush(clean.fs, kPath).has_value());
      calls = clean.fs.call_count() - before;
    }
    for (Fault fault : {Fault::FailCall, Fault::TornWrite, Fault::PowerCut}) {
      for (std::uint64_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE(fmt::format("{}, fault {} at call {}", scenario.name, static_cast<int>(fault), k));
        SweepState s;
        prepare(s, scenario);
        // The counts before the flush let a failed flush be shown to lose no rows and to move no
        // delta rows into the mapped count.
        const std::uint64_t slots = s.pool.slot_count();
        const std::uint64_t base_count = s.pool.base_count();
        if (fault == Fault::PowerCut) {
          s.fs.power_cut_at_call(k);
        } else {
          s.fs.fail_call(k, fault == Fault::TornWrite ? 5 : 0);
        }
        // The counts are checked only when the flush reports failure; a power cut can fall after
        // the flush has done its writes.
        if (!s.pool.flush(s.fs, kPath)) {
          EXPECT_EQ(s.pool.slot_count(), slots);
          EXPECT_EQ(s.pool.base_count(), base_count);
        }
        // The reboot keeps 7 bytes of unsynced tail, fewer than the 12 bytes of a 3-float row, so
        // a partly persisted append leaves a torn row on disk for the next flush to deal with.
        if (fault == Fault::PowerCut) s.fs.reboot(/*unsynced_tail_kept=*/7);
        expect_recovers(s);
      }
    }
  }
}

TEST(VecPoolTest, DontNeedAdviceNeverDiscardsChangedRows) {
  FaultFs fs;
  Rows<float> rows = make_rows<float>(3, 2);
  VecPool<float> pool = mapped_pool(fs, rows, 2);
  // true means the advice was given; unchanged mapped rows still read back the file's data
  // afterwards.
  EXPECT_TRUE(pool.advise_dontneed());
  EXPECT_EQ(rows_of(pool), rows);

  rows[2] = make_row<float>(9, 2);
  pool.update(2, rows[2]);
  // While a mapped row holds a change not yet flushed, the advice is refused and the changed row
  // stays readable.
  EXPECT_FALSE(pool.advise_dontneed());
  EXPECT_EQ(rows_of(pool), rows);

  ASSERT_TRUE(pool.flush(fs, kPath).has_value());
  // After the flush the changed row is in the file, so the advice is given again.
  EXPECT_TRUE(pool.advise_dontneed());
  EXPECT_EQ(rows_of(pool), rows);

  VecPool<float> unmapped(2);
  // A pool with no mapping has nothing to advise and returns false.
  EXPECT_FALSE(unmapped.advise_dontneed());
}

TEST(VecPoolTest, AbsorbMappingMovesEveryRowIntoMemory) {
  FaultFs fs;
  Rows<float> rows = make_rows<float>(3, 2);
  VecPool<float> pool = mapped_pool(fs, rows, 2);
  rows[1] = make_row<float>(8, 2);
  pool.update(1, rows[1]);
  rows.push_back(make_row<float>(9, 2));
  pool.push(rows.back());

  // absorb_mapping copies every mapped row, the updated one included, into the delta and drops
  // both the mapping and the path: 4 rows of 2 floats give 8 delta elements.
  pool.absorb_mapping();
  EXPECT_FALSE(pool.has_mapping());
  EXPECT_FALSE(pool.vec_path().has_value());
  EXPECT_EQ(pool.base_count(), 0u);
  EXPECT_FALSE(pool.mapped_dirty());
  EXPECT_FALSE(pool.cache_valid());
  EXPECT_EQ(pool.merged_cache_length(), 0u);
  EXPECT_EQ(pool.delta_length(), 8u);
  EXPECT_EQ(rows_of(pool), rows);
  const auto all = pool.flat_vectors();
  EXPECT_EQ(std::vector<float>(all.begin(), all.end()), flat(rows));

  pool.absorb_mapping();  // nothing mapped: nothing changes
  EXPECT_EQ(rows_of(pool), rows);
}

TEST(VecPoolTest, ReserveGrowsTheDeltaOrReportsWhy) {
  struct Case {
    const char* name;
    std::uint64_t dim;
    std::uint64_t rows;
    std::optional<std::string> want_error;
  };
  // 2^62 rows of 4 elements overflow 64 bits. With dim 1 the count 2^62 fits, but 8-byte elements
  // exceed what a vector can hold. 2^57 elements of 8 bytes are 2^60 bytes, within that limit, but
  // the allocator refuses them.
  const Case cases[] = {
      {"room for 10 rows", 4, 10, std::nullopt},
      {"rows times dim overflows", 4, std::uint64_t{1} << 62, "向量容量计算溢出"},
      {"more elements than a vector can hold", 1, std::uint64_t{1} << 62,
       "向量增量层预留失败: memory allocation failed because the computed capacity exceeded the collection's "
       "maximum"},
#if !defined(__SANITIZE_ADDRESS__)
      {"the allocator refuses", 1, std::uint64_t{1} << 57,
       "向量增量层预留失败: memory allocation failed because the memory allocator returned an error"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VecPool<std::uint64_t> pool(c.dim);
    pool.push(make_row<std::uint64_t>(1, c.dim));
    auto reserved = pool.try_reserve_nodes(c.rows);
    if (c.want_error) {
      ASSERT_FALSE(reserved.has_value());
      EXPECT_EQ(reserved.error().kind(), ErrorKind::CapacityAllocationFailed);
      EXPECT_EQ(reserved.error().text(), *c.want_error);
    } else {
      ASSERT_TRUE(reserved.has_value()) << reserved.error().display();
      EXPECT_GE(pool.spare_rows(), c.rows);
    }
    // Failed or not, each reservation leaves the one row pushed first, seed 1, unchanged.
    EXPECT_EQ(rows_of(pool), make_rows<std::uint64_t>(1, c.dim, 1));
  }
}

TEST(VecPoolTest, ReserveGrowthFollowsTheDeltaCapacity) {
  VecPool<float> pool(4);
  // Reserving zero rows allocates nothing; capacity stays 0.
  ASSERT_TRUE(pool.try_reserve_nodes(0).has_value());
  EXPECT_EQ(pool.delta_capacity(), 0u);
  ASSERT_TRUE(pool.try_reserve_nodes(10).has_value());
  // Capacity is counted in elements: 10 rows of 4 floats give 40, i.e. 10 spare rows.
  EXPECT_EQ(pool.delta_capacity(), 40u);
  EXPECT_EQ(pool.spare_rows(), 10u);
  for (int i = 0; i < 10; ++i) pool.push(make_row<float>(i, 4));
  EXPECT_EQ(pool.delta_capacity(), 40u);
  // With all 40 elements used, one more row grows capacity to 80, double the old one rather than
  // 44, leaving (80 - 40) / 4 = 10 spare rows.
  ASSERT_TRUE(pool.try_reserve_nodes(1).has_value());
  EXPECT_EQ(pool.delta_capacity(), 80u);  // at least double
  EXPECT_EQ(pool.spare_rows(), 10u);
  EXPECT_EQ(pool.delta_length(), 40u);
}

TEST(VecPoolTest, FlushReleasesTheDeltaAndKeepsTheStaleCacheStorage) {
  FaultFs fs;
  VecPool<float> pool = mapped_pool(fs, make_rows<float>(2, 4), 4);
  pool.push(make_row<float>(5, 4));
  // The cache built here holds 2 mapped rows plus 1 delta row of 4 floats, 12 elements; the flush
  // frees the delta's memory but keeps the stale cache's storage allocated for later rebuilds.
  pool.rebuild_merged_cache();
  ASSERT_TRUE(pool.flush(fs, kPath).has_value());
  EXPECT_EQ(pool.delta_length(), 0u);
  EXPECT_EQ(pool.delta_capacity(), 0u);
  EXPECT_FALSE(pool.cache_valid());
  EXPECT_GE(pool.merged_cache_capacity(), 12u);
}

// The debug events name the rows flushed and the megabytes advised.
TEST(VecPoolTest, LogsAppendRewriteAndDontNeed) {
  // Captures debug messages of the vec_pool logger only.
  testing::ScopedLogCapture capture("dazevizer::storage::vec_pool", log::Level::Debug);
  FaultFs fs;
  VecPool<f16> pool(1);
  // 1048575 f16 rows of one element: with no file yet the first flush is a full rewrite. The
  // second flush appends one row, reaching 1048576 rows of 2 bytes, i.e. 2 MiB, which the advice
  // reports as 2 MB.
  for (std::uint64_t i = 0; i < 1048575; ++i) pool.push(std::vector<f16>{f16::from_bits(1)});
  ASSERT_TRUE(pool.flush(fs, "data.vec").has_value());
  pool.push(std::vector<f16>{f16::from_bits(2)});
  ASSERT_TRUE(pool.flush(fs, "data.vec").has_value());
  EXPECT_TRUE(pool.advise_dontneed());
  const std::string out = capture.take();
  EXPECT_NE(out.find("[VecPool] 全量重写：1048575 个向量 ([VecPool] full rewrite: 1048575 vectors)"), std::string::npos);
  EXPECT_NE(out.find("[VecPool] 追加写入：新增 1 个向量，累计 1048576 个向量 ([VecPool] append completed: 1 vectors "
                     "added, 1048576 vectors total)"),
            std::string::npos);
  EXPECT_NE(out.find("[VecPool] madvise(DONTNEED)：释放 2 MB 冷页 (releasing cold pages)"), std::string::npos);
}

// On the real file system: appends extend the same file, rewrites replace it, and the don't-need advice
// (which drops a private mapping's changes on Linux) is withheld while rows are changed.
TEST(VecPoolPosixTest, FlushCycleOnDisk) {
  testing::TempDir dir;
  const std::string path = dir / "data.vec";
  // The inode number tells an append, which extends the same file, from a rewrite, which puts a
  // new file at the path.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  VecPool<float> pool(8);
  Rows<float> rows = make_rows<float>(3, 8);
  for (const auto& row : rows) pool.push(row);
  ASSERT_EQ(pool.flush(fs::posix(), path), 3u);
  const auto first = inode();

  rows.push_back(make_row<float>(3, 8));
  pool.push(rows.back());
  ASSERT_EQ(pool.flush(fs::posix(), path), 4u);
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(fs::read_file(fs::posix(), path), file_of(rows));

  rows[1] = make_row<float>(7, 8);
  pool.update(1, rows[1]);
  EXPECT_FALSE(pool.advise_dontneed());
  EXPECT_EQ(rows_of(pool), rows);
  ASSERT_EQ(pool.flush(fs::posix(), path), 4u);
  // The update forced a rewrite, so a different file now stands at the path.
  EXPECT_NE(inode(), first);
  EXPECT_TRUE(pool.advise_dontneed());
  EXPECT_EQ(rows_of(pool), rows);

  // Reopening maps the 4 rows from disk, so the data is read back from the file itself.
  VecPool<float> reopened = must_open<float>(fs::posix(), path, 8, 4);
  EXPECT_EQ(rows_of(reopened), rows);
}

}  // namespace
}  // namespace dazevizer::storage
