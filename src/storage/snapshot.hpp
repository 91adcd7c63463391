// Generation manifests: the size and CRC-32 of every file of one flushed state, written by a writable
// handle after a flush and checked by an immutable open before it loads anything.
// Stateless free functions; no locks. All file access goes through the FileSystem passed in.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "storage/fs/fs.hpp"

namespace dazevizer::storage::snapshot {

// The only manifest version written and accepted.
inline constexpr std::uint16_t kManifestFormatVersion = 1;
// Appended to the database path to name the manifest file.
inline constexpr std::string_view kManifestSuffix = ".manifest.json";

// The files a generation may hold, as suffixes of the database path, in the order a manifest lists
// them and validation compares them. A suffix outside this table is never part of a generation.
inline constexpr std::array<std::string_view, 7> kGenerationSuffixes = {
    "",              // main data file
    ".vec",          // vector file
    ".flush_ok",     // flush marker
    ".tarvik",       // Tarvik index sidecar
    ".tarvik.meta",  // its meta record
    ".text",         // text index sidecar
    ".text.meta",    // its meta record
};

// The files of a generation that readers do without: an open sets an index file aside or goes on
// without it, and the text index starts empty. Only these may be left out of a publication when
// their names cannot be followed; readers cannot open a generation without its vector file or marker.
inline constexpr std::array<std::string_view, 4> kReadersDoWithout = {".tarvik", ".tarvik.meta", ".text",
                                                                      ".text.meta"};

// One file of a generation: the database path followed by `suffix`.
struct GenerationFile {
  std::string suffix;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;

  bool operator==(const GenerationFile&) const = default;
};

struct GenerationManifest {
  std::uint16_t format_version = kManifestFormatVersion;
  std::string generation_id;  // as the publisher passed it, surrounding white space included
  std::string dtype;          // the element type's name
  std::uint64_t dim = 0;
  std::uint64_t node_count = 0;
  std::vector<GenerationFile> files;
  bool complete = true;

  bool operator==(const GenerationManifest&) const = default;
};

struct FileChecksum {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

// `generation_id` without the Unicode white space at either end (empty for a blank id).
std::string_view trim_generation_id(std::string_view generation_id);

// Refuses an id that is only white space: InvalidInput "generation_id 不能为空".
Result<void> check_generation_id(std::string_view generation_id);

// The database path with ".manifest.json" appended.
std::string manifest_path(const std::string& path);

// The warn event of a companion left out of a published generation (followed by ": " and the file).
inline constexpr std::string_view kUnfollowableLeftOut =
    "无法跟随的链接，未列入 generation (A link that cannot be followed is left out of the generation)";
inline constexpr std::string_view kSnapshotTarget = "dazevizer::storage::snapshot";

// The suffixes of the table, in table order, whose file exists (following links). A file readers do
// without (kReadersDoWithout) behind a link that cannot be followed is left out, with a warn event
// naming it. Errors: Io naming any other file that cannot be looked at or followed (the main file, the
// vector file, the marker), or a file readers do without that cannot be looked at otherwise: none is
// listed or left out on a guess.
Result<std::vector<std::string>> generation_suffixes(fs::FileSystem& fs, const std::string& path);

// The size of `file` as it stands when opened, and the CRC-32 of its bytes read in 1 MiB chunks.
// Fails with the file system's Io error.
Result<FileChecksum> checksum_file(fs::FileSystem& fs, const std::string& file);

// Checksums the generation's files and durably replaces the manifest. Errors: InvalidInput for an id
// that is only white space, Io for a file that cannot be looked at or checksummed or a manifest that
// cannot be written (the previous manifest then stays), ImmutableGenerationInvalid when the main file is missing.
Result<GenerationManifest> write_manifest(fs::FileSystem& fs, const std::string& path,
                                          const std::string& generation_id, const std::string& dtype,
                                          std::uint64_t dim, std::uint64_t node_count);

// One file of a checked generation, open from its check on: loads read through this descriptor, so
// they read the very bytes the check read, whatever becomes of the name meanwhile.
struct CheckedFile {
  std::string path;  // the database path followed by the entry's suffix
  std::uint64_t size = 0;  // the manifest's size, which the check read
  fs::File file;
};

struct CheckedGeneration {
  GenerationManifest manifest;  // as read
  std::vector<CheckedFile> files;  // in the manifest's order
};

// The text of a check that failed because the manifest was replaced after it was read.
inline constexpr std::string_view kGenerationReplaced = "generation 在加载期间被替换";

// Reads the manifest and checks it against `dtype` and the files on disk: each file it lists is opened
// once, and its size and CRC-32 are read through that descriptor, which stays open (one descriptor per
// listed file, and one more while the manifest and each file are read). The manifest's dimension and
// element type must be those its files hold (the main file's header, the type record or the vector
// file's size), and are then the generation's. A companion the manifest does not list is absent when it
// is a link that cannot be followed. Errors: InvalidInput (element_type_mismatch) when the manifest
// names another element type than `dtype` (before any file is checksummed where the type record does
// not name `dtype` either); Io naming the file where a file cannot be looked at or read
// for the reader's own want (descriptors, memory, permission, a failing disk), led by "无法读取 manifest
// (Cannot read the manifest)" for the manifest itself; every other failure is
// ImmutableGenerationInvalid, a name that holds no file or another kind of one included (its text names
// the file). The first failing check decides the text, but where a file does not match and the manifest
// is no longer the one read, the text is kGenerationReplaced. Each ImmutableGenerationInvalid text (an
// unreadable manifest's apart, which begins with it) ends with ": " and the manifest's path.
Result<CheckedGeneration> check_generation(fs::FileSystem& fs, const std::string& path, std::string_view dtype);

// JSON values with sorted keys, as the binding hands them to callers.
void to_json(nlohmann::json& out, const GenerationFile& file);
void to_json(nlohmann::json& out, const GenerationManifest& manifest);

}  // namespace dazevizer::storage::snapshot
