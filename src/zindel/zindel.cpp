#include "zindel/zindel.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "downloader/downloader.h"
#include "platform/http/client.h"
#include "platform/process/process.h"

namespace deck::zindel {

namespace {

using Json = nlohmann::ordered_json;

std::string setting(const char* name, std::string_view fallback) {
  std::string v = Getenv(name).value_or("");
  return v.empty() ? std::string(fallback) : v;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's url.QueryUnescape; false on a broken escape.
bool queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

std::string machineArch() {
  struct utsname u {};
  if (::uname(&u) == 0) {
    std::string_view m = u.machine;
    if (m == "aarch64" || m == "arm64") return "arm64";
  }
  return "amd64";
}

bool regularFile(const std::string& path) {
  auto st = Stat(path);
  return st && st->IsRegular();
}

std::string selfDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return "";
  buf.resize(static_cast<size_t>(n));
  return ParentDir(buf);
}

}  // namespace

std::vector<ZindelProduct> Products() {
  return {
      {"tollen", "Tollen", "A 股策略生成与回测平台(网页版)", "web", setting("KAVRA_ZINDEL_TOLLEN_URL", "https://tollen.kavra.ai"),
       "", ""},
      {"fabrin", "Kavra Fabrin", "AI 内容创作工厂（桌面应用）", "desktop", "",
       setting("KAVRA_ZINDEL_FABRIN_RELEASES_URL", "https://github.com/kavra-labs/fabrin/releases/latest"), ""},
      {"recallo", "Kavra Recallo", "AI 记忆引擎（本地守护进程 + MCP）", "local", "", "", ""},
      {"brenn", "Kavra Brenn", "自学习 AI 终端助手 + 知识库", "local", "", "", ""},
      {"orvek", "Orvek", "AI Agent 持久执行引擎（崩溃可恢复）", "local", "", "", ""},
      {"corlan", "Corlan", "Agent 回放 / 成本审计 / 崩溃恢复观测", "local", "",
       setting("KAVRA_ZINDEL_CORLAN_URL", "https://github.com/kavra-labs/corlan"), ""},
      {"davro", "Davro", "多模态输入 + 持久记忆聊天助手(已停止开发)", "local", "", "", ""},
  };
}

std::string appendToken(const std::string& address, const std::string& token) {
  if (token.empty()) return address;
  if (!ParseURL(address)) return address;
  std::string rest = address, fragment;
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash);
    rest.resize(hash);
  }
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& pair : Split(query, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!queryUnescape(std::string_view(pair).substr(0, eq), key)) return address;
    if (eq != std::string::npos && !queryUnescape(std::string_view(pair).substr(eq + 1), value)) return address;
    values[key].push_back(value);
  }
  values["token"] = {token};
  std::string encoded;
  for (const auto& [k, list] : values) {
    for (const auto& v : list) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return rest + "?" + encoded + fragment;
}

Result<std::string> FindFabrinExe() {
  std::vector<std::string> candidates;
  if (auto dir = selfDir(); !dir.empty()) candidates.push_back(JoinPath(dir, "kavra-fabrin"));
  std::string data = Getenv("LOCALAPPDATA").value_or("");
  if (data.empty()) data = Getenv("XDG_DATA_HOME").value_or("");
  if (data.empty()) {
    if (auto home = HomeDir()) data = JoinPath(*home, ".local/share");
  }
  if (!data.empty()) candidates.push_back(JoinPath(data, "Programs/kavra-fabrin/kavra-fabrin"));
  if (auto p = platform::process::LookPath("kavra-fabrin")) candidates.push_back(*p);
  for (const auto& c : candidates) {
    if (regularFile(c)) return c;
  }
  return Fail(std::string(kNotInstalled));
}

std::string platformKey() { return "linux/" + machineArch(); }

Result<Asset> FabrinAsset(const toolmanifest::Manifest* manifest) {
  if (!manifest) return Fail("tool manifest not available — please wait for app startup to complete and retry");
  auto entry = manifest->tools.find(std::string(kFabrinTool));
  if (entry == manifest->tools.end()) return Fail("kavra-fabrin not found in tool manifest");
  auto asset = entry->second.platforms.find(platformKey());
  if (asset == entry->second.platforms.end() || asset->second.url.empty() || asset->second.sha256.empty()) {
    return Fail(Errorf("kavra-fabrin is not available for the current platform (%s)", platformKey()));
  }
  return Asset{asset->second.url, asset->second.sha256};
}

Result<void> launchInstaller(const std::string& path) {
  // A downloaded file carries no execute bit; the digest was checked first.
  ::chmod(path.c_str(), 0755);
  platform::process::Command cmd;
  cmd.path = path;
  if (auto r = platform::process::StartDetached(cmd); !r) return Fail(r.error());
  return {};
}

Result<void> DownloadFabrin(const Context& ctx, const toolmanifest::Manifest* manifest, const std::string& destDir,
                            const std::function<void(int)>& progress) {
  auto asset = FabrinAsset(manifest);
  if (!asset) return Fail(asset.error());
  std::string name = asset->URL.substr(asset->URL.find_last_of('/') + 1);
  if (auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  if (name.empty() || name == "." || name == "..") name = "kavra-fabrin-installer";
  const std::string dest = JoinPath(destDir, name);
  downloader::Options opts;
  opts.ProgressFn = [&](int64_t, int64_t, int percent) {
    if (progress) progress(percent);
  };
  if (auto r = downloader::DownloadFile(ctx, asset->URL, dest, opts); !r) {
    return Fail(Errorf("download failed: %w", r.error()));
  }
  auto data = ReadFile(dest);
  const std::string got = data ? Sha256Hex(*data) : "";
  if (!data || !EqualFoldASCII(got, TrimSpace(asset->SHA256))) {
    ::unlink(dest.c_str());
    return Fail(Errorf("digest mismatch for %s: expected %s, got %s", name, asset->SHA256, got));
  }
  return launchInstaller(dest);
}

Result<void> Launch(const ZindelProduct& p, const std::string& token, const OpenURL& open) {
  if (p.Kind == "web") {
    open(appendToken(p.LaunchURL, token));
    return {};
  }
  if (p.Kind == "desktop") {
    auto exe = FindFabrinExe();
    if (!exe) return Fail(std::string(kNotInstalled));
    platform::process::Command cmd;
    cmd.path = *exe;
    if (auto r = platform::process::StartDetached(cmd); !r) return Fail(r.error());
    return {};
  }
  if (p.Kind == "local") {
    if (p.DownloadURL.empty()) return Fail(std::string(kLocalOnly));
    open(p.DownloadURL);
    return {};
  }
  if (p.Kind == "service") {
    open(p.ServiceURL);
    return {};
  }
  return Fail(Errorf("unknown product kind: %s", p.Kind));
}

Ping pingURL(const Context& ctx, const std::string& address) {
  if (address.empty()) return {};
  platform::http::ClientRequest req;
  req.url = address;
  req.follow_redirects = false;
  auto limit = std::chrono::milliseconds(5000);
  if (auto left = ctx.Remaining(); left && *left < limit) limit = std::max(*left, std::chrono::milliseconds(1));
  req.timeout = limit;
  req.cancel = ctx.token();
  const auto start = std::chrono::steady_clock::now();
  auto resp = platform::http::Client().Do(req);
  if (!resp) return {};
  const int status = (*resp)->status;
  (*resp)->Close();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {ms.count(), status < 500};
}

std::vector<ZindelStatus> CheckStatus(const Context& ctx, const std::vector<ZindelProduct>& products) {
  std::vector<ZindelStatus> out(products.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(products.size());
    for (size_t i = 0; i < products.size(); ++i) {
      out[i].ProductID = products[i].ID;
      tasks.emplace_back([&, i] {
        const auto& p = products[i];
        auto& s = out[i];
        if (p.Kind == "web" || p.Kind == "service") {
          auto ping = pingURL(ctx, p.Kind == "web" ? p.LaunchURL : p.ServiceURL);
          s.LatencyMs = ping.LatencyMs;
          s.Available = ping.Available;
        } else if (p.Kind == "desktop") {
          if (auto exe = FindFabrinExe(); exe && !exe->empty()) {
            s.Available = true;
            s.Version = "installed";
          }
        }
      });
    }
  }
  return out;
}

void to_json(Json& j, const ZindelProduct& p) {
  j = Json{{"id", p.ID}, {"name", p.Name}, {"description", p.Description}, {"kind", p.Kind}};
  if (!p.LaunchURL.empty()) j["launchUrl"] = p.LaunchURL;
  if (!p.DownloadURL.empty()) j["downloadUrl"] = p.DownloadURL;
  if (!p.ServiceURL.empty()) j["serviceUrl"] = p.ServiceURL;
}

void to_json(Json& j, const ZindelStatus& s) {
  j = Json{{"productId", s.ProductID}, {"available", s.Available}, {"latencyMs", s.LatencyMs}};
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Error.empty()) j["error"] = s.Error;
}

}  // namespace deck::zindel
