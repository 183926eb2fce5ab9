// The signed provider-preset feed. A newer provider table published on the
// release host replaces the carried one at run time: the table and its
// detached Ed25519 signature are fetched, verified with the release-signing
// key, refused when older than the table in effect, put into effect as the
// provider package's overlay and kept as a local cache that the next start
// applies without the network. In the white-label end-user mode the feed is
// off and the carried table is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/http/client.h"
#include "provider/preset.h"

namespace deck::presetfeed {

inline constexpr std::string_view kDocName = "feed-v1.json";
inline constexpr std::string_view kSigName = "feed-v1.json.sig";
inline constexpr size_t kDocLimit = 524288;
inline constexpr size_t kSigLimit = 4096;

// The states a status reports.
namespace state {
inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kBaseline = "baseline";
inline constexpr std::string_view kCache = "cache";
inline constexpr std::string_view kUnsigned = "unsigned";
inline constexpr std::string_view kOfflineUse = "offline-use";
inline constexpr std::string_view kThrottled = "throttled";
inline constexpr std::string_view kUpToDate = "up-to-date";
inline constexpr std::string_view kRemote = "remote";
}  // namespace state

struct Status {
  std::string State;
  int64_t Version = 0;  // the provider table in effect when the status was made
  bool Updated = false;  // this call put a table into effect
  std::string Message;
};

void to_json(nlohmann::ordered_json& j, const Status& s);
void from_json(const nlohmann::ordered_json& j, Status& s);

struct Options {
  std::string BaseURL;   // folder URL; empty: https on the release host, /presets/
  std::string CacheDir;  // empty turns the cache off
  std::string PublicKey;  // raw 32 bytes; empty: the release key below
  // The build's release-signing key (empty when it has none); unset: the
  // self-update's key.
  std::function<Result<std::string>()> ReleaseKey;
  std::function<bool()> Locked;  // true turns the feed off
  std::shared_ptr<platform::http::Transport> Client;  // unset: the process-wide transport at each call
  std::function<Time()> Now;
  std::chrono::nanoseconds Fresh{0};     // <= 0: 6 h
  std::chrono::nanoseconds Cooldown{0};  // <= 0: 10 min
};

// The folder URL of the feed on the release host.
std::string DefaultBaseURL();

// https anywhere; plain http only to localhost or a loopback address.
Result<void> checkBase(std::string_view url);
// 64 bytes are the raw signature; otherwise the first field of the text must
// be 128 hexadecimal characters.
Result<std::string> decodeSig(std::string_view body);
// The file's bytes, refused beyond limit without reading it whole.
Result<std::string> readBounded(const std::string& path, size_t limit);

class Service {
 public:
  // Applies the cached table when it verifies and is not older than the one in effect.
  Status LoadCache();
  // Checks the release host; force skips the freshness and cool-down windows.
  // err receives the failure behind an "offline-use" answer and the key's
  // error; the status is meaningful either way.
  Status Refresh(const Context& ctx, bool force, std::optional<Error>* err = nullptr);

 private:
  friend Result<std::unique_ptr<Service>> New(Options opts);
  explicit Service(Options opts) : opts_(std::move(opts)) {}

  bool locked() const;
  Result<std::string> pubKey() const;
  Status status(std::string_view st, bool updated, std::string message) const;
  Result<std::string> fetch(const Context& ctx, std::string_view name, size_t limit) const;
  Result<provider::PresetDoc> verifyAndParse(std::string_view key, std::string_view doc, std::string_view sig) const;
  Result<void> saveCache(std::string_view doc, std::string_view sig) const;
  Time now() const;

  const Options opts_;
  std::mutex mu_;
  Time lastOK_;    // zero: no success since start
  Time lastFail_;  // zero: no failure since start
  std::string lastFailMsg_;
};

// Applies the defaults and checks the base URL; makes no request.
Result<std::unique_ptr<Service>> New(Options opts);

}  // namespace deck::presetfeed
