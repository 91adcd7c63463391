#include "index/text/matcher.hpp"

#include <algorithm>
#include <deque>
#include <limits>

namespace dazevizer::index {
namespace {

constexpr std::uint32_t kDead = 0;
constexpr std::uint32_t kStart = 1;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

struct StateMatch {
  std::uint32_t pattern = kNone;
  std::uint32_t length = 0;
  bool any() const noexcept { return pattern != kNone; }
};

// The pattern trie with failure links, built once and then compiled into an Automaton.
struct Trie {
  using Children = std::vector<std::pair<std::uint8_t, std::uint32_t>>;  // (byte, state), sorted by byte

  struct State {
    Children children;
    std::uint32_t fail = kStart;
    StateMatch match;
  };
  std::vector<State> states{2};        // [kDead], [kStart]
  std::vector<std::uint32_t> by_depth;  // every state but kDead, breadth-first from kStart

  // Where `byte` is or would be in a sorted child list.
  static Children::const_iterator slot(const Children& c, std::uint8_t byte) {
    return std::lower_bound(c.begin(), c.end(), byte, [](const auto& e, std::uint8_t b) { return e.first < b; });
  }

  std::uint32_t child(std::uint32_t s, std::uint8_t byte) const {
    const auto& c = states[s].children;
    const auto it = slot(c, byte);
    return it != c.end() && it->first == byte ? it->second : kNone;
  }

  // The unanchored goto function: the start state loops on bytes that begin no pattern and the
  // dead state absorbs everything; kNone means "follow the failure link".
  std::uint32_t follow(std::uint32_t s, std::uint8_t byte) const {
    if (s == kDead) return kDead;
    const std::uint32_t c = child(s, byte);
    if (c != kNone) return c;
    return s == kStart ? kStart : kNone;
  }

  // The full transition: follows failure links until some state has a move on `byte`.
  std::uint32_t resolve(std::uint32_t s, std::uint8_t byte) const {
    while (follow(s, byte) == kNone) s = states[s].fail;
    return follow(s, byte);
  }

  void insert(std::string_view pattern, std::uint32_t number) {
    std::uint32_t s = kStart;
    for (const char ch : pattern) {
      const auto byte = static_cast<std::uint8_t>(ch);
      std::uint32_t next = child(s, byte);
      if (next == kNone) {
        next = static_cast<std::uint32_t>(states.size());
        auto& c = states[s].children;
        c.insert(slot(c, byte), {byte, next});
        states.emplace_back();
      }
      s = next;
    }
    if (!states[s].match.any()) states[s].match = {number, static_cast<std::uint32_t>(pattern.size())};
  }

  // Failure links for leftmost semantics: a match state fails into the dead state, so once a match
  // has been seen the scan can never restart at a later position; it only extends the match it has.
  // A state that is no match of its own reports the match of its failure target, the longest
  // pattern that ends there.
  void link() {
    std::deque<std::uint32_t> queue{kStart};
    while (!queue.empty()) {
      const std::uint32_t s = queue.front();
      queue.pop_front();
      by_depth.push_back(s);
      for (const auto& [byte, next] : states[s].children) {
        queue.push_back(next);
        if (states[next].match.any()) {
          states[next].fail = kDead;
          continue;
        }
        const std::uint32_t f = s == kStart ? kStart : resolve(states[s].fail, byte);
        states[next].fail = f;
        states[next].match = states[f].match;
      }
    }
  }
};

std::optional<Trie> build_trie(std::span<const std::string> patterns) {
  std::size_t total = 0;
  for (const auto& p : patterns) total += p.size();
  if (patterns.size() >= kNone || total >= kNone - 2) return std::nullopt;
  Trie trie;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!patterns[i].empty()) trie.insert(patterns[i], static_cast<std::uint32_t>(i));
  }
  trie.link();
  return trie;
}

// One class per byte that occurs in some pattern, plus one shared by all the others.
std::uint32_t assign_byte_classes(const Trie& trie, std::uint8_t (&byte_class)[256]) {
  bool used[256] = {};
  for (const auto& state : trie.states) {
    for (const auto& [byte, next] : state.children) used[byte] = true;
  }
  std::uint32_t classes = 1;
  for (int b = 0; b < 256; ++b) byte_class[b] = used[b] ? static_cast<std::uint8_t>(classes++) : 0;
  if (classes == 257) {  // every byte is used: no shared class needed
    for (int b = 0; b < 256; ++b) byte_class[b] = static_cast<std::uint8_t>(b);
    classes = 256;
  }
  return classes;
}

// States up to this depth get a full row: every failure walk ends in one of them.
constexpr std::uint32_t kFullRowDepth = 2;

}  // namespace

// Each state is one record in `words`, named by its offset: a header, the failure target, the
// match's pattern and length, then the transitions. Shallow states hold a full row indexed by byte
// class (their moves already follow failure links); deeper ones hold their transition bytes packed
// four to a word, then the targets, and fall back on their failure link. One step mostly touches
// one cache line, and the whole automaton stays near the size of the trie.
struct KeywordMatcher::Automaton {
  static constexpr std::uint32_t kHeaderWords = 4;
  static constexpr std::uint32_t kMatchBit = 1;
  static constexpr std::uint32_t kFullRowBit = 2;  // header >> 2 is the transition or class count
  std::vector<std::uint32_t> words;
  std::uint8_t byte_class[256] = {};
  std::uint32_t dead = 0;
  std::uint32_t start = 0;
  std::size_t states = 0;

  std::uint32_t step(std::uint32_t s, std::uint8_t byte) const noexcept {
    for (;;) {
      const std::uint32_t* record = words.data() + s;
      if (record[0] & kFullRowBit) return record[kHeaderWords + byte_class[byte]];
      const std::uint32_t n = record[0] >> 2;
      const auto* bytes = reinterpret_cast<const unsigned char*>(record + kHeaderWords);
      for (std::uint32_t i = 0; i < n; ++i) {
        if (bytes[i] == byte) return record[kHeaderWords + (n + 3) / 4 + i];
      }
      s = record[1];
    }
  }

  // Scans from `from` until the automaton dies or the text ends, keeping the last match seen: the
  // failure links guarantee that every later match starts no later and is longer.
  std::optional<KeywordMatch> leftmost_longest(std::string_view text, std::size_t from) const {
    std::optional<KeywordMatch> found;
    std::uint32_t s = start;
    for (std::size_t i = from; i < text.size(); ++i) {
      s = step(s, static_cast<std::uint8_t>(text[i]));
      if ((words[s] & kMatchBit) == 0 && s != dead) [[likely]]
        continue;
      if (s == dead) break;
      found = KeywordMatch{words[s + 2], i + 1 - words[s + 3], i + 1};
    }
    return found;
  }

  static std::optional<Automaton> compile(const Trie& trie);
};

std::optional<KeywordMatcher::Automaton> KeywordMatcher::Automaton::compile(const Trie& trie) {
  const std::size_t n_states = trie.states.size();
  Automaton a;
  const std::uint32_t stride = assign_byte_classes(trie, a.byte_class);
  std::vector<bool> full_row(n_states, false);
  std::vector<std::uint32_t> depth(n_states, 0);
  full_row[kDead] = true;
  for (const std::uint32_t s : trie.by_depth) {
    full_row[s] = depth[s] <= kFullRowDepth;
    for (const auto& [byte, next] : trie.states[s].children) depth[next] = depth[s] + 1;
  }
  std::vector<std::uint32_t> offset(n_states);
  std::size_t total = 0;
  for (std::size_t s = 0; s < n_states; ++s) {
    const std::size_t n = trie.states[s].children.size();
    offset[s] = static_cast<std::uint32_t>(total);
    total += kHeaderWords + (full_row[s] ? stride : (n + 3) / 4 + n);
    if (total >= kNone) return std::nullopt;
  }
  a.words.assign(total, 0);
  a.dead = offset[kDead];
  a.start = offset[kStart];
  a.states = n_states;
  std::uint8_t representative[256];
  for (int b = 255; b >= 0; --b) representative[a.byte_class[b]] = static_cast<std::uint8_t>(b);
  for (std::size_t s = 0; s < n_states; ++s) {
    const auto& state = trie.states[s];
    const std::size_t n = full_row[s] ? stride : state.children.size();
    std::uint32_t* record = a.words.data() + offset[s];
    record[0] = (state.match.any() ? kMatchBit : 0u) | (full_row[s] ? kFullRowBit : 0u) |
                static_cast<std::uint32_t>(n << 2);
    record[1] = offset[state.fail];
    record[2] = state.match.pattern;
    record[3] = state.match.length;
    std::uint32_t* targets = record + kHeaderWords;
    if (full_row[s]) {
      for (std::uint32_t c = 0; c < stride; ++c) {
        targets[c] = offset[trie.resolve(static_cast<std::uint32_t>(s), representative[c])];
      }
      continue;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(targets);
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i] = state.children[i].first;
      targets[(n + 3) / 4 + i] = offset[state.children[i].second];
    }
  }
  return a;
}

KeywordMatcher::KeywordMatcher(std::unique_ptr<const Automaton> automaton, std::size_t pattern_count)
    : automaton_(std::move(automaton)), pattern_count_(pattern_count) {}
KeywordMatcher::KeywordMatcher(KeywordMatcher&&) noexcept = default;
KeywordMatcher& KeywordMatcher::operator=(KeywordMatcher&&) noexcept = default;
KeywordMatcher::~KeywordMatcher() = default;

std::optional<KeywordMatcher> KeywordMatcher::build(std::span<const std::string> patterns) {
  const auto trie = build_trie(patterns);
  if (!trie) return std::nullopt;
  auto automaton = Automaton::compile(*trie);
  if (!automaton) return std::nullopt;
  return KeywordMatcher(std::make_unique<const Automaton>(std::move(*automaton)), patterns.size());
}

std::optional<KeywordMatch> KeywordMatcher::find(std::string_view text, std::size_t from) const {
  return automaton_->leftmost_longest(text, from);
}

std::vector<KeywordMatch> KeywordMatcher::find_all(std::string_view text) const {
  std::vector<KeywordMatch> out;
  for_each_match(text, [&](const KeywordMatch& m) { out.push_back(m); });
  return out;
}

std::size_t KeywordMatcher::state_count() const noexcept { return automaton_->states; }

std::size_t KeywordMatcher::memory_bytes() const noexcept { return automaton_->words.size() * sizeof(std::uint32_t); }

}  // namespace dazevizer::index
