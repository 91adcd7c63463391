#include "json_scan.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#include "utf8.hpp"

namespace dazevizer::json {

namespace {

// Deeper documents are left to the full reader, which has no depth limit.
constexpr std::size_t kQuickDepth = 64;
// A plain decimal of at most this many characters always reads as a finite double; longer ones may
// overflow, which the full reader refuses.
constexpr std::size_t kQuickNumberChars = 300;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // After document(): QuickScan::keys_ascending, before the acceptance is known.
  bool keys_ascending() const noexcept { return keys_ascending_; }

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

  static Step done_if(bool ok) { return ok ? Step::Done : Step::Fail; }

  // Reads one scalar, or opens a container (an empty one is read whole).
  Step value() {
    if (p_ == end_) return Step::Fail;
    switch (*p_) {
      case '{': return open(kObject, '}');
      case '[': return open(kArray, ']');
      case '"': return done_if(string());
      case 't': return done_if(literal("true"));
      case 'f': return done_if(literal("false"));
      case 'n': return done_if(literal("null"));
      default: return done_if(number());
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
    if (kind == kObject && !key()) return Step::Fail;
    return Step::Opened;
  }

  // A member name and its colon, leaving the position at the member's value.
  bool key() {
    if (!at('"')) return false;
    const unsigned char* name = p_ + 1;
    if (!string()) return false;
    if (depth_ == 1) note_top_level_name(name, p_ - 1);
    skip_space();
    if (!at(':')) return false;
    ++p_;
    skip_space();
    return true;
  }

  bool string() {
    ++p_;
    while (p_ != end_) {
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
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

  // No exponent: an 'e' after the digits is then no valid continuation, which hands the text to the
  // full reader (an exponent may overflow a double, which it refuses).
  bool number() {
    const unsigned char* start = p_;
    if (at('-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (at('.')) {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return static_cast<std::size_t>(p_ - start) <= kQuickNumberChars;
  }

  // Keeps keys_ascending_ only while each name, between `from` and `to`, has no escape and follows the
  // one before it in byte order.
  void note_top_level_name(const unsigned char* from, const unsigned char* to) {
    const std::string_view name(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from));
    if (name.find('\\') != std::string_view::npos || (has_previous_ && !(previous_ < name))) {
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

  static constexpr bool kObject = true;
  static constexpr bool kArray = false;

  const unsigned char* p_;
  const unsigned char* end_;
  std::array<bool, kQuickDepth> stack_{};
  std::size_t depth_ = 0;
  std::string_view previous_;  // the last top-level name
  bool has_previous_ = false;
  bool keys_ascending_ = false;
};

}  // namespace

bool quick_accepts(std::string_view text) noexcept { return Scanner(text).document(); }

QuickScan quick_scan(std::string_view text) noexcept {
  Scanner scanner(text);
  const bool accepted = scanner.document();
  return {accepted, accepted && scanner.keys_ascending()};
}

}  // namespace dazevizer::json
