// Temporary files on the real file system: whatever is planted at a temporary name (a symbolic link
// to a file elsewhere) is neither written through nor renamed into place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/file_format/paths.hpp"
#include "storage/file_format_test_support.hpp"
#include "storage/snapshot.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage::file_format_test {
namespace {

namespace stdfs = std::filesystem;
using dazevizer::testing::TempDir;

// Reads the whole file as raw bytes; a path that cannot be opened gives an empty string, because
// the failed stream makes the iterator range empty.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Plants a symbolic link at every temporary name a save and a manifest write use, each pointing at
// its own victim file in a second directory. The save must neither write through the links nor
// rename them into place.
TEST(TemporaryNamesTest, ALinkPlantedAtATemporaryNameLeavesItsTargetAlone) {
  TempDir outside;
  TempDir data;
  const std::string db = data / "db.idb";
  const std::string temporaries[] = {
      db + ".tmp",      db + ".vec.tmp",       db + ".flush_ok.tmp",      db + ".tarvik.tmp", db + ".tarvik.meta.tmp",
      db + ".text.tmp", db + ".text.meta.tmp", db + ".manifest.json.tmp",
  };
  // Each victim holds its own text, "victim 0", "victim 1" and so on, so a write through any one
  // link shows up as changed bytes in that victim alone.
  for (std::size_t i = 0; i < std::size(temporaries); ++i) {
    const std::string victim = outside / ("victim" + std::to_string(i));
    std::ofstream(victim) << "victim " << i;
    stdfs::create_symlink(victim, temporaries[i]);
  }

  fs::FileSystem& posix = fs::posix();
  MemTable<float> table = sample_table<float>(8);
  memtable_test::install_index(table);
  table.mutable_text_index().add_keyword(1, "Alpha");
  file_format::SavedMainFile saved_main;
  auto saved = file_format::save(posix, table, db, /*single_file=*/false, no_log(), saved_main);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  auto manifest = snapshot::write_manifest(posix, db, "g1", "f32", 8, table.payloads().size());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().display();

  for (std::size_t i = 0; i < std::size(temporaries); ++i) {
    EXPECT_EQ(read_all(outside / ("victim" + std::to_string(i))), "victim " + std::to_string(i)) << temporaries[i];
    // Dropping the four characters of ".tmp" gives the final name, e.g. "db.idb.vec.tmp" becomes
    // "db.idb.vec". symlink_status does not follow links, so a link renamed into place would fail
    // the regular-file check.
    const std::string target = temporaries[i].substr(0, temporaries[i].size() - 4);
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(target))) << target;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(temporaries[i]))) << temporaries[i];
  }
  // Loading the saved files back must give the table's own state, which a save that read or
  // renamed a victim's bytes would not.
  const auto loaded = file_format::load<float>(posix, db, 8, {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(state(*loaded), state(table));
  EXPECT_TRUE(snapshot::check_generation(posix, db, "f32").has_value());
}

}  // namespace
}  // namespace dazevizer::storage::file_format_test
