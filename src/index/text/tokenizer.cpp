#include "index/text/tokenizer.hpp"

#include "index/text/lowercase.hpp"
#include "utf8.hpp"

namespace dazevizer::index {
namespace {

bool is_word_char(char32_t c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Kana, CJK unified ideographs (extension A and the main block) and hangul syllables: scripts
// written without spaces, cut into pairs.
bool is_run_char(char32_t c) noexcept {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

class Cutter {
 public:
  explicit Cutter(std::vector<std::string>& terms) : terms_(terms) {}

  void feed(char32_t c) {
    if (is_word_char(c)) {
      flush_run();
      word_.push_back(static_cast<char>(c));
    } else if (is_run_char(c)) {
      flush_word();
      run_.push_back(c);
    } else {
      flush_word();
      flush_run();
    }
  }

  void finish() {
    flush_word();
    flush_run();
  }

 private:
  void flush_word() {
    if (word_.empty()) return;
    terms_.push_back(word_);
    word_.clear();
  }

  // A lone character is a term of its own; a longer run yields only its neighbouring pairs.
  void flush_run() {
    if (run_.size() == 1) {
      std::string term;
      utf8::append(term, run_[0]);
      terms_.push_back(std::move(term));
    }
    for (std::size_t i = 1; i < run_.size(); ++i) {
      std::string term;
      term.reserve(6);
      utf8::append(term, run_[i - 1]);
      utf8::append(term, run_[i]);
      terms_.push_back(std::move(term));
    }
    run_.clear();
  }

  std::vector<std::string>& terms_;
  std::string word_;
  std::u32string run_;
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> terms;
  Cutter cutter(terms);
  char32_t lowered[2];
  for (std::size_t pos = 0; pos < text.size();) {
    const int n = lower_char(utf8::decode(text, pos), lowered);
    for (int i = 0; i < n; ++i) cutter.feed(lowered[i]);
  }
  cutter.finish();
  return terms;
}

}  // namespace dazevizer::index
