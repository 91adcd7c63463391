// The payload cell of the memory table: a node's JSON text exactly as it will be flushed, and the
// parsed value, built at most once on first use so that opening a database parses nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "filter/filter.hpp"
#include "json.hpp"

namespace dazevizer {
struct SignedText;
}

namespace dazevizer::storage {

class PayloadEntry {
 public:
  // Keeps `value` (non-negative integers stored unsigned) and its compact text. Cannot fail: should
  // the writer refuse the value (nesting past the limit, invalid UTF-8), the text is "null".
  static PayloadEntry from_value(json::Value value);
  // As from_value, keeping `compact_text`, which must be what json::write_compact gives for `value`:
  // a writer that already produced the text (the engine logs it first) does not write it twice.
  static PayloadEntry from_value_with_text(json::Value value, std::string_view compact_text);

  // Keeps `bytes` unchanged after checking they hold one JSON value and trailing whitespace only.
  // CorruptedFile "JSON 解析错误 ..." or "JSON 尾部数据无效 ..." otherwise. Any nesting depth is checked safely.
  static Result<PayloadEntry> from_raw(std::string_view bytes);
  // Keeps `bytes` unchanged, known to hold one JSON value because the text signer read them whole
  // (PayloadTextSigner::scan gave `scanned`): no second pass checks them.
  static PayloadEntry from_signed_raw(std::string_view bytes, const SignedText& scanned);

  PayloadEntry(PayloadEntry&& other) noexcept;
  PayloadEntry& operator=(PayloadEntry&& other) noexcept;
  PayloadEntry(const PayloadEntry&) = delete;
  PayloadEntry& operator=(const PayloadEntry&) = delete;
  ~PayloadEntry() { json::dismantle(value_); }

  // The stored text; never changes.
  std::string_view raw() const noexcept { return {raw_.get(), raw_size_}; }

  // The parsed value, parsing `raw` on first use (null when it does not build, e.g. nested past the
  // limit; never retried). Concurrent first callers parse once and all see the same value.
  const json::Value& get() const;

  // The filter's verdict on the payload: on the stored text when that settles it (no parse, a few
  // cache lines in a row instead of a walk over scattered nodes), else on the parsed value.
  bool passes(const Filter& filter) const;

  // The value if already parsed; never parses.
  const json::Value* cached_value() const noexcept;
  // estimate_json_memory of the parsed value, worked out once when it was parsed (the memory estimate
  // of a table, which every search records, would otherwise walk every parsed payload); nothing
  // before the value is parsed.
  std::optional<std::uint64_t> cached_value_estimate() const noexcept;
  // The text's length plus, once parsed, the value's estimate: what the cell adds to its table's
  // memory estimate.
  std::uint64_t heap_estimate() const noexcept;
  // A later first parse adds the value's estimate to `*parsed_bytes` (atomically: parses run under
  // the table's read lock). The counter must outlive the cell; nullptr stops the reports.
  void report_parses_to(std::atomic<std::uint64_t>* parsed_bytes) noexcept { parsed_bytes_ = parsed_bytes; }

 private:
  enum State : std::uint8_t { kEmpty, kFilling, kFilled };

  // Takes `*value` over when given; a failed allocation leaves it with the caller.
  PayloadEntry(std::string_view raw, json::Value* value, bool keys_ascending);

  std::unique_ptr<char[]> raw_;  // exactly raw_size_ bytes, no spare capacity
  std::size_t raw_size_ = 0;
  mutable std::atomic<std::uint8_t> state_{kEmpty};
  bool keys_ascending_ = false;  // the text's top-level names ascend (Filter::matches_text)
  mutable json::Value value_;  // meaningful once state_ is kFilled
  mutable std::uint64_t value_estimate_ = 0;  // estimate_json_memory(value_), set with it
  std::atomic<std::uint64_t>* parsed_bytes_ = nullptr;  // the owning table's running payload figure
};

}  // namespace dazevizer::storage
