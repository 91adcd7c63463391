/*
 * Encodes log entries into framed records and decodes record bodies back, for f16, float and u64
 * vectors. A body is a u32 tag, the entry's variant index, followed by its fields in a fixed
 * order: fixed-width numbers, plus counted texts and element vectors. record_size computes the
 * body size up front and refuses oversized or non-UTF-8 entries. put_record then writes length,
 * body and CRC into exactly that space, with an invariant tying the computed size to what
 * put_fields wrote. BodyDecoder reads a body field by field and stops at the first fault, which
 * decode_body and decodes_exactly report.
 */
#include "storage/wal/entry.hpp"

#include "utf8.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "storage/wal/format.hpp"

namespace dazevizer::storage {

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Saturates at the largest size_t instead of wrapping, so an absurd entry sizes as too large and
// record_size refuses it rather than seeing a small wrapped number.
std::size_t add_sat(std::size_t a, std::size_t b) noexcept { return a > kSizeMax - b ? kSizeMax : a + b; }

// A text is a u64 byte count, then its bytes: "abc" takes 11 bytes.
std::size_t text_size(const std::string& text) noexcept { return add_sat(8, text.size()); }

template <class T>
std::size_t vector_size(const std::vector<T>& v) noexcept {
  // The same layout with a count of elements: 3 floats take 8 + 12 = 20 bytes. The bound is tested
  // by division, so the product cannot overflow.
  return v.size() > (kSizeMax - 8) / sizeof(T) ? kSizeMax : 8 + v.size() * sizeof(T);
}

void put_text(SpanWriter& out, const std::string& text) {
  out.put<std::uint64_t>(text.size());
  out.put_bytes(text);
}

// Elements are stored exactly as they sit in memory: the host is little-endian and f16 is its bits.
template <class T>
void put_vector(SpanWriter& out, const std::vector<T>& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  out.put<std::uint64_t>(v.size());
  out.put_bytes(std::as_bytes(std::span(v)));
}

template <class T>
void put_fields(SpanWriter& out, const WalEntry<T>& entry) {
  // The tag is the variant's index, so decode_fields' case numbers must follow WalEntry's
  // alternative order. Each branch below must write its fields in the order decode_fields reads
  // them and encoded_body_size counts them.
  out.put<std::uint32_t>(static_cast<std::uint32_t>(entry.index()));
  std::visit(Overloaded{
                 [&](const wal::TxBegin& e) { out.put(e.tx_id); },
                 [&](const wal::TxCommit& e) { out.put(e.tx_id); },
                 [&](const wal::Insert<T>& e) {
                   out.put(e.id);
                   put_vector(out, e.vector);
                   put_text(out, e.payload);
                 },
                 [&](const wal::Link& e) {
                   out.put(e.src);
                   out.put(e.dst);
                   put_text(out, e.label);
                   out.put(e.weight);
                 },
                 [&](const wal::Delete& e) { out.put(e.id); },
                 [&](const wal::Unlink& e) {
                   out.put(e.src);
                   out.put(e.dst);
                 },
                 [&](const wal::UpdatePayload& e) {
                   out.put(e.id);
                   put_text(out, e.payload);
                 },
                 [&](const wal::UpdateVector<T>& e) {
                   out.put(e.id);
                   put_vector(out, e.vector);
                 },
                 [&](const wal::UnlinkLabel& e) {
                   out.put(e.src);
                   out.put(e.dst);
                   put_text(out, e.label);
                 },
             },
             entry);
}

bool is_utf8_text(const std::string& a) noexcept {
  return utf8::is_valid(std::as_bytes(std::span(a.data(), a.size())));
}

template <class T>
bool all_texts_utf8(const WalEntry<T>& entry) noexcept {
  // Only the four kinds that carry a label or payload are checked; every other kind passes.
  return std::visit(Overloaded{
                        [](const wal::Insert<T>& e) { return is_utf8_text(e.payload); },
                        [](const wal::Link& e) { return is_utf8_text(e.label); },
                        [](const wal::UpdatePayload& e) { return is_utf8_text(e.payload); },
                        [](const wal::UnlinkLabel& e) { return is_utf8_text(e.label); },
                        [](const auto&) { return true; },
                    },
                    entry);
}

// Reads the fields of one body; the first fault is kept as the description and ends the decode.
class BodyDecoder {
 public:
  explicit BodyDecoder(std::span<const std::byte> body) noexcept : in_(body) {}

  const std::string& fault() const noexcept { return fault_; }
  bool ok() const noexcept { return fault_.empty(); }
  bool at_end() const noexcept { return in_.remaining() == 0; }

  template <class I>
  I number(const char* field) {
    // After a fault nothing more is read and a zero value comes back, so decode_fields can keep
    // calling; decode_with then drops the entry by checking ok().
    I value{};
    if (ok() && !in_.get(value)) cut_short(field);
    return value;
  }

  std::string text(const char* field) {
    std::span<const std::byte> bytes;
    if (!counted_bytes(field, 1, bytes)) return {};
    // The count fit the body, but the bytes must also be valid UTF-8, the rule record_size applies
    // when writing.
    if (!utf8::is_valid(bytes)) {
      fault_ = fmt::format("field `{}` is not valid UTF-8", field);
      return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  template <class T>
  std::vector<T> elements(const char* field) {
    std::span<const std::byte> bytes;
    if (!counted_bytes(field, sizeof(T), bytes)) return {};
    std::vector<T> v(bytes.size() / sizeof(T));
    // counted_bytes makes bytes.size() an exact multiple of sizeof(T), so the copy fills v
    // exactly; it is skipped for zero elements.
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
  }

 private:
  void cut_short(const char* field) {
    fault_ = fmt::format("body ends inside field `{}` at byte {}", field, in_.position());
  }

  // A u64 count of `width`-byte items, checked against the bytes that remain before anything is taken.
  bool counted_bytes(const char* field, std::size_t width, std::span<const std::byte>& out) {
    const auto count = number<std::uint64_t>(field);
    if (!ok()) return false;
    // Comparing with remaining / width avoids a multiplication: with 10 bytes left and width 4, a
    // count of 2 takes 8 bytes and a count of 3 is refused, and a huge count cannot overflow count
    // * width. Since the count is then at most remaining / width, the cast and product below fit
    // in size_t.
    if (count > in_.remaining() / width) {
      fault_ = fmt::format("field `{}` claims {} items of {} bytes but only {} bytes remain", field, count, width,
                           in_.remaining());
      return false;
    }
    return in_.get_bytes(static_cast<std::size_t>(count) * width, out);
  }

  ByteReader in_;
  std::string fault_;
};

template <class T>
WalEntry<T> decode_fields(BodyDecoder& d, std::uint32_t tag) {
  // Fields are read in order even after a fault; their values are then meaningless and decode_with
  // returns the fault instead.
  switch (tag) {
    case 0: return wal::TxBegin{d.number<std::uint64_t>("tx_id")};
    case 1: return wal::TxCommit{d.number<std::uint64_t>("tx_id")};
    case 2: {
      wal::Insert<T> e;
      e.id = d.number<std::uint64_t>("id");
      e.vector = d.elements<T>("vector");
      e.payload = d.text("payload");
      return e;
    }
    case 3: {
      wal::Link e;
      e.src = d.number<std::uint64_t>("src");
      e.dst = d.number<std::uint64_t>("dst");
      e.label = d.text("label");
      e.weight = d.number<float>("weight");
      return e;
    }
    case 4: return wal::Delete{d.number<std::uint64_t>("id")};
    case 5: {
      wal::Unlink e;
      e.src = d.number<std::uint64_t>("src");
      e.dst = d.number<std::uint64_t>("dst");
      return e;
    }
    case 6: {
      wal::UpdatePayload e;
      e.id = d.number<std::uint64_t>("id");
      e.payload = d.text("payload");
      return e;
    }
    case 7: {
      wal::UpdateVector<T> e;
      e.id = d.number<std::uint64_t>("id");
      e.vector = d.elements<T>("vector");
      return e;
    }
    default: {  // 8: the caller has refused every larger tag
      wal::UnlinkLabel e;
      e.src = d.number<std::uint64_t>("src");
      e.dst = d.number<std::uint64_t>("dst");
      e.label = d.text("label");
      return e;
    }
  }
}

template <class T>
std::size_t encoded_body_size(const WalEntry<T>& entry) noexcept {
  // Each body starts with a 4-byte tag; ids, tx ids, src and dst take 8 bytes and a weight takes
  // 4. An Insert with three floats and a 5-byte payload is 4 + 8 + 20 + 13 = 45 bytes.
  constexpr std::size_t kTag = 4;
  return std::visit(Overloaded{
                        [](const wal::TxBegin&) { return kTag + 8; },
                        [](const wal::TxCommit&) { return kTag + 8; },
                        [](const wal::Insert<T>& e) {
                          return add_sat(add_sat(kTag + 8, vector_size(e.vector)), text_size(e.payload));
                        },
                        [](const wal::Link& e) { return add_sat(kTag + 16 + 4, text_size(e.label)); },
                        [](const wal::Delete&) { return kTag + 8; },
                        [](const wal::Unlink&) { return kTag + 16; },
                        [](const wal::UpdatePayload& e) { return add_sat(kTag + 8, text_size(e.payload)); },
                        [](const wal::UpdateVector<T>& e) { return add_sat(kTag + 8, vector_size(e.vector)); },
                        [](const wal::UnlinkLabel& e) { return add_sat(kTag + 16, text_size(e.label)); },
                    },
                    entry);
}

}  // namespace

template <class T>
Result<std::size_t> record_size(const WalEntry<T>& entry) {
  const std::size_t body_size = encoded_body_size(entry);
  // Size is checked before UTF-8, so an oversized entry is refused without its texts being
  // scanned.
  if (body_size > wal_format::kMaxBodyBytes) {
    return fail(IlvarenError::serialization(fmt::format("log record body of {} bytes exceeds the limit of {} bytes",
                                                        body_size, wal_format::kMaxBodyBytes)));
  }
  if (!all_texts_utf8(entry)) return fail(IlvarenError::serialization("log record text is not valid UTF-8"));
  // The body plus the frame around it is the `size` that put_record expects.
  return body_size + wal_format::kFrameOverhead;
}

template <class T>
void put_record(const WalEntry<T>& entry, std::size_t size, ByteWriter& out) {
  // `size` must come from record_size for this same entry, or the invariant below fails. The frame
  // is the u32 body length, the body, then the CRC32 of the body alone (tag and fields, not the
  // length).
  const std::span<std::byte> record = out.extend(size);
  const std::size_t body_size = size - wal_format::kFrameOverhead;
  SpanWriter slot(record);
  slot.put(static_cast<std::uint32_t>(body_size));
  put_fields(slot, entry);
  DAZEVIZER_INVARIANT(slot.position() == 4 + body_size, "log record body differs from its computed size");
  slot.put(crc32(record.subspan(4, body_size)));
}

template <class T>
Result<void> append_record(const WalEntry<T>& entry, ByteWriter& out) {
  // record_size runs first, so a refused entry leaves `out` unextended.
  DAZEVIZER_TRY(auto size, record_size(entry));
  put_record(entry, size, out);
  return {};
}

namespace {

template <class T>
std::expected<WalEntry<T>, std::string> decode_with(BodyDecoder& d) {
  const auto tag = d.number<std::uint32_t>("tag");
  if (!d.ok()) return std::unexpected(d.fault());
  // decode_fields' default branch depends on this check having refused every tag past the last
  // kind.
  if (tag >= wal_format::kTagCount) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", tag,
                                       wal_format::kTagCount));
  }
  WalEntry<T> entry = decode_fields<T>(d, tag);
  if (!d.ok()) return std::unexpected(d.fault());
  return entry;
}

}  // namespace

template <class T>
std::expected<WalEntry<T>, std::string> decode_body(std::span<const std::byte> body) {
  BodyDecoder d(body);
  return decode_with<T>(d);
}

template <class T>
bool decodes_exactly(std::span<const std::byte> body) {
  BodyDecoder d(body);
  // True only when the body decodes and every byte was consumed, so a body with extra bytes at its
  // end is not exact.
  return decode_with<T>(d).has_value() && d.at_end();
}

// Explicit instantiations for the three element types, so the template definitions can stay in
// this file.
#define DAZEVIZER_WAL_ENTRY_INSTANTIATE(T)                                                      \
  template Result<std::size_t> record_size<T>(const WalEntry<T>&);                              \
  template void put_record<T>(const WalEntry<T>&, std::size_t, ByteWriter&);                    \
  template Result<void> append_record<T>(const WalEntry<T>&, ByteWriter&);                      \
  template std::expected<WalEntry<T>, std::string> decode_body<T>(std::span<const std::byte>);  \
  template bool decodes_exactly<T>(std::span<const std::byte>);

DAZEVIZER_WAL_ENTRY_INSTANTIATE(f16)
DAZEVIZER_WAL_ENTRY_INSTANTIATE(float)
DAZEVIZER_WAL_ENTRY_INSTANTIATE(std::uint64_t)

#undef DAZEVIZER_WAL_ENTRY_INSTANTIATE

}  // namespace dazevizer::storage
