// Structured log events with a level and a target (the module path, e.g. "dazevizer::storage::wal").
// Until install_receiver() succeeds every event is discarded; afterwards a process-wide receiver
// filters events by target prefix and prints one line each to standard output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace dazevizer::log {

// Ordered from least to most verbose; an event passes when its level <= the directive's level.
enum class Level { Off, Error, Warn, Info, Debug, Trace };

std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

// One directive: a level for every target that starts with `target` (empty target: the catch-all).
struct Directive {
  std::string target;
  Level level = Level::Info;
  bool operator==(const Directive&) const = default;
};

// The level filter: per-target directives plus a catch-all, matched by the longest target prefix.
class Filter {
 public:
  // Parses a comma-separated list of directives ("info", "dazevizer::storage=debug", "dazevizer::wal").
  // Directives that do not parse are skipped; each is reported through `notice` with the reason.
  static Filter parse(std::string_view directives, const std::function<void(std::string_view)>& notice = {});

  // Replaces the catch-all (whatever the directives set) with `level`.
  void set_catch_all(Level level);
  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any directive enables.
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted by target length, longest first; catch-all last
  void sort();
};

struct ReceiverOptions {
  Filter filter;
  bool color = true;
};

// Installs the process-wide receiver once. Returns false (and changes nothing) when one is installed.
// Thread-safe: of two concurrent first calls, one installs.
bool install_receiver(ReceiverOptions options);
// The same, with the options built by `make_options` only when no receiver is installed yet, so a
// call after the first reads no environment and prints no notice.
bool install_receiver(const std::function<ReceiverOptions()>& make_options);

// Builds the options init_logger uses: DAZEVIZER_LOG parsed with an info catch-all forced over it,
// NO_COLOR set to a non-empty value turns colour off. Notices for skipped directives go to stderr.
ReceiverOptions options_from_environment();

// Replaces the logging facility's default logger (which prints from start-up) with a silent one.
void silence_default_logger();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... Args>
void event(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(target, Level::Error, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(target, Level::Warn, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(target, Level::Info, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(target, Level::Debug, f, std::forward<Args>(args)...);
}

}  // namespace dazevizer::log
