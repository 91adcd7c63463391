#include "storage/file_format/save.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string_view>

#include "log.hpp"
#include "storage/file_format/flush_marker.hpp"
#include "storage/file_format/main_format.hpp"
#include "storage/file_format/main_writer.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/sidecar_files.hpp"
#include "storage/file_format/sidecar_meta.hpp"

namespace dazevizer::storage::file_format {

namespace {

using main_format::kLogTarget;

static_assert(kBqSignatureWords == main_format::kSignatureWords);

class TableNodes final : public MainFileSource {
 public:
  explicit TableNodes(const MemTableBase& table) : table_(table) {}

  std::optional<std::string_view> payload(std::uint64_t id) const override {
    const auto it = table_.payloads().find(id);
    if (it == table_.payloads().end()) return std::nullopt;
    return it->second.raw();
  }
  void visit_edges(std::uint64_t id, const EdgeSink& sink) const override {
    for (const Edge& e : table_.edges_from(id)) sink(e.label, e.target_id, e.weight);
  }

 private:
  const MemTableBase& table_;
};

// Deletion of files that usually do not exist, forced so that a power cut cannot bring them back;
// a failure changes nothing the open relies on.
void remove_if_present(fs::FileSystem& fs, std::initializer_list<std::string> paths) {
  (void)fs::remove_durably(fs, std::span(paths.begin(), paths.size()));
}

// The Tarvik record binds its sidecar to the data files by sizes, counts and the sidecar's own
// checksum only; a flush that keeps those sizes (vector updates, a delete plus an insert reusing the
// slot) would leave it matching an index that names deleted nodes. So it goes, durably, before any
// data file changes, and only the sidecar step writes a record again.
Result<void> remove_tarvik_meta(fs::FileSystem& fs, const std::string& path) {
  const std::string meta = tarvik_meta_path(path);
  return fs::remove_durably(fs, std::span(&meta, 1));
}

}  // namespace

// A failed save only warns (the index can be built again) and is reported, so that the next flush
// tries again.
template <class T>
bool save_index_sidecar(fs::FileSystem& fs, const MemTable<T>& table, const std::string& path) {
  if (!table.tarvik_index()) {
    remove_if_present(fs, {tarvik_path(path)});
    return true;
  }
  auto saved = write_tarvik_file(fs, *table.tarvik_index(), tarvik_path(path));
  if (!saved) {
    log::warn(kLogTarget, "Tarvik 索引持久化失败（不影响主数据）(Tarvik persist failed, main data unaffected): {}",
              saved.error().text());
    return false;
  }
  const auto dim = static_cast<std::uint32_t>(table.dim());
  if (auto written = write_tarvik_meta(fs, path, table.payloads().size(), dim, *saved); !written) {
    log::warn(kLogTarget, "Tarvik 元数据持久化失败 (Tarvik metadata persistence failed): {}", written.error().text());
    return false;
  }
  return true;
}

namespace {

// The failure to write the text sidecar, led by what failed; the file is named once, where the
// error (a refused rename, say) does not name it already.
IlvarenError text_save_failure(IlvarenError error, const std::string& sidecar) {
  return fs::io_on_file_named_once(std::move(error), "TextIndex 持久化失败 (TextIndex persist failed)", sidecar);
}

// The text sidecar is the only copy of the keywords and texts, so it is never deleted here, nor
// written over by an index that does not hold what it held (not read this session) or holds nothing:
// the existing file is kept, and its record follows the new main file. A sidecar that cannot be
// written is returned, named, and leaves no temporary file.
std::optional<IlvarenError> save_text_sidecar(fs::FileSystem& fs, const MemTableBase& table, const std::string& path) {
  const std::string sidecar = text_path(path);
  if (!table.text_sidecar_read()) {
    // Invariant: every change to the text index reads the sidecar first.
    DAZEVIZER_INVARIANT(table.text_index().holds_nothing(), "an unread text sidecar's index was changed");
  } else if (auto saved = write_text_index_file(fs, table.text_index(), sidecar); !saved) {
    return text_save_failure(std::move(saved.error()), sidecar);
  }
  // Only a sidecar that is not there loses its record: one that cannot be looked at keeps it.
  auto present = fs::stat_if_present(fs, sidecar);
  if (present && !*present) {
    remove_if_present(fs, {text_meta_path(path)});
    return std::nullopt;
  }
  auto written = present ? write_text_index_meta(fs, path) : Result<void>(fail(std::move(present.error())));
  if (!written) {
    log::warn(kLogTarget, "TextIndex 元数据持久化失败 (TextIndex metadata persistence failed): {}",
              written.error().text());
  }
  return std::nullopt;
}

template <class T>
SaveOutcome save_sidecars(fs::FileSystem& fs, const MemTable<T>& table, const std::string& path) {
  const bool index_saved = save_index_sidecar(fs, table, path);
  return SaveOutcome{.index_saved = index_saved, .text_failure = save_text_sidecar(fs, table, path)};
}

template <class T>
Result<void> save_vector_file_layout(fs::FileSystem& fs, MemTable<T>& table, const std::string& path,
                                     const Placements& placements, SavedMainFile& saved_main) {
  DAZEVIZER_TRY(auto rows, table.flush_vector_file(fs, vector_path(path), placements.vectors));
  DAZEVIZER_TRY_VOID(save_idb(fs, table, path, rows, /*vectors_in_vec_file=*/true, saved_main.file, placements.main));
  DAZEVIZER_TRY_VOID(write_flush_marker(fs, path));
  return {};
}

template <class T>
Result<void> save_single_file_layout(fs::FileSystem& fs, MemTable<T>& table, const std::string& path,
                                     const Placements& placements, SavedMainFile& saved_main) {
  const std::uint64_t slots = table.vec_pool().slot_count();
  DAZEVIZER_TRY_VOID(save_idb(fs, table, path, slots, /*vectors_in_vec_file=*/false, saved_main.file, placements.main));
  table.absorb_vector_mapping();
  remove_if_present(fs, {vector_path(path), marker_path(path)});
  return {};
}

}  // namespace

template <class T>
Result<void> save_idb(fs::FileSystem& fs, MemTable<T>& table, const std::string& path, std::uint64_t vector_count,
                      bool vectors_in_vec_file, std::optional<SavedFile>& placed, const Placement& placement) {
  table.fit_bq_signatures();
  table.refresh_bq_signatures();
  const TableNodes nodes(table);
  MainFileContents contents;
  contents.dim = static_cast<std::uint32_t>(table.dim());
  contents.next_id = table.next_id();
  contents.slot_ids = table.slot_ids();
  contents.nodes = &nodes;
  if (!vectors_in_vec_file) contents.inline_vectors = std::as_bytes(table.contiguous_rows());
  contents.signatures = table.bq_signatures().words();
  contents.signature_words = table.bq_signatures().words_per_slot();
  // Invariant: one pool row per slot, so the inline section is exactly node_count * dim elements.
  DAZEVIZER_INVARIANT(table.vec_pool().slot_count() == table.slot_ids().size(), "the pool has one row per slot");
  DAZEVIZER_TRY(auto summary, write_main_file(fs, path, contents, placed, placement));
  log::info(kLogTarget, "持久化完成 (Flush completed): {} 个槽位(含删除), {} 个向量, {} 个 BQ 签名, 模式 (Mode): {}",
            summary.slot_count, vector_count, summary.signature_count, vectors_in_vec_file ? "Mmap" : "Rom");
  return {};
}

template <class T>
Result<SaveOutcome> save(fs::FileSystem& fs, MemTable<T>& table, const std::string& path, bool single_file,
                         const ForceLog& force_log, SavedMainFile& saved_main) {
  // A log that cannot vouch for every record it acknowledged refuses the flush before any data file
  // changes: a torn vector-file pair is repaired from the log, and a log whose records may be lost
  // cannot be cleared after the save either.
  DAZEVIZER_TRY(const Placements placements, force_log());
  DAZEVIZER_TRY_VOID(remove_tarvik_meta(fs, path));
  DAZEVIZER_TRY_VOID(single_file ? save_single_file_layout(fs, table, path, placements, saved_main)
                                  : save_vector_file_layout(fs, table, path, placements, saved_main));
  return save_sidecars(fs, table, path);
}

#define DAZEVIZER_SAVE(T)                                                                                       \
  template Result<void> save_idb(fs::FileSystem&, MemTable<T>&, const std::string&, std::uint64_t, bool,      \
                                 std::optional<SavedFile>&, const Placement&);                                  \
  template bool save_index_sidecar(fs::FileSystem&, const MemTable<T>&, const std::string&);                 \
  template Result<SaveOutcome> save(fs::FileSystem&, MemTable<T>&, const std::string&, bool, const ForceLog&,  \
                                    SavedMainFile&);
DAZEVIZER_SAVE(f16)
DAZEVIZER_SAVE(float)
DAZEVIZER_SAVE(std::uint64_t)
#undef DAZEVIZER_SAVE

}  // namespace dazevizer::storage::file_format
