// The write-ahead-log writer: appends framed records (entry.hpp) to "<db path>.wal" behind an
// 8,192-byte buffer and applies the database's sync mode after every append and every batch.
//
// A write is all or nothing: a record or batch is checked whole before any byte goes out (a batch
// larger than 512 KiB is then encoded and written piece by piece), and when
// a write or sync fails the file is cut back to where its last complete record ended and that cut
// is forced, so a failed write never reappears at recovery and never hides later records. Records
// acknowledged earlier but still buffered ("normal" after a mode change, "off") are kept and
// written next. When the cut itself fails, or any fsync of the log fails (the kernel may then have
// dropped the write-back of acknowledged records, and a later fsync that succeeds proves nothing),
// the writer closes: later writes fail with WalClosed and force() fails until the log is reopened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "error.hpp"
#include "storage/fs/fs.hpp"
#include "storage/held_names.hpp"
#include "storage/wal/entry.hpp"
#include "storage/wal/format.hpp"

namespace dazevizer::storage {

// What is done after each append and each batch.
enum class SyncMode : std::uint8_t {
  Full = 0,    // write the buffer out, then force the file to stable storage
  Normal = 1,  // write the buffer out into the operating system's cache
  Off = 2,     // nothing: records wait in the buffer until it fills or is flushed
};

// "full", "normal", "off".
std::string_view sync_mode_name(SyncMode mode) noexcept;
std::optional<SyncMode> parse_sync_mode(std::string_view text) noexcept;

// The log of a database: its path with ".wal" appended to the text.
std::string wal_path(std::string_view db_path);

// What failed when the log could not be opened, as io_on_file leads its error with.
inline constexpr std::string_view kCannotOpenLog = "无法打开 WAL (Cannot open the WAL)";

// Starts the empty log open as `file` (writable): writes the 6-byte header and forces it. A torn
// header holds nothing but would need recovery at every open, so on failure the file is cut back to
// empty (best effort). Errors: Io.
Result<void> write_log_header(fs::File& file);

// What a save does where a file the writer holds lost its name: refuse, or, where the name holds
// nothing now, put the whole state back there.
enum class LostNames : std::uint8_t { Refuse, SaveAgain };

// Not thread-safe: the engine keeps it behind a mutex. Movable, not copyable.
class Wal {
 public:
  // Opens or creates the log of `db_path` for appending. A missing or empty log gets the 6-byte
  // header, forced with its directory; a non-empty log (headerless or not) is appended to as it
  // is, so recovery must have cut it at its committed end first. Fails with Io.
  static Result<Wal> open_with_sync(fs::FileSystem& fs, std::string_view db_path, SyncMode mode);
  // A log without a writer (read-only and immutable opens): every append fails with WalClosed.
  static Wal closed(fs::FileSystem& fs, std::string_view db_path, SyncMode mode);

  Wal(Wal&& other) noexcept;
  Wal& operator=(Wal&& other) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  // Writes out whatever is buffered (errors ignored) and closes the file without forcing it.
  ~Wal();

  // Writes one record and applies the sync mode. WalClosed without a writer, Serialization when the
  // entry cannot be encoded (nothing written), Io (name_lost) when the log or a held data file lost its
  // name (check_names_if_changed, unless the record stays in the "off" buffer; nothing written), Io
  // when a write or the sync fails (the record is dropped, earlier ones kept).
  template <class T>
  Result<void> append(const WalEntry<T>& entry);

  // Writes TxBegin(tx_id), the entries in order and TxCommit(tx_id) as one run and applies the
  // sync mode once. Errors as append; on any error no record of the batch stays in the log, and
  // std::bad_alloc leaves before its first byte goes out.
  template <class T>
  Result<void> append_batch(std::uint64_t tx_id, std::span<const WalEntry<T>> entries);
  template <class T>
  Result<void> append_batch(std::uint64_t tx_id, const std::vector<WalEntry<T>>& entries) {
    return append_batch<T>(tx_id, std::span<const WalEntry<T>>(entries));
  }

  // Empties the log to a bare forced header through the writer's own descriptor, dropping buffered
  // records (the data files the caller has just saved hold them); where the log's name holds nothing
  // (it was removed or moved away), a fresh log is made there instead. On failure (Io; name_lost where
  // another file took the log's name) the log stays closed.
  Result<void> clear();

  // Writes out the buffer and forces the file, whatever the sync mode: on success every record
  // acknowledged so far is durable. A log made by closed() has nothing to force; one whose writer a
  // fault or a failed clear() has closed fails with WalClosed, since records it acknowledged may be
  // lost. Before it, check_names (LostNames::Refuse), or names_lost_to_nothing (LostNames::SaveAgain:
  // for a save that puts the whole state back at names that hold nothing). Errors: WalClosed, Io
  // naming a file that lost its name (nothing done), Io (the writer is then closed).
  Result<void> force(LostNames lost = LostNames::Refuse);
  // Whether the log or a held data file lost its name to nothing (removed or moved away, and nothing
  // stands there now), which a save can mend. Errors: name_lost naming a file whose name another file
  // took (or a link that leads nowhere), Io naming a name that cannot be looked at. False without a writer.
  Result<bool> names_lost_to_nothing();
  // Whether the log, and the data files last held (hold_data_files, hold_saved_files), are still the
  // files at the names they were opened or saved by (check_name: one stat each). Nothing to check
  // without a writer. Errors: Io (name_lost) naming the first file that lost its name, or Io naming
  // one that could not be examined.
  Result<void> check_names();
  // check_names, skipped while the last one passed, found every directory the names lead through
  // watched (the log's own and, for a name that is a symbolic link, each its links lead through), and
  // the watch has seen no entry of them change since (one read of the watch). Where no watch could be
  // set up, every call checks. Errors: as check_names.
  Result<void> check_names_if_changed();
  // The data files check_names() checks from now on, in place of those held before: called once the
  // table is loaded (a save holds what it wrote with hold_saved_files). Sets up the directory watch
  // where there is none (short of a descriptor, one that always answers changed). The next commit
  // checks every name.
  void hold_data_files(HeldDataFiles files);
  // The data files a save wrote: the main file by the identity its writer asked of the descriptor it
  // was written through, the vector file by the identity of the file the table maps (nothing where it
  // maps none, which forgets it); then regain_data_files. The next commit checks every name.
  void hold_saved_files(const std::string& main_path, std::optional<SavedFile> main, const std::string& vector_path,
                        std::optional<FileIdentity> vectors);
  // Records, holding no file yet, for the data files a save is about to write where none is held, so
  // that hold_saved_files and saved_files_on_failure record them allocating nothing.
  void make_room_for_saved_files(const std::string& main_path, const std::string& vector_path) {
    data_files_.make_room(*fs_, {main_path, vector_path});
  }
  // How a save puts its data file at `path` (HeldDataFiles::placement).
  Placement placement(std::string_view path) const noexcept { return data_files_.placement(path); }
  // hold_saved_files for a save that stopped on an exception after placing files: only the files
  // already held take the identities given (HeldDataFiles::saved_as), and nothing is allocated, so
  // that no file put in place is taken for another. Every commit checks every name until a save holds
  // the files again.
  void saved_files_on_failure(const std::string& main_path, std::optional<SavedFile> main,
                              const std::string& vector_path, std::optional<FileIdentity> vectors) noexcept {
    if (main) data_files_.saved_as(main_path, main->identity);
    if (vectors) data_files_.saved_as(vector_path, vectors);
    names_checked_ = false;
  }
  // For a save, whose steps need descriptors of their own, and for a writer whose close could not save:
  // gives back the data files' descriptors (HeldDataFiles::give_way) and the directory watch, keeping
  // which files they were. Every commit checks every name until the files are held again
  // (hold_saved_files, or regain_data_files after a save that replaced none).
  void give_way() noexcept {
    data_files_.give_way();
    watch_.reset();
    names_checked_ = false;
  }
  // HeldDataFiles::regain, and the watch set up again.
  void regain_data_files();
  // For a closed database, which commits nothing more: gives back the data files' descriptors and the
  // directory watch. check_names looks at the log alone from then on.
  void stop_checking_data_files() noexcept {
    data_files_ = HeldDataFiles{};
    watch_.reset();
    names_checked_ = false;
  }
  // Writes out the buffer and forces the file, reporting nothing, whatever became of the files' names:
  // used when the database is dropped, when nothing acknowledged may stay behind in the buffer.
  void flush_writer() noexcept;

  bool is_open() const noexcept { return file_.is_open(); }
  // Whether any record was acknowledged since the log was opened or last cleared, whether or not it
  // changed anything: a log that holds one keeps read-only and immutable opens out until it is cleared.
  bool holds_records() const noexcept { return file_end_ + buffer_.size() > wal_format::kHeaderSize; }
  const std::string& path() const noexcept { return path_; }
  SyncMode sync_mode() const noexcept { return sync_mode_; }
  // Takes effect at the next append or batch.
  void set_sync_mode(SyncMode mode) noexcept { sync_mode_ = mode; }

 private:
  Wal(fs::FileSystem& fs, std::string path, SyncMode mode) : fs_(&fs), path_(std::move(path)), sync_mode_(mode) {}

  // The next commit checks every name, the watch set up where there is none.
  void watch_again();
  // Whether the watch covered every directory the names lead through (see check_names_if_changed);
  // those it did not are added to it.
  bool watch_covers_names();
  Result<void> commit(std::span<const std::byte> records, SyncMode mode);
  // commit, after check_names_if_changed where the records go out to the file.
  Result<void> commit_checked(std::span<const std::byte> records, SyncMode mode);
  // Whether `size` more bytes committed in `mode` wait in the buffer, the file untouched.
  bool stays_buffered(std::size_t size, SyncMode mode) const noexcept;
  // append_batch once the log is known open, leaving the buffers as large as the batch made them.
  template <class T>
  Result<void> encode_batch(std::uint64_t tx_id, std::span<const WalEntry<T>> entries);
  template <class T>
  Result<void> commit_in_pieces(const WalEntry<T>& begin, std::span<const WalEntry<T>> entries,
                                const WalEntry<T>& end, std::size_t bracket_size, std::size_t total);
  // After records went out under "normal" or "full": the log's name asked once more (the watch read
  // where it vouches for the names), so a commit whose records went into a log that lost its name
  // meanwhile is cut from it, to `acknowledged_end`, and refused. Without `names_checked_before`,
  // a change the watch saw has every name checked, and any name lost cuts and refuses the commit.
  Result<void> confirm_log_name(SyncMode mode, std::uint64_t acknowledged_end, bool names_checked_before);
  // clear() but for closing the writer when it fails.
  Result<void> restart();
  // A new log holding its forced header at the log's free name, made only where nothing stands
  // (name_lost where a file took the name since it was found free).
  Result<void> start_fresh_log();
  // Forces the file in "full" mode; a failed force closes the writer (see close_after_failed_sync).
  Result<void> sync_if_full(SyncMode mode, std::uint64_t acknowledged_end);
  Result<void> write_out(std::span<const std::byte> records, SyncMode mode);
  void cut_back(std::uint64_t end);
  void close_after_failed_sync(std::uint64_t end, const IlvarenError& error);
  void close_writer() noexcept;
  // Gives back the encoding buffers a huge batch grew.
  void release_large_buffers() noexcept;

  fs::FileSystem* fs_;
  std::string path_;
  SyncMode sync_mode_;
  fs::File file_;                  // the writer; closed means the log is closed
  bool opened_ = false;            // made by open_with_sync: a closed writer was closed by a fault
  std::vector<std::byte> buffer_;  // acknowledged whole records not yet written to the file
  std::uint64_t file_end_ = 0;     // where the last complete record that reached the file ends
  ByteWriter scratch_;             // the record or batch being encoded
  std::vector<std::size_t> record_sizes_;  // of the batch being encoded
  std::optional<FileIdentity> log_identity_;  // which file the writer holds, for check_names
  HeldDataFiles data_files_;                  // checked with the log before anything is acknowledged
  std::unique_ptr<fs::DirectoryWatch> watch_;  // of the directories the names lead through; made with
                                               // the data files held, before any check after that
  bool names_checked_ = false;  // the last check_names passed, every directory watched, the watch drained
};

}  // namespace dazevizer::storage
