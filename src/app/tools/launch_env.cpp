#include "app/tools/launch_env.h"

#include <unistd.h>

#include <set>

#include "base/strings.h"
#include "base/url.h"

extern char** environ;

namespace deck::app {

namespace {

constexpr std::string_view kProxyNames[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};

std::optional<std::string_view> EntryName(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return entry.substr(0, eq);
}

bool IsProxyName(std::string_view name) {
  for (auto n : kProxyNames) {
    if (EqualFold(name, n)) return true;
  }
  return false;
}

// The URL with any "user:password@" taken out of its authority.
std::string WithoutCredentials(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

std::string_view LaunchOS() { return "linux"; }

std::string mergeNoProxy(std::string_view noProxy) {
  std::vector<std::string> parts = {"localhost", "127.0.0.1", "::1"};
  std::set<std::string> seen = {"localhost", "127.0.0.1", "::1"};
  for (const auto& raw : Split(noProxy, ",")) {
    std::string p(TrimSpace(raw));
    if (p.empty() || !seen.insert(ToLowerASCII(p)).second) continue;
    parts.push_back(std::move(p));
  }
  return Join(parts, ",");
}

bool envHasName(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    auto n = EntryName(entry);
    if (n && EqualFold(*n, name)) return true;
  }
  return false;
}

bool proxyEnvValueSafe(std::string_view os, std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127 || c == '\'') return false;
    if (os == "windows" && std::string_view("\"%!^&|<>; ").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> proxyEnvForOS(std::string_view os, bool enabled, std::string_view url,
                                       std::string_view noProxy, std::string_view testUrl,
                                       const std::vector<std::string>& env) {
  (void)os;
  (void)testUrl;
  std::vector<std::string> out = env;
  std::string trimmed(TrimSpace(url));
  if (enabled && !trimmed.empty()) {
    auto u = ParseURL(trimmed);
    if (u && !u->host.empty()) {
      std::string scheme = ToLowerASCII(u->scheme);
      std::vector<std::string_view> names;
      if (scheme == "http" || scheme == "https") names = {"HTTP_PROXY", "HTTPS_PROXY"};
      if (scheme == "socks5" || scheme == "socks5h") names = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
      if (!names.empty()) {
        for (auto name : names) {
          if (!envHasName(env, name)) out.push_back(std::string(name) + "=" + trimmed);
        }
        if (!envHasName(env, "NO_PROXY")) out.push_back("NO_PROXY=" + mergeNoProxy(noProxy));
      }
    }
  }
  // Whatever proxy a child ends up with, ours or inherited, the loopback
  // stays direct: the local gateway must never be sent through it.
  bool proxied = false;
  for (const auto& entry : out) {
    auto n = EntryName(entry);
    if (n && IsProxyName(*n) && entry.size() > n->size() + 1) proxied = true;
  }
  if (proxied) {
    bool has_no_proxy = false;
    for (auto& entry : out) {
      auto n = EntryName(entry);
      if (!n || !EqualFold(*n, "NO_PROXY")) continue;
      has_no_proxy = true;
      std::string name(*n);
      entry = name + "=" + mergeNoProxy(std::string_view(entry).substr(name.size() + 1));
    }
    if (!has_no_proxy) out.push_back("NO_PROXY=" + mergeNoProxy(""));
  }
  return out;
}

std::vector<std::string> proxyEnvAdditionsFor(std::string_view os, const std::vector<std::string>& env,
                                              const netproxy::Settings& s) {
  std::vector<std::string> result = proxyEnvForOS(os, s.enabled, s.url, s.noProxy, s.testUrl, env);
  std::set<std::string> before(env.begin(), env.end());
  std::vector<std::string> out;
  for (const auto& entry : result) {
    if (before.count(entry)) continue;
    auto n = EntryName(entry);
    if (!n) continue;
    std::string name(*n);
    std::string value = entry.substr(name.size() + 1);
    if (IsProxyName(name)) value = WithoutCredentials(value);
    if (proxyEnvValueSafe(os, value)) out.push_back(name + "=" + value);
  }
  return out;
}

std::vector<std::string> proxyEnvAdditions(std::string_view os) {
  return proxyEnvAdditionsFor(os, ProcessEnv(), netproxy::Current());
}

}  // namespace deck::app
