// Little-endian encoding of fixed-width values: a growing writer, a buffered writer that drains into
// a file or sink, a bounds-checked reader, and fixed-offset access for layouts read in place.
// Every binary format of the system is written and read through these.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"

namespace dazevizer {

static_assert(std::endian::native == std::endian::little, "file formats assume a little-endian host");

// Fixed-offset access for layouts read or patched in place. The caller has checked that
// [offset, offset + sizeof(T)) lies within the bytes.
template <class T>
  requires std::is_arithmetic_v<T>
T load_le(std::span<const std::byte> bytes, std::size_t offset) noexcept {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

template <class T>
  requires std::is_arithmetic_v<T>
void store_le(std::span<std::byte> bytes, std::size_t offset, T value) noexcept {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Appends little-endian values to a growing byte buffer.
class ByteWriter {
 public:
  template <class T>
    requires std::is_arithmetic_v<T>
  void put(T value) {
    const auto at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
  }
  void put_bytes(std::span<const std::byte> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  void put_bytes(std::string_view data) { put_bytes(std::as_bytes(std::span(data.data(), data.size()))); }
  // Overwrites a value written earlier (a length filled in after its body).
  template <class T>
    requires std::is_arithmetic_v<T>
  void patch(std::size_t offset, T value) {
    store_le(bytes_, offset, value);
  }
  // Appends `n` zero bytes and gives them to the caller to fill in (with a SpanWriter): one growth for
  // a whole record whose size is known. The span is valid until the next change of the writer.
  std::span<std::byte> extend(std::size_t n) {
    const auto at = bytes_.size();
    bytes_.resize(at + n);
    return std::span(bytes_).subspan(at);
  }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }
  void clear() noexcept { bytes_.clear(); }
  std::span<const std::byte> bytes() const noexcept { return bytes_; }
  std::vector<std::byte> take() && { return std::move(bytes_); }

 private:
  std::vector<std::byte> bytes_;
};

// Writes little-endian values in order into a span sized beforehand, which no write can grow. A write
// that does not fit is a fault in the caller's sizing: an invariant, checked at every write.
class SpanWriter {
 public:
  explicit SpanWriter(std::span<std::byte> bytes) noexcept : bytes_(bytes) {}

  template <class T>
    requires std::is_arithmetic_v<T>
  void put(T value) {
    DAZEVIZER_INVARIANT(sizeof(T) <= remaining(), "write past the end of a sized span");
    std::memcpy(bytes_.data() + pos_, &value, sizeof(T));
    pos_ += sizeof(T);
  }
  void put_bytes(std::span<const std::byte> data) {
    DAZEVIZER_INVARIANT(data.size() <= remaining(), "write past the end of a sized span");
    if (!data.empty()) std::memcpy(bytes_.data() + pos_, data.data(), data.size());
    pos_ += data.size();
  }
  void put_bytes(std::string_view data) { put_bytes(std::as_bytes(std::span(data.data(), data.size()))); }
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }

 private:
  std::span<std::byte> bytes_;
  std::size_t pos_ = 0;  // Invariant: pos_ <= bytes_.size()
};

// Writes little-endian values through a buffer of `capacity` bytes into `drain`, a callable taking
// std::span<const std::byte> and returning a status such as Result<void>. Buffered bytes are drained
// before a write that would overflow the buffer; a write of a whole buffer or more then goes
// straight through. The first failure sticks: later writes are dropped and finish() returns it.
template <class Drain>
class BufferedByteSink {
 public:
  using Status = std::invoke_result_t<Drain&, std::span<const std::byte>>;

  BufferedByteSink(Drain drain, std::size_t capacity) : drain_(std::move(drain)), capacity_(capacity) {
    buffer_.reserve(capacity);
  }

  template <class T>
    requires std::is_arithmetic_v<T>
  void put(T value) {
    std::byte raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    put_bytes(raw);
  }
  void put_bytes(std::span<const std::byte> data) {
    if (!status_) return;
    written_ += data.size();
    if (buffer_.size() + data.size() > capacity_) {
      drain_buffer();
      if (!status_) return;
      if (data.size() >= capacity_) {
        status_ = drain_(data);
        return;
      }
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }
  void put_bytes(std::string_view data) { put_bytes(std::as_bytes(std::span(data.data(), data.size()))); }
  // Every element of a contiguous array of arithmetic values, in order.
  template <class T>
    requires std::is_arithmetic_v<T>
  void put_all(std::span<const T> values) {
    put_bytes(std::as_bytes(values));
  }
  template <class T, class Allocator>
    requires std::is_arithmetic_v<T>
  void put_all(const std::vector<T, Allocator>& values) {
    put_all(std::span<const T>(values));
  }

  // Bytes accepted so far, drained or not.
  std::uint64_t written() const noexcept { return written_; }
  // Drains what is buffered; the first failure of any write, or success.
  Status finish() {
    drain_buffer();
    return status_;
  }

 private:
  void drain_buffer() {
    if (status_ && !buffer_.empty()) status_ = drain_(std::span<const std::byte>(buffer_));
    buffer_.clear();
  }
  Drain drain_;
  std::size_t capacity_;
  std::vector<std::byte> buffer_;
  std::uint64_t written_ = 0;
  Status status_{};
};

// Reads little-endian values from a byte span. Every read checks pos + k <= end; a failed read
// returns false and leaves the position unchanged, so callers turn it into their own error text.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}
  explicit ByteReader(std::string_view bytes) noexcept
      : bytes_(std::as_bytes(std::span(bytes.data(), bytes.size()))) {}

  template <class T>
    requires std::is_arithmetic_v<T>
  [[nodiscard]] bool get(T& out) noexcept {
    if (!has(sizeof(T))) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  // A view of the next n bytes.
  [[nodiscard]] bool get_bytes(std::size_t n, std::span<const std::byte>& out) noexcept {
    if (!has(n)) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // `count` values of T into `out` (resized to count).
  template <class T, class Allocator>
    requires std::is_arithmetic_v<T>
  [[nodiscard]] bool get_array(std::uint64_t count, std::vector<T, Allocator>& out) {
    std::span<const std::byte> raw;
    if (count > remaining() / sizeof(T) || !get_bytes(count * sizeof(T), raw)) return false;
    out.resize(count);
    if (count != 0) std::memcpy(out.data(), raw.data(), raw.size());
    return true;
  }
  [[nodiscard]] bool skip(std::size_t n) noexcept {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }
  bool has(std::size_t n) const noexcept { return n <= bytes_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;  // Invariant: pos_ <= bytes_.size()
};

// CRC-32 (IEEE 802.3, the value zlib's crc32 gives). `crc32_update` continues a running value
// that starts at 0. Uses carry-less multiplication when the processor has it.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data) noexcept;
// The two implementations behind crc32_update, identical in result; exposed so tests can hold one
// against the other. The `_pclmul` form requires a processor with PCLMULQDQ and SSE4.1.
std::uint32_t crc32_update_zlib(std::uint32_t crc, std::span<const std::byte> data) noexcept;
std::uint32_t crc32_update_pclmul(std::uint32_t crc, std::span<const std::byte> data) noexcept;
inline std::uint32_t crc32(std::span<const std::byte> data) noexcept { return crc32_update(0, data); }

}  // namespace dazevizer
