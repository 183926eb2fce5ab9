#include "plugins/marketplaces.h"

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/strings.h"

namespace deck::plugins {

namespace {

// Official marketplaces the agent does not update on its own unless told to.
bool manualByDefault(std::string_view name) {
  return name == "knowledge-work-plugins" || name == "first-party-plugins";
}

std::string sourceHint(const MarketplaceSource& s) {
  std::string hint;
  if (s.Type == "git" || s.Type == "url") {
    hint = s.URL;
  } else if (s.Type == "file" || s.Type == "directory") {
    hint = s.Path;
  } else if (s.Type == "github") {
    hint = s.Repo;
  }
  if ((s.Type == "github" || s.Type == "git") && !s.Ref.empty() && !hint.empty()) hint += "#" + s.Ref;
  return hint;
}

void fillCatalog(Marketplace& m, const catalogInfo& info) {
  m.CatalogPath = info.path;
  m.Description = info.description;
  m.Owner = info.owner;
  m.Catalog = info.entries;
  m.PluginCount = static_cast<int>(info.entries.size());
}

}  // namespace

const std::vector<std::string_view>& reservedMarketplaceNames() {
  static const std::vector<std::string_view> names = {
      "claude-code-marketplace",   "claude-code-plugins",
      "claude-plugins-official",   "anthropic-marketplace",
      "anthropic-plugins",         "agent-skills",
      "anthropic-agent-skills",    "life-sciences",
      "knowledge-work-plugins",    "claude-for-legal",
      "claude-for-financial-services", "financial-services-plugins",
      "first-party-plugins",       "claude-tag-plugins",
      "claude-community",          "claude-plugins-community",
      "healthcare",                "anthropic-plugin-directory",
      "claude-plugin-directory",
  };
  return names;
}

bool isReservedMarketplaceName(std::string_view name) {
  const auto& names = reservedMarketplaceNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isOfficialSource(const MarketplaceSource& src) {
  if (src.Type == "github") return ToLowerASCII(src.Repo).starts_with("anthropics/");
  if (src.Type == "git") return ToLowerASCII(src.URL).find("github.com/anthropics/") != std::string::npos;
  return false;
}

std::vector<Marketplace> buildMarketplaces(const std::map<std::string, knownMarketplace>& known,
                                           const std::vector<ScopeSettings>& scopes) {
  struct declaration {
    DeclaredMarketplace decl;
    std::vector<std::string> scopes;
  };
  std::map<std::string, declaration> declared;
  for (const auto& s : scopes) {
    for (const auto& d : s.ExtraKnownMarketplaces) {
      auto& entry = declared[d.Name];
      entry.decl = d;  // the last scope's declaration wins
      if (std::find(entry.scopes.begin(), entry.scopes.end(), s.Scope) == entry.scopes.end()) {
        entry.scopes.push_back(s.Scope);
      }
    }
  }
  std::set<std::string> names;
  for (const auto& [name, k] : known) names.insert(name);
  for (const auto& [name, d] : declared) names.insert(name);

  std::vector<Marketplace> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    Marketplace m;
    m.Name = name;
    auto k = known.find(name);
    auto d = declared.find(name);
    const knownMarketplace* rec = k == known.end() ? nullptr : &k->second;
    const declaration* dec = d == declared.end() ? nullptr : &d->second;
    if (rec != nullptr) {
      m.OnDisk = true;
      m.Source = rec->Source;
      m.InstallLocation = rec->InstallLocation;
      m.LastUpdated = rec->LastUpdated;
    } else {
      m.Source = dec->decl.Source;
    }
    if (dec != nullptr) m.DeclaredIn = dec->scopes;
    if (dec != nullptr && dec->decl.AutoUpdate) {
      m.AutoUpdate = dec->decl.AutoUpdate;
    } else if (rec != nullptr && rec->AutoUpdate) {
      m.AutoUpdate = rec->AutoUpdate;
    }
    m.Official = isReservedMarketplaceName(name) && isOfficialSource(m.Source);
    m.AutoUpdateEffective = m.AutoUpdate ? *m.AutoUpdate : (m.Official && !manualByDefault(name));

    if (m.Source.Type == "settings") {
      MarketplaceSource src = m.Source;
      if (src.inlinePlugins.empty() && dec != nullptr && dec->decl.Source.Type == "settings") src = dec->decl.Source;
      fillCatalog(m, inlineCatalog(name, src));
      m.Inline = true;
    } else if (rec != nullptr) {
      std::string folder = m.InstallLocation;
      if (folder.empty() && (m.Source.Type == "directory" || m.Source.Type == "file")) folder = m.Source.Path;
      auto info = readCatalog(name, folder, m.Source);
      if (info) {
        fillCatalog(m, *info);
      } else {
        m.CatalogError = info.error().message();
        if (const auto* ce = info.error().As<catalogErr>()) {
          m.CatalogErrorCode = ce->code;
          m.CatalogErrorDetail = ce->detail;
        }
        const bool missing = folder.empty() || !Stat(folder);
        m.Health.push_back(HealthIssue{missing ? "catalog-missing" : "catalog-invalid", "error",
                                       "市场目录读不出来:" + m.CatalogError, folder, "update-marketplace", name});
      }
    } else {
      m.Health.push_back(HealthIssue{"not-fetched", "warn", "设置里声明了这个市场,但本机还没有下载", "",
                                     "add-marketplace", sourceHint(m.Source)});
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace deck::plugins
