#include "app/system/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/system/register.h"
#include "app/neighbours.h"
#include "app/system/open_directory.h"
#include "appconfig/settings.h"
#include "auth/issuer.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "datadir/datadir.h"
#include "platform/http/client.h"
#include "proxydetect/proxydetect.h"

#ifndef DECK_VERSION
#define DECK_VERSION "dev"
#endif

namespace deck::app {

namespace http = platform::http;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

std::string DataDir() {
  if (App* app = ActiveApp()) return app->DataDir();
  return datadir::AppDataBaseDir();
}

std::string Version() {
  if (App* app = ActiveApp()) return app->Version();
  return DECK_VERSION;
}

// HEAD, then GET when HEAD fails in transport, with a 5 s limit each way.
DiagnosticCheck Probe(const std::string& url) {
  DiagnosticCheck out;
  auto send = [&](const char* method) {
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.timeout = 5s;
    return http::Client().Do(req);
  };
  auto resp = send("HEAD");
  if (!resp) resp = send("GET");
  if (!resp) {
    out.Status = "fail";
    out.Detail = resp.error().message();
    return out;
  }
  int status = (*resp)->status;
  (*resp)->Close();
  // A refusal (4xx) or a server failure (5xx) answers, but is no working endpoint.
  out.Status = status >= 200 && status <= 399 ? "ok" : "warn";
  out.Detail = Sprintf("HTTP %d", status);
  return out;
}

Result<void> WriteTest(const std::string& dir) {
  if (auto r = MkdirAll(dir, 0700); !r) return r;
  std::string path = JoinPath(dir, ".write-test");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  bool ok = ::write(fd, "ok", 2) == 2;
  int code = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return Fail(ErrnoError("write " + path, code));
  }
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove " + path, errno));
  return {};
}

bool InternetReachable() {
  // proxydetect's dialler takes numeric addresses, which is all this is.
  return proxydetect::CanConnect(InternetProbeAddress(), 3000);
}

std::optional<appconfig::AppSettings> Settings() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return std::nullopt;
  return *s;
}

Json CheckToJSON(const DiagnosticCheck& c) {
  return Json{{"id", c.ID}, {"label", c.Label}, {"status", c.Status}, {"detail", c.Detail}};
}

}  // namespace

std::string maskIdentifier(std::string_view id) {
  if (id.size() > 4) return std::string(id.size() - 4, '*') + std::string(id.substr(id.size() - 4));
  return std::string(id.size(), '*');
}

std::string BuiltinPlatformAPI() { return auth::PlatformAPI(); }

std::string InternetProbeAddress() {
  std::string v(TrimSpace(Getenv("KAVRA_INTERNET_PROBE").value_or("")));
  return v.empty() ? "1.1.1.1:443" : v;
}

DiagnosticsReport RunDiagnostics() {
  DiagnosticsReport r;
  SystemInfo sys = GetSystemInfo();
  r.GeneratedAt = FormatRFC3339(Now());
  r.AppVersion = Version();
  r.OS = sys.os;
  r.Arch = sys.arch;
  r.ConfigDir = DataDir();
  appconfig::AppSettings settings = Settings().value_or(appconfig::AppSettings{});
  Neighbours n = GetNeighbours();

  std::string client_id(TrimSpace(settings.authClientId));
  if (!client_id.empty()) {
    r.Checks.push_back({"oidc-config", "OIDC Client ID", "ok", "已配置 (" + maskIdentifier(client_id) + ")"});
  } else {
    r.Checks.push_back({"oidc-config", "OIDC Client ID", "warn", "未配置 — 无法登录 Kavra 账号"});
  }

  std::string issuer = settings.authIssuer.empty() ? auth::DefaultIssuer() : settings.authIssuer;
  while (HasSuffix(issuer, "/")) issuer.pop_back();
  DiagnosticCheck oidc = Probe(issuer + "/.well-known/openid-configuration");
  r.Checks.push_back({"oidc-issuer", "OIDC Issuer 可达", oidc.Status, issuer + " — " + oidc.Detail});

  if (n.authState) {
    AuthStateView a = n.authState();
    if (!a.IsLoggedIn) {
      r.Checks.push_back({"auth-state", "登录态", "warn", "未登录"});
    } else if (!a.HasGatewayToken) {
      r.Checks.push_back({"auth-state", "登录态", "warn", "已登录但 Gateway token 未发放"});
    } else {
      r.Checks.push_back({"auth-state", "登录态", "ok", "已登录 + Gateway token 已发放"});
    }
  }

  if (n.gatewayStatus) {
    GatewayStatusView g = n.gatewayStatus();
    if (g.running) {
      r.Checks.push_back({"gateway", "本地网关", "ok", Sprintf("运行中, port %d", g.port)});
    } else {
      r.Checks.push_back({"gateway", "本地网关", "warn", Sprintf("未启动 (port %d 待用)", g.port)});
    }
  }

  std::string endpoint;
  if (n.endpointSettings) endpoint = n.endpointSettings().APIEndpoint;
  if (endpoint.empty()) endpoint = BuiltinPlatformAPI();
  DiagnosticCheck up = Probe(endpoint);
  r.Checks.push_back({"upstream", "Upstream API", up.Status, endpoint + " — " + up.Detail});

  if (InternetReachable()) {
    r.Checks.push_back({"internet", "公网连接", "ok", "可访问外网"});
  } else {
    r.Checks.push_back({"internet", "公网连接", "fail", "无法访问外网"});
  }

  if (auto w = WriteTest(r.ConfigDir); w) {
    r.Checks.push_back({"config-dir", "配置目录", "ok", r.ConfigDir});
  } else {
    r.Checks.push_back({"config-dir", "配置目录", "fail", Sprintf("%s 不可写: %v", r.ConfigDir, w.error())});
  }
  return r;
}

std::optional<std::vector<CompetingInstall>> DetectCompetingInstalls() {
  auto home = HomeDir();
  if (!home) return std::nullopt;
  std::vector<CompetingInstall> candidates = {
      {"cc-switch", "cc-switch", JoinPath(*home, ".cc-switch")},
      {"opcode", "opcode", JoinPath(*home, ".opcode")},
      {"ccr", "claude-code-router", JoinPath(*home, ".ccr")},
      {"hermes", "Hermes Agent", JoinPath(*home, ".hermes")},
      {"openclaw", "OpenClaw", JoinPath(*home, ".openclaw")},
  };
  Neighbours n = GetNeighbours();
  std::vector<CompetingInstall> out;
  for (auto& c : candidates) {
    if (n.toolConfigHome) {
      if (std::string dir = n.toolConfigHome(c.ID); !dir.empty()) c.Path = dir;
    }
    auto st = Stat(c.Path);
    if (!st || !st->IsDir()) continue;
    auto entries = ListDir(c.Path);
    if (entries && !entries->empty()) out.push_back(c);
  }
  return out;
}

Result<std::string> WriteDebugDump() {
  std::string dir = JoinPath(DataDir(), "dumps");
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("mkdir dumps: %w", r.error()));
  std::string path = JoinPath(dir, Sprintf("debug-%s.json", StampLocal(Now())));

  DiagnosticsReport report = RunDiagnostics();
  auto competing = DetectCompetingInstalls();
  Neighbours n = GetNeighbours();

  // Keys in alphabetical order at every level that is a plain map; records
  // (checks, installs) keep their own field order.
  Json dump = Json::object();
  if (auto s = Settings()) {
    dump["appSettings"] = Json{{"appMode", s->appMode},
                               {"authClientIdSet", !s->authClientId.empty()},
                               {"authIssuer", s->authIssuer},
                               {"brandName", s->brandName},
                               {"lockedHubUrlSet", !s->lockedHubUrl.empty()}};
  }
  dump["appVersion"] = report.AppVersion;
  if (n.authState) {
    AuthStateView a = n.authState();
    dump["auth"] = Json{{"hasGatewayToken", a.HasGatewayToken}, {"isLoggedIn", a.IsLoggedIn}};
  }
  Json installs = Json::array();
  for (const auto& c : competing.value_or(std::vector<CompetingInstall>{})) {
    installs.push_back(Json{{"id", c.ID}, {"name", c.Name}, {"path", c.Path}});
  }
  dump["competingInstalls"] = competing ? installs : Json(nullptr);
  dump["configDir"] = report.ConfigDir;
  Json checks = Json::array();
  for (const auto& c : report.Checks) checks.push_back(CheckToJSON(c));
  dump["diagnostics"] = checks;
  if (n.gatewayStatus) {
    GatewayStatusView g = n.gatewayStatus();
    dump["gateway"] = Json{{"port", g.port}, {"running", g.running}, {"totalRequests", g.totalRequests}};
  }
  dump["generatedAt"] = report.GeneratedAt;
  dump["platform"] = Json{{"arch", report.Arch}, {"os", report.OS}};
  if (n.endpointSettings) {
    EndpointSettingsView e = n.endpointSettings();
    dump["proxy"] = Json{{"apiEndpoint", e.APIEndpoint},
                         {"apiKeySet", !e.APIKey.empty()},
                         {"tenantSlug", e.TenantSlug},
                         {"userTokenSet", !e.UserToken.empty()}};
  }
  std::string text = json::Marshal(dump);

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Fail(Errorf("write dump: %w", ErrnoError("open " + path, errno)));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int code = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok) return Fail(Errorf("write dump: %w", ErrnoError("write " + path, code)));
  ::chmod(path.c_str(), 0600);
  return path;
}

Result<void> OpenDebugDumpDir() { return OpenDirectory(JoinPath(DataDir(), "dumps")); }

Result<bool> PingKavraAPI() {
  Neighbours n = GetNeighbours();
  if (!n.endpointSettings) return Fail(Error("proxy manager not initialized"));
  std::string endpoint = n.endpointSettings().APIEndpoint;
  if (endpoint.empty()) return Fail(Error("API endpoint not configured"));
  Context ctx = AppContext(5s);
  http::ClientRequest req;
  req.method = "GET";
  req.url = endpoint + "/api/v1/health";
  req.cancel = ctx.token();
  req.timeout = ctx.Remaining().value_or(5000ms);
  auto parsed = ParseURL(req.url);
  if (!parsed) return Fail(parsed.error());
  auto resp = http::Client().Do(req);
  if (!resp) return false;
  int status = (*resp)->status;
  (*resp)->Close();
  return status < 500;
}

}  // namespace deck::app
