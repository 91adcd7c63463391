/*
 * Serializes and parses the text-index sidecar. The encoder writes the header, then keywords,
 * postings and document lengths, each section a u64 count followed by its entries. SidecarReader
 * consumes the same sequence through one ByteReader cursor, so its methods must be called in that
 * order. Its generic map reader takes a member-function pointer for the value. All reservations
 * are capped so a corrupt count cannot force a large allocation.
 */
#include "index/text/sidecar.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "index/text/sidecar_format.hpp"
#include "utf8.hpp"

namespace dazevizer::index {
namespace {

namespace layout = text_sidecar;

// Texts carry no terminator; text() relies on this u64 length prefix to read them back.
void put_text(ByteWriter& w, std::string_view text) {
  w.put<std::uint64_t>(text.size());
  w.put_bytes(text);
}

// Every short read, in any section, reports this same error.
IlvarenError end_of_file() { return IlvarenError::io(std::string(layout::kEndOfFile)); }

// How many entries of `entry_bytes` each to reserve for a claimed count.
std::size_t reservation(std::uint64_t count, std::size_t entry_bytes) {
  // With kMaxReserveBytes at 1 MiB and 8-byte entries, a claimed count of 10^9 reserves only
  // 131072; further entries grow the container as they are actually read.
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, layout::kMaxReserveBytes / entry_bytes));
}

class SidecarReader {
 public:
  explicit SidecarReader(std::span<const std::byte> bytes) : in_(bytes) {}

  Result<void> header() {
    std::span<const std::byte> magic;
    if (!in_.get_bytes(layout::kMagic.size(), magic)) return fail(end_of_file());
    // get_bytes returned exactly kMagic.size() bytes, so comparing three iterators covers the
    // whole magic.
    if (!std::equal(magic.begin(), magic.end(), layout::kMagic.begin(),
                    [](std::byte a, char b) { return a == static_cast<std::byte>(b); })) {
      return fail(IlvarenError::io(std::string(layout::kBadMagic)));
    }
    std::uint32_t version = 0;
    if (!in_.get(version)) return fail(end_of_file());
    // Only the exact current version is accepted; no older layout is read.
    if (version != layout::kVersion) return fail(IlvarenError::io(std::string(layout::kBadVersion)));
    return {};
  }

  Result<TextIndex::KeywordMap> keywords() { return text_keyed<TextIndex::KeywordMap>(&SidecarReader::id_list); }
  Result<TextIndex::PostingMap> postings() { return text_keyed<TextIndex::PostingMap>(&SidecarReader::pairs); }
  Result<TextIndex::DocLenMap> doc_len() { return pairs(); }

 private:
  // A count, then that many entries of a text key and a value read by `read_value`.
  template <class Map, class ReadValue>
  Result<Map> text_keyed(ReadValue read_value) {
    Map map;
    DAZEVIZER_TRY(auto count, u64());
    // The reservation uses only the map entry's inline size, not the heap memory of its key or
    // value.
    map.reserve(reservation(count, sizeof(typename Map::value_type)));
    for (std::uint64_t i = 0; i < count; ++i) {
      DAZEVIZER_TRY(auto key, text());
      DAZEVIZER_TRY(auto value, (this->*read_value)());
      // insert_or_assign makes a repeated key keep its last value.
      map.insert_or_assign(std::move(key), std::move(value));
    }
    return map;
  }

  Result<std::uint64_t> u64() {
    std::uint64_t value = 0;
    if (!in_.get(value)) return fail(end_of_file());
    return value;
  }

  Result<std::string> text() {
    DAZEVIZER_TRY(auto length, u64());
    std::span<const std::byte> bytes;
    // Comparing against remaining() first keeps a huge u64 length from being truncated by the
    // size_t cast.
    if (length > in_.remaining() || !in_.get_bytes(static_cast<std::size_t>(length), bytes)) {
      return fail(end_of_file());
    }
    std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The bytes are copied before validation, so an invalid key fails after one bounded
    // allocation.
    if (!utf8::is_valid(out)) return fail(IlvarenError::io(std::string(layout::kBadUtf8)));
    return out;
  }

  Result<std::vector<std::uint64_t>> id_list() {
    DAZEVIZER_TRY(auto count, u64());
    std::vector<std::uint64_t> ids;
    ids.reserve(reservation(count, sizeof(std::uint64_t)));
    for (std::uint64_t i = 0; i < count; ++i) {
      DAZEVIZER_TRY(auto id, u64());
      ids.push_back(id);
    }
    return ids;
  }

  // A map of (u64 key, u64 value) pairs: a term's node frequencies, or the document lengths.
  Result<TextIndex::NodeCounts> pairs() {
    DAZEVIZER_TRY(auto count, u64());
    TextIndex::NodeCounts map;
    // Each pair is 16 bytes, so at most 65536 entries are reserved ahead.
    map.reserve(reservation(count, 2 * sizeof(std::uint64_t)));
    for (std::uint64_t i = 0; i < count; ++i) {
      DAZEVIZER_TRY(auto key, u64());
      DAZEVIZER_TRY(auto value, u64());
      map.insert_or_assign(key, value);
    }
    return map;
  }

  ByteReader in_;
};

}  // namespace

std::vector<std::byte> encode_text_sidecar(const TextIndex& index) {
  ByteWriter w;
  w.put_bytes(layout::kMagic);
  w.put<std::uint32_t>(layout::kVersion);
  // Counts are written before their entries so the reader can size its loops and reservations.
  w.put<std::uint64_t>(index.keywords().size());
  for (const auto& [keyword, ids] : index.keywords()) {
    put_text(w, keyword);
    w.put<std::uint64_t>(ids.size());
    for (const std::uint64_t id : ids) w.put(id);
  }
  w.put<std::uint64_t>(index.postings().size());
  for (const auto& [term, nodes] : index.postings()) {
    put_text(w, term);
    w.put<std::uint64_t>(nodes.size());
    for (const auto& [id, tf] : nodes) {
      w.put(id);
      w.put(tf);
    }
  }
  w.put<std::uint64_t>(index.doc_len().size());
  for (const auto& [id, length] : index.doc_len()) {
    w.put(id);
    w.put(length);
  }
  return std::move(w).take();
}

Result<TextIndex> decode_text_sidecar(std::span<const std::byte> bytes) {
  SidecarReader in(bytes);
  // The sections are read in the order the encoder wrote them; any bytes left after the document
  // lengths are never examined.
  DAZEVIZER_TRY_VOID(in.header());
  DAZEVIZER_TRY(auto keywords, in.keywords());
  DAZEVIZER_TRY(auto postings, in.postings());
  DAZEVIZER_TRY(auto doc_len, in.doc_len());
  return TextIndex::from_stored(std::move(keywords), std::move(postings), std::move(doc_len));
}

}  // namespace dazevizer::index
