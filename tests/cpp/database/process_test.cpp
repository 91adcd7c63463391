// Process-level tests with a real child process (engine_writer): a writer killed in the middle of a
// write, a writer dropped without close under "off", the lock matrix across processes, and a
// published generation read by another process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "database/engine_test_support.hpp"
#include "engine_writer.hpp"
#include "storage/snapshot.hpp"
#include "support/program_files.hpp"
#include "support/temp_dir.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;

// A running engine_writer with pipes to its standard input and output. Killed and reaped on destruction.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string writer = testing::beside_this_program("engine_writer");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      argv.push_back(writer.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(writer.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    wait();
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ != nullptr) std::fclose(stdout_);
  }

  // The next line of output without its newline; empty at end of output.
  std::string line() {
    char* text = nullptr;
    std::size_t capacity = 0;
    const ssize_t n = ::getline(&text, &capacity, stdout_);
    std::string result = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    std::free(text);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
  }
  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void kill() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }
  // The exit status as waitpid reports it.
  int wait() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
  bool reaped_ = false;
  int status_ = 0;
};

DatabaseConfig writer_config(AccessMode mode = AccessMode::ReadWrite) { return config_of(engine_writer::kDim, mode); }

void expect_nodes_whole(const Database<float>& db, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t n = from; n <= to; ++n) {
    auto node = db.get(n);
    ASSERT_TRUE(node.has_value()) << "node " << n;
    EXPECT_EQ(node->vector, engine_writer::vector_of(n)) << n;
    EXPECT_EQ(*node->payload, engine_writer::payload_of(n)) << n;
  }
}

TEST(KilledWriter, EveryAcknowledgedWriteSurvivesAndTheWriteInFlightIsWholeOrAbsent) {
  std::mt19937 random(12345);
  for (int round = 0; round < 3; ++round) {
    testing::TempDir dir;
    const std::string path = dir / "db.idb";
    ASSERT_TRUE(open_ok(path, writer_config())->close());  // a flushed, empty main file
    std::uint64_t acknowledged = 0;
    {
      Child writer({path, "forever", "full", "0"});
      const std::uint64_t k = 5 + random() % 20;
      while (acknowledged < k) {
        const std::string got = writer.line();
        ASSERT_EQ(got, "ack " + std::to_string(acknowledged + 1));
        ++acknowledged;
      }
      // Killed somewhere inside a later write (the writer never pauses between writes).
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      writer.kill();
      ASSERT_TRUE(WIFSIGNALED(writer.wait()));
    }
    auto refused = Database<float>::open_with_config(path, writer_config(AccessMode::ReadOnly));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), IlvarenError::recovery_required(path + ".wal"));

    Snapshot first;
    {
      auto db = open_ok(path, writer_config());
      ASSERT_TRUE(db);
      const std::uint64_t count = db->node_count();
      ASSERT_GE(count, acknowledged);
      // Writes are applied in order: exactly the nodes 1..count, each whole.
      expect_nodes_whole(*db, 1, count);
      EXPECT_FALSE(db->contains(count + 1));
      first = snapshot_of(*db);
    }
    {
      auto db = open_ok(path, writer_config());  // replayed again, without a flush in between
      EXPECT_TRUE(snapshot_of(*db) == first);
      ASSERT_TRUE(db->flush());
    }
    if (!engine_events_visible()) continue;
    std::unique_ptr<Database<float>> db;
    const std::string out = captured_output([&] { db = open_ok(path, writer_config()); });
    EXPECT_EQ(out.find("WAL"), std::string::npos) << out;  // nothing left to replay
    EXPECT_TRUE(snapshot_of(*db) == first);
  }
}

TEST(KilledWriter, UnderOffADatabaseDestroyedWithoutCloseLeavesEveryWriteToReplay) {
  testing::TempDir dir;
  const std::string path = dir / "db.idb";
  constexpr std::uint64_t kWrites = 40;  // far more than the log buffer holds, and a tail that does not fill it
  {
    Child writer({path, "drop", "off", std::to_string(kWrites)});
    for (std::uint64_t n = 1; n <= kWrites; ++n) ASSERT_EQ(writer.line(), "ack " + std::to_string(n));
    const int status = writer.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto db = open_ok(path, writer_config());
  EXPECT_EQ(db->node_count(), kWrites);
  expect_nodes_whole(*db, 1, kWrites);
}

TEST(LockAcrossProcesses, TheMatrixHoldsBetweenProcessesAndReleasesWithTheProcess) {
  testing::TempDir dir;
  const std::string path = dir / "db.idb";
  {
    auto db = open_ok(path, writer_config());
    ASSERT_TRUE(db->insert(engine_writer::vector_of(1), json::Value(1)));
    ASSERT_TRUE(db->close());
  }
  ASSERT_TRUE(storage::snapshot::write_manifest(storage::fs::posix(), path, "g", "f32", engine_writer::kDim, 1));
  const std::string locked = "error " + IlvarenError::database_locked("Database '" + path +
                                                                      "' is already opened with an incompatible access mode")
                                            .display();
  struct Row {
    const char* child_mode;
    AccessMode ours;
    bool allowed;  // for us while the child holds, and for a second child while we hold
  };
  const Row rows[] = {
      {"hold-rw", AccessMode::ReadWrite, false}, {"hold-rw", AccessMode::ReadOnly, false},
      {"hold-rw", AccessMode::Immutable, true},  {"hold-ro", AccessMode::ReadOnly, true},
      {"hold-ro", AccessMode::ReadWrite, false}, {"hold-im", AccessMode::ReadWrite, true},
  };
  for (const Row& row : rows) {
    {
      Child holder({path, row.child_mode, "normal", "0"});
      ASSERT_EQ(holder.line(), "open") << row.child_mode;
      auto ours = Database<float>::open_with_config(path, writer_config(row.ours));
      EXPECT_EQ(ours.has_value(), row.allowed) << row.child_mode << " vs " << int(row.ours);
      if (!ours) {
        EXPECT_EQ("error " + ours.error().display(), locked);
      }
      holder.close_stdin();
      EXPECT_EQ(holder.wait(), 0);
    }
    // The child's exit released its lock.
    EXPECT_TRUE(open_ok(path, writer_config()));
  }
  auto ours = open_ok(path, writer_config());
  Child refused({path, "hold-ro", "normal", "0"});
  EXPECT_EQ(refused.line(), locked);
}

// A lock file removed while a writer holds the database (by hand, by a clean-up job) lets no second
// writer in, in another process or in this one: the writer's log carries the lock too. A reader
// still fails on the missing lock file. Every write the first writer acknowledged survives it.
TEST(LockAcrossProcesses, ARemovedLockFileLetsNoSecondWriterIn) {
  testing::TempDir dir;
  const std::string path = dir / "db.idb";
  const std::string locked = "error " + IlvarenError::database_locked("Database '" + path +
                                                                      "' is already opened with an incompatible access mode")
                                            .display();
  ASSERT_TRUE(open_ok(path, writer_config())->close());  // a main file, so a reader gets as far as the lock
  std::uint64_t acknowledged = 0;
  {
    Child writer({path, "forever", "full", "0"});
    for (; acknowledged < 10; ++acknowledged) ASSERT_EQ(writer.line(), "ack " + std::to_string(acknowledged + 1));
    ASSERT_EQ(::unlink((path + ".lock").c_str()), 0);

    auto reader = Database<float>::open_with_config(path, writer_config(AccessMode::ReadOnly));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), ErrorKind::Io);
    Child second({path, "hold-rw", "normal", "0"});
    EXPECT_EQ(second.line(), locked);
    auto ours = Database<float>::open_with_config(path, writer_config());
    ASSERT_FALSE(ours);
    EXPECT_EQ("error " + ours.error().display(), locked);

    writer.kill();
    for (std::string line = writer.line(); !line.empty(); line = writer.line()) {
      ASSERT_EQ(line, "ack " + std::to_string(acknowledged + 1));
      ++acknowledged;
    }
    ASSERT_TRUE(WIFSIGNALED(writer.wait()));
  }
  auto db = open_ok(path, writer_config());
  ASSERT_GE(db->node_count(), acknowledged);
  expect_nodes_whole(*db, 1, acknowledged);
}

TEST(LockAcrossProcesses, AChildStartedWhileTheDatabaseIsOpenDoesNotKeepItsLock) {
  testing::TempDir dir;
  const std::string path = dir / "db.idb";
  auto db = open_ok(path, writer_config());
  // Any child of the host: here one that fails to open a missing generation and then waits.
  Child bystander({dir / "missing.idb", "hold-im", "normal", "0"});
  EXPECT_EQ(bystander.line().rfind("error ", 0), 0u);
  ASSERT_TRUE(db->close());
  EXPECT_TRUE(open_ok(path, writer_config()));  // the lock went with our descriptor, not the child's copy
}

TEST(PublishedGeneration, AnotherProcessOpensItImmutableAndSeesTheSameNodes) {
  testing::TempDir dir;
  const std::string path = dir / "db.idb";
  auto db = open_ok(path, writer_config());
  for (std::uint64_t n = 1; n <= 20; ++n) {
    ASSERT_TRUE(db->insert_with_id(n, engine_writer::vector_of(n), json::Value{{"i", n}, {"name", "节点"}}));
    if (n > 1) {
      ASSERT_TRUE(db->link(n, n - 1, "prev", 0.25f * float(n)));
    }
  }
  ASSERT_TRUE(db->delete_node(7));
  ASSERT_TRUE(db->publish_generation_manifest("g1"));

  std::vector<std::string> expected;
  auto ids = db->all_node_ids();
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) expected.push_back(engine_writer::describe_node(*db->get(id)));
  expected.push_back("end");

  // The writer stays open (an immutable open takes no lock); its close would flush a new state.
  Child reader({path, "dump-im", "normal", "0"});
  std::vector<std::string> seen;
  for (std::string line = reader.line(); !line.empty(); line = reader.line()) seen.push_back(line);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(reader.wait(), 0);
}

}  // namespace
}  // namespace dazevizer::database
