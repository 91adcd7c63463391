/*
 * Writes the main data file in two passes. plan walks every slot through MainFileSource to measure
 * the payload and edge sections and collect the edges, refusing unstorable lengths before any file
 * exists. write_sections then emits the header, payloads, inline vectors, edges and signatures in
 * exactly the order its computed offsets assume. The bytes go through a BufferedByteSink over
 * FileDrain into "<path>.tmp". write_main_file finishes and syncs that file, records its identity,
 * closes it, moves it into place and syncs the directory.
 */
#include "storage/file_format/main_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "bytes.hpp"

namespace dazevizer::storage::file_format {

namespace {

namespace mf = main_format;

// Sequential writes into the file at the offset reached so far.
class FileDrain {
 public:
  // offset_ advances by each written length, so every call lands right after the previous one and
  // the file is written strictly in sequence.
  explicit FileDrain(fs::File& file) : file_(file) {}
  Result<void> operator()(std::span<const std::byte> bytes) {
    DAZEVIZER_TRY_VOID(file_.write_at(offset_, bytes));
    offset_ += bytes.size();
    return {};
  }

 private:
  fs::File& file_;
  std::uint64_t offset_ = 0;
};

using BufferedFile = BufferedByteSink<FileDrain>;

struct CollectedEdge {
  std::uint64_t source;
  std::uint64_t target;
  // A view handed out by MainFileSource, which the source keeps valid until the writer returns.
  std::string_view label;
  float weight;
};

struct SectionLayout {
  // Counts a 12-byte head for every slot, free or not, plus each payload's text.
  std::uint64_t payload_bytes = 0;
  std::uint64_t edge_bytes = 0;
  std::vector<std::optional<std::string_view>> payloads;  // per slot; nothing for a free slot
  std::vector<CollectedEdge> edges;
};

IlvarenError label_too_long(std::uint64_t size) {
  return IlvarenError::serialization(fmt::format(
      "边标签过长，无法写入 (Edge label too long to store): {} 字节，上限 {}", size, mf::kMaxLabelBytes));
}

IlvarenError payload_too_long(std::uint64_t size) {
  return IlvarenError::serialization(fmt::format("Payload 过长，无法写入 (Payload too long to store): {} 字节，上限 {}",
                                                 size, std::numeric_limits<std::uint32_t>::max()));
}

// Whole signatures only. Example: 30 words at 3 words each give 10.
std::uint64_t signature_count(const MainFileContents& c) { return c.signatures.size() / c.signature_words; }

// The first pass: section lengths and the edge list in slot order, refusing lengths the file
// cannot store.
Result<SectionLayout> plan(const MainFileContents& c) {
  SectionLayout layout;
  layout.payloads.reserve(c.slot_ids.size());
  std::optional<IlvarenError> refused;
  for (const std::uint64_t id : c.slot_ids) {
    // A slot with id 0, or whose id has no payload, is written as free and adds only its head.
    const auto payload = id != 0 ? c.nodes->payload(id) : std::nullopt;
    layout.payloads.push_back(payload);
    layout.payload_bytes += mf::kPayloadHeadSize;
    if (!payload) continue;
    if (payload->size() > std::numeric_limits<std::uint32_t>::max()) {
      return fail(payload_too_long(payload->size()));
    }
    layout.payload_bytes += payload->size();
    // The sink cannot return an error, so the first label over kMaxLabelBytes is kept in `refused`
    // and reported after visit_edges returns. Edges of slots without a payload are never visited.
    c.nodes->visit_edges(id, [&](std::string_view label, std::uint64_t target, float weight) {
      if (label.size() > mf::kMaxLabelBytes && !refused) refused = label_too_long(label.size());
      layout.edges.push_back({id, target, label, weight});
      layout.edge_bytes += mf::kEdgeFixedSize + label.size();
    });
    if (refused) return fail(std::move(*refused));
  }
  return layout;
}

// Padded signatures go to the file this many at a time, each batch in one write as the unpadded array
// goes, with no copy the size of the whole block.
constexpr std::size_t kSignaturesPerBatch = 1024;

// Writes the count, then the signatures. Already-full-width ones go out in a single write.
// Narrower ones are copied into zero-filled batches of kSignaturesPerBatch, so each takes the
// first signature_words words of its kSignatureWords slot.
void write_signatures(BufferedFile& out, const MainFileContents& c) {
  const std::uint64_t count = signature_count(c);
  out.put(count);
  if (c.signature_words == mf::kSignatureWords) {
    out.put_bytes(std::as_bytes(c.signatures));
    return;
  }
  std::vector<std::uint64_t> batch;
  for (std::uint64_t first = 0; first < count; first += kSignaturesPerBatch) {
    const std::uint64_t n = std::min<std::uint64_t>(kSignaturesPerBatch, count - first);
    // assign refills the whole batch with zeros, so padding left over from the previous batch
    // never leaks into this one.
    batch.assign(n * mf::kSignatureWords, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto words = c.signatures.subspan((first + i) * c.signature_words, c.signature_words);
      std::copy(words.begin(), words.end(), batch.begin() + static_cast<std::ptrdiff_t>(i * mf::kSignatureWords));
    }
    out.put_bytes(std::as_bytes(std::span(batch)));
  }
}

void write_sections(BufferedFile& out, const MainFileContents& c, const SectionLayout& layout) {
  const std::uint64_t vector_bytes = c.inline_vectors ? c.inline_vectors->size() : 0;
  // Offsets come from the plan. Example: 120 payload bytes and no inline vectors put the edges at
  // kHeaderSize + 120. The writes below must follow this exact order.
  const std::uint64_t edge_offset = mf::kHeaderSize + layout.payload_bytes + vector_bytes;
  // The signature block always follows the edges, and its count is written even when it is 0, so
  // bq_offset is never 0.
  const std::uint64_t bq_offset = edge_offset + layout.edge_bytes;
  MainHeader header;
  header.version = mf::kVersion;
  header.dim = c.dim;
  header.next_id = c.next_id;
  header.node_count = c.slot_ids.size();
  header.payload_offset = mf::kHeaderSize;
  // A vector_offset of 0 marks vectors kept in the vector file.
  header.vector_offset = c.inline_vectors ? mf::kHeaderSize + layout.payload_bytes : 0;
  header.edge_offset = edge_offset;
  header.bq_offset = bq_offset;
  out.put_bytes(encode_main_header(header));
  for (std::size_t slot = 0; slot < c.slot_ids.size(); ++slot) {
    const auto& payload = layout.payloads[slot];
    // The id is written only when a payload was found, so an id with no payload reads back as a
    // free slot.
    out.put(payload ? c.slot_ids[slot] : std::uint64_t{0});
    out.put(payload ? static_cast<std::uint32_t>(payload->size()) : std::uint32_t{0});
    if (payload) {
      out.put_bytes(*payload);
    }
  }
  if (c.inline_vectors) {
    out.put_bytes(*c.inline_vectors);
  }
  for (const CollectedEdge& e : layout.edges) {
    out.put(e.source);
    out.put(e.target);
    // plan has already refused labels longer than kMaxLabelBytes.
    out.put(static_cast<std::uint16_t>(e.label.size()));
    out.put_bytes(e.label);
    out.put(e.weight);
  }
  write_signatures(out, c);
}

}  // namespace

// Packs the fields little-endian after the magic. The versioned field holds bq_offset from
// kFirstBqVersion and edge_end up to kLastEdgeLimitVersion; it stays 0 where neither applies. The
// edge_end assignment comes second, so it wins if the two ranges ever overlap.
std::array<std::byte, main_format::kHeaderSize> encode_main_header(const MainHeader& h) {
  std::array<std::byte, mf::kHeaderSize> out{};
  std::memcpy(out.data(), mf::kMagic.data(), mf::kMagic.size());
  store_le(out, mf::kVersionAt, h.version);
  store_le(out, mf::kDimAt, h.dim);
  store_le(out, mf::kNextIdAt, h.next_id);
  store_le(out, mf::kNodeCountAt, h.node_count);
  store_le(out, mf::kPayloadOffsetAt, h.payload_offset);
  store_le(out, mf::kVectorOffsetAt, h.vector_offset);
  store_le(out, mf::kEdgeOffsetAt, h.edge_offset);
  std::uint64_t versioned = 0;
  if (h.version >= mf::kFirstBqVersion) versioned = h.bq_offset;
  if (h.version <= mf::kLastEdgeLimitVersion) versioned = h.edge_end;
  store_le(out, mf::kVersionedFieldAt, versioned);
  return out;
}

// The same write, without reporting the placed file to the caller.
Result<MainFileSummary> write_main_file(fs::FileSystem& fs, const std::string& path, const MainFileContents& contents) {
  std::optional<SavedFile> placed;
  return write_main_file(fs, path, contents, placed);
}

Result<MainFileSummary> write_main_file(fs::FileSystem& fs, const std::string& path, const MainFileContents& contents,
                                        std::optional<SavedFile>& placed, const Placement& placement) {
  // plan runs first, so a Serialization error leaves every file untouched.
  DAZEVIZER_TRY(auto layout, plan(contents));
  const std::string temp = path + ".tmp";
  DAZEVIZER_TRY(auto file, fs::create_exclusive(fs, temp));
  BufferedFile out(FileDrain(file), mf::kBufferSize);
  write_sections(out, contents, layout);
  DAZEVIZER_TRY_VOID(out.finish());
  DAZEVIZER_TRY_VOID(file.sync());
  // The identity is taken from the open file, before it is closed and renamed.
  const SavedFile saved{.identity = identify(file)};
  DAZEVIZER_TRY_VOID(file.close());
  DAZEVIZER_TRY_VOID(move_into_place(fs, temp, path, placement));
  // Recorded the moment the name holds it, before anything that can fail or throw: a failed directory
  // sync leaves the file at its name all the same.
  placed = saved;
  DAZEVIZER_TRY_VOID(fs::sync_dir_named(fs, fs::parent_dir(path)));
  // out.written() is the number of bytes written, reported as the file's size.
  return MainFileSummary{contents.slot_ids.size(), signature_count(contents), out.written(), saved};
}

}  // namespace dazevizer::storage::file_format
