// A multi-pattern string matcher (Aho–Corasick) with leftmost-longest semantics: scanning from the
// start it reports the match that begins first and, among those, the longest, then continues after
// its end, so matches never overlap. Bytes compare exactly; patterns need no word boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dazevizer::index {

struct KeywordMatch {
  std::uint32_t pattern;  // position of the pattern in the list the matcher was built from
  std::size_t start;      // byte offsets into the searched text, end exclusive
  std::size_t end;
  bool operator==(const KeywordMatch&) const = default;
};

// Immutable once built; searching is const and thread-safe, so one matcher is shared by readers.
class KeywordMatcher {
 public:
  // Builds over `patterns`; a pattern's number is its position. Empty patterns never match, and of
  // two equal patterns the first is reported. Returns nothing when the set is too large to number
  // its states in 32 bits. Memory stays near the size of the pattern trie.
  static std::optional<KeywordMatcher> build(std::span<const std::string> patterns);

  KeywordMatcher(KeywordMatcher&&) noexcept;
  KeywordMatcher& operator=(KeywordMatcher&&) noexcept;
  ~KeywordMatcher();

  // The leftmost-longest match that starts at or after `from`, if any.
  std::optional<KeywordMatch> find(std::string_view text, std::size_t from = 0) const;

  // Calls on_match(const KeywordMatch&) for every non-overlapping match, in text order.
  template <class F>
  void for_each_match(std::string_view text, F&& on_match) const {
    for (std::size_t at = 0; at < text.size();) {
      const auto match = find(text, at);
      if (!match) return;
      on_match(*match);
      at = match->end;
    }
  }

  std::vector<KeywordMatch> find_all(std::string_view text) const;

  std::size_t pattern_count() const noexcept { return pattern_count_; }
  std::size_t state_count() const noexcept;
  // Bytes held by the automaton.
  std::size_t memory_bytes() const noexcept;

 private:
  struct Automaton;
  KeywordMatcher(std::unique_ptr<const Automaton> automaton, std::size_t pattern_count);

  std::unique_ptr<const Automaton> automaton_;
  std::size_t pattern_count_ = 0;
};

}  // namespace dazevizer::index
