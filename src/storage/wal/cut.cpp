/*
 * Keeps the bytes a log loses when it is cut or restarted in a new cut file beside it, before the
 * log itself is shortened. cut_log_keeping_tail and restart_short_log open the log and pass the
 * range to drop to keep_tail. keep_tail names a file through create_cut_file, copies the range in
 * chunks and forces the file and its directory. Only then is the log truncated. is_short_log
 * decides from the log's size and magic whether the restart path applies.
 */
#include "storage/wal/cut.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <vector>

#include "log.hpp"
#include "storage/wal/format.hpp"
#include "storage/wal/wal.hpp"

namespace dazevizer::storage {

namespace {

// Names tried after the plain one before giving up on a second that is somehow full of cut files.
constexpr int kMaxCutSuffix = 1000;
// Bytes moved per read and write; copy_range's buffer is never larger than the range, so a short
// tail takes little memory.
constexpr std::size_t kCopyChunk = 65536;

// Copies [begin, end) of `from` to `to` from offset 0: for begin = 70000 and end = 140000 it moves
// 65536 bytes, then 4464 bytes to offset 65536. An empty range allocates nothing and writes
// nothing.
Result<void> copy_range(fs::File& from, std::uint64_t begin, std::uint64_t end, fs::File& to) {
  std::vector<std::byte> chunk(std::min<std::uint64_t>(kCopyChunk, end - begin));
  for (std::uint64_t at = begin; at < end;) {
    const std::span<std::byte> part(chunk.data(), std::min<std::uint64_t>(chunk.size(), end - at));
    DAZEVIZER_TRY_VOID(from.read_exact_at(at, part));
    DAZEVIZER_TRY_VOID(to.write_at(at - begin, part));
    at += part.size();
  }
  return {};
}

// Copies bytes [begin, end) of `log` to a new cut file, forced with its directory. On failure the
// partial copy is removed (the log still holds every byte) and nothing else has changed.
Result<std::string> keep_tail(fs::FileSystem& fs, const std::string& log_path, fs::File& log, std::uint64_t begin,
                              std::uint64_t end) {
  // Whole seconds since the epoch name the file; two cuts in the same second are told apart by
  // create_cut_file's suffix.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  DAZEVIZER_TRY(auto cut, create_cut_file(fs, log_path, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  auto kept = copy_range(log, begin, end, cut.file);
  if (kept) kept = cut.file.sync();
  if (kept) kept = cut.file.close();
  if (kept) kept = fs.sync_dir(fs::parent_dir(cut.path));
  // unlink's own result is dropped so that the error returned is the one from the copy.
  if (!kept) {
    (void)fs.unlink(cut.path);
    return fail(std::move(kept.error()));
  }
  return std::move(cut.path);
}

// Reads the first bytes of the file at `path` into `out`; returns how many there were.
Result<std::size_t> read_head(fs::FileSystem& fs, const std::string& path, std::span<std::byte> out) {
  DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::Read));
  return file.read_at(0, out);
}

}  // namespace

// Tries the plain name, then suffixes 1 to kMaxCutSuffix, at most 1001 names in all; with log
// "wal" and time 42 these are "wal.cut-42", "wal.cut-42-1" and so on. Any error other than EEXIST
// stops at once.
Result<CutFile> create_cut_file(fs::FileSystem& fs, const std::string& log_path, std::int64_t unix_time) {
  const std::string base = fmt::format("{}.cut-{}", log_path, unix_time);
  for (int suffix = 0;; ++suffix) {
    std::string path = suffix == 0 ? base : fmt::format("{}-{}", base, suffix);
    auto created = fs.open(path, fs::OpenMode::CreateExclusive);
    if (created) return CutFile{std::move(*created), std::move(path)};
    if (created.error().os_errno() != EEXIST || suffix == kMaxCutSuffix) {
      return fail(fs::cannot_create(std::move(created.error()), path));
    }
  }
}

Result<void> cut_log_keeping_tail(fs::FileSystem& fs, const std::string& log_path, std::uint64_t committed_end) {
  DAZEVIZER_TRY(auto log, fs.open(log_path, fs::OpenMode::ReadWrite));
  DAZEVIZER_TRY(auto size, log.size());
  // The tail is copied first: when the copy fails, the error returns before truncate and the log
  // keeps every byte. With size equal to committed_end nothing is copied and nothing is logged.
  if (size > committed_end) {
    DAZEVIZER_TRY(auto cut_path, keep_tail(fs, log_path, log, committed_end, size));
    log::warn(wal_format::kLogTarget,
              "WAL 恢复截掉了 {} 字节，原样保存在 {} (WAL recovery cut {} bytes, kept as they were in {})",
              size - committed_end, cut_path, size - committed_end, cut_path);
  }
  DAZEVIZER_TRY_VOID(log.truncate(committed_end));
  DAZEVIZER_TRY_VOID(log.sync());
  return log.close();
}

Result<bool> is_short_log(fs::FileSystem& fs, const std::string& log_path) {
  DAZEVIZER_TRY(auto stat, fs::stat_if_present(fs, log_path));
  // An absent log is not short, and a longer one has room for a header and is left to the reader;
  // only a size of exactly the header needs its magic checked.
  if (!stat || stat->size > wal_format::kHeaderSize) return false;
  if (stat->size < wal_format::kHeaderSize) return true;
  std::array<std::byte, wal_format::kMagic.size()> magic{};
  auto got = read_head(fs, log_path, magic);
  if (!got) return fail(fs::io_on_file(std::move(got.error()), "无法读取 WAL (Cannot read the WAL)", log_path));
  return *got < magic.size() || magic != wal_format::kMagic;
}

Result<void> restart_short_log(fs::FileSystem& fs, const std::string& log_path) {
  DAZEVIZER_TRY(auto log, fs.open(log_path, fs::OpenMode::ReadWrite));
  DAZEVIZER_TRY(auto size, log.size());
  DAZEVIZER_TRY(auto cut_path, keep_tail(fs, log_path, log, 0, size));
  log::warn(wal_format::kLogTarget,
            "WAL {} 只有 {} 字节，容纳不下任何记录，已重新开始为空日志；原字节保存在 {} (WAL {} of {} bytes can hold "
            "no record and was started afresh; its bytes are kept in {})",
            log_path, size, cut_path, log_path, size, cut_path);
  DAZEVIZER_TRY_VOID(log.truncate(0));
  DAZEVIZER_TRY_VOID(write_log_header(log));
  return log.close();
}

}  // namespace dazevizer::storage
