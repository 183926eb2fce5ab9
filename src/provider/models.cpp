/*
 * Asks a provider for its model list and returns the ids trimmed, sorted and free of duplicates.
 * FetchModels derives the address, sends one GET, reads a bounded body and checks the status
 * before decoding. Transport, read, HTTP and parse failures each carry their own prefix, so
 * callers can tell them apart.
 */
#include <algorithm>
#include <chrono>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "provider/custom.h"
#include "provider/decode.h"
#include "provider/url.h"

namespace deck::provider {
namespace {

constexpr auto kListTimeout = std::chrono::seconds(15);
constexpr size_t kMaxListBody = 1048576;
constexpr size_t kMaxErrorBody = 200;

// At most limit bytes of the body; the rest is not read.
Result<std::string> ReadLimited(platform::http::ClientResponse& resp, size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto chunk = resp.ReadChunk();
    if (!chunk) return Fail(chunk.error());
    if (!*chunk) break;
    out += **chunk;
  }
  // The last chunk may run past the limit. The cut leaves no mark, so an oversized list shows up
  // as a parse error in FetchModels.
  if (out.size() > limit) out.resize(limit);
  resp.Close();
  return out;
}

// A missing data member gives an empty list and an item without an id gives an empty string;
// FetchModels deals with both. Text after the top-level value is an error here, as decode::First
// is not used.
Result<std::vector<std::string>> ParseModelIDs(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v) return Fail(v.error());
  std::vector<std::string> ids;
  static const std::vector<std::string_view> kTop = {"data"};
  static const std::vector<std::string_view> kItem = {"id"};
  auto r = decode::Object(*v, decode::Ctx{body, "response"}, kTop, [&](size_t, const json::Value& data) {
    // A repeated data key replaces the earlier list instead of adding to it.
    ids.clear();
    return decode::Array(data, decode::Ctx{body, "response.data"}, [&](const json::Value& item) -> Result<void> {
      std::string id;
      auto one = decode::Object(item, decode::Ctx{body, "response.data"}, kItem,
                                [&](size_t, const json::Value& x) {
                                  return decode::String(x, decode::Ctx{body, "response.data.id"}, id);
                                });
      if (!one) return one;
      ids.push_back(std::move(id));
      return {};
    });
  });
  if (!r) return Fail(r.error());
  return ids;
}

}  // namespace

std::string modelsEndpoint(std::string_view base_url) {
  std::string base(TrimRight(base_url, "/"));
  const std::string lower = ToLowerASCII(base);
  if (lower.ends_with("/models")) return base;
  // Versions are looked for in the lower-cased copy, but the result keeps the caller's spelling: a
  // base ending in /V3/ark gets /V3/ark/models.
  for (std::string_view v : {"/v1", "/v2", "/v3", "/v4"}) {
    if (lower.find(v) != std::string::npos) return base + "/models";
  }
  return base + "/v1/models";
}

Result<std::vector<std::string>> FetchModels(std::stop_token cancel, std::string_view base_url,
                                             std::string_view api_key, const platform::http::Client& client) {
  const std::string_view base = TrimSpace(base_url);
  if (base.empty()) return Fail("base URL is required");
  const std::string url = modelsEndpoint(base);
  // Parsed just to refuse a malformed address before sending; the request uses the text itself.
  if (auto u = ParseURL(url); !u) return Fail(Errorf("build request: %w", u.error()));

  platform::http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = kListTimeout;
  req.cancel = std::move(cancel);
  req.header.Set("Accept", "application/json");
  if (const std::string_view key = TrimSpace(api_key); !key.empty()) {
    req.header.Set("Authorization", "Bearer " + std::string(key));
  }
  auto resp = client.Do(req);
  if (!resp) return Fail(Errorf("request %s: %w", url, resp.error()));
  auto body = ReadLimited(**resp, kMaxListBody);
  if (!body) return Fail(Errorf("read response: %w", body.error()));
  const int status = (*resp)->status;
  if (status < 200 || status > 299) {
    std::string text(TrimSpace(*body));
    // The limit is in bytes, and TruncateUTF8 keeps a multi-byte character from being split.
    if (text.size() > kMaxErrorBody) text = std::string(TruncateUTF8(text, kMaxErrorBody)) + "…";
    return Fail(Errorf("HTTP %d: %s", status, text));
  }
  auto ids = ParseModelIDs(*body);
  if (!ids) return Fail(Errorf("parse response (expected OpenAI-compatible JSON): %w", ids.error()));
  // Trimming comes before the insert, so " m-b " and "m-b" count as one.
  std::set<std::string> unique;
  for (const auto& id : *ids) {
    std::string_view t = TrimSpace(id);
    if (!t.empty()) unique.insert(std::string(t));
  }
  if (unique.empty()) return Fail("provider returned no models");
  return std::vector<std::string>(unique.begin(), unique.end());
}

}  // namespace deck::provider
