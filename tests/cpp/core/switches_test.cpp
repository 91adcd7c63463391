// The process-wide switches are read once per process, so each setting is tested in a child process:
// the test binary runs itself with only the probe test selected and the environment under test.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/program_files.hpp"
#include "vector/dispatch.hpp"
#include "vector/kernels.hpp"
#include "vector/vector.hpp"

// run_probe copies this process environment to build each child's environment.
extern char** environ;

namespace dazevizer::vector {
namespace {

// This is set only in the child's environment; the probe test skips itself when it is absent, so
// running it in the parent does nothing.
constexpr const char* kProbeMarker = "DAZEVIZER_SWITCH_PROBE";
constexpr const char* kNoAvx512 = "ILVAREN_NO_AVX512";
constexpr const char* kNo384 = "ILVAREN_DISABLE_384_KERNEL";

// is_switch_on accepts only the exact text "1". Other truthy spellings, padding, a trailing
// newline, the empty string and null are all off.
TEST(SwitchTest, OnlyExactlyOneIsOn) {
  EXPECT_TRUE(is_switch_on("1"));
  for (const char* off : {"true", "01", " 1", "1 ", "0", "", "yes", "\xff", "1\n"}) {
    EXPECT_FALSE(is_switch_on(off)) << off;
  }
  EXPECT_FALSE(is_switch_on(nullptr));
}

// Which cosine form cosine_similarity_f32 really runs, found by inputs on which the forms disagree.
std::string cosine_form_in_use() {
  // The fixed seed makes the search try the same inputs on every run.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::vector<float> a(61), b(61);
    // The entries of a are scaled by powers of two from 2^-8 to 2^7, which spreads their
    // magnitudes so that the kernels' rounding can differ.
    for (float& x : a) x = std::ldexp(dist(rng), static_cast<int>(rng() % 16) - 8);
    for (float& x : b) x = dist(rng);
    const auto got = std::bit_cast<std::uint32_t>(cosine_similarity_f32(a, b));
    std::string match;
    int matches = 0;
    // Each kernel path is run on the same inputs, and paths with a null kernel are skipped. An
    // input decides the form only when exactly one kernel's bit pattern equals the dispatched
    // result.
    for (KernelPath p : kAllKernelPaths) {
      const auto kernel = similarity_kernel<float>(p);
      if (kernel != nullptr && std::bit_cast<std::uint32_t>(kernel(a, b)) == got) {
        match = kernel_name<float>(p);
        ++matches;
      }
    }
    if (matches == 1) return match;
  }
  // If no input picks out a single kernel within 1000 attempts, the form is "undecided", which no
  // form check accepts.
  return "undecided";
}

// Runs only in the child: reports the switches, flips the environment, reports them again.
TEST(SwitchProbe, DISABLED_Report) {
  if (std::getenv(kProbeMarker) == nullptr) GTEST_SKIP() << "only run by SwitchTest in a child process";
  // Both switches are read before the environment changes, one through get() and the other through
  // its bool conversion.
  const bool no_avx512 = vector::FORCE_NO_AVX512.get();
  const bool no_384 = static_cast<bool>(vector::FORCE_NO_384_KERNEL);
  const std::string form = cosine_form_in_use();
  // Each variable is set to the opposite of what was read. Because the switches are read once, the
  // later values printed must still equal the first ones.
  setenv(kNoAvx512, no_avx512 ? "0" : "1", 1);
  setenv(kNo384, no_384 ? "0" : "1", 1);
  std::printf("PROBE no_avx512=%d no_384=%d form=%s later_no_avx512=%d later_no_384=%d\n", no_avx512, no_384,
              form.c_str(), vector::FORCE_NO_AVX512.get(), vector::FORCE_NO_384_KERNEL.get());
  // The flush makes the line reach the pipe before the child exits.
  std::fflush(stdout);
}

struct Probe {
  bool no_avx512 = false;
  bool no_384 = false;
  std::string form;
  bool later_no_avx512 = false;
  bool later_no_384 = false;
};

// Runs the probe in a child with both switch variables removed, then `settings` (name=value) added.
std::optional<Probe> run_probe(const std::vector<std::string>& settings) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Any inherited setting of either variable is dropped, so only `settings` decide the switches
    // in the child.
    if (entry.starts_with(std::string(kNoAvx512) + "=") || entry.starts_with(std::string(kNo384) + "=")) continue;
    env_strings.push_back(entry);
  }
  env_strings.push_back(std::string(kProbeMarker) + "=1");
  env_strings.insert(env_strings.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  // envp points into env_strings, so env_strings must outlive the spawn.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child is this same test binary, found beside this program, run with only the probe test
  // selected and disabled tests allowed to run.
  std::string exe = testing::beside_this_program("test_core");
  std::string filter = "--gtest_filter=SwitchProbe.DISABLED_Report";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end. Its copy of the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading; otherwise read would never return 0 after the
  // child exits.
  close(fds[1]);
  std::string output;
  char buf[4096];
  // The loop does not read at all if the spawn failed.
  for (ssize_t got; spawned == 0 && (got = read(fds[0], buf, sizeof buf)) > 0;) {
    output.append(buf, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  // A failed spawn, a failed wait, death by a signal or a nonzero exit all give nullopt, which the
  // tests assert against.
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }

  const std::size_t at = output.find("PROBE ");
  if (at == std::string::npos) return std::nullopt;
  Probe p;
  int a = 0, b = 0, c = 0, d = 0;
  char form[64] = {};
  // All five fields must parse. %63s fits the 64-byte buffer together with its terminator.
  if (std::sscanf(output.c_str() + at, "PROBE no_avx512=%d no_384=%d form=%63s later_no_avx512=%d later_no_384=%d", &a,
                  &b, form, &c, &d) != 5) {
    return std::nullopt;
  }
  p.no_avx512 = a;
  p.no_384 = b;
  p.form = form;
  p.later_no_avx512 = c;
  p.later_no_384 = d;
  return p;
}

TEST(SwitchTest, SwitchesAreReadOnceFromTheEnvironment) {
  struct Case {
    std::vector<std::string> settings;
    bool no_avx512;
    bool no_384;
  };
  // Only the exact value 1 turns a switch on; "true", "01", the empty value and " 1" leave it off.
  const Case cases[] = {
      {{}, false, false},
      {{"ILVAREN_NO_AVX512=1"}, true, false},
      {{"ILVAREN_DISABLE_384_KERNEL=1"}, false, true},
      {{"ILVAREN_NO_AVX512=1", "ILVAREN_DISABLE_384_KERNEL=1"}, true, true},
      {{"ILVAREN_NO_AVX512=true", "ILVAREN_DISABLE_384_KERNEL=01"}, false, false},
      {{"ILVAREN_NO_AVX512=", "ILVAREN_DISABLE_384_KERNEL= 1"}, false, false},
  };
  for (const Case& c : cases) {
    const auto probe = run_probe(c.settings);
    ASSERT_TRUE(probe.has_value()) << ::testing::PrintToString(c.settings);
    EXPECT_EQ(probe->no_avx512, c.no_avx512) << ::testing::PrintToString(c.settings);
    EXPECT_EQ(probe->no_384, c.no_384) << ::testing::PrintToString(c.settings);
    // The child flipped both variables after the first read: the flags did not move.
    EXPECT_EQ(probe->later_no_avx512, c.no_avx512) << ::testing::PrintToString(c.settings);
    EXPECT_EQ(probe->later_no_384, c.no_384) << ::testing::PrintToString(c.settings);
  }
}

// With AVX-512F present, both the default and a value other than "1" use the AVX-512 cosine. "=1"
// falls back to AVX2 when AVX2 and FMA are present, and to the portable form otherwise.
TEST(SwitchTest, NoAvx512SendsTheCosineToTheAvx2Form) {
  const CpuFeatures& cpu = cpu_features();
  if (!cpu.avx512f) GTEST_SKIP() << "no AVX-512F on this processor";
  const auto plain = run_probe({});
  const auto switched = run_probe({"ILVAREN_NO_AVX512=1"});
  const auto other_value = run_probe({"ILVAREN_NO_AVX512=yes"});
  ASSERT_TRUE(plain && switched && other_value);
  EXPECT_EQ(plain->form, kernel_name<float>(KernelPath::Avx512));
  EXPECT_EQ(other_value->form, kernel_name<float>(KernelPath::Avx512));
  const KernelPath fallback = cpu.avx2 && cpu.fma ? KernelPath::Avx2 : KernelPath::Portable;
  EXPECT_EQ(switched->form, kernel_name<float>(fallback));
}

}  // namespace
}  // namespace dazevizer::vector
