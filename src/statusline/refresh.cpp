#include "statusline/refresh.h"

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "datadir/datadir.h"
#include "hookbridge/settings_path.h"
#include "netproxy/netproxy.h"
#include "proxy/proxy.h"
#include "secretbox/secretbox.h"

namespace deck::statusline {

namespace {

using json = nlohmann::ordered_json;
namespace http = platform::http;

constexpr std::string_view kUserInfoPath = "/api/v2/deck/user/info";
constexpr std::string_view kStatusPath = "/api/status";
constexpr int kMaxRedirects = 10;

std::string Origin(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return {};
  return ToLowerASCII(u->scheme) + "://" + ToLowerASCII(u->host);
}

// Location resolved against the address that sent it.
std::optional<std::string> ResolveReference(std::string_view from, std::string_view location) {
  auto u = ParseURL(from);
  if (!u) return std::nullopt;
  if (location.find("://") != std::string_view::npos) {
    auto next = ParseURL(location);
    if (!next || next->host.empty()) return std::nullopt;
    return std::string(location);
  }
  if (location.starts_with("//")) return u->scheme + ":" + std::string(location);
  const std::string root = u->scheme + "://" + u->host;
  if (location.starts_with("/")) return root + std::string(location);
  std::string dir = u->path.substr(0, u->path.rfind('/') == std::string::npos ? 0 : u->path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return root + dir + std::string(location);
}

// A trailing "/" run removed, then one "/v1".
std::string BaseOf(std::string_view url) {
  std::string base(TrimSpace(url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

std::string MessageOf(const json& j) {
  if (!j.is_object()) return {};
  auto it = j.find("message");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double FloatOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

std::string StringOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

RefreshContext NewRefreshContext() {
  RefreshContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() + kRefreshDeadline;
  return ctx;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

JSONResult getJSON(const RefreshContext& ctx, const http::Client& client, const std::string& url,
                   const std::string& key, json& dest) {
  JSONResult out;
  auto u = ParseURL(url);
  if (!u || u->scheme.empty() || u->host.empty()) {
    out.err = Errorf("parse %q: not an absolute URL", url);
    return out;
  }
  const std::string origin = Origin(url);
  std::string at = url;
  std::unique_ptr<http::ClientResponse> resp;
  // Redirects are followed here rather than by the transport, so the bearer
  // stays with the relay's own host and never reaches another one.
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.err = Errorf("Get %q: context deadline exceeded", at);
      return out;
    }
    http::ClientRequest req;
    req.method = "GET";
    req.url = at;
    req.follow_redirects = false;
    req.timeout = std::min(left, ctx.requestTimeout);
    req.cancel = ctx.cancel;
    if (!key.empty() && Origin(at) == origin) req.header.Set("Authorization", "Bearer " + key);
    auto r = client.Do(req);
    if (!r) {
      out.err = Errorf("Get %q: %w", at, r.error());
      return out;
    }
    resp = std::move(*r);
    const int s = resp->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = redirect ? resp->header.Get("Location") : std::string();
    if (!redirect || location.empty()) break;
    if (hop + 1 >= kMaxRedirects) {
      out.err = Errorf("Get %q: stopped after %d redirects", at, kMaxRedirects);
      return out;
    }
    auto next = ResolveReference(at, location);
    if (!next) {
      out.err = Errorf("Get %q: bad redirect %q", at, location);
      return out;
    }
    resp->Close();
    at = *next;
  }
  out.status = resp->status;
  if (out.status == 200) {
    auto body = resp->ReadAll(kOKBodyLimit);
    json parsed = body ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
    if (parsed.is_discarded()) {
      out.err = Errorf("decode %s: %w", url, body ? Error("invalid JSON") : body.error());
    } else {
      dest = std::move(parsed);
    }
  } else {
    auto body = resp->ReadAll(kErrorBodyLimit);
    if (body) {
      json parsed = json::parse(*body, nullptr, false);
      if (!parsed.is_discarded()) dest = std::move(parsed);
    }
  }
  resp->Close();
  return out;
}

Cache Refresh(const RefreshContext& ctx, const http::Client& client, const Source& src,
              const std::optional<Cache>& prev, int64_t now) {
  Cache c;
  c.Fingerprint = src.Fingerprint();
  c.UpdatedAt = now;
  c.State = std::string(kStateOK);
  if (prev && prev->Fingerprint == c.Fingerprint) {
    c.display = prev->display;
    c.Remaining = prev->Remaining;
    c.BalanceAt = prev->BalanceAt;
  }
  const std::string base = BaseOf(src.BaseURL);
  json info;
  JSONResult r = getJSON(ctx, client, base + std::string(kUserInfoPath), src.APIKey, info);
  auto detailOr = [&](int status) {
    std::string msg = MessageOf(info);
    return TrimSpace(msg).empty() ? Sprintf("HTTP %d", status) : msg;
  };
  if (r.err) {
    c.State = std::string(kStateError);
    c.Detail = r.err->message();
    return c;
  }
  if (r.status == 404) {
    c.State = std::string(kStateUnsupported);
    return c;
  }
  if (r.status == 401 || r.status == 403) {
    c.State = std::string(kStateAuth);
    c.Detail = detailOr(r.status);
    return c;
  }
  const bool success = info.is_object() && info.contains("success") && info["success"].is_boolean() &&
                       info["success"].get<bool>();
  if (r.status == 200 && success) {
    int64_t remaining = 0;
    if (auto d = info.find("data"); d != info.end() && d->is_object()) {
      if (auto q = d->find("remaining_quota"); q != d->end() && q->is_number_integer()) remaining = q->get<int64_t>();
    }
    c.Remaining = remaining;
    c.BalanceAt = now;
    json status;
    JSONResult sr = getJSON(ctx, client, base + std::string(kStatusPath), "", status);
    if (!sr.err && sr.status == 200 && status.is_object()) {
      auto d = status.find("data");
      if (d != status.end() && d->is_object() && FloatOf(*d, "quota_per_unit") > 0) {
        c.display.Type = StringOf(*d, "quota_display_type");
        c.display.QuotaPerUnit = FloatOf(*d, "quota_per_unit");
        c.display.USDRate = FloatOf(*d, "usd_exchange_rate");
        c.display.CustomRate = FloatOf(*d, "custom_currency_exchange_rate");
        c.display.CustomSymbol = StringOf(*d, "custom_currency_symbol");
      }
    }
    if (c.display.QuotaPerUnit <= 0) c.display = DefaultDisplay();
    return c;
  }
  c.State = std::string(kStateError);
  c.Detail = detailOr(r.status);
  return c;
}

Result<void> SaveCache(const std::string& path, const Cache& c) {
  if (auto made = MkdirAll(ParentDir(path), 0755); !made) return Fail(made.error());
  return atomicfile::WriteFile(path, EncodeCache(c), 0600);
}

Result<Cache> RefreshAndStore(const RefreshContext& ctx, const http::Client& client, const std::string& cache_path,
                              const Source& src, int64_t now) {
  std::optional<Cache> prev = LoadCache(cache_path);
  Cache c = Refresh(ctx, client, src, prev, now);
  if (auto saved = SaveCache(cache_path, c); !saved) return Fail(saved.error());
  if (c.State == kStateError || c.State == kStateAuth) {
    return Fail(Errorf("statusline refresh: %s: %s", c.State, c.Detail));
  }
  return c;
}

Source ResolveSource() {
  Unsealer unseal = [](std::string_view sealed) -> std::optional<std::string> {
    auto opened = secretbox::Open(sealed);
    if (!opened) return std::nullopt;
    return *opened;
  };
  return resolveStatuslineSource(SourcePlaces{hookbridge::claudeSettingsPath(), datadir::AppDataBaseDir(), unseal});
}

int runStatuslineRefresh() {
  proxy::ProxyManagerOptions opts;
  opts.warn = [](std::string_view) {};  // prints nothing: nobody reads a detached process
  if (auto mgr = proxy::NewProxyManager(std::move(opts))) {
    if (auto up = (*mgr)->GetSettings().UpstreamProxy) (void)netproxy::Apply(*up);
  }
  const Source src = ResolveSource();
  if (src.Fingerprint().empty()) return 0;
  http::Client client;
  auto r = RefreshAndStore(NewRefreshContext(), client, statuslineCachePath(datadir::AppDataBaseDir()), src, NowNanos());
  return r ? 0 : 1;
}

}  // namespace deck::statusline
