#include "mcpmarket/mcpmarket.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "appfiles/appfiles.h"
#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "cfgedit/jsonedit.h"
#include "configapply/applier.h"
#include "configapply/diff.h"
#include "datadir/datadir.h"
#include "mcpmarket/catalog.h"
#include "platform/http/client.h"
#include "teampack/deliver/ledger.h"
#include "toolreg/assets.h"
#include "toolreg/catalog.h"

namespace deck::mcpmarket {
namespace {

using OJ = nlohmann::ordered_json;
namespace http = platform::http;

constexpr auto kCacheFresh = std::chrono::seconds(12 * 3600);
constexpr int kPageSize = 40;
// A registry page is a few hundred kilobytes; anything near this is not one.
constexpr size_t kMaxRegistryBody = size_t{16} << 20;

template <class T>
void take(const OJ& j, std::string_view key, T& out) {
  if (const OJ* v = json::MemberValue(j, key)) out = v->get<T>();
}

// The registry's fields as a typed decoder reads them: a value of another
// type (null aside) makes the whole answer unreadable.
std::string regString(const OJ& obj, std::string_view key) {
  const OJ* v = json::MemberValue(obj, key);
  if (!v) return "";
  if (!v->is_string()) throw std::runtime_error(Sprintf("%s: want string, got %s", key, v->type_name()));
  return v->get<std::string>();
}
bool regBool(const OJ& obj, std::string_view key) {
  const OJ* v = json::MemberValue(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) throw std::runtime_error(Sprintf("%s: want boolean, got %s", key, v->type_name()));
  return v->get<bool>();
}
int64_t regInt(const OJ& obj, std::string_view key) {
  const OJ* v = json::MemberValue(obj, key);
  if (!v) return 0;
  if (!v->is_number_integer()) throw std::runtime_error(Sprintf("%s: want integer, got %s", key, v->dump()));
  return v->get<int64_t>();
}

struct Cache {
  Time fetchedAt;
  std::string query;
  std::string etag;
  std::vector<MarketServer> servers;
};

std::optional<Cache> readCache(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return std::nullopt;
  auto doc = json::Unmarshal(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  Cache c;
  try {
    std::string at;
    take(*doc, "fetched_at", at);
    auto t = ParseRFC3339(at);
    if (!t) return std::nullopt;
    c.fetchedAt = *t;
    take(*doc, "query", c.query);
    take(*doc, "etag", c.etag);
    take(*doc, "servers", c.servers);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return c;
}

std::vector<MarketServer> convertPage(const OJ& doc, const Time& now) {
  if (!doc.is_object()) throw std::runtime_error("want object, got " + std::string(doc.type_name()));
  if (const OJ* p = json::MemberValue(doc, "pagination")) {
    if (!p->is_object()) throw std::runtime_error("pagination: want object");
    for (const char* k : {"currentPage", "pageSize", "totalPages", "totalCount"}) regInt(*p, k);
  }
  std::vector<MarketServer> out;
  const OJ* list = json::MemberValue(doc, "servers");
  if (!list) return out;
  if (!list->is_array()) throw std::runtime_error("servers: want array");
  for (const OJ& e : *list) {
    if (e.is_null()) continue;
    if (!e.is_object()) throw std::runtime_error("servers: entry is not an object");
    for (const char* k : {"iconUrl", "owner"}) regString(e, k);
    for (const char* k : {"remote", "isDeployed", "bySmithery"}) regBool(e, k);
    if (const OJ* created = json::MemberValue(e, "createdAt")) {
      if (!created->is_string() || !ParseRFC3339(created->get<std::string>())) {
        throw std::runtime_error("createdAt: not an RFC 3339 time: " + created->dump());
      }
    }
    MarketServer s;
    s.ID = regString(e, "id");
    s.QualifiedName = regString(e, "qualifiedName");
    s.Name = regString(e, "displayName");
    s.Description = regString(e, "description");
    s.Homepage = regString(e, "homepage");
    s.Author = regString(e, "namespace");
    s.Verified = regBool(e, "verified");
    s.Stars = regInt(e, "useCount");
    // What npx would be handed must be a package name: anything else is
    // listed, marked unverified and never installed.
    const std::string& pkg = s.QualifiedName.empty() ? s.ID : s.QualifiedName;
    if (!ValidPackageName(pkg)) {
      s.Verified = false;
    } else if (!s.QualifiedName.empty()) {
      s.InstallCommand = Sprintf("npx -y %s", s.QualifiedName);
    }
    s.FetchedAt = now;
    out.push_back(std::move(s));
  }
  return out;
}

std::string entryKey(const MarketServer& s) { return s.QualifiedName.empty() ? s.ID : s.QualifiedName; }

bool packageChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// One side of "@scope/name": neither may begin with "." or "_", and a scope
// may also hold "*".
bool validPart(std::string_view part, bool scope) {
  if (part.empty() || part.front() == '.' || part.front() == '_') return false;
  for (const char c : part) {
    if (!packageChar(c) && !(scope && c == '*')) return false;
  }
  return true;
}

}  // namespace

void to_json(OJ& j, const MarketServer& s) {
  j = OJ::object();
  j["id"] = s.ID;
  if (!s.QualifiedName.empty()) j["qualifiedName"] = s.QualifiedName;
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["category"] = s.Category;
  if (!s.Author.empty()) j["author"] = s.Author;
  if (!s.InstallCommand.empty()) j["installCommand"] = s.InstallCommand;
  if (!s.ConfigSchema.empty()) {
    auto schema = json::Unmarshal(s.ConfigSchema);
    if (schema && schema->is_object() && !schema->empty()) j["configSchema"] = std::move(*schema);
  }
  if (!s.Capabilities.empty()) j["capabilities"] = s.Capabilities;
  j["stars"] = s.Stars;
  j["verified"] = s.Verified;
  if (!s.Homepage.empty()) j["homepage"] = s.Homepage;
  j["builtin"] = s.Builtin;
  j["fetchedAt"] = FormatRFC3339Nano(s.FetchedAt);
}

void from_json(const OJ& j, MarketServer& s) {
  if (!j.is_object()) throw OJ::type_error::create(302, "market entry is not an object", &j);
  s = MarketServer{};
  take(j, "id", s.ID);
  take(j, "qualifiedName", s.QualifiedName);
  take(j, "name", s.Name);
  take(j, "description", s.Description);
  take(j, "category", s.Category);
  take(j, "author", s.Author);
  take(j, "installCommand", s.InstallCommand);
  if (const OJ* schema = json::MemberValue(j, "configSchema")) {
    if (!schema->is_object()) throw OJ::type_error::create(302, "configSchema is not an object", schema);
    if (!schema->empty()) s.ConfigSchema = json::Marshal(*schema, {.indent = ""});
  }
  take(j, "capabilities", s.Capabilities);
  take(j, "stars", s.Stars);
  take(j, "verified", s.Verified);
  take(j, "homepage", s.Homepage);
  take(j, "builtin", s.Builtin);
  if (const OJ* at = json::MemberValue(j, "fetchedAt")) {
    auto t = ParseRFC3339(at->get<std::string>());
    if (!t) throw OJ::other_error::create(501, "fetchedAt: " + t.error().message(), at);
    s.FetchedAt = *t;
  }
}

void to_json(OJ& j, const ToolInstallStatus& s) {
  j = OJ::object();
  j["tool"] = s.Tool;
  j["ok"] = s.OK;
  if (!s.Path.empty()) j["path"] = s.Path;
  if (!s.Error.empty()) j["error"] = s.Error;
}

const std::vector<TargetTool>& SupportedTargets() {
  static const std::vector<TargetTool> targets{"quarn", "claude_code", "cursor", "gemini", "antigravity"};
  return targets;
}

std::string RegistryBaseURL() {
  if (auto v = Getenv("KAVRA_MCP_REGISTRY_URL"); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
  return DECK_MCP_REGISTRY_URL;
}

bool ValidPackageName(std::string_view name) {
  if (name.empty() || name.size() > 214 || name.front() == '-') return false;
  if (name.front() == '@') {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return validPart(name.substr(1, slash - 1), true) && validPart(name.substr(slash + 1), false);
  }
  return validPart(name, false);
}

std::string serverSlug(const MarketServer& s) {
  if (s.QualifiedName.empty()) return s.ID;
  return ReplaceAll(TrimPrefix(s.QualifiedName, "@"), "/", "-");
}

mcp::MCPServer buildMCPServer(const MarketServer& s, const std::map<std::string, std::string>& env) {
  mcp::MCPServer out;
  out.Name = serverSlug(s);
  out.Type = "stdio";
  out.Command = "npx";
  out.Args = {"-y", s.QualifiedName.empty() ? s.ID : s.QualifiedName};
  if (!env.empty()) out.Env = env;
  return out;
}

Market::Market() : Market(Options{}) {}

Market::Market(Options opts) : opts_(std::move(opts)) {
  if (opts_.dataDir.empty()) opts_.dataDir = datadir::AppDataBaseDir();
  if (opts_.home.empty()) opts_.home = HomeDir().value_or("");
  if (!opts_.lookup) opts_.lookup = [](std::string_view name) { return Getenv(name); };
  if (opts_.registryURL.empty()) opts_.registryURL = RegistryBaseURL();
  if (!opts_.clock) opts_.clock = &SystemClock();
  cache_path_ = JoinPath(JoinPath(opts_.dataDir, "mcpmarket"), "cache.json");
}

Result<std::vector<MarketServer>> Market::ListServers() const {
  auto builtin = json::Unmarshal(BuiltinManifest());
  if (!builtin) return Fail(Errorf("mcpmarket: parse builtin manifest: %w", builtin.error()));
  std::vector<MarketServer> merged;
  try {
    merged = builtin->get<std::vector<MarketServer>>();
  } catch (const std::exception& e) {
    return Fail(Errorf("mcpmarket: parse builtin manifest: %s", e.what()));
  }
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < merged.size(); ++i) at[entryKey(merged[i])] = i;
  if (auto cache = readCache(cache_path_)) {
    for (auto& s : cache->servers) {
      auto [it, fresh] = at.try_emplace(entryKey(s), merged.size());
      if (fresh) {
        merged.push_back(std::move(s));
      } else {
        merged[it->second] = std::move(s);
      }
    }
  }
  return merged;
}

Result<MarketServer> Market::GetServer(std::string_view id) const {
  auto all = ListServers();
  if (!all) return Fail(all.error());
  for (auto& s : *all) {
    if (s.ID == id || s.QualifiedName == id) return std::move(s);
  }
  return Fail(Errorf("mcpmarket: server not found: %s", id));
}

bool Market::HasCache() const { return readCache(cache_path_).has_value(); }

Result<void> Market::RefreshFromRegistry(const Context& ctx, std::string_view search) const {
  const Time now = opts_.clock->Now();
  if (auto cache = readCache(cache_path_); cache && cache->query == search && now.Sub(cache->fetchedAt) < kCacheFresh) {
    return {};
  }
  std::string base(TrimRight(opts_.registryURL, "/"));
  auto parsed = ParseURL(base);
  if (!parsed || (ToLowerASCII(parsed->scheme) != "http" && ToLowerASCII(parsed->scheme) != "https") ||
      parsed->host.empty()) {
    return Fail(Errorf("mcpmarket: build request: registry address %q is not an http or https URL", base));
  }
  http::ClientRequest req;
  req.url = Sprintf("%s/servers?pageSize=%d", base, kPageSize);
  if (!search.empty()) req.url += "&q=" + QueryEscape(search);
  req.header.Set("Accept", "application/json");
  req.timeout = opts_.timeout;
  if (auto left = ctx.Remaining(); left && *left < req.timeout) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  req.cancel = ctx.token();
  http::Client client(opts_.transport);
  auto resp = client.Do(req);
  if (!resp) return Fail(Errorf("mcpmarket: registry unreachable: %w", resp.error()));
  if ((*resp)->status != 200) return Fail(Errorf("mcpmarket: registry answered %d", (*resp)->status));
  auto body = (*resp)->ReadAll(kMaxRegistryBody);
  if (!body) return Fail(Errorf("mcpmarket: read registry response: %w", body.error()));
  Cache fresh;
  fresh.fetchedAt = now;
  fresh.query = std::string(search);
  fresh.etag = (*resp)->header.Get("ETag");
  auto doc = json::Unmarshal(*body);
  if (!doc) return Fail(Errorf("mcpmarket: parse registry response: %w", doc.error()));
  try {
    fresh.servers = convertPage(*doc, now);
  } catch (const std::exception& e) {
    return Fail(Errorf("mcpmarket: parse registry response: %s", e.what()));
  }
  OJ out = OJ::object();
  out["fetched_at"] = FormatRFC3339Nano(fresh.fetchedAt);
  out["query"] = fresh.query;
  if (!fresh.etag.empty()) out["etag"] = fresh.etag;
  out["servers"] = fresh.servers;
  if (auto r = MkdirAll(ParentDir(cache_path_), 0755); !r) return Fail(Errorf("mcpmarket: create cache dir: %w", r.error()));
  if (auto w = atomicfile::WriteFile(cache_path_, json::Marshal(out), 0600); !w) {
    return Fail(Errorf("mcpmarket: write cache: %w", w.error()));
  }
  return {};
}

namespace {

// What npx would be handed must be a package name, for an install and for a
// preset alike (a preset is one apply away from a tool's file).
Result<void> installable(const MarketServer& s) {
  const std::string pkg = s.QualifiedName.empty() ? s.ID : s.QualifiedName;
  if (ValidPackageName(pkg)) return {};
  return Fail(Errorf("mcpmarket: %q is not an npm package name; it is listed unverified and cannot be installed", pkg));
}

}  // namespace

Result<InstallReport> Market::InstallToTools(const Context&, const MarketServer& s,
                                             const std::map<std::string, std::string>& env,
                                             const std::vector<TargetTool>& targets) const {
  if (targets.empty()) return Fail("mcpmarket.InstallToTools: at least one target tool required");
  if (auto ok = installable(s); !ok) return Fail(ok.error());
  const mcp::MCPServer entry = buildMCPServer(s, env);
  InstallReport report;
  for (const auto& t : targets) report.Statuses.push_back(installToSingleTool(entry, t));
  return report;
}

ToolInstallStatus Market::installToSingleTool(const mcp::MCPServer& entry, const TargetTool& target) const {
  ToolInstallStatus st;
  st.Tool = target;
  auto path = toolMCPConfigPath(target);
  if (!path) {
    st.Error = path.error().message();
    return st;
  }
  st.Path = *path;
  auto written = patchMCPConfig(*path, entry);
  if (!written) {
    st.Error = written.error().message();
    return st;
  }
  st.OK = true;
  return st;
}

Result<std::string> Market::toolMCPConfigPath(const TargetTool& target) const {
  if (opts_.home.empty()) return Fail(Errorf("mcpmarket: get home dir: %w", HomeDir().error()));
  const std::string id = toolreg::CanonicalToolID(target);
  bool supported = false;
  for (const auto& t : SupportedTargets()) supported = supported || toolreg::CanonicalToolID(t) == id;
  auto row = toolreg::LookupAnyAssetTarget(id, "mcp", "user");
  if (!supported || !row || row->mode != "json-key" || row->key != "mcpServers") {
    return Fail(Errorf("mcpmarket: unsupported target tool: %s", target));
  }
  return toolreg::ResolveAssetPath(*row, opts_.home, "", opts_.lookup);
}

Result<std::string> Market::patchMCPConfig(const std::string& path, const mcp::MCPServer& entry) const {
  if (TrimSpace(entry.Name).empty()) return Fail("mcpmarket: server name must not be empty");
  teampack::deliver::Ledger ledger(teampack::deliver::LedgerPath(opts_.dataDir));
  if (auto owned = ledger.Get(path, "mcpServers/" + entry.Name)) {
    return Fail(Errorf("mcpmarket: %q in %s is managed by team pack %q and was not overwritten; update or remove it "
                       "from the team pack page / 该条目由团队资料包「%s」管理,未覆盖;请在团队资料包页更新或移除",
                       entry.Name, path, owned->PackName, owned->PackName));
  }
  // Other writers of the agents' files take the same lock around their
  // read-modify-write.
  std::lock_guard lock(appfiles::ClaudeSettingsMu());
  auto before = configapply::ReadFileOrEmpty(path);
  if (!before) return Fail(Errorf("mcpmarket: read %s: %w", path, before.error()));
  OJ value = OJ::object();
  value["command"] = entry.Command;
  value["args"] = entry.Args;
  value["type"] = entry.Type;
  if (!entry.Env.empty()) value["env"] = entry.Env;
  auto after = cfgedit::PatchJSON(*before, {cfgedit::KV{{"mcpServers", entry.Name}, cfgedit::Encodable(value)}});
  if (!after) {
    return Fail(Errorf("mcpmarket: refusing to rewrite %s, it is not valid JSON (file left untouched; fix its syntax "
                       "and retry): %w",
                       path, after.error()));
  }
  configapply::ChangePlan plan;
  plan.ID = NewUUIDv4();
  plan.Intent = "mcp-market-install";
  plan.Description = Sprintf("安装 MCP 服务 %s / install MCP server %s", entry.Name, entry.Name);
  plan.CreatedAt = FormatRFC3339(Now());
  configapply::FileChange change;
  change.Path = path;
  change.Kind = before->empty() ? "create" : "update";
  change.Before = *before;
  change.After = *after;
  change.Mode = 0600;
  change.DiffSummary = configapply::DiffSummary(*before, *after);
  change.UnifiedDiff = configapply::UnifiedDiff(*before, *after, 3);
  plan.Changes.push_back(std::move(change));
  // Already there as it would be written: nothing to journal.
  if (configapply::IsEmptyPlan(plan)) return path;
  auto store = configapply::NewStore();
  if (!store) return Fail(Errorf("mcpmarket: open apply store: %w", store.error()));
  if (!*store) return Fail("mcpmarket: apply store unavailable");
  configapply::Applier applier(*store, configapply::DefaultExplainers());
  configapply::ApplyResult res = applier.Apply(plan);
  if (!res.Success) {
    return Fail(Errorf("mcpmarket: write %s: %s", path, res.WhatHappened.empty() ? "unknown" : res.WhatHappened));
  }
  return path;
}

Result<mcp::MCPPreset> SaveAsPreset(const mcp::Store* store, const MarketServer& s,
                                    const std::map<std::string, std::string>& env) {
  if (store == nullptr) return Fail("mcpmarket.SaveAsPreset: store must not be nil");
  if (auto ok = installable(s); !ok) return Fail(Errorf("mcpmarket.SaveAsPreset: %w", ok.error()));
  mcp::MCPPreset preset;
  preset.Name = s.Name;
  preset.Description = s.Description;
  preset.Server = buildMCPServer(s, env);
  preset.Tags = {s.Category, "market"};
  auto id = store->SavePreset(preset);
  if (!id) return Fail(Errorf("mcpmarket.SaveAsPreset: %w", id.error()));
  preset.ID = *id;
  return preset;
}

}  // namespace deck::mcpmarket
