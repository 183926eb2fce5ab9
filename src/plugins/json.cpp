#include "plugins/json.h"

namespace deck::plugins {

namespace {

void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putFlag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

template <class T>
void putList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

template <class T>
void putOptional(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

Json nullable(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// A list that is written empty rather than left out.
template <class T>
Json list(const std::vector<T>& v) {
  Json out = Json::array();
  for (const auto& item : v) out.push_back(item);
  return out;
}

}  // namespace

void to_json(Json& j, const MarketplaceSource& s) {
  j = Json::object();
  j["type"] = s.Type;
  putText(j, "repo", s.Repo);
  putText(j, "url", s.URL);
  putText(j, "path", s.Path);
  putText(j, "ref", s.Ref);
  j["display"] = s.Display;
}

void to_json(Json& j, const InstallRecord& r) {
  j = Json::object();
  j["scope"] = r.Scope;
  j["installPath"] = r.InstallPath;
  j["version"] = r.Version;
  putText(j, "installedAt", r.InstalledAt);
  putText(j, "lastUpdated", r.LastUpdated);
  putText(j, "projectPath", r.ProjectPath);
  putText(j, "gitCommitSha", r.GitCommitSha);
}

void to_json(Json& j, const HealthIssue& h) {
  j = Json::object();
  j["code"] = h.Code;
  j["severity"] = h.Severity;
  j["message"] = h.Message;
  putText(j, "detail", h.Detail);
  putText(j, "fix", h.Fix);
  putText(j, "target", h.Target);
}

static void to_json(Json& j, const Author& a) {
  j = Json::object();
  putText(j, "name", a.Name);
  putText(j, "email", a.Email);
  putText(j, "url", a.URL);
}

static void to_json(Json& j, const Dependency& d) {
  j = Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  putText(j, "marketplace", d.Marketplace);
  putText(j, "version", d.Version);
}

static void to_json(Json& j, const UserConfigField& f) {
  j = Json::object();
  j["key"] = f.Key;
  j["type"] = f.Type;
  j["title"] = f.Title;
  j["description"] = f.Description;
  putFlag(j, "required", f.Required);
  putFlag(j, "sensitive", f.Sensitive);
  putFlag(j, "multiple", f.Multiple);
  if (f.Default && !f.Default->is_null()) j["default"] = *f.Default;
  putList(j, "options", f.Options);
  putOptional(j, "min", f.Min);
  putOptional(j, "max", f.Max);
  putFlag(j, "configured", f.Configured);
}

static void to_json(Json& j, const HookEventCount& h) {
  j = Json{{"event", h.Event}, {"matchers", h.Matchers}, {"handlers", h.Handlers}};
}

void to_json(Json& j, const Manifest& m) {
  j = Json::object();
  j["found"] = m.Found;
  putText(j, "path", m.Path);
  j["name"] = m.Name;
  putText(j, "displayName", m.DisplayName);
  putText(j, "version", m.Version);
  putText(j, "description", m.Description);
  putOptional(j, "author", m.Author);
  putText(j, "homepage", m.Homepage);
  putText(j, "repository", m.Repository);
  putText(j, "license", m.License);
  putList(j, "keywords", m.Keywords);
  putOptional(j, "defaultEnabled", m.DefaultEnabled);
  putList(j, "dependencies", m.Dependencies);
  putList(j, "userConfig", m.UserConfig);
  putText(j, "raw", m.Raw);
  putText(j, "error", m.Error);
}

void to_json(Json& j, const Components& c) {
  j = Json::object();
  j["skills"] = c.Skills;
  putList(j, "skillNames", c.SkillNames);
  j["commands"] = c.Commands;
  j["agents"] = c.Agents;
  putList(j, "hooks", c.Hooks);
  j["hookHandlers"] = c.HookHandlers;
  putList(j, "mcpServers", c.MCPServers);
  putList(j, "lspServers", c.LSPServers);
  j["outputStyles"] = c.OutputStyles;
  putList(j, "bin", c.Bin);
  putFlag(j, "hasSettings", c.HasSettings);
}

void to_json(Json& j, const CatalogEntry& e) {
  j = Json::object();
  j["name"] = e.Name;
  j["id"] = e.ID;
  putText(j, "displayName", e.DisplayName);
  putText(j, "description", e.Description);
  putText(j, "version", e.Version);
  putText(j, "category", e.Category);
  putList(j, "tags", e.Tags);
  putList(j, "keywords", e.Keywords);
  putText(j, "author", e.Author);
  putText(j, "homepage", e.Homepage);
  j["sourceType"] = e.SourceType;
  j["source"] = e.Source;
  putOptional(j, "defaultEnabled", e.DefaultEnabled);
  j["installed"] = e.Installed;
  putText(j, "installedVersion", e.InstalledVersion);
}

void to_json(Json& j, const Marketplace& m) {
  j = Json::object();
  j["name"] = m.Name;
  j["source"] = m.Source;
  putText(j, "installLocation", m.InstallLocation);
  putText(j, "lastUpdated", m.LastUpdated);
  putOptional(j, "autoUpdate", m.AutoUpdate);
  j["autoUpdateEffective"] = m.AutoUpdateEffective;
  j["onDisk"] = m.OnDisk;
  j["inline"] = m.Inline;
  putList(j, "declaredIn", m.DeclaredIn);
  j["official"] = m.Official;
  putText(j, "description", m.Description);
  putText(j, "owner", m.Owner);
  j["pluginCount"] = m.PluginCount;
  j["installedCount"] = m.InstalledCount;
  j["catalog"] = list(m.Catalog);
  putText(j, "catalogPath", m.CatalogPath);
  putText(j, "catalogError", m.CatalogError);
  putText(j, "catalogErrorCode", m.CatalogErrorCode);
  putText(j, "catalogErrorDetail", m.CatalogErrorDetail);
  putList(j, "health", m.Health);
}

static void to_json(Json& j, const DeclaredMarketplace& d) {
  j = Json::object();
  j["name"] = d.Name;
  j["source"] = d.Source;
  putOptional(j, "autoUpdate", d.AutoUpdate);
}

void to_json(Json& j, const ScopeSettings& s) {
  j = Json::object();
  j["scope"] = s.Scope;
  j["path"] = s.Path;
  j["exists"] = s.Exists;
  putText(j, "error", s.Error);
  Json flags = Json::object();
  for (const auto& [id, on] : s.EnabledPlugins) flags[id] = on;
  j["enabledPlugins"] = std::move(flags);
  j["extraKnownMarketplaces"] = list(s.ExtraKnownMarketplaces);
}

void to_json(Json& j, const SettingsChange& c) {
  j = Json::object();
  j["scope"] = c.Scope;
  j["path"] = c.Path;
  j["key"] = c.Key;
  j["pluginId"] = c.PluginID;
  j["before"] = nullable(c.Before);
  j["after"] = c.After;
  j["created"] = c.Created;
}

void to_json(Json& j, const EnabledState& e) {
  j = Json::object();
  j["user"] = nullable(e.User);
  j["project"] = nullable(e.Project);
  j["local"] = nullable(e.Local);
  j["effective"] = e.Effective;
  j["effectiveSource"] = e.EffectiveSource;
  j["defaultEnabled"] = e.DefaultEnabled;
  j["overridden"] = e.Overridden;
}

void to_json(Json& j, const InstalledPlugin& p) {
  j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["marketplace"] = p.Marketplace;
  j["version"] = p.Version;
  j["scope"] = p.Scope;
  j["installPath"] = p.InstallPath;
  putText(j, "projectPath", p.ProjectPath);
  putText(j, "installedAt", p.InstalledAt);
  putText(j, "lastUpdated", p.LastUpdated);
  putFlag(j, "otherProject", p.OtherProject);
  j["installs"] = list(p.Installs);
  j["manifest"] = p.Manifest;
  j["components"] = p.Components;
  j["enabledBy"] = p.EnabledBy;
  j["health"] = list(p.Health);
  j["dataDir"] = p.DataDir;
  j["dataDirExists"] = p.DataDirExists;
  j["marketplaceKnown"] = p.MarketplaceKnown;
  putText(j, "latestVersion", p.LatestVersion);
  putText(j, "catalogVersion", p.CatalogVersion);
  j["updateAvailable"] = p.UpdateAvailable;
}

static void to_json(Json& j, const DeclaredPlugin& d) { j = Json{{"id", d.ID}, {"scopes", list(d.Scopes)}}; }

static void to_json(Json& j, const OfficialMarketplace& o) {
  j = Json{{"name", o.Name}, {"repo", o.Repo}, {"kind", o.Kind}, {"docUrl", o.DocURL}, {"added", o.Added}};
}

static void to_json(Json& j, const Stats& s) {
  j = Json{{"marketplaces", s.Marketplaces},
           {"installed", s.Installed},
           {"enabled", s.Enabled},
           {"problems", s.Problems},
           {"updatable", s.Updatable}};
}

static void to_json(Json& j, const DocLinks& d) {
  j = Json{{"loading", d.Loading},   {"manifest", d.Manifest}, {"marketplace", d.Marketplace},
           {"cli", d.CLI},           {"settings", d.Settings}, {"official", d.Official},
           {"troubleshooting", d.Troubleshooting}};
}

void to_json(Json& j, const Report& r) {
  j = Json::object();
  j["scannedAt"] = r.ScannedAt;
  j["pluginRoot"] = r.PluginRoot;
  j["pluginRootExists"] = r.PluginRootExists;
  putText(j, "projectDir", r.ProjectDir);
  j["marketplaces"] = list(r.Marketplaces);
  j["installed"] = list(r.Installed);
  j["declaredOnly"] = list(r.DeclaredOnly);
  j["settings"] = list(r.Settings);
  j["official"] = list(r.Official);
  j["stats"] = r.Stats;
  putList(j, "warnings", r.Warnings);
  putText(j, "recordsError", r.RecordsError);
  j["docs"] = r.Docs;
}

void to_json(Json& j, const CLIOutcome& o) {
  j = Json::object();
  putText(j, "command", o.Command);
  putText(j, "outcome", o.Outcome);
  putText(j, "message", o.Message);
  putText(j, "failureCode", o.FailureCode);
  putFlag(j, "alreadyInGoalState", o.AlreadyInGoalState);
}

void to_json(Json& j, const OpResult& r) {
  j = Json::object();
  j["success"] = r.Success;
  j["message"] = r.Message;
  j["code"] = r.Code;
  putText(j, "nextStep", r.NextStep);
  j["op"] = r.Op;
  putText(j, "method", r.Method);
  putText(j, "fallback", r.Fallback);
  putText(j, "command", r.Command);
  putText(j, "terminalCommand", r.TerminalCommand);
  putList(j, "args", r.Args);
  putText(j, "dir", r.Dir);
  putText(j, "stdout", r.Stdout);
  putText(j, "stderr", r.Stderr);
  j["exitCode"] = r.ExitCode;
  j["durationMs"] = r.DurationMs;
  putText(j, "backupId", r.BackupID);
  putOptional(j, "change", r.Change);
  putOptional(j, "outcome", r.Outcome);
  putText(j, "reason", r.Reason);
  if (!r.ReasonParams.empty()) j["reasonParams"] = r.ReasonParams;
}

}  // namespace deck::plugins
