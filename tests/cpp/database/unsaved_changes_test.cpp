// What a flush saves: nothing at all when nothing changed since the last completed flush (so a
// published generation outlives the writer's close), only the log's reset after writes that changed
// nothing, everything again after a failed one, only the vector index after its save failed, and an
// error naming the text sidecar when the indexed text, logged nowhere, cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "database/engine_test_support.hpp"
#include "storage/file_format/flush_marker.hpp"
#include "storage/fs/fault.hpp"
#include "support/forwarding_fs.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
using storage::fs::OpenMode;

constexpr const char* kUnsavedPath = "data/db.idb";
const std::string kText = std::string(kUnsavedPath) + ".text";
const std::string kTarvik = std::string(kUnsavedPath) + ".tarvik";

// Records every call that changes a name or a file's contents, and refuses the ones a test names:
// renames (of any kind) onto `refused_rename_to`, read opens of `refused_read`.
class WatchingFs final : public testing::ForwardingFs {
 public:
  explicit WatchingFs(storage::fs::FileSystem& inner) : ForwardingFs(inner) {}

  Result<storage::fs::File> open(const std::string& path, OpenMode mode) override {
    if (mode == OpenMode::Read && path == refused_read) return fail(IlvarenError::io_errno(EIO));
    if (mode != OpenMode::Read) changes.push_back("open " + path);
    return inner().open(path, mode);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    if (to == refused_rename_to) return fail(IlvarenError::io_errno(ENOSPC));
    changes.push_back("rename " + to);
    return inner().rename(from, to);
  }
  Result<void> rename_no_replace(const std::string& from, const std::string& to) override {
    if (to == refused_rename_to) return fail(IlvarenError::io_errno(ENOSPC));
    changes.push_back("rename " + to);
    return inner().rename_no_replace(from, to);
  }
  // A save's move over its own file; the swap back of what came out is a rename of the temporary.
  Result<void> rename_exchange(const std::string& a, const std::string& b) override {
    if (b == refused_rename_to) return fail(IlvarenError::io_errno(ENOSPC));
    changes.push_back("rename " + b);
    return inner().rename_exchange(a, b);
  }
  Result<void> unlink(const std::string& path) override {
    changes.push_back("unlink " + path);
    return inner().unlink(path);
  }

  std::vector<std::string> changes;
  std::string refused_rename_to;
  std::string refused_read;
};

DatabaseConfig with_text(DatabaseConfig config) {
  config.load_text_index = true;
  return config;
}

// A database with three linked, text-indexed nodes and a built vector index, closed.
void make_database(storage::fs::FileSystem& fs) {
  auto db = open_ok(kUnsavedPath, with_text(config_of(2)), fs);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(db->insert_with_id(id, vec({float(id), 1}), json::Value{{"id", id}}));
    ASSERT_TRUE(db->index_text(id, "word" + std::to_string(id)));
  }
  ASSERT_TRUE(db->link(1, 2, "next", 0.5f));
  db->memtable()->table.rebuild_tarvik();
  ASSERT_TRUE(db->close());
}

bool text_indexed(const Database<float>& db, const std::string& word) {
  return db.memtable()->table.text_index().postings().contains(word);
}

TEST(UnsavedChanges, AFlushOrCloseWithNothingNewWritesNothingAndThePublishedGenerationOpens) {
  storage::fs::FaultFs inner;
  make_database(inner);
  WatchingFs fs(inner);
  auto db = open_ok(kUnsavedPath, with_text(config_of(2)), fs);
  ASSERT_TRUE(db->publish_generation_manifest("g1"));
  fs.changes.clear();

  ASSERT_TRUE(db->flush());
  EXPECT_EQ(fs.changes, std::vector<std::string>{});
  ASSERT_TRUE(db->publish_generation_manifest("g1"));
  for (const std::string& change : fs.changes) EXPECT_NE(change.find(".manifest.json"), std::string::npos) << change;
  fs.changes.clear();
  ASSERT_TRUE(db->close());
  EXPECT_EQ(fs.changes, std::vector<std::string>{});

  auto immutable = open_ok(kUnsavedPath, with_text(config_of(2, AccessMode::Immutable)), inner);
  ASSERT_TRUE(immutable);
  EXPECT_TRUE(snapshot_of(*immutable) == snapshot_of(*db));
  EXPECT_TRUE(text_indexed(*immutable, "word2"));
}

// A logged write that changed nothing (an unlink of an edge that is not there) leaves no data file to
// save, but its record must not outlive the close: read-only and immutable opens refuse a log with
// records. Only the log is reset, so a generation published before it still opens.
TEST(UnsavedChanges, ALoggedWriteThatChangedNothingLeavesOnlyTheLogToResetAtTheClose) {
  storage::fs::FaultFs inner;
  make_database(inner);
  WatchingFs fs(inner);
  auto db = open_ok(kUnsavedPath, with_text(config_of(2)), fs);
  ASSERT_TRUE(db->publish_generation_manifest("g1"));
  ASSERT_TRUE(db->unlink(3, 1));
  fs.changes.clear();
  ASSERT_TRUE(db->close());
  // The log is emptied through the writer's own descriptor: no file is opened for writing or renamed.
  EXPECT_TRUE(fs.changes.empty()) << fs.changes.front();
  EXPECT_EQ(inner.stat(std::string(kUnsavedPath) + ".wal")->size, 6u);
  EXPECT_TRUE(open_ok(kUnsavedPath, config_of(2, AccessMode::ReadOnly), inner));
  EXPECT_TRUE(open_ok(kUnsavedPath, config_of(2, AccessMode::Immutable), inner));
}

// A vector index that could not be saved is only warned of, and only it waits for the next flush: a
// flush with nothing new then touches no data file, even while the index still cannot be saved. Once it
// can be, the close writes that pair alone, which an open under missing_index_policy="error" accepts;
// but where a generation was published while the save was pending, the close leaves the files that
// generation lists as they are (readers set the stale index aside), and the generation still opens.
TEST(UnsavedChanges, AVectorIndexThatFailedToSaveIsTheOnlyFileTheNextFlushesWrite) {
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "published" : "flushed");
    storage::fs::FaultFs inner;
    make_database(inner);
    WatchingFs fs(inner);
    auto db = open_ok(kUnsavedPath, with_text(config_of(2)), fs);
    ASSERT_TRUE(db->insert_with_id(9, vec({9, 9}), json::Value("n")));
    fs.refused_rename_to = kTarvik;
    ASSERT_TRUE(published ? db->publish_generation_manifest("g1").has_value() : db->flush().has_value());
    const auto index_files_only = [&] {
      for (const std::string& change : fs.changes) EXPECT_NE(change.find(kTarvik), std::string::npos) << change;
    };
    fs.changes.clear();
    ASSERT_TRUE(db->flush());
    index_files_only();
    if (published) {
      EXPECT_TRUE(open_ok(kUnsavedPath, config_of(2, AccessMode::Immutable), inner));
    }

    fs.refused_rename_to.clear();
    fs.changes.clear();
    ASSERT_TRUE(db->close());
    index_files_only();
    EXPECT_EQ(std::ranges::find(fs.changes, "rename " + kTarvik) != fs.changes.end(), !published);
    EXPECT_EQ(std::ranges::find(fs.changes, "rename " + kTarvik + ".meta") != fs.changes.end(), !published);
    if (published) {
      EXPECT_TRUE(open_ok(kUnsavedPath, config_of(2, AccessMode::Immutable), inner));
      continue;
    }
    auto config = config_of(2, AccessMode::ReadOnly);
    config.missing_index_policy = MissingIndexPolicy::Error;
    EXPECT_TRUE(open_ok(kUnsavedPath, config, inner));
  }
}

// Each of these leaves something a flush must save, so the generation published before it is stale
// after the close, and a read-write reopen shows it.
TEST(UnsavedChanges, EveryKindOfChangeIsSavedByTheClose) {
  struct Row {
    const char* what;
    std::function<void(Database<float>&)> change;
    std::function<bool(const Database<float>&)> shows;
  };
  const Row rows[] = {
      {"insert", [](auto& db) { ASSERT_TRUE(db.insert_with_id(9, vec({9, 9}), json::Value("n"))); },
       [](const auto& db) { return db.contains(9); }},
      {"delete", [](auto& db) { ASSERT_TRUE(db.delete_node(3)); }, [](const auto& db) { return !db.contains(3); }},
      {"vector", [](auto& db) { ASSERT_TRUE(db.update_vector(2, vec({-2, 5}))); },
       [](const auto& db) { return db.get(2)->vector == vec({-2, 5}); }},
      {"payload", [](auto& db) { ASSERT_TRUE(db.update_payload(2, json::Value("p"))); },
       [](const auto& db) { return *db.get(2)->payload == json::Value("p"); }},
      {"link", [](auto& db) { ASSERT_TRUE(db.link(3, 1, "back", 1.0f)); },
       [](const auto& db) { return db.get_edges(3).size() == 1; }},
      {"unlink", [](auto& db) { ASSERT_TRUE(db.unlink(1, 2)); }, [](const auto& db) { return db.get_edges(1).empty(); }},
      {"index_text", [](auto& db) { ASSERT_TRUE(db.index_text(1, "fresh")); },
       [](const auto& db) { return text_indexed(db, "fresh"); }},
      {"index_keyword", [](auto& db) { ASSERT_TRUE(db.index_keyword(1, "Kw")); },
       [](const auto& db) { return !db.memtable()->table.text_index().keywords().empty(); }},
      {"vector index dropped", [](auto& db) { db.memtable()->table.drop_tarvik(); },
       [](const auto& db) { return !db.memtable()->table.tarvik_index().has_value(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    storage::fs::FaultFs fs;
    make_database(fs);
    {
      auto db = open_ok(kUnsavedPath, with_text(config_of(2)), fs);
      ASSERT_TRUE(db->publish_generation_manifest("g1"));
      row.change(*db);
      ASSERT_TRUE(db->close());
    }
    auto stale = Database<float>::open_with_config(kUnsavedPath, config_of(2, AccessMode::Immutable), fs);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), ErrorKind::ImmutableGenerationInvalid);
    auto reopened = open_ok(kUnsavedPath, with_text(config_of(2)), fs);
    EXPECT_TRUE(row.shows(*reopened));
  }
}

TEST(UnsavedChanges, WhatAnOpenReplaysOrRepairsIsSavedByTheNextClose) {
  storage::fs::FaultFs fs;
  make_database(fs);
  {
    auto db = open_ok(kUnsavedPath, config_of(2), fs);
    ASSERT_TRUE(db->insert_with_id(7, vec({7, 7}), json::Value("logged")));
  }  // dropped without close: the node lives in the log only
  {
    auto db = open_ok(kUnsavedPath, config_of(2), fs);
    ASSERT_TRUE(db->close());
  }
  EXPECT_EQ(*fs.file_bytes(std::string(kUnsavedPath) + ".wal"), std::string("IVWL\x02\x00", 6));
  auto reader = open_ok(kUnsavedPath, config_of(2, AccessMode::ReadOnly), fs);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->contains(7));
  reader.reset();

  // A vector file longer than its marker records: a torn pair, repaired by the read-write open.
  const std::string vec_file = std::string(kUnsavedPath) + ".vec";
  fs.set_file_bytes(vec_file, *fs.file_bytes(vec_file) + std::string(8, '\0'));
  {
    auto db = open_ok(kUnsavedPath, config_of(2), fs);
    ASSERT_TRUE(db->close());
  }
  const std::string marker = std::string(kUnsavedPath) + ".flush_ok";
  EXPECT_TRUE(storage::file_format::validate_flush_marker(fs, marker, kUnsavedPath, vec_file).value_or(false));
}

TEST(UnsavedChanges, AFailedFlushLeavesTheChangeToTheNextOne) {
  storage::fs::FaultFs inner;
  make_database(inner);
  WatchingFs fs(inner);
  auto db = open_ok(kUnsavedPath, config_of(2), fs);
  ASSERT_TRUE(db->insert_with_id(8, vec({8, 8}), json::Value("late")));
  fs.refused_rename_to = kUnsavedPath;
  ASSERT_FALSE(db->flush());
  fs.refused_rename_to.clear();
  fs.changes.clear();
  ASSERT_TRUE(db->close());
  EXPECT_NE(std::find(fs.changes.begin(), fs.changes.end(), std::string("rename ") + kUnsavedPath), fs.changes.end());
  db.reset();
  inner.set_file_bytes(std::string(kUnsavedPath) + ".wal", "");  // only the data files may hold it now
  EXPECT_TRUE(open_ok(kUnsavedPath, config_of(2), inner)->contains(8));
}

// The text index is in no log: a flush that cannot write it saves the rest, clears the log, fails
// naming the file and leaves no temporary file; the index stays unsaved for the next flush, and a
// close fails the same way (the database staying open, as after any failed close flush).
TEST(TextSidecarFailure, FailsTheFlushAndTheCloseNamingTheFileUntilItCanBeWritten) {
  storage::fs::FaultFs inner;
  make_database(inner);
  WatchingFs fs(inner);
  auto db = open_ok(kUnsavedPath, with_text(config_of(2)), fs);
  ASSERT_TRUE(db->insert_with_id(4, vec({4, 4}), json::Value("four")));
  ASSERT_TRUE(db->index_text(4, "word4"));
  fs.refused_rename_to = kText;

  for (const char* call : {"flush", "close"}) {
    SCOPED_TRACE(call);
    auto failed = std::string(call) == "flush" ? db->flush() : db->close();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(failed.error().os_errno(), ENOSPC);
    EXPECT_NE(failed.error().text().find(kText), std::string::npos) << failed.error().display();
    EXPECT_FALSE(inner.exists(kText + ".tmp"));
    EXPECT_EQ(*inner.file_bytes(std::string(kUnsavedPath) + ".wal"), std::string("IVWL\x02\x00", 6));
  }
  ASSERT_TRUE(db->insert_with_id(5, vec({5, 5}), json::Value("five")));  // still open

  fs.refused_rename_to.clear();
  ASSERT_TRUE(db->close());
  db.reset();
  auto reopened = open_ok(kUnsavedPath, with_text(config_of(2)), inner);
  EXPECT_TRUE(reopened->contains(5));
  EXPECT_TRUE(text_indexed(*reopened, "word4"));
  EXPECT_TRUE(text_indexed(*reopened, "word1"));
}

// The vector index is derived data and may only warn, but a sidecar written whole keeps its record
// even when it could not be read back: the next open must not delete it as unverified.
TEST(TarvikSidecar, ASidecarThatCannotBeReadBackKeepsItsRecordAndIsLoadedNextTime) {
  storage::fs::FaultFs inner;
  make_database(inner);
  WatchingFs fs(inner);
  {
    auto db = open_ok(kUnsavedPath, config_of(2), fs);
    ASSERT_TRUE(db->insert_with_id(6, vec({6, 1}), json::Value("six")));
    db->memtable()->table.rebuild_tarvik();
    fs.refused_read = kTarvik;
    ASSERT_TRUE(db->close());
  }
  auto reopened = open_ok(kUnsavedPath, config_of(2), inner);
  EXPECT_TRUE(inner.exists(kTarvik));
  ASSERT_TRUE(reopened->memtable()->table.tarvik_index().has_value());
  EXPECT_EQ(reopened->memtable()->table.tarvik_index()->node_count(), 4u);
}

}  // namespace
}  // namespace dazevizer::database
