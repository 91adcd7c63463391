/*
 * Keeps a process-wide log receiver that filters events by target prefix and prints them to
 * standard output. Filter::parse turns comma-separated directives into entries sorted longest
 * target first, so enabled() stops at the most specific matching prefix. install_receiver builds a
 * Receiver once, under a mutex, in storage that is never destroyed, and publishes its address
 * through an atomic pointer. enabled() and write() read that pointer and do nothing while it is
 * null. Installing also replaces the facility's default logger with a bridge, so records from
 * other components print too.
 */
#include "log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "lock.hpp"

namespace dazevizer::log {

namespace {

// Each name's index equals its Level's underlying value: parse_level and level_name depend on this
// order matching the enum, e.g. "debug" at index 4 is Level::Debug.
constexpr std::string_view kLevelNames[] = {"off", "error", "warn", "info", "debug", "trace"};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Off: return spdlog::level::off;
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  // Reached only for a value outside the enumerators; such a value maps to off.
  return spdlog::level::off;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  // An empty target is rejected, so "=debug" is reported as an invalid target rather than becoming
  // the catch-all.
  return !target.empty() && std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

// The installed receiver: immutable once published, kept for the life of the process.
struct Receiver {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// Null until a receiver is installed; the release store pairs with the acquire loads in enabled()
// and write(), so readers see a fully built filter and logger.
std::atomic<const Receiver*> g_receiver{nullptr};

// The receiver's room, never destroyed: a thread may still log while the process exits (a worker, or a
// call on a thread its host no longer waits for).
union ForTheProcess {
  ForTheProcess() {}
  ~ForTheProcess() {}
  Receiver receiver;
};

std::shared_ptr<spdlog::logger> make_stdout_logger(std::string name, bool color) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color ? spdlog::color_mode::always
                                                                          : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>(std::move(name), std::move(sink));
  // time stamp, level, then the message that already starts with the target.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  // Trace is the lowest level, so every record is flushed as soon as it is written.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; "WARN" becomes
  // "warn".
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  // An alias kept outside the table, so level_name never returns it.
  if (lower == "warning") return Level::Warn;
  return std::nullopt;
}

std::string_view level_name(Level level) { return kLevelNames[static_cast<int>(level)]; }

Filter Filter::parse(std::string_view directives, const std::function<void(std::string_view)>& notice) {
  Filter filter;
  auto report = [&](std::string_view directive, std::string_view reason) {
    if (notice) notice(fmt::format("ignoring log directive `{}`: {}", directive, reason));
  };
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view raw = trim(directives.substr(0, comma));
    // A trailing comma or ",," leaves an empty piece, which the next check skips.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (raw.empty()) continue;
    Directive d;
    if (auto eq = raw.find('='); eq != std::string_view::npos) {
      std::string_view target = trim(raw.substr(0, eq));
      auto level = parse_level(trim(raw.substr(eq + 1)));
      if (!valid_target(target)) {
        report(raw, "invalid target");
        continue;
      }
      if (!level) {
        report(raw, "invalid level");
        continue;
      }
      d = {std::string(target), *level};
    } else if (auto level = parse_level(raw)) {
      d = {std::string(), *level};
    } else if (valid_target(raw)) {
      d = {std::string(raw), Level::Trace};  // a bare target enables everything for it
    } else {
      report(raw, "neither a level nor a target");
      continue;
    }
    // A later directive for the same target replaces the earlier one: "info,debug" leaves one
    // catch-all at debug.
    std::erase_if(filter.directives_, [&](const Directive& e) { return e.target == d.target; });
    filter.directives_.push_back(std::move(d));
  }
  filter.sort();
  return filter;
}

void Filter::sort() {
  // Stable sort by target length, longest first, so the empty catch-all ends last. With
  // "dazevizer=warn,dazevizer::storage=debug", target "dazevizer::storage::wal" meets the storage
  // entry first.
  std::ranges::stable_sort(directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
}

void Filter::set_catch_all(Level level) {
  std::erase_if(directives_, [](const Directive& d) { return d.target.empty(); });
  // No re-sort is needed: the empty target is the shortest, so appending keeps it last.
  directives_.push_back({std::string(), level});
}

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& d : directives_) {
    // The match is a plain string prefix, and the empty catch-all matches every target. An event
    // at Off never passes, and with no matching directive nothing passes.
    if (target.starts_with(d.target)) return level != Level::Off && level <= d.level;
  }
  return false;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

void silence_default_logger() {
  static std::once_flag once;
  std::call_once(once, [] {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
  });
}

bool install_receiver(ReceiverOptions options) {
  // The lambda runs inside the other overload before this call returns, so capturing `options` by
  // reference is valid there.
  return install_receiver([&] { return std::move(options); });
}

bool install_receiver(const std::function<ReceiverOptions()>& make_options) {
  static std::mutex install_mutex;
  static ForTheProcess installed;
  std::lock_guard lock(install_mutex);
  // A relaxed load is enough: the mutex orders it after any earlier install's store.
  if (g_receiver.load(std::memory_order_relaxed) != nullptr) return false;
  ReceiverOptions options = make_options();
  Receiver receiver{std::move(options.filter), make_stdout_logger("dazevizer", options.color)};
  // Forward records of other components that log through the facility's default logger.
  auto bridge = make_stdout_logger("", options.color);
  // The bridge cannot filter by target, so it lets through the most verbose level of any
  // directive. A "dazevizer::storage=debug" directive therefore lets other components log at
  // debug.
  bridge->set_level(to_spdlog(receiver.filter.max_level()));
  g_receiver.store(std::construct_at(&installed.receiver, std::move(receiver)), std::memory_order_release);
  spdlog::set_default_logger(std::move(bridge));
  return true;
}

ReceiverOptions options_from_environment() {
  ReceiverOptions options;
  const char* variable = std::getenv("DAZEVIZER_LOG");
  options.filter = Filter::parse(variable ? variable : "", [](std::string_view notice) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(notice.size()), notice.data());
  });
  // This overrides any bare level in the variable: DAZEVIZER_LOG=debug still ends with an info
  // catch-all.
  options.filter.set_catch_all(Level::Info);
  const char* no_color = std::getenv("NO_COLOR");
  options.color = no_color == nullptr || no_color[0] == '\0';
  return options;
}

bool enabled(std::string_view target, Level level) {
  const Receiver* r = g_receiver.load(std::memory_order_acquire);
  return r != nullptr && r->filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  const Receiver* r = g_receiver.load(std::memory_order_acquire);
  if (r == nullptr) return;
  // The target is printed ahead of the message, which is what the logger's pattern expects.
  r->logger->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace dazevizer::log

namespace dazevizer {

// Passing the text through "{}" keeps braces in it from being read as format fields.
void warn_poisoned_lock(const PoisonWarning& warning) { log::warn(warning.target, "{}", warning.text); }

}  // namespace dazevizer
