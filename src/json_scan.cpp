/*
 * Runs the quick scanner with a sink that ignores every event, reporting only acceptance and
 * top-level name order.
 */
#include "json_scan.hpp"

#include "json_scanner.hpp"

namespace dazevizer::json {

bool quick_accepts(std::string_view text) noexcept {
  NoScanEvents events;
  return Scanner(text, events).document();
}

QuickScan quick_scan(std::string_view text) noexcept {
  NoScanEvents events;
  Scanner scanner(text, events);
  const bool accepted = scanner.document();
  // The scanner notes name order before acceptance is known, so it counts only for an accepted
  // text.
  return {accepted, accepted && scanner.keys_ascending()};
}

}  // namespace dazevizer::json
