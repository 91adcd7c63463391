/*
 * Checks the write-ahead-log reader against log images built by hand in a FaultFs. A table of
 * cases pairs each image with the expected needs_recovery answer, the committed entries, the
 * committed end offset and the one event line the read must print. Records come from record() or
 * are framed by hand, so checksums and tags can be damaged on purpose. Further tests cover headers
 * that make the read fail, large records of varied sizes, and an injected failure at each
 * file-system call, which must fail the read rather than shorten the log.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "storage/wal_test_support.hpp"

namespace dazevizer::storage::wal_test {
namespace {

// Copies v's four bytes in host byte order; used for the hand-built length and checksum fields.
std::string u32_bytes(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A record with a valid checksum around any body.
std::string framed(const std::string& body) {
  // Layout: a 4-byte body length, the body, then the crc32 of the body alone; e.g. a 5-byte body
  // gives a 13-byte record.
  return u32_bytes(static_cast<std::uint32_t>(body.size())) + body +
         u32_bytes(crc32(std::as_bytes(std::span(body.data(), body.size()))));
}

// Drops the 4-byte length in front and the 4-byte checksum behind, undoing framed.
std::string body_of(const std::string& rec) { return rec.substr(4, rec.size() - 8); }

// One reader scenario: the log image and everything the read must yield for it.
struct ReadCase {
  const char* name;
  std::optional<std::string> log;  // nullopt: no log file
  // The expected needs_recovery answer, asked before the read.
  bool needs_recovery;
  Entries entries;
  // Byte offset just past the last committed record, counting the 6-byte header when the image has
  // one.
  std::uint64_t committed_end;
  std::string event;  // a text the read must print ("" for none)
};

// Three entries of different kinds, so a lost or reordered entry shows in the comparison.
const Entry a = insert(1), b = wal::Link{1, 2, "knows", 0.5f}, c = wal::Delete{3};

std::vector<ReadCase> read_cases() {
  const std::string ra = record(a), rb = record(b), rc = record(c);
  const std::string begin1 = record(wal::TxBegin{1}), commit1 = record(wal::TxCommit{1});
  std::string bad_crc = rc;
  // Flips the low bit of the final byte, which lies inside the stored checksum, leaving the length
  // and body intact.
  bad_crc.back() ^= 0x01;
  // The checksum the reader computes over rc's body, skipping the length prefix and the stored
  // checksum.
  const std::uint32_t computed = crc32(std::as_bytes(std::span(rc.data() + 4, rc.size() - 8)));
  // On a little-endian host the final byte is the checksum's top byte, so the flip above appears
  // as XOR 0x01000000 in the stored value the event prints.
  const std::uint32_t stored = computed ^ 0x01000000;
  std::string tag9 = body_of(rc);
  // The first body byte becomes 9, which the expected message rejects as a variant index; framed
  // recomputes the checksum, so only the decode fails.
  tag9[0] = 9;
  // Events number records from zero: the damaged third record is reported as record 2, the bad
  // second as record 1. In the superseding case TxBegin{2} and TxCommit{2} are counted at
  // begin1.size(), and a, left in the superseded transaction, is dropped without an event.
  return {
      {"missing log", std::nullopt, false, {}, 0, ""},
      {"empty log", "", false, {}, 0, ""},
      {"bare header", header(), false, {}, 6, ""},
      {"three bytes, read headerless", "IVW", true, {}, 0, ""},
      {"six bytes of another magic", "ABCDEF", true, {}, 0, ""},
      {"headerless records", ra + rb, true, {a, b}, ra.size() + rb.size(), ""},
      {"half a second record", header() + ra + rb.substr(0, rb.size() / 2), true, {a}, 6 + ra.size(), ""},
      {"length cut short", header() + ra + rb.substr(0, 3), true, {a}, 6 + ra.size(), ""},
      {"transaction without commit", header() + begin1 + ra + rb, true, {}, 6,
       "丢弃了一个不完整事务 (2 个操作)，缺少 TxCommit (Discarded partial transaction, 2 ops, missing TxCommit)。"
       "WAL 截断至偏移 0"},
      {"begin supersedes an open transaction silently",
       header() + begin1 + ra + record(wal::TxBegin{2}) + rb + record(wal::TxCommit{2}), true, {b},
       6 + begin1.size() + ra.size() + 2 * begin1.size() + rb.size(), ""},
      {"commit of another transaction is ignored", header() + rc + begin1 + ra + record(wal::TxCommit{9}), true,
       {c}, 6 + rc.size(),
       "丢弃了一个不完整事务 (1 个操作)，缺少 TxCommit (Discarded partial transaction, 1 ops, missing TxCommit)。"
       "WAL 截断至偏移 " + std::to_string(rc.size())},
      {"commit without begin is ignored", header() + ra + commit1, true, {a}, 6 + ra.size(), ""},
      {"begin with nothing after it", header() + ra + begin1, true, {a}, 6 + ra.size(), ""},
      {"single after an unfinished begin joins it", header() + begin1 + ra + rb, true, {}, 6, "2 ops"},
      {"committed transaction then singles", header() + begin1 + ra + commit1 + rb, true, {a, b},
       6 + begin1.size() + ra.size() + commit1.size() + rb.size(), ""},
      {"checksum mismatch in the third record", header() + ra + rb + bad_crc + ra, true, {a, b},
       6 + ra.size() + rb.size(),
       fmt::format("WAL CRC 校验不匹配 (CRC mismatch)，第 2 条记录: 存储={:#010x}, 计算={:#010x}。停止恢复 "
                   "(Stopping recovery)",
                   stored, computed)},
      {"tag 9 with a valid checksum", header() + ra + framed(tag9), true, {a}, 6 + ra.size(),
       "WAL 反序列化错误 (Deserialize error)，第 1 条记录: invalid value: integer `9`, expected variant index 0 <= i "
       "< 9。停止恢复 (Stopping recovery)"},
      {"length over the limit ends silently", header() + ra + u32_bytes(268'435'457) + std::string(64, 'x'), true,
       {a}, 6 + ra.size(), ""},
      {"length at the limit past the end ends silently", header() + ra + u32_bytes(268'435'456) + std::string(64, 'x'),
       true, {a}, 6 + ra.size(), ""},
  };
}

// Each case gets a fresh FaultFs holding its image, or no log at all when log is nullopt.
TEST(WalReaderTest, CommittedEntriesOffsetsAndEvents) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    fs::FaultFs fs;
    make_data_dir(fs);
    if (c.log) fs.set_file_bytes(kLog, *c.log);
    EXPECT_EQ(needs_recovery(fs, kDb).value(), c.needs_recovery);
    Result<WalRecovery<float>> got;
    // The read runs inside captured_output, so its events are collected as text for the checks
    // below.
    const std::string out = captured_output([&] { got = read_back(fs); });
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->entries, c.entries);
    EXPECT_EQ(got->committed_end, c.committed_end);
    if (c.event.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.event), std::string::npos) << out;
      // An expected event must be the only line printed, so an extra or repeated event fails the
      // case.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }
}

// A five-byte file ends inside the 6-byte header and is reported as CorruptedFile, naming the log
// path.
TEST(WalReaderTest, HeadersThatFailTheRead) {
  fs::FaultFs fs;
  make_data_dir(fs);
  fs.set_file_bytes(kLog, "IVWL\x02");
  EXPECT_TRUE(needs_recovery(fs, kDb).value());
  auto truncated = read_back(fs);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind(), ErrorKind::CorruptedFile);
  EXPECT_EQ(truncated.error().text(), "WAL 版本头被截断 (WAL header truncated): " + kLog);

  // A full header of version 1 followed by a valid record fails as UnsupportedWalVersion instead
  // of being read.
  fs.set_file_bytes(kLog, std::string("IVWL\x01\x00", 6) + record(a));
  auto version = read_back(fs);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().kind(), ErrorKind::UnsupportedWalVersion);
  EXPECT_EQ(version.error().display(), "不支持的 WAL 版本 (Unsupported WAL version): 发现 1，当前支持 2: " + kLog);
  // A bare header of the unsupported version still reports that recovery is needed.
  fs.set_file_bytes(kLog, std::string("IVWL\x01\x00", 6));
  EXPECT_TRUE(needs_recovery(fs, kDb).value());
}

TEST(WalReaderTest, ReadsLargeRecordsAcrossTheBuffer) {
  fs::FaultFs fs;
  make_data_dir(fs);
  Entries entries;
  // Payloads are 20,000 bytes for ids divisible by three and 300*id otherwise (300 up to 12,000),
  // so record sizes vary widely.
  for (std::uint64_t id = 1; id <= 40; ++id) entries.push_back(insert(id, id % 3 == 0 ? 20'000 : 300 * id));
  fs.set_file_bytes(kLog, header() + records(entries));
  auto got = read_back(fs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->entries, entries);
  // Every record is committed, so committed_end must reach the end of the file.
  EXPECT_EQ(got->committed_end, log_size(fs));
}

// A failed read is not a damaged tail: the call fails instead of returning fewer committed entries.
TEST(WalReaderTest, AFailedReadFailsTheCallInsteadOfShorteningTheLog) {
  Entries entries;
  for (std::uint64_t id = 1; id <= 12; ++id) entries.push_back(insert(id, 2000));
  // Fails the k-th file-system call for k = 1, 2, ... until a read ends before reaching call k;
  // e.g. a read making 5 calls ends the loop at k = 6.
  for (std::uint64_t k = 1;; ++k) {
    fs::FaultFs fs;
    make_data_dir(fs);
    fs.set_file_bytes(kLog, header() + records(entries));
    fs.fail_call(k);
    auto got = read_back(fs);
    // A read that succeeds must return every entry; one that fails must fail as Io, never return a
    // shorter log.
    if (got) {
      EXPECT_EQ(got->entries, entries) << k;
      if (fs.call_count() < k) break;  // the fault was never reached
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::Io) << k;
    }
  }
}

}  // namespace
}  // namespace dazevizer::storage::wal_test
