// Functions over payload values shared by the filter and the memory table: the payload signature
// (one bit per leaf), the property-index key of a value and the heap estimate of a value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"
#include "json_scanner.hpp"
#include "siphash.hpp"

namespace dazevizer {

// The hash of leaf texts: SipHash-1-3, under two zero keys.
using LeafHasher = SipHasher<1, 3>;

// The signature bit (a word with one bit set) of the leaf `path` + ":" + rendering of `scalar`:
// SipHash-1-3 under zero keys of that text followed by the byte 0xFF, low 6 bits. `scalar` must be a
// boolean ("true"/"false"), a number (the writer's text) or a string (its bytes, unquoted).
std::uint64_t payload_leaf_bit(std::string_view path, const json::Value& scalar);

// ORs into `signature` the bit of every leaf of `value`, naming leaves by dotted object paths under
// `prefix`; arrays add nothing to the path and nulls set no bit. Iterative: safe at any depth.
void flatten_and_hash_json(std::string_view prefix, const json::Value& value, std::uint64_t& signature);

// The signature of a whole payload: flatten_and_hash_json from 0 under the empty prefix.
std::uint64_t payload_signature(const json::Value& payload);

// What the text signer found in a text it read to its end: the text is one JSON value the reader
// accepts.
struct SignedText {
  std::uint64_t signature;  // payload_signature of the value the reader builds
  bool keys_ascending;  // as json::QuickScan::keys_ascending
};

// Payload signatures read straight from stored texts: no parsed tree, no allocation. Reuse one signer
// for many texts (its room is set up once); one per thread.
class PayloadTextSigner {
 public:
  PayloadTextSigner() noexcept = default;

  // payload_signature of the value json::read builds from `text`, or nothing when only the reader can
  // tell: a text it may refuse (a syntax fault, a byte order mark), an object whose names repeat, are
  // escaped or do not ascend, a \u escape of a surrogate, nesting past json::kQuickDepth, a number
  // too long or out of a double's range.
  std::optional<std::uint64_t> signature_of(std::string_view text) noexcept;
  // signature_of with what the same pass tells of the text's syntax, so that a reader of stored texts
  // checks and signs each in one pass; nothing where signature_of gives nothing.
  std::optional<SignedText> scan(std::string_view text) noexcept;

 private:
  template <class>
  friend class json::Scanner;

  // The hasher fed with a value's dotted path, and whether that path is the empty text.
  struct Path {
    LeafHasher hasher{0, 0};  // the leaf hash's keys: payload_leaf_bit
    bool empty = true;
  };

  // The scanner's events (json::NoScanEvents says what each reports).
  static constexpr bool kExponents = true;
  bool opened(bool object, std::size_t depth) noexcept;
  bool member(std::string_view raw_name, bool escaped, std::size_t depth) noexcept;
  bool text(std::string_view raw, bool escaped, std::size_t depth) noexcept;
  bool boolean(bool value, std::size_t depth) noexcept;
  bool number(std::string_view token, bool integral, std::size_t depth) noexcept;

  // Adds the bit of the leaf at `depth` whose rendering is `rendering`.
  void add_leaf(std::size_t depth, std::string_view rendering) noexcept;

  std::array<Path, json::kQuickDepth + 1> paths_;  // [d]: the path of the value d containers deep
  std::array<std::string_view, json::kQuickDepth + 1> last_names_;  // [d]: the name read last at d
  std::array<bool, json::kQuickDepth + 1> named_{};  // [d]: whether the object at d has had a name
  std::uint64_t signature_ = 0;
};

// The property-index key: "null", "b:true", "n:1", "n:1.0", "s:text", or "j:" + compact text.
std::string value_to_index_key(const json::Value& value);

// Heap bytes of a parsed value: 32 per node, plus string capacities, 32 per array slot of capacity
// and object key capacities. Iterative.
std::uint64_t estimate_json_memory(const json::Value& value);

}  // namespace dazevizer
