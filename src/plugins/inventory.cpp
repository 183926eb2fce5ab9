#include "plugins/inventory.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "plugins/ids.h"

namespace deck::plugins {

namespace {

constexpr std::string_view kDocsBase = "https://code.claude.com/docs/en/";

HealthIssue issue(std::string code, std::string severity, std::string message, std::string detail, std::string fix,
                  std::string target) {
  return HealthIssue{std::move(code), std::move(severity), std::move(message),
                     std::move(detail), std::move(fix),      std::move(target)};
}

bool hasProblem(const std::vector<HealthIssue>& health) {
  return std::any_of(health.begin(), health.end(),
                     [](const HealthIssue& h) { return h.Severity == "error" || h.Severity == "warn"; });
}

std::string lastElement(std::string_view path) {
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

int rank(const InstallRecord& r, std::string_view projectDir) {
  if (r.Scope == "local" && samePath(r.ProjectPath, projectDir)) return 0;
  if (r.Scope == "project" && samePath(r.ProjectPath, projectDir)) return 1;
  if (r.Scope == "user") return 2;
  if (r.Scope == "managed") return 3;
  return 4;
}

InstalledPlugin buildInstalled(const std::string& id, const std::vector<InstallRecord>& records,
                               const std::string& root, const std::string& projectDir,
                               const std::vector<ScopeSettings>& scopes,
                               const std::map<std::string, std::set<std::string>>& configured) {
  InstalledPlugin p;
  p.ID = id;
  std::tie(p.Name, p.Marketplace) = SplitID(id);
  const InstallRecord& primary = records[pickPrimary(records, projectDir)];
  p.Version = primary.Version;
  p.Scope = primary.Scope;
  p.InstallPath = primary.InstallPath;
  p.ProjectPath = primary.ProjectPath;
  p.InstalledAt = primary.InstalledAt;
  p.LastUpdated = primary.LastUpdated;
  p.Installs = records;
  p.OtherProject = (p.Scope == "project" || p.Scope == "local") && !samePath(p.ProjectPath, projectDir);
  p.DataDir = DataDir(root, id);
  p.DataDirExists = isDir(p.DataDir);

  if (p.InstallPath.empty() || !isDir(p.InstallPath)) {
    p.Manifest.Name = p.Name;
    p.Health.push_back(issue("not-cached", "error", "安装记录指向的目录不存在(缓存被清理过?),插件不会加载",
                             p.InstallPath, "reinstall", id));
  } else {
    auto scan = scanPlugin(p.InstallPath, p.Name, p.Marketplace);
    p.Manifest = std::move(scan.manifest);
    p.Components = std::move(scan.components);
    p.Health = std::move(scan.issues);
    if (within(JoinPath(root, "cache"), p.InstallPath) && !p.Version.empty()) {
      const std::string folder = lastElement(p.InstallPath);
      if (folder != p.Version) {
        p.Health.push_back(issue("version-mismatch", "warn", "安装记录里的版本与缓存目录名不一致",
                                 p.Version + " ≠ " + folder, "update", id));
      }
    }
  }
  if (auto it = configured.find(id); it != configured.end()) {
    for (auto& f : p.Manifest.UserConfig) f.Configured = it->second.contains(f.Key);
  }
  p.EnabledBy = resolveEnabled(id, scopes, p.Manifest.DefaultEnabled.value_or(true));
  if (p.EnabledBy.Overridden && p.EnabledBy.User == false && p.EnabledBy.Effective) {
    p.Health.push_back(issue("disabled-but-loads", "info",
                             "你在用户级停用了它,但项目设置启用了它,所以仍会加载;想只在本机停用,改本机项目级", "",
                             "set-local", id));
  }
  return p;
}

// Marks the catalogue's entries for the plugin and takes the versions and
// default it offers.
void crossReference(InstalledPlugin& p, Marketplace& m, const std::vector<ScopeSettings>& scopes) {
  for (auto& e : m.Catalog) {
    if (e.Name != p.Name) continue;
    e.Installed = true;
    e.InstalledVersion = p.Version;
    bool latest = false;
    if (!e.Version.empty()) {
      if (e.SourceType == "relative" || (e.SourceType != "command" && p.Manifest.Version.empty())) {
        p.LatestVersion = e.Version;
        latest = true;
      }
    }
    if (!latest && !e.Version.empty() && e.Version != p.Version) p.CatalogVersion = e.Version;
    if (e.DefaultEnabled) p.EnabledBy = resolveEnabled(p.ID, scopes, *e.DefaultEnabled);
  }
}

void checkDependencies(std::vector<InstalledPlugin>& installed) {
  std::map<std::string, bool> effective;
  for (const auto& p : installed) effective[p.ID] = p.EnabledBy.Effective;
  for (auto& p : installed) {
    for (const auto& d : p.Manifest.Dependencies) {
      auto it = effective.find(d.ID);
      if (it == effective.end()) {
        p.Health.push_back(issue("dependency-missing", "error", "依赖的插件没有安装:" + d.ID, "", "install", d.ID));
      } else if (!it->second) {
        p.Health.push_back(issue("dependency-disabled", "warn", "依赖的插件已停用:" + d.ID, "", "enable", d.ID));
      }
    }
  }
}

std::vector<DeclaredPlugin> declaredOnly(const std::vector<ScopeSettings>& scopes, const installedRecords& records) {
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& s : scopes) {
    for (const auto& [id, on] : s.EnabledPlugins) {
      if (!on || id.find('@') == std::string::npos || isNonMarketplaceID(id) || records.Plugins.contains(id)) continue;
      ids[id].push_back(s.Scope);
    }
  }
  std::vector<DeclaredPlugin> out;
  for (auto& [id, scopeNames] : ids) out.push_back(DeclaredPlugin{id, std::move(scopeNames)});
  return out;
}

}  // namespace

DocLinks DefaultDocLinks() {
  const std::string base(kDocsBase);
  return DocLinks{
      base + "plugins",
      base + "plugins-reference#plugin-manifest-schema",
      base + "plugin-marketplaces",
      base + "plugins-reference#cli-commands-reference",
      base + "settings#plugin-settings",
      base + "discover-plugins",
      base + "plugins-reference#debugging-and-development-tools",
  };
}

std::vector<OfficialMarketplace> OfficialMarketplaces() {
  const std::string doc = std::string(kDocsBase) + "discover-plugins";
  return {
      {"claude-plugins-official", "anthropics/claude-plugins-official", "official", doc, false},
      {"claude-community", "anthropics/claude-plugins-community", "community", doc, false},
      {"claude-code-plugins", "anthropics/claude-code", "demo", doc, false},
      {"knowledge-work-plugins", "anthropics/knowledge-work-plugins", "topic", doc, false},
      {"", "anthropics/skills", "topic", doc, false},
  };
}

bool samePath(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && EqualFold(CleanPath(a), CleanPath(b));
}

size_t pickPrimary(const std::vector<InstallRecord>& records, std::string_view projectDir) {
  size_t best = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    if (rank(records[i], projectDir) < rank(records[best], projectDir)) best = i;
  }
  return best;
}

EnabledState resolveEnabled(std::string_view id, const std::vector<ScopeSettings>& scopes, bool defaultEnabled) {
  EnabledState st;
  st.Effective = defaultEnabled;
  st.DefaultEnabled = defaultEnabled;
  st.EffectiveSource = "default";
  for (const auto& s : scopes) {
    auto it = s.EnabledPlugins.find(std::string(id));
    if (it == s.EnabledPlugins.end()) continue;
    if (s.Scope == kScopeUser) {
      st.User = it->second;
    } else if (s.Scope == kScopeProject) {
      st.Project = it->second;
    } else if (s.Scope == kScopeLocal) {
      st.Local = it->second;
    } else {
      continue;
    }
    st.Effective = it->second;
    st.EffectiveSource = s.Scope;
  }
  st.Overridden = st.User.has_value() && st.EffectiveSource != "user" && st.EffectiveSource != "default" &&
                  st.Effective != *st.User;
  return st;
}

Result<Report> Inventory(const InventoryOptions& opts) {
  if (opts.Home.empty()) return Fail(Error("无法确定用户主目录"));
  const EnvLookup env = opts.Env ? opts.Env : EnvLookup([](std::string_view k) { return Getenv(k); });
  const deck::Clock& clock = opts.Clock ? *opts.Clock : SystemClock();

  Report r;
  r.ScannedAt = FormatRFC3339(clock.Now());
  r.PluginRoot = PluginRoot(opts.Home, env);
  r.PluginRootExists = isDir(r.PluginRoot);
  r.ProjectDir = opts.ProjectDir;
  r.Docs = DefaultDocLinks();

  const SettingsFiles files = NewSettingsFiles(opts.Home, opts.ProjectDir, opts.UserSettingsPath);
  r.Settings.push_back(readScopeSettings(kScopeUser, files.User));
  if (!opts.ProjectDir.empty()) {
    r.Settings.push_back(readScopeSettings(kScopeProject, files.Project));
    r.Settings.push_back(readScopeSettings(kScopeLocal, files.Local));
  }
  for (const auto& s : r.Settings) {
    if (!s.Error.empty()) r.Warnings.push_back(s.Scope + ":" + s.Error);
  }
  const auto configured = readConfiguredOptions(files.User);

  auto known = readKnownMarketplaces(r.PluginRoot);
  if (known.err) r.Warnings.push_back("市场记录读不出来:" + known.err->message());
  auto installed = readInstalledRecords(r.PluginRoot);
  if (installed.err) r.RecordsError = "安装记录读不出来:" + installed.err->message();

  r.Marketplaces = buildMarketplaces(known.marketplaces, r.Settings);
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < r.Marketplaces.size(); ++i) byName[r.Marketplaces[i].Name] = i;

  for (const auto& id : installed.records.IDs) {
    InstalledPlugin p = buildInstalled(id, installed.records.Plugins.at(id), r.PluginRoot, opts.ProjectDir, r.Settings,
                                       configured);
    if (auto it = byName.find(p.Marketplace); it != byName.end()) {
      Marketplace& m = r.Marketplaces[it->second];
      p.MarketplaceKnown = true;
      ++m.InstalledCount;
      crossReference(p, m, r.Settings);
    } else if (!p.Marketplace.empty()) {
      p.Health.push_back(issue("marketplace-missing", "warn", "它来自的市场已经不在本机的市场列表里,无法再更新", "",
                               "add-marketplace", p.Marketplace));
    }
    p.UpdateAvailable =
        !p.LatestVersion.empty() && !p.Version.empty() && p.Version != "unknown" && p.LatestVersion != p.Version;
    r.Installed.push_back(std::move(p));
  }
  checkDependencies(r.Installed);
  r.DeclaredOnly = declaredOnly(r.Settings, installed.records);

  r.Official = OfficialMarketplaces();
  for (auto& o : r.Official) {
    o.Added = std::any_of(r.Marketplaces.begin(), r.Marketplaces.end(), [&](const Marketplace& m) {
      return (!o.Name.empty() && m.Name == o.Name) || EqualFold(m.Source.Repo, o.Repo);
    });
  }

  r.Stats.Marketplaces = static_cast<int>(r.Marketplaces.size());
  r.Stats.Installed = static_cast<int>(r.Installed.size());
  for (const auto& p : r.Installed) {
    if (p.EnabledBy.Effective) ++r.Stats.Enabled;
    if (hasProblem(p.Health)) ++r.Stats.Problems;
    if (p.UpdateAvailable) ++r.Stats.Updatable;
  }
  for (const auto& m : r.Marketplaces) {
    if (hasProblem(m.Health)) ++r.Stats.Problems;
  }
  return r;
}

Result<Marketplace> Catalog(const InventoryOptions& opts, std::string_view name) {
  auto report = Inventory(opts);
  if (!report) return Fail(report.error());
  for (auto& m : report->Marketplaces) {
    if (m.Name == name) return std::move(m);
  }
  return Fail(Error("本机没有名为 " + std::string(name) + " 的市场"));
}

}  // namespace deck::plugins
