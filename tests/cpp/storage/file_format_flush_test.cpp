// Flush and open together: round trips in both layouts, the vector file's appends and rewrites, the
// marker's generations and what the flush does with the companion files.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/file_format/flush_marker.hpp"
#include "storage/file_format/main_format.hpp"
#include "storage/file_format/main_reader.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format_test_support.hpp"
#include "support/signatures.hpp"

namespace dazevizer::storage::file_format_test {
namespace {

using file_format::marker_path;
using file_format::vector_path;

// A missing or unreadable marker counts as generation 0.
std::uint64_t generation(FaultFs& fs) { return file_format::read_marker_generation(fs, marker_path(kDb)).value_or(0); }

template <class T>
class FlushRoundTripTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<f16, float, std::uint64_t>;
// Every typed test here runs once for each element type: f16, float and u64.
TYPED_TEST_SUITE(FlushRoundTripTest, ElementTypes);

TYPED_TEST(FlushRoundTripTest, BothLayoutsKeepEverything) {
  // The single-file layout keeps rows in the main file. The other layout writes a separate vector
  // file plus a marker and loads the pool as a mapping.
  for (const bool single_file : {false, true}) {
    SCOPED_TRACE(single_file ? "single file" : "vector file");
    FaultFs fs;
    make_data_dir(fs);
    MemTable<TypeParam> table = sample_table<TypeParam>(4, 1000);
    save_ok(fs, table, single_file);
    const Image before = image(table);
    // After the flush there is one signature for each slot.
    EXPECT_EQ(before.signatures.size(), before.slot_ids.size());  // refreshed by the flush
    MemTable<TypeParam> loaded = load_ok<TypeParam>(fs);
    EXPECT_EQ(image(loaded), before);
    EXPECT_EQ(loaded.vec_pool().has_mapping(), !single_file);
    EXPECT_EQ(fs.exists(vector_path(kDb)), !single_file);
    EXPECT_EQ(fs.exists(marker_path(kDb)), !single_file);
    // Loaded nodes carry the payload signatures their stored texts give: those the table had.
    for (std::uint64_t slot = 0; slot < loaded.slot_ids().size(); ++slot) {
      // Free slots have id 0 and must load with tag 0. Every other slot keeps the tag the table
      // had.
      EXPECT_EQ(loaded.slot_tags()[slot], loaded.slot_ids()[slot] == 0 ? 0 : table.slot_tags()[slot]);
    }
    // The loaded table flushes and loads again to the same image.
    save_ok(fs, loaded, single_file);
    EXPECT_EQ(image(load_ok<TypeParam>(fs)), before);
  }
}

TEST(FlushTest, EmptyTableWritesA66ByteFileAndNoVectorFile) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table(8);
  save_ok(fs, table);
  // With no rows, the main file is 66 bytes. No vector file is written, yet the marker still is.
  EXPECT_EQ(fs.file_bytes(kDb)->size(), 66u);
  EXPECT_FALSE(fs.exists(vector_path(kDb)));
  const std::string bytes = fs.file_bytes(marker_path(kDb)).value();
  const auto marker = file_format::decode_flush_marker(std::as_bytes(std::span(bytes.data(), bytes.size())));
  EXPECT_EQ(marker.value(), (file_format::FlushMarker{1, 66, 0}));
  MemTable<float> loaded = load_ok<float>(fs);
  EXPECT_EQ(loaded.dim(), 8u);
  EXPECT_EQ(loaded.payloads().size(), 0u);
}

TEST(FlushTest, MissingMainFileGivesAnEmptyTableOfTheGivenDimension) {
  FaultFs fs;
  // Nothing is on disk, so the dimension comes from the open argument, 99 in load_ok, and ids
  // start at 1.
  MemTable<float> table = load_ok<float>(fs);
  EXPECT_EQ(table.dim(), 99u);
  EXPECT_EQ(table.next_id(), 1u);
}

TEST(FlushTest, HeaderDimensionWinsOverTheOpenArgument) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>(3);
  save_ok(fs, table);
  // Once a header exists, its dimension 3 replaces the 99 that load_ok asks for.
  EXPECT_EQ(load_ok<float>(fs).dim(), 3u);  // load_ok asks for 99
}

TEST(FlushTest, InsertsAppendAndRaiseTheGenerationUpdatesRewrite) {
  FaultFs inner;
  // RecordingFs notes each open with its mode, so the test can tell a whole-file rewrite (".tmp"
  // created exclusively) from an in-place append (ReadWrite).
  RecordingFs fs(inner);
  make_data_dir(inner);
  const std::string vec = vector_path(kDb);
  const std::string vec_tmp = vec + ".tmp";
  MemTable<float> table(4);
  memtable_test::insert_nodes(table, 1, 3);
  save_ok(fs, table);
  EXPECT_TRUE(fs.opened(vec_tmp, fs::OpenMode::CreateExclusive));  // the first flush writes the whole file
  EXPECT_EQ(generation(inner), 1u);
  // 3 rows of 4 floats is 48 bytes. After two more inserts it is 80 bytes, with the first 48
  // unchanged.
  EXPECT_EQ(inner.file_bytes(vec)->size(), 3 * 4 * sizeof(float));

  const std::string first_rows = *inner.file_bytes(vec);
  memtable_test::insert_nodes(table, 10, 2);
  fs.opens.clear();
  save_ok(fs, table);
  EXPECT_FALSE(fs.opened(vec_tmp, fs::OpenMode::CreateExclusive));
  EXPECT_TRUE(fs.opened(vec, fs::OpenMode::ReadWrite));
  EXPECT_EQ(generation(inner), 2u);
  EXPECT_EQ(inner.file_bytes(vec)->size(), 5 * 4 * sizeof(float));
  EXPECT_EQ(inner.file_bytes(vec)->substr(0, first_rows.size()), first_rows);  // old rows untouched

  fs.opens.clear();
  // Even with nothing to append, the main file is replaced through its ".tmp" and the generation
  // still rises.
  save_ok(fs, table);  // nothing changed: no vector write, main file and marker still replaced
  EXPECT_FALSE(fs.opened(vec_tmp, fs::OpenMode::CreateExclusive));
  EXPECT_FALSE(fs.opened(vec, fs::OpenMode::ReadWrite));
  EXPECT_TRUE(fs.opened(kDb + ".tmp", fs::OpenMode::CreateExclusive));
  EXPECT_EQ(generation(inner), 3u);

  // Changing a row that is already in the vector file cannot be an append, so the next flush
  // rewrites the whole vector file through its temporary.
  ASSERT_TRUE(table.update_vector(1, row<float>(77, 4)).has_value());  // a mapped row changes
  fs.opens.clear();
  save_ok(fs, table);
  EXPECT_TRUE(fs.opened(vec_tmp, fs::OpenMode::CreateExclusive));
  EXPECT_EQ(generation(inner), 4u);
  EXPECT_EQ(state(load_ok<float>(inner)), state(table));
}

// Signs that change from element to element and from node to node; u64 rows hold zeros for the
// negative elements.
template <class T>
std::vector<T> mixed_row(std::uint64_t seed, std::uint64_t dim) {
  std::vector<T> out;
  for (std::uint64_t j = 0; j < dim; ++j) {
    // Mixes seed and index with two odd constants and takes bit 61 as the sign, so signs vary both
    // along a row and between rows.
    const bool positive = ((seed * 0x9E3779B97F4A7C15u + j * 0xBF58476D1CE4E5B9u) >> 61) & 1;
    // Magnitudes cycle through 1 to 7, so no element is zero before the sign is applied.
    const double magnitude = static_cast<double>(j % 7 + 1);
    out.push_back(testing::element<T>(positive ? magnitude : std::is_same_v<T, std::uint64_t> ? 0.0 : -magnitude));
  }
  return out;
}

// The table keeps the words its dimension needs; the file holds 48 a slot, as signing every word
// of the row gives them, and a load keeps the same words again.
TYPED_TEST(FlushRoundTripTest, SignaturesKeepTheDimensionsWordsAndTheFileAllOfThem) {
  using T = TypeParam;
  // The dimensions sit around 64-element word boundaries and around 3072 = 48 x 64. The words kept
  // per slot are min(48, ceil(dim / 64)): 65 gives 2, and 3100 would give 49 but keeps 48.
  for (const std::uint64_t dim : {1, 63, 64, 65, 127, 3071, 3072, 3100}) {
    SCOPED_TRACE(dim);
    FaultFs fs;
    make_data_dir(fs);
    MemTable<T> table(dim);
    for (std::uint64_t id = 1; id <= 5; ++id) {
      ASSERT_TRUE(table.insert_with_id(id, mixed_row<T>(id, dim), testing::J("{}")).has_value());
    }
    // Deleting id 3 frees its slot, which has no row and must store 48 zero words.
    ASSERT_TRUE(table.delete_node(3).has_value());  // a free slot: zero words
    save_ok(fs, table);
    EXPECT_EQ(table.bq_signatures().words_per_slot(), std::min<std::uint64_t>(48, (dim + 63) / 64));
    EXPECT_EQ(table.bq_signatures(), testing::signed_afresh(table));

    const std::string file = *fs.file_bytes(kDb);
    const auto bytes = std::as_bytes(std::span(file.data(), file.size()));
    const auto header = file_format::read_main_header(bytes);
    ASSERT_TRUE(header.has_value());
    const auto block = file_format::bq_signature_bytes(bytes, *header);
    // The file always stores the full 48-word signature for each of the 5 slots, whatever the
    // dimension.
    ASSERT_EQ(block.size(), 5 * file_format::main_format::kSignatureBytes);
    for (std::uint64_t slot = 0; slot < 5; ++slot) {
      const auto row = table.vec_pool().get(slot);
      // Copied into words with memcpy so the block's bytes need no alignment.
      std::vector<std::uint64_t> stored(file_format::main_format::kSignatureWords);
      std::memcpy(stored.data(), block.data() + slot * file_format::main_format::kSignatureBytes,
                  file_format::main_format::kSignatureBytes);
      EXPECT_EQ(stored, row ? testing::signature_of(*row) : std::vector<std::uint64_t>(48)) << "slot " << slot;
    }

    MemTable<T> loaded = load_ok<T>(fs);
    // Signatures read from the file are not marked stale, and they equal the table's trimmed
    // words.
    EXPECT_FALSE(loaded.bq_signatures_stale());
    EXPECT_EQ(loaded.bq_signatures(), table.bq_signatures());
    // A row added after loading must be signed by the next flush like any other.
    ASSERT_TRUE(loaded.insert_with_id(9, mixed_row<T>(9, dim), testing::J("{}")).has_value());
    save_ok(fs, loaded);
    EXPECT_EQ(loaded.bq_signatures(), testing::signed_afresh(loaded));
  }
}

TEST(FlushTest, SignaturesAreRefreshedForAppendedAndChangedRows) {
  FaultFs fs;
  make_data_dir(fs);
  // 70 elements need 2 signature words, so this checks more than the first word.
  MemTable<float> table(70);  // more than one signature word
  memtable_test::insert_nodes(table, 1, 3);
  save_ok(fs, table);
  memtable_test::insert_nodes(table, 10, 2);  // appended rows only
  save_ok(fs, table);
  BqSignatures flushed = table.bq_signatures();
  EXPECT_EQ(flushed, testing::signed_afresh(table));
  // An all-negative row has no positive elements, and the check below expects its signature to be
  // two zero words.
  ASSERT_TRUE(table.update_vector(2, std::vector<float>(70, -1.0f)).has_value());
  save_ok(fs, table);
  flushed = table.bq_signatures();
  // Slot 1 holds id 2, the second node inserted.
  EXPECT_EQ(testing::words_of(flushed[1]), std::vector<std::uint64_t>(2));
  EXPECT_EQ(flushed, testing::signed_afresh(table));
  EXPECT_EQ(load_ok<float>(fs).bq_signatures(), flushed);
}

TEST(FlushTest, SingleFileFlushDropsVectorFileAndMarkerAndRestartsTheCount) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  save_ok(fs, table);
  save_ok(fs, table);
  EXPECT_EQ(generation(fs), 2u);
  // The single-file flush removes the vector file and the marker and drops the mapping. The next
  // vector-layout flush then starts again at generation 1.
  save_ok(fs, table, /*single_file=*/true);
  EXPECT_FALSE(fs.exists(vector_path(kDb)));
  EXPECT_FALSE(fs.exists(marker_path(kDb)));
  EXPECT_FALSE(table.vec_pool().has_mapping());
  EXPECT_EQ(state(load_ok<float>(fs)), state(table));
  save_ok(fs, table);
  EXPECT_EQ(generation(fs), 1u);
  EXPECT_EQ(state(load_ok<float>(fs)), state(table));
}

TEST(FlushTest, DeletingEveryNodeKeepsTheSlotsAndZeroRows) {
  for (const bool single_file : {false, true}) {
    FaultFs fs;
    make_data_dir(fs);
    MemTable<float> table(2);
    memtable_test::insert_nodes(table, 1, 2);
    save_ok(fs, table, single_file);
    ASSERT_TRUE(table.delete_node(1).has_value());
    ASSERT_TRUE(table.delete_node(2).has_value());
    save_ok(fs, table, single_file);
    MemTable<float> loaded = load_ok<float>(fs);
    // Deleted nodes leave their slots behind with id 0, both on the free list in order, and rows
    // of 2 zero floats, which is 8 bytes.
    EXPECT_EQ(loaded.slot_ids(), (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(loaded.free_slots(), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(row_bytes(loaded, 1), std::string(8, '\0'));
  }
}

TEST(FlushTest, LogIsForcedBeforeTheVectorFileAndItsFailureStopsTheFlush) {
  FaultFs inner;
  RecordingFs fs(inner);
  make_data_dir(inner);
  MemTable<float> table = sample_table<float>();
  bool forced = false;
  file_format::SavedMainFile saved_main;
  // save calls the log-forcing callback before it opens any file, and uses the placements the
  // callback returns.
  auto saved = file_format::save(fs, table, kDb, false, [&]() -> Result<file_format::Placements> {
    forced = true;
    EXPECT_TRUE(fs.opens.empty()) << "a file was opened before the log was forced: " << fs.opens.front();
    return file_format::Placements{};
  }, saved_main);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(forced);

  memtable_test::insert_nodes(table, 50, 1);
  fs.opens.clear();
  // When forcing the log fails, save returns that error unchanged and opens no file at all.
  saved = file_format::save(fs, table, kDb, false, [] { return Result<file_format::Placements>(fail(IlvarenError::io("log sync"))); },
                            saved_main);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "log sync");
  EXPECT_TRUE(fs.opens.empty());
}

TEST(FlushTest, ForeignVectorFileNextToASingleFileMainIsIgnored) {
  FaultFs fs;
  make_data_dir(fs);
  MemTable<float> table = sample_table<float>();
  save_ok(fs, table, /*single_file=*/true);
  // A stray vector file next to a single-file main file is not read, so loading still gives the
  // saved state.
  fs.set_file_bytes(vector_path(kDb), "left over");
  EXPECT_EQ(state(load_ok<float>(fs)), state(table));
}

}  // namespace
}  // namespace dazevizer::storage::file_format_test
