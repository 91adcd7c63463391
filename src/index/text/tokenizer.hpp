// Cuts a text into the terms the BM25 index scores: lower-cased words of ASCII letters and digits,
// and overlapping two-character pieces of kana, CJK-ideograph and hangul runs. Every other character
// only separates terms. Indexed texts and queries are cut by the same function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dazevizer::index {

// The terms of a UTF-8 text in the order they occur, duplicates kept. Never fails; malformed bytes
// separate terms. Thread-safe.
std::vector<std::string> tokenize(std::string_view text);

}  // namespace dazevizer::index
