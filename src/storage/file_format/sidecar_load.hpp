// Attaching the index sidecars at open. A sidecar is accepted only when its meta record binds it to
// exactly the files just loaded; a stale Tarvik sidecar would make searches silently wrong, so it is
// rejected (and deleted when the open may write). The text sidecar is the only copy of the keywords
// and texts, which the log does not hold: it is never deleted, and one whose record does not match
// (a flush cut short between the main file and the record) is still kept when it reads whole.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "index/tarvik/tarvik.hpp"
#include "storage/file_format/options.hpp"
#include "storage/fs/fs.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage::file_format {

enum class SidecarOutcome {
  Absent,      // no sidecar file
  Installed,   // read and installed in the table
  Rejected,    // its meta record is missing, malformed or does not match
  Unreadable,  // the record matched but the sidecar's reader refused it
  KeptStale,   // text only: the record did not match, but the sidecar read whole and was installed
};

// The warn events (followed by " repair=" and whether files were deleted).
inline constexpr std::string_view kTarvikRejectedWarning =
    "Tarvik sidecar 元数据缺失或不匹配，已拒绝 (Tarvik sidecar metadata missing or mismatched, rejected)";
inline constexpr std::string_view kTextRejectedWarning =
    "TextIndex sidecar 元数据缺失或不匹配，已拒绝 (TextIndex sidecar metadata missing or mismatched, rejected)";
// Followed by the number of nodes whose entries were dropped because they no longer exist.
inline constexpr std::string_view kTextKeptWarning =
    "TextIndex sidecar 元数据不匹配，但 sidecar 可完整读取，已保留 (TextIndex sidecar metadata mismatched; the "
    "sidecar reads whole and was kept)，丢弃了已不存在节点的条目数 (entries of missing nodes dropped): ";

// The Tarvik sidecar read ahead of its checks, so that its checksum and decoding overlap the loading
// of the main file. Every file-system call is made by start(), on the opening thread and in order;
// only the work on the mapped bytes runs on another thread, or on the opening thread when it asks for
// the outcome where no thread could start. Destruction waits for that work.
class TarvikReadAhead {
 public:
  // Maps "<path>.tarvik" and starts checksumming and decoding it; holds nothing when it does not exist.
  // Errors: Io naming the sidecar when it cannot be opened or mapped, which is no sign of damage.
  static Result<TarvikReadAhead> start(fs::FileSystem& fs, const std::string& path);

  bool sidecar_exists() const noexcept { return exists_; }
  // The sidecar's checksum. Waits for the work.
  std::uint32_t checksum();
  // The decoded index, or the decoder's error. Waits for the work; call once.
  Result<index::Tarvik> take_index();

 private:
  struct Outcome {
    std::uint32_t checksum;
    Result<index::Tarvik> index;
  };
  Outcome& outcome();

  bool exists_ = false;
  std::future<Outcome> pending_;
  std::optional<Outcome> outcome_;
};

// Loads the sidecar `ahead` read into the table's Tarvik index when its record matches the table as
// loaded (before the log replay). With `writable`, a rejected sidecar is deleted with its record, an
// unreadable one without it. Under MissingIndexPolicy::Error an absent, rejected or unreadable
// sidecar fails with ImmutableGenerationInvalid; otherwise every problem is a warn event and the
// table has no index. A file of the check that cannot be read or looked at fails the open with an Io
// error naming it, and nothing is deleted.
// The error of a text-index change refused because the saved sidecar does not read whole, followed
// by ": " and the sidecar's path.
inline constexpr std::string_view kTextSidecarUnreadable =
    "TextIndex sidecar 无法完整读取，文本索引未修改 (The text index file does not read whole; the text index was "
    "not changed)";

template <class T>
Result<SidecarOutcome> load_tarvik_index(fs::FileSystem& fs, MemTable<T>& table, const std::string& path,
                                         bool writable, MissingIndexPolicy policy, TarvikReadAhead& ahead);

// Loads "<path>.text" into the table's text index when its record matches the main file. When it does
// not, a sidecar that reads whole is installed all the same (KeptStale, with a warn event) without the
// entries of nodes the table no longer holds; under MissingIndexPolicy::Error the open fails instead.
// Nothing is ever deleted (`writable` only shows in the warn event). Errors as above: a sidecar that
// cannot be read is never taken for a missing one, which a later flush would replace.
Result<SidecarOutcome> load_text_index(fs::FileSystem& fs, MemTableBase& table, const std::string& path, bool writable,
                                       MissingIndexPolicy policy);

// Before the first change to the text index of a table opened without reading "<path>.text": reads
// the sidecar as an open with load_text_index would have, so that the flush that saves the change
// keeps what the sidecar held. A missing sidecar leaves the index empty. Errors: the Io error naming a
// file that cannot be read or looked at, and CorruptedFile (kTextSidecarUnreadable) naming a sidecar
// that does not read whole; the change must then be refused, and the index and the sidecar stay as
// they are. Nothing is read once the table holds the sidecar's index.
Result<void> read_text_sidecar_before_change(fs::FileSystem& fs, MemTableBase& table, const std::string& path);

}  // namespace dazevizer::storage::file_format
