// The kind-coded error of the download features: a machine code beginning
// "dl-", a Chinese message for the user, optional detail and a cause. The
// code travels inside a deck::Error and survives a trip through plain text,
// so callers decide what to show from ErrorKind alone.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::dlengine {

inline constexpr std::string_view kKindLocked = "dl-locked";
inline constexpr std::string_view kKindUnbundled = "dl-unbundled";
inline constexpr std::string_view kKindUnsupportedOS = "dl-unsupported-os";
inline constexpr std::string_view kKindExtract = "dl-extract";
inline constexpr std::string_view kKindSpawn = "dl-spawn";
inline constexpr std::string_view kKindPort = "dl-port";
inline constexpr std::string_view kKindTimeout = "dl-timeout";
inline constexpr std::string_view kKindCrashloop = "dl-crashloop";
inline constexpr std::string_view kKindIncompatible = "dl-incompatible";
inline constexpr std::string_view kKindEngineConfig = "dl-engine-config";
inline constexpr std::string_view kKindBusy = "dl-busy";
inline constexpr std::string_view kKindFile = "dl-file";
inline constexpr std::string_view kKindUpload = "dl-upload";
inline constexpr std::string_view kKindExport = "dl-export";
inline constexpr std::string_view kKindWeights = "dl-weights";
inline constexpr std::string_view kKindDisk = "dl-disk";
inline constexpr std::string_view kKindDialog = "dl-dialog";

// The kinds ErrorKind recognises at the start of a plain text, in this order.
inline constexpr std::array<std::string_view, 11> kKnownKinds = {
    kKindLocked, kKindUnbundled, kKindUnsupportedOS, kKindExtract, kKindSpawn,      kKindPort,
    kKindTimeout, kKindCrashloop, kKindIncompatible, kKindEngineConfig, kKindBusy};

// What the front-end receives of an Error: no cause.
struct ErrorInfo {
  std::string Kind;
  std::string Message;
  std::string Hint;       // omitted from JSON when empty
  std::string PortOwner;  // omitted from JSON when empty

  // {"kind", "message"[, "hint"][, "portOwner"]}
  nlohmann::ordered_json ToJSON() const;
  bool operator==(const ErrorInfo&) const = default;
};

class Error {
 public:
  std::string Kind;
  std::string Message;
  std::string Hint;
  std::string PortOwner;
  std::optional<deck::Error> Err;

  // "kind: message", then ": cause" when a cause is set.
  std::string Text() const;
  const std::optional<deck::Error>& Unwrap() const { return Err; }
  ErrorInfo Info() const;

  // The record as an error other code can carry and wrap; ErrorKind and
  // AsError find it again along the chain, and Is still reaches the cause.
  deck::Error ToError() const;
};

// A record with kind, message and an optional cause.
Error NewError(std::string_view kind, std::string message, std::optional<deck::Error> cause = std::nullopt);
// The same, already carried as a deck::Error.
deck::Error MakeError(std::string_view kind, std::string message, std::optional<deck::Error> cause = std::nullopt);

// The first record along err's chain, or nullptr.
const Error* AsError(const deck::Error& err);

// Info of a record; none for no error.
std::optional<ErrorInfo> InfoOf(const std::optional<Error>& err);

// The kind of the first record in the chain; otherwise the first known kind
// whose code and ":" begin the text; otherwise "". "" for no error.
std::string ErrorKind(const std::optional<deck::Error>& err);
std::string ErrorKind(const deck::Error& err);

// None for no error; the error's own record when the error itself is one
// (its chain is not searched); otherwise a new record of the fallback kind
// with the error's text as message and the error as cause.
std::optional<Error> asDlError(const std::optional<deck::Error>& err, std::string_view fallback);

}  // namespace deck::dlengine
