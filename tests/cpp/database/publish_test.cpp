// Manual compaction and generation publishing: what they leave on disk, the manifest's contents,
// immutable opens of a published generation, and publishing while other threads write and flush.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "database/engine_test_support.hpp"
#include "storage/file_format/flush_marker.hpp"
#include "storage/file_format/load.hpp"
#include "support/forwarding_fs.hpp"
#include "support/stepped_open_fs.hpp"
#include "support/temp_dir.hpp"
#include "vector/vector.hpp"

namespace dazevizer::database {
namespace {

using namespace engine_test;
namespace stdfs = std::filesystem;
namespace snapshot = storage::snapshot;

constexpr std::uint64_t kWalHeaderBytes = 6;

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_ok(path(), config_of(2)); }
  std::string path() const { return dir_ / "db.idb"; }
  std::uint64_t log_size() const { return stdfs::file_size(path() + ".wal"); }

  void insert_nodes(std::uint64_t n) {
    for (std::uint64_t i = 1; i <= n; ++i) {
      ASSERT_TRUE(db_->insert_with_id(i, vec({float(i), 1}), json::Value{{"i", i}}));
      if (i > 1) {
        ASSERT_TRUE(db_->link(i, i - 1, "prev", 0.5f));
      }
    }
  }

  testing::TempDir dir_;
  std::unique_ptr<Database<float>> db_;
};

TEST_F(PublishTest, CompactSavesClearsTheLogAndRefreshesStaleSignatures) {
  insert_nodes(3);
  ASSERT_TRUE(db_->delete_node(2));
  ASSERT_TRUE(db_->update_vector(3, vec({-1, 2})));
  ASSERT_TRUE(db_->memtable()->table.bq_signatures_stale());
  ASSERT_GT(log_size(), kWalHeaderBytes);

  ASSERT_TRUE(db_->compact());
  EXPECT_EQ(log_size(), kWalHeaderBytes);
  EXPECT_FALSE(db_->memtable()->table.bq_dirty());
  EXPECT_FALSE(db_->memtable()->table.bq_signatures_stale());
  const Snapshot before = snapshot_of(*db_);
  db_.reset();  // dropped without close: only the compaction's files and an empty log remain

  auto reopened = open_ok(path(), config_of(2));
  EXPECT_TRUE(snapshot_of(*reopened) == before);
  EXPECT_EQ(reopened->node_count(), 2u);
}

TEST_F(PublishTest, PublishStoresTheTrimmedIdAndHandsBackSortedKeys) {
  insert_nodes(3);
  auto manifest = db_->publish_generation_manifest(" g1 ");
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->generation_id, "g1");
  EXPECT_EQ(manifest->dtype, "f32");
  EXPECT_EQ(manifest->dim, 2u);
  EXPECT_EQ(manifest->node_count, 3u);
  EXPECT_EQ(log_size(), kWalHeaderBytes);  // published state is flushed

  nlohmann::json as_json = *manifest;
  std::vector<std::string> keys;
  for (const auto& item : as_json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"complete", "dim", "dtype", "files", "format_version", "generation_id",
                                            "node_count"}));
  EXPECT_EQ(as_json["generation_id"], "g1");

  auto stored = snapshot::check_generation(storage::fs::posix(), path(), "f32");
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->manifest, *manifest);

  auto immutable = open_ok(path(), config_of(2, AccessMode::Immutable));
  EXPECT_TRUE(snapshot_of(*immutable) == snapshot_of(*db_));
}

TEST_F(PublishTest, ABlankIdIsRefusedBeforeAnythingIsWritten) {
  insert_nodes(2);
  const std::uint64_t logged = log_size();
  for (const char* blank : {"", "  \t", "\u3000\n"}) {
    auto refused = db_->publish_generation_manifest(blank);
    ASSERT_FALSE(refused) << blank;
    EXPECT_EQ(refused.error(), IlvarenError::invalid_input("generation_id 不能为空"));
  }
  EXPECT_EQ(log_size(), logged);
  EXPECT_FALSE(stdfs::exists(path()));
  EXPECT_FALSE(stdfs::exists(snapshot::manifest_path(path())));
}

TEST_F(PublishTest, TheIdNeverNamesAFile) {
  insert_nodes(1);
  ASSERT_TRUE(db_->publish_generation_manifest("first"));
  const auto files = files_in(dir_.path());
  for (const std::string id : {"../escape", "/tmp/abs", "sub/dir", "a\"b\nc\\", ".vec"}) {
    auto manifest = db_->publish_generation_manifest(id);
    ASSERT_TRUE(manifest) << id << ": " << manifest.error().display();
    EXPECT_EQ(files_in(dir_.path()), files) << id;
    auto stored = snapshot::check_generation(storage::fs::posix(), path(), "f32");
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(stored->manifest.generation_id, id);
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "escape"));
}

TEST_F(PublishTest, AFlippedByteInTheVectorFileRefusesTheImmutableOpen) {
  insert_nodes(4);
  ASSERT_TRUE(db_->publish_generation_manifest("g"));
  // The generation opens until a byte of one of its files changes.
  ASSERT_TRUE(open_ok(path(), config_of(2, AccessMode::Immutable)));
  {
    std::fstream vec_file(path() + ".vec", std::ios::in | std::ios::out | std::ios::binary);
    vec_file.seekg(5);
    const char byte = static_cast<char>(vec_file.get());
    vec_file.seekp(5);
    vec_file.put(static_cast<char>(byte ^ 0x01));
  }
  auto refused = Database<float>::open_with_config(path(), config_of(2, AccessMode::Immutable));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ImmutableGenerationInvalid);
  EXPECT_NE(refused.error().text().find(".vec"), std::string::npos) << refused.error().text();
}

// Runs a step of the test before every open, given the name opened.
class BeforeEachOpenFs final : public testing::ForwardingFs {
 public:
  explicit BeforeEachOpenFs(std::function<void(const std::string&)> step)
      : ForwardingFs(storage::fs::posix()), step_(std::move(step)) {}

  Result<storage::fs::File> open(const std::string& path, storage::fs::OpenMode mode) override {
    step_(path);
    return inner().open(path, mode);
  }

 private:
  std::function<void(const std::string&)> step_;
};

// A reader caught at an open by a writer that changes the database, flushes and perhaps publishes
// meanwhile. Inside the generation's check (its open of the flush marker) it is told the generation
// is gone, which readers retry on, naming the replaced manifest when the writer published; once the
// check is done (its open of the element-type record, the load's first) it answers the generation it
// checked, and nothing of the writer's newer state: it loaded the newer main file by name.
struct HeldOpen {
  const char* suffix;  // the file whose first open is held
  bool republished;
};

class ImmutableOpenBesideAFlush : public ::testing::TestWithParam<HeldOpen> {};

TEST_P(ImmutableOpenBesideAFlush, FailsInItsCheckOrAnswersTheGenerationItChecked) {
  const HeldOpen held = GetParam();
  testing::TempDir dir;
  const std::string path = dir / "db.idb";
  auto writer = open_ok(path, config_of(2));
  ASSERT_TRUE(writer->insert_with_id(1, vec({1, 2}), json::Value("first")));
  ASSERT_TRUE(writer->publish_generation_manifest("g1"));

  bool caught = false;
  BeforeEachOpenFs reader_fs([&](const std::string& name) {
    if (name != path + held.suffix || std::exchange(caught, true)) return;
    ASSERT_TRUE(writer->insert_with_id(2, vec({3, 4}), json::Value("second")));
    ASSERT_TRUE(writer->update_payload(1, json::Value("changed")));
    ASSERT_TRUE(writer->flush());
    if (held.republished) {
      ASSERT_TRUE(writer->publish_generation_manifest("g2"));
    }
  });
  auto opened = Database<float>::open_with_config(path, config_of(2, AccessMode::Immutable), reader_fs);
  ASSERT_TRUE(caught);
  if (std::string_view(held.suffix) == ".flush_ok") {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::ImmutableGenerationInvalid) << opened.error().display();
    EXPECT_EQ(opened.error().text().starts_with(snapshot::kGenerationReplaced), held.republished)
        << opened.error().text();
    return;
  }
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ((*opened)->node_count(), 1u);
  EXPECT_TRUE(*(*opened)->get_payload(1) == json::Value("first"));
}

INSTANTIATE_TEST_SUITE_P(PublishRace, ImmutableOpenBesideAFlush,
                         ::testing::Values(HeldOpen{".flush_ok", false}, HeldOpen{".flush_ok", true},
                                           HeldOpen{".dtype", false}, HeldOpen{".dtype", true}),
                         [](const auto& info) {
                           return std::string(info.param.suffix == std::string_view(".dtype") ? "after_the_check"
                                                                                              : "in_the_check") +
                                  (info.param.republished ? "_republished" : "_flushed");
                         });

// The same marker in a generation whose files stay as its manifest lists them is damage, not a race.
TEST_F(PublishTest, AMismatchedMarkerInAGenerationThatStaysIsACorruptedFile) {
  insert_nodes(2);
  ASSERT_TRUE(db_->publish_generation_manifest("g1"));
  db_.reset();
  const storage::file_format::FlushMarker wrong{.generation = 1, .main_size = 1, .vector_size = 1};
  {
    const auto bytes = storage::file_format::encode_flush_marker(wrong);
    std::ofstream out(path() + ".flush_ok", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(snapshot::write_manifest(storage::fs::posix(), path(), "g1", "f32", 2, 2));
  auto refused = Database<float>::open_with_config(path(), config_of(2, AccessMode::Immutable));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IlvarenError::corrupted_file(
                                 fmt::format("{}: {}", storage::file_format::kTornPairRefused, path())));
}

// Every element type's publisher records the name that its immutable open checks.
template <class T>
void expect_published_generation_opens(const std::string& path) {
  const std::vector<T> vector(3, T{1});
  {
    auto db = open_ok<T>(path, config_of(3));
    ASSERT_TRUE(db->insert(vector, json::Value("x")));
    auto manifest = db->publish_generation_manifest("g");
    ASSERT_TRUE(manifest) << manifest.error().display();
    EXPECT_EQ(manifest->dtype, VectorType<T>::name);
  }
  auto immutable = open_ok<T>(path, config_of(3, AccessMode::Immutable));
  ASSERT_TRUE(immutable);
  EXPECT_EQ(immutable->get(1)->vector, vector);
}

TEST(PublishElementTypes, EachTypesGenerationOpensImmutable) {
  testing::TempDir dir;
  expect_published_generation_opens<f16>(dir / "h.idb");
  expect_published_generation_opens<float>(dir / "f.idb");
  expect_published_generation_opens<std::uint64_t>(dir / "u.idb");
}

// The real file system, with a check run the moment a manifest has been renamed into place, while
// its publisher still runs: a file system observer sees what an immutable open at that instant would.
class ManifestWatchFs final : public testing::ForwardingFs {
 public:
  explicit ManifestWatchFs(std::function<void()> on_manifest)
      : ForwardingFs(storage::fs::posix()), on_manifest_(std::move(on_manifest)) {}

  Result<void> rename(const std::string& from, const std::string& to) override {
    DAZEVIZER_TRY_VOID(inner().rename(from, to));
    if (to.ends_with(snapshot::kManifestSuffix)) on_manifest_();
    return {};
  }

 private:
  std::function<void()> on_manifest_;
};

TEST(PublishRace, WritesAndFlushesDuringPublishNeverLeaveAnInvalidManifest) {
  testing::TempDir dir;
  const std::string path = dir / "db.idb";
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::atomic<int> checked{0};
  auto record = [&](std::string failure) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(failure));
  };
  // What an immutable open would check at the moment the manifest appears, and the node count
  // against the main file it describes.
  ManifestWatchFs fs([&] {
    auto generation = snapshot::check_generation(storage::fs::posix(), path, "f32");
    if (!generation) return record(generation.error().display());
    auto stored = storage::file_format::load<float>(storage::fs::posix(), path, 2,
                                                    {.access_mode = storage::file_format::AccessMode::ReadOnly});
    if (!stored) return record(stored.error().display());
    if (stored->payloads().size() != generation->manifest.node_count) {
      record(fmt::format("manifest counts {} nodes, its main file holds {}", generation->manifest.node_count,
                         stored->payloads().size()));
    }
    ++checked;
  });
  auto db = open_ok(path, config_of(2), fs);
  ASSERT_TRUE(db);

  std::atomic<bool> stop{false};
  std::vector<std::jthread> workers;
  // Bounded, so the flushes stay quick however fast the writers are.
  constexpr int kInsertsPerWriter = 4000;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      for (int n = 0; n < kInsertsPerWriter && !stop.load(); ++n) {
        ASSERT_TRUE(db->insert(vec({1, 2}), json::Value("p")));
      }
    });
  }
  workers.emplace_back([&] {
    while (!stop.load()) ASSERT_TRUE(db->flush());
  });
  constexpr int kPublishes = 40;
  for (int round = 0; round < kPublishes; ++round) {
    auto manifest = db->publish_generation_manifest(fmt::format("g{}", round));
    ASSERT_TRUE(manifest) << manifest.error().display();
  }
  stop = true;
  workers.clear();
  EXPECT_EQ(checked.load(), kPublishes);
  EXPECT_TRUE(failures.empty()) << failures.size() << " bad manifests, first: " << failures.front();
}

}  // namespace
}  // namespace dazevizer::database
