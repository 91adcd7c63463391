// A writer on the real file system looks at its files' names only when the directory watch reports a
// change, when the "off" buffer goes out, and whenever no watch could be set up: each way, a file that
// lost its name is refused at the first commit that reaches the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/fs/fs.hpp"
#include "storage/held_names.hpp"
#include "storage/wal/wal.hpp"
#include "storage/wal_test_support.hpp"
#include "support/forwarding_fs.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage::wal_test {
namespace {

using dazevizer::testing::TempDir;

// A watch counting how often it is read.
class CountedWatch final : public fs::DirectoryWatch {
 public:
  CountedWatch(std::unique_ptr<fs::DirectoryWatch> inner, int& reads) : inner_(std::move(inner)), reads_(reads) {}

  bool changed() noexcept override {
    ++reads_;
    return inner_->changed();
  }
  bool watches() const noexcept override { return inner_->watches(); }
  bool covers(const std::string& dir) const noexcept override { return inner_->covers(dir); }
  bool add(const std::string& dir) override { return inner_->add(dir); }

 private:
  std::unique_ptr<fs::DirectoryWatch> inner_;
  int& reads_;
};

// The real file system, counting the names it is asked to look at; `watched` false stands for a
// system where no watch can be set up.
class CountingFs final : public dazevizer::testing::ForwardingFs {
 public:
  explicit CountingFs(bool watched) : ForwardingFs(fs::posix()), watched_(watched) {}

  Result<fs::FileStat> stat(const std::string& path) override {
    ++stats;
    return inner().stat(path);
  }
  Result<fs::FileStat> lstat(const std::string& path) override { return inner().lstat(path); }
  std::unique_ptr<fs::DirectoryWatch> watch_directory(const std::string& dir) override {
    if (!watched_) return fs::unwatched_directory();
    return std::make_unique<CountedWatch>(inner().watch_directory(dir), watch_reads);
  }

  int stats = 0;
  int watch_reads = 0;

 private:
  bool watched_;
};

void put(const std::string& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

class WalWatchedNamesTest : public ::testing::Test {
 protected:
  WalWatchedNamesTest() : db(dir / "db.idb"), log(db + ".wal"), vec(db + ".vec") {
    put(db, "main");
    put(vec, "vectors");
  }

  Wal open(fs::FileSystem& fs, SyncMode mode) {
    auto wal = Wal::open_with_sync(fs, db, mode);
    EXPECT_TRUE(wal.has_value());
    wal->hold_data_files(HeldDataFiles::hold(fs, db));
    return std::move(*wal);
  }

  TempDir dir;
  std::string db, log, vec;
};

std::string lost_text(const std::string& file) {
  return "I/O 错误 (I/O error): 文件在数据库打开期间被删除或替换 (The file was removed or replaced while the "
         "database was open): " +
         file;
}

TEST_F(WalWatchedNamesTest, TheFirstCommitThatReachesTheFileRefusesOnceAFileLostItsName) {
  enum class Loss { Removed, RenamedAway, Replaced };
  for (const bool watched : {true, false}) {
    for (const SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
      for (const std::string* file : {&log, &db, &vec}) {
        for (const Loss loss : {Loss::Removed, Loss::RenamedAway, Loss::Replaced}) {
          SCOPED_TRACE(::testing::Message() << (watched ? "watched, " : "unwatched, ") << sync_mode_name(mode)
                                            << ", " << *file << ", loss " << static_cast<int>(loss));
          std::filesystem::remove(log);
          put(db, "main");
          put(vec, "vectors");
          CountingFs fs(watched);
          Wal wal = open(fs, mode);
          ASSERT_TRUE(wal.append(insert(1)).has_value());
          if (loss == Loss::Removed) std::filesystem::remove(*file);
          if (loss == Loss::RenamedAway) std::filesystem::rename(*file, *file + ".moved");
          if (loss == Loss::Replaced) {
            put(*file + ".new", "other");
            std::filesystem::rename(*file + ".new", *file);
          }
          // Records that stay in the "off" buffer are taken; the one that takes the buffer out is not.
          int accepted = 0;
          Result<void> appended;
          while ((appended = wal.append(insert(2 + accepted))) && accepted < 1000) ++accepted;
          ASSERT_FALSE(appended.has_value());
          EXPECT_EQ(appended.error().display(), lost_text(*file));
          if (mode == SyncMode::Off) {
            EXPECT_GT(accepted, 0);
          } else {
            EXPECT_EQ(accepted, 0);
          }
          EXPECT_EQ(wal.append(insert(5000)).error().display(), lost_text(*file));
          EXPECT_EQ(wal.force().error().display(), lost_text(*file));
          std::filesystem::remove(*file + ".moved");
        }
      }
    }
  }
}

// Entries created and removed beside the log make the next commit look at every name once, and let it
// through; with nothing changed, a commit looks at none. Without a watch, every commit looks at all
// before its record goes out, and at the log's once more after.
TEST_F(WalWatchedNamesTest, ACommitLooksAtTheNamesOnlyAfterTheDirectoryChanged) {
  constexpr int kNames = 3;  // the log, the main file, the vector file
  for (const bool watched : {true, false}) {
    const int unwatched = watched ? 0 : 1;
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    std::filesystem::remove(log);
    CountingFs fs(watched);
    Wal wal = open(fs, SyncMode::Normal);
    ASSERT_TRUE(wal.append(insert(1)).has_value());
    const auto stats_of = [&](auto&& step) {
      const int before = fs.stats;
      step();
      return fs.stats - before;
    };
    const auto commit = [&] { ASSERT_TRUE(wal.append(insert(2)).has_value()); };
    EXPECT_EQ(stats_of(commit), watched ? 0 : kNames + 1);
    put(dir / "other", "x");
    EXPECT_EQ(stats_of(commit), kNames + unwatched);
    EXPECT_EQ(stats_of(commit), watched ? 0 : kNames + 1);
    std::filesystem::rename(dir / "other", dir / "other2");
    std::filesystem::remove(dir / "other2");
    EXPECT_EQ(stats_of(commit), kNames + unwatched);
    EXPECT_EQ(stats_of(commit), watched ? 0 : kNames + 1);
    // A forced log always looks at every name.
    EXPECT_EQ(stats_of([&] { ASSERT_TRUE(wal.force().has_value()); }), kNames);
  }
}

// A watched writer reads its watch once per commit, after the record went out, under "normal" and
// "full" alike; a change seen there has every name looked at, and the commit goes through.
TEST_F(WalWatchedNamesTest, AWatchedCommitReadsItsWatchOnce) {
  constexpr int kNames = 3;  // the log, the main file, the vector file
  for (const SyncMode mode : {SyncMode::Normal, SyncMode::Full}) {
    SCOPED_TRACE(sync_mode_name(mode));
    std::filesystem::remove(log);
    CountingFs fs(true);
    Wal wal = open(fs, mode);
    ASSERT_TRUE(wal.append(insert(1)).has_value());
    for (const bool change : {false, true, false}) {
      if (change) put(dir / ("other " + std::string(sync_mode_name(mode))), "x");
      const int reads = fs.watch_reads;
      const int stats = fs.stats;
      ASSERT_TRUE(wal.append(insert(2)).has_value());
      EXPECT_EQ(fs.stats - stats, change ? kNames : 0);
      if (!change) {
        EXPECT_EQ(fs.watch_reads - reads, 1);
      }
    }
  }
}

// A name that is a symbolic link costs a commit what an own name does: the names are looked at once an
// entry changed in a directory they lead through (the link's, each link's target's), and not otherwise.
// A target removed or replaced, or a link retargeted, at the name or further along, is refused at the
// next commit.
TEST_F(WalWatchedNamesTest, ANameThatIsALinkIsLookedAtOnlyAfterADirectoryItLeadsThroughChanged) {
  constexpr int kNames = 3;
  enum class Change { TargetRemoved, TargetReplaced, LinkRetargeted, FurtherLinkRetargeted };
  TempDir hops, targets;
  const std::string hop = hops / "hop";
  const std::string target = targets / "target";
  const std::string other = targets / "other";
  for (const std::string* file : {&log, &db, &vec}) {
    for (const Change change :
         {Change::TargetRemoved, Change::TargetReplaced, Change::LinkRetargeted, Change::FurtherLinkRetargeted}) {
      SCOPED_TRACE(::testing::Message() << *file << ", change " << static_cast<int>(change));
      std::filesystem::remove(log);
      put(target, "contents");
      put(other, "other contents");
      std::filesystem::remove(*file);
      std::filesystem::create_symlink(target, hop);
      std::filesystem::create_symlink(hop, *file);
      CountingFs fs(true);
      Wal wal = open(fs, SyncMode::Normal);
      const auto stats_of_commit = [&](std::uint64_t id) {
        const int before = fs.stats;
        EXPECT_TRUE(wal.append(insert(id)).has_value());
        return fs.stats - before;
      };
      // The first commit finds the links' directories unwatched and watches them from then on; with no
      // watch to vouch for the names yet, it asks the log's once more after its record.
      EXPECT_EQ(stats_of_commit(1), kNames + 1);
      EXPECT_EQ(stats_of_commit(2), kNames);
      EXPECT_EQ(stats_of_commit(3), 0);
      put(targets / "unrelated", "x");
      EXPECT_EQ(stats_of_commit(4), kNames);
      EXPECT_EQ(stats_of_commit(5), 0);
      switch (change) {
        case Change::TargetRemoved: std::filesystem::remove(target); break;
        case Change::TargetReplaced:
          put(target + ".new", "contents");
          std::filesystem::rename(target + ".new", target);
          break;
        case Change::LinkRetargeted:
          std::filesystem::remove(*file);
          std::filesystem::create_symlink(other, *file);
          break;
        case Change::FurtherLinkRetargeted:
          std::filesystem::remove(hop);
          std::filesystem::create_symlink(other, hop);
          break;
      }
      EXPECT_EQ(wal.append(insert(6)).error().display(), lost_text(*file));
      std::filesystem::remove(*file);
      std::filesystem::remove(hop);
      std::filesystem::remove(targets / "unrelated");
      put(db, "main");
      put(vec, "vectors");
    }
  }
}

}  // namespace
}  // namespace dazevizer::storage::wal_test
