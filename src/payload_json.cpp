#include "payload_json.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "utf8.hpp"

namespace dazevizer {

namespace {

constexpr std::uint64_t kNodeBytes = 32;

void append_rendering(const json::Value& scalar, std::string& out) {
  if (scalar.is_boolean()) {
    out += scalar.get<bool>() ? "true" : "false";
  } else if (scalar.is_number()) {
    json::append_number(scalar, out);
  } else {
    out += scalar.get_ref<const std::string&>();
  }
}

LeafHasher leaf_hasher() noexcept { return LeafHasher(0, 0); }

// The bit of a leaf whose path `path` has taken: the hash of the path, ':', the rendering and the end
// byte 0xFF.
std::uint64_t leaf_bit(const LeafHasher& path, std::string_view rendering) noexcept {
  return std::uint64_t{1} << (path.finish_framed(':', rendering, '\xFF') & 63);
}

// The bit of a leaf whose text but the end byte `leaf` has taken.
std::uint64_t leaf_bit(LeafHasher leaf) noexcept {
  leaf.write_byte(0xFF);
  return std::uint64_t{1} << (leaf.finish() & 63);
}

// The byte a one-letter JSON escape stands for (the scanner has vouched for the letter).
char unescaped(char letter) noexcept {
  switch (letter) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return letter;  // '"', '\\' and '/' stand for themselves
  }
}

// Writes the string the reader decodes from `raw`, whose escapes the scanner has vouched for (no
// surrogate among its \u escapes).
void write_unescaped(std::string_view raw, LeafHasher& hasher) noexcept {
  std::size_t from = 0;
  for (std::size_t at = raw.find('\\'); at != std::string_view::npos; at = raw.find('\\', from)) {
    hasher.write(raw.substr(from, at - from));
    if (raw[at + 1] == 'u') {
      unsigned code = 0;
      std::from_chars(raw.data() + at + 2, raw.data() + at + 6, code, 16);
      utf8::Encoded room;
      hasher.write(utf8::encode(static_cast<char32_t>(code), room));
      from = at + 6;
    } else {
      hasher.write_byte(static_cast<std::uint8_t>(unescaped(raw[at + 1])));
      from = at + 2;
    }
  }
  hasher.write(raw.substr(from));
}

// The writer's text of the number the reader builds from the JSON number `token`: an integer that fits
// 64 bits as written (JSON spells integers without leading zeros), "-0" as 0, anything else as the
// float it reads as (the token itself where it is that text already). Nothing when that float is not
// finite or the text does not read whole.
std::optional<std::string_view> number_rendering(std::string_view token, bool integral,
                                                 json::FloatText& room) noexcept {
  const char* first = token.data();
  const char* last = first + token.size();
  if (integral) {
    if (token == "-0") return "0";
    const bool negative = token.front() == '-';
    // Up to 18 digits always fit; longer ones are checked.
    if (token.size() <= 18 + std::size_t{negative}) return token;
    std::from_chars_result read{};
    if (negative) {
      std::int64_t value = 0;
      read = std::from_chars(first, last, value);
    } else {
      std::uint64_t value = 0;
      read = std::from_chars(first, last, value);
    }
    if (read.ec == std::errc() && read.ptr == last) return token;
  }
  if (!integral && json::is_float_text(token)) return token;
  double x = 0.0;
  const auto [end, error] = std::from_chars(first, last, x);
  if (error != std::errc() || end != last || !std::isfinite(x)) return std::nullopt;
  return json::float_text(x, room);
}

}  // namespace

std::optional<std::uint64_t> PayloadTextSigner::signature_of(std::string_view text) noexcept {
  const std::optional<SignedText> signed_text = scan(text);
  if (!signed_text) return std::nullopt;
  return signed_text->signature;
}

std::optional<SignedText> PayloadTextSigner::scan(std::string_view text) noexcept {
  signature_ = 0;
  paths_[0] = Path{leaf_hasher(), true};
  json::Scanner scanner(text, *this);
  if (!scanner.document()) return std::nullopt;
  return SignedText{signature_, scanner.keys_ascending()};
}

bool PayloadTextSigner::opened(bool object, std::size_t depth) noexcept {
  if (object) {
    named_[depth] = false;
  } else {
    paths_[depth] = paths_[depth - 1];  // list elements share their list's path
  }
  return true;
}

bool PayloadTextSigner::member(std::string_view raw_name, bool escaped, std::size_t depth) noexcept {
  // The reader keeps the last of repeated names; names that ascend unescaped cannot repeat.
  if (escaped) return false;
  if (named_[depth] && !json::ascends(last_names_[depth], raw_name)) return false;
  last_names_[depth] = raw_name;
  named_[depth] = true;
  // Made in a local and stored once: the copy read back straight away would wait for stores of
  // other widths, which the processor cannot forward.
  const Path& parent = paths_[depth - 1];
  Path path = parent;
  if (!parent.empty) path.hasher.write_byte('.');
  path.hasher.write(raw_name);
  path.empty = parent.empty && raw_name.empty();
  paths_[depth] = path;
  return true;
}

bool PayloadTextSigner::text(std::string_view raw, bool escaped, std::size_t depth) noexcept {
  if (!escaped) {
    add_leaf(depth, raw);
    return true;
  }
  LeafHasher leaf = paths_[depth].hasher;
  leaf.write(":");
  write_unescaped(raw, leaf);
  signature_ |= leaf_bit(leaf);
  return true;
}

bool PayloadTextSigner::boolean(bool value, std::size_t depth) noexcept {
  add_leaf(depth, value ? "true" : "false");
  return true;
}

bool PayloadTextSigner::number(std::string_view token, bool integral, std::size_t depth) noexcept {
  json::FloatText room;
  const std::optional<std::string_view> rendering = number_rendering(token, integral, room);
  if (!rendering) return false;
  add_leaf(depth, *rendering);
  return true;
}

void PayloadTextSigner::add_leaf(std::size_t depth, std::string_view rendering) noexcept {
  signature_ |= leaf_bit(paths_[depth].hasher, rendering);
}

std::uint64_t payload_leaf_bit(std::string_view path, const json::Value& scalar) {
  LeafHasher hasher = leaf_hasher();
  hasher.write(path);
  if (scalar.is_string()) return leaf_bit(hasher, scalar.get_ref<const std::string&>());
  std::string rendering;
  append_rendering(scalar, rendering);
  return leaf_bit(hasher, rendering);
}

void flatten_and_hash_json(std::string_view prefix, const json::Value& value, std::uint64_t& signature) {
  // Paths are kept once each; array elements share their parent's path index.
  std::vector<std::string> paths{std::string(prefix)};
  std::vector<std::pair<const json::Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, path] = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (const auto& element : v->get_ref<const json::Value::array_t&>()) pending.emplace_back(&element, path);
    } else if (v->is_object()) {
      for (const auto& [key, child] : v->get_ref<const json::Value::object_t&>()) {
        paths.push_back(paths[path].empty() ? key : paths[path] + "." + key);
        pending.emplace_back(&child, paths.size() - 1);
      }
    } else if (v->is_boolean() || v->is_number() || v->is_string()) {
      signature |= payload_leaf_bit(paths[path], *v);
    }
  }
}

std::uint64_t payload_signature(const json::Value& payload) {
  std::uint64_t signature = 0;
  flatten_and_hash_json("", payload, signature);
  return signature;
}

std::string value_to_index_key(const json::Value& value) {
  if (value.is_null()) return "null";
  if (value.is_structured()) {
    std::string key("j:");
    if (!json::write_compact(value, key)) return "j:null";
    return key;
  }
  std::string key(value.is_boolean() ? "b:" : value.is_number() ? "n:" : "s:");
  append_rendering(value, key);
  return key;
}

std::uint64_t estimate_json_memory(const json::Value& value) {
  std::uint64_t total = 0;
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    total += kNodeBytes;
    if (v->is_string()) {
      total += v->get_ref<const std::string&>().capacity();
    } else if (v->is_array()) {
      const auto& array = v->get_ref<const json::Value::array_t&>();
      total += kNodeBytes * array.capacity();
      for (const auto& element : array) pending.push_back(&element);
    } else if (v->is_object()) {
      for (const auto& [key, child] : v->get_ref<const json::Value::object_t&>()) {
        total += key.capacity();
        pending.push_back(&child);
      }
    }
  }
  return total;
}

}  // namespace dazevizer
