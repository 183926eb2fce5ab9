#include "app/proxyclients/app_audit_proxycore.h"

#include <nlohmann/json.hpp>

#include "app/app_audit_undo.h"
#include "app/proxyclients/register.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "proxycore/redact.h"

namespace deck::app {

bool isLoopbackHost(std::string_view host) { return proxycore::isLoopbackHostname(host); }

Result<std::string> validateLoopbackProxyURL(std::string_view raw) {
  const std::string text(TrimSpace(raw));
  if (text.empty()) return Fail("代理地址为空");
  auto u = ParseURL(text);
  if (!u || u->host.empty()) return Fail("代理地址无法解析");
  const std::string scheme = ToLowerASCII(u->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return Fail("代理地址只支持 http / https / socks5 / socks5h");
  }
  const std::string host = u->Hostname();
  if (!isLoopbackHost(host)) return Fail(Sprintf("只接受本机环回地址(127.0.0.1 / localhost / ::1),拒绝 %q", host));
  const std::string port = u->Port();
  if (port.empty()) return Fail("代理地址缺少端口");
  bool digits = port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) return Fail("代理端口须在 1-65535 之间");
  if (u->hasUser) return Fail("本机入口不应带账号密码");
  return scheme + "://" + u->host;
}

netproxy::Settings stripUpstreamCreds(const netproxy::Settings& s) {
  netproxy::Settings out = s;
  const std::string url(TrimSpace(s.url));
  auto u = ParseURL(url);
  if (u && u->hasUser) {
    const size_t at = url.find('@', url.find("://") + 3);
    out.url = ToLowerASCII(u->scheme) + "://" + std::string(kCredMarker) + "@" + url.substr(at + 1);
    return out;
  }
  const size_t last = s.url.rfind('@');
  if (last == std::string::npos) {
    out.url = u ? s.url : "cred-redacted://unparsable";
    return out;
  }
  const size_t sep = s.url.find("://");
  const std::string scheme = sep != std::string::npos && sep > 0 ? ToLowerASCII(s.url.substr(0, sep)) : "proxy";
  std::string rest = s.url.substr(last + 1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  out.url = scheme + "://" + std::string(kCredMarker) + "@" + rest;
  return out;
}

bool hadCreds(std::string_view url) {
  auto u = ParseURL(url);
  return u && u->hasUser && u->username == kCredMarker;
}

Result<netproxy::Settings> decodeUpstream(const nlohmann::ordered_json& value) {
  if (value.is_null()) return Fail("prior upstream snapshot is empty");
  // The setting's own reader skips what it cannot use; a snapshot that is
  // not such a record must not become an empty setting written back.
  if (!value.is_object()) return Fail("upstream snapshot is not an object");
  for (const auto& [key, v] : value.items()) {
    const std::string k = ToLowerASCII(key);
    const bool text = k == "url" || k == "noproxy" || k == "testurl";
    if (v.is_null() || (k == "enabled" && v.is_boolean()) || (text && v.is_string())) continue;
    if (k == "enabled" || text) return Fail(Sprintf("upstream snapshot: %s has the wrong type", key));
  }
  return value.get<netproxy::Settings>();
}

namespace {

constexpr std::string_view kApplyOp = "proxycore.upstream.apply";
constexpr std::string_view kCredNote =
    "原上游代理地址含账号密码,审计不保存凭据:已还原地址并置为禁用,请到上游代理设置重新填写密码后启用";

// The URL with its user information taken out ("http://u@h:1" -> "http://h:1").
std::string withoutUser(const std::string& url) {
  const size_t sep = url.find("://");
  const size_t from = sep == std::string::npos ? 0 : sep + 3;
  const size_t end = url.find_first_of("/?#", from);
  const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < from) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

Result<void> undoUpstreamApply(audit::Journal* journal, const audit::Entry& e) {
  auto d = proxyCore();
  if (d.locked && d.locked()) return Fail(proxyCoreLockRefusal());
  auto before = decodeMap(e.before);
  if (!before) return Fail("undo proxycore.upstream.apply: missing Before snapshot");
  if (newerOKEntry(journal, kApplyOp, e.id)) {
    return Fail("先撤销更新的那条上游代理写入 / undo the newer upstream-proxy change first");
  }
  auto it = before->find("upstream");
  auto prev = decodeUpstream(it == before->end() ? nlohmann::ordered_json() : nlohmann::ordered_json(*it));
  if (!prev) return Fail(Errorf("undo proxycore.upstream.apply: %w", prev.error()));
  if (auto after = decodeMap(e.after); after && d.upstream) {
    auto a = after->find("upstream");
    if (auto written = decodeUpstream(a == after->end() ? nlohmann::ordered_json() : nlohmann::ordered_json(*a))) {
      const netproxy::Settings now = stripUpstreamCreds(d.upstream());
      if (now.url != written->url || now.enabled != written->enabled) {
        const std::string shown = now.enabled && !now.url.empty() ? now.url : "未启用";
        return Fail(Sprintf("上游代理设置在这次写入之后已被手动修改(现为 %s),为免覆盖手动改动不再撤销", shown));
      }
    }
  }
  if (!d.saveUpstream) return Fail("undo proxycore.upstream.apply: proxy settings unavailable");
  if (!hadCreds(prev->url)) return d.saveUpstream(*prev);
  // The journal never held the password: put the address back switched off.
  netproxy::Settings restored = *prev;
  restored.url = withoutUser(prev->url);
  restored.enabled = false;
  if (auto r = d.saveUpstream(restored); !r) return r;
  nlohmann::ordered_json written;
  netproxy::to_json(written, restored);
  d.record("proxycore.upstream.undo.note", e.id, std::nullopt,
           {{"entryId", e.id}, {"credentialsRestored", false}, {"restored", written}, {"note", kCredNote}},
           std::nullopt);
  return {};
}

}  // namespace

void registerProxyCoreUndo(audit::Journal* journal) {
  if (journal == nullptr) return;
  journal->Register(std::string(kApplyOp), [journal](const audit::Entry& e) { return undoUpstreamApply(journal, e); });
}

}  // namespace deck::app
