// Behaviour every FileSystem shares, run against the real one and the in-memory FaultFs, so tests
// written against FaultFs hold for production too.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "bytes.hpp"
#include "storage/file_format/checksum.hpp"
#include "storage/fs/fault.hpp"
#include "storage/fs/fs.hpp"
#include "fs_test_util.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage::fs {
namespace {

using test::bytes_of;
using test::contents_or_errno;
using test::expect_io;
using test::put_file;

// A file system plus an existing empty directory to work in.
class FsEnv {
 public:
  // The environment is owned through a unique_ptr to this base, so the virtual destructor is what
  // destroys a derived environment's members, such as PosixEnv's TempDir.
  virtual ~FsEnv() = default;
  // Tests build every path as dir() + "/" + name, so the directory returned here must already
  // exist in the file system returned here.
  virtual FileSystem& fs() = 0;
  virtual std::string dir() const = 0;
};

// Runs the suite against posix(), working in a TempDir that lives as long as this environment;
// SetUp makes a new one for each test.
class PosixEnv final : public FsEnv {
 public:
  FileSystem& fs() override { return posix(); }
  std::string dir() const override { return tmp_.path(); }

 private:
  dazevizer::testing::TempDir tmp_;
};

// Gives each test a fresh in-memory FaultFs with a relative working directory "work"; a failed
// mkdir is recorded as a test failure but does not stop construction.
class FaultEnv final : public FsEnv {
 public:
  FaultEnv() { EXPECT_TRUE(fs_.mkdir("work").has_value()); }
  FileSystem& fs() override { return fs_; }
  std::string dir() const override { return "work"; }

 private:
  FaultFs fs_;
};

// One parameter of the suite: name becomes the instantiation's label in test names, and make
// builds a new environment each time it is called.
struct EnvFactory {
  const char* name;
  std::function<std::unique_ptr<FsEnv>()> make;
};

class FsConformance : public ::testing::TestWithParam<EnvFactory> {
 protected:
  // Making the environment per test keeps files written by one test from being seen by the next.
  void SetUp() override { env_ = GetParam().make(); }
  FileSystem& fs() { return env_->fs(); }
  // For example, with FaultEnv, path("a") gives "work/a"; with PosixEnv the temporary directory's
  // path takes the place of "work".
  std::string path(const std::string& name) const { return env_->dir() + "/" + name; }

  std::unique_ptr<FsEnv> env_;
};

// One row per mode and starting content: the errno expected from open, from a 2-byte read at
// offset 0 and from appending "XY", then the file's final contents as contents_or_errno renders
// them.
struct OpenCase {
  OpenMode mode;
  std::optional<std::string> before;  // nullopt: the file does not exist
  int open_errno;                     // 0: the open succeeds
  int read_errno;                     // 0: reading at offset 0 succeeds
  int append_errno;                   // 0: appending "XY" succeeds
  std::string after;
};

TEST_P(FsConformance, OpenModesCreateTruncateAndGuardAccess) {
  // The rows show which modes may read or write: Read refuses appends with EBADF, while
  // CreateTruncate, Append and CreateExclusive refuse reads. Only the Create, CreateTruncate and
  // Append modes make a missing file, and CreateExclusive refuses one that exists.
  const OpenCase cases[] = {
      {OpenMode::Read, "abc", 0, 0, EBADF, "abc"},
      {OpenMode::Read, std::nullopt, ENOENT, 0, 0, "<errno 2>"},
      {OpenMode::ReadWrite, "abc", 0, 0, 0, "abcXY"},
      {OpenMode::ReadWrite, std::nullopt, ENOENT, 0, 0, "<errno 2>"},
      {OpenMode::CreateReadWrite, "abc", 0, 0, 0, "abcXY"},
      {OpenMode::CreateReadWrite, std::nullopt, 0, 0, 0, "XY"},
      {OpenMode::CreateTruncate, "abc", 0, EBADF, 0, "XY"},
      {OpenMode::Append, "abc", 0, EBADF, 0, "abcXY"},
      {OpenMode::Append, std::nullopt, 0, EBADF, 0, "XY"},
      {OpenMode::CreateExclusive, "abc", EEXIST, 0, 0, "abc"},
      {OpenMode::CreateExclusive, std::nullopt, 0, EBADF, 0, "XY"},
  };
  int i = 0;
  for (const OpenCase& c : cases) {
    // The trace is taken before the increment below, so it shows the same number the case's file
    // is named after.
    SCOPED_TRACE(i);
    const std::string p = path(std::to_string(i++));
    if (c.before) put_file(fs(), p, *c.before);
    auto file = fs().open(p, c.mode);
    if (c.open_errno != 0) {
      expect_io(file, c.open_errno);
    } else {
      ASSERT_TRUE(file.has_value()) << file.error().display();
      // Reading 2 bytes from an empty or new file succeeds with a short count, so read_errno only
      // records refusals by mode.
      std::array<std::byte, 2> head{};
      auto read = file->read_at(0, head);
      if (c.read_errno != 0) expect_io(read, c.read_errno);
      else EXPECT_TRUE(read.has_value()) << read.error().display();
      auto appended = file->append(bytes_of("XY"));
      if (c.append_errno != 0) expect_io(appended, c.append_errno);
      else EXPECT_TRUE(appended.has_value()) << appended.error().display();
      // The file is closed before its contents are checked, so the comparison sees everything the
      // handle wrote.
      EXPECT_TRUE(file->close().has_value());
    }
    // When open fails, the expected value shows the file untouched, or still missing with its
    // errno rendered.
    EXPECT_EQ(contents_or_errno(fs(), p), c.after);
  }
}

TEST_P(FsConformance, PositionalReadsWritesTruncateAndSize) {
  auto file = fs().open(path("f"), OpenMode::CreateReadWrite);
  ASSERT_TRUE(file.has_value());
  // On an empty file this leaves 8 bytes, with offsets 0 to 3 zero.
  ASSERT_TRUE(file->write_at(4, bytes_of("tail")).has_value());  // the gap reads as zeros
  ASSERT_TRUE(file->write_at(0, bytes_of("he")).has_value());
  ASSERT_TRUE(file->append(bytes_of("!")).has_value());         // at the end, not at offset 0
  // The total is 9: "he" overwrote offsets 0 and 1, "tail" fills 4 to 7, and the append added "!"
  // at 8.
  EXPECT_EQ(file->size().value(), 9u);
  EXPECT_EQ(contents_or_errno(fs(), path("f")), std::string("he\0\0tail!", 9));

  std::byte buf[8];
  // Offsets 6 to 8 hold "il!", so an 8-byte buffer gets 3 bytes; at offset 20 the count is 0, not
  // an error.
  EXPECT_EQ(file->read_at(6, buf).value(), 3u);  // short only at end of file
  EXPECT_EQ(file->read_at(20, buf).value(), 0u);
  // read_exact_at needs all 8 bytes from offset 6 where only 3 exist, so it fails with an Io error
  // and this exact text.
  auto short_read = file->read_exact_at(6, buf);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind(), ErrorKind::Io);
  EXPECT_EQ(short_read.error().text(), "failed to fill whole buffer");
  ASSERT_TRUE(file->read_exact_at(4, std::span(buf, 4)).has_value());
  EXPECT_EQ(std::memcmp(buf, "tail", 4), 0);

  // Shrinking to 2 and growing back to 4 gives "he" followed by two zero bytes.
  ASSERT_TRUE(file->truncate(2).has_value());
  EXPECT_EQ(file->size().value(), 2u);
  ASSERT_TRUE(file->truncate(4).has_value());
  ASSERT_TRUE(file->sync().has_value());
  EXPECT_EQ(contents_or_errno(fs(), path("f")), std::string("he\0\0", 4));
  ASSERT_TRUE(file->close().has_value());

  // After close, size and a second close both fail with EBADF.
  expect_io(file->size(), EBADF);  // a closed File refuses every operation
  expect_io(file->close(), EBADF);

  auto log = fs().open(path("f"), OpenMode::Append);
  ASSERT_TRUE(log.has_value());
  // The write asks for offset 0 but lands at offset 4, the end of the 4-byte file.
  ASSERT_TRUE(log->write_at(0, bytes_of("Z")).has_value());  // append mode: every write goes to the end
  EXPECT_EQ(contents_or_errno(fs(), path("f")), std::string("he\0\0Z", 5));
}

TEST_P(FsConformance, NameOperations) {
  put_file(fs(), path("a"), "old");
  put_file(fs(), path("b"), "new");
  ASSERT_TRUE(fs().rename(path("b"), path("a")).has_value());  // replaces the target
  EXPECT_EQ(contents_or_errno(fs(), path("a")), "new");
  EXPECT_TRUE(is_not_found(fs().stat(path("b")).error()));

  // A failed rename must leave the existing target's contents as they were.
  expect_io(fs().rename(path("missing"), path("a")), ENOENT);
  EXPECT_EQ(contents_or_errno(fs(), path("a")), "new");

  ASSERT_TRUE(fs().mkdir(path("sub")).has_value());
  expect_io(fs().mkdir(path("sub")), EEXIST);
  EXPECT_TRUE(fs().stat(path("sub")).value().is_dir);
  EXPECT_FALSE(fs().stat(path("sub")).value().is_special);
  expect_io(fs().open(path("sub"), OpenMode::Read), EISDIR);  // a directory is no file to read
  const FileStat st = fs().stat(path("a")).value();
  EXPECT_FALSE(st.is_dir);
  EXPECT_FALSE(st.is_special);
  EXPECT_EQ(st.size, 3u);
  EXPECT_TRUE(fs().sync_dir(path("sub")).has_value());

  // A missing parent gives ENOENT, while a regular file used as a parent gives ENOTDIR.
  expect_io(fs().open(path("nodir/f"), OpenMode::CreateTruncate), ENOENT);
  expect_io(fs().open(path("a/f"), OpenMode::CreateTruncate), ENOTDIR);
  expect_io(fs().sync_dir(path("nodir")), ENOENT);
  expect_io(fs().mkdir(path("nodir/x")), ENOENT);

  ASSERT_TRUE(fs().unlink(path("a")).has_value());
  // Removing a name twice fails the second time with ENOENT.
  expect_io(fs().unlink(path("a")), ENOENT);
  EXPECT_TRUE(is_not_found(fs().open(path("a"), OpenMode::Read).error()));
}

// A move that may not replace takes a free name only: a taken one, and the file to move, stay as they were.
TEST_P(FsConformance, ARenameThatMayNotReplaceTakesOnlyAFreeName) {
  put_file(fs(), path("t"), "new");
  put_file(fs(), path("taken"), "other");
  expect_io(fs().rename_no_replace(path("t"), path("taken")), EEXIST);
  // Renaming a file onto its own name counts as a taken name and changes nothing.
  expect_io(fs().rename_no_replace(path("t"), path("t")), EEXIST);
  EXPECT_EQ(contents_or_errno(fs(), path("taken")), "other");
  EXPECT_EQ(contents_or_errno(fs(), path("t")), "new");
  ASSERT_TRUE(fs().rename_no_replace(path("t"), path("free")).has_value());
  EXPECT_EQ(contents_or_errno(fs(), path("free")), "new");
  EXPECT_TRUE(is_not_found(fs().stat(path("t")).error()));
  expect_io(fs().rename_no_replace(path("missing"), path("other")), ENOENT);
}

// An exchange swaps two files in one step, and changes nothing where either name holds nothing.
TEST_P(FsConformance, AnExchangeSwapsTwoFilesAndNeedsBoth) {
  put_file(fs(), path("a"), "first");
  put_file(fs(), path("b"), "second");
  ASSERT_TRUE(fs().rename_exchange(path("a"), path("b")).has_value());
  EXPECT_EQ(contents_or_errno(fs(), path("a")), "second");
  EXPECT_EQ(contents_or_errno(fs(), path("b")), "first");
  // An exchange with a missing name on either side fails with ENOENT and swaps nothing.
  expect_io(fs().rename_exchange(path("a"), path("missing")), ENOENT);
  expect_io(fs().rename_exchange(path("missing"), path("a")), ENOENT);
  EXPECT_EQ(contents_or_errno(fs(), path("a")), "second");
  EXPECT_TRUE(is_not_found(fs().stat(path("missing")).error()));
}

// A descriptor tells which file it holds, as a look-up of a name tells which file the name names:
// they differ once the name was removed or given to another file.
TEST_P(FsConformance, ADescriptorTellsWhichFileItHoldsAfterItsNameChanges) {
  // Two stats name the same file when both device and inode match.
  auto same = [](const FileStat& a, const FileStat& b) { return a.device == b.device && a.inode == b.inode; };
  put_file(fs(), path("a"), "first");
  auto file = fs().open(path("a"), OpenMode::Read);
  ASSERT_TRUE(file.has_value());
  FileStat held = file->stat().value();
  EXPECT_TRUE(same(held, fs().stat(path("a")).value()));
  EXPECT_EQ(held.links, 1u);
  EXPECT_EQ(held.size, 5u);

  put_file(fs(), path("b"), "second");
  ASSERT_TRUE(fs().rename(path("b"), path("a")).has_value());
  held = file->stat().value();
  EXPECT_FALSE(same(held, fs().stat(path("a")).value()));
  // After the rename replaced "a", the open descriptor still holds the old file, which no name now
  // links to.
  EXPECT_EQ(held.links, 0u);

  auto other = fs().open(path("a"), OpenMode::Read);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(fs().unlink(path("a")).has_value());
  // Unlinking while open leaves the file reachable through the descriptor: the link count is 0,
  // but the size is still that of "second".
  EXPECT_EQ(other->stat().value().links, 0u);
  EXPECT_EQ(other->stat().value().size, 6u);
  ASSERT_TRUE(file->close().has_value());
  expect_io(file->stat(), EBADF);
}

// A durable removal tries every file, whatever one of them does, and names the first it could not
// remove.
TEST_P(FsConformance, DurableRemovalTriesEveryFileAndNamesTheFirstFailure) {
  put_file(fs(), path("a"), "a");
  ASSERT_TRUE(fs().mkdir(path("dir")).has_value());
  put_file(fs(), path("b"), "b");
  // The missing file comes before "dir", yet the error names "dir", so a name that holds nothing
  // is not counted as a failure; "b", after the failure, is still removed.
  const std::string paths[] = {path("a"), path("missing"), path("dir"), path("b")};
  auto removed = remove_durably(fs(), paths);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().os_errno(), EISDIR);
  // The message is the fixed prefix, then the failing path, then a colon and the OS detail.
  EXPECT_TRUE(removed.error().text().starts_with("无法删除文件 (Cannot remove the file): " + path("dir") + ": "))
      << removed.error().text();
  EXPECT_TRUE(is_not_found(fs().stat(path("a")).error()));
  EXPECT_TRUE(is_not_found(fs().stat(path("b")).error()));
  EXPECT_TRUE(fs().stat(path("dir")).value().is_dir);
}

TEST_P(FsConformance, MappingsShowTheFileAndPrivateWritesStayPrivate) {
  put_file(fs(), path("m"), "0123456789");
  auto file = fs().open(path("m"), OpenMode::ReadWrite);
  ASSERT_TRUE(file.has_value());

  // A shared read mapping covering all 10 bytes must show the file's contents.
  auto shared = file->map(10, MapMode::SharedRead);
  ASSERT_TRUE(shared.has_value()) << shared.error().display();
  EXPECT_EQ(std::memcmp(shared->data(), "0123456789", 10), 0);
  shared->advise(Advice::Sequential);

  // A private copy-on-write mapping of the first 4 bytes; the write below changes only this
  // mapping, as the file check confirms.
  auto priv = file->map(4, MapMode::PrivateCopyOnWrite);
  ASSERT_TRUE(priv.has_value());
  std::memcpy(priv->data(), "ab", 2);
  EXPECT_EQ(std::memcmp(priv->data(), "ab23", 4), 0);
  EXPECT_EQ(contents_or_errno(fs(), path("m")), "0123456789");
  // Don't-need on a private mapping throws its changes away and shows the file again.
  priv->advise(Advice::DontNeed);
  EXPECT_EQ(std::memcmp(priv->data(), "0123", 4), 0);

  // A zero-length mapping succeeds and is empty, while one longer than the 10-byte file fails with
  // EINVAL.
  EXPECT_TRUE(file->map(0, MapMode::SharedRead).value().empty());
  expect_io(file->map(11, MapMode::SharedRead), EINVAL);
}

// A second durable write replaces the first one's contents, and target + ".tmp" must not exist
// afterwards.
TEST_P(FsConformance, DurableWriteReplacesAndLeavesNoTemporary) {
  const std::string target = path("doc");
  ASSERT_TRUE(write_file_durably(fs(), target, bytes_of("first")).has_value());
  ASSERT_TRUE(write_file_durably(fs(), target, bytes_of("second")).has_value());
  EXPECT_EQ(read_file(fs(), target).value(), "second");
  EXPECT_TRUE(is_not_found(fs().stat(target + ".tmp").error()));
}

TEST_P(FsConformance, RenamingAMissingTemporaryFailsAndKeepsTheTarget) {
  put_file(fs(), path("t"), "kept");
  // With no source to rename, the call fails with ENOENT and the existing target keeps its
  // contents.
  expect_io(robust_rename_and_sync(fs(), path("t.tmp"), path("t")), ENOENT);
  EXPECT_EQ(contents_or_errno(fs(), path("t")), "kept");
}

TEST_P(FsConformance, FileCrc32MatchesTheOnePieceChecksum) {
  // The data is 131089 bytes with a repeating byte pattern, so the cases below can compare
  // file_crc32 with crc32 over the first 65536 bytes and over the whole buffer.
  std::string big(65536 * 2 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  struct CrcCase {
    std::string data;
    std::uint32_t expected;
  };
  const CrcCase cases[] = {
      {"", 0},
      {"123456789", 0xCBF43926u},  // the standard check value
      {big.substr(0, 65536), crc32(bytes_of(big.substr(0, 65536)))},
      {big, crc32(bytes_of(big))},
  };
  for (const CrcCase& c : cases) {
    SCOPED_TRACE(c.data.size());
    put_file(fs(), path("c"), c.data);
    EXPECT_EQ(file_format::file_crc32(fs(), path("c")).value(), c.expected);
  }
  // A missing file makes file_crc32 fail with ENOENT.
  expect_io(file_format::file_crc32(fs(), path("absent")), ENOENT);
}

// Every TEST_P above runs once per environment, named with the suffixes "Posix" and "Fault" taken
// from each factory's name.
INSTANTIATE_TEST_SUITE_P(
    AllFileSystems, FsConformance,
    ::testing::Values(EnvFactory{"Posix", []() -> std::unique_ptr<FsEnv> { return std::make_unique<PosixEnv>(); }},
                      EnvFactory{"Fault", []() -> std::unique_ptr<FsEnv> { return std::make_unique<FaultEnv>(); }}),
    [](const ::testing::TestParamInfo<EnvFactory>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dazevizer::storage::fs
