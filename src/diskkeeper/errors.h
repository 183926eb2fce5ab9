// The disk keeper's one error record: a kind the front-end can act on, a
// Chinese message for the user, and the cause that led to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::diskkeeper {

inline constexpr std::string_view kKindUnsupported = "unsupported";
inline constexpr std::string_view kKindPlanStale = "plan-stale";
inline constexpr std::string_view kKindPlanInvalid = "plan-invalid";
inline constexpr std::string_view kKindBusy = "diskkeeper-busy";
inline constexpr std::string_view kKindNotFound = "location-not-found";
inline constexpr std::string_view kKindFailed = "diskkeeper-failed";

class Error {
 public:
  std::string Kind;
  std::string Msg;
  std::optional<deck::Error> Err;

  // "kind: message", then ": cause" when a cause is set.
  std::string Text() const;
  // Carried as a deck::Error: AsError and ErrorKind find the record again
  // along a wrap chain, and Is still reaches the cause.
  deck::Error ToError() const;
};

deck::Error MakeError(std::string_view kind, std::string msg, std::optional<deck::Error> cause = std::nullopt);
// The first record along err's chain, or nullptr.
const Error* AsError(const deck::Error& err);
// The kind of the first record along the chain; "" when there is none.
std::string ErrorKind(const deck::Error& err);

}  // namespace deck::diskkeeper
