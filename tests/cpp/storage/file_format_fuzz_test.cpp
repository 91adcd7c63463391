// Seeded mutation fuzzing of the main-file reader: flipped bytes, overwritten header fields and
// truncations of valid files must end in a result or CorruptedFile, never a crash, an out-of-bounds
// read (the sanitizer build checks) or a huge allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "node.hpp"
#include "storage/file_format/main_reader.hpp"
#include "storage/file_format/main_writer.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format_test_support.hpp"
#include "storage/fs/fault.hpp"

namespace dazevizer::storage::file_format {
namespace {

using file_format_test::FakeNodes;

// Valid files in both layouts, with free slots, edges and signatures.
std::vector<std::string> seed_files() {
  FakeNodes nodes;
  nodes.payloads = {{3, R"({"k":[1,2]})"}, {4, "\"x\""}, {8, "null"}};
  nodes.edges[3] = {{"a", 4, 1.0f}, {"bb", 8, 0.25f}};
  nodes.edges[8] = {{"", 3, -1.0f}};
  const std::vector<std::uint64_t> slots = {3, 0, 4, 8, 0};
  const std::vector<float> vectors(slots.size() * 3, 0.5f);
  std::vector<std::uint64_t> signatures(2 * main_format::kSignatureWords);
  signatures[48 + 3] = 7;
  std::vector<std::string> files;
  for (const bool inline_vectors : {false, true}) {
    MainFileContents c;
    c.dim = 3;
    c.next_id = 9;
    c.slot_ids = slots;
    c.nodes = &nodes;
    if (inline_vectors) c.inline_vectors = std::as_bytes(std::span(vectors));
    c.signatures = signatures;
    fs::FaultFs fs;
    EXPECT_TRUE(write_main_file(fs, "db", c).has_value());
    files.push_back(fs.file_bytes("db").value());
  }
  std::string v3 = files[0];
  v3[4] = 3;
  files.push_back(v3);
  return files;
}

// Reads every part the loaders read, the way they read it; returns whether the file was accepted.
bool read_all(const std::string& file) {
  const auto bytes = std::as_bytes(std::span(file.data(), file.size()));
  auto header = read_main_header(bytes);
  if (!header) {
    EXPECT_EQ(header.error().kind(), ErrorKind::CorruptedFile);
    return false;
  }
  std::uint64_t limit = header->edge_offset;
  if (header->vector_offset != 0) {
    auto vectors = inline_vector_bytes(bytes, *header, 4);
    if (!vectors) return false;
    // Touch every byte so that the sanitizer sees an out-of-range section.
    volatile std::uint8_t sum = 0;
    for (std::byte b : *vectors) sum = sum + static_cast<std::uint8_t>(b);
    limit = header->vector_offset;
  }
  std::uint64_t visited = 0;
  auto r = read_payload_records(bytes, header->node_count, header->payload_offset, limit,
                                [&](const PayloadRecord& p) -> Result<void> {
                                  ++visited;
                                  volatile char c = p.raw.empty() ? 0 : p.raw.back();
                                  (void)c;
                                  return {};
                                });
  if (!r) {
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
    return false;
  }
  EXPECT_EQ(visited, header->node_count);
  r = read_edge_records(bytes, header->edge_offset, header->edge_end, [](const EdgeRecord& e) -> Result<void> {
    volatile char c = e.label.empty() ? 0 : e.label.back();
    (void)c;
    return {};
  });
  if (!r) {
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptedFile);
    return false;
  }
  const auto sigs = bq_signature_bytes(bytes, *header);
  volatile std::uint8_t last = sigs.empty() ? 0 : static_cast<std::uint8_t>(sigs.back());
  (void)last;
  return true;
}

std::string mutate(const std::string& seed, std::mt19937_64& rng) {
  std::string file = seed;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  switch (pick(4)) {
    case 0: {  // a few random bit flips anywhere
      const std::size_t flips = 1 + pick(4);
      for (std::size_t i = 0; i < flips && !file.empty(); ++i) file[pick(file.size())] ^= static_cast<char>(1 << pick(8));
      break;
    }
    case 1: {  // a header field replaced by a small, boundary or random value
      const std::size_t fields[] = {4, 6, 18, 26, 34, 42, 50};
      const std::size_t at = fields[pick(7)];
      const std::uint64_t values[] = {0, 1, 57, 58, file.size() - 1, file.size(), file.size() + 1, ~0ull, rng()};
      const std::uint64_t v = values[pick(9)];
      std::memcpy(file.data() + at, &v, at == 4 ? 2 : at == 6 ? 4 : 8);
      break;
    }
    case 2:  // truncation
      file.resize(pick(file.size() + 1));
      break;
    default: {  // a run of random bytes inside the sections
      const std::size_t at = 58 + pick(file.size() - 58);
      const std::size_t n = 1 + pick(16);
      for (std::size_t i = at; i < file.size() && i < at + n; ++i) file[i] = static_cast<char>(rng());
      break;
    }
  }
  return file;
}

TEST(MainFileFuzzTest, MutatedFilesNeverCrashTheReader) {
  const std::vector<std::string> seeds = seed_files();
  for (const std::string& seed : seeds) ASSERT_TRUE(read_all(seed));
  std::mt19937_64 rng(20261214);
  std::size_t accepted = 0;
  constexpr int kRounds = 30000;
  for (int i = 0; i < kRounds; ++i) {
    const std::string file = mutate(seeds[i % seeds.size()], rng);
    if (read_all(file)) ++accepted;
  }
  // Both outcomes occur, or the mutations are not reaching the interesting paths.
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, static_cast<std::size_t>(kRounds));
}

// The whole open over mutated main files, next to the vector file and marker of the original: flips
// keep the size (the marker matches, the vector file is mapped), truncations make a torn pair.
TEST(MainFileFuzzTest, MutatedFilesNeverCrashTheOpen) {
  using namespace file_format_test;
  for (const bool single_file : {false, true}) {
    FaultFs fs;
    make_data_dir(fs);
    MemTable<float> table = sample_table<float>();
    save_ok(fs, table, single_file);
    const std::string seed = fs.file_bytes(kDb).value();
    // A header changed to claim the vector-file layout, beside no vector file, names the one it lacks.
    const std::string lacks_vector_file =
        "无法读取文件 (Cannot read the file): " + vector_path(kDb) + ": No such file or directory (os error 2)";
    std::mt19937_64 rng(single_file ? 7 : 8);
    std::size_t loaded = 0;
    constexpr int kRounds = 10000;
    for (int i = 0; i < kRounds; ++i) {
      fs.set_file_bytes(kDb, mutate(seed, rng));
      auto result = load<float>(fs, kDb, 4, {});
      if (result) {
        ++loaded;
        // A loaded table is whole enough to be read slot by slot.
        for (std::uint64_t slot = 0; slot < result->slot_ids().size(); ++slot) (void)row_bytes(*result, slot);
      } else if (result.error().text() != lacks_vector_file) {
        EXPECT_NE(result.error().kind(), ErrorKind::Io) << result.error().display();
      }
    }
    EXPECT_GT(loaded, 0u);
    EXPECT_LT(loaded, static_cast<std::size_t>(kRounds));
  }
}

}  // namespace
}  // namespace dazevizer::storage::file_format
