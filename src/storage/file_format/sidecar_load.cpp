#include "storage/file_format/sidecar_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "log.hpp"
#include "storage/file_format/main_format.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/sidecar_files.hpp"
#include "storage/file_format/sidecar_meta.hpp"

namespace dazevizer::storage::file_format {

namespace {

using main_format::kLogTarget;

Result<SidecarOutcome> refuse_or(MissingIndexPolicy policy, std::string text, SidecarOutcome outcome) {
  if (policy == MissingIndexPolicy::Error) return fail(IlvarenError::immutable_generation_invalid(std::move(text)));
  return outcome;
}

// An index whose dimension is not the table's cannot serve it (and would break the index's invariants).
Result<index::Tarvik> matching_dimension(Result<index::Tarvik> loaded, std::uint64_t dim) {
  if (!loaded) return loaded;
  if (loaded->dim() != dim) {
    return fail(IlvarenError::io(
        fmt::format("Tarvik 索引维度与数据库不一致 (Tarvik index dimension mismatch): 索引 {}，数据库 {}", loaded->dim(), dim)));
  }
  return loaded;
}

// A sidecar reader's failure as its events and errors show it: an I/O error (a refused file is one
// of the invalid-data kind) by its bare message, anything else by its display text.
std::string reader_failure(const IlvarenError& error) {
  return error.kind() == ErrorKind::Io ? error.text() : error.display();
}

// The text index without the entries of nodes the table does not hold, and how many nodes that took.
std::pair<index::TextIndex, std::uint64_t> without_missing_nodes(const index::TextIndex& text,
                                                                 const MemTableBase& table) {
  std::set<std::uint64_t> dropped;
  const auto live = [&](std::uint64_t id) {
    if (table.payloads().contains(id)) return true;
    dropped.insert(id);
    return false;
  };
  index::TextIndex::KeywordMap keywords;
  for (const auto& [keyword, ids] : text.keywords()) {
    std::vector<std::uint64_t> kept;
    std::copy_if(ids.begin(), ids.end(), std::back_inserter(kept), live);
    // The key is built before the map takes it: a copy failing inside the map would leave it broken.
    if (!kept.empty()) keywords.emplace(std::string(keyword), std::move(kept));
  }
  index::TextIndex::PostingMap postings;
  for (const auto& [term, counts] : text.postings()) {
    index::TextIndex::NodeCounts kept;
    for (const auto& [id, count] : counts) {
      if (live(id)) kept.emplace(id, count);
    }
    if (!kept.empty()) postings.emplace(std::string(term), std::move(kept));
  }
  index::TextIndex::DocLenMap doc_len;
  for (const auto& [id, length] : text.doc_len()) {
    if (live(id)) doc_len.emplace(id, length);
  }
  return {index::TextIndex::from_stored(std::move(keywords), std::move(postings), std::move(doc_len)),
          dropped.size()};
}

// A text sidecar whose record does not match: a flush cut short between the main file and the
// record, or one whose text file was replaced just before the cut. It is the only copy of what
// the flushes wrote, so when it still reads whole it is kept rather than lost at the next flush.
Result<SidecarOutcome> keep_intact_text(fs::FileSystem& fs, MemTableBase& table, const std::string& sidecar,
                                        bool writable) {
  DAZEVIZER_TRY(auto loaded, read_text_index_file(fs, sidecar));
  if (!loaded) {
    log::warn(kLogTarget, "{} repair={}", kTextRejectedWarning, writable);
    return SidecarOutcome::Rejected;
  }
  auto [kept, dropped] = without_missing_nodes(*loaded, table);
  log::warn(kLogTarget, "{}{}", kTextKeptWarning, dropped);
  table.mutable_text_index() = std::move(kept);
  return SidecarOutcome::KeptStale;
}

}  // namespace

Result<TarvikReadAhead> TarvikReadAhead::start(fs::FileSystem& fs, const std::string& path) {
  TarvikReadAhead ahead;
  const std::string sidecar = tarvik_path(path);
  auto mapped = fs::map_whole_file(fs, sidecar);
  if (!mapped) {
    if (fs::is_absent(mapped.error())) {
      DAZEVIZER_TRY(const bool free, fs::is_free_name(fs, sidecar));
      if (free) return ahead;
    }
    return fail(fs::cannot_read(std::move(mapped.error()), sidecar));
  }
  ahead.exists_ = true;
  auto read = [mapping = std::make_shared<const fs::Mapping>(std::move(*mapped))] {
    return Outcome{crc32(mapping->bytes()), index::Tarvik::decode_sidecar(mapping->bytes())};
  };
  try {
    ahead.pending_ = std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    // No thread to be had (a thread limit, no room for its stack): the opening thread reads it when asked.
    ahead.pending_ = std::async(std::launch::deferred, read);
  }
  return ahead;
}

TarvikReadAhead::Outcome& TarvikReadAhead::outcome() {
  if (!outcome_) outcome_ = pending_.get();
  return *outcome_;
}

std::uint32_t TarvikReadAhead::checksum() { return outcome().checksum; }

Result<index::Tarvik> TarvikReadAhead::take_index() { return std::move(outcome().index); }

template <class T>
Result<SidecarOutcome> load_tarvik_index(fs::FileSystem& fs, MemTable<T>& table, const std::string& path,
                                         bool writable, MissingIndexPolicy policy, TarvikReadAhead& ahead) {
  const std::string sidecar = tarvik_path(path);
  if (!ahead.sidecar_exists()) return refuse_or(policy, "Tarvik sidecar 缺失", SidecarOutcome::Absent);
  DAZEVIZER_TRY(auto valid, validate_tarvik_meta(fs, path, table.payloads().size(), table.dim(),
                                                 [&] { return Result<std::uint32_t>(ahead.checksum()); }));
  if (!valid) {
    log::warn(kLogTarget, "{} repair={}", kTarvikRejectedWarning, writable);
    if (writable) {
      (void)fs.unlink(sidecar);
      (void)fs.unlink(tarvik_meta_path(path));
    }
    return refuse_or(policy, "Tarvik sidecar 元数据不匹配", SidecarOutcome::Rejected);
  }
  auto loaded = matching_dimension(ahead.take_index(), table.dim());
  if (!loaded) {
    const std::string why = reader_failure(loaded.error());
    log::warn(kLogTarget, "Tarvik 索引加载失败 (Tarvik index load failed)（将在首次查询时自动重建）: {}", why);
    if (writable) (void)fs.unlink(sidecar);
    return refuse_or(policy, "Tarvik sidecar 损坏: " + why, SidecarOutcome::Unreadable);
  }
  loaded->log_loaded();
  table.install_tarvik(std::move(*loaded));
  // Searches through the index read vectors out of order.
  if (table.vec_pool().has_mapping()) table.vec_pool().advise_random();
  return SidecarOutcome::Installed;
}

Result<SidecarOutcome> load_text_index(fs::FileSystem& fs, MemTableBase& table, const std::string& path, bool writable,
                                       MissingIndexPolicy policy) {
  const std::string sidecar = text_path(path);
  DAZEVIZER_TRY(auto present, fs::stat_if_present(fs, sidecar));
  if (!present) return refuse_or(policy, "TextIndex sidecar 缺失", SidecarOutcome::Absent);
  // A directory cannot be read under any policy: it is named, as any other file that cannot be read.
  if (present->is_dir) return fail(fs::cannot_read(IlvarenError::io_errno(EISDIR), sidecar));
  DAZEVIZER_TRY(auto valid, validate_text_index_meta(fs, path));
  if (!valid) {
    if (policy != MissingIndexPolicy::Error) return keep_intact_text(fs, table, sidecar, writable);
    log::warn(kLogTarget, "{} repair={}", kTextRejectedWarning, writable);
    return refuse_or(policy, "TextIndex sidecar 元数据不匹配", SidecarOutcome::Rejected);
  }
  DAZEVIZER_TRY(auto loaded, read_text_index_file(fs, sidecar));
  if (!loaded) {
    const std::string why = reader_failure(loaded.error());
    log::warn(kLogTarget, "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): {}", why);
    return refuse_or(policy, "TextIndex sidecar 损坏: " + why, SidecarOutcome::Unreadable);
  }
  table.mutable_text_index() = std::move(*loaded);
  return SidecarOutcome::Installed;
}

Result<void> read_text_sidecar_before_change(fs::FileSystem& fs, MemTableBase& table, const std::string& path) {
  if (table.text_sidecar_read()) return {};
  DAZEVIZER_TRY(auto outcome, load_text_index(fs, table, path, /*writable=*/true, MissingIndexPolicy::Fallback));
  if (outcome == SidecarOutcome::Rejected || outcome == SidecarOutcome::Unreadable) {
    return fail(IlvarenError::corrupted_file(fmt::format("{}: {}", kTextSidecarUnreadable, text_path(path))));
  }
  table.set_text_sidecar_read(true);
  return {};
}

template Result<SidecarOutcome> load_tarvik_index(fs::FileSystem&, MemTable<f16>&, const std::string&, bool,
                                                  MissingIndexPolicy, TarvikReadAhead&);
template Result<SidecarOutcome> load_tarvik_index(fs::FileSystem&, MemTable<float>&, const std::string&, bool,
                                                  MissingIndexPolicy, TarvikReadAhead&);
template Result<SidecarOutcome> load_tarvik_index(fs::FileSystem&, MemTable<std::uint64_t>&, const std::string&, bool,
                                                  MissingIndexPolicy, TarvikReadAhead&);

}  // namespace dazevizer::storage::file_format
