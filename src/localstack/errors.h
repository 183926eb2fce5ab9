// The local model stack's failures: a short code the page branches on and a
// message shown to the user, with the underlying cause kept for logs and
// reachable by unwrapping, never shown in the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"

namespace deck::localstack {

inline constexpr std::string_view CodeLocked = "ls-locked";
inline constexpr std::string_view CodeInput = "ls-input";
inline constexpr std::string_view CodeNoRuntime = "ls-no-runtime";
inline constexpr std::string_view CodeNotRunning = "ls-not-running";
inline constexpr std::string_view CodeCancelled = "ls-cancelled";
inline constexpr std::string_view CodeBusy = "ls-busy";
inline constexpr std::string_view CodeFile = "ls-file";
inline constexpr std::string_view CodeImport = "ls-import";
inline constexpr std::string_view CodeConnect = "ls-connect";
inline constexpr std::string_view CodeBackup = "ls-backup";

inline constexpr std::string_view MsgLocked = "this feature is not available in this app mode";

struct Error {
  std::string Code;
  std::string Message;
  std::optional<deck::Error> Err;

  // "code: message"; the cause stays out of the text.
  std::string String() const;
  // The record as an error other code carries; unwrapping it yields Err.
  deck::Error ToError() const;
};

// A message formatted from its arguments, without a cause.
template <class... A>
deck::Error Errf(std::string_view code, std::string_view format, const A&... args) {
  return Error{std::string(code), Sprintf(format, args...), std::nullopt}.ToError();
}
// A fixed message over a cause, which Unwrap yields.
deck::Error WrapErr(std::string_view code, std::string message, const deck::Error& cause);

// The stack's own record along err's chain, or null for other failures.
const Error* AsError(const deck::Error& err);
// The record's code, or empty for a failure the stack did not raise.
std::string CodeOf(const deck::Error& err);

}  // namespace deck::localstack
