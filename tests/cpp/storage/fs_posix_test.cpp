// What only the real file system shows: descriptor flags, the current directory, shared mappings.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fs_test_util.hpp"
#include "storage/fs/descriptors.hpp"
#include "storage/fs/fs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::storage::fs {
namespace {

using dazevizer::testing::TempDir;
using test::bytes_of;
using test::contents_or_errno;
using test::expect_io;
using test::put_file;

// Runs a test body inside another working directory and always comes back.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : saved_(getcwd(nullptr, 0)) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() {
    EXPECT_EQ(::chdir(saved_), 0);
    ::free(saved_);
  }

 private:
  char* saved_;
};

TEST(PosixFsTest, EveryDescriptorIsCloseOnExec) {
  TempDir tmp;
  put_file(posix(), tmp / "f", "x");
  for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::CreateReadWrite, OpenMode::CreateTruncate,
                        OpenMode::Append}) {
    auto file = posix().open(tmp / "f", mode);
    ASSERT_TRUE(file.has_value());
    EXPECT_NE(::fcntl(file->handle(), F_GETFD) & FD_CLOEXEC, 0) << static_cast<int>(mode);
  }
}

// A child's copy of a descriptor shares the parent's open description and so its lock: the child
// must have closed every copy by the time the parent's fork returns, and must know its own id.
TEST(PosixFsTest, AForkedChildHoldsNoCopyOfTheParentsDescriptors) {
  TempDir tmp;
  auto file = posix().open(tmp / "f.lock", OpenMode::CreateReadWrite);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->try_lock(LockKind::Exclusive).has_value());
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    const bool copy_closed = ::fcntl(file->handle(), F_GETFD) == -1 && errno == EBADF;
    const bool knows_itself = current_process_id() == ::getpid();
    char byte;
    (void)::read(hold[0], &byte, 1);  // lives until the parent has taken the lock again
    ::_exit(copy_closed && knows_itself ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(hold[0]);
  EXPECT_EQ(current_process_id(), ::getpid());
  ASSERT_TRUE(file->close().has_value());
  auto again = posix().open(tmp / "f.lock", OpenMode::ReadWrite);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->try_lock(LockKind::Exclusive).has_value());
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Only a name that nothing holds is free: a link that leads nowhere or round in a loop is there, and
// looking through it fails naming it, so that no caller takes it for a missing file.
TEST(PosixFsTest, StatIfPresentTellsAFreeNameFromOneThatCannotBeFollowed) {
  TempDir tmp;
  put_file(posix(), tmp / "file", "x");
  ASSERT_EQ(::symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "gone/file").c_str(), (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "loop").c_str(), (tmp / "loop").c_str()), 0);
  struct Row {
    const char* name;
    int followed_errno;  // 0: found; -1: free
  };
  for (const Row& row : {Row{"file", 0}, Row{"link", 0}, Row{"missing", -1}, Row{"file/below", -1},
                         Row{"dangling", ENOENT}, Row{"loop", ELOOP}}) {
    SCOPED_TRACE(row.name);
    const std::string name = tmp / row.name;
    auto nowhere = leads_nowhere(posix(), name);
    ASSERT_TRUE(nowhere.has_value()) << nowhere.error().display();
    EXPECT_EQ(*nowhere, row.followed_errno > 0);
    auto stat = stat_if_present(posix(), name);
    if (row.followed_errno > 0) {
      expect_io(stat, row.followed_errno);
      if (stat) continue;
      EXPECT_NE(stat.error().text().find("无法检查文件 (Cannot examine the file): " + name + ": "), std::string::npos)
          << stat.error().text();
    } else {
      ASSERT_TRUE(stat.has_value()) << stat.error().display();
      EXPECT_EQ(stat->has_value(), row.followed_errno == 0);
    }
  }
}

// A mode that creates never creates through a link that leads nowhere (the log on a mount point whose
// volume is missing): it fails as for a missing file and the target stays free, while a link to a
// file is still opened through and a free name is created.
TEST(PosixFsTest, CreatingModesNeverCreateThroughALinkThatLeadsNowhere) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "mount").c_str(), 0777), 0);
  ASSERT_EQ(::symlink((tmp / "mount/log").c_str(), (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "loop").c_str(), (tmp / "loop").c_str()), 0);
  put_file(posix(), tmp / "file", "x");
  ASSERT_EQ(::symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
  for (const OpenMode mode : {OpenMode::Append, OpenMode::CreateReadWrite, OpenMode::CreateTruncate}) {
    SCOPED_TRACE(static_cast<int>(mode));
    expect_io(posix().open(tmp / "dangling", mode), ENOENT);
    expect_io(posix().open(tmp / "loop", mode), ELOOP);
    EXPECT_FALSE(std::filesystem::exists(tmp / "mount/log"));
    EXPECT_TRUE(posix().open(tmp / "link", mode).has_value());
    EXPECT_TRUE(posix().open(tmp / "fresh", mode).has_value());
    std::filesystem::remove(tmp / "fresh");
  }
}

// A creating open races with another process that creates the file and removes it again (an open that
// gave up its lock file): the name is free or a file each time it is looked at, never a link, so the
// open finds the file or creates it and never fails as for a missing file.
TEST(PosixFsTest, ACreatingOpenRacingAFileThatComesAndGoesNeverFindsItMissing) {
  TempDir tmp;
  const std::string name = tmp / "lock";
  std::atomic<bool> done{false};
  auto churn = [&] {
    while (!done.load()) {
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) ::close(fd);
      ::unlink(name.c_str());
    }
  };
  std::atomic<int> missing{0};
  auto open_repeatedly = [&] {
    for (int attempt = 0; attempt < 50'000; ++attempt) {
      auto opened = posix().open(name, OpenMode::CreateReadWrite);
      if (!opened && opened.error().os_errno() == ENOENT) ++missing;
    }
  };
  std::vector<std::thread> churners;
  for (int i = 0; i < 2; ++i) churners.emplace_back(churn);
  std::vector<std::thread> openers;
  for (int i = 0; i < 4; ++i) openers.emplace_back(open_repeatedly);
  for (auto& opener : openers) opener.join();
  done.store(true);
  for (auto& churner : churners) churner.join();
  EXPECT_EQ(missing.load(), 0);
}

// A path whose page is missing until released: an open(2) given it stays inside the kernel, between its
// start and its return, for as long as the test likes (userfaultfd holds the copying of the path).
class StalledPath {
 public:
  StalledPath() {
    faults_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
    if (faults_ < 0) return;
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    page_size_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    page_ = ::mmap(nullptr, page_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uffdio_register watched{.range = {.start = reinterpret_cast<std::uintptr_t>(page_), .len = page_size_},
                            .mode = UFFDIO_REGISTER_MODE_MISSING,
                            .ioctls = 0};
    usable_ = page_ != MAP_FAILED && ::ioctl(faults_, UFFDIO_API, &api) == 0 &&
              ::ioctl(faults_, UFFDIO_REGISTER, &watched) == 0;
  }
  StalledPath(const StalledPath&) = delete;
  StalledPath& operator=(const StalledPath&) = delete;
  ~StalledPath() {
    if (page_ != MAP_FAILED) ::munmap(page_, page_size_);
    if (faults_ >= 0) ::close(faults_);
  }

  bool usable() const { return usable_; }
  const char* path() const { return static_cast<const char*>(page_); }

  // Waits until a call has begun to read the path.
  bool wait_for_reader() {
    pollfd waiting{.fd = faults_, .events = POLLIN, .revents = 0};
    uffd_msg message{};
    return ::poll(&waiting, 1, 10'000) == 1 && ::read(faults_, &message, sizeof message) == sizeof message &&
           message.event == UFFD_EVENT_PAGEFAULT;
  }

  // Fills the page with `path`, which lets the stalled call go on.
  bool release(const std::string& path) {
    std::vector<char> contents(page_size_, '\0');
    std::memcpy(contents.data(), path.c_str(), path.size());
    uffdio_copy copy{.dst = reinterpret_cast<std::uintptr_t>(page_),
                     .src = reinterpret_cast<std::uintptr_t>(contents.data()),
                     .len = page_size_,
                     .mode = 0,
                     .copy = 0};
    return ::ioctl(faults_, UFFDIO_COPY, &copy) == 0;
  }

 private:
  int faults_ = -1;
  std::size_t page_size_ = 0;
  void* page_ = MAP_FAILED;
  bool usable_ = false;
};

// An open that is still under way when the fork's wait for it runs out may leave the child a copy of its
// descriptor: the parent is told so, in words of its own (the child itself closed what it knew of).
TEST(PosixFsTest, AForkThatOutwaitsAnOpenUnderWayWarnsThatTheChildMayHoldACopy) {
  TempDir tmp;
  const std::string file = tmp / "f";
  put_file(posix(), file, "x");
  StalledPath stalled;
  if (!stalled.usable()) GTEST_SKIP() << "userfaultfd is not available here";
  int opened = -1;
  std::thread opener([&] { opened = open_recorded(stalled.path(), O_RDONLY); });
  ASSERT_TRUE(stalled.wait_for_reader());
  const std::string printed = dazevizer::testing::log_output("dazevizer::storage::fs", log::Level::Warn, [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  });
  ASSERT_TRUE(stalled.release(file));
  opener.join();
  ASSERT_GE(opened, 0);
  EXPECT_EQ(close_recorded(opened), 0);
  EXPECT_TRUE(dazevizer::testing::contains(
      printed, "Another thread's open or close of a database file was still under way after 1000 ms when the "
               "process forked: the child may hold a copy of that file"))
      << printed;
  EXPECT_FALSE(dazevizer::testing::contains(printed, "did not close its copies")) << printed;
}

// A FIFO, a socket and a device (through a link) at a name: every way of opening it fails at once with
// an error naming it, and stat tells them from files. Opened as a file, a FIFO would hold the open until
// someone opened its other end.
TEST(PosixFsTest, FilesThatAreNotRegularAreRefusedAtOnceNamingThem) {
  TempDir tmp;
  const std::string fifo = tmp / "fifo", socket_path = tmp / "socket", device = tmp / "null";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);

  // Each name with what opening it in each mode gave.
  auto opens = std::async(std::launch::async, [&] {
    std::vector<std::pair<std::string, std::string>> outcomes;
    for (const std::string& path : {fifo, socket_path, device}) {
      for (OpenMode mode : {OpenMode::Read, OpenMode::ReadWrite, OpenMode::CreateReadWrite, OpenMode::CreateTruncate,
                            OpenMode::Append}) {
        auto file = posix().open(path, mode);
        outcomes.emplace_back(path, file ? "opened" : file.error().display());
        if (!file) {
          EXPECT_EQ(file.error().os_errno(), ENXIO);
        }
      }
    }
    return outcomes;
  });
  if (opens.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "an open waited";
    std::_Exit(1);
  }
  for (const auto& [path, outcome] : opens.get()) {
    EXPECT_EQ(outcome, "I/O 错误 (I/O error): 数据库文件不是普通文件 (Database file is not a regular file): " + path);
  }
  for (const std::string& path : {fifo, socket_path, device}) EXPECT_TRUE(posix().stat(path).value().is_special) << path;
}

int refused_with_einval(const char*, const char*) {
  errno = EINVAL;
  return -1;
}
int refused_with_enosys(const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
int refused_with_eperm(const char*, const char*) {
  errno = EPERM;
  return -1;
}
int refused_with_eopnotsupp(const char*, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}
int real_no_replace(const char* from, const char* to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }

// Every way the real file system moves a file without replacing: the kernel's no-replace rename; the
// link and unlink it falls back to where a file system refuses that (EINVAL, ENOSYS); and a look at the
// name and a rename where hard links are refused too. None goes over a file or a link that leads
// nowhere, and each leaves the moved file at its new name alone.
TEST(PosixFsTest, EveryMoveThatMayNotReplaceTakesOnlyAFreeName) {
  using Move = std::function<Result<void>(const std::string&, const std::string&)>;
  auto through = [](NoReplaceCalls calls) -> Move {
    return [calls](const std::string& from, const std::string& to) { return move_no_replace(from, to, calls); };
  };
  const std::pair<const char*, Move> moves[] = {
      {"posix", [](const std::string& from, const std::string& to) { return posix().rename_no_replace(from, to); }},
      {"renameat2", through({.rename_no_replace = real_no_replace, .link = refused_with_eperm})},
      {"EINVAL, link", through({.rename_no_replace = refused_with_einval, .link = ::link})},
      {"ENOSYS, link", through({.rename_no_replace = refused_with_enosys, .link = ::link})},
      {"EINVAL, no link (EPERM)", through({.rename_no_replace = refused_with_einval, .link = refused_with_eperm})},
      {"ENOSYS, no link (EOPNOTSUPP)",
       through({.rename_no_replace = refused_with_enosys, .link = refused_with_eopnotsupp})},
      {"ENOSYS, no link (ENOSYS)", through({.rename_no_replace = refused_with_enosys, .link = refused_with_enosys})},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string temp = dir / "t";
    const std::string taken = dir / "taken";
    const std::string dangling = dir / "dangling";
    put_file(posix(), temp, "new");
    put_file(posix(), taken, "other");
    std::filesystem::create_symlink(dir / "nowhere", dangling);
    expect_io(move(temp, taken), EEXIST);
    expect_io(move(temp, dangling), EEXIST);
    EXPECT_EQ(contents_or_errno(posix(), taken), "other");
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    ASSERT_TRUE(move(temp, dir / "free").has_value());
    EXPECT_EQ(contents_or_errno(posix(), dir / "free"), "new");
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

TEST(PosixFsTest, DurableReplaceOfABareNameSyncsTheCurrentDirectory) {
  TempDir tmp;
  WorkingDirectory cwd(tmp.path());
  put_file(posix(), "data", "old");
  put_file(posix(), "data.tmp", "new");
  ASSERT_TRUE(robust_rename_and_sync(posix(), "data.tmp", "data").has_value());
  EXPECT_EQ(contents_or_errno(posix(), tmp / "data"), "new");
  EXPECT_EQ(parent_dir("data"), ".");
}

TEST(PosixFsTest, DurableReplaceInsideADirectory) {
  TempDir tmp;
  ASSERT_TRUE(posix().mkdir(tmp / "db").has_value());
  put_file(posix(), tmp / "db/data.tmp", "new");
  ASSERT_TRUE(robust_rename_and_sync(posix(), tmp / "db/data.tmp", tmp / "db/data").has_value());
  EXPECT_EQ(contents_or_errno(posix(), tmp / "db/data"), "new");
  expect_io(posix().sync_dir(tmp / "db/data"), ENOTDIR);
}

TEST(PosixFsTest, SharedMappingSeesLaterWrites) {
  TempDir tmp;
  put_file(posix(), tmp / "m", "abcd");
  auto file = posix().open(tmp / "m", OpenMode::ReadWrite);
  ASSERT_TRUE(file.has_value());
  auto mapping = file->map(4, MapMode::SharedRead);
  ASSERT_TRUE(mapping.has_value());
  ASSERT_TRUE(file->write_at(1, bytes_of("X")).has_value());
  EXPECT_EQ(std::memcmp(mapping->data(), "aXcd", 4), 0);
}

// What a writer's check of its names relies on: every change of an entry, made before the question,
// is reported once; appending to a file is no change of an entry; a watch whose directory went answers
// changed from then on.
TEST(PosixFsTest, ADirectoryWatchReportsEachChangeOfAnEntryOnce) {
  TempDir tmp;
  put_file(posix(), tmp / "kept", "x");
  auto watch = posix().watch_directory(tmp.path());
  EXPECT_FALSE(watch->changed());
  auto kept = posix().open(tmp / "kept", OpenMode::Append);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->append(bytes_of("more")).has_value());
  EXPECT_FALSE(watch->changed());
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"created", [&] { put_file(posix(), tmp / "a", "x"); }},
      {"renamed within", [&] { ASSERT_TRUE(posix().rename(tmp / "a", tmp / "b").has_value()); }},
      {"renamed over",
       [&] {
         put_file(posix(), tmp / "c", "y");
         ASSERT_TRUE(posix().rename(tmp / "c", tmp / "b").has_value());
       }},
      {"renamed away", [&] { ASSERT_TRUE(posix().rename(tmp / "b", tmp.path() + "-away").has_value()); }},
      {"renamed in", [&] { ASSERT_TRUE(posix().rename(tmp.path() + "-away", tmp / "b").has_value()); }},
      {"removed", [&] { ASSERT_TRUE(posix().unlink(tmp / "b").has_value()); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    EXPECT_TRUE(watch->changed());
    EXPECT_FALSE(watch->changed());
  }
  ASSERT_TRUE(kept->close().has_value());
  std::filesystem::remove_all(tmp.path());
  EXPECT_TRUE(watch->changed());
  ASSERT_TRUE(posix().mkdir(tmp.path()).has_value());
  EXPECT_TRUE(watch->changed());
  // Where no watch can be set up, every question answers changed.
  auto unwatched = posix().watch_directory(tmp / "missing");
  EXPECT_TRUE(unwatched->changed());
  EXPECT_TRUE(unwatched->changed());
}

// A watch that ended leaves its instance to the next one: the next watch sees only its own
// directory's changes, and neither the end of the watch before it nor a change after that end.
TEST(PosixFsTest, AWatchAfterAnotherSeesItsOwnDirectoryAlone) {
  TempDir first;
  TempDir second;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto ended = posix().watch_directory(first.path());
    ASSERT_TRUE(ended->watches());
    put_file(posix(), first / "pending", "x");  // left unread in the queue when the watch ends
    ended.reset();
    auto watch = posix().watch_directory(second.path());
    ASSERT_TRUE(watch->watches());
    EXPECT_FALSE(watch->changed());
    ASSERT_TRUE(posix().unlink(first / "pending").has_value());
    EXPECT_FALSE(watch->changed());
    put_file(posix(), second / "new", "x");
    EXPECT_TRUE(watch->changed());
    EXPECT_FALSE(watch->changed());
    ASSERT_TRUE(posix().unlink(second / "new").has_value());
    EXPECT_TRUE(watch->changed());
  }
}

// A forked child with copies of its parent's watch and of an ended one's instance: ending the copy
// leaves the parent's watch whole, and the child's own watch shares no queue with the parent.
TEST(PosixFsTest, AForkedChildsWatchesLeaveItsParentsAlone) {
  TempDir parent_dir;
  TempDir child_dir;
  posix().watch_directory(child_dir.path()).reset();  // an ended watch's instance, kept
  auto watch = posix().watch_directory(parent_dir.path());
  ASSERT_TRUE(watch->watches());
  const pid_t child = ::fork();
  if (child == 0) {
    watch.reset();
    auto own = posix().watch_directory(child_dir.path());
    put_file(posix(), child_dir / "c", "x");
    const bool sees_own = own->watches() && own->changed() && !own->changed();
    own.reset();
    ::_exit(sees_own ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(watch->changed());
  put_file(posix(), parent_dir / "p", "x");
  EXPECT_TRUE(watch->changed());
  EXPECT_FALSE(watch->changed());
}

// A fork while another thread starts and ends watches: each child starts and ends its own watch, even
// where the fork caught that thread handing an instance over. (The alarm only ends a child that hangs.)
TEST(PosixFsTest, AChildForkedWhileAnotherThreadWatchesStartsItsOwnWatch) {
  TempDir watched;
  TempDir child_dir;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop.load()) posix().watch_directory(watched.path()).reset();
  });
  int failed = 0;
  for (int round = 0; round < 300 && failed == 0; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(60);
      auto own = posix().watch_directory(child_dir.path());
      const bool watches = own->watches();
      own.reset();
      ::_exit(watches ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = status == 0 ? -1 : status;
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(failed, 0);
}

// A process with room for one descriptor more: the watch takes it for its inotify instance, finds none
// for the epoll instance that would ask it, and reads the instance at every question instead, which
// reports every change as well. (The changes are directories, made without a descriptor; the child's
// exit status names the first step that went wrong.)
TEST(PosixFsTest, AWatchWithoutRoomForItsEpollInstanceStillReportsEachChange) {
  TempDir tmp;
  // One watch made and ended with room to spare, so that the child's is its first: a sanitized build's
  // first check of a watch's type needs descriptors of its own, and a child takes no kept instance.
  posix().watch_directory(tmp.path()).reset();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    if (lowest_free < 0 || ::close(lowest_free) != 0) ::_exit(2);
    rlimit one_more{};
    if (::getrlimit(RLIMIT_NOFILE, &one_more) != 0) ::_exit(2);
    one_more.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &one_more) != 0) ::_exit(2);
    auto watch = posix().watch_directory(tmp.path());
    const std::string dir = tmp / "d";
    if (!watch->watches()) ::_exit(3);
    if (::epoll_create1(0) >= 0) ::_exit(4);
    if (watch->changed()) ::_exit(5);
    if (::mkdir(dir.c_str(), 0700) != 0) ::_exit(6);
    if (!watch->changed() || watch->changed()) ::_exit(7);
    if (::rmdir(dir.c_str()) != 0) ::_exit(8);
    ::_exit(watch->changed() && !watch->changed() ? 0 : 9);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::size_t descriptors_of_kind(std::string_view kind) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == kind) ++count;
  }
  return count;
}

// Many watches ended together leave only a few instances kept: each holds an inotify descriptor, the
// epoll descriptor that watches it, and one of the user's inotify instances.
TEST(PosixFsTest, WatchesEndedTogetherKeepOnlyAFewInstances) {
  TempDir tmp;
  std::vector<std::unique_ptr<DirectoryWatch>> watches;
  for (int i = 0; i < 20; ++i) watches.push_back(posix().watch_directory(tmp.path()));
  for (const std::string_view kind : {"anon_inode:inotify", "anon_inode:[eventpoll]"}) {
    SCOPED_TRACE(kind);
    ASSERT_GE(descriptors_of_kind(kind), 20u);
  }
  watches.clear();
  EXPECT_LE(descriptors_of_kind("anon_inode:inotify"), 8u);
  EXPECT_LE(descriptors_of_kind("anon_inode:[eventpoll]"), 8u);
}

struct ParentCase {
  const char* path;
  const char* parent;
};

TEST(ParentDirTest, NamesTheHoldingDirectory) {
  const ParentCase cases[] = {
      {"f", "."}, {"d/f", "d"}, {"/f", "/"}, {"/a/b/f", "/a/b"}, {"a//f", "a"}, {"d/f/", "d"}, {"/", "/"}, {"", "."},
  };
  for (const ParentCase& c : cases) EXPECT_EQ(parent_dir(c.path), c.parent) << c.path;
}

// A reader's error about a file's contents names the file after its own text; errors that are not
// about the bytes of a file pass unchanged, so that nothing is named twice or named wrongly.
TEST(DamageInFileTest, NamesTheFileAfterTheTextOfContentErrorsOnly) {
  struct Case {
    IlvarenError error;
    std::string display;
  };
  const Case cases[] = {
      {IlvarenError::corrupted_file("文件头过小 (File too small for header)"),
       "文件损坏 (Corrupted file): 文件头过小 (File too small for header): d/db"},
      {IlvarenError::immutable_generation_invalid("manifest 未声明主数据库文件"),
       "不可变 generation 不完整或校验失败 (Immutable generation invalid): manifest 未声明主数据库文件: d/db"},
      {IlvarenError::unsupported_wal_version(7, 2), "不支持的 WAL 版本 (Unsupported WAL version): 发现 7，当前支持 2: d/db"},
      {IlvarenError::io("short read", 5), "I/O 错误 (I/O error): short read"},
      {IlvarenError::invalid_input("x"), "无效输入 (Invalid input): x"},
  };
  for (const Case& c : cases) {
    const IlvarenError named = damage_in_file(c.error, "d/db");
    EXPECT_EQ(named.kind(), c.error.kind());
    EXPECT_EQ(named.display(), c.display);
    EXPECT_EQ(named.os_errno(), c.error.os_errno());
  }
}

}  // namespace
}  // namespace dazevizer::storage::fs
