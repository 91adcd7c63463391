// Console output of the benchmark programs built on the benchmark library. The library colours its
// table whenever TERM names a colour terminal, even into a pipe or a log file; these helpers colour it
// only when standard output is a terminal.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

namespace bench {

// `base` plus colour when standard output is a terminal.
inline benchmark::ConsoleReporter::OutputOptions console_options(benchmark::ConsoleReporter::OutputOptions base) {
  if (::isatty(STDOUT_FILENO) == 0) return base;
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(base | benchmark::ConsoleReporter::OO_Color);
}

// The benchmark program's main: runs the registered benchmarks with the library's own flags, colour off
// unless standard output is a terminal (an explicit --benchmark_color still decides).
inline int run_benchmarks(int argc, char** argv) {
  static char plain[] = "--benchmark_color=false";
  std::vector<char*> args(argv, argv + argc);
  if (::isatty(STDOUT_FILENO) == 0) args.insert(args.begin() + 1, plain);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
