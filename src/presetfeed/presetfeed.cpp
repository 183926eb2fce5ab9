/*
 * Keeps the preset table current from a signed document: LoadCache applies the copy on disk and
 * Refresh downloads a newer one, and both pass it through verifyAndParse before it becomes the
 * provider's overlay. New checks the base address and fills in defaults before a Service exists.
 * Refresh goes through the lock setting, the key and the throttle, then fetches document and
 * signature, compares versions, applies the result and caches it last. The version in effect lives
 * in the provider; the service remembers when it last succeeded or failed, under a mutex. A failed
 * update leaves the current presets in use.
 */
#include "presetfeed/presetfeed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "updater/selfupdater.h"

namespace deck::presetfeed {

namespace http = platform::http;

namespace {

// New falls back to these two when an option is zero or negative. The first counts from the last
// good check, the second from the last failed one.
constexpr auto kDefaultFresh = std::chrono::hours(6);
constexpr auto kDefaultCooldown = std::chrono::minutes(10);
// Covers one file with all its redirect hops, not a single request. Refresh fetches two files,
// each with its own limit.
constexpr auto kFetchTimeout = std::chrono::seconds(10);
constexpr int kMaxRedirects = 3;

constexpr std::string_view kMsgBuiltin = "使用内置预设";
constexpr std::string_view kMsgFailed = "预设更新暂不可用,继续使用现有预设。可稍后重试,或检查网络与上游代理设置";

// Decides where plain http is acceptable. Apart from the literal "localhost" only numeric
// addresses count; no name is looked up.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Other 3xx codes, such as 304, are not followed and fail the check for status 200 in fetch.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target of a Location header seen from the URL it answered.
std::string resolveLocation(const URL& from, std::string_view loc) {
  std::string lower = ToLowerASCII(loc.substr(0, std::min<size_t>(loc.size(), 8)));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(loc);
  // Must be tested before the single slash, which would match here too and turn the host into a
  // path.
  if (loc.starts_with("//")) return from.scheme + ":" + std::string(loc);
  std::string origin = from.scheme + "://" + from.host;
  if (loc.starts_with("/")) return origin + std::string(loc);
  // Replaces the last segment: from /presets/a.json, "b.json" becomes /presets/b.json. Without a
  // slash rfind gives npos, npos + 1 wraps to 0, and the empty result becomes "/" below.
  std::string dir = from.path.substr(0, from.path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + std::string(loc);
}

// At most limit + 1 bytes, so an oversized body is found without reading it whole.
Result<std::string> readLimited(http::ClientResponse& resp, size_t limit) {
  std::string body;
  char buf[16384];
  while (body.size() <= limit) {
    // The size asked for is at least 1 inside the loop, so 0 can be read as the end. With a limit
    // of 100 and 100 bytes held, one more byte is requested, and receiving it proves the body too
    // long.
    auto n = resp.Read(buf, std::min(sizeof buf, limit + 1 - body.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

Error tooLarge(std::string_view name, size_t limit) {
  return Errorf("%s 超过 %d 字节上限", name, int64_t(limit));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json{{"state", s.State}, {"version", s.Version}, {"updated", s.Updated}, {"message", s.Message}};
}

// Missing members take the defaults given here, while value() throws for a member of the wrong
// type or when j is not an object.
void from_json(const nlohmann::ordered_json& j, Status& s) {
  s.State = j.value("state", std::string());
  s.Version = j.value("version", int64_t(0));
  s.Updated = j.value("updated", false);
  s.Message = j.value("message", std::string());
}

std::string DefaultBaseURL() { return "https://" + std::string(DECK_PRESET_FEED_HOST) + "/presets/"; }

// Applied to the configured address and to each redirect target, so a hop to plain http passes
// only on a loopback host.
Result<void> checkBase(std::string_view raw) {
  auto u = ParseURL(raw);
  if (!u || u->host.empty()) return Fail(Errorf("预设 feed 地址无效: %q", raw));
  std::string scheme = ToLowerASCII(u->scheme);
  if (scheme == "https") return {};
  if (scheme == "http" && isLoopbackHost(u->Hostname())) return {};
  return Fail(Errorf("预设 feed 地址必须是 https: %q", raw));
}

// Takes 64 raw bytes or the same written as 128 hex digits, with surrounding whitespace and later
// words ignored. The raw form is tested first, so signature bytes that look like whitespace are
// not split.
Result<std::string> decodeSig(std::string_view body) {
  if (body.size() == 64) return std::string(body);
  auto fields = Fields(body);
  if (fields.empty() || fields[0].size() != 128) return Fail(Error("签名格式不对"));
  auto raw = HexDecode(fields[0]);
  if (!raw) return Fail(Errorf("签名不是合法十六进制: %w", raw.error()));
  return *raw;
}

// The limit is enforced while reading and not from a size asked beforehand, so a file that grows
// meanwhile stays bounded as well.
Result<std::string> readBounded(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string data;
  char buf[16384];
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > limit) {
    std::string base = path.substr(path.rfind('/') + 1);
    return Fail(tooLarge(base, limit));
  }
  return data;
}

Result<std::unique_ptr<Service>> New(Options opts) {
  if (opts.BaseURL.empty()) opts.BaseURL = DefaultBaseURL();
  // fetch appends the file name directly, so without the slash it would run into the last path
  // segment.
  if (!opts.BaseURL.ends_with('/')) opts.BaseURL += '/';
  if (auto r = checkBase(opts.BaseURL); !r) return Fail(r.error());
  if (!opts.ReleaseKey) opts.ReleaseKey = [] { return updater::signingPublicKey(); };
  // Zero or less means the default, so throttling cannot be switched off here; the force argument
  // of Refresh skips it.
  if (opts.Fresh <= std::chrono::nanoseconds::zero()) opts.Fresh = kDefaultFresh;
  if (opts.Cooldown <= std::chrono::nanoseconds::zero()) opts.Cooldown = kDefaultCooldown;
  return std::unique_ptr<Service>(new Service(std::move(opts)));
}

// Asked anew on each call, so a change of the setting takes effect at the next load or refresh.
// Without a function the service counts as unlocked.
bool Service::locked() const { return opts_.Locked && opts_.Locked(); }

Time Service::now() const { return opts_.Now ? opts_.Now() : Now(); }

// An empty release key is a valid result, which callers treat as "no updates in this build", apart
// from the error for a configured key of the wrong length.
Result<std::string> Service::pubKey() const {
  if (opts_.PublicKey.empty()) return opts_.ReleaseKey();
  if (opts_.PublicKey.size() != 32) return Fail(Error("发布公钥长度不对"));
  return opts_.PublicKey;
}

// Reads the version in effect at this moment, so the overlay must be set or cleared before the
// status is built.
Status Service::status(std::string_view st, bool updated, std::string message) const {
  return Status{std::string(st), provider::PresetVersion(), updated, std::move(message)};
}

Status Service::LoadCache() {
  if (locked()) {
    // Drops an overlay applied before the lock was switched on, so the built-in table is back in
    // effect at once.
    provider::ClearPresetOverlay();
    return status(state::kLocked, false, "白标模式使用内置预设,不加载更新");
  }
  auto key = pubKey();
  if (!key || key->empty() || opts_.CacheDir.empty()) return status(state::kBaseline, false, std::string(kMsgBuiltin));
  // Read before the signature, so an absent cache gives the ordinary message and only a document
  // without its signature is reported as such.
  auto doc = readBounded(JoinPath(opts_.CacheDir, kDocName), kDocLimit);
  if (!doc) return status(state::kBaseline, false, std::string(kMsgBuiltin));
  auto sig = readBounded(JoinPath(opts_.CacheDir, kSigName), kSigLimit);
  if (!sig) return status(state::kBaseline, false, "预设缓存缺少签名,已忽略,使用内置预设");
  // Checked like a download, since files on disk can change after they were written.
  auto parsed = verifyAndParse(*key, *doc, *sig);
  if (!parsed) return status(state::kBaseline, false, "预设缓存校验未通过,已忽略,使用内置预设");
  if (!provider::SetPresetOverlay(&*parsed)) return status(state::kBaseline, false, "预设缓存不比当前生效的预设新,已忽略");
  return status(state::kCache, true, Sprintf("已加载本地缓存的预设表(版本 %d)", parsed->Version));
}

// The Status carries text for the user, while err, which may be null, receives the underlying
// reason.
Status Service::Refresh(const Context& ctx, bool force, std::optional<Error>* err) {
  auto report = [&](std::optional<Error> e) {
    if (err != nullptr) *err = std::move(e);
  };
  // Cleared first, so a caller that reuses its variable does not see the error of an earlier call.
  report(std::nullopt);
  if (locked()) {
    provider::ClearPresetOverlay();
    return status(state::kLocked, false, "白标模式使用内置预设,不联网更新");
  }
  auto key = pubKey();
  if (!key) {
    report(key.error());
    return status(state::kOfflineUse, false, "发布公钥配置有误,继续使用现有预设");
  }
  if (key->empty()) return status(state::kUnsigned, false, "此构建没有内置发布公钥,不拉取预设更新,使用内置预设");

  // Held during the downloads. The time is read after the lock is obtained, so a caller that
  // waited for another refresh finds its result and is throttled instead of fetching again.
  std::lock_guard lock(mu_);
  const Time at = now();
  if (!force) {
    // With the default of 6 hours, a success at 10:00 throttles a call at 15:59 but not one at
    // 16:00.
    if (!lastOK_.IsZero() && at - lastOK_ < opts_.Fresh) return status(state::kThrottled, false, "近期已检查过预设更新");
    // Repeats the message of the earlier failure, but err stays empty because nothing was tried.
    if (!lastFail_.IsZero() && at - lastFail_ < opts_.Cooldown) return status(state::kOfflineUse, false, lastFailMsg_);
  }

  // The cooldown counts from the start of the attempt, not its end. lastOK_ is left alone, so a
  // failed forced refresh does not undo an earlier success.
  auto fail = [&](Error e) {
    lastFail_ = at;
    lastFailMsg_ = std::string(kMsgFailed);
    report(std::move(e));
    return status(state::kOfflineUse, false, lastFailMsg_);
  };
  auto doc = fetch(ctx, kDocName, kDocLimit);
  if (!doc) return fail(doc.error());
  auto sig = fetch(ctx, kSigName, kSigLimit);
  if (!sig) return fail(sig.error());
  auto parsed = verifyAndParse(*key, *doc, *sig);
  if (!parsed) return fail(parsed.error());
  const int64_t current = provider::PresetVersion();
  // A valid signature is not enough: an older document was signed too, and accepting it would
  // bring back outdated presets.
  if (parsed->Version < current) return fail(Errorf("预设 feed 版本 %d 低于当前 %d,按回滚拒绝", parsed->Version, current));
  // An unchanged version is still a good check and starts a new fresh period.
  if (parsed->Version == current) {
    lastOK_ = at;
    return status(state::kUpToDate, false, "预设已是最新");
  }
  if (auto r = provider::SetPresetOverlay(&*parsed); !r) return fail(r.error());
  lastOK_ = at;
  std::string message = Sprintf("预设已更新到版本 %d", parsed->Version);
  // The update stays in effect for this run even when it cannot be kept.
  if (!saveCache(*doc, *sig)) message += "(本地缓存写入失败,下次启动会重新拉取)";
  return status(state::kRemote, true, std::move(message));
}

Result<std::string> Service::fetch(const Context& ctx, std::string_view name, size_t limit) const {
  Context bounded = ctx.WithTimeout(kFetchTimeout);
  std::string url = opts_.BaseURL + std::string(name);
  auto first = ParseURL(url);
  if (!first) return Fail(Errorf("取 %s 失败: %w", name, first.error()));
  const std::string first_host = ToLowerASCII(first->Hostname());
  http::Client client(opts_.Client ? opts_.Client : http::DefaultTransport());

  // Redirects are followed here, not by the transport, so that every hop
  // stays on the first host and passes the same address rule.
  std::unique_ptr<http::ClientResponse> resp;
  for (int hops = 0;; ++hops) {
    http::ClientRequest req;
    req.url = url;
    req.follow_redirects = false;
    req.cancel = bounded.token();
    // Each hop gets only what is left of the fetch limit. The floor of 1 ms keeps a used-up limit
    // from being passed on as zero or less.
    if (auto left = bounded.Remaining()) req.timeout = std::max(*left, std::chrono::milliseconds(1));
    auto got = client.Do(req);
    if (!got) return Fail(Errorf("取 %s 失败: %w", name, got.error()));
    resp = std::move(*got);
    if (!isRedirect(resp->status)) break;
    auto from = ParseURL(url);
    std::string loc = resp->header.Get("Location");
    if (!from || loc.empty()) break;  // a redirect without a target is judged as its status
    std::string next = resolveLocation(*from, loc);
    // On the first redirect hops is 0, so three are followed and the fourth, with hops at 3,
    // fails.
    if (hops + 1 > kMaxRedirects) return Fail(Errorf("取 %s 失败: %w", name, Error("重定向过多")));
    auto target = ParseURL(next);
    if (!target || ToLowerASCII(target->Hostname()) != first_host) {
      if (!target) return Fail(Errorf("取 %s 失败: %w", name, Errorf("预设 feed 地址无效: %q", next)));
      return Fail(Errorf("取 %s 失败: %w", name, Error("预设 feed 不允许跨主机重定向")));
    }
    if (auto r = checkBase(target->scheme + "://" + target->host + "/"); !r) {
      return Fail(Errorf("取 %s 失败: %w", name, r.error()));
    }
    // The next address is already a string of its own, so the old response can be closed before
    // the next request.
    resp->Close();
    url = std::move(next);
  }
  if (resp->status != 200) return Fail(Errorf("取 %s 失败: HTTP %d", name, resp->status));
  auto body = readLimited(*resp, limit);
  if (!body) return Fail(Errorf("读取 %s 失败: %w", name, body.error()));
  // Exactly limit bytes pass; the one extra byte readLimited may return is what fails here.
  if (body->size() > limit) return Fail(tooLarge(name, limit));
  return *body;
}

Result<provider::PresetDoc> Service::verifyAndParse(std::string_view key, std::string_view doc,
                                                    std::string_view sig) const {
  auto raw = decodeSig(sig);
  if (!raw) return Fail(raw.error());
  // The signature covers the raw bytes and is checked before parsing, so the parser sees only
  // signed content.
  if (!updater::ed25519Verify(key, *raw, doc)) return Fail(Error("预设 feed 签名无效"));
  return provider::ParsePresetDoc(doc);
}

Result<void> Service::saveCache(std::string_view doc, std::string_view sig) const {
  // Having no cache folder counts as success, so Refresh does not add its note about a failed
  // cache write.
  if (opts_.CacheDir.empty()) return {};
  if (auto r = MkdirAll(opts_.CacheDir, 0755); !r) return r;
  // The signature goes first: a document written without its signature
  // afterwards no longer verifies, so a half-written cache is never applied.
  if (auto r = atomicfile::WriteFile(JoinPath(opts_.CacheDir, kSigName), sig, 0644); !r) return r;
  // Written byte for byte as downloaded; re-encoding the document would make its signature fail at
  // the next LoadCache.
  return atomicfile::WriteFile(JoinPath(opts_.CacheDir, kDocName), doc, 0644);
}

}  // namespace deck::presetfeed
