// The small records of the data files: open options, the flush marker and the sidecar metas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.hpp"
#include "storage/file_format/flush_marker.hpp"
#include "storage/file_format/options.hpp"
#include "storage/file_format/paths.hpp"
#include "storage/file_format/sidecar_meta.hpp"
#include "storage/fs/fault.hpp"

namespace dazevizer::storage::file_format {
namespace {

using fs::FaultFs;

// Every path in this file is derived from this one main-file name through the paths helpers, such
// as marker_path, vector_path, tarvik_path, text_path and the meta paths.
const std::string kRecordsDb = "db.idb";

// Copies the bytes into a std::string so that EXPECT_EQ on a mismatch prints both byte runs, and
// so single bytes can be damaged by index.
std::string as_text(std::span<const std::byte> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
std::span<const std::byte> as_bytes_view(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Each decode failure in this file must carry ErrorKind::CorruptedFile and exactly this message
// text, not just any error.
void expect_corrupt(const IlvarenError& error, const std::string& text) {
  EXPECT_EQ(error.kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(error.text(), text);
}

TEST(FileFormatOptionsTest, NumbersAndTextsRoundTrip) {
  // Pins each enumerator's number, so that reordering AccessMode or MissingIndexPolicy fails here.
  EXPECT_EQ(static_cast<int>(AccessMode::ReadWrite), 0);
  EXPECT_EQ(static_cast<int>(AccessMode::ReadOnly), 1);
  EXPECT_EQ(static_cast<int>(AccessMode::Immutable), 2);
  EXPECT_EQ(static_cast<int>(MissingIndexPolicy::Fallback), 0);
  EXPECT_EQ(static_cast<int>(MissingIndexPolicy::BuildInMemory), 1);
  EXPECT_EQ(static_cast<int>(MissingIndexPolicy::Error), 2);
  // Parsing then naming must give back the same text for every accepted spelling.
  for (const char* text : {"read_write", "read_only", "immutable"}) {
    EXPECT_EQ(access_mode_name(parse_access_mode(text).value()), text);
  }
  for (const char* text : {"fallback", "build_in_memory", "error"}) {
    EXPECT_EQ(missing_index_policy_name(parse_missing_index_policy(text).value()), text);
  }
  // Parsing is exact: upper case, a dropped underscore, a trailing space and the empty string are
  // all refused.
  for (const char* text : {"", "READ_ONLY", "readonly", "read_only "}) EXPECT_FALSE(parse_access_mode(text));
  for (const char* text : {"", "Error", "build"}) EXPECT_FALSE(parse_missing_index_policy(text));
}

TEST(FlushMarkerTest, EncodesTheDocumentedBytes) {
  // The fields are generation, main-file size and vector-file size, as the write test below shows
  // with {1, 100, 0}.
  const FlushMarker marker{7, 0x0102030405060708, 9};
  const auto bytes = encode_flush_marker(marker);
  // The expected layout is 4 magic bytes, a one-byte version, then three 8-byte numbers: 4 + 1 +
  // 24 = 29 bytes.
  ByteWriter expected;
  expected.put_bytes("IFMK");
  expected.put(std::uint8_t{1});
  expected.put(std::uint64_t{7});
  expected.put(std::uint64_t{0x0102030405060708});
  expected.put(std::uint64_t{9});
  EXPECT_EQ(as_text(bytes), as_text(expected.bytes()));
  EXPECT_EQ(decode_flush_marker(bytes).value(), marker);
}

TEST(FlushMarkerTest, DecodeRejectsEachDamageWithItsText) {
  const std::string good = as_text(encode_flush_marker({1, 2, 3}));
  struct Case {
    std::string bytes;
    std::string text;
  };
  std::string bad_magic = good;
  // Byte 3 is the last magic byte, so the length stays 29 and only the magic check can refuse it.
  bad_magic[3] = 'X';
  std::string bad_version = good;
  // Byte 4 is the version byte, which follows the four magic bytes.
  bad_version[4] = 2;
  // This input is both short (28 bytes) and has a bad magic, so it shows which check runs first.
  std::string both = bad_magic.substr(0, 28);
  const Case cases[] = {
      {good.substr(0, 28), "flush marker 长度无效：期望 29 字节，实际 28 字节"},
      {good + "x", "flush marker 长度无效：期望 29 字节，实际 30 字节"},
      {"", "flush marker 长度无效：期望 29 字节，实际 0 字节"},
      {both, "flush marker 长度无效：期望 29 字节，实际 28 字节"},  // length is checked first
      {bad_magic, "flush marker 魔数无效"},
      {bad_version, "flush marker 版本无效：期望 1，实际 2"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_flush_marker(as_bytes_view(c.bytes));
    ASSERT_FALSE(decoded.has_value()) << c.text;
    expect_corrupt(decoded.error(), c.text);
  }
}

TEST(FlushMarkerTest, WriteCountsGenerationsAndRecordsSizes) {
  FaultFs fs;
  // The main file is 100 bytes, and no vector file exists yet.
  fs.set_file_bytes(kRecordsDb, std::string(100, 'm'));
  auto first = write_flush_marker(fs, kRecordsDb);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (FlushMarker{1, 100, 0}));  // no vector file: size 0
  fs.set_file_bytes(vector_path(kRecordsDb), std::string(40, 'v'));
  // The second write reads the stored generation 1 and writes 2, and now records the 40-byte
  // vector file.
  EXPECT_EQ(write_flush_marker(fs, kRecordsDb).value(), (FlushMarker{2, 100, 40}));
  EXPECT_EQ(read_marker_generation(fs, marker_path(kRecordsDb)), 2u);
  // Written durably: a power cut keeps it, and no temporary file is left.
  fs.power_cut();
  EXPECT_EQ(read_marker_generation(fs, marker_path(kRecordsDb)), 2u);
  // The marker is written under a ".tmp" name first, and that name must be gone after the write.
  EXPECT_FALSE(fs.exists(marker_path(kRecordsDb) + ".tmp"));
}

TEST(FlushMarkerTest, DamagedPreviousMarkerRestartsTheCount) {
  // The middle string is exactly 29 bytes long, so it passes the length check and fails only on
  // the magic.
  for (const std::string damage : {"short", "29 bytes with a wrong magic!!", "version"}) {
    FaultFs fs;
    fs.set_file_bytes(kRecordsDb, "m");
    // A valid marker with generation 41 would make the next write give 42; each damage must
    // instead make it start again at 1.
    std::string bytes = as_text(encode_flush_marker({41, 1, 0}));
    if (damage == "short") bytes.pop_back();
    if (damage == "version") bytes[4] = 2;
    if (damage.size() == 29) bytes = damage;
    fs.set_file_bytes(marker_path(kRecordsDb), bytes);
    EXPECT_FALSE(read_marker_generation(fs, marker_path(kRecordsDb)).has_value()) << damage;
    EXPECT_EQ(write_flush_marker(fs, kRecordsDb).value().generation, 1u) << damage;
  }
}

TEST(FlushMarkerTest, ValidatesAgainstTheCurrentSizes) {
  FaultFs fs;
  const std::string marker = marker_path(kRecordsDb);
  const std::string vec = vector_path(kRecordsDb);
  // A missing marker gives false, not an error.
  EXPECT_FALSE(validate_flush_marker(fs, marker, kRecordsDb, vec).value());  // absent
  fs.set_file_bytes(kRecordsDb, std::string(66, 'm'));
  // The marker records a 66-byte main file and no vector bytes.
  fs.set_file_bytes(marker, as_text(encode_flush_marker({3, 66, 0})));
  EXPECT_TRUE(validate_flush_marker(fs, marker, kRecordsDb, vec).value());  // an absent vector file matches 0
  fs.set_file_bytes(vec, std::string(8, 'v'));
  // A vector file of 8 bytes now differs from the recorded 0.
  EXPECT_FALSE(validate_flush_marker(fs, marker, kRecordsDb, vec).value());
  fs.set_file_bytes(marker, as_text(encode_flush_marker({3, 66, 8})));
  EXPECT_TRUE(validate_flush_marker(fs, marker, kRecordsDb, vec).value());
  fs.set_file_bytes(kRecordsDb, std::string(67, 'm'));
  // One more byte in the main file (67 against 66) makes the marker stale.
  EXPECT_FALSE(validate_flush_marker(fs, marker, kRecordsDb, vec).value());
  std::string damaged = as_text(encode_flush_marker({3, 67, 8}));
  // The sizes would match, but a broken magic makes validation return false rather than an error.
  damaged[0] = 'J';
  fs.set_file_bytes(marker, damaged);
  EXPECT_FALSE(validate_flush_marker(fs, marker, kRecordsDb, vec).value());
}

TEST(SidecarMetaTest, TarvikRecordRoundTripAndDamage) {
  const TarvikSidecarMeta meta{1000, 2000, 3000, 42, 384, 0xDEADBEEF};
  const auto bytes = encode_tarvik_meta(meta);
  ByteWriter expected;
  // Layout: 4 magic bytes, a 4-byte version, four 8-byte numbers, then two 4-byte values: 4 + 4 +
  // 32 + 8 = 48 bytes.
  expected.put_bytes("KMET");
  expected.put(std::uint32_t{1});
  for (std::uint64_t v : {1000, 2000, 3000, 42}) expected.put(v);
  expected.put(std::uint32_t{384});
  expected.put(std::uint32_t{0xDEADBEEF});
  EXPECT_EQ(as_text(bytes), as_text(expected.bytes()));
  EXPECT_EQ(decode_tarvik_meta(bytes).value(), meta);

  std::string good = as_text(bytes);
  std::string bad_magic = good;
  // Lower case at byte 0 shows that the magic check is case-sensitive.
  bad_magic[0] = 'k';
  std::string bad_version = good;
  bad_version[5] = 1;  // version 257
  const std::pair<std::string, std::string> cases[] = {
      {good.substr(0, 47), "Tarvik sidecar 元数据长度无效：期望 48 字节，实际 47 字节"},
      {bad_magic, "Tarvik sidecar 元数据魔数无效"},
      {bad_version, "Tarvik sidecar 元数据版本无效：期望 1，实际 257"},
  };
  for (const auto& [input, text] : cases) expect_corrupt(decode_tarvik_meta(as_bytes_view(input)).error(), text);
}

TEST(SidecarMetaTest, TextRecordRoundTripAndDamage) {
  const TextSidecarMeta meta{77, 88, 0x12345678};
  const std::string good = as_text(encode_text_meta(meta));
  ByteWriter expected;
  // Layout: 4 magic bytes, a one-byte version, 3 zero padding bytes, two 8-byte numbers and a
  // 4-byte value, which makes 28 bytes.
  expected.put_bytes("XMET");
  expected.put(std::uint8_t{1});
  expected.put_bytes(std::string(3, '\0'));
  expected.put(std::uint64_t{77});
  expected.put(std::uint64_t{88});
  expected.put(std::uint32_t{0x12345678});
  EXPECT_EQ(good, as_text(expected.bytes()));
  EXPECT_EQ(decode_text_meta(as_bytes_view(good)).value(), meta);
  std::string padded = good;
  padded[6] = 'x';  // the three padding bytes are not examined
  EXPECT_EQ(decode_text_meta(as_bytes_view(padded)).value(), meta);

  std::string bad_magic = good;
  bad_magic[1] = 'm';
  std::string bad_version = good;
  // Version 0 is refused as well; only 1 is accepted.
  bad_version[4] = 0;
  const std::pair<std::string, std::string> cases[] = {
      {good + '\0', "TextIndex sidecar 元数据长度无效：期望 28 字节，实际 29 字节"},
      {bad_magic, "TextIndex sidecar 元数据魔数无效"},
      {bad_version, "TextIndex sidecar 元数据版本无效：期望 1，实际 0"},
  };
  for (const auto& [input, text] : cases) expect_corrupt(decode_text_meta(as_bytes_view(input)).error(), text);
}

// A database directory with a main file, a vector file and a Tarvik sidecar, and a meta written for them.
struct TarvikFiles {
  FaultFs fs;
  // Each test builds a fresh fixture, so exactly one change is applied to files whose meta was
  // written for counts 10 and 4.
  TarvikFiles() {
    fs.set_file_bytes(kRecordsDb, std::string(500, 'm'));
    fs.set_file_bytes(vector_path(kRecordsDb), std::string(64, 'v'));
    fs.set_file_bytes(tarvik_path(kRecordsDb), "TARV sidecar bytes");
    EXPECT_TRUE(write_tarvik_meta(fs, kRecordsDb, 10, 4).has_value());
  }
};

TEST(SidecarMetaTest, TarvikMetaBindsEverySizeCountAndTheChecksum) {
  {
    TarvikFiles f;
    EXPECT_TRUE(validate_tarvik_meta(f.fs, kRecordsDb, 10, 4).value());
    EXPECT_FALSE(validate_tarvik_meta(f.fs, kRecordsDb, 11, 4).value());  // one node more
    // The second count is checked as well; one more is enough to make the record stale.
    EXPECT_FALSE(validate_tarvik_meta(f.fs, kRecordsDb, 10, 5).value());
  }
  // Each change to the files makes the record stale.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {kRecordsDb, std::string(501, 'm')},
      {vector_path(kRecordsDb), std::string(65, 'v')},
      {tarvik_path(kRecordsDb), "TARV sidecar bytez"},  // same size, other bytes: only the checksum tells
      {tarvik_path(kRecordsDb), "TARV sidecar"},
  };
  // Each change is tried on its own new fixture, so that any one of the sizes or the checksum
  // alone makes the record stale.
  for (const auto& [path, bytes] : changes) {
    TarvikFiles f;
    f.fs.set_file_bytes(path, bytes);
    EXPECT_FALSE(validate_tarvik_meta(f.fs, kRecordsDb, 10, 4).value()) << path << " <- " << bytes;
  }
  {
    TarvikFiles f;
    // Removing the vector file changes its size from 64 to 0, so the old record no longer matches.
    ASSERT_TRUE(f.fs.unlink(vector_path(kRecordsDb)).has_value());
    EXPECT_FALSE(validate_tarvik_meta(f.fs, kRecordsDb, 10, 4).value());
    ASSERT_TRUE(write_tarvik_meta(f.fs, kRecordsDb, 10, 4).has_value());  // absent vector file: size 0
    EXPECT_EQ(decode_tarvik_meta(as_bytes_view(f.fs.file_bytes(tarvik_meta_path(kRecordsDb)).value())).value().vector_size, 0u);
    EXPECT_TRUE(validate_tarvik_meta(f.fs, kRecordsDb, 10, 4).value());
    // Without its meta file the sidecar is never accepted.
    ASSERT_TRUE(f.fs.unlink(tarvik_meta_path(kRecordsDb)).has_value());
    EXPECT_FALSE(validate_tarvik_meta(f.fs, kRecordsDb, 10, 4).value());
  }
}

TEST(SidecarMetaTest, TarvikMetaWriteNeedsTheMainFileAndTheSidecar) {
  FaultFs fs;
  // With no main file the write fails with an Io error.
  EXPECT_EQ(write_tarvik_meta(fs, kRecordsDb, 1, 1).error().kind(), ErrorKind::Io);
  fs.set_file_bytes(kRecordsDb, "m");
  // With the main file present but no Tarvik sidecar it still fails, and no partial meta is left.
  EXPECT_EQ(write_tarvik_meta(fs, kRecordsDb, 1, 1).error().kind(), ErrorKind::Io);
  EXPECT_FALSE(fs.exists(tarvik_meta_path(kRecordsDb)));
}

TEST(SidecarMetaTest, TextMetaBindsTheMainFileAndTheSidecarBytes) {
  FaultFs fs;
  fs.set_file_bytes(kRecordsDb, std::string(300, 'm'));
  EXPECT_EQ(write_text_index_meta(fs, kRecordsDb).error().kind(), ErrorKind::Io);  // no text sidecar
  fs.set_file_bytes(text_path(kRecordsDb), "XIDX keywords");
  ASSERT_TRUE(write_text_index_meta(fs, kRecordsDb).has_value());
  EXPECT_TRUE(validate_text_index_meta(fs, kRecordsDb).value());
  fs.power_cut();
  EXPECT_TRUE(validate_text_index_meta(fs, kRecordsDb).value());  // durable

  // Same length, different last byte: only the checksum can catch this.
  fs.set_file_bytes(text_path(kRecordsDb), "XIDX keywordz");
  EXPECT_FALSE(validate_text_index_meta(fs, kRecordsDb).value());
  fs.set_file_bytes(text_path(kRecordsDb), "XIDX keywords");
  // The sidecar is restored, but a main file one byte longer than the recorded 300 still makes the
  // record stale.
  fs.set_file_bytes(kRecordsDb, std::string(301, 'm'));
  EXPECT_FALSE(validate_text_index_meta(fs, kRecordsDb).value());
  fs.set_file_bytes(kRecordsDb, std::string(300, 'm'));
  // Returning the main file to its recorded size makes the record match again, so the check
  // depends only on the current bytes.
  EXPECT_TRUE(validate_text_index_meta(fs, kRecordsDb).value());
  ASSERT_TRUE(fs.unlink(text_path(kRecordsDb)).has_value());
  EXPECT_FALSE(validate_text_index_meta(fs, kRecordsDb).value());
}

}  // namespace
}  // namespace dazevizer::storage::file_format
