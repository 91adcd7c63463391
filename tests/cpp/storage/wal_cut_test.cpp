// The file that keeps what recovery cuts from the log: a fresh name every time, never an existing one.
#include <gtest/gtest.h>

#include "storage/fs/fault.hpp"
#include "storage/wal/cut.hpp"
#include "support/fault_fs.hpp"

namespace dazevizer::storage {
namespace {

// Each case lists the files that already exist and the name that create_cut_file must pick for the
// log "data/db.wal" and the number 100. Only the plain name counts as a collision: in the last
// case "-1" is taken, yet the plain "cut-100" is still free and gets chosen.
TEST(CutFileTest, ATakenNameGetsTheNextFreeSuffixAndIsLeftAsItWas) {
  struct Case {
    std::vector<std::string> taken;
    std::string created;
  };
  const Case cases[] = {
      {{}, "data/db.wal.cut-100"},
      {{"data/db.wal.cut-100"}, "data/db.wal.cut-100-1"},
      {{"data/db.wal.cut-100", "data/db.wal.cut-100-1"}, "data/db.wal.cut-100-2"},
      {{"data/db.wal.cut-100-1"}, "data/db.wal.cut-100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    fs::FaultFs fs;
    testing::make_data_dir(fs);
    // Every taken file gets its own content. That lets the final loop prove that none of them was
    // truncated or overwritten.
    for (const std::string& name : c.taken) fs.set_file_bytes(name, "earlier " + name);
    auto cut = create_cut_file(fs, "data/db.wal", 100);
    ASSERT_TRUE(cut.has_value()) << cut.error().display();
    EXPECT_EQ(cut->path, c.created);
    ASSERT_TRUE(cut->file.append(std::as_bytes(std::span("new", 3))).has_value());
    ASSERT_TRUE(cut->file.close().has_value());
    EXPECT_EQ(fs.file_bytes(c.created), "new");
    for (const std::string& name : c.taken) EXPECT_EQ(fs.file_bytes(name), "earlier " + name);
  }
}

}  // namespace
}  // namespace dazevizer::storage
