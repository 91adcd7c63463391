// A file that cannot be looked at during an open is no missing file. Whatever companion the file
// system refuses to describe or open, the open fails with an I/O error naming that file and changes
// nothing; no fallback meant for a missing file (a new empty table, vectors read from the wrong
// place, zero rows, a rejected or rebuilt sidecar) runs. Once the fault clears, the open loads
// everything.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/engine_test_support.hpp"
#include "storage/fs/fault.hpp"
#include "support/fault_fs.hpp"
#include "support/forwarding_fs.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
using storage::fs::FaultFs;

constexpr const char* kDir = "data";
constexpr const char* kDbPath = "data/db.idb";
constexpr std::uint64_t kNodes = 8;

enum class Looks { StatAndOpen, OpenOnly };

// Looking at one name fails with EIO while the fault is set: opening it, and with Looks::StatAndOpen
// describing it too (stat, lstat). Every other call goes through.
class FailingLookFs final : public testing::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;

  void fail_looks_at(std::optional<std::string> path, Looks looks = Looks::StatAndOpen) {
    failing_ = std::move(path);
    looks_ = looks;
  }

  Result<storage::fs::File> open(const std::string& path, storage::fs::OpenMode mode) override {
    if (path == failing_) return fail(IlvarenError::io_errno(EIO));
    return ForwardingFs::open(path, mode);
  }
  Result<storage::fs::FileStat> stat(const std::string& path) override {
    if (path == failing_ && looks_ == Looks::StatAndOpen) return fail(IlvarenError::io_errno(EIO));
    return ForwardingFs::stat(path);
  }

 private:
  std::optional<std::string> failing_;
  Looks looks_ = Looks::StatAndOpen;
};

DatabaseConfig config_for(AccessMode mode) {
  DatabaseConfig config = config_of(2, mode);
  config.load_text_index = true;
  return config;
}

// A published generation with vectors, edges, a Tarvik index and a text index, left as the
// publication wrote it (dropped, not closed: a close would flush again).
void build_database(FaultFs& fs) {
  dazevizer::testing::make_data_dir(fs);
  auto db = open_ok(kDbPath, config_for(AccessMode::ReadWrite), fs);
  ASSERT_TRUE(db);
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    ASSERT_TRUE(db->insert_with_id(id, vec({float(id), 1.0f / float(id)}), json::Value(id)));
    ASSERT_TRUE(db->index_text(id, fmt::format("word{} shared", id)));
  }
  ASSERT_TRUE(db->link(1, 2, "next", 0.5f));
  ASSERT_TRUE(db->build_text_index());
  {
    auto guard = db->memtable()->lock.write();
    db->memtable()->table.rebuild_tarvik();
  }
  ASSERT_TRUE(db->publish_generation_manifest("g1"));
}

using Files = std::map<std::string, std::string>;

Files files_of(const FaultFs& fs) {
  Files files;
  for (const std::string& name : fs.list_dir(kDir)) {
    const std::string path = fmt::format("{}/{}", kDir, name);
    files[path] = fs.file_bytes(path).value_or("<dir>");
  }
  return files;
}

// The names whose files differ between the two sets, or are in one only.
std::vector<std::string> changed_files(const Files& before, const Files& after) {
  std::vector<std::string> changed;
  for (const auto& [path, bytes] : before) {
    if (!after.contains(path) || after.at(path) != bytes) changed.push_back(path);
  }
  for (const auto& [path, bytes] : after) {
    if (!before.contains(path)) changed.push_back(path);
  }
  return changed;
}

TEST(OpenIoErrorsTest, AFileThatCannotBeLookedAtFailsTheOpenNamingItAndChangesNothing) {
  struct Row {
    AccessMode mode;
    const char* suffix;
  };
  const AccessMode rw = AccessMode::ReadWrite;
  const AccessMode ro = AccessMode::ReadOnly;
  const AccessMode im = AccessMode::Immutable;
  const Row rows[] = {
      {rw, ""},          {rw, ".vec"},         {rw, ".flush_ok"},  {rw, ".tarvik"}, {rw, ".tarvik.meta"},
      {rw, ".text"},     {rw, ".text.meta"},   {rw, ".dtype"},     {rw, ".wal"},    {rw, ".lock"},
      {ro, ""},          {ro, ".vec"},         {ro, ".flush_ok"},  {ro, ".tarvik"}, {ro, ".tarvik.meta"},
      {ro, ".text"},     {ro, ".text.meta"},   {ro, ".dtype"},     {ro, ".wal"},    {ro, ".lock"},
      {im, ""},
      {im, ".vec"},
      {im, ".flush_ok"},
      {im, ".tarvik"},
      {im, ".tarvik.meta"},
      {im, ".text"},
      {im, ".text.meta"},
      {im, ".wal"},
      {im, ".manifest.json"},
  };
  FaultFs pristine;
  build_database(pristine);
  const Files built = files_of(pristine);
  Snapshot expected;
  {
    auto db = open_ok(kDbPath, config_for(ro), pristine);
    ASSERT_TRUE(db);
    expected = snapshot_of(*db);
  }
  ASSERT_EQ(expected.ids.size(), kNodes);

  for (const Row& row : rows) {
    for (const Looks looks : {Looks::StatAndOpen, Looks::OpenOnly}) {
      // An immutable open reads every listed file through its checksum first; a failing disk is no
      // fault of the generation, and a retry would not cure it.
      if (row.mode == im && looks == Looks::OpenOnly) continue;
      const std::string failing = std::string(kDbPath) + row.suffix;
      SCOPED_TRACE(fmt::format("{} open, {} {} fails", storage::file_format::access_mode_name(row.mode),
                               looks == Looks::OpenOnly ? "opening" : "looking at", failing));
      ASSERT_TRUE(built.contains(failing));
      FaultFs inner;
      for (const auto& [path, bytes] : built) inner.set_file_bytes(path, bytes);
      FailingLookFs fs(inner);
      fs.fail_looks_at(failing, looks);

      auto refused = Database<float>::open_with_config(kDbPath, config_for(row.mode), fs);
      if (refused) {
        ADD_FAILURE() << "the open took the file for a missing one";
        continue;
      }
      EXPECT_EQ(refused.error().kind(), ErrorKind::Io) << refused.error().display();
      EXPECT_NE(refused.error().text().find(failing + ":"), std::string::npos) << refused.error().display();
      EXPECT_EQ(changed_files(built, files_of(inner)), std::vector<std::string>{}) << "a refused open changed them";

      fs.fail_looks_at(std::nullopt);
      auto db = open_ok(kDbPath, config_for(row.mode), fs);
      ASSERT_TRUE(db);
      EXPECT_EQ(snapshot_of(*db), expected);
      const auto guard = db->memtable()->lock.read();
      EXPECT_TRUE(db->memtable()->table.tarvik_index()) << "the Tarvik sidecar was not loaded";
      EXPECT_FALSE(db->memtable()->table.text_index().holds_nothing()) << "the text sidecar was not loaded";
    }
  }
}

}  // namespace
}  // namespace dazevizer::database
