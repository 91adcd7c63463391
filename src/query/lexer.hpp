// The IQL lexer: the text of one statement to a token list that ends with Eof, or one error text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "query/token.hpp"

namespace dazevizer::query {

// Reads one statement text; the lexer knows no grammar, so a character sequence is classified the
// same wherever it stands. Serves one tokenize() call; holds a view of the text, which must outlive it.
class IqlLexer {
 public:
  explicit IqlLexer(std::string_view text) noexcept : text_(text) {}

  // The whole token list (at least the final Eof) or the first error text. Text that is not valid
  // UTF-8 is refused before anything else is read.
  std::expected<std::vector<IqlToken>, std::string> tokenize();

 private:
  // An unsigned integer or decimal literal starting at a digit.
  std::expected<IqlToken, std::string> read_number();
  std::expected<IqlToken, std::string> read_string(char quote);
  std::expected<IqlToken, std::string> read_symbol();
  IqlToken read_word();
  IqlToken read_dollar_op();
  void skip_white_space();
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  // The byte at pos_ + k, or NUL past the end.
  char peek(std::size_t k = 0) const noexcept { return pos_ + k < text_.size() ? text_[pos_ + k] : '\0'; }

  std::string_view text_;
  std::size_t pos_ = 0;  // a byte offset; always at the start of a character
};

}  // namespace dazevizer::query
