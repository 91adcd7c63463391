// Reading the write-ahead log back at open: whether it needs recovery, and its committed entries
// with the offset where its committed part ends. Damage never fails the reading: it stops at the
// first record that is incomplete, too long, fails its checksum or cannot be decoded, and keeps
// what was committed before it. Nothing here changes the file; cutting it is the caller's step.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage/file_format/element_type.hpp"
#include "storage/fs/fs.hpp"
#include "storage/wal/entry.hpp"

namespace dazevizer::storage {

template <class T>
struct WalRecovery {
  // Committed entries in log order, without the transaction brackets.
  std::vector<WalEntry<T>> entries;
  // End of the last record that completed a committed unit: cutting the file here removes every
  // record not returned. Counts the header of a version-2 log.
  std::uint64_t committed_end = 0;
};

// A buffered reader over a log file from a starting offset; it knows the file's size, so a length
// that runs past the end is seen as the end of input before anything is allocated for it.
class WalFileReader {
 public:
  // `file` open for reading, `size` its length, reading starts at `start` (<= size).
  WalFileReader(fs::File file, std::uint64_t start, std::uint64_t size);

  // Fills `out` whole: true when done, false when the input ends first, Io when a read fails.
  Result<bool> read_exact(std::span<std::byte> out);
  // The file offset reading started at.
  std::uint64_t start() const noexcept { return start_; }
  // Bytes consumed since the start.
  std::uint64_t consumed() const noexcept { return pos_ - start_; }
  // Bytes left before the end of the file.
  std::uint64_t remaining() const noexcept { return size_ - pos_; }

 private:
  Result<bool> refill();

  fs::File file_;
  std::uint64_t start_;
  std::uint64_t size_;
  std::uint64_t pos_;              // file offset of the next byte handed out
  std::vector<std::byte> buffer_;  // holds the file from offset pos_ - next_
  std::size_t next_ = 0;           // index in buffer_ of the byte at pos_
};

// False exactly when the log of `db_path` is missing, empty, or a bare version-2 header. Errors: Io
// naming the log when it cannot be looked at or read, which tells neither way, or is a directory.
Result<bool> needs_recovery(fs::FileSystem& fs, std::string_view db_path);

// Reads the log of `db_path`. A missing log gives no entries and offset 0. Fails with Io naming the
// log when it cannot be looked up, opened or read, CorruptedFile for a header cut short and
// UnsupportedWalVersion for a version other than 2, both naming the log (fs::damage_in_file). Logs
// an error event for a record that fails its checksum or cannot be decoded and a warn event for a
// transaction that lacks its commit.
template <class T>
Result<WalRecovery<T>> read_entries(fs::FileSystem& fs, std::string_view db_path);

// What the log of `db_path` tells of the element type it was written in, for a database without its
// element-type record: the types in which every insert and vector update decodes exactly
// (decodes_exactly), read up to the first record that is damaged or fits no type. Untold when the log
// needs no recovery, holds no record or carries no vector. Errors: those of needs_recovery, and Io,
// CorruptedFile or UnsupportedWalVersion naming the log as read_entries.
Result<file_format::ElementTypes> logged_element_types(fs::FileSystem& fs, std::string_view db_path);

// Reads records from the reader's position to the end of the committed part; the offset is
// measured from the reader's start. Fails with Io when a read fails (the end of the input is not a
// failure: it ends the records).
template <class T>
Result<WalRecovery<T>> read_entries_from_reader(WalFileReader reader);

}  // namespace dazevizer::storage
