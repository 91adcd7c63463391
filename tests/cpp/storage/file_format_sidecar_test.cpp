// The index sidecars through a flush and an open: written with their records, accepted only when
// the record matches, rejected with the exact warnings, deleted only by an open that may write, and
// the text sidecar never deleted.
#include <gtest/gtest.h>

#include "storage/file_format/paths.hpp"
#include "storage/file_format/sidecar_load.hpp"
#include "storage/file_format/sidecar_meta.hpp"
#include "storage/file_format_test_support.hpp"

namespace dazevizer::storage::file_format_test {
namespace {

using file_format::AccessMode;
using file_format::LoadOptions;
using file_format::MissingIndexPolicy;
using file_format::SidecarOutcome;
using file_format::tarvik_meta_path;
using file_format::tarvik_path;
using file_format::text_meta_path;
using file_format::text_path;

LoadOptions options(AccessMode access, MissingIndexPolicy policy, bool load_text = false) {
  LoadOptions o;
  o.access_mode = access;
  o.missing_index_policy = policy;
  o.load_text_index = load_text;
  return o;
}

// A flushed table with a Tarvik index and a text index.
struct Indexed {
  FaultFs fs;
  MemTable<float> table = sample_table<float>(8);
  Indexed() {
    make_data_dir(fs);
    memtable_test::install_index(table);
    table.mutable_text_index().add_keyword(1, "Alpha");
    table.mutable_text_index().add_text(3, "a small text");
    save_ok(fs, table);
  }
  std::string bytes(const std::string& path) const { return fs.file_bytes(path).value_or("<absent>"); }
};

TEST(SidecarFlushTest, IndexesAreWrittenWithRecordsAndLoadedBack) {
  Indexed d;
  EXPECT_TRUE(d.fs.exists(tarvik_path(kDb)));
  EXPECT_TRUE(d.fs.exists(tarvik_meta_path(kDb)));
  EXPECT_TRUE(d.fs.exists(text_path(kDb)));
  EXPECT_TRUE(d.fs.exists(text_meta_path(kDb)));
  MemTable<float> loaded = load_ok<float>(d.fs, options(AccessMode::ReadOnly, MissingIndexPolicy::Error, true));
  ASSERT_TRUE(loaded.tarvik_index().has_value());
  EXPECT_EQ(loaded.tarvik_index()->stats().node_count, d.table.tarvik_index()->stats().node_count);
  EXPECT_EQ(loaded.text_index().keywords(), d.table.text_index().keywords());
  EXPECT_EQ(loaded.text_index().postings(), d.table.text_index().postings());
}

TEST(SidecarFlushTest, NoIndexDeletesTheTarvikFilesAnEmptyTextIndexKeepsTheTextFile) {
  Indexed d;
  const std::string text = d.bytes(text_path(kDb));
  MemTable<float> loaded = load_ok<float>(d.fs);  // without the text index
  loaded.drop_tarvik();
  save_ok(d.fs, loaded);
  EXPECT_FALSE(d.fs.exists(tarvik_path(kDb)));
  EXPECT_FALSE(d.fs.exists(tarvik_meta_path(kDb)));
  EXPECT_EQ(d.bytes(text_path(kDb)), text);
  // Its record now names the new main file, so the keywords load again.
  EXPECT_TRUE(file_format::validate_text_index_meta(d.fs, kDb).value());
  MemTable<float> again = load_ok<float>(d.fs, options(AccessMode::ReadWrite, MissingIndexPolicy::Fallback, true));
  EXPECT_EQ(again.text_index().keywords(), d.table.text_index().keywords());
}

TEST(SidecarFlushTest, FailedTarvikWriteLeavesNoRecordThatCouldBindAnOldSidecar) {
  Indexed d;
  const std::string old_sidecar = d.bytes(tarvik_path(kDb));
  // The sidecar's temporary name is taken by a directory, so its write fails.
  ASSERT_TRUE(d.fs.mkdir(tarvik_path(kDb) + ".tmp").has_value());
  std::string events;
  events = file_format_events([&] { save_ok(d.fs, d.table); });
  EXPECT_TRUE(contains(events, "Tarvik 索引持久化失败（不影响主数据）(Tarvik persist failed, main data unaffected): "));
  EXPECT_EQ(d.bytes(tarvik_path(kDb)), old_sidecar);
  EXPECT_FALSE(d.fs.exists(tarvik_meta_path(kDb)));
  // Even were the old sidecar's sizes to match, nothing binds it: it is rejected.
  MemTable<float> loaded(1);
  events = file_format_events([&] { loaded = load_ok<float>(d.fs); });
  EXPECT_FALSE(loaded.tarvik_index().has_value());
  EXPECT_TRUE(contains(events, std::string(file_format::kTarvikRejectedWarning) + " repair=true"));
}

// The record of a flush that came before: the sidecars are kept from the first flush, the main
// file is the second's.
struct Stale : Indexed {
  Stale() {
    const std::string sidecar = bytes(tarvik_path(kDb));
    const std::string meta = bytes(tarvik_meta_path(kDb));
    const std::string text = bytes(text_path(kDb));
    const std::string text_meta = bytes(text_meta_path(kDb));
    memtable_test::insert_nodes(table, 200, 1);
    save_ok(fs, table);
    fs.set_file_bytes(tarvik_path(kDb), sidecar);
    fs.set_file_bytes(tarvik_meta_path(kDb), meta);
    fs.set_file_bytes(text_path(kDb), text);
    fs.set_file_bytes(text_meta_path(kDb), text_meta);
  }
};

TEST(SidecarLoadTest, StaleTarvikSidecarIsRejectedAndDeletedOnlyWhenWritable) {
  for (const AccessMode access : {AccessMode::ReadWrite, AccessMode::ReadOnly, AccessMode::Immutable}) {
    Stale d;
    const bool writable = access == AccessMode::ReadWrite;
    std::optional<MemTable<float>> loaded;
    const auto events =
        file_format_events([&] { loaded = load_ok<float>(d.fs, options(access, MissingIndexPolicy::Fallback)); });
    EXPECT_FALSE(loaded->tarvik_index().has_value());
    // GCC 12 takes the joined string for one in its 16-byte inline buffer (a false -Wstringop-overflow).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    EXPECT_TRUE(contains(events, std::string(file_format::kTarvikRejectedWarning) + " repair=" +
                                     (writable ? "true" : "false")));
#pragma GCC diagnostic pop
    EXPECT_EQ(d.fs.exists(tarvik_path(kDb)), !writable);
    EXPECT_EQ(d.fs.exists(tarvik_meta_path(kDb)), !writable);
  }
}

// The sidecar is decoded ahead, before its record is checked: only an index that is installed may
// announce itself, and a rejected one leaves nothing behind.
TEST(SidecarLoadTest, OnlyAnInstalledIndexIsAnnouncedAsLoaded) {
  constexpr std::string_view kLoaded = "Tarvik 索引从磁盘加载完成 (Tarvik index loaded from disk)";
  const auto index_events = [](const std::function<void()>& body) {
    return testing::log_output("dazevizer::index::tarvik", log::Level::Debug, body);
  };
  {
    Indexed d;
    std::optional<MemTable<float>> loaded;
    const auto events = index_events([&] { loaded = load_ok<float>(d.fs); });
    EXPECT_TRUE(loaded->tarvik_index().has_value());
    EXPECT_TRUE(contains(events, std::string(kLoaded)));
  }
  for (const AccessMode access : {AccessMode::ReadWrite, AccessMode::ReadOnly}) {
    Stale d;
    std::optional<MemTable<float>> loaded;
    const auto events =
        index_events([&] { loaded = load_ok<float>(d.fs, options(access, MissingIndexPolicy::Fallback)); });
    EXPECT_FALSE(loaded->tarvik_index().has_value());
    EXPECT_FALSE(contains(events, std::string(kLoaded)));
  }
}

TEST(SidecarLoadTest, ErrorPolicyFailsWithItsTexts) {
  {
    Stale d;
    auto loaded = file_format::load<float>(d.fs, kDb, 8, options(AccessMode::ReadWrite, MissingIndexPolicy::Error));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), IlvarenError::immutable_generation_invalid("Tarvik sidecar 元数据不匹配"));
    EXPECT_FALSE(d.fs.exists(tarvik_path(kDb)));  // deleted before failing, as the open may write
  }
  {
    Indexed d;
    ASSERT_TRUE(d.fs.unlink(tarvik_path(kDb)).has_value());
    for (const MissingIndexPolicy policy : {MissingIndexPolicy::Fallback, MissingIndexPolicy::BuildInMemory}) {
      EXPECT_FALSE(load_ok<float>(d.fs, options(AccessMode::ReadOnly, policy)).tarvik_index().has_value());
    }
    auto loaded = file_format::load<float>(d.fs, kDb, 8, options(AccessMode::ReadOnly, MissingIndexPolicy::Error));
    EXPECT_EQ(loaded.error(), IlvarenError::immutable_generation_invalid("Tarvik sidecar 缺失"));
  }
  {
    Indexed d;
    ASSERT_TRUE(d.fs.unlink(text_path(kDb)).has_value());
    auto loaded =
        file_format::load<float>(d.fs, kDb, 8, options(AccessMode::ReadOnly, MissingIndexPolicy::Error, true));
    EXPECT_EQ(loaded.error(), IlvarenError::immutable_generation_invalid("TextIndex sidecar 缺失"));
    // Without the text switch the text sidecar is not looked at.
    EXPECT_TRUE(file_format::load<float>(d.fs, kDb, 8, options(AccessMode::ReadOnly, MissingIndexPolicy::Error)));
  }
  {
    Stale d;
    ASSERT_TRUE(file_format::write_tarvik_meta(d.fs, kDb, d.table.payloads().size(), 8).has_value());
    auto loaded =
        file_format::load<float>(d.fs, kDb, 8, options(AccessMode::ReadOnly, MissingIndexPolicy::Error, true));
    EXPECT_EQ(loaded.error(), IlvarenError::immutable_generation_invalid("TextIndex sidecar 元数据不匹配"));
  }
}

TEST(SidecarLoadTest, MatchingRecordOverADamagedTarvikSidecar) {
  for (const MissingIndexPolicy policy : {MissingIndexPolicy::Fallback, MissingIndexPolicy::Error}) {
    Indexed d;
    d.fs.set_file_bytes(tarvik_path(kDb), "TARV but not an index");
    ASSERT_TRUE(file_format::write_tarvik_meta(d.fs, kDb, d.table.payloads().size(), 8).has_value());
    const std::string meta = d.bytes(tarvik_meta_path(kDb));
    std::optional<Result<MemTable<float>>> loaded;
    const auto events = file_format_events(
        [&] { loaded = file_format::load<float>(d.fs, kDb, 8, options(AccessMode::ReadWrite, policy)); });
    EXPECT_TRUE(contains(events, "Tarvik 索引加载失败 (Tarvik index load failed)（将在首次查询时自动重建）: "));
    EXPECT_FALSE(d.fs.exists(tarvik_path(kDb)));
    EXPECT_EQ(d.bytes(tarvik_meta_path(kDb)), meta);  // the record stays
    if (policy == MissingIndexPolicy::Error) {
      ASSERT_FALSE(loaded->has_value());
      EXPECT_EQ(loaded->error().kind(), ErrorKind::ImmutableGenerationInvalid);
      EXPECT_TRUE(loaded->error().text().starts_with("Tarvik sidecar 损坏: ")) << loaded->error().text();
    } else {
      ASSERT_TRUE(loaded->has_value());
      EXPECT_FALSE((*loaded)->tarvik_index().has_value());
      // The next open finds no sidecar and says nothing.
      const auto quiet = file_format_events([&] { load_ok<float>(d.fs); });
      EXPECT_FALSE(contains(quiet, "Tarvik")) << quiet;
    }
  }
}

TEST(SidecarLoadTest, RecordWithOneNodeMoreIsRejected) {
  Indexed d;
  ASSERT_TRUE(file_format::write_tarvik_meta(d.fs, kDb, d.table.payloads().size() + 1, 8).has_value());
  EXPECT_FALSE(load_ok<float>(d.fs, options(AccessMode::ReadOnly, MissingIndexPolicy::Fallback)).tarvik_index());
  ASSERT_TRUE(file_format::write_tarvik_meta(d.fs, kDb, d.table.payloads().size(), 8).has_value());
  EXPECT_TRUE(load_ok<float>(d.fs, options(AccessMode::ReadOnly, MissingIndexPolicy::Fallback)).tarvik_index());
}

TEST(SidecarLoadTest, SingleFileLayoutRecordsNoVectorFile) {
  Indexed d;
  save_ok(d.fs, d.table, /*single_file=*/true);
  const auto meta = file_format::decode_tarvik_meta(
      std::as_bytes(std::span(d.bytes(tarvik_meta_path(kDb)).data(), file_format::meta_format::kTarvikSize)));
  EXPECT_EQ(meta.value().vector_size, 0u);
  EXPECT_TRUE(load_ok<float>(d.fs, options(AccessMode::ReadOnly, MissingIndexPolicy::Error)).tarvik_index());
}

// The text sidecar is the only copy of the texts: a flush cut short between the main file and the
// text record leaves a record that no longer matches, and rejecting the sidecar then would let the
// next flush overwrite it. One that reads whole is kept, without the nodes that are gone.
TEST(SidecarLoadTest, AStaleTextSidecarThatReadsWholeIsKeptWithoutMissingNodes) {
  for (const AccessMode access : {AccessMode::ReadWrite, AccessMode::ReadOnly}) {
    Indexed d;
    const std::string text = d.bytes(text_path(kDb));
    const std::string text_meta = d.bytes(text_meta_path(kDb));
    ASSERT_TRUE(d.table.delete_node(3).has_value());  // node 3 holds the only indexed text
    save_ok(d.fs, d.table);
    d.fs.set_file_bytes(text_path(kDb), text);
    d.fs.set_file_bytes(text_meta_path(kDb), text_meta);
    std::optional<MemTable<float>> loaded;
    const auto events =
        file_format_events([&] { loaded = load_ok<float>(d.fs, options(access, MissingIndexPolicy::Fallback, true)); });
    // GCC 12 takes the joined string for one in its 16-byte inline buffer (a false -Wstringop-overflow).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    EXPECT_TRUE(contains(events, std::string(file_format::kTextKeptWarning) + "1"));
#pragma GCC diagnostic pop
    EXPECT_FALSE(contains(events, file_format::kTextRejectedWarning));
    EXPECT_EQ(loaded->text_index().keywords(), d.table.text_index().keywords());
    EXPECT_TRUE(loaded->text_index().postings().empty());
    EXPECT_EQ(loaded->text_index().doc_count(), 0u);
    EXPECT_EQ(d.bytes(text_path(kDb)), text);
    EXPECT_EQ(d.bytes(text_meta_path(kDb)), text_meta);
    // A caller that asked for strictness still gets the refusal.
    auto strict = file_format::load<float>(d.fs, kDb, 8, options(access, MissingIndexPolicy::Error, true));
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), IlvarenError::immutable_generation_invalid("TextIndex sidecar 元数据不匹配"));
  }
}

TEST(SidecarLoadTest, RejectedOrDamagedTextSidecarIsNeverDeleted) {
  for (const AccessMode access : {AccessMode::ReadWrite, AccessMode::ReadOnly}) {
    Stale d;
    d.fs.set_file_bytes(text_path(kDb), "XIDX?");  // does not read whole, and its record is stale
    const std::string text_meta = d.bytes(text_meta_path(kDb));
    std::optional<MemTable<float>> loaded;
    const auto events =
        file_format_events([&] { loaded = load_ok<float>(d.fs, options(access, MissingIndexPolicy::Fallback, true)); });
    // GCC 12 takes the joined string for one in its 16-byte inline buffer (a false -Wstringop-overflow).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
    EXPECT_TRUE(contains(events, std::string(file_format::kTextRejectedWarning) + " repair=" +
                                     (access == AccessMode::ReadWrite ? "true" : "false")));
#pragma GCC diagnostic pop
    EXPECT_TRUE(loaded->text_index().holds_nothing());
    EXPECT_EQ(d.bytes(text_path(kDb)), "XIDX?");
    EXPECT_EQ(d.bytes(text_meta_path(kDb)), text_meta);
  }
  Indexed d;
  d.fs.set_file_bytes(text_path(kDb), "XIDX?");
  ASSERT_TRUE(file_format::write_text_index_meta(d.fs, kDb).has_value());
  const auto events = file_format_events(
      [&] { load_ok<float>(d.fs, options(AccessMode::ReadWrite, MissingIndexPolicy::Fallback, true)); });
  EXPECT_TRUE(contains(events, "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): "));
  EXPECT_EQ(d.bytes(text_path(kDb)), "XIDX?");
  auto loaded = file_format::load<float>(d.fs, kDb, 8, options(AccessMode::ReadWrite, MissingIndexPolicy::Error, true));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().text().starts_with("TextIndex sidecar 损坏: ")) << loaded.error().text();
}

// A sidecar whose record matches but whose reader refuses it: the events and the errors carry the
// reader's bare message, with no kind prefix.
TEST(SidecarLoadTest, RefusedSidecarsAreReportedWithTheReadersBareMessage) {
  struct Case {
    bool tarvik;
    std::string bytes;
    std::string message;
  };
  std::string tiny = "TARV";
  tiny.resize(51, '\0');
  std::string bad_magic = "XXXX";
  bad_magic.resize(60, '\0');
  std::string old_text_version("XIDX\x01\0\0\0", 8);
  const Case cases[] = {
      {true, tiny, "Tarvik 文件太小 (Tarvik file too small)"},
      {true, bad_magic, "无效的 Tarvik magic (Invalid Tarvik magic): [88, 88, 88, 88]"},
      {false, "XIDX?", "failed to fill whole buffer"},
      {false, "ABCDEFGH", "TextIndex 魔数无效"},
      {false, old_text_version, "TextIndex 版本不受支持"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Indexed d;
    if (c.tarvik) {
      d.fs.set_file_bytes(tarvik_path(kDb), c.bytes);
      ASSERT_TRUE(file_format::write_tarvik_meta(d.fs, kDb, d.table.payloads().size(), 8).has_value());
    } else {
      d.fs.set_file_bytes(text_path(kDb), c.bytes);
      ASSERT_TRUE(file_format::write_text_index_meta(d.fs, kDb).has_value());
    }
    const std::string warning =
        c.tarvik ? "Tarvik 索引加载失败 (Tarvik index load failed)（将在首次查询时自动重建）: " + c.message
                 : "TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): " + c.message;
    const auto events = file_format_events(
        [&] { load_ok<float>(d.fs, options(AccessMode::ReadOnly, MissingIndexPolicy::Fallback, true)); });
    EXPECT_TRUE(contains(events, warning + "\n")) << events;
    auto strict = file_format::load<float>(d.fs, kDb, 8, options(AccessMode::ReadOnly, MissingIndexPolicy::Error, true));
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), IlvarenError::immutable_generation_invalid(
                                  (c.tarvik ? "Tarvik sidecar 损坏: " : "TextIndex sidecar 损坏: ") + c.message));
  }
}

TEST(SidecarLoadTest, TextSwitchOffLeavesAStaleTextSidecarUnseen) {
  Stale d;
  const auto events = file_format_events([&] { load_ok<float>(d.fs); });
  EXPECT_FALSE(contains(events, "TextIndex")) << events;
  EXPECT_TRUE(d.fs.exists(text_path(kDb)));
}

}  // namespace
}  // namespace dazevizer::storage::file_format_test
