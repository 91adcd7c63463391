// Error forwarding without boilerplate, for any std::expected (Result<T> and others).
#pragma once

#include <expected>
#include <utility>

// Error forwarding for any std::expected (Result<T> and others): evaluates the expression once;
// on failure returns its error (moved) from the enclosing function, whose own expected type may
// hold a different value type; on success declares `decl` from the moved value:
//   DAZEVIZER_TRY(auto file, fs.open(path, fs::OpenMode::Read));
// It expands to several statements, so it cannot be the lone body of an unbraced if or loop.
#define DAZEVIZER_TRY(decl, ...) DAZEVIZER_TRY_IMPL_(DAZEVIZER_TRY_NAME_(__COUNTER__), decl, __VA_ARGS__)

// The same for an expression whose value (if any) is not needed.
#define DAZEVIZER_TRY_VOID(...)                                                  \
  do {                                                                          \
    if (auto dazevizer_try_result_ = (__VA_ARGS__); !dazevizer_try_result_)     \
      [[unlikely]] return ::std::unexpected(::std::move(dazevizer_try_result_).error()); \
  } while (0)

#define DAZEVIZER_TRY_NAME_(n) DAZEVIZER_TRY_CAT_(dazevizer_try_, n)
#define DAZEVIZER_TRY_CAT_(a, b) a##b
#define DAZEVIZER_TRY_IMPL_(tmp, decl, ...)                                      \
  auto tmp = (__VA_ARGS__);                                                     \
  if (!tmp) [[unlikely]]                                                        \
    return ::std::unexpected(::std::move(tmp).error());                         \
  decl = ::std::move(*tmp)
