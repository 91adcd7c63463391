// FaultFs: what survives a power cut, and how injected faults surface.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fs_test_util.hpp"
#include "storage/fs/fault.hpp"

namespace dazevizer::storage::fs {
namespace {

using test::bytes_of;
using test::expect_io;
using test::put_file;

// Fails the current test when the result holds an error, and prints that error's display text.
void must(const Result<void>& r) { ASSERT_TRUE(r.has_value()) << r.error().display(); }

// Records a non-fatal failure naming the path when the open fails and hands back a
// default-constructed File, so the test goes on and reports what follows.
File must_open(FaultFs& fs, const std::string& path, OpenMode mode) {
  auto file = fs.open(path, mode);
  EXPECT_TRUE(file.has_value()) << path << ": " << file.error().display();
  return file ? std::move(*file) : File();
}

void write_and_sync(FaultFs& fs, const std::string& path, std::string_view data) {
  File f = must_open(fs, path, OpenMode::CreateTruncate);
  must(f.write_at(0, bytes_of(data)));
  must(f.sync());
}

// A `std::nullopt` expectation means that no file exists at that name after the cut, as in the
// case where an unlink is followed by a directory sync.
struct PowerCutCase {
  const char* name;
  std::function<void(FaultFs&)> before_cut;  // runs on a FaultFs whose durable "d/f" holds "old"
  std::optional<std::string> f_after;        // contents of "d/f" after the cut
  std::optional<std::string> g_after;        // contents of "d/g" after the cut
};

// Each case starts on a fresh FaultFs whose "d/f" was seeded durably with "old", runs its steps,
// cuts the power, and then compares what survives.
TEST(FaultFsTest, PowerCutKeepsOnlyWhatWasForced) {
  const PowerCutCase cases[] = {
      {"unsynced bytes are lost",
       [](FaultFs& fs) { must(must_open(fs, "d/f", OpenMode::Append).append(bytes_of(" more"))); }, "old",
       std::nullopt},
      {"synced bytes survive",
       [](FaultFs& fs) {
         File f = must_open(fs, "d/f", OpenMode::Append);
         must(f.append(bytes_of(" more")));
         must(f.sync());
       },
       "old more", std::nullopt},
      {"truncation without sync is undone",
       [](FaultFs& fs) { must(must_open(fs, "d/f", OpenMode::CreateTruncate).close()); }, "old", std::nullopt},
      {"a file created without a directory sync disappears", [](FaultFs& fs) { write_and_sync(fs, "d/g", "new"); },
       "old", std::nullopt},
      {"a file created and its directory synced stays",
       [](FaultFs& fs) {
         write_and_sync(fs, "d/g", "new");
         must(fs.sync_dir("d"));
       },
       "old", "new"},
      {"a directory sync before the file sync keeps the entry but not the bytes",
       [](FaultFs& fs) {
         // The file is written but never synced, so the directory sync keeps an empty "d/g".
         must(must_open(fs, "d/g", OpenMode::CreateTruncate).write_at(0, bytes_of("new")));
         must(fs.sync_dir("d"));
       },
       "old", ""},
      {"an unlink without a directory sync is undone", [](FaultFs& fs) { must(fs.unlink("d/f")); }, "old",
       std::nullopt},
      {"an unlink with a directory sync stays",
       [](FaultFs& fs) {
         must(fs.unlink("d/f"));
         // The directory is named as "./d/" so that the sync also shows it reaches the same
         // directory as "d".
         must(fs.sync_dir("./d/"));
       },
       std::nullopt, std::nullopt},
      {"a rename over a file without a directory sync shows the old file again",
       [](FaultFs& fs) {
         write_and_sync(fs, "d/g", "new");
         must(fs.sync_dir("d"));
         // "d/g" was created and its directory synced before the rename, so the undone rename
         // brings "d/g" back with "new" and leaves "d/f" as "old".
         must(fs.rename("d/g", "d/f"));
       },
       "old", "new"},
      {"a rename followed by a directory sync stays",
       [](FaultFs& fs) {
         write_and_sync(fs, "d/g", "new");
         must(fs.rename("d/g", "d/f"));
         must(fs.sync_dir("d"));
       },
       "new", std::nullopt},
      {"a synced file in a directory whose creation was not synced disappears",
       [](FaultFs& fs) {
         must(fs.mkdir("d/sub"));
         write_and_sync(fs, "d/sub/x", "x");
         must(fs.sync_dir("d/sub"));
         ASSERT_TRUE(fs.exists("d/sub/x"));
       },
       "old", std::nullopt},
      // After a failed fsync the dirty pages count as clean: a later fsync proves nothing for them.
      {"bytes dirty at a failed fsync are not persisted by a later one",
       [](FaultFs& fs) {
         File f = must_open(fs, "d/f", OpenMode::ReadWrite);
         // This write at offset 1 makes the file 8 bytes, "oLD more". The failed sync leaves the
         // size change to the later sync but drops the bytes, so offsets 3 to 7 come back as
         // zeros. The `std::string` with an explicit length is needed because a literal stops at
         // its first NUL.
         must(f.write_at(1, bytes_of("LD more")));
         fs.fail_call(1);
         ASSERT_FALSE(f.sync().has_value());
         must(f.sync());
         EXPECT_EQ(fs.file_bytes("d/f"), "oLD more");  // still shown until the power goes
       },
       std::string("old\0\0\0\0\0", 8), std::nullopt},
      {"bytes written again after a failed fsync are persisted",
       [](FaultFs& fs) {
         File f = must_open(fs, "d/f", OpenMode::Append);
         // " lost" covers offsets 3 to 7 and becomes five zeros after the cut. " kept", written
         // after the failure, covers offsets 8 to 12 and survives, which gives 13 bytes in all.
         must(f.append(bytes_of(" lost")));
         fs.fail_call(1);
         ASSERT_FALSE(f.sync().has_value());
         must(f.append(bytes_of(" kept")));
         must(f.sync());
       },
       std::string("old\0\0\0\0\0 kept", 13), std::nullopt},
      {"a cut back after a failed fsync keeps only the old bytes",
       [](FaultFs& fs) {
         File f = must_open(fs, "d/f", OpenMode::Append);
         must(f.append(bytes_of(" lost")));
         fs.fail_call(1);
         ASSERT_FALSE(f.sync().has_value());
         // Cutting back to 3 bytes drops the range that was dirty at the failed sync, so only the
         // "!" at offset 3, which the later sync covers, is added.
         must(f.truncate(3));
         must(f.append(bytes_of("!")));
         must(f.sync());
       },
       "old!", std::nullopt},
  };
  for (const PowerCutCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    fs.set_file_bytes("d/f", "old");
    c.before_cut(fs);
    fs.power_cut();
    EXPECT_EQ(fs.file_bytes("d/f"), c.f_after);
    EXPECT_EQ(fs.file_bytes("d/g"), c.g_after);
    // Only the mkdir case creates "d/sub", and only the sync of "d" could keep it, so no case may
    // leave it behind.
    EXPECT_FALSE(fs.exists("d/sub"));
  }
}

// Cuts the power at every call of a durable replace in turn: the target is always whole, and it is
// the new file only when the directory sync, the last call, went through.
TEST(FaultFsTest, DurableReplaceIsAtomicAtEveryPowerCutPoint) {
  const std::string paths[] = {"d/target", "target"};  // the bare name relies on syncing "."
  for (const std::string& target : paths) {
    SCOPED_TRACE(target);
    std::uint64_t total_calls = 0;
    {
      FaultFs fs;
      fs.set_file_bytes(target, "old");
      must(write_file_durably(fs, target, bytes_of("new contents")));
      total_calls = fs.call_count();
    }
    // Every call of the replace is counted here, so the loop below can cut at each of them in
    // turn.
    ASSERT_EQ(total_calls, 7u);  // unlink, open, write, sync, close, rename, sync_dir
    // The last round, k = 8, cuts at a call that is never reached, so the replace completes and
    // the power stays on.
    for (std::uint64_t k = 1; k <= total_calls + 1; ++k) {
      SCOPED_TRACE(k);
      FaultFs fs;
      fs.set_file_bytes(target, "old");
      fs.power_cut_at_call(k);
      const auto written = write_file_durably(fs, target, bytes_of("new contents"));
      EXPECT_EQ(written.has_value(), k > total_calls);
      EXPECT_EQ(fs.is_powered_off(), k <= total_calls);
      fs.reboot();
      // Even at k = 7, where the cut hits the directory sync after the rename was made, the target
      // reads "old" after the reboot.
      EXPECT_EQ(fs.file_bytes(target), k > total_calls ? "new contents" : "old");
    }
  }
}

TEST(FaultFsTest, DurableReplaceCutJustBeforeAndAfterTheDirectorySync) {
  FaultFs fs;
  fs.set_file_bytes("d/f", "old");
  write_and_sync(fs, "d/f.tmp", "new");
  must(fs.rename("d/f.tmp", "d/f"));
  // After the rename the visible file is "new", but the durable one stays "old" until the
  // directory sync.
  EXPECT_EQ(fs.durable_file_bytes("d/f"), "old");
  EXPECT_EQ(fs.file_bytes("d/f"), "new");
  must(fs.sync_dir("d"));
  EXPECT_EQ(fs.durable_file_bytes("d/f"), "new");
  fs.power_cut();
  EXPECT_EQ(fs.file_bytes("d/f"), "new");
  // The temporary name went away in the same durable directory state as the rename.
  EXPECT_FALSE(fs.exists("d/f.tmp"));
}

TEST(FaultFsTest, PowerCutCanKeepPartOfAnUnsyncedTail) {
  FaultFs fs;
  fs.set_file_bytes("log", "synced|");
  fs.set_file_bytes("rewritten", "synced");
  must(must_open(fs, "log", OpenMode::Append).append(bytes_of("torn record")));
  must(must_open(fs, "rewritten", OpenMode::ReadWrite).write_at(0, bytes_of("SYNCED and more")));
  // The argument lets the cut keep up to 4 bytes of an unsynced appended tail, here "torn" of
  // "torn record".
  fs.power_cut(4);
  EXPECT_EQ(fs.file_bytes("log"), "synced|torn");
  EXPECT_EQ(fs.file_bytes("rewritten"), "synced");  // not an append: nothing unsynced survives
  // A second cut with nothing new to tear leaves the same bytes, since the kept part counts as
  // durable after the first cut.
  fs.power_cut(4);
  EXPECT_EQ(fs.file_bytes("log"), "synced|torn");  // what survived is on disk now
}

TEST(FaultFsTest, FailedKthCallSurfacesAsIoAndOnlyThatCallFails) {
  for (std::uint64_t k = 1; k <= 7; ++k) {
    SCOPED_TRACE(k);
    FaultFs fs;
    fs.set_file_bytes("f", "old");
    // `fail_call(k)` makes the k-th call from here fail. The call count runs from 1 (unlink) to 7
    // (sync_dir), as in the list in the test above.
    fs.fail_call(k);
    auto failed = write_file_durably(fs, "f", bytes_of("new"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(failed.error().os_errno(), EIO);
    EXPECT_TRUE(failed.error().text().ends_with("injected fault")) << failed.error().text();
    // A failed rename or earlier step leaves the old file; a failed directory sync still renamed.
    EXPECT_EQ(fs.file_bytes("f"), k == 7 ? "new" : "old");
    // The replace that follows goes through, so the injected fault hit one call and nothing after
    // it.
    must(write_file_durably(fs, "f", bytes_of("again")));
    EXPECT_EQ(fs.file_bytes("f"), "again");
  }
}

TEST(FaultFsTest, TornWriteAppliesAPrefixBeforeFailing) {
  FaultFs fs;
  File f = must_open(fs, "log", OpenMode::Append);
  must(f.append(bytes_of("head|")));
  // The next call fails, but only after the first 3 bytes of its write were applied: "abc" of
  // "abcdef".
  fs.fail_call(1, 3);
  expect_io(f.append(bytes_of("abcdef")), EIO);
  EXPECT_EQ(fs.file_bytes("log"), "head|abc");
  fs.fail_call(1, 100);  // a prefix longer than the write is the whole write, still reported as failed
  expect_io(f.append(bytes_of("tail")), EIO);
  EXPECT_EQ(fs.file_bytes("log"), "head|abctail");
}

TEST(FaultFsTest, AfterThePowerGoesEveryCallFailsUntilReboot) {
  FaultFs fs;
  File f = must_open(fs, "f", OpenMode::CreateReadWrite);
  must(f.append(bytes_of("x")));
  // Counting from here, the sync is call 1 and goes through, and the append is call 2 and meets
  // the cut.
  fs.power_cut_at_call(2);
  must(f.sync());
  auto cut = f.append(bytes_of("y"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "injected power cut");
  expect_io(fs.stat("f"), EIO);
  expect_io(fs.open("g", OpenMode::CreateTruncate), EIO);
  EXPECT_TRUE(fs.is_powered_off());
  EXPECT_EQ(fs.file_bytes("f"), "x");  // inspection still works

  fs.reboot();
  EXPECT_FALSE(fs.is_powered_off());
  // The reboot resets the call count to zero.
  EXPECT_EQ(fs.call_count(), 0u);
  expect_io(f.size(), EBADF);  // handles from before the reboot are gone
  EXPECT_EQ(fs.open_handle_count(), 0u);
  EXPECT_FALSE(fs.exists("f"));  // its creation was never followed by a directory sync
}

// The count grows by exactly one for each operation, including stat, read, size, map and close.
TEST(FaultFsTest, EveryOperationCountsOneCall) {
  FaultFs fs;
  const std::function<void()> ops[] = {
      [&] { must(fs.mkdir("d")); },
      [&] { must(fs.sync_dir("d")); },
      [&] { EXPECT_TRUE(fs.stat("d").has_value()); },
  };
  std::uint64_t expected = 0;
  for (const auto& op : ops) {
    op();
    EXPECT_EQ(fs.call_count(), ++expected);
  }
  File f = must_open(fs, "d/f", OpenMode::CreateReadWrite);
  // The open counts as one call.
  EXPECT_EQ(fs.call_count(), ++expected);
  std::byte buf[4];
  const std::function<void()> file_ops[] = {
      [&] { must(f.write_at(0, bytes_of("abcd"))); },
      [&] { must(f.append(bytes_of("e"))); },
      [&] { EXPECT_TRUE(f.read_at(0, buf).has_value()); },
      [&] { must(f.sync()); },
      [&] { must(f.truncate(4)); },
      [&] { EXPECT_TRUE(f.size().has_value()); },
      [&] { EXPECT_TRUE(f.map(4, MapMode::SharedRead).has_value()); },
      [&] { must(fs.rename("d/f", "d/g")); },
      [&] { must(fs.unlink("d/g")); },
      [&] { must(f.close()); },
  };
  for (const auto& op : file_ops) {
    op();
    EXPECT_EQ(fs.call_count(), ++expected);
  }
}

// Paths are normalised, "." and "/" are separate roots, and a ".." component is refused with
// EINVAL rather than resolved.
TEST(FaultFsTest, PathsAreNormalisedAndRootsAreSeparate) {
  FaultFs fs;
  must(fs.mkdir("./a"));
  put_file(fs, "a//b", "x");
  EXPECT_EQ(fs.file_bytes("./a/./b"), "x");
  EXPECT_EQ(fs.list_dir("a"), std::vector<std::string>{"b"});
  EXPECT_FALSE(fs.exists("/a/b"));  // "/" is its own root
  expect_io(fs.open("a/../a/b", OpenMode::Read), EINVAL);
  EXPECT_TRUE(fs.stat(".").value().is_dir);
  EXPECT_TRUE(fs.stat("/").value().is_dir);
  must(fs.sync_dir("."));
  // An empty path names nothing, so opening it fails with ENOENT.
  expect_io(fs.open("", OpenMode::Read), ENOENT);
}

// By default seeded bytes count as durable. With `durable = false`, a new file disappears at the
// cut and a changed file falls back to its durable bytes.
TEST(FaultFsTest, SetFileBytesCanBeDurableOrNot) {
  FaultFs fs;
  fs.set_file_bytes("x/y/durable", "kept");
  fs.set_file_bytes("x/y/volatile", "lost", /*durable=*/false);
  fs.set_file_bytes("x/y/durable", "changed", /*durable=*/false);
  fs.power_cut();
  EXPECT_EQ(fs.file_bytes("x/y/durable"), "kept");
  EXPECT_FALSE(fs.exists("x/y/volatile"));
}

TEST(FaultFsTest, DirectoryRenamesMoveTheirContents) {
  FaultFs fs;
  must(fs.mkdir("gen1"));
  put_file(fs, "gen1/m", "manifest");
  must(fs.rename("gen1", "gen2"));
  EXPECT_EQ(fs.file_bytes("gen2/m"), "manifest");
  // A directory cannot be moved into itself (EINVAL). It also cannot replace a non-empty directory
  // (ENOTEMPTY), and a file cannot replace a directory (EISDIR).
  expect_io(fs.rename("gen2", "gen2/inner"), EINVAL);
  must(fs.mkdir("gen3"));
  put_file(fs, "gen3/m", "other");
  expect_io(fs.rename("gen3", "gen2"), ENOTEMPTY);
  expect_io(fs.rename("gen2/m", "gen3"), EISDIR);
  // `unlink` removes files only, so it refuses a directory with EISDIR.
  expect_io(fs.unlink("gen2"), EISDIR);
}

// Each thread appends to a file of its own. The final checks show that no append was lost and each
// call was counted once under concurrent use.
TEST(FaultFsTest, ConcurrentWritersOnDifferentFiles) {
  FaultFs fs;
  constexpr int kThreads = 4;
  constexpr int kAppends = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&fs, t] {
      File f = must_open(fs, fmt::format("t{}", t), OpenMode::Append);
      for (int i = 0; i < kAppends; ++i) EXPECT_TRUE(f.append(bytes_of("ab")).has_value());
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(fs.file_bytes(fmt::format("t{}", t))->size(), 2u * kAppends);
  // With 4 threads and 200 appends each, 4 × 202 = 808 calls are expected: each thread's appends
  // plus two more calls for its file.
  EXPECT_EQ(fs.call_count(), kThreads * (kAppends + 2u));
}

}  // namespace
}  // namespace dazevizer::storage::fs
