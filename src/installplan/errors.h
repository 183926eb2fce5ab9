// The engine's failures. Every failure inside the install engine is one Error
// record: a class that decides retrying, ranking and the next steps offered, a
// title and reason for someone who is not a developer, a technical detail and
// the underlying cause. They are made from any error, from the end of a
// context, from a failed transfer and from a failed program's output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "installplan/plan.h"

namespace re2 {
class RE2;
}

namespace deck::installplan {

using ErrClass = std::string;

inline constexpr std::string_view ClassIntegrity = "integrity";
inline constexpr std::string_view ClassDisk = "disk";
inline constexpr std::string_view ClassPermission = "permission";
inline constexpr std::string_view ClassBlocked = "blocked";
inline constexpr std::string_view ClassNetwork = "network";
inline constexpr std::string_view ClassTimeout = "timeout";
inline constexpr std::string_view ClassTool = "tool";
inline constexpr std::string_view ClassVerify = "verify";
inline constexpr std::string_view ClassCancelled = "cancelled";
inline constexpr std::string_view ClassUnknown = "unknown";
// Only ever in a run's failure, when no route was attempted.
inline constexpr std::string_view ClassUnavailable = "unavailable";

// The severity used to pick the one failure reported for a run; classes
// outside the table rank 0.
int classRank(std::string_view cls);

class Error {
 public:
  ErrClass Class{};
  installplan::Text Title{};
  installplan::Text Reason{};
  std::string Detail{};
  // No further route is tried after this failure.
  bool HardStop = false;
  // This route is not retried even when its class would allow it.
  bool NoRetry = false;
  std::optional<deck::Error> Err{};

  // Class ": " title, "（reason）" when there is one, ": " cause when set.
  std::string String() const;
  const std::optional<deck::Error>& Unwrap() const { return Err; }
  // Only "network" and "timeout" are retried, and not with NoRetry.
  bool Retryable() const;

  // The record as an error that other code can carry; AsError finds it
  // again anywhere along a wrap chain, and the cause stays reachable by Is.
  deck::Error ToError() const;
};

// The engine record in err's chain, or a new "unknown" one wrapping err.
Error AsError(const deck::Error& err);
std::optional<Error> AsError(const std::optional<deck::Error>& err);
// Whether err carries an engine record anywhere along its chain.
bool IsEngineError(const deck::Error& err);

// "cancelled" or "timeout" when err is or wraps the end of a context, or ctx
// itself has ended; otherwise nothing.
std::optional<Error> ctxError(const Context& ctx, const std::optional<deck::Error>& err);

// A failed transfer from or to `place` (a name shown to the user, such as
// "下载服务器").
Error classifyTransfer(const Context& ctx, std::string_view place, const deck::Error& err);

// A program `name` that failed with this output, classified by the output alone.
Error ClassifyOutput(std::string_view name, std::string_view output, const std::optional<deck::Error>& err);

// How much of a program's output a failure keeps as its detail.
inline constexpr std::size_t kDetailMax = 600;

// Patterns compiled with the output rules: a normalised SHA-256 and an
// environment reference inside a PATH entry ("%NAME%").
const re2::RE2& sha256Pattern();
const re2::RE2& envRefPattern();

}  // namespace deck::installplan
