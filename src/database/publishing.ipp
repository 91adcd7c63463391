// Manual compaction and generation publishing: both move the table to its data files the way a
// flush does, and publishing then describes exactly those files in a generation manifest.
#include <string>

#include "database/database.hpp"
#include "database/locks.hpp"
#include "log.hpp"
#include "storage/file_format/load.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database {

namespace {

constexpr std::string_view kGenerationWithoutIndex =
    "向量索引文件未能保存，generation 中没有最新的向量索引 (The vector index file could not be saved: the "
    "generation holds no up-to-date vector index)";

using IndexSidecar = storage::MemTableBase::IndexSidecar;

}  // namespace

template <class T>
Result<void> Database<T>::compact() {
  DAZEVIZER_TRY(auto operation, begin_write("compact"));
  {
    auto table_guard = write_or_recover(memtable_->lock);
    log::info(kDatabaseTarget, "手动压实开始 (Manual compaction started): {}", path_);
    if (memtable_->table.bq_signatures_stale()) memtable_->table.refresh_bq_signatures();
  }
  // The lock is given up between the refresh and the save so searches and writes can run meanwhile.
  {
    auto table_guard = write_or_recover(memtable_->lock);
    DAZEVIZER_TRY_VOID(save_and_clear_log_locked());
    memtable_->table.advise_cold_vectors_dontneed();
  }
  log::info(kDatabaseTarget, "手动压实完成 (Manual compaction completed): {}", path_);
  return {};
}

template <class T>
Result<storage::snapshot::GenerationManifest> Database<T>::publish_generation_manifest(std::string_view generation_id) {
  DAZEVIZER_TRY(auto operation, begin_write("publish_generation_manifest"));
  // Refused before anything is written: the flush could save a vector index held back for the
  // standing generation, which would then no longer open.
  DAZEVIZER_TRY_VOID(storage::snapshot::check_generation_id(generation_id));
  // One hold of the write lock from the save through the manifest: a write, flush or compaction in
  // between would leave a manifest whose count or checksums describe another state.
  auto table_guard = write_or_recover(memtable_->lock);
  // A data file or log removed under the writer makes the table unsaved here, so that the flush puts
  // it back whole.
  auto lost = lost_names_locked();
  // With nothing new to save the flush writes no data file, so a vector file or flush marker that
  // went behind the writer's back is looked for first: without it no open could load the generation,
  // and the refused publication then leaves a held vector index save unwritten, the files the standing
  // generation lists as they are. It names a file that cannot be followed as what it is.
  if (!memtable_->table.has_unsaved_changes()) {
    DAZEVIZER_TRY_VOID(storage::file_format::check_vector_companions(*fs_, path_));
  }
  DAZEVIZER_TRY_VOID(std::move(lost));
  // A new manifest is to follow, so the flush may try a vector index save held back for the last one.
  const bool held = release_index_save();
  auto manifest = save_and_write_manifest_locked(generation_id);
  // A failed publication holds the save back again only for the generation that held it before.
  if (manifest || held) hold_pending_index_save(manifest.has_value());
  return manifest;
}

template <class T>
Result<storage::snapshot::GenerationManifest> Database<T>::save_and_write_manifest_locked(
    std::string_view generation_id) {
  DAZEVIZER_TRY_VOID(save_and_clear_log_locked());
  memtable_->table.advise_cold_vectors_dontneed();
  const storage::MemTable<T>& table = memtable_->table;
  const std::string trimmed_id(storage::snapshot::trim_generation_id(generation_id));
  return storage::snapshot::write_manifest(*fs_, path_, trimmed_id, std::string(VectorType<T>::name), table.dim(),
                                           table.payloads().size());
}

template <class T>
bool Database<T>::release_index_save() {
  storage::MemTable<T>& table = memtable_->table;
  if (table.index_sidecar() != IndexSidecar::HeldForGeneration) return false;
  table.set_index_sidecar(IndexSidecar::Unsaved);
  return true;
}

// Saving the vector index later with nothing else changed would rewrite files the manifest in place
// lists (the new one, or the earlier one a failed publication leaves); readers set a stale index file
// aside, so the save waits for the next change or publication instead.
template <class T>
void Database<T>::hold_pending_index_save(bool published) {
  storage::MemTable<T>& table = memtable_->table;
  if (table.index_sidecar() != IndexSidecar::Unsaved) return;
  table.set_index_sidecar(IndexSidecar::HeldForGeneration);
  if (published) log::warn(kDatabaseTarget, "{}: {}", kGenerationWithoutIndex, path_);
}

}  // namespace dazevizer::database
