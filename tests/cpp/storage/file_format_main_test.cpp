// The main data file on its own: the writer's bytes, reading them back, and every damage the reader
// must turn into CorruptedFile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "node.hpp"
#include "storage/file_format/main_reader.hpp"
#include "storage/file_format/main_writer.hpp"
#include "storage/file_format_test_support.hpp"
#include "storage/fs/fault.hpp"

namespace dazevizer::storage::file_format {
namespace {

using fs::FaultFs;
namespace mf = main_format;

using file_format_test::kDb;

using file_format_test::FakeNodes;

// Everything the reader gives back, for comparisons.
struct Decoded {
  // The header exactly as read_main_header returned it, so tests can check offsets and counts next
  // to the decoded sections.
  MainHeader header;
  // A free slot shows up as id 0 with an empty text.
  std::vector<std::pair<std::uint64_t, std::string>> records;  // (id, raw) per slot
  // Each entry is (source, target, label, weight), kept in the order read_edge_records delivers
  // them.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string, float>> edges;
  // Raw bytes of the inline vector section; empty in the vector-file layout, where vector_offset
  // is 0.
  std::string vectors;
  // The signature block's bytes after its 8-byte count, 384 per signature; empty when the count is
  // 0 or the version has no block.
  std::string signatures;
};

// The span borrows the string, so the string must outlive every use of the span.
std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads each section in file order: header, optional inline vectors, payload records, edge
// records, signatures. The first failure is returned unchanged, so tests see the reader's own
// error. width is the byte size of one vector element, 4 for float.
Result<Decoded> decode(const std::string& file, std::size_t width = 4) {
  Decoded d;
  auto header = read_main_header(bytes_of(file));
  if (!header) return fail(header.error());
  d.header = *header;
  // The payload records must end where the next section begins: at the inline vectors when there
  // are any, otherwise at the edge section.
  const std::uint64_t limit = header->vector_offset != 0 ? header->vector_offset : header->edge_offset;
  if (header->vector_offset != 0) {
    auto vectors = inline_vector_bytes(bytes_of(file), *header, width);
    if (!vectors) return fail(vectors.error());
    d.vectors.assign(reinterpret_cast<const char*>(vectors->data()), vectors->size());
  }
  auto r = read_payload_records(bytes_of(file), header->node_count, header->payload_offset, limit,
                                [&](const PayloadRecord& p) -> Result<void> {
                                  // The reader numbers records by slot. Checking against the count
                                  // so far shows that no slot, free ones included, is skipped or
                                  // reordered.
                                  EXPECT_EQ(p.slot, d.records.size());
                                  d.records.emplace_back(p.id, std::string(p.raw));
                                  return {};
                                });
  if (!r) return fail(r.error());
  // edge_end, not the file size, bounds the edges; which header field supplies it depends on the
  // version, as VersionsDecideWhereTheEdgeSectionEnds shows.
  r = read_edge_records(bytes_of(file), header->edge_offset, header->edge_end, [&](const EdgeRecord& e) -> Result<void> {
    d.edges.emplace_back(e.source, e.target, std::string(e.label), e.weight);
    return {};
  });
  if (!r) return fail(r.error());
  // bq_signature_bytes returns no error, so a damaged BQ block has to be refused by one of the
  // earlier reads.
  const auto sigs = bq_signature_bytes(bytes_of(file), *header);
  d.signatures.assign(reinterpret_cast<const char*>(sigs.data()), sigs.size());
  return d;
}

// Writes contents as kDb and returns the bytes that ended up stored; the summary's file_size must
// match their length.
std::string write(FaultFs& fs, const MainFileContents& contents) {
  auto summary = write_main_file(fs, kDb, contents);
  EXPECT_TRUE(summary.has_value()) << summary.error().display();
  const std::string bytes = fs.file_bytes(kDb).value_or("");
  EXPECT_EQ(summary->file_size, bytes.size());
  return bytes;
}

// Returns the error text of a file expected to be damaged, for the tables below to compare whole.
// A file that decodes gives "<loaded>", so an unexpected acceptance shows as a text mismatch.
std::string corrupt_text(const std::string& file) {
  auto d = decode(file);
  if (d) return "<loaded>";
  // Any error kind other than CorruptedFile fails here, even when its text matches.
  EXPECT_EQ(d.error().kind(), ErrorKind::CorruptedFile) << d.error().display();
  return d.error().text();
}

// A table of three slots (a live node, a free slot, a live node with edges) and two signatures.
struct Sample {
  FakeNodes nodes;
  // Slot 1 is free (id 0); slots 0 and 2 hold ids 5 and 9.
  std::vector<std::uint64_t> slots = {5, 0, 9};
  // One row of dim 2 per slot, with the free slot's row zero: 24 bytes in all.
  std::vector<float> vectors = {1, 2, 0, 0, 3, 4};
  // Two signatures for three slots: the writer stores as many as it is given, as the round trip
  // checks.
  std::vector<std::uint64_t> signatures = std::vector<std::uint64_t>(2 * main_format::kSignatureWords);
  Sample() {
    nodes.payloads[5] = R"({"a":1})";
    nodes.payloads[9] = "null";
    // These edges cover a self-loop with an empty label and a negative weight, and a label of two
    // three-byte UTF-8 characters (6 bytes).
    nodes.edges[9] = {{"knows", 5, 0.5f}, {"", 9, -2.0f}, {"标签", 5, 1e30f}};
    nodes.edges[5] = {{"back", 9, 1.0f}};
    // The first word of the first signature and the last word of the second are set, so a shifted
    // or lost word shows at either end.
    signatures[0] = 0x0123456789ABCDEF;
    signatures[48 + 47] = 42;
  }
  // The returned contents point into this Sample's nodes and vectors, so the Sample must outlive
  // them. Passing true selects the single-file layout.
  MainFileContents contents(bool inline_vectors) const {
    MainFileContents c;
    c.dim = 2;
    c.next_id = 10;
    c.slot_ids = slots;
    c.nodes = &nodes;
    if (inline_vectors) c.inline_vectors = std::as_bytes(std::span(vectors));
    c.signatures = signatures;
    return c;
  }
};

TEST(MainFileTest, EmptyTableIs66BytesInBothLayouts) {
  FaultFs fs;
  ASSERT_TRUE(fs.mkdir("data").has_value());
  FakeNodes nodes;
  MainFileContents c;
  c.dim = 3;
  c.next_id = 1;
  c.nodes = &nodes;
  std::string file = write(fs, c);
  ByteWriter expected;
  expected.put_bytes("IVDB");
  expected.put(std::uint16_t{5});
  expected.put(std::uint32_t{3});
  // Seven u64 words follow the 10 bytes of magic, version 5 and dim 3. The last of them lies past
  // the 58-byte header and is the BQ count 0, so the file is 4 + 2 + 4 + 7 × 8 = 66 bytes.
  for (std::uint64_t v : {1, 0, 58, 0, 58, 58, 0}) expected.put(v);
  EXPECT_EQ(file, std::string(reinterpret_cast<const char*>(expected.bytes().data()), expected.size()));
  EXPECT_EQ(file.size(), 66u);

  // Assigning an empty span still selects the single-file layout: the size stays 66, but
  // vector_offset becomes 58 instead of 0.
  c.inline_vectors = std::span<const std::byte>();
  file = write(fs, c);
  EXPECT_EQ(file.size(), 66u);
  EXPECT_EQ(decode(file).value().header.vector_offset, 58u);
}

TEST(MainFileTest, OneNodeAndOneFreeSlotGiveTheDocumentedOffsets) {
  FaultFs fs;
  ASSERT_TRUE(fs.mkdir("data").has_value());
  FakeNodes nodes;
  nodes.payloads[1] = "null";
  const std::vector<std::uint64_t> slots = {1, 0};
  MainFileContents c;
  c.dim = 4;
  c.next_id = 2;
  c.slot_ids = slots;
  c.nodes = &nodes;
  const std::string file = write(fs, c);
  // The live record is a 12-byte head (u64 id, u32 length) plus "null", 16 bytes; the free slot is
  // a bare 12-byte zero head.
  const Decoded d = decode(file).value();
  EXPECT_EQ(d.header.edge_offset, 86u);  // 58 + 16 + 12
  // With no edges, the BQ block starts where the edge section does.
  EXPECT_EQ(d.header.bq_offset, 86u);
  // 86 plus the 8-byte BQ count of 0.
  EXPECT_EQ(file.size(), 94u);
  EXPECT_EQ(file.substr(74, 12), std::string(12, '\0'));  // the free slot
  EXPECT_EQ(d.records, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "null"}, {0, ""}}));
}

TEST(MainFileTest, RoundTripInBothLayouts) {
  for (const bool inline_vectors : {false, true}) {
    SCOPED_TRACE(inline_vectors ? "single file" : "vector file");
    FaultFs fs;
    ASSERT_TRUE(fs.mkdir("data").has_value());
    const Sample s;
    const std::string file = write(fs, s.contents(inline_vectors));
    const Decoded d = decode(file).value();
    EXPECT_EQ(d.header.version, 5);
    EXPECT_EQ(d.header.dim, 2u);
    EXPECT_EQ(d.header.next_id, 10u);
    EXPECT_EQ(d.header.node_count, 3u);
    // The inline rows follow the payload section: 58, plus 19 ({"a":1} is 7 bytes with a 12-byte
    // head), plus 12 for the free slot, plus 16 for "null".
    EXPECT_EQ(d.header.vector_offset, inline_vectors ? 58u + 19 + 12 + 16 : 0u);
    EXPECT_EQ(d.records, (std::vector<std::pair<std::uint64_t, std::string>>{{5, R"({"a":1})"}, {0, ""}, {9, "null"}}));
    // Grouped by source in slot order, each in list order; an empty label is 22 bytes.
    using E = std::tuple<std::uint64_t, std::uint64_t, std::string, float>;
    EXPECT_EQ(d.edges, (std::vector<E>{{5, 9, "back", 1.0f}, {9, 5, "knows", 0.5f}, {9, 9, "", -2.0f},
                                       {9, 5, "标签", 1e30f}}));
    // Each edge record is 22 fixed bytes (8 source, 8 target, 2 label length, 4 weight) plus its
    // label: 4 for "back", 5 for "knows", 0 for the empty label and 6 for the two-character one.
    EXPECT_EQ(d.header.bq_offset - d.header.edge_offset, 4 * 22u + 4 + 5 + 0 + 6);
    // 3 slots × dim 2 × 4-byte floats = 24 bytes, the free slot's zero row included.
    EXPECT_EQ(d.vectors, inline_vectors ? std::string(reinterpret_cast<const char*>(s.vectors.data()), 24) : "");
    EXPECT_EQ(d.signatures, std::string(reinterpret_cast<const char*>(s.signatures.data()), 2 * 384));
    // The file ends with the 8-byte count and 2 signatures of 48 words × 8 = 384 bytes each;
    // nothing follows them.
    EXPECT_EQ(file.size(), d.header.bq_offset + 8 + 2 * 384);
  }
}

// Narrower signatures are stored as the full ones with zero words after them, over more than one
// batch of the writer.
TEST(MainFileTest, NarrowSignaturesArePaddedToFortyEightWords) {
  for (const std::size_t words : {1, 2, 47}) {
    SCOPED_TRACE(words);
    FaultFs fs;
    ASSERT_TRUE(fs.mkdir("data").has_value());
    const Sample s;
    std::vector<std::uint64_t> narrow(2500 * words);
    // The multiplier is odd, so every word gets a distinct value and a word copied to the wrong
    // place is visible.
    for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = i * 0x9E3779B97F4A7C15u + 1;
    MainFileContents c = s.contents(false);
    c.signatures = narrow;
    // signature_words is the width of each given signature; the file always holds kSignatureWords
    // per signature.
    c.signature_words = words;
    // The expected block puts each slot's words at the start of its 48-word stride and leaves the
    // rest zero.
    std::vector<std::uint64_t> padded(2500 * mf::kSignatureWords);
    for (std::size_t slot = 0; slot < 2500; ++slot) {
      std::copy_n(narrow.begin() + slot * words, words, padded.begin() + slot * mf::kSignatureWords);
    }
    auto summary = write_main_file(fs, kDb, c);
    ASSERT_TRUE(summary.has_value());
    // The count follows the signature list, 2500, not the Sample's three slots.
    EXPECT_EQ(summary->signature_count, 2500u);
    EXPECT_EQ(decode(*fs.file_bytes(kDb)).value().signatures,
              std::string(reinterpret_cast<const char*>(padded.data()), padded.size() * 8));
  }
}

TEST(MainFileTest, LiveIdWithoutPayloadIsWrittenAsFreeSlot) {
  FaultFs fs;
  ASSERT_TRUE(fs.mkdir("data").has_value());
  Sample s;
  s.nodes.payloads.erase(5);  // its edges go with it
  const Decoded d = decode(write(fs, s.contents(false))).value();
  // The live id 5 without a payload is stored as a free slot: id 0 and an empty text.
  EXPECT_EQ(d.records[0], (std::pair<std::uint64_t, std::string>{0, ""}));
  // Only 9's three edges remain. The two that point at 5 are kept, while 5's own edge is dropped.
  EXPECT_EQ(d.edges.size(), 3u);
}

TEST(MainFileTest, RefusesLengthsItCannotStoreBeforeTouchingAnyFile) {
  FaultFs fs;
  ASSERT_TRUE(fs.mkdir("data").has_value());
  fs.set_file_bytes(kDb, "old");
  Sample s;
  // 65536 bytes is one more than the u16 label length field can hold.
  s.nodes.edges[9][1].label = std::string(65536, 'x');
  auto r = write_main_file(fs, kDb, s.contents(false));
  ASSERT_FALSE(r.has_value());
  // The error is Serialization, not Io: the refusal comes before any file operation.
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  EXPECT_EQ(r.error().text(), "边标签过长，无法写入 (Edge label too long to store): 65536 字节，上限 65535");
  EXPECT_EQ(fs.file_bytes(kDb), "old");
  // No temporary file exists either, so the label length is checked before kDb + ".tmp" is
  // created.
  EXPECT_FALSE(fs.exists(kDb + ".tmp"));

  s.nodes.edges[9][1].label = std::string(65535, 'x');  // the longest that fits
  const Decoded d = decode(write(fs, s.contents(false))).value();
  // edges[2] is the changed label, because 5's single edge comes first, then 9's edges in list
  // order.
  EXPECT_EQ(std::get<2>(d.edges[2]).size(), 65535u);
}

TEST(MainFileTest, EveryFailedCallLeavesTheOldFile) {
  const Sample s;
  FaultFs probe;
  ASSERT_TRUE(probe.mkdir("data").has_value());
  // The probe counts the file-system calls that one successful single-file write makes, so the
  // loop below can fail each of them in turn.
  const std::uint64_t before = probe.call_count();
  write(probe, s.contents(true));
  const std::uint64_t calls = probe.call_count() - before;
  for (std::uint64_t k = 1; k <= calls; ++k) {
    FaultFs fs;
    ASSERT_TRUE(fs.mkdir("data").has_value());
    fs.set_file_bytes(kDb, "old");
    fs.fail_call(k, /*torn_prefix=*/3);
    auto r = write_main_file(fs, kDb, s.contents(true));
    if (r) continue;  // a failed close of the destructor after success is not reported
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    const std::string now = fs.file_bytes(kDb).value();
    // Either the rename happened (then the whole new file is there) or the old file is untouched.
    EXPECT_TRUE(now == "old" || decode(now).has_value()) << "call " << k;
  }
}

TEST(MainFileTest, PowerCutLeavesOldOrNewFile) {
  const Sample s;
  FaultFs probe;
  ASSERT_TRUE(probe.mkdir("data").has_value());
  probe.set_file_bytes(kDb, "old");
  const std::uint64_t before = probe.call_count();
  const std::string fresh = write(probe, s.contents(false));
  const std::uint64_t calls = probe.call_count() - before;
  // k runs one past the last call, so one round cuts the power only after the whole write has
  // finished.
  for (std::uint64_t k = 1; k <= calls + 1; ++k) {
    FaultFs fs;
    ASSERT_TRUE(fs.mkdir("data").has_value());
    fs.set_file_bytes(kDb, "old");
    fs.power_cut_at_call(k);
    (void)write_main_file(fs, kDb, s.contents(false));
    fs.reboot();
    const std::string now = fs.file_bytes(kDb).value_or("<none>");
    EXPECT_TRUE(now == "old" || now == fresh) << "cut at call " << k << ": " << now.size() << " bytes";
  }
}

// --- Reading damaged files ---

std::string header_file(const MainHeader& h, std::size_t total_size) {
  // Pads the encoded header with zero bytes up to total_size; a total_size below the header's
  // length keeps the whole header. The header need not be consistent, which lets tests build
  // damaged files.
  const auto bytes = encode_main_header(h);
  std::string file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  file.resize(std::max(total_size, file.size()), '\0');
  return file;
}

// A version 5 header of dim 2 with no nodes, where the payload and edge sections are both empty at
// 58, the first byte past the header.
MainHeader empty_header() {
  MainHeader h;
  h.version = 5;
  h.dim = 2;
  h.next_id = 1;
  h.payload_offset = 58;
  h.edge_offset = 58;
  return h;
}

TEST(MainFileReadTest, HeaderDamageGivesItsText) {
  struct Case {
    std::string name;
    std::string file;
    std::string text;
  };
  // Each case patches one field of empty_header and pads the file to size bytes, by default 58,
  // the header alone.
  auto with = [](auto change, std::size_t size = 58) {
    MainHeader h = empty_header();
    change(h);
    return header_file(h, size);
  };
  // Bytes 0 and 3 of the magic are changed. The error lists all four bytes read as decimals: 'i'
  // 105, 'V' 86, 'D' 68, 0xff 255.
  std::string bad_magic = header_file(empty_header(), 58);
  bad_magic[0] = 'i';
  bad_magic[3] = '\xff';
  // In these cases, bq_offset 51 lies inside the file, but its 8-byte count would end at 59, past
  // the 58 bytes. node_count 1 needs a 12-byte head at 58, where the file ends. Version 3 takes
  // edge_end as the edge limit and checks it against the file size. A node count of ~0 over 1000
  // bytes gives the same overflow text as one missing head.
  const Case cases[] = {
      {"57 bytes", std::string(57, 'I'), "文件头过小 (File too small for header)"},
      {"empty", "", "文件头过小 (File too small for header)"},
      {"magic", bad_magic, "文件魔数无效 (Invalid file magic): 期望 IVDB，实际 [105, 86, 68, 255]"},
      {"dim 0", with([](MainHeader& h) { h.dim = 0; }), "文件头维度无效 (Invalid header dimension): 0"},
      {"dim 65537", with([](MainHeader& h) { h.dim = 65537; }), "文件头维度无效 (Invalid header dimension): 65537"},
      {"payload offset", with([](MainHeader& h) { h.payload_offset = 59; }),
       "payload_offset (59) 超出文件大小 (58)，文件被截断 (file truncated)"},
      {"edge offset", with([](MainHeader& h) { h.edge_offset = 1000; }),
       "edge_offset (1000) 超出文件大小 (58)，文件被截断 (file truncated)"},
      {"bq offset", with([](MainHeader& h) { h.bq_offset = 59; }),
       "bq_offset (59) 超出文件大小 (58)，文件被截断 (file truncated)"},
      {"bq count", with([](MainHeader& h) { h.bq_offset = 51; }), "BQ 块缺少计数字段 (BQ count field truncated)"},
      {"v3 edge limit", with([](MainHeader& h) { h.version = 3, h.edge_end = 59; }),
       "edge_limit_offset (59) 超出文件大小 (58)，文件被截断 (file truncated)"},
      {"payload heads", with([](MainHeader& h) { h.node_count = 1; }), "Payload 块溢出 (Payload block overflow)"},
      {"huge node count", with([](MainHeader& h) { h.node_count = ~0ull, h.edge_offset = 58; }, 1000),
       "Payload 块溢出 (Payload block overflow)"},
      {"edge section reversed", with([](MainHeader& h) { h.version = 3, h.edge_offset = 60, h.edge_end = 59; }, 60),
       "edge_offset (60) 超出边块结束 (59) (edge section ends before it starts)"},
  };
  // An accepted file gives "<loaded>" and so fails the comparison as well.
  for (const Case& c : cases) EXPECT_EQ(corrupt_text(c.file), c.text) << c.name;
}

// Writes v over 8 bytes at `at` in the host's byte order; the tests use it to patch the BQ count.
void put_u64(std::string& file, std::size_t at, std::uint64_t v) { std::memcpy(file.data() + at, &v, 8); }

TEST(MainFileReadTest, BqBlockBounds) {
  MainHeader h = empty_header();
  h.bq_offset = 58;
  std::string file = header_file(h, 58 + 8 + 384);
  // A count of 1 needs 8 + 384 bytes after the offset, exactly what the file holds.
  put_u64(file, 58, 1);
  EXPECT_EQ(decode(file).value().signatures.size(), 384u);
  EXPECT_EQ(corrupt_text(file.substr(0, file.size() - 1)),
            "BQ 块被截断 (BQ block truncated): 期望 450 字节 (offset 58 + 8 + 1 × 384)，实际文件大小 449 字节");
  put_u64(file, 58, 0);
  // With count 0 the block is only its count, so the file may end at 58 + 8 = 66.
  EXPECT_EQ(decode(file.substr(0, 66)).value().signatures, "");  // count 0: no signatures
  put_u64(file, 58, std::uint64_t{1} << 60);
  // 2^60 × 384 = 3 × 2^67 does not fit in 64 bits, so the size check fails before any end offset
  // is formed.
  EXPECT_EQ(corrupt_text(file), "BQ 块长度溢出 (BQ block size overflow): 1152921504606846976 个签名 × 384 字节");
  // The largest block leaves 255 bytes below 2^64, so the end overflows only from a later offset.
  h.bq_offset = 400;
  // From offset 400, adding the 8 count bytes alone already uses more than the 255 spare bytes, so
  // offset + 8 + block wraps.
  file = header_file(h, 500);
  put_u64(file, 400, (~0ull) / 384);
  EXPECT_EQ(corrupt_text(file), "BQ 块结束偏移溢出 (BQ end offset overflow)");
}

TEST(MainFileReadTest, VersionsDecideWhereTheEdgeSectionEnds) {
  // One edge record after an empty payload section, then 8 bytes that version 5 reads as a BQ count.
  FakeNodes nodes;
  nodes.payloads[1] = "1";
  nodes.edges[1] = {{"l", 1, 2.0f}};
  const std::vector<std::uint64_t> slots = {1};
  MainFileContents c;
  c.dim = 1;
  c.next_id = 2;
  c.slot_ids = slots;
  c.nodes = &nodes;
  FaultFs fs;
  ASSERT_TRUE(fs.mkdir("data").has_value());
  const std::string v5 = write(fs, c);
  const MainHeader h5 = decode(v5).value().header;
  // In version 5 the field at offset 50 is the BQ offset, and the edges end there.
  EXPECT_EQ(h5.edge_end, h5.bq_offset);

  std::string v4 = v5.substr(0, v5.size() - 8);  // no BQ count: edges run to the end of the file
  v4[4] = 4;
  EXPECT_EQ(decode(v4).value().edges.size(), 1u);
  // Here the whole version 5 file, count bytes included, is relabeled as version 4.
  EXPECT_EQ(corrupt_text(v5.substr(0, 4) + '\4' + v5.substr(5)),
            "边块尾部存在不完整数据 (Incomplete edge block tail)");  // the 8 count bytes are a stray tail

  std::string v3 = v5;
  v3[4] = 3;  // offset 50 is now the edge limit, which is exactly the BQ offset
  const Decoded d3 = decode(v3).value();
  EXPECT_EQ(d3.header.edge_end, h5.bq_offset);
  // Version 3 has no BQ block, so nothing is read as signatures.
  EXPECT_EQ(d3.signatures, "");

  std::string v9 = v5;
  // Version 9 is read like version 5 here and gives the same edges.
  v9[4] = 9;
  EXPECT_EQ(decode(v9).value().edges, decode(v5).value().edges);
}

// The payload and edge sections built by hand, behind a header that points at them.
std::string sections_file(const std::string& payloads, std::uint64_t node_count, const std::string& edges) {
  MainHeader h = empty_header();
  h.node_count = node_count;
  // The payload section runs from 58 to the start of the edges, so its length is exactly that of
  // the given bytes.
  h.edge_offset = 58 + payloads.size();
  h.version = 4;  // edges run to the end of the file
  return header_file(h, 58) + payloads + edges;
}

// Encodes one payload record: u64 id, u32 length, then the text. declared replaces the length
// field so it can disagree with the text; the default ~0u means the real length.
std::string payload_record(std::uint64_t id, const std::string& json, std::uint32_t declared = ~0u) {
  ByteWriter w;
  w.put(id);
  w.put(declared == ~0u ? static_cast<std::uint32_t>(json.size()) : declared);
  w.put_bytes(json);
  return {reinterpret_cast<const char*>(w.bytes().data()), w.size()};
}

// Encodes one edge record: u64 source, u64 target, u16 label length, the label, then the f32
// weight, giving 22 bytes plus the label. A label over 65535 bytes would get a cut-down length.
std::string edge_record(std::uint64_t src, std::uint64_t dst, const std::string& label, float weight) {
  ByteWriter w;
  w.put(src);
  w.put(dst);
  w.put(static_cast<std::uint16_t>(label.size()));
  w.put_bytes(label);
  w.put(weight);
  return {reinterpret_cast<const char*>(w.bytes().data()), w.size()};
}

TEST(MainFileReadTest, RecordDamageGivesItsText) {
  const std::string node = payload_record(1, "1");
  const std::string good_edge = edge_record(1, 1, "x", 1.0f);
  struct Case {
    std::string name;
    std::string file;
    std::string text;
  };
  // In these cases, "json past limit" declares 3 bytes where 2 follow, so the record runs past the
  // payload section. The 5 stray bytes are too few to begin a record. The 18 zero bytes form a
  // head with an empty label but lack the 4-byte weight, so they are a truncated record. The
  // surrogate case encodes a UTF-16 surrogate, which UTF-8 forbids.
  const Case cases[] = {
      {"json past limit", sections_file(payload_record(1, "12", 3), 1, ""), "JSON 数据溢出 (JSON data overflow)"},
      {"live id 0", sections_file(payload_record(0, "1"), 1, ""),
       "Payload 记录的节点 ID 为 0 (Payload record with node id 0): 槽位 0"},
      {"second head past limit", sections_file(node + std::string(12, '\0'), 3, ""),
       "Payload 块溢出 (Payload block overflow)"},
      {"edge label past end", sections_file(node, 1, good_edge.substr(0, good_edge.size() - 1)),
       "边记录被截断 (Edge record truncated)"},
      {"5 stray bytes", sections_file(node, 1, good_edge + "12345"), "边块尾部存在不完整数据 (Incomplete edge block tail)"},
      {"18 stray bytes", sections_file(node, 1, good_edge + std::string(18, '\0')), "边记录被截断 (Edge record truncated)"},
      {"nan weight", sections_file(node, 1, edge_record(1, 1, "x", std::nanf(""))),
       "边权重不是有限浮点数 (Edge weight is not finite)"},
      {"infinite weight", sections_file(node, 1, edge_record(1, 1, "x", INFINITY)),
       "边权重不是有限浮点数 (Edge weight is not finite)"},
      {"bad utf-8", sections_file(node, 1, edge_record(1, 1, "ab\xff", 1.0f)),
       "标签解码错误 (Label decode error): invalid utf-8 sequence of 1 bytes from index 2"},
      {"bad continuation", sections_file(node, 1, edge_record(1, 1, "\xe4\xb8x", 1.0f)),
       "标签解码错误 (Label decode error): invalid utf-8 sequence of 2 bytes from index 0"},
      {"surrogate", sections_file(node, 1, edge_record(1, 1, "a\xed\xa0\x80", 1.0f)),
       "标签解码错误 (Label decode error): invalid utf-8 sequence of 1 bytes from index 1"},
      {"incomplete", sections_file(node, 1, edge_record(1, 1, "a\xe4\xb8", 1.0f)),
       "标签解码错误 (Label decode error): incomplete utf-8 byte sequence from index 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(corrupt_text(c.file), c.text) << c.name;
}

TEST(MainFileReadTest, EdgeRecordsWithZeroLabelAreReadAsRecords) {
  // 18 bytes of zeros plus a weight is a whole record: an edge 0 -> 0 with an empty label.
  const std::string file = sections_file(payload_record(1, "1"), 1, std::string(22, '\0'));
  const Decoded d = decode(file).value();
  ASSERT_EQ(d.edges.size(), 1u);
  EXPECT_EQ(std::get<0>(d.edges[0]), 0u);
}

TEST(MainFileReadTest, FreeSlotInTheMiddleAndUnexaminedTail) {
  // Slot 1 is a bare zero head. "junk" lies inside the payload section after the third record, and
  // the reader stops after node_count records without looking at it.
  const std::string payloads = payload_record(1, "1") + std::string(12, '\0') + payload_record(2, "[2]") + "junk";
  const Decoded d = decode(sections_file(payloads, 3, "")).value();
  EXPECT_EQ(d.records, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "1"}, {0, ""}, {2, "[2]"}}));
}

TEST(MainFileReadTest, InlineVectorSectionBounds) {
  MainHeader h = empty_header();
  h.node_count = 1;
  // 70 = 58 + the 12-byte record of id 1 with an empty text.
  h.vector_offset = 70;
  // 78 = 70 + 8: one row of dim 2 × 4 bytes.
  h.edge_offset = 78;
  std::string file = header_file(h, 58) + payload_record(1, "") + std::string(8, 'v');
  // With width 4, 1 slot × dim 2 × 4 = 8 bytes, the whole section.
  EXPECT_EQ(inline_vector_bytes(bytes_of(file), read_main_header(bytes_of(file)).value(), 4).value().size(), 8u);
  struct Case {
    std::uint64_t node_count;
    std::uint64_t vector_offset;
    std::string text;
  };
  // In these cases, node_count ~0 times dim 2 overflows the element count. 2^62 × 2 = 2^63
  // elements still fit, but × 4 bytes does not. (~0 − 4) + 8 wraps the end offset. 71 + 8 = 79
  // passes the 78-byte file.
  const Case cases[] = {
      {~0ull, 70, "向量元素数量溢出 (Vector element count overflow)"},
      {std::uint64_t{1} << 62, 70, "向量块长度溢出 (Vector block size overflow)"},
      {1, ~0ull - 4, "向量块结束偏移溢出 (Vector block end overflow)"},
      {1, 71, "向量块超出文件大小 (Vector block exceeds file size)"},
  };
  for (const Case& c : cases) {
    // Each case starts from a valid header and changes only node_count and vector_offset, then
    // calls inline_vector_bytes directly, with no header check in between.
    MainHeader bad = read_main_header(bytes_of(file)).value();
    bad.node_count = c.node_count;
    bad.vector_offset = c.vector_offset;
    auto r = inline_vector_bytes(bytes_of(file), bad, 4);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(MainFileReadTest, ReadU64NamesItsField) {
  const std::string data(10, '\0');
  // Offset 2 reads bytes 2 through 9, the last whole u64 in 10 bytes.
  EXPECT_EQ(read_u64_le(bytes_of(data), 2, "edge src_id").value(), 0u);
  // Offset 3 would need 11 bytes; the error names the field and the offset.
  EXPECT_EQ(read_u64_le(bytes_of(data), 3, "edge src_id").error().text(), "edge src_id at offset 3");
  // The largest offset is refused too, rather than letting offset + 8 wrap past zero.
  EXPECT_EQ(read_u64_le(bytes_of(data), ~0ull, "x").error().text(), "x at offset 18446744073709551615");
}

}  // namespace
}  // namespace dazevizer::storage::file_format
