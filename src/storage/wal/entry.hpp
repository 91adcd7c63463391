// The nine kinds of write-ahead-log entry and their byte encodings.
//
// A body is a u32 tag (the variant index) and the kind's fields in order. Integers are u64, the
// weight an f32; a text is a u64 byte count and that many UTF-8 bytes; a vector is a u64 element
// count and the elements, little-endian, 2, 4 or 8 bytes wide by element type.
//   0 TxBegin(tx_id)                 3 Link(src, dst, label, weight)   6 UpdatePayload(id, payload)
//   1 TxCommit(tx_id)                4 Delete(id)                      7 UpdateVector(id, vector)
//   2 Insert(id, vector, payload)    5 Unlink(src, dst)                8 UnlinkLabel(src, dst, label)
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bytes.hpp"
#include "error.hpp"
#include "vector/f16.hpp"

namespace dazevizer::storage {

namespace wal {

// Opens a transaction; its entries follow until the TxCommit with the same id.
struct TxBegin {
  std::uint64_t tx_id = 0;
  bool operator==(const TxBegin&) const = default;
};

// Commits the open transaction when the ids match.
struct TxCommit {
  std::uint64_t tx_id = 0;
  bool operator==(const TxCommit&) const = default;
};

// A new node; `payload` is its compact JSON text.
template <class T>
struct Insert {
  std::uint64_t id = 0;
  std::vector<T> vector;
  std::string payload;
  bool operator==(const Insert&) const = default;
};

// Adds the edge src -> dst with this label, or reweights the one that exists.
struct Link {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
  float weight = 0.0f;
  bool operator==(const Link&) const = default;
};

// Removes a node and all its edges.
struct Delete {
  std::uint64_t id = 0;
  bool operator==(const Delete&) const = default;
};

// Removes every edge src -> dst, whatever its label.
struct Unlink {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  bool operator==(const Unlink&) const = default;
};

// A node's new payload text.
struct UpdatePayload {
  std::uint64_t id = 0;
  std::string payload;
  bool operator==(const UpdatePayload&) const = default;
};

// A node's new vector.
template <class T>
struct UpdateVector {
  std::uint64_t id = 0;
  std::vector<T> vector;
  bool operator==(const UpdateVector&) const = default;
};

// Removes the edges src -> dst that carry this label.
struct UnlinkLabel {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  std::string label;
  bool operator==(const UnlinkLabel&) const = default;
};

}  // namespace wal

// One log entry; the variant index is the entry's tag in the file. `T` is the database's element
// type (f16, float or uint64_t): the log does not record it.
template <class T>
using WalEntry = std::variant<wal::TxBegin, wal::TxCommit, wal::Insert<T>, wal::Link, wal::Delete, wal::Unlink,
                              wal::UpdatePayload, wal::UpdateVector<T>, wal::UnlinkLabel>;

// The framed size (body + 8) of `entry`'s record, or Serialization when the record may not be
// written: a body longer than the reader accepts, or a text that is not valid UTF-8. Either would
// be acknowledged now and then end the reading at recovery, taking every later record with it.
template <class T>
Result<std::size_t> record_size(const WalEntry<T>& entry);

// Appends the framed record (u32 length, body, u32 CRC-32 of the body) of an entry that passed
// record_size, which returned `size`.
template <class T>
void put_record(const WalEntry<T>& entry, std::size_t size, ByteWriter& out);

// record_size, then put_record; on failure `out` is unchanged.
template <class T>
Result<void> append_record(const WalEntry<T>& entry, ByteWriter& out);

// Decodes one body whose checksum matched. Bytes after the kind's last field are ignored. On
// failure returns a description of the fault (unknown tag, a field cut short, a count that runs
// past the body, text that is not UTF-8); nothing is allocated for a count the body cannot hold.
template <class T>
std::expected<WalEntry<T>, std::string> decode_body(std::span<const std::byte> body);

// Whether `body` decodes in element type T and ends at its kind's last field, as every body the
// writer makes does: a vector-carrying body written in another type does not (bar a coincidence of
// its bytes), which tells the type of a log whose database has no element-type record.
template <class T>
bool decodes_exactly(std::span<const std::byte> body);


}  // namespace dazevizer::storage
