#include "toolruntime/toolruntime.h"

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "codexenv/codexenv.h"
#include "geminienv/geminienv.h"
#include "toolconfig/toolconfig.h"
#include "toolreg/confighome.h"

namespace deck::bind {
std::string TsRecord<toolruntime::ToolRuntime>::Declaration() {
  return "export interface ToolRuntime {\n  tool: string\n  installed: boolean\n  configPath: string\n  model: string\n"
         "  endpoint: string\n  endpointKind: string\n  hasApiKey: boolean\n  processRunning: boolean\n"
         "  processPID?: number\n  connState: string\n  latencyMs?: number\n  probeError?: string\n"
         "  checkedAt: string\n}\n";
}
}  // namespace deck::bind

namespace deck::toolruntime {

namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
constexpr std::string_view kGeminiBase = "https://generativelanguage.googleapis.com";
constexpr std::string_view kOfficialHosts[] = {"api.anthropic.com", "api.openai.com",
                                               "generativelanguage.googleapis.com"};
constexpr std::string_view kGoogleAPISuffix = ".googleapis.com";
constexpr milliseconds kSlow{2000};

std::optional<std::string> env(std::string_view name) { return Getenv(name); }
bool isFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}
bool envSet(std::string_view name) { return !env(name).value_or("").empty(); }

// A file as JSON; nothing on any read or parse failure. A byte-order mark or
// a comment fails, as the tools' own strict readers fail on them.
std::optional<Json> readJSON(const std::string& path) {
  auto text = ReadFile(path);
  if (!text || text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, false, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// A non-empty string at a path of object members (array indexes as numbers
// in text); anything else is empty.
std::string str(const Json& doc, std::initializer_list<std::string_view> path) {
  const Json* cur = &doc;
  for (auto key : path) {
    if (cur->is_array() && !key.empty() && key.find_first_not_of("0123456789") == std::string_view::npos) {
      size_t i = std::stoul(std::string(key));
      if (i >= cur->size()) return "";
      cur = &(*cur)[i];
      continue;
    }
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

std::string firstOf(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

ToolConfigRead readQuarn(const std::string& home) {
  ToolConfigRead r{.path = toolreg::QuarnSettingsPathIn(home, env)};
  auto doc = readJSON(r.path);
  if (!doc || !doc->is_object()) return r;
  r.installed = true;
  r.model = str(*doc, {"model"});
  r.endpoint = firstOf({str(*doc, {"env", "QUARN_BASE_URL"}), str(*doc, {"env", "ANTHROPIC_BASE_URL"})});
  r.hasKey = !str(*doc, {"env", "QUARN_API_KEY"}).empty() || !str(*doc, {"env", "ANTHROPIC_AUTH_TOKEN"}).empty();
  return r;
}

// The keys the program's own gateway hookup writes come first.
ToolConfigRead readClaude(const std::string& home) {
  ToolConfigRead r{.path = toolreg::ClaudeSettingsPathIn(home, env)};
  auto doc = readJSON(r.path);
  if (!doc) return r;
  r.installed = true;
  r.model = str(*doc, {"model"});
  r.endpoint = firstOf({str(*doc, {"env", "ANTHROPIC_BASE_URL"}), str(*doc, {"apiBaseUrl"}),
                        str(*doc, {"advanced", "apiEndpoint"}), std::string(kAnthropicBase)});
  r.hasKey = !str(*doc, {"env", "ANTHROPIC_AUTH_TOKEN"}).empty() || !str(*doc, {"env", "ANTHROPIC_API_KEY"}).empty() ||
             !str(*doc, {"apiKey"}).empty();
  return r;
}

ToolConfigRead readCodex(const std::string& home) {
  const std::string codexHome = codexenv::Home(home, env);
  ToolConfigRead r{.path = JoinPath(codexHome, "config.toml")};
  if (!ReadFile(r.path)) return r;
  r.installed = true;
  const codexenv::Connection c = codexenv::ReadConnection(codexHome);
  const bool openai = c.ModelProvider.empty() || c.ModelProvider == "openai";
  r.model = c.Model;
  r.endpoint = c.BaseURL;
  if (openai && r.endpoint.empty()) r.endpoint = std::string(kOpenAIBase);
  r.hasKey = c.HasBearerToken || (openai && envSet("OPENAI_API_KEY"));
  return r;
}

ToolConfigRead readGemini(const std::string& home) {
  ToolConfigRead r{.path = JoinPath(JoinPath(home, ".gemini"), "settings.json")};
  auto doc = readJSON(r.path);
  const geminienv::Connection c = geminienv::ReadConnection(home);
  r.installed = doc.has_value() || !TrimSpace(c.baseURL).empty();
  if (doc) r.model = str(*doc, {"model", "name"});
  r.endpoint = firstNonEmptyStr({env("GOOGLE_GEMINI_BASE_URL").value_or(""), c.baseURL});
  if (r.installed && r.endpoint.empty()) r.endpoint = std::string(kGeminiBase);
  r.hasKey = envSet("GEMINI_API_KEY") || c.hasKey;
  return r;
}

// The first model_list entry, as the program writes it, before the older
// top-level keys.
ToolConfigRead readClaw(const std::string& home, std::string_view tool) {
  ToolConfigRead r{.path = toolconfig::HomeConfigPath(home, tool).first};
  auto doc = readJSON(r.path);
  if (!doc) return r;
  r.installed = true;
  r.model = firstOf({str(*doc, {"model_list", "0", "model_name"}), str(*doc, {"model"})});
  r.endpoint = firstOf({str(*doc, {"model_list", "0", "api_base"}), str(*doc, {"apiEndpoint"}), str(*doc, {"base_url"})});
  r.hasKey = !str(*doc, {"model_list", "0", "api_key"}).empty() || !str(*doc, {"apiKey"}).empty();
  return r;
}

ToolConfigRead readZeroClaw(const std::string& home) {
  ToolConfigRead r{.path = toolconfig::HomeConfigPath(home, "zeroclaw").first};
  r.installed = isFile(r.path);
  const std::string text = ReadFile(r.path).value_or("");
  r.model = tomlScalar(text, "model");
  r.endpoint = tomlScalar(text, "base_url");
  r.hasKey = !tomlScalar(text, "api_key").empty();
  return r;
}

ToolConfigRead readOpenClaw(const std::string& home) {
  ToolConfigRead r{.path = toolconfig::HomeConfigPath(home, "openclaw").first};
  r.installed = isFile(r.path);
  if (auto doc = readJSON(r.path)) {
    r.model = str(*doc, {"provider", "model"});
    r.endpoint = str(*doc, {"provider", "base_url"});
    r.hasKey = !str(*doc, {"provider", "api_key"}).empty();
  }
  return r;
}

HTTPClient clientOf(const ProbeOptions& opts) { return opts.HTTP.value_or(HTTPClient{}); }

}  // namespace

void to_json(bind::Json& j, const ToolRuntime& r) {
  j = bind::Json::object();
  j["tool"] = r.Tool;
  j["installed"] = r.Installed;
  j["configPath"] = r.ConfigPath;
  j["model"] = r.Model;
  j["endpoint"] = r.Endpoint;
  j["endpointKind"] = r.EndpointKind;
  j["hasApiKey"] = r.HasAPIKey;
  j["processRunning"] = r.ProcessRunning;
  if (r.ProcessPID != 0) j["processPID"] = r.ProcessPID;
  j["connState"] = r.State;
  if (r.LatencyMs != 0) j["latencyMs"] = r.LatencyMs;
  if (!r.ProbeError.empty()) j["probeError"] = r.ProbeError;
  j["checkedAt"] = r.CheckedAt;
}

std::string tomlScalar(std::string_view text, std::string_view key) {
  for (std::string_view line : Split(text, "\n")) {
    line = TrimSpace(line);
    if (!line.starts_with(key)) continue;
    std::string_view rest = TrimSpace(line.substr(key.size()));
    if (!rest.starts_with('=')) continue;
    std::string_view value = TrimSpace(rest.substr(1));
    value = TrimSpace(value.substr(0, value.find('#')));
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string firstNonEmptyStr(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (auto v = TrimSpace(t); !v.empty()) return std::string(v);
  }
  return "";
}

ToolConfigRead readToolConfig(std::string_view tool) {
  const std::string home = HomeDir().value_or("");
  if (tool == "quarn") return readQuarn(home);
  if (tool == "claude") return readClaude(home);
  if (tool == "codex") return readCodex(home);
  if (tool == "gemini") return readGemini(home);
  if (tool == "picoclaw" || tool == "nullclaw") return readClaw(home, tool);
  if (tool == "zeroclaw") return readZeroClaw(home);
  if (tool == "openclaw") return readOpenClaw(home);
  return {};
}

std::string classifyEndpoint(std::string_view endpoint, int /*gatewayPort*/) {
  if (endpoint.empty()) return "unknown";
  auto u = ParseURL(endpoint);
  if (!u || u->host.empty()) return "unknown";
  const std::string host = ToLowerASCII(u->Hostname());
  for (auto official : kOfficialHosts) {
    if (host == official) return "official";
  }
  if (HasSuffix(host, kGoogleAPISuffix)) return "official";
  // Every loopback name the tools are given for the gateway, whatever the port.
  if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0") return "kavra-gateway";
  return "third-party";
}

EndpointProbe probeEndpoint(const Context& ctx, const ProbeOptions& opts, std::string_view endpoint) {
  std::string url(endpoint);
  if (!HasSuffix(url, "/")) url += "/";
  const HTTPClient hc = clientOf(opts);
  const platform::http::Client client = hc.transport ? platform::http::Client(hc.transport) : platform::http::Client();
  auto now = opts.Clock ? opts.Clock : [] { return std::chrono::steady_clock::now(); };

  auto send = [&](std::string_view method, int64_t& latency) {
    platform::http::ClientRequest req;
    req.method = std::string(method);
    req.url = url;
    req.header.Set("User-Agent", std::string(kUserAgent));
    req.cancel = ctx.token();
    req.timeout = hc.timeout;
    if (auto left = ctx.Remaining()) req.timeout = std::max(std::min(req.timeout, *left), milliseconds(1));
    const auto start = now();
    auto resp = client.Do(req);
    latency = std::chrono::duration_cast<milliseconds>(now() - start).count();
    return resp;
  };

  // Only absolute http(s) addresses are sent: the transport would otherwise
  // guess a scheme for an address written without one.
  auto parsed = ParseURL(url);
  if (!parsed) return {"down", 0, "build request: " + parsed.error().message()};
  if (const std::string scheme = ToLowerASCII(parsed->scheme); scheme != "http" && scheme != "https") {
    return {"down", 0, Sprintf("unsupported protocol scheme %q", parsed->scheme)};
  }
  int64_t latency = 0;
  auto resp = send("HEAD", latency);
  if (!resp) resp = send("GET", latency);
  if (!resp) return {"down", latency, resp.error().message()};
  const int status = (*resp)->status;
  (*resp)->Close();
  if (status >= 500) return {"degraded", latency, "5xx upstream"};
  if (status == 408 || status == 429) return {"degraded", latency, "rate-limited or timeout"};
  if (milliseconds(latency) > kSlow) return {"degraded", latency, "slow response"};
  return {"reachable", latency, ""};
}

ToolRuntime Probe(const Context& ctx, std::string_view tool, const ProbeOptions& opts) {
  ToolRuntime r;
  r.Tool = std::string(tool);
  r.CheckedAt = FormatRFC3339Nano(Now());
  ToolConfigRead cfg = readToolConfig(tool);
  r.ConfigPath = cfg.path;
  r.Model = cfg.model;
  r.Endpoint = cfg.endpoint;
  r.HasAPIKey = cfg.hasKey;
  r.Installed = cfg.installed;
  r.EndpointKind = classifyEndpoint(r.Endpoint, opts.GatewayPort);
  if (auto it = opts.RunningPIDs.find(r.Tool); it != opts.RunningPIDs.end() && it->second > 0) {
    r.ProcessRunning = true;
    r.ProcessPID = it->second;
  }
  if (!r.Endpoint.empty()) {
    EndpointProbe p = probeEndpoint(ctx, opts, r.Endpoint);
    r.State = p.state;
    r.LatencyMs = p.latencyMs;
    r.ProbeError = p.error;
  }
  return r;
}

std::vector<ToolRuntime> ProbeAll(const Context& ctx, ProbeOptions opts) {
  if (!opts.HTTP) opts.HTTP = HTTPClient{};
  // Each task writes only its own slot, so the order is the list's whatever
  // order they finish in.
  std::vector<ToolRuntime> out(kTools.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < kTools.size(); ++i) {
      tasks.emplace_back([&, i] { out[i] = Probe(ctx, kTools[i], opts); });
    }
  }
  return out;
}

}  // namespace deck::toolruntime
