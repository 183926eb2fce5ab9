/*
 * Measures whether channels answer and downloads the recommended channel list. CheckHealth starts
 * one thread per channel; each goes through pingEndpoint, which chooses an authenticated
 * model-list request or a bare GET, and both end in Probe. Budget turns the caller's context into
 * a request timeout for probes and for the download alike, so nothing is sent once the context has
 * ended.
 */
#include "relay/probe.h"

#include <chrono>
#include <thread>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "provider/decode.h"

namespace deck::relay {
namespace {

namespace http = platform::http;
using std::chrono::milliseconds;

constexpr milliseconds kProbeTimeout{5000};
constexpr milliseconds kCloudTimeout{10000};
// 8 shifted left by 20 bits is 8388608 bytes, or 8 MiB.
constexpr size_t kCloudBodyLimit = size_t{8} << 20;

// The request's time limit: the given bound or what is left of ctx, the
// smaller; nullopt when ctx has already ended.
std::optional<milliseconds> Budget(const Context& ctx, milliseconds bound) {
  if (ctx.Done()) return std::nullopt;
  if (auto left = ctx.Remaining()) {
    // Zero or less counts as ended, so a timeout of 0 is never handed to the client.
    if (left->count() <= 0) return std::nullopt;
    // With 300 ms left and a bound of 5000 the result is 300; with 8000 left it is 5000. A context
    // without a deadline falls through to the bound.
    if (*left < bound) return *left;
  }
  return bound;
}

// Sends req without following redirects and times it up to the answer's
// headers; the body is dropped unread.
std::pair<int64_t, bool> Probe(const Context& ctx, http::ClientRequest req, const http::Client& client) {
  auto budget = Budget(ctx, kProbeTimeout);
  if (!budget) return {-1, false};
  req.timeout = *budget;
  // The redirect itself is the answer being timed: a 302 is below 500 and counts as healthy
  // without its target being contacted.
  req.follow_redirects = false;
  req.cancel = ctx.token();
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(req);
  // Taken before the result is examined or closed, so neither adds to the latency.
  const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!resp) return {-1, false};
  // A 401 or 404 still shows that the server responds. A 500 is unhealthy but keeps its measured
  // time, unlike the -1 of a request that got no answer.
  const bool healthy = (*resp)->status < 500;
  (*resp)->Close();
  return {elapsed, healthy};
}

}  // namespace

std::string anthropicModelsURL(std::string_view base_url) {
  std::string_view u = TrimRight(TrimSpace(base_url), "/");
  if (HasSuffix(u, "/v1")) u = TrimRight(u.substr(0, u.size() - 3), "/");
  return std::string(u) + "/v1/models";
}

std::pair<int64_t, bool> probeAnthropic(const Context& ctx, std::string_view url, const std::vector<std::string>& keys,
                                        const http::Client& client) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.header.Set("Anthropic-Version", "2023-06-01");
  req.header.Set("Accept", "application/json");
  // Only the first key is tried, and without keys the header is absent rather than empty.
  if (!keys.empty()) req.header.Set("X-Api-Key", keys.front());
  return Probe(ctx, std::move(req), client);
}

std::pair<int64_t, bool> ping(const Context& ctx, std::string_view url, const http::Client& client) {
  if (url.empty()) return {-1, false};
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(url);
  return Probe(ctx, std::move(req), client);
}

std::pair<int64_t, bool> pingEndpoint(const Context& ctx, const RelayEndpoint& e, const http::Client& client) {
  // The blank check is needed because anthropicModelsURL would turn an empty URL into
  // "/v1/models", which ping's own empty test would no longer catch.
  if (NormalizeUpstreamProtocol(e.UpstreamProtocol) == "anthropic" && !TrimSpace(e.URL).empty()) {
    return probeAnthropic(ctx, anthropicModelsURL(e.URL), e.Keys(), client);
  }
  return ping(ctx, e.URL, client);
}

std::vector<RelayEndpoint> CheckHealth(const Context& ctx, const std::vector<RelayEndpoint>& channels,
                                       const http::Client& client) {
  std::vector<RelayEndpoint> out = channels;
  {
    // Each task writes only to its own element, and out is not resized while they run, so the
    // references stay valid without a lock. Context and client are shared by all tasks, so the
    // client has to allow Do from several threads at once.
    std::vector<std::jthread> tasks;
    tasks.reserve(out.size());
    for (auto& e : out) {
      tasks.emplace_back([&ctx, &client, &e] {
        auto [latency, healthy] = pingEndpoint(ctx, e, client);
        e.LatencyMs = latency;
        e.Healthy = healthy;
        // Set even when the probe failed: it records when the check was made, not that it
        // succeeded.
        e.LastChecked = FormatRFC3339(Now().Local());
      });
    }
  }  // every task joined here
  return out;
}

Result<std::vector<RelayEndpoint>> FetchCloudRelays(const Context& ctx, std::string_view api_base,
                                                    const http::Client& client) {
  if (api_base.empty()) return Fail("apiBase is required");
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(TrimRight(api_base, "/")) + "/api/v2/relays/recommended";
  // Parsed only to reject a malformed base early, with its own error prefix, before any time
  // budget is worked out.
  if (auto u = ParseURL(req.url); !u) return Fail(Errorf("build request: %w", u.error()));
  auto budget = Budget(ctx, kCloudTimeout);
  // Budget may give up because the remaining time has just reached zero while Err has nothing to
  // report yet; the deadline error fills that gap.
  if (!budget) return Fail(Errorf("fetch cloud relays: %w", ctx.Err().value_or(ErrContextDeadlineExceeded())));
  req.timeout = *budget;
  req.cancel = ctx.token();
  auto resp = client.Do(req);
  if (!resp) return Fail(Errorf("fetch cloud relays: %w", resp.error()));
  // Stricter than the probe: any status other than 200 is an error, since only the body is of use
  // here.
  if ((*resp)->status != 200) {
    const int status = (*resp)->status;
    (*resp)->Close();
    return Fail(Errorf("cloud relay API returned HTTP %d", status));
  }
  auto body = (*resp)->ReadAll(kCloudBodyLimit);
  (*resp)->Close();
  if (!body) return Fail(Errorf("parse cloud relay response: %w", body.error()));
  auto root = json::ParseValue(*body);
  if (!root) return Fail(Errorf("parse cloud relay response: %w", root.error()));
  std::vector<RelayEndpoint> out;
  // The callback returns a bad item's error instead of skipping the item. The decoder receives the
  // body text beside the parsed value, so body has to outlive this call.
  auto r = provider::decode::Array(*root, provider::decode::Ctx{*body, "[]relay.RelayEndpoint"},
                                   [&](const json::Value& item) -> Result<void> {
                                     auto e = DecodeRelayEndpoint(item, *body);
                                     if (!e) return Fail(e.error());
                                     out.push_back(std::move(*e));
                                     return {};
                                   });
  if (!r) return Fail(Errorf("parse cloud relay response: %w", r.error()));
  return out;
}

}  // namespace deck::relay
