// Another process's file that takes one of a writer's names is never taken for the writer's own: not
// when it lands at any step of a flush, nor while a commit's records go out to the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "engine_test_support.hpp"
#include "storage/fs/fault.hpp"
#include "support/fault_fs.hpp"
#include "support/forwarding_fs.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database::engine_test {
namespace {

using dazevizer::testing::TempDir;

// The real file system, running `pause` before the `at`-th call on a name from the moment it is armed:
// there, the test stands for another process that acts between two steps of the writer.
class PausingFs final : public dazevizer::testing::ForwardingFs {
 public:
  explicit PausingFs(storage::fs::FileSystem& inner) : ForwardingFs(inner) {}

  void arm(int at, std::function<void()> pause) {
    calls_ = 0;
    at_ = at;
    pause_ = std::move(pause);
  }
  // Whether the pause ran; disarms it where it did not.
  bool paused() { return !std::exchange(pause_, {}); }

  Result<storage::fs::File> open(const std::string& path, storage::fs::OpenMode mode) override {
    step();
    return inner().open(path, mode);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    step();
    return inner().rename(from, to);
  }
  Result<void> rename_no_replace(const std::string& from, const std::string& to) override {
    step();
    if (before_move_in) std::exchange(before_move_in, {})(to);
    return inner().rename_no_replace(from, to);
  }
  Result<void> rename_exchange(const std::string& a, const std::string& b) override {
    step();
    return inner().rename_exchange(a, b);
  }
  Result<void> unlink(const std::string& path) override {
    step();
    return inner().unlink(path);
  }
  Result<storage::fs::FileStat> stat(const std::string& path) override {
    step();
    ++stats;
    auto named = inner().stat(path);
    if (named && reused && reused->first == path) named->inode = reused->second;
    return named;
  }
  Result<storage::fs::FileStat> lstat(const std::string& path) override {
    step();
    return inner().lstat(path);
  }
  Result<void> sync_dir(const std::string& dir) override {
    step();
    return inner().sync_dir(dir);
  }
  std::unique_ptr<storage::fs::DirectoryWatch> watch_directory(const std::string& dir) override {
    return watched ? inner().watch_directory(dir) : storage::fs::unwatched_directory();
  }

  bool watched = true;
  int stats = 0;  // names looked at
  // A file at this name is given this inode number, as a file system gives a new file the number of
  // one freed a moment before.
  std::optional<std::pair<std::string, std::uint64_t>> reused;
  // Runs once, before the next move of a finished file into a name (with the name).
  std::function<void(const std::string&)> before_move_in;

 private:
  void step() {
    if (!pause_ || ++calls_ != at_) return;
    std::exchange(pause_, {})();
  }

  int calls_ = 0;
  int at_ = 0;
  std::function<void()> pause_;
};

// The in-memory file system, whose directory sync fails once, right after a move (a rename, exchange
// or no-replace rename) to `placed`: the move happened, and the name holds the new file all the same.
class SyncFailsAfterRenameFs final : public dazevizer::testing::ForwardingFs {
 public:
  SyncFailsAfterRenameFs(storage::fs::FileSystem& inner, std::string placed)
      : ForwardingFs(inner), placed_(std::move(placed)) {}

  Result<void> rename(const std::string& from, const std::string& to) override {
    return moved(inner().rename(from, to), to);
  }
  Result<void> rename_no_replace(const std::string& from, const std::string& to) override {
    return moved(inner().rename_no_replace(from, to), to);
  }
  Result<void> rename_exchange(const std::string& a, const std::string& b) override {
    return moved(inner().rename_exchange(a, b), b);
  }
  Result<void> sync_dir(const std::string& dir) override {
    if (std::exchange(fail_next_sync_, false)) {
      armed = false;
      failed = true;
      return fail(IlvarenError::io("directory sync failed", EIO));
    }
    return inner().sync_dir(dir);
  }

  bool armed = false;
  bool failed = false;

 private:
  Result<void> moved(Result<void> result, const std::string& to) {
    fail_next_sync_ = armed && result && to == placed_;
    return result;
  }

  std::string placed_;
  bool fail_next_sync_ = false;
};

std::vector<float> row(float x) { return {x, x, x, x}; }

// Three rows saved by a flush and a fourth only in the log: a writer with rows a flush must keep.
template <class Db>
::testing::AssertionResult three_saved_and_a_fourth_logged(Db& db) {
  for (std::uint64_t id = 1; id <= 4; ++id) {
    if (!db.insert_with_id(id, row(1.0F * id), json::Value(1))) return ::testing::AssertionFailure() << "insert " << id;
    if (id == 3 && !db.flush()) return ::testing::AssertionFailure() << "the first flush";
  }
  return ::testing::AssertionSuccess();
}

const std::string kOther = "another process's file";

// The file at `path` of the file system, as far as the test tells files apart.
std::uint64_t inode_at(storage::fs::FileSystem& fs, const std::string& path) {
  auto stat = fs.stat(path);
  return stat ? stat->inode : 0;
}

// Another process renames its own file over `path`; returns that file's inode.
std::uint64_t replace_with_other(storage::fs::FaultFs& fs, const std::string& path) {
  fs.set_file_bytes(path + ".other", kOther);
  const std::uint64_t other = inode_at(fs, path + ".other");
  EXPECT_TRUE(fs.rename(path + ".other", path).has_value());
  return other;
}

std::string lost_text(const std::string& file) {
  return "I/O 错误 (I/O error): 文件在数据库打开期间被删除或替换 (The file was removed or replaced while the "
         "database was open): " +
         file;
}

// At every step of a flush, another file is renamed over the main file, the vector file or the log.
// A data file's save never goes over it: the move into place exchanges the saved file with the one at
// the name and undoes that where it is not the writer's. Where that file is at the name once the flush
// returns, the next commit refuses and the file is left as it was; where the log's clearing went over
// it, commits go on.
TEST(FilesUnderAWriterTest, AFileRenamedOverASavedOneAtAnyStepOfAFlushIsRefused) {
  for (const char* suffix : {"", ".vec", ".wal"}) {
    for (const bool rewrite : {false, true}) {
      SCOPED_TRACE(std::string("file ") + suffix + (rewrite ? ", vector file rewritten" : ", rows appended"));
      // A flush runs on an in-memory file system here: a real one would force every step to disk.
      bool flush_ran_unpaused = false;
      for (int at = 1; !flush_ran_unpaused; ++at) {
        SCOPED_TRACE(::testing::Message() << "paused before call " << at);
        storage::fs::FaultFs faults;
        dazevizer::testing::make_data_dir(faults);
        const std::string path = "data/db.dvz";
        const std::string file = path + suffix;
        PausingFs fs(faults);
        auto db = open_ok(path, config_of(4), fs);
        ASSERT_TRUE(db);
        ASSERT_TRUE(three_saved_and_a_fourth_logged(*db));
        if (rewrite) {
          ASSERT_TRUE(db->update_vector(1, row(10)));
        }
        std::uint64_t other = 0;
        fs.arm(at, [&] { other = replace_with_other(faults, file); });
        (void)db->flush();
        flush_ran_unpaused = !fs.paused();
        // The data files' saves never go over it, whenever it came.
        if (other != 0 && std::string(suffix) != ".wal") {
          EXPECT_EQ(faults.file_bytes(file), kOther);
        }
        const auto committed = db->insert_with_id(5, row(5), json::Value(1));
        if (other != 0 && inode_at(faults, file) == other) {
          EXPECT_FALSE(committed.has_value());
          EXPECT_EQ(faults.file_bytes(file), kOther);
        } else {
          EXPECT_TRUE(committed.has_value()) << committed.error().display();
        }
        if (at > 200) FAIL() << "the flush never ran to its end";
      }
    }
  }
}

// The main file, the vector file or the log is removed under the writer, and at each step of the flush
// that puts it back another process puts its own file at the name. That file is never replaced: where
// it came before the put-back's move, the flush refuses naming it, and the next commit refuses. Once it
// is gone again, a flush puts back every row (a log refused after the data files were saved closes the
// writer: the reopen finds the rows in them).
TEST(FilesUnderAWriterTest, AFileThatTakesAFreeNameDuringAPutBackIsKept) {
  for (const char* suffix : {"", ".vec", ".wal"}) {
    SCOPED_TRACE(std::string("file ") + suffix);
    const bool log = std::string(suffix) == ".wal";
    bool flush_ran_unpaused = false;
    for (int at = 1; !flush_ran_unpaused; ++at) {
      SCOPED_TRACE(::testing::Message() << "paused before call " << at);
      storage::fs::FaultFs faults;
      dazevizer::testing::make_data_dir(faults);
      const std::string path = "data/db.dvz";
      const std::string file = path + suffix;
      {
        PausingFs fs(faults);
        auto db = open_ok(path, config_of(4), fs);
        ASSERT_TRUE(db);
        ASSERT_TRUE(three_saved_and_a_fourth_logged(*db));
        ASSERT_TRUE(faults.unlink(file).has_value());
        bool put = false;
        fs.arm(at, [&] {
          put = true;
          replace_with_other(faults, file);
        });
        const auto flushed = db->flush();
        flush_ran_unpaused = !fs.paused();
        if (put) {
          if (!flushed) {
            EXPECT_EQ(flushed.error().display(), lost_text(file));
          }
          const auto committed = db->insert_with_id(5, row(5), json::Value(1));
          EXPECT_FALSE(committed.has_value());
          if (!log && !committed) {
            EXPECT_EQ(committed.error().display(), lost_text(file));
          }
          EXPECT_EQ(faults.file_bytes(file), kOther);
          ASSERT_TRUE(faults.unlink(file).has_value());
        }
        const auto saved = db->flush();
        const auto closed = db->close();
        if (!log) {
          EXPECT_TRUE(saved.has_value()) << saved.error().display();
          EXPECT_TRUE(closed.has_value()) << closed.error().display();
        }
      }
      auto reopened = open_ok(path, config_of(4), faults);
      ASSERT_TRUE(reopened);
      for (std::uint64_t id = 1; id <= 4; ++id) EXPECT_TRUE(reopened->contains(id)) << id;
      if (at > 200) FAIL() << "the flush never ran to its end";
    }
  }
}

// The main file is removed, and the flush that puts it back finds another process's file at the name
// as it moves its own in. That file goes again, and a new one is made there, given the inode number the
// writer's removed file had. The writer knows no file at that name any more: the next commit and flush
// refuse, naming it, and the file is kept as it is; once the name is free, a flush puts every row back.
TEST(FilesUnderAWriterTest, ANameFoundFreeIsNoLongerTheWritersThoughANewFileGetsTheOldInode) {
  storage::fs::FaultFs faults;
  dazevizer::testing::make_data_dir(faults);
  const std::string path = "data/db.dvz";
  {
    PausingFs fs(faults);
    auto db = open_ok(path, config_of(4), fs);
    ASSERT_TRUE(db);
    ASSERT_TRUE(three_saved_and_a_fourth_logged(*db));
    const std::uint64_t removed = inode_at(faults, path);
    ASSERT_TRUE(faults.unlink(path).has_value());
    fs.before_move_in = [&](const std::string& to) {
      if (to == path) faults.set_file_bytes(path, kOther);
    };
    const auto refused = db->flush();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), lost_text(path));
    ASSERT_EQ(faults.file_bytes(path), kOther);

    ASSERT_TRUE(faults.unlink(path).has_value());
    faults.set_file_bytes(path, kOther);
    fs.reused = {path, removed};
    const auto committed = db->insert_with_id(5, row(5), json::Value(1));
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().display(), lost_text(path));
    const auto flushed = db->flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().display(), lost_text(path));
    EXPECT_EQ(faults.file_bytes(path), kOther);

    ASSERT_TRUE(faults.unlink(path).has_value());
    fs.reused.reset();
    ASSERT_TRUE(db->flush());
    ASSERT_TRUE(db->close());
  }
  auto reopened = open_ok(path, config_of(4), faults);
  ASSERT_TRUE(reopened);
  for (std::uint64_t id = 1; id <= 4; ++id) EXPECT_TRUE(reopened->contains(id)) << id;
}

// A new database's first flush, and one opened without its data files: another process's file that
// came to the main file's or the vector file's name meanwhile is left as it is, the flush refusing
// naming it; once it is gone, a flush saves every row.
TEST(FilesUnderAWriterTest, AFileAtANameTheWriterNeverSavedIsKept) {
  for (const bool reopened_without_files : {false, true}) {
    for (const char* suffix : {"", ".vec"}) {
      SCOPED_TRACE(std::string("file ") + suffix + (reopened_without_files ? ", opened again" : ", new"));
      storage::fs::FaultFs faults;
      dazevizer::testing::make_data_dir(faults);
      const std::string path = "data/db.dvz";
      const std::string file = path + suffix;
      if (reopened_without_files) {
        auto first = open_ok(path, config_of(4), faults);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->insert_with_id(1, row(1), json::Value(1)));
        first.reset();  // dropped unflushed: the row lives in the log alone
      }
      {
        auto db = open_ok(path, config_of(4), faults);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->insert_with_id(2, row(2), json::Value(1)));
        faults.set_file_bytes(file, kOther);
        const auto refused = db->flush();
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), lost_text(file));
        EXPECT_EQ(faults.file_bytes(file), kOther);
        ASSERT_TRUE(faults.unlink(file).has_value());
        ASSERT_TRUE(db->flush());
        ASSERT_TRUE(db->close());
      }
      auto reopened = open_ok(path, config_of(4), faults);
      ASSERT_TRUE(reopened);
      EXPECT_EQ(reopened->contains(1), reopened_without_files);
      EXPECT_TRUE(reopened->contains(2));
    }
  }
}

// The directory sync right after the main file's or the vector file's move fails (over the writer's
// own file, or into a name found free): the flush fails, and the writer knows the file its save put
// at the name, so commits, flushes and a close go on.
TEST(FilesUnderAWriterTest, AFailedDirectorySyncAfterASavedFileIsInPlaceKeepsTheWriter) {
  for (const bool found_free : {false, true}) {
  for (const char* suffix : {"", ".vec"}) {
    SCOPED_TRACE(std::string("file ") + suffix + (found_free ? ", removed before the flush" : ""));
    storage::fs::FaultFs faults;
    dazevizer::testing::make_data_dir(faults);
    const std::string path = "data/db.dvz";
    SyncFailsAfterRenameFs fs(faults, path + suffix);
    {
      auto db = open_ok(path, config_of(4), fs);
      ASSERT_TRUE(db);
      ASSERT_TRUE(three_saved_and_a_fourth_logged(*db));
      ASSERT_TRUE(db->update_vector(1, row(9)));
      if (found_free) {
        ASSERT_TRUE(faults.unlink(path + suffix).has_value());
      }
      fs.armed = true;
      EXPECT_FALSE(db->flush().has_value());
      ASSERT_TRUE(fs.failed);
      for (std::uint64_t id = 5; id <= 6; ++id) {
        const auto inserted = db->insert_with_id(id, row(1.0F * id), json::Value(1));
        EXPECT_TRUE(inserted.has_value()) << inserted.error().display();
      }
      const auto flushed = db->flush();
      EXPECT_TRUE(flushed.has_value()) << flushed.error().display();
      const auto closed = db->close();
      EXPECT_TRUE(closed.has_value()) << closed.error().display();
    }
    auto reopened = open_ok(path, config_of(4), faults);
    ASSERT_TRUE(reopened);
    for (std::uint64_t id = 1; id <= 6; ++id) EXPECT_TRUE(reopened->contains(id)) << id;
    EXPECT_EQ(reopened->get(1)->vector, row(9));
  }
  }
}

// A close refused by another file at the vector file's name gives back the directory watch; once that
// file is gone and a flush saved again, the writer watches its directory again, and a commit with
// nothing changed looks at no name.
TEST(FilesUnderAWriterTest, AWriterWhoseCloseWasRefusedWatchesAgainOnceAFlushSaved) {
  TempDir dir;
  const std::string path = dir / "db.dvz";
  const std::string vectors = path + ".vec";
  PausingFs fs(storage::fs::posix());
  auto db = open_ok(path, config_of(4), fs);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_with_id(1, row(1), json::Value(1)));
  ASSERT_TRUE(db->flush());
  ASSERT_TRUE(db->insert_with_id(2, row(2), json::Value(2)));
  std::ofstream(vectors + ".other") << kOther;
  std::filesystem::rename(vectors + ".other", vectors);
  ASSERT_FALSE(db->close().has_value());
  std::filesystem::remove(vectors);
  const auto flushed = db->flush();
  ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
  ASSERT_TRUE(db->insert_with_id(3, row(3), json::Value(3)));
  const int before = fs.stats;
  ASSERT_TRUE(db->insert_with_id(4, row(4), json::Value(4)));
  EXPECT_EQ(fs.stats - before, 0);
}

// The log is removed or moved away after a commit's names were checked and before its record is
// written: the commit raises, the table does not take it, and neither does a reopen.
TEST(FilesUnderAWriterTest, ACommitWhoseRecordWentIntoALostLogIsRefused) {
  for (const bool watched : {true, false}) {
    for (const SyncMode mode : {SyncMode::Normal, SyncMode::Full}) {
      for (const bool moved : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (watched ? "watched, " : "unwatched, ") << storage::sync_mode_name(mode)
                                          << (moved ? ", moved away" : ", removed"));
        TempDir dir;
        const std::string path = dir / "db.dvz";
        const std::string log = path + ".wal";
        PausingFs fs(storage::fs::posix());
        fs.watched = watched;
        auto db = open_ok(path, config_of(4, AccessMode::ReadWrite, mode), fs);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->insert_with_id(1, row(1), json::Value(1)));
        ASSERT_TRUE(db->flush());
        // Something beside the files makes the next commit check every name; the log goes right after
        // the last of those checks (the vector file's), before the record is written.
        std::ofstream(dir / "beside") << "x";
        fs.arm(3, [&] {
          if (moved) {
            std::filesystem::rename(log, log + ".moved");
          } else {
            std::filesystem::remove(log);
          }
        });
        const auto committed = db->insert_with_id(2, row(2), json::Value(2));
        ASSERT_TRUE(fs.paused());
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error().display(), lost_text(log));
        EXPECT_FALSE(db->contains(2));
        EXPECT_EQ(db->insert_with_id(3, row(3), json::Value(3)).error().display(), lost_text(log));
        // The refused record is not in the log moved away either: moved back, it replays nothing.
        db.reset();
        if (moved) std::filesystem::rename(log + ".moved", log);
        auto reopened = open_ok(path, config_of(4));
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(reopened->contains(1));
        EXPECT_FALSE(reopened->contains(2));
        EXPECT_FALSE(reopened->contains(3));
      }
    }
  }
}

}  // namespace
}  // namespace dazevizer::database::engine_test
