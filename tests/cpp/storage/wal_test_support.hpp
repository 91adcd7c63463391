// Helpers shared by the write-ahead-log tests: raw log images, reading back through a FaultFs,
// and capturing the log's events.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "log.hpp"
#include "storage/fs/fault.hpp"
#include "storage/wal/entry.hpp"
#include "storage/wal/format.hpp"
#include "storage/wal/reader.hpp"
#include "storage/wal/wal.hpp"
#include "support/fault_fs.hpp"
#include "support/log_capture.hpp"

// Short renderings of entries for failure messages.
namespace dazevizer::storage::wal {
// gtest finds these PrintTo overloads by argument-dependent lookup, so they sit in the entries'
// own namespace; Insert and UpdateVector print sizes rather than contents.
inline void PrintTo(const TxBegin& e, std::ostream* os) { *os << "TxBegin(" << e.tx_id << ")"; }
inline void PrintTo(const TxCommit& e, std::ostream* os) { *os << "TxCommit(" << e.tx_id << ")"; }
template <class T>
void PrintTo(const Insert<T>& e, std::ostream* os) {
  *os << "Insert(" << e.id << ", " << e.vector.size() << " elements, " << e.payload.size() << " payload bytes)";
}
inline void PrintTo(const Link& e, std::ostream* os) {
  *os << "Link(" << e.src << ", " << e.dst << ", " << e.label << ", " << e.weight << ")";
}
inline void PrintTo(const Delete& e, std::ostream* os) { *os << "Delete(" << e.id << ")"; }
inline void PrintTo(const Unlink& e, std::ostream* os) { *os << "Unlink(" << e.src << ", " << e.dst << ")"; }
inline void PrintTo(const UpdatePayload& e, std::ostream* os) { *os << "UpdatePayload(" << e.id << ")"; }
template <class T>
void PrintTo(const UpdateVector<T>& e, std::ostream* os) {
  *os << "UpdateVector(" << e.id << ", " << e.vector.size() << " elements)";
}
inline void PrintTo(const UnlinkLabel& e, std::ostream* os) {
  *os << "UnlinkLabel(" << e.src << ", " << e.dst << ", " << e.label << ")";
}
}  // namespace dazevizer::storage::wal

namespace dazevizer::storage::wal_test {

using Entry = WalEntry<float>;
using Entries = std::vector<Entry>;

// The database path the WAL functions take; kLog is the same path with .wal appended, used for
// direct access to the log's bytes.
inline const std::string kDb = "data/db.idb";
inline const std::string kLog = "data/db.idb.wal";

// The first 6 bytes of kHeader; the tests add 6 to offsets for it.
inline std::string header() { return std::string(reinterpret_cast<const char*>(wal_format::kHeader.data()), 6); }

// Serializes through append_record itself, so hand-built images match the writer's output; a
// failed serialization fails the test but still returns whatever was written.
inline std::string record(const Entry& entry) {
  ByteWriter out;
  EXPECT_TRUE(append_record(entry, out).has_value());
  return std::string(reinterpret_cast<const char*>(out.bytes().data()), out.size());
}

// Concatenates each entry's record in order, with no header.
inline std::string records(const Entries& entries) {
  std::string out;
  for (const auto& e : entries) out += record(e);
  return out;
}

using dazevizer::testing::make_data_dir;

// Reads by database path; the reader finds the log from kDb.
inline Result<WalRecovery<float>> read_back(fs::FaultFs& fs) { return read_entries<float>(fs, kDb); }

// A missing log counts as 0 bytes.
inline std::size_t log_size(const fs::FaultFs& fs) { return fs.file_bytes(kLog).value_or("").size(); }
// Same for the bytes FaultFs keeps as durable.
inline std::size_t durable_log_size(const fs::FaultFs& fs) { return fs.durable_file_bytes(kLog).value_or("").size(); }

// Entries with distinct ids, so that any splice or duplicate shows in a comparison.
inline Entry insert(std::uint64_t id, std::size_t payload_bytes = 8) {
  // Length payload_bytes + 2 with a quote at each end; the fill letter follows id mod 26, e.g. id
  // 1 gives a quote, eight 'b's and a quote.
  std::string payload(payload_bytes + 2, static_cast<char>('a' + id % 26));
  payload.front() = payload.back() = '"';
  // The vector {id, 0.5} differs per id as well.
  return wal::Insert<float>{id, {static_cast<float>(id), 0.5f}, std::move(payload)};
}

// Runs `body` and returns the events it printed (the test fails when the log's events are hidden).
inline std::string captured_output(const std::function<void()>& body) {
  // Collects only the WAL format's log target, at Debug level and above.
  return dazevizer::testing::log_output(wal_format::kLogTarget, log::Level::Debug, body);
}

}  // namespace dazevizer::storage::wal_test
