// The Tarvik sidecar on disk: streamed through a temporary file, moved over the old one by the
// durable replace, mapped and decoded on the way back.
#include <gtest/gtest.h>

#include "index/tarvik/tarvik.hpp"
#include "index/tarvik_fixture.hpp"
#include "storage/file_format/sidecar_files.hpp"
#include "storage/fs/fault.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage::file_format {
namespace {

using index::Tarvik;

constexpr const char* kPath = "db.tarvik";

std::string encoded(const Tarvik& index) {
  std::string out;
  const auto written = index.write_sidecar([&](std::span<const std::byte> chunk) -> Result<void> {
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  });
  EXPECT_TRUE(written.has_value());
  return out;
}

Tarvik small_index(std::size_t n, std::uint32_t seed) {
  return index::testing::inserted_index(index::testing::clustered(n, 24, seed), 24);
}

TEST(TarvikSidecarFileTest, SavesThroughATemporaryFileAndLoadsBack) {
  fs::FaultFs fs;
  const Tarvik index = small_index(120, 3);
  ASSERT_TRUE(write_tarvik_file(fs, index, kPath).has_value());
  EXPECT_EQ(fs.list_dir("."), std::vector<std::string>{kPath}) << "no temporary file stays behind";
  EXPECT_EQ(fs.file_bytes(kPath), encoded(index));
  const auto loaded = read_tarvik_file(fs, kPath);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(encoded(*loaded), encoded(index));
  EXPECT_EQ(read_tarvik_file(fs, "missing.tarvik").error().kind(), ErrorKind::Io);

  fs.set_file_bytes("short.tarvik", "TARV");
  EXPECT_EQ(read_tarvik_file(fs, "short.tarvik").error().text(), "Tarvik 文件太小 (Tarvik file too small)");
}

// A save that fails at any call reports the error and leaves a whole sidecar: the old one, or the new
// one when only the directory sync after the rename failed.
TEST(TarvikSidecarFileTest, AFailedSaveLeavesAWholeSidecar) {
  const Tarvik old_index = small_index(5, 1);
  const Tarvik new_index = small_index(120, 3);
  const std::string old_bytes = encoded(old_index), new_bytes = encoded(new_index);
  std::uint64_t kept_old = 0;
  for (std::uint64_t k = 1;; ++k) {
    fs::FaultFs fs;
    ASSERT_TRUE(write_tarvik_file(fs, old_index, kPath).has_value());
    fs.fail_call(k);
    const auto saved = write_tarvik_file(fs, new_index, kPath);
    if (saved) break;
    EXPECT_EQ(saved.error().kind(), ErrorKind::Io);
    const std::string on_disk = fs.file_bytes(kPath).value_or("");
    EXPECT_TRUE(on_disk == old_bytes || on_disk == new_bytes) << "call " << k;
    kept_old += on_disk == old_bytes;
  }
  EXPECT_GT(kept_old, 0u);
}

// A power cut at any point leaves the old or the new sidecar, and a save that reported success
// survives it: the rename is followed by a sync of the directory.
TEST(TarvikSidecarFileTest, ASuccessfulSaveSurvivesAPowerCut) {
  const Tarvik old_index = small_index(5, 1);
  const Tarvik new_index = small_index(120, 3);
  const std::string old_bytes = encoded(old_index), new_bytes = encoded(new_index);
  for (std::uint64_t k = 1;; ++k) {
    fs::FaultFs fs;
    fs.set_file_bytes(kPath, old_bytes);
    fs.power_cut_at_call(k);
    const bool saved = write_tarvik_file(fs, new_index, kPath).has_value();
    fs.reboot();
    const std::string on_disk = fs.file_bytes(kPath).value_or("");
    ASSERT_TRUE(on_disk == old_bytes || on_disk == new_bytes) << "power cut at call " << k;
    if (saved) {
      EXPECT_EQ(on_disk, new_bytes) << "a save that reported success is durable";
      break;
    }
  }
  fs::FaultFs fs;
  ASSERT_TRUE(write_tarvik_file(fs, new_index, kPath).has_value());
  EXPECT_EQ(fs.durable_file_bytes(kPath), new_bytes);
}

TEST(TarvikSidecarFileTest, RoundTripOnTheRealFileSystem) {
  dazevizer::testing::TempDir dir;
  const Tarvik index = small_index(120, 3);
  const std::string path = dir / kPath;
  ASSERT_TRUE(write_tarvik_file(fs::posix(), index, path).has_value());
  const auto loaded = read_tarvik_file(fs::posix(), path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(encoded(*loaded), encoded(index));
}

}  // namespace
}  // namespace dazevizer::storage::file_format
