#include "storage/wal/wal.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "log.hpp"
#include "option_text.hpp"
#include "storage/wal/format.hpp"

namespace dazevizer::storage {

namespace {

// Buffers grown by one huge batch are given back rather than kept for the database's life.
constexpr std::size_t kScratchKeepBytes = std::size_t{1} << 20;
// A batch larger than this is encoded and written in pieces of at most this size (a record larger than
// it alone excepted). Below the keep bound, the scratch a piece fills is kept from batch to batch
// rather than grown again and given back at every one.
constexpr std::size_t kBatchPieceBytes = kScratchKeepBytes / 2;

// "normal" first: it names any value outside the table.
constexpr std::array<OptionText<SyncMode>, 3> kSyncModes{{
    {SyncMode::Normal, "normal"},
    {SyncMode::Full, "full"},
    {SyncMode::Off, "off"},
}};

}  // namespace

std::string_view sync_mode_name(SyncMode mode) noexcept { return option_text(kSyncModes, mode); }

std::optional<SyncMode> parse_sync_mode(std::string_view text) noexcept { return parse_option_text(kSyncModes, text); }

std::string wal_path(std::string_view db_path) {
  std::string path(db_path);
  path += wal_format::kSuffix;
  return path;
}

Result<void> write_log_header(fs::File& file) {
  auto started = file.write_at(0, wal_format::kHeader);
  if (started) started = file.sync();
  if (!started) (void)file.truncate(0);
  return started;
}

Result<Wal> Wal::open_with_sync(fs::FileSystem& fs, std::string_view db_path, SyncMode mode) {
  Wal wal(fs, wal_path(db_path), mode);
  auto opened = fs.open(wal.path_, fs::OpenMode::Append);
  if (!opened) return fail(fs::io_on_file(std::move(opened.error()), kCannotOpenLog, wal.path_));
  fs::File file = std::move(*opened);
  DAZEVIZER_TRY(auto size, file.size());
  if (size == 0) {
    // The directory is forced too, or a power cut could take the new file away with the records
    // later forced into it.
    DAZEVIZER_TRY_VOID(write_log_header(file));
    DAZEVIZER_TRY_VOID(fs::sync_dir_named(fs, fs::parent_dir(wal.path_)));
    size = wal_format::kHeaderSize;
  }
  wal.file_ = std::move(file);
  wal.log_identity_ = identify(wal.file_);
  wal.opened_ = true;
  wal.file_end_ = size;
  wal.buffer_.reserve(wal_format::kBufferSize);
  return wal;
}

Wal Wal::closed(fs::FileSystem& fs, std::string_view db_path, SyncMode mode) {
  return Wal(fs, wal_path(db_path), mode);
}

Wal::Wal(Wal&& other) noexcept
    : fs_(other.fs_),
      path_(std::move(other.path_)),
      sync_mode_(other.sync_mode_),
      file_(std::move(other.file_)),
      opened_(other.opened_),
      buffer_(std::move(other.buffer_)),
      file_end_(other.file_end_),
      scratch_(std::move(other.scratch_)),
      record_sizes_(std::move(other.record_sizes_)),
      log_identity_(other.log_identity_),
      data_files_(std::move(other.data_files_)),
      watch_(std::move(other.watch_)),
      names_checked_(other.names_checked_) {}

Wal& Wal::operator=(Wal&& other) noexcept {
  if (this != &other) {
    if (is_open()) (void)commit({}, SyncMode::Normal);
    fs_ = other.fs_;
    path_ = std::move(other.path_);
    sync_mode_ = other.sync_mode_;
    file_ = std::move(other.file_);
    opened_ = other.opened_;
    buffer_ = std::move(other.buffer_);
    file_end_ = other.file_end_;
    scratch_ = std::move(other.scratch_);
    record_sizes_ = std::move(other.record_sizes_);
    log_identity_ = other.log_identity_;
    data_files_ = std::move(other.data_files_);
    watch_ = std::move(other.watch_);
    names_checked_ = other.names_checked_;
  }
  return *this;
}

Wal::~Wal() {
  if (is_open()) (void)commit({}, SyncMode::Normal);
}

template <class T>
Result<void> Wal::append(const WalEntry<T>& entry) {
  if (!is_open()) return fail(IlvarenError::wal_closed());
  scratch_.clear();
  DAZEVIZER_TRY_VOID(append_record(entry, scratch_));
  auto done = commit_checked(scratch_.bytes(), sync_mode_);
  release_large_buffers();
  return done;
}

template <class T>
Result<void> Wal::append_batch(std::uint64_t tx_id, std::span<const WalEntry<T>> entries) {
  if (!is_open()) return fail(IlvarenError::wal_closed());
  auto done = encode_batch(tx_id, entries);
  release_large_buffers();
  return done;
}

template <class T>
Result<void> Wal::encode_batch(std::uint64_t tx_id, std::span<const WalEntry<T>> entries) {
  const WalEntry<T> begin = wal::TxBegin{tx_id};
  const WalEntry<T> end = wal::TxCommit{tx_id};
  // Every record is sized and checked before one byte is encoded, so a refused entry costs nothing.
  const std::size_t bracket_size = *record_size(begin);
  record_sizes_.clear();
  std::size_t total = 2 * bracket_size;
  for (const auto& entry : entries) {
    DAZEVIZER_TRY(auto size, record_size(entry));
    record_sizes_.push_back(size);
    total += size;
  }
  if (total > kBatchPieceBytes) return commit_in_pieces(begin, entries, end, bracket_size, total);
  scratch_.clear();
  scratch_.reserve(total);
  put_record(begin, bracket_size, scratch_);
  for (std::size_t i = 0; i < entries.size(); ++i) put_record(entries[i], record_sizes_[i], scratch_);
  put_record(end, bracket_size, scratch_);
  return commit_checked(scratch_.bytes(), sync_mode_);
}

// A large batch is encoded and written a piece at a time, so it never needs a second copy of its
// whole size in memory. All or nothing as commit: on a failed write the file is cut back to where it
// ended before and the buffer is kept.
template <class T>
Result<void> Wal::commit_in_pieces(const WalEntry<T>& begin, std::span<const WalEntry<T>> entries,
                                   const WalEntry<T>& end, std::size_t bracket_size, std::size_t total) {
  const SyncMode mode = sync_mode_;
  DAZEVIZER_TRY_VOID(check_names_if_changed());
  const std::uint64_t end_before = file_end_;
  const std::uint64_t acknowledged_end = end_before + buffer_.size();
  // The piece so far goes out first where the record would take it past its bound.
  auto put_in_piece = [&](const WalEntry<T>& entry, std::size_t size) -> Result<void> {
    if (!scratch_.empty() && scratch_.size() + size > kBatchPieceBytes) {
      DAZEVIZER_TRY_VOID(file_.append(scratch_.bytes()));
      scratch_.clear();
    }
    put_record(entry, size, scratch_);
    return {};
  };
  // Room for the largest piece is made before anything goes out: growing the scratch after a piece
  // was written could throw and leave that piece in the file, where the records acknowledged next
  // would follow an unfinished transaction and be dropped with it at recovery.
  scratch_.clear();
  scratch_.reserve(std::max(kBatchPieceBytes, std::ranges::max(record_sizes_)));
  auto written = [&]() -> Result<void> {
    if (!buffer_.empty()) DAZEVIZER_TRY_VOID(file_.append(buffer_));
    put_record(begin, bracket_size, scratch_);
    for (std::size_t i = 0; i < entries.size(); ++i) DAZEVIZER_TRY_VOID(put_in_piece(entries[i], record_sizes_[i]));
    DAZEVIZER_TRY_VOID(put_in_piece(end, bracket_size));
    return file_.append(scratch_.bytes());
  }();
  if (!written) {
    cut_back(end_before);
    return written;
  }
  file_end_ = acknowledged_end + total;
  buffer_.clear();
  DAZEVIZER_TRY_VOID(sync_if_full(mode, acknowledged_end));
  return confirm_log_name(mode, acknowledged_end, /*names_checked_before=*/true);
}

// A commit that stays in the buffer ("off") is promised nothing beyond the process, so the names are
// checked only when the buffer goes out to the file with it. Under "normal" and "full", a writer whose
// watch vouches for every name reads it once, after the write: a change seen there, made before the
// write or during it, has every name checked then. Every other commit is checked first.
Result<void> Wal::commit_checked(std::span<const std::byte> records, SyncMode mode) {
  if (stays_buffered(records.size(), mode)) return commit(records, mode);
  const bool checked_after = mode != SyncMode::Off && names_checked_ && watch_;
  if (!checked_after) DAZEVIZER_TRY_VOID(check_names_if_changed());
  const std::uint64_t acknowledged_end = file_end_ + buffer_.size();
  DAZEVIZER_TRY_VOID(commit(records, mode));
  return confirm_log_name(mode, acknowledged_end, !checked_after);
}

// A removal that lands while the records are written or forced is seen here, before the caller applies
// the commit. The records are cut from the lost log too, so that a log moved back never replays a
// commit that was refused; so are those of a commit whose names were not checked before its write and
// of which one lost its name. A watch that reported a change makes the next commit check every name.
Result<void> Wal::confirm_log_name(SyncMode mode, std::uint64_t acknowledged_end, bool names_checked_before) {
  if (mode == SyncMode::Off) return {};
  if (names_checked_ && watch_ && !watch_->changed()) return {};
  names_checked_ = false;
  auto named = names_checked_before ? check_name(*fs_, path_, log_identity_) : check_names();
  if (!named && is_open()) {
    cut_back(acknowledged_end);
    file_end_ = acknowledged_end;
  }
  return named;
}

bool Wal::stays_buffered(std::size_t size, SyncMode mode) const noexcept {
  return mode == SyncMode::Off && buffer_.size() + size <= wal_format::kBufferSize;
}

// Adds whole `records` after the buffered ones and applies `mode`. Either everything succeeds, or
// the file is cut back to where it ended before, `records` are dropped and the buffer is unchanged.
Result<void> Wal::commit(std::span<const std::byte> records, SyncMode mode) {
  if (stays_buffered(records.size(), mode)) {
    buffer_.insert(buffer_.end(), records.begin(), records.end());
    return {};
  }
  const std::uint64_t end_before = file_end_;
  const std::uint64_t acknowledged_end = end_before + buffer_.size();
  auto written = write_out(records, mode);
  if (!written) {
    cut_back(end_before);
    return written;
  }
  return sync_if_full(mode, acknowledged_end);
}

Result<void> Wal::sync_if_full(SyncMode mode, std::uint64_t acknowledged_end) {
  if (mode != SyncMode::Full) return {};
  if (auto synced = file_.sync(); !synced) {
    close_after_failed_sync(acknowledged_end, synced.error());
    return synced;
  }
  return {};
}

// The buffer goes out first; `records` follow it, except that in "off" mode a run smaller than
// the buffer waits in the emptied buffer. The buffer changes only once every write has succeeded.
// Each goes where the log knows its file ends: a positional write spares the descriptor the question
// of how it was opened that every append asks, once per commit, and on the log's append-only
// descriptor it lands at the end either way.
Result<void> Wal::write_out(std::span<const std::byte> records, SyncMode mode) {
  const bool keep_buffered = mode == SyncMode::Off && records.size() < wal_format::kBufferSize;
  std::uint64_t at = file_end_;
  if (!buffer_.empty()) {
    DAZEVIZER_TRY_VOID(file_.write_at(at, buffer_));
    at += buffer_.size();
  }
  if (!keep_buffered && !records.empty()) {
    DAZEVIZER_TRY_VOID(file_.write_at(at, records));
  }
  file_end_ += buffer_.size();
  buffer_.clear();
  if (keep_buffered) {
    buffer_.assign(records.begin(), records.end());
  } else {
    file_end_ += records.size();
  }
  return {};
}

// Removes whatever part of a failed write reached the file, and forces the removal so that a
// record reported as failed cannot come back after a power cut.
void Wal::cut_back(std::uint64_t end) {
  auto cut = file_.truncate(end);
  if (cut) cut = file_.sync();
  if (cut) return;
  log::error(wal_format::kLogTarget,
             "WAL 回滚失败，写入器已关闭 (Failed to cut the WAL back to offset {} after a failed write; the writer "
             "is closed): {}",
             end, cut.error().display());
  close_writer();
}

// The failed records are still cut from the file (acknowledged ones before them stay), so that a
// reopen without a power cut does not replay a write reported as failed; the writer closes whatever
// the cut does, because what the failed fsync covered may never reach the disk.
void Wal::close_after_failed_sync(std::uint64_t end, const IlvarenError& error) {
  if (file_.truncate(end)) (void)file_.sync();
  log::error(wal_format::kLogTarget,
             "WAL 强制落盘失败，写入器已关闭 (Failed to force the WAL to stable storage; the writer is closed): {}",
             error.display());
  close_writer();
}

void Wal::close_writer() noexcept {
  (void)file_.close();
  buffer_.clear();
}

void Wal::release_large_buffers() noexcept {
  if (scratch_.capacity() > kScratchKeepBytes) scratch_ = ByteWriter{};
  if (record_sizes_.capacity() * sizeof(std::size_t) > kScratchKeepBytes) std::vector<std::size_t>().swap(record_sizes_);
}

Result<void> Wal::clear() {
  auto cleared = restart();
  if (!cleared) close_writer();
  return cleared;
}

// Through the writer's own descriptor, never by name: a file that took the log's name meanwhile is
// neither emptied nor taken for the log, and the next commit refuses it.
Result<void> Wal::restart() {
  if (!is_open()) return fail(IlvarenError::wal_closed());
  buffer_.clear();
  DAZEVIZER_TRY(auto holds, what_name_holds(*fs_, path_, log_identity_));
  if (holds == NameHolds::Nothing) return start_fresh_log();
  DAZEVIZER_TRY_VOID(file_.truncate(0));
  // On an append-only descriptor too, the header lands at the start of the emptied file.
  DAZEVIZER_TRY_VOID(write_log_header(file_));
  file_end_ = wal_format::kHeaderSize;
  return {};
}

// Made exclusively, so that a file that took the name after it was found free is never written; its
// directory is forced, or a power cut could take the new log away with the records later forced into it.
// The new log is the writer's own from its header on, before anything that allocates: a log at the
// name the writer did not know as its own would refuse every later flush.
Result<void> Wal::start_fresh_log() {
  const std::string dir = fs::parent_dir(path_);
  auto file = fs_->open(path_, fs::OpenMode::CreateExclusive);
  if (!file) return fail(file.error().os_errno() == EEXIST ? name_lost(path_) : std::move(file.error()));
  DAZEVIZER_TRY_VOID(write_log_header(*file));
  file_ = std::move(*file);
  log_identity_ = identify(file_);
  file_end_ = wal_format::kHeaderSize;
  names_checked_ = false;
  return fs::sync_dir_named(*fs_, dir);
}

Result<void> Wal::force(LostNames lost) {
  if (!is_open()) {
    if (opened_) return fail(IlvarenError::wal_closed());
    return {};
  }
  if (lost == LostNames::Refuse) {
    DAZEVIZER_TRY_VOID(check_names());
  } else {
    DAZEVIZER_TRY_VOID(names_lost_to_nothing());
  }
  return commit({}, SyncMode::Full);
}

Result<bool> Wal::names_lost_to_nothing() {
  if (!is_open()) return false;
  DAZEVIZER_TRY(auto log, what_name_holds(*fs_, path_, log_identity_));
  DAZEVIZER_TRY(auto data_files, data_files_.lost_to_nothing());
  return log == NameHolds::Nothing || data_files;
}

// Set up after the files are held and before any name is checked again, so that no change after that
// check goes unreported; and last, so that short of a descriptor a writer goes unwatched rather than
// without its files.
void Wal::hold_data_files(HeldDataFiles files) {
  data_files_ = std::move(files);
  watch_again();
}

// Each file by the identity its writer asked of it before its move, its descriptor taken again only
// where the name still leads there: a file renamed over it at any moment after the move is refused.
void Wal::hold_saved_files(const std::string& main_path, std::optional<SavedFile> main,
                           const std::string& vector_path, std::optional<FileIdentity> vectors) {
  if (main) data_files_.hold_saved(*fs_, main_path, main->identity, /*with_descriptor=*/true);
  // The mapping of its rows keeps the vector file's identity its own.
  if (vectors) {
    data_files_.hold_saved(*fs_, vector_path, vectors, /*with_descriptor=*/false);
  } else {
    data_files_.forget(vector_path);
  }
  regain_data_files();
}

void Wal::regain_data_files() {
  data_files_.regain();
  watch_again();
}

void Wal::watch_again() {
  names_checked_ = false;
  if (!watch_) watch_ = fs_->watch_directory(fs::parent_dir(path_));
}

// The watch is drained before the names are looked at, so a change made while they are is reported
// at the next question. A failed check is repeated at every later one until it passes, and so is one
// that found a directory the names lead through unwatched (a symbolic link's target's, now watched too).
Result<void> Wal::check_names() {
  if (!is_open()) return {};
  if (watch_) (void)watch_->changed();
  names_checked_ = false;
  const bool watched = watch_covers_names();
  DAZEVIZER_TRY_VOID(check_name(*fs_, path_, log_identity_));
  DAZEVIZER_TRY_VOID(data_files_.check());
  names_checked_ = watched;
  return {};
}

// Every name is asked, so that each directory missing is added now.
bool Wal::watch_covers_names() {
  if (!watch_ || !watch_->watches()) return false;
  const bool log_covered = watch_covers(*fs_, *watch_, path_);
  return data_files_.watched_by(*watch_) && log_covered;
}

// The watch sees its directories' own entries only: a rename of a directory above them goes unseen
// here, and is found by the whole check that flushes, publications, closes and forces make.
Result<void> Wal::check_names_if_changed() {
  if (names_checked_ && watch_ && !watch_->changed()) return {};
  return check_names();
}

// Not through force(): what was acknowledged goes to the log even where a data file lost its name.
void Wal::flush_writer() noexcept {
  if (is_open()) (void)commit({}, SyncMode::Full);
}

#define DAZEVIZER_WAL_INSTANTIATE(T)                                    \
  template Result<void> Wal::append<T>(const WalEntry<T>&);             \
  template Result<void> Wal::append_batch<T>(std::uint64_t, std::span<const WalEntry<T>>);

DAZEVIZER_WAL_INSTANTIATE(f16)
DAZEVIZER_WAL_INSTANTIATE(float)
DAZEVIZER_WAL_INSTANTIATE(std::uint64_t)

#undef DAZEVIZER_WAL_INSTANTIATE

}  // namespace dazevizer::storage
