// The sidecar on disk: written through the durable replace of the file-system seam, read back,
// and never lost to an empty index, a failed write or a power cut.
#include <gtest/gtest.h>

#include <cerrno>

#include "index/text/sidecar.hpp"
#include "index/text/sidecar_format.hpp"
#include "storage/file_format/sidecar_files.hpp"
#include "storage/fs/fault.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage::file_format {
namespace {

using fs::FaultFs;
using index::encode_text_sidecar;
using index::ScoreMap;
using index::TextIndex;

constexpr const char* kTextPath = "db.text";

// Builds a one-document index whose id carries both a keyword and a text, so both the keyword and
// the text parts of the sidecar hold data.
TextIndex index_with(std::uint64_t id, const char* keyword, const char* text) {
  TextIndex index;
  index.add_keyword(id, keyword);
  index.add_text(id, text);
  return index;
}

// The encoder's bytes as a string, so they compare directly with the bytes the fault file system
// holds.
std::string encoded_text_index(const TextIndex& index) {
  const auto bytes = encode_text_sidecar(index);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Compares only keywords, postings and doc_len; state built from these, such as search results, is
// checked with its own calls.
void expect_same_stored_part(const TextIndex& got, const TextIndex& want) {
  EXPECT_EQ(got.keywords(), want.keywords());
  EXPECT_EQ(got.postings(), want.postings());
  EXPECT_EQ(got.doc_len(), want.doc_len());
}

TEST(TextSidecarFileTest, SaveAndLoadRoundTrip) {
  FaultFs fs;
  const TextIndex original = index_with(7, "Graph", "数据库 vectors and graphs");
  ASSERT_TRUE(write_text_index_file(fs, original, kTextPath).has_value());
  EXPECT_EQ(fs.list_dir("."), std::vector<std::string>{kTextPath}) << "no temporary file stays behind";
  EXPECT_EQ(fs.durable_file_bytes(kTextPath), encoded_text_index(original)) << "the file survives a power cut";

  // The read gives two layers of result: the outer one holds file-system failures, the inner one
  // decode failures. value() unwraps the outer layer, so a file that cannot be read fails the test
  // here, not in the decode check below.
  const auto loaded = read_text_index_file(fs, kTextPath).value();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  expect_same_stored_part(*loaded, original);
  EXPECT_EQ(loaded->doc_count(), 1u);
  // The query "a GRAPH" finds id 7 through the keyword stored as "Graph", so keyword matching
  // ignores case here, with score 1.0.
  EXPECT_EQ(loaded->search_ac("a GRAPH"), (ScoreMap{{7, 1.0f}}));
}

TEST(TextSidecarFileTest, AnEmptyIndexKeepsTheExistingSidecarAndTouchesNothing) {
  FaultFs fs;
  const std::string old = encoded_text_index(index_with(1, "kept", "kept text"));
  fs.set_file_bytes(kTextPath, old);
  // The call count taken before the save lets an unchanged count prove that the empty index made
  // no file-system call at all, not even a look at the existing file.
  const std::uint64_t calls = fs.call_count();
  ASSERT_TRUE(write_text_index_file(fs, TextIndex(), kTextPath).has_value());
  EXPECT_EQ(fs.call_count(), calls);
  EXPECT_EQ(fs.file_bytes(kTextPath), old);

  // With no sidecar present, an empty index creates nothing: no file and no temporary left behind.
  FaultFs empty_dir;
  ASSERT_TRUE(write_text_index_file(empty_dir, TextIndex(), kTextPath).has_value());
  EXPECT_TRUE(empty_dir.list_dir(".").empty());
}

TEST(TextSidecarFileTest, AFailedOrCutSaveLeavesTheOldOrTheNewSidecar) {
  const TextIndex old_index = index_with(1, "old", "old words");
  const TextIndex new_index = index_with(2, "new", "new words here");
  const std::string old_bytes = encoded_text_index(old_index);
  const std::string new_bytes = encoded_text_index(new_index);
  // The cut moves one call later on each pass. The loop ends at the first k where the save
  // finishes before the cut falls, so every call of a save has been cut once.
  for (std::uint64_t k = 1;; ++k) {
    FaultFs fs;
    fs.set_file_bytes(kTextPath, old_bytes);
    fs.power_cut_at_call(k);
    const bool saved = write_text_index_file(fs, new_index, kTextPath).has_value();
    fs.reboot();
    const auto loaded = read_text_index_file(fs, kTextPath).value();
    // Whichever version survives the reboot, it must still decode; a half-written file at the
    // final name would fail here.
    ASSERT_TRUE(loaded.has_value()) << "power cut at call " << k << ": " << loaded.error().display();
    const std::string on_disk = *fs.file_bytes(kTextPath);
    ASSERT_TRUE(on_disk == old_bytes || on_disk == new_bytes) << "power cut at call " << k;
    if (saved) {
      EXPECT_EQ(on_disk, new_bytes) << "a save that reported success is durable";
      break;
    }
  }
}

// What the file system refuses is told apart from what the decoder refuses: only the second is
// damage of the sidecar.
TEST(TextSidecarFileTest, LoadFailuresOfTheFileAndOfItsBytesAreKeptApart) {
  FaultFs fs;
  const auto missing = read_text_index_file(fs, kTextPath);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(fs::is_not_found(missing.error()));
  // The error text keeps the operating-system message with errno 2, the code for a missing file;
  // is_not_found lets callers tell this case from other read failures.
  EXPECT_EQ(missing.error().text(), "无法读取文件 (Cannot read the file): db.text: No such file or directory (os error 2)");

  fs.set_file_bytes(kTextPath, "XID");
  fs.fail_call(2);  // the read after the open
  const auto unread = read_text_index_file(fs, kTextPath);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().os_errno(), EIO);
  // The failed read must name the path, so the error shows which file could not be read.
  EXPECT_NE(unread.error().text().find(kTextPath), std::string::npos) << unread.error().text();

  // Only the one call failed, so this read reaches the bytes. The three bytes on disk are too
  // short for the decoder, so the inner result fails with kEndOfFile, kind Io, while the outer
  // file layer succeeds.
  const auto short_file = read_text_index_file(fs, kTextPath).value();
  ASSERT_FALSE(short_file.has_value());
  EXPECT_EQ(short_file.error().kind(), ErrorKind::Io);
  EXPECT_EQ(short_file.error().text(), index::text_sidecar::kEndOfFile);
}

TEST(TextSidecarFileTest, RoundTripOnTheRealFileSystem) {
  dazevizer::testing::TempDir dir;
  const TextIndex original = index_with(3, "posix", "real files");
  auto& posix = fs::posix();
  ASSERT_TRUE(write_text_index_file(posix, original, dir / "db.text").has_value());
  const auto loaded = read_text_index_file(posix, dir / "db.text").value();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  expect_same_stored_part(*loaded, original);
}

}  // namespace
}  // namespace dazevizer::storage::file_format
