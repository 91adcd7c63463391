// Payload filters from C++: parse one, print it, evaluate it, and use its must-have mask.
#include <cstdio>

#include "filter/filter.hpp"
#include "payload_json.hpp"
#include "storage/memtable/payload.hpp"

int main() {
  using dazevizer::Filter;
  using dazevizer::json::Value;
  using dazevizer::storage::PayloadEntry;

  // Filter::from_json reports a parse failure as a plain string, printed here before exiting with
  // status 1.
  auto filter = Filter::from_json(Value::parse(R"({"age": {"$gte": 18}, "tag": "x"})"));
  if (!filter) {
    std::printf("filter error: %s\n", filter.error().c_str());
    return 1;
  }
  std::printf("filter: %s\n", filter->to_string().c_str());

  for (const char* text : {R"({"age": 30, "tag": "x"})", R"({"age": 12, "tag": "x"})", R"({"age": 40, "tag": "y"})"}) {
    auto entry = PayloadEntry::from_raw(text);
    if (!entry) return 1;
    std::uint64_t signature = 0;
    // The signature starts at zero and is filled by flatten_and_hash_json from this payload's
    // fields.
    dazevizer::flatten_and_hash_json("", entry->get(), signature);
    // A payload can only match when every bit of the must-have mask is also set in its signature,
    // so any bit left in mask & ~signature rules it out without evaluating the filter.
    const bool may_match = (filter->extract_must_have_mask() & ~signature) == 0;
    // "pass" only means the payload may match; matches() is the full evaluation that decides.
    std::printf("%-26s pre-check %-4s matches %s\n", text, may_match ? "pass" : "skip",
                filter->matches(entry->get()) ? "yes" : "no");
  }
  return 0;
}
