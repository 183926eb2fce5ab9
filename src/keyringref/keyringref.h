// Named secrets of the front-end, kept in the user's credential store under
// "kavra-deck:<name>", with sealed files in a fallback folder for values the
// store cannot take.
//
// Each write lands in exactly one place and removes the copy in the other, so
// a read (credential store first, then the file) never meets a stale value. A
// value the credential store refuses goes to its file without turning the
// store off for other values; only a failed probe at Open does that.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::keyringref {

// The folder inside the data folder that holds the fallback files.
inline constexpr std::string_view kFallbackFolder = "keyring-fallback";

// The credential store as the keyring uses it, by entry name. Tests pass
// their own; SystemRing() is the user's real store.
struct Ring {
  std::function<Result<void>(std::string_view name, std::string_view value)> set;
  std::function<Result<std::string>(std::string_view name)> get;
  std::function<Result<void>(std::string_view name)> del;
};
Ring SystemRing();

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Errors only for a sealing failure or a failed file write.
  Result<void> Set(std::string_view name, std::string_view value);
  // "keyringref: %w" when the entry is in neither place or its file cannot be
  // read or opened. A file holding plain text is returned as it is.
  Result<std::string> Get(std::string_view name);
  // Removes both copies; never fails.
  Result<void> Delete(std::string_view name);

  // The fallback file of a name: "<name>.secret" for a plain name. A name
  // holding '/', '\\' or NUL, or starting with '%', becomes '%' followed by the
  // name with '%', '/', '\\' and NUL percent-escaped ("a/b" -> "%a%2Fb.secret"),
  // so no two names share a file and none leaves the folder.
  std::string File(std::string_view name) const;
  // Whether the probe at Open found a working credential store.
  bool UsesRing() const;

 private:
  friend std::unique_ptr<Store> Open(std::string fallback, Ring ring);
  Store(std::string fallback, Ring ring) : fallback_(std::move(fallback)), ring_(std::move(ring)) {}

  Result<void> WriteFile(std::string_view name, std::string_view content) const;

  mutable std::mutex mu_;
  const std::string fallback_;
  const Ring ring_;
  bool use_ring_ = true;  // set once by the probe
};

// Creates the folder (0700, a failure is left for the writes to report) and
// probes the credential store with the entry "__probe__". Never fails.
std::unique_ptr<Store> Open(std::string fallback, Ring ring);
std::unique_ptr<Store> Open(std::string fallback);

// The keyring of the application: one Store per process on
// <data folder>/keyring-fallback, opened by the first caller.
Store& AppKeyring();

}  // namespace deck::keyringref
