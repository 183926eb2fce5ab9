// Filling the status line's cache: the relay's remaining quota and display
// settings, mapped to one of the four states. Run by the detached
// `--statusline-refresh` and by the running program right after the user
// turns the line on. Lives in the core (HTTP, the proxy settings).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/http/client.h"
#include "statusline/statusline.h"

namespace deck::statusline {

inline constexpr auto kRefreshDeadline = std::chrono::seconds(15);
inline constexpr auto kRequestTimeout = std::chrono::seconds(10);
inline constexpr size_t kOKBodyLimit = 1u << 20;
inline constexpr size_t kErrorBodyLimit = 64u << 10;

// The whole refresh's bound and the per-request time-out of its client.
struct RefreshContext {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  std::stop_token cancel;
};
RefreshContext NewRefreshContext();

struct JSONResult {
  int status = 0;
  std::optional<Error> err;
};
// GET with the bearer (when key is not empty) into dest. A 200 body that does
// not decode is an error; other statuses decode what they can for "message".
JSONResult getJSON(const RefreshContext& ctx, const platform::http::Client& client, const std::string& url,
                   const std::string& key, nlohmann::ordered_json& dest);

// Never fails: every problem becomes a state.
Cache Refresh(const RefreshContext& ctx, const platform::http::Client& client, const Source& src,
              const std::optional<Cache>& prev, int64_t now);

Result<void> SaveCache(const std::string& path, const Cache& c);
// The cache is saved whatever the state; "error" and "auth" are returned as errors.
Result<Cache> RefreshAndStore(const RefreshContext& ctx, const platform::http::Client& client,
                              const std::string& cache_path, const Source& src, int64_t now);

// The resolver as the running program uses it (sealed values through secretbox).
Source ResolveSource();

int64_t NowNanos();

// The `--statusline-refresh` mode: prints nothing; 1 on "error", "auth" or a failed save.
int runStatuslineRefresh();

}  // namespace deck::statusline
