/*
 * Tests the log Filter: parse splits a comma-separated string into target=level directives,
 * set_catch_all then forces the level for targets no directive names, and enabled answers for a
 * target and level. When directives nest, the longer target wins, so "dazevizer::storage=debug"
 * overrides "dazevizer=error" for the wal target. Malformed pieces are dropped and reported to an
 * optional callback.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dazevizer::log {
namespace {

using enum Level;

// One table row: directives to parse, the target asked about, the level asked for and the expected
// answer.
struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool enabled;
};

// Every case forces the info catch-all over the directives, as init_logger does.
TEST(LogFilterTest, DirectivesPrefixesAndForcedCatchAll) {
  // Level names are matched regardless of case ("DEBUG"), and "off" disables even Error for its
  // target.
  const FilterCase cases[] = {
      {"", "dazevizer::storage::wal", Info, true},
      {"", "dazevizer::storage::wal", Debug, false},
      {"", "dazevizer::storage::wal", Error, true},
      {"debug", "dazevizer::storage::wal", Debug, false},  // a bare level is replaced by the catch-all
      {"trace", "anything", Trace, false},
      {"dazevizer::storage=debug", "dazevizer::storage::wal", Debug, true},
      {"dazevizer::storage=debug", "dazevizer::storage::wal", Trace, false},
      {"dazevizer::storage=debug", "dazevizer::index::tarvik", Debug, false},
      {"dazevizer::storage::vec_pool=debug", "dazevizer::storage::vec_pool", Debug, true},
      {"dazevizer::storage::vec_pool=debug", "dazevizer::storage::memtable", Debug, false},
      {"dazevizer=error", "dazevizer::storage::wal", Warn, false},
      {"dazevizer=error", "dazevizer::storage::wal", Error, true},
      {"dazevizer=error", "other", Warn, true},
      {"dazevizer=error,dazevizer::storage=debug", "dazevizer::storage::wal", Debug, true},
      {"dazevizer=error,dazevizer::storage=debug", "dazevizer::hook", Info, false},
      {"dazevizer::hook", "dazevizer::hook", Trace, true},  // a bare target enables everything for it
      {"dazevizer=off", "dazevizer::hook", Error, false},
      {"dazevizer=DEBUG", "dazevizer::hook", Debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    Filter f = Filter::parse(c.directives);
    // Set after parse, so it replaces any bare level the directives gave.
    f.set_catch_all(Info);
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled);
  }
}

TEST(LogFilterTest, BadDirectivesAreSkippedWithANotice) {
  std::vector<std::string> notices;
  // Of the five pieces, the unknown level, the empty target and the target with a space each give
  // one notice; the blank piece is skipped without one.
  Filter f = Filter::parse("dazevizer=loud, ,=debug,bad target,dazevizer::wal=debug",
                           [&](std::string_view n) { notices.emplace_back(n); });
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_NE(notices[0].find("dazevizer=loud"), std::string::npos);
  EXPECT_NE(notices[1].find("=debug"), std::string::npos);
  EXPECT_NE(notices[2].find("bad target"), std::string::npos);
  ASSERT_EQ(f.directives().size(), 1u);
  EXPECT_EQ(f.directives()[0], (Directive{"dazevizer::wal", Debug}));
}

TEST(LogFilterTest, MaxLevelIsTheMostVerboseDirective) {
  Filter f = Filter::parse("a=debug,b=error");
  f.set_catch_all(Info);
  // Debug from "a" is more verbose than both Error and the Info catch-all.
  EXPECT_EQ(f.max_level(), Debug);
}

TEST(LogFilterTest, NothingIsEnabledBeforeAReceiverIsInstalled) {
  // No receiver has been installed in this process, so even Error is off.
  EXPECT_FALSE(enabled("dazevizer::storage::wal", Error));
}

}  // namespace
}  // namespace dazevizer::log
