// Opening the data files: the main file (mapped read-only for the duration of the load), the vector
// file and the flush marker become a memory table with its vector pool and BQ signatures, and the
// index sidecars are attached (sidecar_load.hpp). The engine replays the log over the result.
//
// Layouts, chosen by the header and the companion files:
//   - vector_offset 0 and a vector file whose flush marker matches: the vector file is mapped
//     privately (copy-on-write) for the table's life;
//   - vector_offset not 0, or no vector file: the inline vector section is copied into memory;
//   - vector_offset 0, a vector file, and a marker that is missing or does not match (a torn pair,
//     a flush cut short): read-only and immutable opens refuse; a read-write open maps every whole
//     row the vector file holds (up to node_count) and makes zero rows for the slots it lacks,
//     refusing (CorruptedFile) zero rows far larger than the files themselves; the log replay then
//     restores every row the interrupted flush changed, because the flush forces the log before it
//     touches the vector file.
// An open's heap memory is bounded by a small multiple of the files' sizes: every count read from a
// header is checked against the bytes that must back it before anything is reserved for it.
// Every free slot's row is zero after a load, and a repeated id in the payload section replaces the
// earlier entry and frees its slot. Each payload text is checked and signed in one pass, on the
// engine's workers, before the opening thread puts the payloads in; a text the text signer leaves to
// the parser (escaped or repeated names, names out of order, a surrogate escape, deep nesting) is
// checked by the parser's rules and its slot left unsigned for the first search that needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "storage/file_format/element_type.hpp"
#include "storage/file_format/options.hpp"
#include "storage/fs/fs.hpp"
#include "storage/memtable/memtable.hpp"

namespace dazevizer::storage::file_format {

// The table stored at `path`, or an empty table of `dim` when the main file does not exist. The
// header's dimension wins over `dim`. The element type is the open's to settle before the load (by
// the record, or vector_file_types and the log); an immutable open's record must only be readable
// (Io naming it otherwise). Only a file that is not there counts as missing: one that cannot be
// looked at, opened or mapped fails the load with an Io error naming it, before any fallback for a
// missing file (an empty table, inline vectors, a torn pair's repair, a sidecar taken for absent or
// stale) runs. Errors: Io (look-up, open, read, map, each naming its file), CorruptedFile (the texts
// of main_reader.hpp, the torn pair on a read-only or immutable open, a vector file too short for the
// rows, those of PayloadEntry::from_raw and of MemTable::link for an edge it refuses; each followed
// by ": {path}", naming the main file), and ImmutableGenerationInvalid from the sidecar loaders under
// MissingIndexPolicy::Error. Nothing on disk changes except the deletion of a rejected Tarvik sidecar
// by a read-write open.
template <class T>
Result<MemTable<T>> load(fs::FileSystem& fs, const std::string& path, std::uint64_t dim, const LoadOptions& options);

// Fails where the main file at `path` keeps its rows in a vector file that, or whose flush marker, is
// not there: no open could load them. Io "无法读取文件 (Cannot read the file)" naming the missing file
// (No such file or directory), as an open names a missing vector file. A missing main file, rows kept
// inline and an empty table without a vector file pass. Errors also: Io for the main file that cannot
// be read or a companion that cannot be looked at, CorruptedFile for a damaged header (naming the
// main file).
Result<void> check_vector_companions(fs::FileSystem& fs, const std::string& path);

// What the vector file of the database at `path` tells of its element type (element_type.hpp): a
// flushed pair's file, whose size is exactly its rows in one type, that type; a torn pair's, the type
// whose rows make exactly the size its last whole flush left (vector_size_of_last_flush), or its
// current size where the main file was rewritten since; no main file, rows kept inline, no rows or
// no size of whole rows, nothing. Errors: those of check_vector_companions, and Io for a flush marker
// or vector file that cannot be read.
Result<ElementTypes> vector_file_types(fs::FileSystem& fs, const std::string& path);

// The dimension the header of the main file at `path` records, or nothing when there is no main file.
// Errors: Io for a main file that cannot be looked at or read, CorruptedFile for a damaged header
// (naming the main file), as `load` reports them.
Result<std::optional<std::uint64_t>> main_file_dimension(fs::FileSystem& fs, const std::string& path);

inline constexpr std::string_view kTornPairRefused =
    "只读打开拒绝不完整的 .idb/.vec generation：.flush_ok 缺失或不匹配";
inline constexpr std::string_view kTornPairWarning =
    "检测到 .idb/.vec 跨文件撕裂 (Cross-file tear detected)（.flush_ok 标记缺失或不匹配），直接进入安全降级恢复 "
    "(metadata-only)，依赖 WAL 回放数据";

}  // namespace dazevizer::storage::file_format
