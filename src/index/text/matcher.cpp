#include "index/text/matcher.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <variant>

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

// The pattern trie with failure links, built once and then compiled into Dense or Sparse tables.
struct Trie {
  struct State {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // sorted by byte
    std::uint32_t fail = kStart;
    StateMatch match;
  };
  std::vector<State> states{2};        // [kDead], [kStart]
  std::vector<std::uint32_t> by_depth;  // every state but kDead, breadth-first from kStart

  std::uint32_t child(std::uint32_t s, std::uint8_t byte) const {
    const auto& c = states[s].children;
    const auto it = std::lower_bound(c.begin(), c.end(), byte, [](const auto& e, std::uint8_t b) { return e.first < b; });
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

  void insert(std::string_view pattern, std::uint32_t number) {
    std::uint32_t s = kStart;
    for (const char ch : pattern) {
      const auto byte = static_cast<std::uint8_t>(ch);
      std::uint32_t next = child(s, byte);
      if (next == kNone) {
        next = static_cast<std::uint32_t>(states.size());
        auto& c = states[s].children;
        const auto at = std::lower_bound(c.begin(), c.end(), byte, [](const auto& e, std::uint8_t b) { return e.first < b; });
        c.insert(at, {byte, next});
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
        std::uint32_t f = kStart;
        if (s != kStart) {
          f = states[s].fail;
          while (follow(f, byte) == kNone) f = states[f].fail;
          f = follow(f, byte);
        }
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
  trie.states.reserve(total + 2);
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (!patterns[i].empty()) trie.insert(patterns[i], static_cast<std::uint32_t>(i));
  }
  trie.link();
  return trie;
}

struct Dense {
  std::uint8_t byte_class[256] = {};
  std::uint32_t stride = 0;
  std::uint32_t start = 0;
  std::uint32_t special_limit = 0;  // ids below it are the dead state (0) or a match state
  std::vector<std::uint32_t> next;  // ids premultiplied by stride
  std::vector<StateMatch> matches;  // indexed by id / stride

  std::uint32_t initial() const noexcept { return start; }
  std::uint32_t step(std::uint32_t s, std::uint8_t byte) const noexcept { return next[s + byte_class[byte]]; }
  bool special(std::uint32_t s) const noexcept { return s < special_limit; }
  bool dead(std::uint32_t s) const noexcept { return s == 0; }
  StateMatch match(std::uint32_t s) const noexcept { return matches[s / stride]; }
};

struct Sparse {
  struct Transition {
    std::uint8_t byte;
    std::uint32_t next;
  };
  std::vector<std::uint32_t> first;  // state s has transitions [first[s], first[s + 1])
  std::vector<Transition> transitions;
  std::vector<std::uint32_t> fail;
  std::vector<StateMatch> matches;
  std::uint32_t root_next[256] = {};

  std::uint32_t initial() const noexcept { return kStart; }
  std::uint32_t step(std::uint32_t s, std::uint8_t byte) const noexcept {
    for (;;) {
      if (s == kDead) return kDead;
      if (s == kStart) return root_next[byte];
      for (std::uint32_t i = first[s]; i < first[s + 1]; ++i) {
        if (transitions[i].byte == byte) return transitions[i].next;
      }
      s = fail[s];
    }
  }
  bool special(std::uint32_t s) const noexcept { return s == kDead || matches[s].any(); }
  bool dead(std::uint32_t s) const noexcept { return s == kDead; }
  StateMatch match(std::uint32_t s) const noexcept { return matches[s]; }
};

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

Dense compile_dense(const Trie& trie, std::uint32_t stride, const std::uint8_t (&byte_class)[256]) {
  Dense d;
  std::copy(std::begin(byte_class), std::end(byte_class), d.byte_class);
  d.stride = stride;
  const std::size_t n = trie.states.size();
  // Renumber: dead state, then match states, then the rest, each group breadth-first so the
  // shallow states that most bytes visit share cache lines.
  std::vector<std::uint32_t> id(n);
  std::uint32_t next_id = 1;
  for (const std::uint32_t s : trie.by_depth) {
    if (trie.states[s].match.any()) id[s] = next_id++;
  }
  d.special_limit = next_id * stride;
  for (const std::uint32_t s : trie.by_depth) {
    if (!trie.states[s].match.any()) id[s] = next_id++;
  }
  for (auto& v : id) v *= stride;
  d.start = id[kStart];
  d.next.assign(n * stride, 0);
  d.matches.resize(n);
  std::uint8_t representative[256];
  for (int b = 255; b >= 0; --b) representative[byte_class[b]] = static_cast<std::uint8_t>(b);
  // Breadth-first, so a failure target's row is complete before the rows that copy from it.
  for (const std::uint32_t s : trie.by_depth) {
    const std::uint32_t row = id[s];
    d.matches[row / stride] = trie.states[s].match;
    for (std::uint32_t c = 0; c < stride; ++c) {
      const std::uint32_t target = trie.follow(s, representative[c]);
      const std::uint32_t f = trie.states[s].fail;
      d.next[row + c] = target != kNone ? id[target] : d.next[id[f] + c];
    }
  }
  return d;
}

Sparse compile_sparse(const Trie& trie) {
  Sparse sp;
  const std::size_t n = trie.states.size();
  sp.first.reserve(n + 1);
  sp.fail.reserve(n);
  sp.matches.reserve(n);
  for (const auto& state : trie.states) {
    sp.first.push_back(static_cast<std::uint32_t>(sp.transitions.size()));
    for (const auto& [byte, next] : state.children) sp.transitions.push_back({byte, next});
    sp.fail.push_back(state.fail);
    sp.matches.push_back(state.match);
  }
  sp.first.push_back(static_cast<std::uint32_t>(sp.transitions.size()));
  for (int b = 0; b < 256; ++b) sp.root_next[b] = trie.follow(kStart, static_cast<std::uint8_t>(b));
  return sp;
}

// Scans from `from` until the automaton dies or the text ends, keeping the last match seen: the
// failure links guarantee that every later match starts no later and is longer.
template <class Automaton>
std::optional<KeywordMatch> leftmost_longest(const Automaton& a, std::string_view text, std::size_t from) {
  std::optional<KeywordMatch> found;
  std::uint32_t s = a.initial();
  for (std::size_t i = from; i < text.size(); ++i) {
    s = a.step(s, static_cast<std::uint8_t>(text[i]));
    if (!a.special(s)) [[likely]]
      continue;
    if (a.dead(s)) break;
    const StateMatch m = a.match(s);
    found = KeywordMatch{m.pattern, i + 1 - m.length, i + 1};
  }
  return found;
}

}  // namespace

struct KeywordMatcher::Tables {
  std::variant<Dense, Sparse> automaton;
};

KeywordMatcher::KeywordMatcher(std::unique_ptr<const Tables> tables, std::size_t pattern_count)
    : tables_(std::move(tables)), pattern_count_(pattern_count) {}
KeywordMatcher::KeywordMatcher(KeywordMatcher&&) noexcept = default;
KeywordMatcher& KeywordMatcher::operator=(KeywordMatcher&&) noexcept = default;
KeywordMatcher::~KeywordMatcher() = default;

std::optional<KeywordMatcher> KeywordMatcher::build(std::span<const std::string> patterns,
                                                    std::size_t max_table_entries) {
  auto trie = build_trie(patterns);
  if (!trie) return std::nullopt;
  auto tables = std::make_unique<Tables>();
  std::uint8_t byte_class[256];
  const std::uint32_t stride = assign_byte_classes(*trie, byte_class);
  if (trie->states.size() * stride <= std::min(max_table_entries, kMaxTableEntries)) {
    tables->automaton = compile_dense(*trie, stride, byte_class);
  } else {
    tables->automaton = compile_sparse(*trie);
  }
  return KeywordMatcher(std::move(tables), patterns.size());
}

std::optional<KeywordMatch> KeywordMatcher::find(std::string_view text, std::size_t from) const {
  return std::visit([&](const auto& a) { return leftmost_longest(a, text, from); }, tables_->automaton);
}

std::vector<KeywordMatch> KeywordMatcher::find_all(std::string_view text) const {
  std::vector<KeywordMatch> out;
  for_each_match(text, [&](const KeywordMatch& m) { out.push_back(m); });
  return out;
}

std::size_t KeywordMatcher::state_count() const noexcept {
  return std::visit([](const auto& a) { return a.matches.size(); }, tables_->automaton);
}

bool KeywordMatcher::is_dense() const noexcept { return std::holds_alternative<Dense>(tables_->automaton); }

std::size_t KeywordMatcher::memory_bytes() const noexcept {
  const auto& a = tables_->automaton;
  if (const auto* d = std::get_if<Dense>(&a)) {
    return d->next.size() * sizeof(std::uint32_t) + d->matches.size() * sizeof(StateMatch);
  }
  const auto& sp = std::get<Sparse>(a);
  return sp.transitions.size() * sizeof(Sparse::Transition) +
         sp.matches.size() * (sizeof(StateMatch) + 2 * sizeof(std::uint32_t));
}

}  // namespace dazevizer::index
