/*
 * Checks the byte encoding of a TextIndex and how strictly decoding reads it back. The layout,
 * pinned by a golden file, is a magic and a u32 version, then keywords, then terms with per-node
 * counts, then document lengths, each list headed by a u64 count. Decoding rebuilds the runtime,
 * so a decoded index can be searched at once. Bad input must fail with an Io error whose text
 * names the cause: wrong header, running out of bytes or a key that is not UTF-8.
 */
#include "index/text/sidecar.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "bytes.hpp"
#include "index/text/sidecar_format.hpp"

namespace dazevizer::index {
namespace {

// Views the string's characters as bytes, so "\0" written inside test strings reaches the decoder
// unchanged.
std::vector<std::byte> bytes_of(std::string_view s) {
  const auto b = std::as_bytes(std::span(s.data(), s.size()));
  return {b.begin(), b.end()};
}

// Returns the empty string when decoding succeeds, so a case that wrongly decodes still fails its
// comparison against an error text.
std::string io_text(const Result<TextIndex>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  return r.error().text();
}

// A sidecar with a valid header followed by `fields`: u64 values and raw byte strings.
ByteWriter sidecar_with(std::initializer_list<std::variant<std::uint64_t, std::string_view>> fields) {
  ByteWriter w;
  w.reserve(256);  // also keeps g++ 12 from a false -Wstringop-overflow on the first insert
  w.put_bytes(text_sidecar::kMagic);
  w.put<std::uint32_t>(text_sidecar::kVersion);
  for (const auto& f : fields) {
    // u64 fields go through put and strings through put_bytes with no length in front, so each
    // caller writes the length field itself before a string.
    if (const auto* n = std::get_if<std::uint64_t>(&f)) {
      w.put(*n);
    } else {
      w.put_bytes(std::get<std::string_view>(f));
    }
  }
  return w;
}

// Mixes case in a keyword, lists id 2 twice under "learning" and uses CJK text, so the round trip
// covers duplicates and multi-byte keys.
TextIndex sample_text_index() {
  TextIndex index;
  index.add_keyword(1, "Machine Learning");
  index.add_keyword(2, "learning");
  index.add_keyword(2, "learning");
  index.add_keyword(3, "数据");
  index.add_text(10, "the quick brown fox, the lazy dog");
  index.add_text(11, "数据库 数据 fox");
  index.add_text(12, "dog dog dog");
  return index;
}

TEST(TextSidecarTest, SingleKeywordEncodesToTheGoldenBytes) {
  TextIndex index;
  index.add_keyword(7, "ab");
  // Layout: magic, u32 version 2, keyword count 1, length 2, "ab", id count 1, id 7, term count 0,
  // document count 0, all little-endian: 4+4+8+8+2+8+8+8+8 = 58 bytes.
  const std::string golden = std::string("XIDX") + std::string("\x02\x00\x00\x00", 4) +
                             std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x02\0\0\0\0\0\0\0", 8) + "ab" +
                             std::string("\x01\0\0\0\0\0\0\0", 8) + std::string("\x07\0\0\0\0\0\0\0", 8) +
                             std::string(8, '\0') + std::string(8, '\0');
  ASSERT_EQ(golden.size(), 58u);
  EXPECT_EQ(encode_text_sidecar(index), bytes_of(golden));
}

TEST(TextSidecarTest, RoundTripKeepsTheStoredPartAndRebuildsTheRuntime) {
  const TextIndex original = sample_text_index();
  const auto decoded = decode_text_sidecar(encode_text_sidecar(original));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->keywords(), original.keywords());
  EXPECT_EQ(decoded->postings(), original.postings());
  EXPECT_EQ(decoded->doc_len(), original.doc_len());
  EXPECT_EQ(decoded->doc_count(), 3u);
  // No rebuild_runtime is called here, so the decoder must have built the patterns itself.
  // "machine learning" wins at its start and gives id 1 one match; the second "learning" counts 2
  // for id 2 because id 2 is listed twice.
  EXPECT_EQ(decoded->search_ac("I like MACHINE learning and learning"),
            (ScoreMap{{1, 1.0f}, {2, 2.0f}}));
  EXPECT_FALSE(decoded->search_bm25("dog", 1.2f, 0.75f).empty());
}

TEST(TextSidecarTest, AcceptsTrailingBytesAndLaterDuplicates) {
  using std::uint64_t;
  // Fields in order: keyword count, each keyword as length, bytes, id count and ids; then term
  // count, each term as length, bytes, node count and (node, count) pairs; then document count and
  // (node, length) pairs.
  const ByteWriter w = sidecar_with({
      uint64_t{2},                                       // the keyword "k" twice: the later list wins
      uint64_t{1}, "k", uint64_t{1}, uint64_t{1},        //
      uint64_t{1}, "k", uint64_t{1}, uint64_t{2},        //
      uint64_t{1}, uint64_t{1}, "t", uint64_t{2},        // one term with node 5 listed twice:
      uint64_t{5}, uint64_t{3}, uint64_t{5}, uint64_t{4},  // the later count wins
      uint64_t{1}, uint64_t{5}, uint64_t{4},             // one document
      "trailing garbage",
  });
  const auto decoded = decode_text_sidecar(w.bytes());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->keywords().at("k"), std::vector<std::uint64_t>{2});
  EXPECT_EQ(decoded->postings().at("t").at(5), 4u);
  EXPECT_EQ(decoded->doc_count(), 1u);
}

// The 16-byte body holds no document count, so a valid header would end in kEndOfFile; getting the
// magic or version text instead shows the header is rejected first.
TEST(TextSidecarTest, HeaderFaultsFailWithTheirTexts) {
  const std::string body(16, '\0');
  const std::pair<std::string, std::string_view> cases[] = {
      {"XIDY" + std::string("\x02\0\0\0", 4) + body, text_sidecar::kBadMagic},
      {"XIDX" + std::string("\x01\0\0\0", 4) + body, text_sidecar::kBadVersion},
      {"XIDX" + std::string("\x03\0\0\0", 4) + body, text_sidecar::kBadVersion},
      {"XID", text_sidecar::kEndOfFile},
      {"XIDX\x02", text_sidecar::kEndOfFile},
      {"", text_sidecar::kEndOfFile},
  };
  for (const auto& [file, text] : cases) EXPECT_EQ(io_text(decode_text_sidecar(bytes_of(file))), text) << file;
}

TEST(TextSidecarTest, EveryTruncationFailsCleanly) {
  const auto full = encode_text_sidecar(sample_text_index());
  // Every strict prefix, down to zero bytes, must give kEndOfFile and never another error or a
  // crash.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto r = decode_text_sidecar(std::span(full).first(n));
    ASSERT_EQ(io_text(r), text_sidecar::kEndOfFile) << "prefix of " << n << " bytes";
  }
}

TEST(TextSidecarTest, HugeCountsFailAtTheEndWithoutLargeAllocations) {
  using std::uint64_t;
  // 2^62 entries could never fit in the few bytes that follow, so the decoder has to run out of
  // input instead of reserving space for them.
  const uint64_t huge = uint64_t{1} << 62;
  const ByteWriter files[] = {
      sidecar_with({huge}),                                     // keyword count
      sidecar_with({uint64_t{1}, huge}),                        // keyword length
      sidecar_with({uint64_t{1}, uint64_t{1}, "k", huge}),      // id count
      sidecar_with({uint64_t{0}, huge}),                        // term count
      sidecar_with({uint64_t{0}, uint64_t{1}, uint64_t{1}, "t", huge}),  // node count of a term
      sidecar_with({uint64_t{0}, uint64_t{0}, ~uint64_t{0}}),   // document count
  };
  for (const auto& f : files) EXPECT_EQ(io_text(decode_text_sidecar(f.bytes())), text_sidecar::kEndOfFile);
}

TEST(TextSidecarTest, KeysThatAreNotUtf8AreRejected) {
  using std::uint64_t;
  // The keyword case is keyword count 1, a two-byte key, no ids, then empty terms and documents;
  // the term case has no keywords and one one-byte term with no nodes.
  const ByteWriter keyword = sidecar_with({uint64_t{1}, uint64_t{2}, "\xC3\x28", uint64_t{0}, uint64_t{0}, uint64_t{0}});
  const ByteWriter term = sidecar_with({uint64_t{0}, uint64_t{1}, uint64_t{1}, "\xFF", uint64_t{0}, uint64_t{0}});
  for (const auto* f : {&keyword, &term}) {
    EXPECT_EQ(io_text(decode_text_sidecar(f->bytes())), text_sidecar::kBadUtf8);
  }
}

}  // namespace
}  // namespace dazevizer::index
