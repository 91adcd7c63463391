/*
 * Holds a JSON payload as an owned copy of its text, plus a parsed tree that is filled at most
 * once, either from a value given at construction or lazily by the first get. An atomic byte moves
 * the tree's cell from empty to filling to filled. The thread that wins the compare-exchange
 * parses while the others wait on the atomic, and FillAttempt puts the cell back to empty if the
 * parse throws. Filters try the text first when it is short or no tree exists yet. The heap
 * estimate adds the tree's share only once it is filled.
 */
#include "storage/memtable/payload.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "json_scan.hpp"
#include "payload_json.hpp"

namespace dazevizer::storage {

namespace {

constexpr std::size_t kInitialTextCapacity = 128;
// Up to this length a payload's text is read rather than its parsed tree, even when the tree exists:
// a few cache lines in a row against a walk over scattered nodes.
constexpr std::size_t kShortPayloadBytes = 512;
// The writer puts an object's names in ascending byte order, each once, and nests no deeper than the
// reader accepts.
constexpr bool kWriterKeysAscend = true;

// Puts a cell whose parse was interrupted by an exception back to empty, so waiters retry.
class FillAttempt {
 public:
  FillAttempt(std::atomic<std::uint8_t>& state, std::uint8_t empty) : state_(state), empty_(empty) {}
  FillAttempt(const FillAttempt&) = delete;
  FillAttempt& operator=(const FillAttempt&) = delete;
  // Reached without finish only when an exception left the scope; notify_all wakes the threads
  // blocked waiting on the filling state.
  ~FillAttempt() {
    if (!done_) {
      state_.store(empty_, std::memory_order_release);
      state_.notify_all();
    }
  }
  void finish(std::uint8_t filled) {
    // The release store publishes value_ and value_estimate_ to readers that acquire the state.
    state_.store(filled, std::memory_order_release);
    state_.notify_all();
    done_ = true;
  }

 private:
  std::atomic<std::uint8_t>& state_;
  std::uint8_t empty_;
  bool done_ = false;
};

}  // namespace

PayloadEntry::PayloadEntry(std::string_view raw, json::Value* value, bool keys_ascending)
    : raw_(std::make_unique_for_overwrite<char[]>(raw.size())), raw_size_(raw.size()), keys_ascending_(keys_ascending) {
  // The entry owns its text with no terminator; raw_size_ holds its length.
  std::memcpy(raw_.get(), raw.data(), raw.size());
  if (value) {
    value_estimate_ = estimate_json_memory(*value);  // before the value is taken: the estimate allocates
    value_ = std::move(*value);
    // A given value fills the cell at once, so get never parses this text.
    state_.store(kFilled, std::memory_order_relaxed);
  }
}

PayloadEntry::PayloadEntry(PayloadEntry&& other) noexcept
    : raw_(std::move(other.raw_)),
      raw_size_(std::exchange(other.raw_size_, 0)),
      state_(other.state_.load(std::memory_order_acquire)),
      keys_ascending_(other.keys_ascending_),
      value_(std::move(other.value_)),
      value_estimate_(other.value_estimate_),
      parsed_bytes_(std::exchange(other.parsed_bytes_, nullptr)) {}

PayloadEntry& PayloadEntry::operator=(PayloadEntry&& other) noexcept {
  raw_ = std::move(other.raw_);
  raw_size_ = std::exchange(other.raw_size_, 0);
  state_.store(other.state_.load(std::memory_order_acquire), std::memory_order_release);
  keys_ascending_ = other.keys_ascending_;
  json::dismantle(value_);
  value_ = std::move(other.value_);
  value_estimate_ = other.value_estimate_;
  parsed_bytes_ = std::exchange(other.parsed_bytes_, nullptr);
  return *this;
}

PayloadEntry PayloadEntry::from_value(json::Value value) {
  json::DismantleOnExit drop_if_refused(value);
  json::normalize_integers(value);
  std::string text;
  text.reserve(kInitialTextCapacity);
  // A value the writer refuses is stored as the text null, while the tree kept is still the value
  // itself.
  if (!json::write_compact(value, text)) text = "null";
  return PayloadEntry(text, &value, kWriterKeysAscend);
}

PayloadEntry PayloadEntry::from_value_with_text(json::Value value, std::string_view compact_text) {
  json::DismantleOnExit drop_if_refused(value);
  json::normalize_integers(value);
  return PayloadEntry(compact_text, &value, kWriterKeysAscend);
}

Result<PayloadEntry> PayloadEntry::from_raw(std::string_view bytes) {
  // The quick scan reports key order in the same pass. Only input it rejects is checked in full,
  // and text that then passes is stored with keys_ascending false.
  if (const json::QuickScan quick = json::quick_scan(bytes); quick.accepted) {
    return PayloadEntry(bytes, nullptr, quick.keys_ascending);
  }
  auto checked = json::check_syntax(bytes);
  if (!checked) {
    const auto& e = checked.error();
    // The error kind picks the prefix: trailing bytes after a value, or any other syntax fault.
    const char* what = e.kind == json::ReadError::Kind::Trailing ? "JSON 尾部数据无效 (Invalid JSON tail): "
                                                                  : "JSON 解析错误 (JSON parse error): ";
    return fail(IlvarenError::corrupted_file(what + e.message));
  }
  return PayloadEntry(bytes, nullptr, false);
}

PayloadEntry PayloadEntry::from_signed_raw(std::string_view bytes, const SignedText& scanned) {
  return PayloadEntry(bytes, nullptr, scanned.keys_ascending);
}

bool PayloadEntry::passes(const Filter& filter) const {
  // A 300-byte payload is matched on its text even when parsed. A longer one uses its text only
  // before parsing, so a filter never forces a parse that matches_text can avoid. A nullopt
  // verdict falls through to the tree.
  if (raw_size_ <= kShortPayloadBytes || cached_value() == nullptr) {
    if (const auto verdict = filter.matches_text(raw(), keys_ascending_)) return *verdict;
  }
  return filter.matches(get());
}

const json::Value& PayloadEntry::get() const {
  std::uint8_t state = state_.load(std::memory_order_acquire);
  while (state != kFilled) {
    // Only the thread that swaps empty for filling parses. A failed exchange loads the current
    // state into `state`, and the checks below then wait or loop.
    if (state == kEmpty && state_.compare_exchange_strong(state, kFilling, std::memory_order_acquire)) {
      FillAttempt attempt(state_, kEmpty);
      auto parsed = json::read(raw());
      // Text that fails to parse is kept as a null tree rather than parsed again on each call.
      json::OwnedValue value = parsed ? std::move(*parsed) : json::OwnedValue(nullptr);
      // Estimated before the value is kept: should the estimate fail, the cell stays empty.
      value_estimate_ = estimate_json_memory(*value);
      value_ = std::move(*value);
      // The estimate goes onto the shared counter only when one is attached.
      if (parsed_bytes_) parsed_bytes_->fetch_add(value_estimate_, std::memory_order_relaxed);
      attempt.finish(kFilled);
      break;
    }
    // The state may come back empty after a parse that threw, and the loop then races for the
    // exchange again.
    if (state == kFilling) state_.wait(kFilling, std::memory_order_acquire);
    state = state_.load(std::memory_order_acquire);
  }
  return value_;
}

const json::Value* PayloadEntry::cached_value() const noexcept {
  // Never parses: nullptr while the cell is empty or filling.
  return state_.load(std::memory_order_acquire) == kFilled ? &value_ : nullptr;
}

std::optional<std::uint64_t> PayloadEntry::cached_value_estimate() const noexcept {
  if (state_.load(std::memory_order_acquire) != kFilled) return std::nullopt;
  return value_estimate_;
}

std::uint64_t PayloadEntry::heap_estimate() const noexcept {
  // Until parsed, only the text's bytes count.
  return raw_size_ + cached_value_estimate().value_or(0);
}

}  // namespace dazevizer::storage
