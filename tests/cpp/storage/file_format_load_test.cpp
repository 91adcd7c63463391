// Opening damaged or torn data files: the torn pair in each access mode, vector files of the wrong
// length, repeated ids, and errors that pass through from the table.
#include <gtest/gtest.h>

#include "parallel.hpp"
#include "payload_json.hpp"
#include "storage/file_format/flush_marker.hpp"
#include "storage/file_format/main_reader.hpp"
#include "storage/file_format/main_writer.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format_test_support.hpp"
#include "utf8.hpp"

namespace dazevizer::storage::file_format_test {
namespace {

using file_format::AccessMode;
using file_format::LoadOptions;
using file_format::marker_path;
using file_format::vector_path;

LoadOptions mode(AccessMode access) {
  LoadOptions options;
  options.access_mode = access;
  return options;
}

// A flushed table, then more inserts and an update whose rows reach the vector file (appended or
// rewritten) before the process dies: the main file and the marker are still the old ones.
struct TornPair {
  FaultFs fs;
  MemTable<float> table = sample_table<float>();
  State flushed;
  explicit TornPair(bool rewrite) {
    make_data_dir(fs);
    memtable_test::insert_nodes(table, 60, 2);  // fills the free slots, so later inserts append
    save_ok(fs, table);
    flushed = state(table);
    memtable_test::insert_nodes(table, 100, 2);
    if (rewrite) {
      EXPECT_TRUE(table.update_vector(1, row<float>(123, 4)).has_value());
    }
    EXPECT_TRUE(table.flush_vector_file(fs, vector_path(kDb)).has_value());
  }
};

TEST(LoadTornPairTest, ReadWriteMapsTheVectorFileRowsAndTheNextFlushCutsTheRest) {
  TornPair torn(/*rewrite=*/false);
  std::optional<MemTable<float>> loaded;
  const auto events = file_format_events([&] { loaded = load_ok<float>(torn.fs); });
  EXPECT_TRUE(contains(events, file_format::kTornPairWarning));
  // The appended rows are beyond node_count; every old row is there, not zeroed, and mapped rather
  // than copied, so a database larger than memory still reopens after a crash.
  EXPECT_EQ(state(*loaded), torn.flushed);
  EXPECT_TRUE(loaded->vec_pool().has_mapping());
  EXPECT_EQ(loaded->vec_pool().delta_length(), 0u);

  FaultFs& fs = torn.fs;
  save_ok(fs, *loaded);
  EXPECT_EQ(fs.file_bytes(vector_path(kDb))->size(), loaded->slot_ids().size() * 4 * sizeof(float));
  EXPECT_EQ(state(load_ok<float>(fs)), torn.flushed);
}

TEST(LoadTornPairTest, RewrittenVectorFileGivesTheNewRowsThatTheLogReplays) {
  TornPair torn(/*rewrite=*/true);
  MemTable<float> loaded = load_ok<float>(torn.fs);
  State expected = torn.flushed;
  // Node 1's row is the rewritten one; the log still holds that update and replays it.
  expected.nodes[1].second = row_bytes(torn.table, torn.table.id_to_slot().at(1));
  EXPECT_EQ(state(loaded), expected);
}

// A vector file cut short keeps every whole row it still holds; only the rows it lacks are zero,
// and the next flush writes exactly those rows back.
TEST(LoadTornPairTest, ShortVectorFileKeepsItsWholeRows) {
  constexpr std::uint64_t kRowBytes = 4 * sizeof(float);
  struct Case {
    std::uint64_t cut_bytes;
    std::uint64_t kept_rows;
  };
  const MemTable<float> original = sample_table<float>();
  const std::uint64_t slots = original.slot_ids().size();
  for (const Case c : {Case{1, slots - 1}, Case{kRowBytes, slots - 1}, Case{kRowBytes + 1, slots - 2},
                       Case{slots * kRowBytes, 0}}) {
    SCOPED_TRACE(c.cut_bytes);
    FaultFs fs;
    make_data_dir(fs);
    MemTable<float> table = sample_table<float>();
    save_ok(fs, table);
    const std::string vec = *fs.file_bytes(vector_path(kDb));
    fs.set_file_bytes(vector_path(kDb), vec.substr(0, vec.size() - c.cut_bytes));
    std::optional<MemTable<float>> loaded;
    const auto events = file_format_events([&] { loaded = load_ok<float>(fs); });
    EXPECT_TRUE(contains(events, file_format::kTornPairWarning));
    ASSERT_EQ(loaded->vec_pool().slot_count(), slots);
    for (std::uint64_t slot = 0; slot < slots; ++slot) {
      const std::string expected = slot < c.kept_rows ? row_bytes(table, slot) : std::string(kRowBytes, '\0');
      EXPECT_EQ(row_bytes(*loaded, slot), expected) << "slot " << slot;
    }
    EXPECT_EQ(loaded->payloads().size(), table.payloads().size());

    const Image repaired = image(*loaded);
    save_ok(fs, *loaded);
    EXPECT_EQ(fs.file_bytes(vector_path(kDb))->size(), slots * kRowBytes);
    EXPECT_EQ(image(load_ok<float>(fs)).rows, repaired.rows);
  }
}

TEST(LoadTornPairTest, ReadOnlyAndImmutableOpensRefuse) {
  for (const AccessMode access : {AccessMode::ReadOnly, AccessMode::Immutable}) {
    TornPair torn(false);
    const std::string before = *torn.fs.file_bytes(vector_path(kDb));
    auto loaded = file_format::load<float>(torn.fs, kDb, 4, mode(access));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::CorruptedFile);
    EXPECT_EQ(loaded.error().text(), kTornPairRefusedText);
    EXPECT_EQ(torn.fs.file_bytes(vector_path(kDb)), before);
  }
  // A missing marker is a torn pair too.
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  save_ok(fs, table);
  ASSERT_TRUE(fs.unlink(marker_path(kDb)).has_value());
  EXPECT_EQ(file_format::load<float>(fs, kDb, 4, mode(AccessMode::ReadOnly)).error().text(),
            kTornPairRefusedText);
  EXPECT_EQ(state(load_ok<float>(fs)), state(table));
}

TEST(LoadVectorFileTest, LongerFileLoadsShorterOneFailsWithTheSizes) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  save_ok(fs, table);
  const std::string rows = *fs.file_bytes(vector_path(kDb));
  // The marker is rewritten for each length so that only the length differs.
  fs.set_file_bytes(vector_path(kDb), rows + "extra");
  ASSERT_TRUE(file_format::write_flush_marker(fs, kDb).has_value());
  EXPECT_EQ(state(load_ok<float>(fs)), state(table));

  fs.set_file_bytes(vector_path(kDb), rows.substr(0, rows.size() - 1));
  ASSERT_TRUE(file_format::write_flush_marker(fs, kDb).has_value());
  auto loaded = file_format::load<float>(fs, kDb, 4, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(), fmt::format("向量文件大小不匹配 (Vec file size mismatch): 文件 {} 字节, 预期最少 {} 字节: {}",
                                               rows.size() - 1, rows.size(), kDb));
}

// A main file whose rows live in a vector file that is missing fails naming the vector file, not as
// damage of its own.
TEST(LoadVectorFileTest, VectorFileLayoutWithoutVectorFileNeedsAnEmptyTable) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table(4);
  save_ok(fs, table);  // an empty pool deletes the vector file
  EXPECT_EQ(load_ok<float>(fs).slot_ids().size(), 0u);

  MemTable<float> full = sample_table<float>();
  save_ok(fs, full);
  ASSERT_TRUE(fs.unlink(vector_path(kDb)).has_value());
  auto loaded = file_format::load<float>(fs, kDb, 4, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
  EXPECT_EQ(loaded.error().text(), "无法读取文件 (Cannot read the file): " + vector_path(kDb) +
                                       ": No such file or directory (os error 2)");
}

// Damage is reported in file order: a payload that does not parse before a later record that runs
// past its section.
TEST(LoadPayloadTest, TheFirstDamagedRecordInFileOrderIsReported) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  save_ok(fs, table);
  const std::string saved = fs.file_bytes(kDb).value();
  const auto header = file_format::read_main_header(std::as_bytes(std::span(saved.data(), saved.size()))).value();
  std::vector<std::size_t> live_heads;
  for (std::uint64_t slot = 0, at = header.payload_offset; slot < header.node_count; ++slot) {
    std::uint64_t id = 0;
    std::uint32_t length = 0;
    std::memcpy(&id, saved.data() + at, sizeof id);
    std::memcpy(&length, saved.data() + at + 8, sizeof length);
    if (id != 0) live_heads.push_back(at);
    at += 12 + length;
  }
  ASSERT_GE(live_heads.size(), 2u);
  const auto unparsable_first = [&](std::string& file) { file[live_heads.front() + 12] = '!'; };
  const auto overlong_last = [&](std::string& file) {
    const std::uint32_t length = 0x7fffffff;
    std::memcpy(file.data() + live_heads.back() + 8, &length, sizeof length);
  };
  struct Case {
    bool first_unparsable;
    bool last_overlong;
    std::string text_start;
  };
  const Case cases[] = {
      {true, true, "JSON 解析错误 (JSON parse error): "},
      {false, true, "JSON 数据溢出 (JSON data overflow)"},
      {true, false, "JSON 解析错误 (JSON parse error): "},
  };
  for (const Case& c : cases) {
    std::string file = saved;
    if (c.first_unparsable) unparsable_first(file);
    if (c.last_overlong) overlong_last(file);
    fs.set_file_bytes(kDb, file);
    auto loaded = file_format::load<float>(fs, kDb, 4, {});
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().text().starts_with(c.text_start)) << loaded.error().text();
  }
}

// Whatever the main file's reader finds wrong, the text keeps its own beginning and then names the
// main file, once, as its last part.
TEST(LoadMainFileTest, EveryFaultInTheMainFileNamesItOnceAtTheEnd) {
  namespace mf = file_format::main_format;
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  save_ok(fs, table);
  const std::string saved = fs.file_bytes(kDb).value();
  const auto patched = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    std::string file = saved;
    std::memcpy(file.data() + at, &value, width);
    return file;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string text_start;
  };
  const Case cases[] = {
      {"cut inside the header", saved.substr(0, mf::kHeaderSize - 1), "文件头过小 (File too small for header)"},
      {"another magic", patched(0, 0x42444958, 4), "文件魔数无效 (Invalid file magic): "},
      {"dimension 0", patched(mf::kDimAt, 0, 4), "文件头维度无效 (Invalid header dimension): 0"},
      {"edge section beyond the file", patched(mf::kEdgeOffsetAt, saved.size() + 1, 8), "edge_offset ("},
      {"signature block beyond the file", patched(mf::kVersionedFieldAt, saved.size() - 4, 8), "BQ 块缺少计数字段"},
      {"more slots than the vector file holds", patched(mf::kNodeCountAt, 1000, 8), "向量文件大小不匹配"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.set_file_bytes(kDb, c.file);
    auto loaded = file_format::load<float>(fs, kDb, 4, {});
    ASSERT_FALSE(loaded.has_value());
    const std::string& text = loaded.error().text();
    EXPECT_EQ(loaded.error().kind(), ErrorKind::CorruptedFile);
    EXPECT_TRUE(text.starts_with(c.text_start)) << text;
    EXPECT_TRUE(text.ends_with(": " + kDb)) << text;
    EXPECT_EQ(text.find(kDb), text.size() - kDb.size()) << text;
  }
}

// A main file in the single-file layout written from a hand-made slot list.
void write_listed(FaultFs& fs, const FakeNodes& nodes, const std::vector<std::uint64_t>& slots,
                  const std::vector<float>& rows) {
  file_format::MainFileContents c;
  c.dim = 2;
  c.next_id = 50;
  c.slot_ids = slots;
  c.nodes = &nodes;
  c.inline_vectors = std::as_bytes(std::span(rows));
  ASSERT_TRUE(file_format::write_main_file(fs, kDb, c).has_value());
}

TEST(LoadPayloadsTest, RepeatedIdReplacesTheEarlierEntryAndFreesItsSlot) {
  FaultFs fs;
  make_data_dir(fs);
  FakeNodes nodes;
  nodes.payloads = {{7, "\"seven\""}, {8, "8"}};
  write_listed(fs, nodes, {7, 8, 0, 7}, {1, 1, 2, 2, 0, 0, 3, 3});
  MemTable<float> loaded = load_ok<float>(fs);
  EXPECT_EQ(loaded.slot_ids(), (std::vector<std::uint64_t>{0, 8, 0, 7}));
  EXPECT_EQ(loaded.free_slots(), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(loaded.id_to_slot().at(7), 3u);
  EXPECT_EQ(loaded.payloads().size(), 2u);
  EXPECT_EQ(row_bytes(loaded, 0), std::string(8, '\0'));  // a free slot's row is zero
  EXPECT_TRUE(loaded.bq_signatures_stale());  // so its signature is made from the zeroed row
  // The freed slot is reused by the next insert and nothing of the old entry is left.
  ASSERT_TRUE(loaded.insert_with_id(9, std::vector<float>{5, 5}, J("9")).has_value());
  EXPECT_EQ(loaded.id_to_slot().at(9), 2u);
  ASSERT_TRUE(loaded.insert_with_id(10, std::vector<float>{6, 6}, J("10")).has_value());
  EXPECT_EQ(loaded.id_to_slot().at(10), 0u);
  EXPECT_EQ(loaded.id_to_slot().at(7), 3u);
}

TEST(LoadPayloadsTest, WhatTheTableRefusesIsReportedAsTheFilesDamage) {
  FaultFs fs;
  make_data_dir(fs);
  FakeNodes nodes;
  nodes.payloads = {{7, "{\"a\":"}};
  write_listed(fs, nodes, {7}, {1, 1});
  auto loaded = file_format::load<float>(fs, kDb, 2, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_NE(loaded.error().text().find("JSON"), std::string::npos) << loaded.error().text();

  // The parse error quotes the damaged bytes; the text stays valid UTF-8.
  nodes.payloads = {{7, "[\"\xff\xfe\"]"}};
  write_listed(fs, nodes, {7}, {1, 1});
  loaded = file_format::load<float>(fs, kDb, 2, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_TRUE(utf8::is_valid(loaded.error().display())) << loaded.error().text();
  EXPECT_NE(loaded.error().text().find("\\xFF"), std::string::npos) << loaded.error().text();

  nodes.payloads = {{7, "1"}};
  nodes.edges[7] = {{"e", 99, 1.0f}};  // the target is not a node
  write_listed(fs, nodes, {7}, {1, 1});
  loaded = file_format::load<float>(fs, kDb, 2, {});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), IlvarenError::corrupted_file("边记录无法载入 (Edge record rejected): 7 -> 99: " +
                                                          IlvarenError::node_not_found(99).display() + ": " + kDb));
}

// A payload the text signer leaves to the parser or reads the hard way: escapes, names out of order,
// numbers at the edges of their types, nesting past the signer's depth.
std::string awkward_payload(const std::string& n) {
  const std::string deep = std::string(70, '[') + n + std::string(70, ']');
  return R"({"z":1e300,"b":"q\"\\\n\u00e9\ud83d\ude00)" + n +
         R"(","a":[-0.0,18446744073709551615,-9223372036854775808,-1.5e-7,1E2],"d":)" + deep + "}";
}

// A table of `nodes` nodes whose payloads vary in shape: texts, numbers, lists, nesting, an empty one,
// awkward ones.
MemTable<float> table_of_varied_payloads(std::uint64_t nodes) {
  MemTable<float> table(4);
  for (std::uint64_t id = 1; id <= nodes; ++id) {
    const std::string n = std::to_string(id);
    const std::string payload = id % 5 == 0   ? "{}"
                                : id % 5 == 1 ? R"({"c":"c)" + std::to_string(id % 40) + R"(","n":)" + n + "}"
                                : id % 5 == 2 ? R"({"tags":["t)" + n + R"(","any"],"x":-0.0})"
                                : id % 5 == 3 ? R"({"a":{"b":[1,{"c":true}]},"s":"名字 )" + n + R"("})"
                                : id % 10 == 4 ? "[" + n + ",2.5e3,null]"
                                               : awkward_payload(n);
    EXPECT_TRUE(table.insert_with_id(id, row<float>(id, 4), J(payload)).has_value());
  }
  EXPECT_TRUE(table.delete_node(7).has_value());
  return table;
}

// The open checks and signs each payload text in one pass, on one thread or many: every slot whose
// text the text signer reads has its write's signature, the others (nesting past its depth) are left
// unsigned, tagged all ones, for the searches.
TEST(LoadPayloadsTest, PayloadsTheTextSignerReadsAreSignedAtTheOpenOnAnyNumberOfThreads) {
  struct Case {
    std::uint64_t nodes;
    std::size_t threads;
  };
  const std::size_t processors = parallel::processors();
  for (const Case& c : {Case{1000, 1}, Case{1000, processors}, Case{5000, 1}, Case{50000, processors}}) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + std::to_string(c.threads) + " threads");
    FaultFs fs;
    make_data_dir(fs);
    MemTable<float> table = table_of_varied_payloads(c.nodes);
    save_ok(fs, table);
    const parallel::ThreadCap cap(c.threads);
    const MemTable<float> loaded = load_ok<float>(fs);
    ASSERT_EQ(loaded.slot_ids(), table.slot_ids());
    std::uint64_t unsigned_slots = 0;
    for (std::uint64_t slot = 0; slot < loaded.slot_ids().size(); ++slot) {
      const std::uint64_t id = loaded.slot_ids()[slot];
      if (id == 0) {
        EXPECT_EQ(loaded.slot_tags()[slot], 0u) << slot;
        continue;
      }
      const bool signer_reads = PayloadTextSigner().signature_of(loaded.payload_of(id)->raw()).has_value();
      EXPECT_EQ(loaded.payload_signed(slot), signer_reads) << slot;
      EXPECT_EQ(loaded.slot_tags()[slot], signer_reads ? table.slot_tags()[slot] : kUnhashedPayloadTag) << slot;
      unsigned_slots += signer_reads ? 0 : 1;
    }
    EXPECT_EQ(unsigned_slots, c.nodes / 10);  // the awkward payloads
  }
}

TEST(LoadTest, SignatureBlockIsRestoredOrLeftForTheNextFlush) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  save_ok(fs, table);
  std::optional<MemTable<float>> loaded;
  const auto events = file_format_events([&] { loaded = load_ok<float>(fs); });
  EXPECT_EQ(loaded->bq_signatures(), table.bq_signatures());
  EXPECT_FALSE(loaded->bq_dirty());
  EXPECT_TRUE(contains(events, "从 .idb 恢复了 7 个 BQ 签名 (Restored 7 BQ signatures from .idb)（零拷贝加载）"));

  // With a count of 0 the table starts without signatures; the next flush computes them.
  std::string file = *fs.file_bytes(kDb);
  const std::uint64_t bq_offset = file.size() - 8 - 7 * 384;
  file.resize(bq_offset + 8);
  std::memset(file.data() + bq_offset, 0, 8);
  fs.set_file_bytes(kDb, file);
  ASSERT_TRUE(file_format::write_flush_marker(fs, kDb).has_value());
  MemTable<float> bare = load_ok<float>(fs);
  EXPECT_TRUE(bare.bq_signatures().empty());
  save_ok(fs, bare);
  EXPECT_EQ(bare.bq_signatures(), table.bq_signatures());
}

// Bits past the dimension stand for no element: a load keeps the words the dimension needs, and the
// next save writes zeros in their place.
TEST(LoadTest, SignatureWordsPastTheDimensionAreLeftOut) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>(70);
  save_ok(fs, table);
  std::string file = *fs.file_bytes(kDb);
  const std::uint64_t block = file.size() - 7 * 384;
  for (std::uint64_t slot = 0; slot < 7; ++slot) {
    for (std::uint64_t word = 2; word < 48; ++word) std::memset(file.data() + block + slot * 384 + word * 8, 0xA5, 8);
  }
  fs.set_file_bytes(kDb, file);
  ASSERT_TRUE(file_format::write_flush_marker(fs, kDb).has_value());
  MemTable<float> loaded = load_ok<float>(fs);
  EXPECT_FALSE(loaded.bq_signatures_stale());
  EXPECT_EQ(loaded.bq_signatures(), table.bq_signatures());
  ASSERT_TRUE(loaded.update_payload(1, J("2")).has_value());
  save_ok(fs, loaded);
  const std::string saved = *fs.file_bytes(kDb);
  for (std::uint64_t slot = 0; slot < 7; ++slot) {
    EXPECT_EQ(saved.substr(saved.size() - (7 - slot) * 384 + 16, 46 * 8), std::string(46 * 8, '\0')) << slot;
  }
}

TEST(LoadTest, SaveEventNamesTheLayout) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  const auto events = file_format_events([&] {
    save_ok(fs, table);
    save_ok(fs, table, true);
  });
  EXPECT_TRUE(contains(events, "持久化完成 (Flush completed): 7 个槽位(含删除), 7 个向量, 7 个 BQ 签名, 模式 (Mode): Mmap"));
  EXPECT_TRUE(contains(events, "持久化完成 (Flush completed): 7 个槽位(含删除), 7 个向量, 7 个 BQ 签名, 模式 (Mode): Rom"));
}

// Crafted main files whose header claims rows about 1,000 times (and more) the bytes the files hold:
// every open is refused or bounded by the files' sizes; nothing of the claimed size is allocated.
TEST(LoadAllocationTest, ClaimedRowsFarBeyondTheFilesAreRefusedOrBounded) {
  const std::string rejected = "向量块声明的元素数量无法安全分配 (Vector block allocation rejected)";
  struct Case {
    const char* name;
    std::uint64_t free_slots;
    std::uint32_t dim;
    std::string vector_file;
    bool marker;                       // a flush marker matching the files
    std::uint64_t claimed_slots = 0;   // patched into the header after writing, when not 0
    std::string error;
  };
  const Case cases[] = {
      // 4,096 free slots take 49 KB; their rows would take 48 MiB, or 1 GiB at the largest dim.
      {"torn pair, no vector rows", 4096, 3072, "x", false, 0, rejected},
      {"torn pair, the largest dimension", 4096, 65536, "x", false, 0, rejected},
      {"torn pair, one slot", 1, 65536, "", false, 0, rejected},
      {"torn pair, half the rows", 4096, 64, std::string(4096 * 64 * 4 / 2, '\0'), false, 0, ""},
      {"matching marker, short vector file", 4096, 3072, "x", true, 0,
       fmt::format("向量文件大小不匹配 (Vec file size mismatch): 文件 1 字节, 预期最少 {} 字节", 4096ull * 3072 * 4)},
      {"slot count beyond the payload section", 4, 3072, "x", false, 4096, "Payload 块溢出 (Payload block overflow)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFs fs;
    make_data_dir(fs);
    FakeNodes nodes;
    const std::vector<std::uint64_t> slots(c.free_slots, 0);
    file_format::MainFileContents contents;
    contents.dim = c.dim;
    contents.next_id = 1;
    contents.slot_ids = slots;
    contents.nodes = &nodes;
    ASSERT_TRUE(file_format::write_main_file(fs, kDb, contents).has_value());
    if (c.claimed_slots != 0) {
      std::string file = *fs.file_bytes(kDb);
      std::memcpy(file.data() + file_format::main_format::kNodeCountAt, &c.claimed_slots, 8);
      fs.set_file_bytes(kDb, file);
    }
    fs.set_file_bytes(vector_path(kDb), c.vector_file);
    if (c.marker) {
      ASSERT_TRUE(file_format::write_flush_marker(fs, kDb).has_value());
    }
    std::optional<Result<MemTable<float>>> loaded;
    (void)file_format_events([&] { loaded = file_format::load<float>(fs, kDb, c.dim, {}); });
    if (c.error.empty()) {
      // Zero rows within a small multiple of the files' sizes: a damaged pair still opens.
      ASSERT_TRUE(loaded->has_value()) << loaded->error().display();
      EXPECT_EQ((*loaded)->vec_pool().slot_count(), c.free_slots);
      continue;
    }
    ASSERT_FALSE(loaded->has_value());
    EXPECT_EQ(loaded->error(), IlvarenError::corrupted_file(c.error + ": " + kDb));
  }
}

// A torn pair whose vector file holds every row is mapped, not copied into memory.
TEST(LoadAllocationTest, ATornRepairMapsTheRowsItCanMap) {
  TornPair torn(/*rewrite=*/true);
  const MemTable<float> loaded = load_ok<float>(torn.fs);
  EXPECT_TRUE(loaded.vec_pool().has_mapping());
  EXPECT_EQ(loaded.vec_pool().base_count(), loaded.slot_ids().size());
  EXPECT_EQ(loaded.vec_pool().delta_length(), 0u);
}

}  // namespace
}  // namespace dazevizer::storage::file_format_test
