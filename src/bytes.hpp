// Little-endian encoding of fixed-width integers into byte buffers, and a bounds-checked reader.
// Every binary format of the system is written and read through these two types.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dazevizer {

static_assert(std::endian::native == std::endian::little, "file formats assume a little-endian host");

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
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
  }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  std::size_t size() const noexcept { return bytes_.size(); }
  void clear() noexcept { bytes_.clear(); }
  std::span<const std::byte> bytes() const noexcept { return bytes_; }
  std::vector<std::byte> take() && { return std::move(bytes_); }

 private:
  std::vector<std::byte> bytes_;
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
// that starts at 0.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> data) noexcept;
inline std::uint32_t crc32(std::span<const std::byte> data) noexcept { return crc32_update(0, data); }

}  // namespace dazevizer
