/*
 * Turns a GenerationManifest into its file text and reads such a text back. Writing uses two
 * template builders: with ordered_json they give the file layout, and with sorted-key json they
 * serve to_json. Reading runs the text through CountingIterator into the SAX handler
 * ManifestReader. The handler keeps a stack of record frames (manifest, files array, one entry), a
 * bit set of the members seen in each record, and a counter for values being skipped. It refuses
 * duplicates, missing members, wrong types and numbers out of range. The iterator and the handler
 * share one pointer to the furthest byte read, which fault turns into a position.
 */
#include "storage/snapshot_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.hpp"

namespace dazevizer::storage::snapshot {

namespace {

// ---------------------------------------------------------------------------------------------
// Writer

// One builder for both JSON flavours: ordered_json keeps field order (the file), json sorts keys
// (the value handed to callers).
template <class Json>
Json file_json(const GenerationFile& file) {
  Json out = Json::object();
  out[kFileFields[kSuffix]] = file.suffix;
  out[kFileFields[kSize]] = file.size;
  out[kFileFields[kCrc32]] = file.crc32;
  return out;
}

template <class Json>
Json manifest_json(const GenerationManifest& manifest) {
  // The entries are built before the object so that "files" can be moved into its own slot,
  // between node_count and complete in the ordered output.
  Json files = Json::array();
  for (const auto& file : manifest.files) files.push_back(file_json<Json>(file));
  Json out = Json::object();
  out[kManifestFields[kFormatVersion]] = manifest.format_version;
  out[kManifestFields[kGenerationId]] = manifest.generation_id;
  out[kManifestFields[kDtype]] = manifest.dtype;
  out[kManifestFields[kDim]] = manifest.dim;
  out[kManifestFields[kNodeCount]] = manifest.node_count;
  out[kManifestFields[kFiles]] = std::move(files);
  out[kManifestFields[kComplete]] = manifest.complete;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

// Hands the text to the JSON reader byte by byte and records how far it has read, so that faults the
// handler finds can name a position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Every copy shares `furthest`, so an advance through any copy, including the one the parser
  // holds, updates the position the handler reports.
  CountingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  // The shared pointer ends one past the last byte taken. After the parser has read `{"a`, it
  // points at offset 3.
  CountingIterator& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only positions are compared, so the parser stops when `at_` reaches the end iterator's
  // pointer.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// One scalar as the reader met it.
struct Scalar {
  // Negative holds only nonzero values, because number_integer passes zero on as Unsigned.
  enum class Kind { Null, Boolean, Negative, Unsigned, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t negative = 0;
  std::uint64_t unsigned_value = 0;
  // A float keeps its source text so that a message quotes it as written; no field accepts a
  // float.
  std::string text;  // a string's contents, or a float's source text
};

std::string describe(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::Null: return "null";
    case Scalar::Kind::Boolean: return fmt::format("boolean `{}`", value.boolean);
    case Scalar::Kind::Negative: return fmt::format("integer `{}`", value.negative);
    case Scalar::Kind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case Scalar::Kind::Float: return fmt::format("floating point `{}`", value.text);
    case Scalar::Kind::String:
      // Invalid UTF-8 is replaced rather than thrown on, so describing a bad string cannot fail
      // while an error message is being built.
      return "string " + nlohmann::json(value.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return {};
}

// The SAX handler: builds the manifest as events arrive, so duplicates are seen (a DOM would keep the
// last one) and ignored members are skipped without being stored.
class ManifestReader {
 public:
  ManifestReader(std::string_view text, const char* const* furthest) : text_(text), furthest_(furthest) {}

  bool null() { return value(Scalar{}); }
  bool boolean(bool b) { return value(Scalar{.kind = Scalar::Kind::Boolean, .boolean = b}); }
  bool number_integer(std::int64_t n) {
    // The reader gives signed numbers only for a leading minus; "-0" is still zero.
    if (n == 0) return number_unsigned(0);
    return number(Scalar{.kind = Scalar::Kind::Negative, .negative = n});
  }
  bool number_unsigned(std::uint64_t n) { return number(Scalar{.kind = Scalar::Kind::Unsigned, .unsigned_value = n}); }
  bool number_float(double, const std::string& source) {
    return number(Scalar{.kind = Scalar::Kind::Float, .text = source});
  }
  bool string(std::string& s) { return value(Scalar{.kind = Scalar::Kind::String, .text = std::move(s)}); }
  // JSON text never yields binary values; this only completes the handler interface.
  bool binary(nlohmann::json::binary_t&) { return fault("unexpected binary value"); }
  bool start_object(std::size_t) { return open(/*is_map=*/true); }
  bool start_array(std::size_t) { return open(/*is_map=*/false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name);
  // Returning false stops sax_parse; the description comes from the shared helper and uses the
  // parser's own position.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
    error_ = json::describe_parse_error(error, text_, position);
    return false;
  }

  const std::string& error() const noexcept { return error_; }
  // Called only after a successful parse; it moves the manifest out, so the reader is spent
  // afterwards.
  GenerationManifest take() && { return std::move(manifest_); }

 private:
  enum class Frame { Manifest, Files, File };
  struct Open {
    Frame frame;
    // Bit i matches index i in kManifestFields or kFileFields; seven bits at most, which fit in
    // unsigned.
    unsigned seen = 0;  // bit i: member i of the record has been read
  };
  // Lies outside the field indices 0 to 6, so it can never match a real member.
  static constexpr int kIgnored = -1;

  std::span<const std::string_view> fields_of(Frame frame) const {
    if (frame == Frame::Manifest) return kManifestFields;
    return kFileFields;
  }
  bool value(const Scalar& v);
  // The reader has seen the byte after a number (unless the text ended); faults point at its last digit.
  bool number(const Scalar& v) {
    in_number_ = true;
    const bool ok = value(v);
    in_number_ = false;
    return ok;
  }
  bool set_manifest_member(const Scalar& v);
  bool set_file_member(const Scalar& v);
  bool open(bool is_map);
  bool close();
  bool check_complete(const Open& record);
  std::string_view expected_for_pending() const;

  bool take_unsigned(const Scalar& v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool take_string(const Scalar& v, std::string& out);
  bool take_bool(const Scalar& v, bool& out);
  bool mismatch(std::string_view unexpected, std::string_view expected) {
    return fault(fmt::format("invalid type: {}, expected {}", unexpected, expected));
  }
  bool fault(std::string message);

  std::string_view text_;
  const char* const* furthest_;  // one past the last byte the JSON reader has taken
  std::vector<Open> frames_;     // the record structure: at most manifest, files, file
  // Not reset after a value; the next key always sets it again before the next member's value
  // arrives.
  int pending_ = kIgnored;       // the member whose value comes next in the innermost record
  // While this is nonzero, keys, scalars and containers are accepted and dropped until the ignored
  // container closes.
  std::size_t skip_ = 0;         // nesting inside an ignored member's value
  // Counts every open container, skipped ones included, so the nesting limit also covers ignored
  // members.
  std::size_t depth_ = 0;
  bool in_number_ = false;
  GenerationManifest manifest_;
  GenerationFile file_;
  std::string error_;
};

// Keys only arrive inside objects, so the innermost frame is Manifest or File here. An unknown
// name marks its value to be ignored. For a known name, "dim" at index 3 sets bit 8. A second
// "dim" is refused even when the first was valid.
bool ManifestReader::key(std::string& name) {
  if (skip_ > 0) return true;
  Open& record = frames_.back();
  const auto fields = fields_of(record.frame);
  const auto found = std::find(fields.begin(), fields.end(), name);
  if (found == fields.end()) {
    pending_ = kIgnored;
    return true;
  }
  const unsigned bit = 1U << (found - fields.begin());
  if ((record.seen & bit) != 0) return fault(fmt::format("duplicate field `{}`", name));
  record.seen |= bit;
  pending_ = static_cast<int>(found - fields.begin());
  return true;
}

bool ManifestReader::value(const Scalar& v) {
  if (skip_ > 0) return true;
  // With no open frame, a scalar is the whole document, e.g. `5` gives "invalid type: integer `5`,
  // expected struct GenerationManifest".
  if (frames_.empty()) return mismatch(describe(v), "struct GenerationManifest");
  switch (frames_.back().frame) {
    // The files array holds only entry objects, so any scalar in it is refused.
    case Frame::Files: return mismatch(describe(v), "struct GenerationFile");
    case Frame::Manifest: return pending_ == kIgnored || set_manifest_member(v);
    case Frame::File: return pending_ == kIgnored || set_file_member(v);
  }
  return true;
}

bool ManifestReader::set_manifest_member(const Scalar& v) {
  std::uint64_t n = 0;
  switch (pending_) {
    case kFormatVersion:
      // The range check comes before the cast, so 65536 is refused rather than wrapped to 0.
      if (!take_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16", n)) return false;
      manifest_.format_version = static_cast<std::uint16_t>(n);
      return true;
    case kGenerationId: return take_string(v, manifest_.generation_id);
    case kDtype: return take_string(v, manifest_.dtype);
    case kDim: return take_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", manifest_.dim);
    case kNodeCount: return take_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", manifest_.node_count);
    // "files" given as a scalar; a container arrives through open instead.
    case kFiles: return mismatch(describe(v), "a sequence");
    case kComplete: return take_bool(v, manifest_.complete);
  }
  return true;
}

bool ManifestReader::set_file_member(const Scalar& v) {
  std::uint64_t n = 0;
  switch (pending_) {
    case kSuffix: return take_string(v, file_.suffix);
    case kSize: return take_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", file_.size);
    case kCrc32:
      // Values above 4294967295 are refused before narrowing.
      if (!take_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", n)) return false;
      file_.crc32 = static_cast<std::uint32_t>(n);
      return true;
  }
  return true;
}

// Names the expected type when a container arrives at a member that needs something else, e.g.
// `"dim": {}` gives "invalid type: map, expected u64".
std::string_view ManifestReader::expected_for_pending() const {
  if (frames_.back().frame == Frame::Manifest) {
    switch (pending_) {
      case kFormatVersion: return "u16";
      case kDim:
      case kNodeCount: return "u64";
      case kFiles: return "a sequence";
      case kComplete: return "a boolean";
      default: return "a string";
    }
  }
  switch (pending_) {
    case kSize: return "u64";
    case kCrc32: return "u32";
    default: return "a string";
  }
}

bool ManifestReader::open(bool is_map) {
  // A manifest nests 3 levels; ignored members may nest deeper, but no deeper than any JSON we read.
  if (++depth_ > json::kMaxNestingDepth) return fault(fmt::format("nesting deeper than {} levels", json::kMaxNestingDepth));
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  const std::string_view found = is_map ? "map" : "sequence";
  if (frames_.empty()) {
    if (!is_map) return mismatch(found, "struct GenerationManifest");
    frames_.push_back({Frame::Manifest});
    return true;
  }
  const Frame frame = frames_.back().frame;
  if (frame == Frame::Files) {
    if (!is_map) return mismatch(found, "struct GenerationFile");
    // Cleared for each entry, since close moves the previous entry out.
    file_ = {};
    frames_.push_back({Frame::File});
    return true;
  }
  // A container for an unknown member starts skipping; its closing event brings the counter back
  // to zero.
  if (pending_ == kIgnored) {
    skip_ = 1;
    return true;
  }
  // Only "files" takes a container, and only an array; `"files": {}` falls through to a mismatch
  // naming "a sequence".
  if (frame == Frame::Manifest && pending_ == kFiles && !is_map) {
    frames_.push_back({Frame::Files});
    return true;
  }
  return mismatch(found, expected_for_pending());
}

bool ManifestReader::close() {
  --depth_;
  if (skip_ > 0) {
    --skip_;
    return true;
  }
  const Open record = frames_.back();
  frames_.pop_back();
  switch (record.frame) {
    // The array itself has no required members; an empty "files" is accepted.
    case Frame::Files: return true;
    case Frame::File:
      if (!check_complete(record)) return false;
      manifest_.files.push_back(std::move(file_));
      // The next entry's members, or the manifest's next key, set pending_ again.
      return true;
    // The manifest's members are checked when its closing brace arrives, so a member may appear
    // anywhere before it.
    case Frame::Manifest: return check_complete(record);
  }
  return true;
}

bool ManifestReader::check_complete(const Open& record) {
  const auto fields = fields_of(record.frame);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The first missing member in field order is named; an entry with only "suffix" reports
    // "missing field `size`".
    if ((record.seen & (1U << i)) == 0) return fault(fmt::format("missing field `{}`", fields[i]));
  }
  return true;
}

bool ManifestReader::take_unsigned(const Scalar& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  // A negative number is a value fault, not a type fault: dim -1 gives "invalid value: integer
  // `-1`, expected u64".
  if (v.kind == Scalar::Kind::Negative) {
    return fault(fmt::format("invalid value: integer `{}`, expected {}", v.negative, expected));
  }
  if (v.kind != Scalar::Kind::Unsigned) return mismatch(describe(v), expected);
  if (v.unsigned_value > max) {
    return fault(fmt::format("invalid value: integer `{}`, expected {}", v.unsigned_value, expected));
  }
  out = v.unsigned_value;
  return true;
}

bool ManifestReader::take_string(const Scalar& v, std::string& out) {
  if (v.kind != Scalar::Kind::String) return mismatch(describe(v), "a string");
  out = v.text;
  return true;
}

bool ManifestReader::take_bool(const Scalar& v, bool& out) {
  if (v.kind != Scalar::Kind::Boolean) return mismatch(describe(v), "a boolean");
  out = v.boolean;
  return true;
}

// Appends where the JSON reader stands: the last byte it has taken.
bool ManifestReader::fault(std::string message) {
  // Counts the bytes the parser has read. For `{"dim":-5}` it has read the closing brace, so taken
  // is 10; inside a number it drops to 9, ending at the digit 5.
  auto taken = static_cast<std::size_t>(*furthest_ - text_.data());
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (in_number_ && taken > 0 && !is_digit(text_[taken - 1])) --taken;
  error_ = fmt::format("{} at {}", message, json::line_and_column(text_, taken));
  return false;
}

}  // namespace

Result<std::string> manifest_text(const GenerationManifest& manifest) {
  try {
    // The default strict handler throws on a string that is not UTF-8; that throw is turned into
    // the error below.
    return manifest_json<nlohmann::ordered_json>(manifest).dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(IlvarenError::immutable_generation_invalid(error.what()));
  }
}

std::expected<GenerationManifest, std::string> parse_manifest(std::string_view text) {
  // The JSON reader would skip a byte-order mark; a manifest is plain UTF-8 without one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1, column 1");
  // Starts at the text's first byte, so a fault before any byte is read points at its start.
  const char* furthest = text.data();
  ManifestReader reader(text, &furthest);
  const CountingIterator first(text.data(), &furthest);
  const CountingIterator last(text.data() + text.size(), &furthest);
  // sax_parse is strict by default, so anything but white space after the object is a parse error
  // reported through parse_error.
  if (!nlohmann::json::sax_parse(first, last, &reader)) {
    DAZEVIZER_INVARIANT(!reader.error().empty(), "a refused manifest has a fault description");
    return std::unexpected(reader.error());
  }
  return std::move(reader).take();
}

// Uses plain json, so callers see keys in sorted order rather than in the file's field order.
void to_json(nlohmann::json& out, const GenerationFile& file) { out = file_json<nlohmann::json>(file); }

void to_json(nlohmann::json& out, const GenerationManifest& manifest) {
  out = manifest_json<nlohmann::json>(manifest);
}

}  // namespace dazevizer::storage::snapshot
