#include "storage/wal/reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <type_traits>
#include <variant>

#include "bytes.hpp"
#include "log.hpp"
#include "storage/wal/cut.hpp"
#include "storage/wal/format.hpp"
#include "storage/wal/wal.hpp"
#include "vector/vector.hpp"

namespace dazevizer::storage {

namespace {

bool is_header(std::span<const std::byte> bytes) noexcept {
  return std::ranges::equal(bytes, wal_format::kHeader);
}

// Groups decoded records into committed units: a single-operation record commits by itself, a
// transaction's entries commit at the TxCommit that matches its TxBegin.
template <class T>
class TransactionGrouper {
 public:
  // `end` is the offset at which the entry's record ends.
  void add(WalEntry<T>&& entry, std::uint64_t end) {
    if (const auto* begin = std::get_if<wal::TxBegin>(&entry)) {
      pending_.clear();  // a begin without its commit is superseded silently
      open_tx_ = begin->tx_id;
    } else if (const auto* commit = std::get_if<wal::TxCommit>(&entry)) {
      if (open_tx_ != commit->tx_id) return;  // no transaction open, or another one: ignored
      std::ranges::move(pending_, std::back_inserter(committed_));
      pending_.clear();
      open_tx_.reset();
      committed_end_ = end;
    } else if (open_tx_) {
      pending_.push_back(std::move(entry));
    } else {
      committed_.push_back(std::move(entry));
      committed_end_ = end;
    }
  }

  WalRecovery<T> finish() && {
    if (open_tx_ && !pending_.empty()) {
      log::warn(wal_format::kLogTarget,
                "丢弃了一个不完整事务 ({} 个操作)，缺少 TxCommit (Discarded partial transaction, {} ops, missing "
                "TxCommit)。WAL 截断至偏移 {}",
                pending_.size(), pending_.size(), committed_end_);
    }
    return {std::move(committed_), committed_end_};
  }

 private:
  std::vector<WalEntry<T>> committed_;
  std::vector<WalEntry<T>> pending_;
  std::optional<std::uint64_t> open_tx_;
  std::uint64_t committed_end_ = 0;
};

// Where the records of the open log `file` begin: after a version-2 header, or at byte 0 of a
// headerless log (one that does not begin with the magic). CorruptedFile for a header cut short,
// UnsupportedWalVersion for another version.
Result<std::uint64_t> records_start(fs::File& file) {
  std::array<std::byte, wal_format::kHeaderSize> head{};
  DAZEVIZER_TRY(auto got, file.read_at(0, head));
  const auto magic = std::span(head).first(wal_format::kMagic.size());
  if (got < wal_format::kMagic.size() || !std::ranges::equal(magic, wal_format::kMagic)) return 0;
  if (got < wal_format::kHeaderSize) {
    return fail(IlvarenError::corrupted_file("WAL 版本头被截断 (WAL header truncated)"));
  }
  const auto version = load_le<std::uint16_t>(head, wal_format::kMagic.size());
  if (version != wal_format::kVersion) {
    return fail(IlvarenError::unsupported_wal_version(version, wal_format::kVersion));
  }
  return wal_format::kHeaderSize;
}

}  // namespace

WalFileReader::WalFileReader(fs::File file, std::uint64_t start, std::uint64_t size)
    : file_(std::move(file)), start_(start), size_(std::max(size, start)), pos_(start) {}

Result<bool> WalFileReader::read_exact(std::span<std::byte> out) {
  if (out.size() > remaining()) return false;
  while (!out.empty()) {
    if (next_ == buffer_.size()) {
      if (out.size() >= wal_format::kBufferSize) {  // a large body goes straight to its buffer
        DAZEVIZER_TRY(auto n, file_.read_at(pos_, out));
        pos_ += n;
        return n == out.size();
      }
      auto filled = refill();
      if (!filled || !*filled) return filled;
    }
    const std::size_t take = std::min(out.size(), buffer_.size() - next_);
    std::memcpy(out.data(), buffer_.data() + next_, take);
    next_ += take;
    pos_ += take;
    out = out.subspan(take);
  }
  return true;
}

Result<bool> WalFileReader::refill() {
  buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(wal_format::kBufferSize, remaining())));
  next_ = 0;
  auto n = file_.read_at(pos_, buffer_);
  if (!n) {
    buffer_.clear();
    return fail(std::move(n.error()));
  }
  buffer_.resize(*n);  // short only when the file shrank under us
  return *n != 0;
}

Result<bool> needs_recovery(fs::FileSystem& fs, std::string_view db_path) {
  const std::string path = wal_path(db_path);
  DAZEVIZER_TRY(auto stat, fs::stat_if_present(fs, path));
  // A directory holds no records to recover, and no writer could open it: it is named, as opening fails.
  if (stat && stat->is_dir) return fail(fs::io_on_file(IlvarenError::io_errno(EISDIR), kCannotOpenLog, path));
  if (!stat || stat->size == 0) return false;
  if (stat->size != wal_format::kHeaderSize) return true;
  auto bytes = fs::read_file(fs, path);
  if (!bytes) return fail(fs::cannot_read(std::move(bytes.error()), path));
  return !is_header(std::as_bytes(std::span(bytes->data(), bytes->size())));
}

namespace {

// A reader over the records of the existing log at `path`, from after its header.
Result<WalFileReader> open_records(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::Read));
  DAZEVIZER_TRY(auto start, fs::read_from_file(records_start(file), path));
  DAZEVIZER_TRY(auto size, file.size());
  return WalFileReader(std::move(file), start, size);
}

template <class T>
Result<WalRecovery<T>> read_existing_log(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto reader, open_records(fs, path));
  const std::uint64_t start = reader.start();
  auto recovered = read_entries_from_reader<T>(std::move(reader));
  if (recovered) recovered->committed_end += start;
  return recovered;
}

}  // namespace

template <class T>
Result<WalRecovery<T>> read_entries(fs::FileSystem& fs, std::string_view db_path) {
  const std::string path = wal_path(db_path);
  // Only a missing log is empty: any other failure must not let the caller cut the log to nothing.
  DAZEVIZER_TRY(auto stat, fs::stat_if_present(fs, path));
  if (!stat) return WalRecovery<T>{};
  auto recovered = read_existing_log<T>(fs, path);
  if (!recovered) return fail(fs::cannot_read(std::move(recovered.error()), path));
  return recovered;
}

namespace {

// Hands `on_body(body, index)` each record's body, in order, until it returns false or a record is
// incomplete, too long or fails its checksum. Fails with Io when a read fails.
template <class OnBody>
Result<void> for_each_body(WalFileReader& reader, OnBody&& on_body) {
  std::vector<std::byte> body;
  for (std::uint64_t index = 0;; ++index) {
    std::array<std::byte, 4> length_bytes;
    DAZEVIZER_TRY(auto got, reader.read_exact(length_bytes));
    if (!got) return {};
    const std::uint32_t length = load_le<std::uint32_t>(length_bytes, 0);
    // Too long, or longer than what is left: over before anything is allocated for it.
    if (length > wal_format::kMaxBodyBytes || std::uint64_t{length} + 4 > reader.remaining()) return {};
    body.resize(length);
    std::array<std::byte, 4> crc_bytes;
    // A failed read is not damage: ending here would let the caller cut committed records away.
    DAZEVIZER_TRY(auto body_read, reader.read_exact(body));
    if (!body_read) return {};
    DAZEVIZER_TRY(auto crc_read, reader.read_exact(crc_bytes));
    if (!crc_read) return {};
    const std::uint32_t stored = load_le<std::uint32_t>(crc_bytes, 0);
    const std::uint32_t computed = crc32(body);
    if (stored != computed) {
      log::error(wal_format::kLogTarget,
                 "WAL CRC 校验不匹配 (CRC mismatch)，第 {} 条记录: 存储={:#010x}, 计算={:#010x}。停止恢复 (Stopping "
                 "recovery)",
                 index, stored, computed);
      return {};
    }
    if (!on_body(std::span<const std::byte>(body), index)) return {};
  }
}

static_assert(std::is_same_v<std::variant_alternative_t<wal_format::kInsertTag, WalEntry<f16>>, wal::Insert<f16>>);
static_assert(
    std::is_same_v<std::variant_alternative_t<wal_format::kUpdateVectorTag, WalEntry<f16>>, wal::UpdateVector<f16>>);

// Whether a body carries a vector (an insert or a vector update), whose width tells the element type.
bool carries_vector(std::span<const std::byte> body) {
  if (body.size() < sizeof(std::uint32_t)) return false;
  const auto tag = load_le<std::uint32_t>(body, 0);
  return tag == wal_format::kInsertTag || tag == wal_format::kUpdateVectorTag;
}

// Which element types one body decodes exactly in, in the record's code order.
file_format::ElementTypes types_of_body(std::span<const std::byte> body) {
  static_assert(file_format::element_type_format::kNames ==
                std::array{VectorType<f16>::name, VectorType<float>::name, VectorType<std::uint64_t>::name});
  const std::array fits{decodes_exactly<f16>(body), decodes_exactly<float>(body), decodes_exactly<std::uint64_t>(body)};
  return file_format::ElementTypes::told_by([&](std::size_t i) { return fits[i]; });
}

// The types in which every record from the reader's position that carries a vector decodes exactly,
// up to the first record that fits no type.
Result<file_format::ElementTypes> types_of_records(WalFileReader reader) {
  auto allowed = file_format::ElementTypes::untold();
  DAZEVIZER_TRY_VOID(for_each_body(reader, [&](std::span<const std::byte> body, std::uint64_t) {
    const auto fits = types_of_body(body);
    // A body that fits no type is damage, which ends the replay too: the records before it tell.
    if (!fits.first()) return false;
    if (carries_vector(body)) allowed = allowed & fits;
    return true;
  }));
  return allowed;
}

}  // namespace

template <class T>
Result<WalRecovery<T>> read_entries_from_reader(WalFileReader reader) {
  TransactionGrouper<T> grouper;
  DAZEVIZER_TRY_VOID(for_each_body(reader, [&](std::span<const std::byte> body, std::uint64_t index) {
    auto entry = decode_body<T>(body);
    if (!entry) {
      log::error(wal_format::kLogTarget, "WAL 反序列化错误 (Deserialize error)，第 {} 条记录: {}。停止恢复 (Stopping recovery)",
                 index, entry.error());
      return false;
    }
    grouper.add(std::move(*entry), reader.consumed());
    return true;
  }));
  return std::move(grouper).finish();
}

Result<file_format::ElementTypes> logged_element_types(fs::FileSystem& fs, std::string_view db_path) {
  const std::string path = wal_path(db_path);
  DAZEVIZER_TRY(const bool needed, needs_recovery(fs, db_path));
  if (!needed) return file_format::ElementTypes::untold();
  DAZEVIZER_TRY(const bool short_log, is_short_log(fs, path));
  if (short_log) return file_format::ElementTypes::untold();
  auto reader = open_records(fs, path);
  auto scanned = reader ? types_of_records(std::move(*reader))
                        : Result<file_format::ElementTypes>(fail(std::move(reader.error())));
  if (!scanned) return fail(fs::cannot_read(std::move(scanned.error()), path));
  return scanned;
}

#define DAZEVIZER_WAL_READER_INSTANTIATE(T)                                                     \
  template Result<WalRecovery<T>> read_entries<T>(fs::FileSystem&, std::string_view);          \
  template Result<WalRecovery<T>> read_entries_from_reader<T>(WalFileReader);

DAZEVIZER_WAL_READER_INSTANTIATE(f16)
DAZEVIZER_WAL_READER_INSTANTIATE(float)
DAZEVIZER_WAL_READER_INSTANTIATE(std::uint64_t)

#undef DAZEVIZER_WAL_READER_INSTANTIATE

}  // namespace dazevizer::storage
