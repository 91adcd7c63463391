// The quick JSON scanner: one pass over a text, no token buffer, no allocation. It accepts only what
// the full reader certainly accepts and leaves the rest (exponents unless asked for, \u escapes of
// surrogates, very long numbers, deep nesting, a byte-order mark) to it. What it reads it can report
// to an event sink, so a walk over a stored payload needs no parsed tree.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "utf8.hpp"

namespace dazevizer::json {

// Deeper documents are left to the full reader.
inline constexpr std::size_t kQuickDepth = 64;
// A plain decimal of at most this many characters always reads as a finite double; longer ones may
// overflow, which the full reader refuses.
inline constexpr std::size_t kQuickNumberChars = 300;

// Whether `last` then `next` ascend strictly, compared byte by byte as the reader orders names. In
// line: names of one object nearly always differ in their first bytes, where a library comparison
// costs a call.
inline bool ascends(std::string_view last, std::string_view next) noexcept {
  const std::size_t common = last.size() < next.size() ? last.size() : next.size();
  for (std::size_t k = 0; k < common; ++k) {
    if (last[k] != next[k]) return static_cast<unsigned char>(last[k]) < static_cast<unsigned char>(next[k]);
  }
  return last.size() < next.size();
}

// The sink of a scan that only checks. A sink's hooks return false to stop the scan, which then
// accepts nothing. `depth` counts the containers open around the value (0: the document's value);
// a member's name is reported at the depth of its value. Nulls and empty containers report nothing.
struct NoScanEvents {
  // Whether numbers may carry an exponent (the sink then vouches for their range).
  static constexpr bool kExponents = false;
  bool opened(bool /*object*/, std::size_t /*depth*/) { return true; }  // depth: of its members
  // `raw`: the bytes between the quotes, escapes undecoded; `escaped`: whether they hold any.
  bool member(std::string_view /*raw_name*/, bool /*escaped*/, std::size_t /*depth*/) { return true; }
  bool text(std::string_view /*raw*/, bool /*escaped*/, std::size_t /*depth*/) { return true; }
  bool boolean(bool /*value*/, std::size_t /*depth*/) { return true; }
  // `integral`: written without a fraction or an exponent.
  bool number(std::string_view /*token*/, bool /*integral*/, std::size_t /*depth*/) { return true; }
};

template <class Events = NoScanEvents>
class Scanner {
 public:
  explicit Scanner(std::string_view text, Events& events)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), events_(events) {}

  // After document(): QuickScan::keys_ascending, before the acceptance is known.
  bool keys_ascending() const noexcept { return keys_ascending_; }

  // Whether the whole text is one value followed only by space, tab, LF or CR, as check_syntax reads it.
  bool document() {
    skip_space();
    keys_ascending_ = at('{');
    for (;;) {
      const Step step = value();
      if (step == Step::Fail) return false;
      if (step == Step::Opened) continue;
      if (!after_value()) return false;
      if (depth_ == 0) return p_ == end_;
    }
  }

 private:
  // What reading at a value position did: read a whole value, opened a container whose first
  // element comes next, or found a fault (or something for the full reader).
  enum class Step { Done, Opened, Fail };

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool at(unsigned char c) const { return p_ != end_ && *p_ == c; }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  static Step done_if(bool ok) { return ok ? Step::Done : Step::Fail; }

  std::string_view since(const unsigned char* from) const {
    return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(p_ - from)};
  }

  // Reads one scalar, or opens a container (an empty one is read whole).
  Step value() {
    if (p_ == end_) return Step::Fail;
    switch (*p_) {
      case '{': return open(kObject, '}');
      case '[': return open(kArray, ']');
      case '"': {
        const unsigned char* start = p_ + 1;
        bool escaped = false;
        if (!string(escaped)) return Step::Fail;
        return done_if(events_.text(std::string_view(reinterpret_cast<const char*>(start),
                                                     static_cast<std::size_t>(p_ - 1 - start)),
                                    escaped, depth_));
      }
      case 't': return done_if(literal("true") && events_.boolean(true, depth_));
      case 'f': return done_if(literal("false") && events_.boolean(false, depth_));
      case 'n': return done_if(literal("null"));
      default: {
        const unsigned char* start = p_;
        bool integral = true;
        return done_if(number(integral) && events_.number(since(start), integral, depth_));
      }
    }
  }

  // After a value: closes finished containers and stops before the next value; true with depth 0
  // when the document's value is complete.
  bool after_value() {
    for (;;) {
      skip_space();
      if (depth_ == 0) return true;
      const bool object = stack_[depth_ - 1] == kObject;
      if (at(',')) {
        ++p_;
        skip_space();
        return !object || key();
      }
      if (!at(object ? '}' : ']')) return false;
      ++p_;
      --depth_;
    }
  }

  Step open(bool kind, unsigned char closer) {
    ++p_;
    skip_space();
    if (at(closer)) {
      ++p_;
      return Step::Done;
    }
    if (depth_ == kQuickDepth) return Step::Fail;
    stack_[depth_++] = kind;
    if (!events_.opened(kind == kObject, depth_)) return Step::Fail;
    if (kind == kObject && !key()) return Step::Fail;
    return Step::Opened;
  }

  // A member name and its colon, leaving the position at the member's value.
  bool key() {
    if (!at('"')) return false;
    const unsigned char* name = p_ + 1;
    bool escaped = false;
    if (!string(escaped)) return false;
    const std::string_view raw_name(reinterpret_cast<const char*>(name), static_cast<std::size_t>(p_ - 1 - name));
    if (depth_ == 1) note_top_level_name(raw_name, escaped);
    if (!events_.member(raw_name, escaped, depth_)) return false;
    skip_space();
    if (!at(':')) return false;
    ++p_;
    skip_space();
    return true;
  }

  bool string(bool& escaped) {
    ++p_;
    while (p_ != end_) {
      while (p_ != end_ && kPlainInString[*p_]) ++p_;
      if (p_ == end_) break;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        escaped = true;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t n = utf8::sequence_length(
          std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)), 0);
      if (n == 0) return false;
      p_ += n;
    }
    return false;
  }

  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't': p_ += 2; return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - p_ < 6) return false;
    for (int k = 2; k < 6; ++k) {
      if (!is_hex(p_[k])) return false;
    }
    // Surrogates must pair up; the full reader checks that.
    const auto lower = [](unsigned char c) { return static_cast<unsigned char>(c | 0x20); };
    const unsigned char second = lower(p_[3]);
    if (lower(p_[2]) == 'd' && (second == '8' || second == '9' || (second >= 'a' && second <= 'f'))) return false;
    p_ += 6;
    return true;
  }

  // Without Events::kExponents an 'e' after the digits is no valid continuation, which hands the text
  // to the full reader (an exponent may overflow a double, which it refuses).
  bool number(bool& integral) {
    const unsigned char* start = p_;
    if (at('-')) ++p_;
    if (!digits(/*leading_zero_alone=*/true)) return false;
    if (at('.')) {
      ++p_;
      integral = false;
      if (!digits(false)) return false;
    }
    if constexpr (Events::kExponents) {
      if (at('e') || at('E')) {
        ++p_;
        integral = false;
        if (at('+') || at('-')) ++p_;
        if (!digits(false)) return false;
      }
    }
    return static_cast<std::size_t>(p_ - start) <= kQuickNumberChars;
  }

  // One digit at least; with `leading_zero_alone` a leading 0 is the whole run, as JSON spells integers.
  bool digits(bool leading_zero_alone) {
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (leading_zero_alone && *p_ == '0') {
      ++p_;
      return true;
    }
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return true;
  }

  // Keeps keys_ascending_ only while each name has no escape and follows the one before it in byte order.
  void note_top_level_name(std::string_view name, bool escaped) {
    if (escaped || (has_previous_ && !ascends(previous_, name))) {
      keys_ascending_ = false;
    }
    previous_ = name;
    has_previous_ = true;
  }

  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // ASCII bytes a string holds as they are: neither a quote, a backslash nor a control byte.
  static constexpr std::array<bool, 256> kPlainInString = [] {
    std::array<bool, 256> plain{};
    for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  static constexpr bool kObject = true;
  static constexpr bool kArray = false;

  const unsigned char* p_;
  const unsigned char* end_;
  Events& events_;
  std::array<bool, kQuickDepth> stack_{};
  std::size_t depth_ = 0;
  std::string_view previous_;  // the last top-level name
  bool has_previous_ = false;
  bool keys_ascending_ = false;
};

}  // namespace dazevizer::json
