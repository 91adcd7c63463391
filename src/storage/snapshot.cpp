#include "storage/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "log.hpp"
#include "storage/file_format/checksum.hpp"
#include "storage/file_format/element_type.hpp"
#include "storage/file_format/load.hpp"
#include "storage/generation_view.hpp"
#include "storage/snapshot_json.hpp"
#include "utf8.hpp"

namespace dazevizer::storage::snapshot {

namespace {

// One buffer of this size per checksum: few reads for large vector files, little memory.
constexpr std::size_t kChecksumChunk = 1 << 20;

// Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool lists(const GenerationManifest& manifest, std::string_view suffix) {
  return std::ranges::any_of(manifest.files, [&](const GenerationFile& file) { return file.suffix == suffix; });
}

// The first entry whose suffix is outside the table or repeats an earlier entry's.
std::optional<std::string> first_bad_suffix(const GenerationManifest& manifest) {
  std::vector<std::string_view> seen;
  for (const auto& file : manifest.files) {
    const bool known = std::ranges::find(kGenerationSuffixes, file.suffix) != kGenerationSuffixes.end();
    if (!known || std::ranges::find(seen, file.suffix) != seen.end()) return file.suffix;
    seen.push_back(file.suffix);
  }
  return std::nullopt;
}

std::unexpected<IlvarenError> invalid(std::string text) {
  return fail(IlvarenError::immutable_generation_invalid(std::move(text)));
}

// Whether a failure to look at or read `file` says what is at its name (nothing, a directory, a link
// that leads nowhere): the generation's files are not there as listed, which a publication in progress
// explains. Any other failure (no descriptor left, no memory, no permission, a failing disk) is the
// reader's own trouble, which no retry of the open cures.
bool about_the_name(const IlvarenError& error) {
  if (error.kind() != ErrorKind::Io) return true;
  const int code = error.os_errno();
  return code == ENOENT || code == ENOTDIR || code == EISDIR || code == ELOOP || code == ENXIO;
}

constexpr std::string_view kCannotCheckFile = "无法验证 generation 文件 (Cannot check a generation file)";
constexpr std::string_view kCannotReadManifest = "无法读取 manifest (Cannot read the manifest)";

// A failure to look at or read `file` during the check: ImmutableGenerationInvalid led by `text` where
// it is about the name, else the Io error itself, naming the file and led by `what` (the step that failed).
std::unexpected<IlvarenError> unverifiable(IlvarenError error, std::string text, const std::string& file,
                                           std::string_view what = kCannotCheckFile) {
  if (about_the_name(error)) return invalid(std::move(text));
  return fail(fs::io_on_file_named_once(std::move(error), what, file));
}

enum class Presence { Absent, Present, LeadsNowhere };

// Whether the file at `file` is there, a link that cannot be followed told apart; any other failure
// to look is an Io error naming the file.
Result<Presence> presence_of(fs::FileSystem& fs, const std::string& file) {
  auto stat = fs::stat_if_present(fs, file);
  if (stat) return stat->has_value() ? Presence::Present : Presence::Absent;
  DAZEVIZER_TRY(const bool nowhere, fs::leads_nowhere(fs, file));
  if (nowhere) return Presence::LeadsNowhere;
  return fail(std::move(stat.error()));
}

bool readers_do_without(std::string_view suffix) {
  return std::ranges::find(kReadersDoWithout, suffix) != kReadersDoWithout.end();
}

// Whether `file` is there. A name that cannot be looked at or followed fails, naming the file.
Result<bool> is_present(fs::FileSystem& fs, const std::string& file) {
  DAZEVIZER_TRY(auto stat, fs::stat_if_present(fs, file));
  return stat.has_value();
}

// Whether a publication lists `file`, one readers do without: a link that cannot be followed leaves
// it out, with a warn event naming it.
Result<bool> listed_unless_unfollowable(fs::FileSystem& fs, const std::string& file) {
  DAZEVIZER_TRY(const Presence presence, presence_of(fs, file));
  if (presence == Presence::LeadsNowhere) log::warn(kSnapshotTarget, "{}: {}", kUnfollowableLeftOut, file);
  return presence == Presence::Present;
}

// Whether the generation's `file` is there. A listed file must be looked at; a companion the manifest
// does not list counts as absent behind a link that cannot be followed.
Result<bool> exists_for_check(fs::FileSystem& fs, const std::string& file, bool listed) {
  if (listed) return is_present(fs, file);
  DAZEVIZER_TRY(const Presence presence, presence_of(fs, file));
  return presence == Presence::Present;
}

// Every table suffix must be listed exactly when its file exists. A file that cannot be examined fails
// the check like any other mismatch, its error naming the file.
Result<void> check_file_set(fs::FileSystem& fs, const std::string& path, const GenerationManifest& manifest) {
  for (const auto suffix : kGenerationSuffixes) {
    const bool listed = lists(manifest, suffix);
    const std::string file = path + std::string(suffix);
    auto exists = exists_for_check(fs, file, listed);
    if (!exists) {
      std::string text = exists.error().text();
      return unverifiable(std::move(exists.error()), std::move(text), file);
    }
    if (listed != *exists) return invalid(fmt::format("generation 文件集合与 manifest 不一致: {}", suffix));
  }
  return {};
}

struct OpenedSum {
  fs::File file;
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;  // of the first `expected` bytes; 0 when the size differs
};

// `file` opened, with its size and the CRC-32 of the `expected` bytes a generation lists. Bytes a
// writer appends once it is open are none of the generation's, and are not read.
Result<OpenedSum> open_and_sum(fs::FileSystem& fs, const std::string& file, std::uint64_t expected) {
  OpenedSum sum;
  DAZEVIZER_TRY(sum.file, fs.open(file, fs::OpenMode::Read));
  DAZEVIZER_TRY(sum.size, sum.file.size());
  if (sum.size == expected) {
    std::vector<std::byte> buffer(kChecksumChunk);
    DAZEVIZER_TRY(sum.crc32, file_format::crc32_of_prefix(sum.file, expected, buffer));
  }
  return sum;
}

// The file `entry` names, open, once its size and checksum match the entry.
Result<CheckedFile> open_checked(fs::FileSystem& fs, const std::string& path, const GenerationFile& entry) {
  const std::string file = path + entry.suffix;
  auto sum = open_and_sum(fs, file, entry.size);
  if (!sum) {
    std::string text = fmt::format("无法验证 {}: {}", file, sum.error().text());
    return unverifiable(std::move(sum.error()), std::move(text), file);
  }
  if (sum->size != entry.size || sum->crc32 != entry.crc32) return invalid(fmt::format("{} 大小或校验和不匹配", file));
  return CheckedFile{.path = file, .size = entry.size, .file = std::move(sum->file)};
}

Result<std::vector<CheckedFile>> open_checked_files(fs::FileSystem& fs, const std::string& path,
                                                    const GenerationManifest& manifest) {
  std::vector<CheckedFile> files;
  for (const auto& entry : manifest.files) {
    DAZEVIZER_TRY(auto checked, open_checked(fs, path, entry));
    files.push_back(std::move(checked));
  }
  return files;
}

bool is_element_type_name(std::string_view name) {
  const auto& names = file_format::element_type_format::kNames;
  return std::ranges::find(names, name) != names.end();
}

// Whether the database's type record names `dtype`: without a readable record nothing tells it.
bool recorded_as(fs::FileSystem& fs, const std::string& path, std::string_view dtype) {
  auto recorded = file_format::read_element_type(fs, path);
  return !recorded || !*recorded || **recorded == dtype;
}

// The manifest record `text` checked against the files on disk, in the order of the checks; the first
// failure decides the text. An open in another type than both the manifest and the type record name
// is refused before any file is checksummed, as the other modes refuse it before they read.
Result<CheckedGeneration> check_manifest(fs::FileSystem& fs, const std::string& path, std::string_view text,
                                         std::string_view dtype) {
  auto manifest = parse_manifest(text);
  if (!manifest) return invalid(fmt::format("manifest JSON 无效: {}", manifest.error()));
  if (manifest->format_version != kManifestFormatVersion || !manifest->complete ||
      !is_element_type_name(manifest->dtype) || manifest->dim == 0) {
    return invalid("manifest 版本、完成状态、dtype 或维度不匹配");
  }
  if (manifest->dtype != dtype && !recorded_as(fs, path, dtype)) {
    return fail(file_format::element_type_mismatch(path, manifest->dtype, dtype));
  }
  if (!lists(*manifest, "")) return invalid("manifest 未声明主数据库文件");
  if (auto bad = first_bad_suffix(*manifest)) return invalid(fmt::format("manifest 包含非法或重复文件后缀: {}", *bad));
  DAZEVIZER_TRY_VOID(check_file_set(fs, path, *manifest));
  DAZEVIZER_TRY(auto files, open_checked_files(fs, path, *manifest));
  return CheckedGeneration{std::move(*manifest), std::move(files)};
}

// What the checked files hold: the main file's dimension, and the element type its record names or,
// without one, the only type whose rows fill the vector file.
struct HeldVectors {
  std::uint64_t dim = 0;
  std::optional<std::string_view> dtype;
};

// Nothing where the files cannot be read for it: the load that follows reports that, naming the file.
std::optional<HeldVectors> held_vectors(fs::FileSystem& fs, const std::string& path,
                                        CheckedGeneration& generation) {
  GenerationView view(fs, path, generation);
  auto dim = file_format::main_file_dimension(view, path);
  if (!dim || !*dim) return std::nullopt;
  HeldVectors held{.dim = **dim};
  if (auto recorded = file_format::read_element_type(view, path); recorded && *recorded) {
    held.dtype = **recorded;
  } else if (auto types = file_format::vector_file_types(view, path); types && types->told()) {
    held.dtype = types->first();
  }
  return held;
}

std::string held_text(const HeldVectors& held) {
  if (!held.dtype) {
    return fmt::format("manifest 与其列出的文件不一致，文件存有 {} 维向量 (The manifest contradicts the files it "
                       "lists: they hold vectors of dimension {})",
                       held.dim, held.dim);
  }
  return fmt::format("manifest 与其列出的文件不一致，文件存有 {} 维 {} 向量 (The manifest contradicts the files it "
                     "lists: they hold {} vectors of dimension {})",
                     held.dim, *held.dtype, *held.dtype, held.dim);
}

// The manifest's dimension and element type are the generation's only where its files agree: one
// that names others describes no files on disk, however well their checksums match.
Result<void> check_manifest_holds(fs::FileSystem& fs, const std::string& path, CheckedGeneration& generation) {
  const auto held = held_vectors(fs, path, generation);
  if (!held) return {};
  const GenerationManifest& manifest = generation.manifest;
  if (held->dim != manifest.dim || (held->dtype && *held->dtype != manifest.dtype)) return invalid(held_text(*held));
  return {};
}

// The manifest record `text` checked against the files on disk, then against `dtype`: the manifest's
// element type, once its files agree, is the generation's as the type record is the database's, so an
// open in another type is refused as there.
Result<CheckedGeneration> check_generation_text(fs::FileSystem& fs, const std::string& path, std::string_view text,
                                                std::string_view dtype) {
  DAZEVIZER_TRY(auto checked, check_manifest(fs, path, text, dtype));
  DAZEVIZER_TRY_VOID(check_manifest_holds(fs, path, checked));
  const std::string& held = checked.manifest.dtype;
  if (held != dtype) return fail(file_format::element_type_mismatch(path, held, dtype));
  return checked;
}

// A writer that published while the files were checked changed them from under the manifest read:
// the failure is then the race readers retry on, not damage.
IlvarenError replaced_or(IlvarenError failure, fs::FileSystem& fs, const std::string& manifest_file,
                         std::string_view read) {
  auto now = fs::read_file(fs, manifest_file);
  if (now && *now != read) return IlvarenError::immutable_generation_invalid(std::string(kGenerationReplaced));
  return failure;
}

}  // namespace

std::string_view trim_generation_id(std::string_view generation_id) {
  // Malformed UTF-8 decodes as U+FFFD, which is not white space, so it is never trimmed.
  std::size_t begin = generation_id.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < generation_id.size();) {
    const std::size_t start = at;
    if (is_white_space(utf8::decode(generation_id, at))) continue;
    begin = std::min(begin, start);
    end = at;
  }
  return begin < end ? generation_id.substr(begin, end - begin) : std::string_view();
}

Result<void> check_generation_id(std::string_view generation_id) {
  if (trim_generation_id(generation_id).empty()) return fail(IlvarenError::invalid_input("generation_id 不能为空"));
  return {};
}

std::string manifest_path(const std::string& path) {
  std::string file = path;
  file.append(kManifestSuffix);
  return file;
}

Result<std::vector<std::string>> generation_suffixes(fs::FileSystem& fs, const std::string& path) {
  std::vector<std::string> present;
  for (const auto suffix : kGenerationSuffixes) {
    const std::string file = path + std::string(suffix);
    DAZEVIZER_TRY(const bool listed, readers_do_without(suffix) ? listed_unless_unfollowable(fs, file)
                                                                : is_present(fs, file));
    if (listed) present.emplace_back(suffix);
  }
  return present;
}

Result<FileChecksum> checksum_file(fs::FileSystem& fs, const std::string& file) {
  DAZEVIZER_TRY(auto opened, fs.open(file, fs::OpenMode::Read));
  // The size is the file's length when opened; bytes appended later still enter the CRC.
  DAZEVIZER_TRY(auto size, opened.size());
  std::vector<std::byte> buffer(kChecksumChunk);
  DAZEVIZER_TRY(auto crc, file_format::crc32_to_end(opened, buffer));
  return FileChecksum{size, crc};
}

Result<GenerationManifest> write_manifest(fs::FileSystem& fs, const std::string& path,
                                          const std::string& generation_id, const std::string& dtype,
                                          std::uint64_t dim, std::uint64_t node_count) {
  DAZEVIZER_TRY_VOID(check_generation_id(generation_id));
  GenerationManifest manifest{.generation_id = generation_id, .dtype = dtype, .dim = dim, .node_count = node_count};
  DAZEVIZER_TRY(auto present, generation_suffixes(fs, path));
  for (auto& suffix : present) {
    DAZEVIZER_TRY(auto sum, checksum_file(fs, path + suffix));
    manifest.files.push_back({std::move(suffix), sum.size, sum.crc32});
  }
  if (!lists(manifest, "")) return invalid("manifest 缺少主数据库文件");
  DAZEVIZER_TRY(auto text, manifest_text(manifest));
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  if (auto written = fs::write_file_durably(fs, manifest_path(path), bytes); !written) {
    return fail(std::move(written.error()));
  }
  return manifest;
}

Result<CheckedGeneration> check_generation(fs::FileSystem& fs, const std::string& path, std::string_view dtype) {
  const std::string manifest_file = manifest_path(path);
  auto text = fs::read_file(fs, manifest_file);
  if (!text) {
    std::string failure = fmt::format("无法读取 {}: {}", manifest_file, text.error().text());
    return unverifiable(std::move(text.error()), std::move(failure), manifest_file, kCannotReadManifest);
  }
  auto checked = check_generation_text(fs, path, *text, dtype);
  if (!checked) checked = fail(replaced_or(std::move(checked.error()), fs, manifest_file, *text));
  // Every later check holds the manifest against something, so its failure names the manifest; a data
  // file that differs from its entry stays named too, for either of the two may be the damaged one.
  return fs::read_from_file(std::move(checked), manifest_file);
}

}  // namespace dazevizer::storage::snapshot
