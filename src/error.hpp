// The single error type of every engine operation, and Result<T>.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

#include "try.hpp"

namespace dazevizer {

// Declaration order is the tag (0..22); never reorder.
enum class ErrorKind : std::uint8_t {
  Io,
  Serialization,
  DimensionMismatch,
  NodeNotFound,
  InvalidVector,
  PayloadTooLarge,
  NodeAlreadyExists,
  DatabaseLocked,
  ReadOnly,
  RecoveryRequired,
  ImmutableGenerationInvalid,
  GenerationBusy,
  CorruptedFile,
  QueryParse,
  QueryExecution,
  HookLoad,
  WalClosed,
  CapacityRejected,
  CapacityAllocationFailed,
  DatabaseClosed,
  UnsupportedWalVersion,
  InvalidInput,
  DatabaseError,
};

inline constexpr int kErrorKindCount = 23;

// A value: a kind, one text field and up to four numeric fields, used as the kind needs them.
// Build it through the named constructors; `display()` renders the exact user-facing text.
class IlvarenError {
 public:
  // `Io` from an errno value; the text is the platform's description of it.
  static IlvarenError io_errno(int os_errno);
  // `Io` with a ready text (a fault injected in tests, a short read).
  static IlvarenError io(std::string text, int os_errno = 0);
  static IlvarenError serialization(std::string text);
  static IlvarenError dimension_mismatch(std::uint64_t expected, std::uint64_t actual);
  static IlvarenError node_not_found(std::uint64_t id);
  static IlvarenError invalid_vector(std::string text);
  static IlvarenError payload_too_large(std::uint64_t size, std::uint64_t limit);
  static IlvarenError node_already_exists(std::uint64_t id);
  static IlvarenError database_locked(std::string text);
  static IlvarenError read_only(std::string operation);
  static IlvarenError recovery_required(std::string text);
  static IlvarenError immutable_generation_invalid(std::string text);
  static IlvarenError generation_busy(std::string text);
  static IlvarenError corrupted_file(std::string text);
  static IlvarenError query_parse(std::string text);
  static IlvarenError query_execution(std::string text);
  static IlvarenError hook_load(std::string text);
  static IlvarenError wal_closed();
  static IlvarenError capacity_rejected(std::uint64_t requested_nodes, std::uint64_t estimated_bytes,
                                        std::uint64_t current_bytes, std::uint64_t limit_bytes);
  static IlvarenError capacity_allocation_failed(std::string text);
  static IlvarenError database_closed();
  // `log_path`, when given, names the log that holds the version.
  static IlvarenError unsupported_wal_version(std::uint16_t found, std::uint16_t supported,
                                              std::string log_path = {});
  static IlvarenError invalid_input(std::string text);
  static IlvarenError database_error(std::string text);

  ErrorKind kind() const noexcept { return kind_; }
  int tag() const noexcept { return static_cast<int>(kind_); }
  // The kind's own text field (empty for kinds without one).
  const std::string& text() const noexcept { return text_; }
  // The errno of an `Io` error, 0 when it came from elsewhere.
  int os_errno() const noexcept { return os_errno_; }
  // Numeric fields in display order (e.g. expected, actual).
  std::uint64_t number(int i) const noexcept { return numbers_[i]; }

  // The exact display text: Chinese first, the English name in parentheses, then the fields.
  std::string display() const;

  bool operator==(const IlvarenError&) const = default;

 private:
  IlvarenError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind_;
  std::string text_;
  std::uint64_t numbers_[4] = {0, 0, 0, 0};
  int os_errno_ = 0;
};

template <class T>
using Result = std::expected<T, IlvarenError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<IlvarenError> fail(IlvarenError e) { return std::unexpected(std::move(e)); }

// An internal invariant that no caller can break was broken. Thrown, never caught inside the engine's
// normal paths; the binding turns it into a Python exception instead of aborting the interpreter.
class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void invariant_failed(std::string_view what, const char* file, int line);

}  // namespace dazevizer

// States an invariant where it matters; throws InvariantViolation when it does not hold.
#define DAZEVIZER_INVARIANT(cond, what)                                         \
  do {                                                                          \
    if (!(cond)) [[unlikely]]                                                   \
      ::dazevizer::invariant_failed((what), __FILE__, __LINE__);               \
  } while (0)

