// Generation manifests: the written text, the reader's strictness, validation's order and texts, and
// what a failed publication leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bytes.hpp"
#include "fs_test_util.hpp"
#include "storage/file_format/element_type.hpp"
#include "storage/fs/fault.hpp"
#include "storage/fs/fs.hpp"
#include "storage/snapshot.hpp"
#include "storage/snapshot_json.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage::snapshot {
namespace {

using fs::FaultFs;
using fs::test::bytes_of;
using fs::test::expect_io;
using fs::test::put_file;

// Each generation file's path is kDb followed by one entry of kGenerationSuffixes, the main file
// taking the empty suffix, and publication writes the manifest to kManifest beside them.
constexpr const char* kDb = "data/db";
constexpr const char* kManifest = "data/db.manifest.json";

// A published generation in memory: main file, vectors, marker, both sidecars and their metas.
class GenerationTest : public ::testing::Test {
 protected:
  // Every fixture test starts from gen-1 published over all the generation files, with dtype f32,
  // dim 8 and node count 3, so that validation_detail() is "ok" before the test changes anything.
  void SetUp() override {
    for (const auto suffix : kGenerationSuffixes) {
      // Each file's bytes end with its own suffix, so the files differ in size and content and an
      // entry's checksum matches only its own file.
      fs_.set_file_bytes(kDb + std::string(suffix), "contents of" + std::string(suffix));
    }
    ASSERT_TRUE(write_manifest(fs_, kDb, "gen-1", "f32", 8, 3).has_value());
  }

  // The manifest is expected to exist here; tests that remove it use their own file system.
  std::string manifest_text_on_disk() const { return fs_.file_bytes(kManifest).value(); }

  // The detail of the validation error, or "ok".
  std::string validation_detail(std::string_view dtype = "f32") {
    // Any failure must be of the ImmutableGenerationInvalid kind, so a test using this helper also
    // fails on an Io or other error.
    auto validated = check_generation(fs_, kDb, dtype);
    if (validated) return "ok";
    EXPECT_EQ(validated.error().kind(), ErrorKind::ImmutableGenerationInvalid);
    return validated.error().text();
  }

  FaultFs fs_;
};

// Replaces the first occurrence of `from` in the manifest file with `to`.
void edit_manifest(FaultFs& fs, std::string_view from, std::string_view to) {
  // Only the first match is replaced, and the edit is made on the text, so whitespace, order and
  // duplicates written by hand reach the reader as given.
  std::string text = fs.file_bytes(kManifest).value();
  const auto at = text.find(from);
  // A failed ASSERT returns only from this helper, not from the calling test, which then goes on
  // with the manifest unchanged.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  fs.set_file_bytes(kManifest, text);
}

// XOR with 0x01 changes one bit and keeps the length, so only the checksum can tell the file
// changed; the file must not be empty.
void flip_first_byte(FaultFs& fs, const std::string& path) {
  std::string bytes = fs.file_bytes(path).value();
  bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
  fs.set_file_bytes(path, bytes);
}

TEST(ManifestWriteTest, WritesTheExactLayoutForTheFilesThatExist) {
  FaultFs fs;
  fs.set_file_bytes("data/db", "main-data");
  // The length argument keeps the NUL and the 0x01 byte that a C-string constructor would cut off,
  // giving the 9 bytes listed as the .vec size.
  fs.set_file_bytes("data/db.vec", std::string("vectors\0\1", 9));
  fs.set_file_bytes("data/db.flush_ok", "marker");
  // Never part of a generation.
  for (const char* other : {"data/db.wal", "data/db.lock", "data/db.manifest.json.tmp", "data/db.tarvik.tmp"}) {
    fs.set_file_bytes(other, "noise");
  }

  // The id has surrounding spaces, quotes, a tab and a non-ASCII character: the written text
  // escapes only the quotes and the tab, keeps the CJK character as UTF-8 and trims nothing.
  auto written = write_manifest(fs, "data/db", " 代 \"1\"\t", "f16", 8, 3);
  ASSERT_TRUE(written.has_value()) << written.error().display();

  // Members come in a fixed order with two-space indentation, files in table order, and the text
  // has no trailing newline; "main-data" and "vectors\0\1" are 9 bytes each, "marker" 6.
  const std::string expected =
      "{\n"
      "  \"format_version\": 1,\n"
      "  \"generation_id\": \" 代 \\\"1\\\"\\t\",\n"
      "  \"dtype\": \"f16\",\n"
      "  \"dim\": 8,\n"
      "  \"node_count\": 3,\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"suffix\": \"\",\n"
      "      \"size\": 9,\n"
      "      \"crc32\": 3461509806\n"
      "    },\n"
      "    {\n"
      "      \"suffix\": \".vec\",\n"
      "      \"size\": 9,\n"
      "      \"crc32\": 749893525\n"
      "    },\n"
      "    {\n"
      "      \"suffix\": \".flush_ok\",\n"
      "      \"size\": 6,\n"
      "      \"crc32\": 2194612478\n"
      "    }\n"
      "  ],\n"
      "  \"complete\": true\n"
      "}";
  EXPECT_EQ(fs.file_bytes("data/db.manifest.json"), expected);
  // Durable: a power cut right after publication keeps it.
  EXPECT_EQ(fs.durable_file_bytes("data/db.manifest.json"), expected);

  // Designated initializers leave format_version and complete at their defaults; the value
  // write_manifest returns must equal what validation later reads back.
  const GenerationManifest want{.generation_id = " 代 \"1\"\t",
                                .dtype = "f16",
                                .dim = 8,
                                .node_count = 3,
                                .files = {{"", 9, 3461509806U}, {".vec", 9, 749893525U}, {".flush_ok", 6, 2194612478U}}};
  EXPECT_EQ(*written, want);
  auto validated = check_generation(fs, "data/db", "f16");
  ASSERT_TRUE(validated.has_value()) << validated.error().display();
  EXPECT_EQ(validated->manifest, want);
}

// Converting to nlohmann::json gives an object whose dump is compact with its keys sorted, unlike
// the fixed member order of the file write_manifest writes.
TEST(ManifestWriteTest, ConvertsToAValueWithSortedKeys) {
  const GenerationManifest manifest{
      .generation_id = "g", .dtype = "u64", .dim = 2, .node_count = 5, .files = {{"", 1, 2}, {".vec", 3, 4}}};
  const nlohmann::json value = manifest;
  EXPECT_EQ(value.dump(),
            R"({"complete":true,"dim":2,"dtype":"u64","files":[{"crc32":2,"size":1,"suffix":""},)"
            R"({"crc32":4,"size":3,"suffix":".vec"}],"format_version":1,"generation_id":"g","node_count":5})");
}

TEST(ManifestWriteTest, RefusesAnIdOfWhiteSpaceOnlyAndWritesNothing) {
  // The ids are empty, ASCII white space, or Unicode space characters beyond ASCII: each is
  // refused as InvalidInput with the same text.
  for (const std::string id : {"", " ", "\t\n\r\v\f", "\u3000\u00a0\u2028\u2029\u0085", "\u2000\u200a\u202f\u205f\u1680"}) {
    FaultFs fs;
    fs.set_file_bytes("db", "main");
    auto written = write_manifest(fs, "db", id, "f32", 4, 0);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(written.error().text(), "generation_id 不能为空");
    // The id is checked before any file is created, so neither the manifest nor its temporary file
    // appears.
    EXPECT_FALSE(fs.exists("db.manifest.json"));
    EXPECT_FALSE(fs.exists("db.manifest.json.tmp"));
  }
  // Not white space: a zero-width space, and an overlong (malformed) encoding of a space.
  FaultFs fs;
  fs.set_file_bytes("db", "main");
  EXPECT_TRUE(write_manifest(fs, "db", "\u200b", "f32", 4, 0).has_value());
  // Bytes that are not valid UTF-8 are refused as ImmutableGenerationInvalid rather than
  // InvalidInput.
  auto malformed = write_manifest(fs, "db", "\xC0\xA0", "f32", 4, 0);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), ErrorKind::ImmutableGenerationInvalid) << malformed.error().display();
  // The manifest left on disk is the one published with the zero-width space, so the refused write
  // left no trace in it.
  EXPECT_EQ(fs.file_bytes("db.manifest.json").value().find("\xC0"), std::string::npos);
}

// A .vec file alone is not a generation: publication stops before touching the earlier manifest.
TEST(ManifestWriteTest, WithoutAMainFileNothingIsWrittenOrChanged) {
  FaultFs fs;
  fs.set_file_bytes("db.vec", "v");
  fs.set_file_bytes("db.manifest.json", "earlier");
  auto written = write_manifest(fs, "db", "g", "f32", 4, 0);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::ImmutableGenerationInvalid);
  EXPECT_EQ(written.error().text(), "manifest 缺少主数据库文件");
  EXPECT_EQ(fs.file_bytes("db.manifest.json"), "earlier");
}

TEST_F(GenerationTest, AFailedPublicationIsIoAndKeepsThePreviousManifest) {
  const std::string before = manifest_text_on_disk();
  // Counting the calls of one successful publication gives the range of call indices to fault in
  // the loop below.
  const auto calls_before = fs_.call_count();
  ASSERT_TRUE(write_manifest(fs_, kDb, "gen-2", "f32", 8, 3).has_value());
  const std::string after = manifest_text_on_disk();
  const auto calls = fs_.call_count() - calls_before;

  // Create the temporary file, write, sync, close, rename, sync the directory.
  constexpr std::uint64_t kManifestWriteCalls = 6;
  // The first calls are the existence checks, where an error means "absent"; fault every call after them.
  for (auto k = kGenerationSuffixes.size() + 1; k <= calls; ++k) {
    // Each round starts again from the gen-1 text, so the comparison with before or after shows
    // which manifest the faulted run left.
    fs_.set_file_bytes(kManifest, before);
    fs_.fail_call(k);
    auto written = write_manifest(fs_, kDb, "gen-2", "f32", 8, 3);
    // Whichever call fails, the files still match a complete manifest, the old one or the new one.
    EXPECT_EQ(validation_detail(), "ok") << "call " << k;
    if (written) {
      // Only a failed close of a file that was read can pass unnoticed; the manifest never can.
      EXPECT_LE(k, calls - kManifestWriteCalls) << "call " << k;
      EXPECT_EQ(manifest_text_on_disk(), after) << "call " << k;
      continue;
    }
    EXPECT_EQ(written.error().kind(), ErrorKind::Io) << "call " << k;
    // Only the directory sync comes after the rename: then the new manifest is already in place.
    EXPECT_EQ(manifest_text_on_disk(), k == calls ? after : before) << "call " << k;
  }
}

// A power cut is tried at each call in turn until a publication finishes untouched; reboot keeps
// only what was made durable.
TEST_F(GenerationTest, APowerCutDuringPublicationLeavesTheOldOrTheNewManifest) {
  const std::string before = manifest_text_on_disk();
  for (std::uint64_t k = 1;; ++k) {
    fs_.power_cut_at_call(k);
    const bool finished = write_manifest(fs_, kDb, "gen-2", "f32", 8, 3).has_value();
    fs_.reboot();
    const std::string now = manifest_text_on_disk();
    // The new id is written in quotes, so finding "gen-2" in quotes means the new manifest, not a
    // fragment of some other text.
    EXPECT_TRUE(now == before || now.find("\"gen-2\"") != std::string::npos) << "call " << k;
    EXPECT_EQ(validation_detail(), "ok") << "call " << k;
    // Restoring gen-1 makes every round cut the same publication at a later call.
    fs_.set_file_bytes(kManifest, before);
    if (finished) break;
  }
}

TEST_F(GenerationTest, ALaterFlushInvalidatesTheManifestUntilPublishedAgain) {
  ASSERT_EQ(validation_detail(), "ok");
  // A flush rewrites the marker with a new generation counter: same length, other bytes.
  std::string marker = fs_.file_bytes("data/db.flush_ok").value();
  // Raising the last byte by one keeps the length, so the size check passes and only the CRC can
  // catch the change.
  marker.back() = static_cast<char>(marker.back() + 1);
  fs_.set_file_bytes("data/db.flush_ok", marker);
  EXPECT_EQ(validation_detail(), std::string("data/db.flush_ok 大小或校验和不匹配: ") + kManifest);
  // Publishing again records the marker's new size and checksum, after which validation passes.
  ASSERT_TRUE(write_manifest(fs_, kDb, "gen-2", "f32", 8, 3).has_value());
  EXPECT_EQ(validation_detail(), "ok");
}

TEST_F(GenerationTest, AChangedByteInAnyListedFileFailsNamingThatFile) {
  for (const auto suffix : kGenerationSuffixes) {
    const std::string path = kDb + std::string(suffix);
    const std::string original = fs_.file_bytes(path).value();
    flip_first_byte(fs_, path);
    // Either the file or the manifest may be the damaged one: both are named.
    EXPECT_EQ(validation_detail(), path + " 大小或校验和不匹配: " + kManifest);
    // Appending a byte changes the size as well, and the text is the same as for a same-size
    // change.
    fs_.set_file_bytes(path, original + "x");
    EXPECT_EQ(validation_detail(), path + " 大小或校验和不匹配: " + kManifest);
    fs_.set_file_bytes(path, original);
  }
  EXPECT_EQ(validation_detail(), "ok");
}

// Each case breaks a freshly published generation one way (some several ways, to show which check
// comes first) and names the text validation must give.
struct ValidationCase {
  const char* name;
  std::function<void(FaultFs&)> change;
  // The whole error text, or "ok", compared exactly with the returned text.
  std::string expected;  // the error detail, or "ok"
  // Element type passed to check_generation; the default matches what SetUp publishes.
  std::string_view dtype = "f32";
};

// As with edit_manifest, a failed ASSERT here returns only from this helper.
void remove_file(FaultFs& fs, const std::string& path) { ASSERT_TRUE(fs.unlink(path).has_value()) << path; }

// The start of the .vec entry exactly as written, four spaces deep, used to cut the whole entry
// out of the file list.
constexpr const char* kVecEntry = "    {\n      \"suffix\": \".vec\",";

TEST_F(GenerationTest, ValidationReportsTheFirstFailingCheck) {
  // Every check after the read holds the manifest against something: its text names the manifest.
  const auto named = [](std::string detail) { return detail + ": " + kManifest; };
  const std::vector<ValidationCase> cases = {
      {"manifest missing", [](FaultFs& fs) { remove_file(fs, kManifest); },
       "无法读取 data/db.manifest.json: No such file or directory (os error 2)"},
      {"not JSON", [](FaultFs& fs) { fs.set_file_bytes(kManifest, "{"); },
       named("manifest JSON 无效: parse error at line 1, column 2: syntax error while parsing object key - unexpected "
             "end of input; expected string literal")},
      {"text after the object", [](FaultFs& fs) { fs.set_file_bytes(kManifest, fs.file_bytes(kManifest).value() + " x"); },
       named("manifest JSON 无效: parse error at line 45, column 3: syntax error while parsing value - invalid literal; "
             "last read: '\"complete\": true<U+000A>} x'; expected end of input")},
      {"duplicate member", [](FaultFs& fs) { edit_manifest(fs, "  \"dim\": 8,\n", "  \"dim\": 8,\n  \"dim\": 8,\n"); },
       named("manifest JSON 无效: duplicate field `dim` at line 6, column 7")},
      {"duplicate member in a file entry",
       [](FaultFs& fs) { edit_manifest(fs, "\"suffix\": \".vec\",", "\"suffix\": \".vec\", \"suffix\": \".vec\","); },
       named("manifest JSON 无效: duplicate field `suffix` at line 14, column 32")},
      {"missing member", [](FaultFs& fs) { edit_manifest(fs, ",\n  \"complete\": true", ""); },
       named("manifest JSON 无效: missing field `complete` at line 44, column 1")},
      {"missing member in a file entry", [](FaultFs& fs) { edit_manifest(fs, "\"size\": 20,", ""); },
       named("manifest JSON 无效: missing field `size` at line 22, column 5")},
      {"format_version 70000", [](FaultFs& fs) { edit_manifest(fs, "\"format_version\": 1", "\"format_version\": 70000"); },
       named("manifest JSON 无效: invalid value: integer `70000`, expected u16 at line 2, column 25")},
      {"format_version 2 and a bad suffix", [](FaultFs& fs) {
         // A bad version and an illegal suffix together: the version check comes first.
         edit_manifest(fs, "\"format_version\": 1", "\"format_version\": 2");
         edit_manifest(fs, "\".vec\"", "\".wal\"");
       },
       named("manifest 版本、完成状态、dtype 或维度不匹配")},
      {"incomplete", [](FaultFs& fs) { edit_manifest(fs, "\"complete\": true", "\"complete\": false"); },
       named("manifest 版本、完成状态、dtype 或维度不匹配")},
      {"unknown dtype", [](FaultFs& fs) { edit_manifest(fs, "\"dtype\": \"f32\"", "\"dtype\": \"f64\""); },
       named("manifest 版本、完成状态、dtype 或维度不匹配")},
      {"dimension 0", [](FaultFs& fs) { edit_manifest(fs, "\"dim\": 8", "\"dim\": 0"); },
       named("manifest 版本、完成状态、dtype 或维度不匹配")},
      {"main file not listed, and a repeated suffix", [](FaultFs& fs) {
         // The main file's entry now reads .vec, so .vec repeats, yet a missing main file is
         // reported before the repeat.
         edit_manifest(fs, "\"suffix\": \"\"", "\"suffix\": \".vec\"");
       },
       named("manifest 未声明主数据库文件")},
      {"unknown suffix", [](FaultFs& fs) { edit_manifest(fs, "\".text.meta\"", "\".wal\""); },
       named("manifest 包含非法或重复文件后缀: .wal")},
      {"repeated suffix before a missing file", [](FaultFs& fs) {
         // A repeated suffix is reported before a listed file found missing on disk.
         edit_manifest(fs, "\".tarvik\"", "\".vec\"");
         remove_file(fs, "data/db.text");
       },
       named("manifest 包含非法或重复文件后缀: .vec")},
      {"main file listed twice", [](FaultFs& fs) { edit_manifest(fs, "\".vec\"", "\"\""); },
       named("manifest 包含非法或重复文件后缀: ")},
      {"listed main file missing", [](FaultFs& fs) { remove_file(fs, kDb); },
       named("generation 文件集合与 manifest 不一致: ")},
      {"listed sidecar missing, before a changed byte", [](FaultFs& fs) {
         // A missing file is reported before a checksum mismatch, and it is the file named.
         remove_file(fs, "data/db.text");
         flip_first_byte(fs, "data/db.vec");
       },
       named("generation 文件集合与 manifest 不一致: .text")},
      {"existing file not listed", [](FaultFs& fs) {
         std::string text = fs.file_bytes(kManifest).value();
         const auto entry = text.find(kVecEntry);
         // The erased span runs from the entry's start through its closing "},\n", three
         // characters past the found brace, leaving the list well formed without .vec.
         text.erase(entry, text.find("},\n", entry) + 3 - entry);
         fs.set_file_bytes(kManifest, text);
       },
       named("generation 文件集合与 manifest 不一致: .vec")},
      {"listed file unreadable", [](FaultFs& fs) {
         // A directory in place of .vec passes the existence check but fails the read, and the
         // error names the path with the OS message.
         remove_file(fs, "data/db.vec");
         ASSERT_TRUE(fs.mkdir("data/db.vec").has_value());
       },
       named("无法验证 data/db.vec: Is a directory (os error 21)")},
  };
  // Each case gets a fresh file system holding copies of the published files and manifest, so no
  // change carries over to the next case.
  const std::string published = manifest_text_on_disk();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    for (const auto suffix : kGenerationSuffixes) {
      fs.set_file_bytes(kDb + std::string(suffix), fs_.file_bytes(kDb + std::string(suffix)).value());
    }
    fs.set_file_bytes(kManifest, published);
    c.change(fs);
    auto validated = check_generation(fs, kDb, c.dtype);
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().kind(), ErrorKind::ImmutableGenerationInvalid);
    EXPECT_EQ(validated.error().text(), c.expected);
  }
}

// What a retry cannot cure is never the error readers retry on: a failing read of the manifest or of
// any file is the Io error naming that file, and another element type is the ValueError of the other
// modes. A file that is not there as listed still is the generation's fault.
TEST_F(GenerationTest, OnlyWhatARetryCanCureIsAnInvalidGeneration) {
  std::uint64_t calls = 0;
  {
    const auto before = fs_.call_count();
    // One successful check gives the number of calls to fault in turn.
    ASSERT_TRUE(check_generation(fs_, kDb, "f32").has_value());
    calls = fs_.call_count() - before;
  }
  for (std::uint64_t k = 1; k <= calls; ++k) {
    SCOPED_TRACE(k);
    fs_.fail_call(k);
    auto checked = check_generation(fs_, kDb, "f32");
    if (checked) continue;  // the failing call was a close, whose error nobody needs
    EXPECT_EQ(checked.error().kind(), ErrorKind::Io) << checked.error().display();
    // The Io text names a path under data/db and carries the injected fault's message.
    EXPECT_NE(checked.error().text().find("data/db"), std::string::npos) << checked.error().display();
    EXPECT_NE(checked.error().text().find("injected fault"), std::string::npos) << checked.error().display();
  }
  // A different requested element type fails with the same error file_format builds for a type
  // mismatch, not the invalid-generation kind.
  auto other_type = check_generation(fs_, kDb, "f16");
  ASSERT_FALSE(other_type.has_value());
  EXPECT_EQ(other_type.error(), file_format::element_type_mismatch(kDb, "f32", "f16"));
  // A listed file that is gone is the generation's fault, not Io, and its suffix is named.
  remove_file(fs_, "data/db.vec");
  EXPECT_EQ(validation_detail(), std::string("generation 文件集合与 manifest 不一致: .vec: ") + kManifest);
}

TEST_F(GenerationTest, ValidationIgnoresWhatIsNotPartOfTheGeneration) {
  // Leading whitespace and an unknown member are ignored; the repeated "dim" sits inside that
  // member, so it does not trip the manifest's duplicate check.
  edit_manifest(fs_, "{\n", " \r\n\t{\n  \"extra\": {\"nested\": [1, -2.5, null, {\"dim\": 1, \"dim\": 2}]},\n");
  edit_manifest(fs_, "\"crc32\"", "\"comment\": \"x\", \"crc32\"");
  // A white-space-only id is refused on writing but accepted on reading.
  edit_manifest(fs_, "\"generation_id\": \"gen-1\"", "\"generation_id\": \"  \"");
  // The node count is read as written and not checked against the files.
  edit_manifest(fs_, "\"node_count\": 3", "\"node_count\": 99999");
  // Trailing whitespace is allowed, unlike the " x" that the validation cases reject.
  fs_.set_file_bytes(kManifest, manifest_text_on_disk() + "\n\t ");
  // Files whose suffix is not in the generation table, here .wal, .lock, .manifest.json.tmp and
  // .other, do not count as unlisted files.
  for (const char* other : {"data/db.wal", "data/db.lock", "data/db.manifest.json.tmp", "data/db.other"}) {
    fs_.set_file_bytes(other, "noise");
  }
  auto validated = check_generation(fs_, kDb, "f32");
  ASSERT_TRUE(validated.has_value()) << validated.error().display();
  EXPECT_EQ(validated->manifest.generation_id, "  ");
  EXPECT_EQ(validated->manifest.node_count, 99999U);
  EXPECT_EQ(validated->manifest.files.size(), kGenerationSuffixes.size());
}

TEST_F(GenerationTest, MembersAndFilesMayComeInAnyOrder) {
  // Parsing and dumping again yields compact text with sorted keys, so the members end up in
  // another order than written.
  auto reordered = nlohmann::json::parse(manifest_text_on_disk());  // sorted keys
  std::reverse(reordered["files"].begin(), reordered["files"].end());
  fs_.set_file_bytes(kManifest, reordered.dump());
  EXPECT_EQ(validation_detail(), "ok");
}

TEST(ManifestReaderTest, RefusesValuesOfTheWrongTypeOrRange) {
  const std::string files = R"("files": [{"suffix": "", "size": 1, "crc32": 2}])";
  const auto manifest = [&](std::string_view member) {
    // Doubled braces are literal braces in fmt; dim goes last, so each error column points inside
    // the dim value.
    return fmt::format(R"({{"format_version": 1, "generation_id": "g", "dtype": "f32", "node_count": 0, {}, "complete": true, {}}})",
                       files, member);
  };
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {manifest(R"("dim": 8.0)"), "invalid type: floating point `8.0`, expected u64 at line 1, column 155"},
      {manifest(R"("dim": -1)"), "invalid value: integer `-1`, expected u64 at line 1, column 154"},
      {manifest(R"("dim": 18446744073709551616)"),
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1, column 172"},
      {manifest(R"("dim": "8")"), "invalid type: string \"8\", expected u64 at line 1, column 155"},
      {manifest(R"("dim": null)"), "invalid type: null, expected u64 at line 1, column 156"},
      {manifest(R"("dim": [8])"), "invalid type: sequence, expected u64 at line 1, column 153"},
      {R"({"files": [{"crc32": 4294967296}]})", "invalid value: integer `4294967296`, expected u32 at line 1, column 31"},
      {R"({"files": {}})", "invalid type: map, expected a sequence at line 1, column 11"},
      {R"({"files": [7]})", "invalid type: integer `7`, expected struct GenerationFile at line 1, column 12"},
      {R"({"complete": 1})", "invalid type: integer `1`, expected a boolean at line 1, column 14"},
      {R"({"dtype": true})", "invalid type: boolean `true`, expected a string at line 1, column 14"},
      {R"([1, "g", "f32", 8, 0, [], true])", "invalid type: sequence, expected struct GenerationManifest at line 1, column 1"},
      {"\"text\"", "invalid type: string \"text\", expected struct GenerationManifest at line 1, column 6"},
      {"\xEF\xBB\xBF{}", "expected value at line 1, column 1"},
      {"{}", "missing field `format_version` at line 1, column 2"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
           "'{', or a literal"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.expected) << c.text;
  }
  EXPECT_TRUE(parse_manifest(manifest(R"("dim": 8)")).has_value());
  // -0 is accepted as 0 rather than refused as negative.
  EXPECT_EQ(parse_manifest(manifest(R"("dim": -0)"))->dim, 0U);
}

TEST(ManifestReaderTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const std::size_t levels = 1'000'000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  // A million nested brackets are refused by a depth limit rather than by recursion, both inside a
  // member and as the whole text.
  auto nested_member = parse_manifest("{\"extra\": " + deep + "}");
  ASSERT_FALSE(nested_member.has_value());
  EXPECT_EQ(nested_member.error(), "nesting deeper than 127 levels at line 1, column 137");
  EXPECT_FALSE(parse_manifest(deep).has_value());
}

TEST(ChecksumFileTest, SizeAndCrcOfWholeFilesOfAnyLength) {
  FaultFs fs;
  // One and a half MiB plus three bytes: an odd length, so not a multiple of any power-of-two read
  // size.
  std::string large(3 * 1048576 / 2 + 3, '\0');
  // Varying bytes, so any byte read twice, skipped or misplaced changes the CRC.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + (i >> 9));
  fs.set_file_bytes("large", large);
  fs.set_file_bytes("empty", "");
  fs.set_file_bytes("small", "xxx");

  auto sum = checksum_file(fs, "large");
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->size, large.size());
  EXPECT_EQ(sum->crc32, crc32(bytes_of(large)));
  EXPECT_EQ(checksum_file(fs, "empty")->size, 0U);
  // The standard CRC-32 of no bytes is 0.
  EXPECT_EQ(checksum_file(fs, "empty")->crc32, 0U);
  EXPECT_EQ(checksum_file(fs, "small")->crc32, 479980042U);
  expect_io(checksum_file(fs, "absent"), ENOENT);
  fs.fail_call(3);  // open, size, then the first read
  expect_io(checksum_file(fs, "large"), EIO);
}

TEST(GenerationSuffixesTest, ListsExistingFilesInTableOrder) {
  FaultFs fs;
  // Files are created out of order and db.wal is not a generation file: only existing table
  // suffixes are listed, in table order.
  for (const char* name : {"db.text.meta", "db.vec", "db", "db.text", "db.wal"}) fs.set_file_bytes(name, "x");
  EXPECT_EQ(generation_suffixes(fs, "db").value(), (std::vector<std::string>{"", ".vec", ".text", ".text.meta"}));
  // A base with no files gives an empty list, not an error.
  EXPECT_TRUE(generation_suffixes(fs, "other").value().empty());
}

TEST(ManifestPosixTest, PublishesAndValidatesOnTheRealFileSystem) {
  testing::TempDir tmp;
  const std::string db = tmp / "db";
  // The main file is 1 MiB plus 17 bytes, with only .vec beside it, so the manifest lists exactly
  // two files.
  put_file(fs::posix(), db, std::string(1048576 + 17, 'm'));
  put_file(fs::posix(), db + ".vec", "vectors");
  ASSERT_TRUE(write_manifest(fs::posix(), db, "g", "f32", 4, 1).has_value());
  EXPECT_EQ(check_generation(fs::posix(), db, "f32")->manifest.files.size(), 2U);

  // A .flush_ok created after publication exists but is not listed, so the generation no longer
  // validates.
  put_file(fs::posix(), db + ".flush_ok", "marker");
  auto stale = check_generation(fs::posix(), db, "f32");
  ASSERT_FALSE(stale.has_value());
  // display() puts the kind's text before the detail, with the real manifest path at the end.
  EXPECT_EQ(stale.error().display(),
            "不可变 generation 不完整或校验失败 (Immutable generation invalid): generation 文件集合与 manifest 不一致: "
            ".flush_ok: " + db + ".manifest.json");
}

}  // namespace
}  // namespace dazevizer::storage::snapshot
