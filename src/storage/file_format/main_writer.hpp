// The main data file's writer (layout in main_format.hpp). It writes "<path>.tmp" in one sequential
// pass behind an 8 KiB buffer (section lengths come from a first pass, so the header goes first),
// forces it and moves it over `path` with the durable replace. The file at `path` is untouched
// until that rename; a failed attempt leaves the temporary file for the next one to replace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "storage/file_format/main_format.hpp"
#include "storage/fs/fs.hpp"
#include "storage/held_names.hpp"

namespace dazevizer::storage::file_format {

using EdgeSink = std::function<void(std::string_view label, std::uint64_t target, float weight)>;

// What the writer reads of a table besides its slot list: once per live node, in slot order. What
// it hands out must stay valid until the writer returns.
class MainFileSource {
 public:
  virtual ~MainFileSource() = default;
  // The stored JSON text of node `id`, or nothing: the slot is then written as free.
  virtual std::optional<std::string_view> payload(std::uint64_t id) const = 0;
  // Hands each outgoing edge of `id` to `sink` in the order of its list.
  virtual void visit_edges(std::uint64_t id, const EdgeSink& sink) const = 0;
};

struct MainFileContents {
  std::uint32_t dim = 0;
  std::uint64_t next_id = 0;
  std::span<const std::uint64_t> slot_ids;  // node id per slot, 0 for a free slot
  const MainFileSource* nodes = nullptr;
  // Single-file layout: every row in slot order (slot count * dim * width bytes). Nothing: the
  // vectors live in the vector file and vector_offset is 0.
  std::optional<std::span<const std::byte>> inline_vectors;
  // The sign signatures, `signature_words` words each (1 to kSignatureWords), slot by slot; each is
  // written padded with zero words to kSignatureWords.
  std::span<const std::uint64_t> signatures;
  std::size_t signature_words = main_format::kSignatureWords;
};

struct MainFileSummary {
  std::uint64_t slot_count = 0;
  std::uint64_t signature_count = 0;
  std::uint64_t file_size = 0;
  SavedFile saved;  // the file written, as its writer knows it, whatever takes its name
};

// The 58 header bytes. The field at offset 50 holds bq_offset from version 5 on, edge_end up to
// version 3, and 0 in version 4.
std::array<std::byte, main_format::kHeaderSize> encode_main_header(const MainHeader& header);

// Writes the file and replaces `path` durably. Errors: Serialization, before any file is touched,
// for a label longer than 65,535 bytes or a payload longer than 2^32 - 1 (their lengths cannot be
// stored); Io for every failure of the file system.
Result<MainFileSummary> write_main_file(fs::FileSystem& fs, const std::string& path, const MainFileContents& contents);
// The same, setting `placed` to the file written the moment its rename succeeds, so that a caller
// knows the file at `path` even where the directory sync after it fails, or an allocation does. The
// file takes its name as `placement` says (move_into_place: name_lost, nothing replaced, where
// another file stands there).
Result<MainFileSummary> write_main_file(fs::FileSystem& fs, const std::string& path, const MainFileContents& contents,
                                        std::optional<SavedFile>& placed,
                                        const Placement& placement = {});

}  // namespace dazevizer::storage::file_format
