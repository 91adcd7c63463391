#include "storage/file_format/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "grow_safe_hash.hpp"
#include "log.hpp"
#include "parallel.hpp"
#include "payload_json.hpp"
#include "storage/file_format/element_type.hpp"
#include "storage/file_format/flush_marker.hpp"
#include "storage/file_format/main_format.hpp"
#include "storage/file_format/main_reader.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/sidecar_load.hpp"
#include "vector/vector.hpp"

namespace dazevizer::storage::file_format {

namespace {

namespace mf = main_format;
using mf::kLogTarget;
using Bytes = std::span<const std::byte>;

IlvarenError allocation_rejected() {
  return IlvarenError::corrupted_file("向量块声明的元素数量无法安全分配 (Vector block allocation rejected)");
}

// How many records ahead of its insert a record's map cells are asked for.
constexpr std::size_t kPrefetchRecords = 8;

// Records scanned by one thread of the pool at a time: a fraction of a millisecond.
constexpr std::size_t kScanRecordsChunk = 1024;

// What the scan of each record found: the text checked and signed, or nothing (a free slot's record,
// or a text the text signer leaves to the parser).
using ScannedRecords = std::vector<std::optional<SignedText>>;

// Checks and signs every live record's text in one pass, on the pool's threads.
ScannedRecords scan_records(std::span<const PayloadRecord> records) {
  ScannedRecords scanned(records.size());
  parallel::for_chunks(0, records.size(), kScanRecordsChunk, [&](std::size_t first, std::size_t stop) {
    for (std::size_t i = first; i < stop; ++i) {
      if (records[i].id != 0) scanned[i] = scan_stored_payload(records[i].raw);
    }
  });
  return scanned;
}

// The cell of a record's text: kept as the scan checked it, else checked by the reader's rules.
Result<PayloadEntry> entry_of(const PayloadRecord& r, const std::optional<SignedText>& scanned) {
  if (scanned) return PayloadEntry::from_signed_raw(r.raw, *scanned);
  return PayloadEntry::from_raw(r.raw);
}

// Adds a slot per record, in file order: record i becomes slot i, signed where its scan signed it and
// left for the searches to sign otherwise. Each record's map cells are fetched a few records ahead of
// its insert: the payload map outgrows the caches and ids land in it in no order.
template <class T>
Result<void> adopt_records(MemTable<T>& table, std::span<const PayloadRecord> records, const ScannedRecords& scanned) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + kPrefetchRecords < records.size()) table.prefetch_slot_cells(records[i + kPrefetchRecords].id);
    const PayloadRecord& r = records[i];
    if (r.id == 0) {
      table.add_free_slot();
      continue;
    }
    DAZEVIZER_TRY(auto entry, entry_of(r, scanned[i]));
    table.adopt_slot(r.id, scanned[i].transform([](const SignedText& text) { return text.signature; }),
                     std::move(entry));
  }
  return {};
}

// The records are gathered first, then adopted in file order.
template <class T>
Result<void> load_payloads(MemTable<T>& table, Bytes file, std::uint64_t node_count, std::uint64_t start,
                           std::uint64_t limit) {
  std::vector<PayloadRecord> records;
  const auto gathered = read_payload_records(file, node_count, start, limit, [&](const PayloadRecord& r) {
    // The reader has checked that the section holds node_count records, so the count is real.
    if (r.slot == 0) {
      records.reserve(node_count);
      table.reserve_slots(node_count);
    }
    records.push_back(r);
    return Result<void>();
  });
  DAZEVIZER_TRY_VOID(adopt_records(table, records, scan_records(records)));
  // A record the reader refused lies after every gathered one, so their faults are reported first.
  return gathered;
}

// An edge the table refuses (an endpoint that is no live node) is the main file's damage, not a
// caller's mistake: it is reported as such.
IlvarenError refused_edge(const EdgeRecord& e, const IlvarenError& refusal) {
  return IlvarenError::corrupted_file(
      fmt::format("边记录无法载入 (Edge record rejected): {} -> {}: {}", e.source, e.target, refusal.display()));
}

// How many records ahead of its link a record's map cells, then the lists behind them, are asked for:
// edges land on scattered targets, and waiting for each target's structures in turn dominates the load.
constexpr std::size_t kLinkSlotsAhead = 16;
constexpr std::size_t kLinkListsAhead = 8;

// Gives each target of the records room for its incoming edges before any is linked, so its lists
// are allocated once at their final size. A damaged record ends the count: the link pass reports it.
template <class T>
void reserve_incoming(MemTable<T>& table, Bytes file, std::uint64_t start, std::uint64_t end) {
  GrowSafeHashMap<std::uint64_t, std::size_t> counts;
  static_cast<void>(read_edge_records(file, start, end, [&](const EdgeRecord& e) -> Result<void> {
    ++counts[e.target];
    return {};
  }));
  for (const auto& [target, count] : counts) table.reserve_incoming(target, count);
}

// Links the records in file order, each some records after it was read (the label views point into
// the mapped file, which outlives the load).
template <class T>
Result<void> link_records(MemTable<T>& table, Bytes file, std::uint64_t start, std::uint64_t end) {
  std::array<EdgeRecord, kLinkSlotsAhead> pending;
  std::size_t read = 0;
  std::size_t linked = 0;
  const auto link_next = [&]() -> Result<void> {
    const EdgeRecord& e = pending[linked++ % kLinkSlotsAhead];
    auto added = table.link(e.source, e.target, std::string(e.label), e.weight);
    if (!added) return fail(refused_edge(e, added.error()));
    return {};
  };
  std::optional<IlvarenError> refused;
  const auto gathered = read_edge_records(file, start, end, [&](const EdgeRecord& e) -> Result<void> {
    table.prefetch_link_slots(e.source, e.target);
    if (read >= kLinkListsAhead) {
      const EdgeRecord& soon = pending[(read - kLinkListsAhead) % kLinkSlotsAhead];
      table.prefetch_link_lists(soon.source, soon.target);
    }
    if (read - linked == kLinkSlotsAhead) {
      if (auto done = link_next(); !done) {
        refused = done.error();
        return done;
      }
    }
    pending[read++ % kLinkSlotsAhead] = e;
    return {};
  });
  if (refused) return fail(*refused);
  // The records read before a damaged one come first, as their faults do.
  while (linked < read) DAZEVIZER_TRY_VOID(link_next());
  return gathered;
}

// Counts, then links the records, then fits the incoming lists to what they hold (also after a
// failure, which leaves reserved entries without edges).
template <class T>
Result<void> load_edges(MemTable<T>& table, Bytes file, std::uint64_t start, std::uint64_t end) {
  reserve_incoming(table, file, start, end);
  auto linked = link_records(table, file, start, end);
  table.fit_incoming_lists();
  return linked;
}

// Appends `rows` rows stored back to back in `bytes` (no alignment assumed) to the pool.
template <class T>
void push_rows(VecPool<T>& pool, Bytes bytes, std::uint64_t rows, std::vector<T>& row) {
  const std::size_t row_bytes = row.size() * sizeof(T);
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::memcpy(row.data(), bytes.data() + i * row_bytes, row_bytes);
    pool.push(row);
  }
}

// Zero rows a torn repair invents exist in no file. A real torn pair's vector file holds every row,
// so a header asking for more zero bytes than this many per byte of the files is damage, refused
// rather than allocated.
constexpr std::uint64_t kZeroRowBytesPerFileByte = 8;

// The torn pair's rows. The whole rows the vector file holds are mapped, as a flushed pair is: an
// append never touches old rows, and a rewrite changed only rows the uncleared log replays (a
// replayed change marks its row, so the next flush rewrites the file). Rows the file lacks are zero,
// left as untouched pages until written; the log replay restores those it holds.
template <class T>
Result<VecPool<T>> load_torn_rows(fs::FileSystem& fs, std::uint64_t dim, const std::string& vec, std::uint64_t rows,
                                  std::uint64_t main_size) {
  DAZEVIZER_TRY(const std::uint64_t vec_size, size_or_zero(fs, vec));
  const std::uint64_t row_bytes = dim * sizeof(T);
  const std::uint64_t held = row_bytes == 0 ? rows : std::min(rows, vec_size / row_bytes);
  const std::uint64_t missing = rows - held;
  // Whole held rows fit the file, so only the missing rows' bytes can overflow or outgrow the files.
  std::uint64_t zero_bytes = 0;
  if (__builtin_mul_overflow(missing, row_bytes, &zero_bytes) ||
      zero_bytes / kZeroRowBytesPerFileByte > main_size + vec_size) {
    return fail(allocation_rejected());
  }
  DAZEVIZER_TRY(auto pool, VecPool<T>::open_mapped(fs, vec, dim, held));
  if (held > 0) {
    log::info(kLogTarget, "撕裂修复：从向量文件保留了 {} 个向量 (Tear repair kept {} vectors from the vec file)", held,
              held);
  }
  if (missing == 0) return pool;
  if (!pool.push_zero_rows(missing)) return fail(allocation_rejected());
  log::warn(kLogTarget, "撕裂修复：向量文件过短，{} 个向量置零 (Tear repair: vec file too short, {} vectors zeroed)",
            missing, missing);
  return pool;
}

template <class T>
Result<MemTable<T>> load_v2(fs::FileSystem& fs, const std::string& path, Bytes file, const MainHeader& h) {
  DAZEVIZER_TRY(auto pool, VecPool<T>::open_mapped(fs, vector_path(path), h.dim, h.node_count));
  MemTable<T> table(h.dim, h.next_id);
  DAZEVIZER_TRY_VOID(load_payloads(table, file, h.node_count, h.payload_offset, h.edge_offset));
  table.adopt_rows(std::move(pool));
  DAZEVIZER_TRY_VOID(load_edges(table, file, h.edge_offset, h.edge_end));
  return table;
}

template <class T>
Result<MemTable<T>> load_v1_rom(Bytes file, const MainHeader& h) {
  DAZEVIZER_TRY(auto vectors, inline_vector_bytes(file, h, sizeof(T)));
  MemTable<T> table(h.dim, h.next_id);
  DAZEVIZER_TRY_VOID(load_payloads(table, file, h.node_count, h.payload_offset, h.vector_offset));
  VecPool<T> pool(h.dim);
  if (!pool.try_reserve_nodes(h.node_count)) return fail(allocation_rejected());
  std::vector<T> row(h.dim);
  push_rows(pool, vectors, h.node_count, row);
  table.adopt_rows(std::move(pool));
  DAZEVIZER_TRY_VOID(load_edges(table, file, h.edge_offset, h.edge_end));
  return table;
}

template <class T>
Result<MemTable<T>> load_v2_metadata_only(fs::FileSystem& fs, const std::string& path, Bytes file,
                                          const MainHeader& h) {
  MemTable<T> table(h.dim, h.next_id);
  DAZEVIZER_TRY_VOID(load_payloads(table, file, h.node_count, h.payload_offset, h.edge_offset));
  // After the payloads: their section has proven the slot count real before rows are made for it.
  DAZEVIZER_TRY(auto pool, load_torn_rows<T>(fs, h.dim, vector_path(path), h.node_count, file.size()));
  table.adopt_rows(std::move(pool));
  DAZEVIZER_TRY_VOID(load_edges(table, file, h.edge_offset, h.edge_end));
  return table;
}

template <class T>
void load_bq_block(MemTable<T>& table, Bytes file, const MainHeader& h) {
  const Bytes signatures = bq_signature_bytes(file, h);
  if (signatures.empty()) return;
  // Each stored signature has kSignatureWords words; the table keeps those its dimension needs. The
  // words past them are ignored: bits for elements the rows do not have, zero as this system writes
  // them. Copied one by one: the block's start need not be aligned.
  BqSignatures restored(bq_signature_words(h.dim));
  const std::size_t kept_bytes = restored.words_per_slot() * sizeof(std::uint64_t);
  restored.reserve(h.bq_count);
  for (std::uint64_t i = 0; i < h.bq_count; ++i) {
    std::memcpy(restored.append().data(), signatures.data() + i * main_format::kSignatureBytes, kept_bytes);
  }
  table.restore_bq_signatures(std::move(restored));
  log::info(kLogTarget, "从 .idb 恢复了 {} 个 BQ 签名 (Restored {} BQ signatures from .idb)（零拷贝加载）", h.bq_count,
            h.bq_count);
}

enum class Layout { Inline, Mapped, Torn };

IlvarenError missing_file(const std::string& file) {
  return fs::cannot_read(IlvarenError::io_errno(ENOENT), file);
}

// Whether the header keeps the rows in the vector file and that file is there. A header whose rows
// live in a vector file that is missing fails naming that file: only an empty table's flush leaves
// no vector file. One that cannot be looked at fails too, for the fallbacks would load the rows from
// the wrong place.
Result<bool> rows_in_vector_file(fs::FileSystem& fs, const std::string& path, const MainHeader& h) {
  if (h.vector_offset != 0) return false;
  const std::string vec = vector_path(path);
  DAZEVIZER_TRY(auto vec_stat, fs::stat_if_present(fs, vec));
  if (!vec_stat && h.node_count != 0) return fail(missing_file(vec));
  return vec_stat.has_value();
}

// Which loader the header and the companion files call for; a torn pair is refused unless the open
// may write. Only a marker that is not there counts as missing: one that cannot be read fails the
// open.
Result<Layout> choose_layout(fs::FileSystem& fs, const std::string& path, const MainHeader& h, AccessMode mode) {
  DAZEVIZER_TRY(const bool in_vector_file, rows_in_vector_file(fs, path, h));
  if (!in_vector_file) return Layout::Inline;
  const std::string vec = vector_path(path);
  DAZEVIZER_TRY(auto marker_matches, validate_flush_marker(fs, marker_path(path), path, vec));
  if (marker_matches) return Layout::Mapped;
  if (mode != AccessMode::ReadWrite) return fail(IlvarenError::corrupted_file(std::string(kTornPairRefused)));
  log::warn(kLogTarget, "{}", kTornPairWarning);
  return Layout::Torn;
}

template <class T>
Result<MemTable<T>> build_table(fs::FileSystem& fs, const std::string& path, Bytes file, const MainHeader& h,
                                Layout layout) {
  switch (layout) {
    case Layout::Inline: return load_v1_rom<T>(file, h);
    case Layout::Mapped: return load_v2<T>(fs, path, file, h);
    case Layout::Torn: break;
  }
  return load_v2_metadata_only<T>(fs, path, file, h);
}

// An immutable open has had the manifest's check of the element type, so its record only has to be
// readable: one that cannot be read (a link that leads nowhere) refuses the open. Other opens have
// settled the type before the load.
Result<void> check_record_readable(fs::FileSystem& fs, const std::string& path) {
  auto read = read_element_type(fs, path);
  if (!read && read.error().kind() == ErrorKind::Io) return fail(std::move(read.error()));
  return {};
}

// The header of the main file at `path`, or nothing when there is no main file.
Result<std::optional<MainHeader>> main_header_if_present(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto main_stat, fs::stat_if_present(fs, path));
  if (!main_stat) return std::optional<MainHeader>();
  auto mapping = fs::map_whole_file(fs, path);
  if (!mapping) return fail(fs::cannot_read(std::move(mapping.error()), path));
  DAZEVIZER_TRY(auto header, fs::read_from_file(read_main_header(mapping->bytes()), path));
  return std::optional<MainHeader>(header);
}

}  // namespace

template <class T>
Result<MemTable<T>> load(fs::FileSystem& fs, const std::string& path, std::uint64_t dim, const LoadOptions& options) {
  if (options.access_mode == AccessMode::Immutable) DAZEVIZER_TRY_VOID(check_record_readable(fs, path));
  DAZEVIZER_TRY(auto main_stat, fs::stat_if_present(fs, path));
  if (!main_stat) return MemTable<T>(dim);
  auto mapping = fs::map_whole_file(fs, path);
  if (!mapping) return fail(fs::cannot_read(std::move(mapping.error()), path));
  const Bytes bytes = mapping->bytes();
  // The faults found in what the main file holds are named by it, here and once: among them a vector
  // file too short for the rows its header claims and a refused torn pair, both judged by its header.
  DAZEVIZER_TRY(auto header, fs::read_from_file(read_main_header(bytes), path));
  DAZEVIZER_TRY(auto layout, fs::read_from_file(choose_layout(fs, path, header, options.access_mode), path));
  // The index sidecar is checksummed and decoded on another thread while the tables are built.
  DAZEVIZER_TRY(auto tarvik_ahead, TarvikReadAhead::start(fs, path));
  DAZEVIZER_TRY(auto table, fs::read_from_file(build_table<T>(fs, path, bytes, header, layout), path));
  load_bq_block(table, bytes, header);
  // What was read is what the files hold; what follows marks the table changed again only where it
  // repairs them.
  table.mark_saved();
  // The signatures describe the main file's rows; a torn pair's rows may be other ones.
  if (layout == Layout::Torn) table.mark_bq_dirty();
  table.zero_free_rows();
  const bool repaired = table.has_unsaved_changes();
  // The torn path is taken only by a read-write open, so it may always repair.
  const bool writable = options.access_mode == AccessMode::ReadWrite;
  DAZEVIZER_TRY_VOID(load_tarvik_index(fs, table, path, writable, options.missing_index_policy, tarvik_ahead));
  auto text = options.load_text_index ? load_text_index(fs, table, path, writable, options.missing_index_policy)
                                      : Result<SidecarOutcome>(SidecarOutcome::Absent);
  if (!text) return fail(std::move(text.error()));
  table.set_text_sidecar_read(options.load_text_index);
  // Installing the indexes read from their sidecars saves nothing new; a text sidecar kept without a
  // matching record needs its record written again.
  if (!repaired && *text != SidecarOutcome::KeptStale) table.mark_saved();
  return table;
}

Result<void> check_vector_companions(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto header, main_header_if_present(fs, path));
  if (!header) return {};
  DAZEVIZER_TRY(const bool in_vector_file, rows_in_vector_file(fs, path, *header));
  if (!in_vector_file) return {};
  const std::string marker = marker_path(path);
  DAZEVIZER_TRY(auto marker_stat, fs::stat_if_present(fs, marker));
  if (!marker_stat) return fail(missing_file(marker));
  return {};
}

Result<ElementTypes> vector_file_types(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto header, main_header_if_present(fs, path));
  if (!header) return ElementTypes::untold();
  DAZEVIZER_TRY(const bool in_vector_file, fs::read_from_file(rows_in_vector_file(fs, path, *header), path));
  if (!in_vector_file) return ElementTypes::untold();
  const std::string vec = vector_path(path);
  DAZEVIZER_TRY(auto marker_matches,
                fs::read_from_file(validate_flush_marker(fs, marker_path(path), path, vec), path));
  DAZEVIZER_TRY(std::uint64_t vec_size, size_or_zero(fs, vec));
  if (!marker_matches) {
    // Torn. A cut append leaves the main file as the last flush left it and the vector file longer
    // by rows it may cut anywhere: the marker's size is that flush's. Otherwise the vector file was
    // written whole before the main file was rewritten.
    DAZEVIZER_TRY(auto flushed, fs::read_from_file(vector_size_of_last_flush(fs, marker_path(path), path), path));
    vec_size = flushed.value_or(vec_size);
  }
  const auto proven = element_type_of_size(header->node_count, header->dim, vec_size);
  if (!proven) return ElementTypes::untold();
  return ElementTypes::told_by([&](std::size_t i) { return element_type_format::kNames[i] == *proven; });
}

Result<std::optional<std::uint64_t>> main_file_dimension(fs::FileSystem& fs, const std::string& path) {
  DAZEVIZER_TRY(auto header, main_header_if_present(fs, path));
  if (!header) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(header->dim);
}

template Result<MemTable<f16>> load(fs::FileSystem&, const std::string&, std::uint64_t, const LoadOptions&);
template Result<MemTable<float>> load(fs::FileSystem&, const std::string&, std::uint64_t, const LoadOptions&);
template Result<MemTable<std::uint64_t>> load(fs::FileSystem&, const std::string&, std::uint64_t, const LoadOptions&);

}  // namespace dazevizer::storage::file_format
