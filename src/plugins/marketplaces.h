// The inventory's marketplace list: the ones the agent has added and the ones
// settings declare, merged by name, with official marks, auto-update state,
// catalogues and findings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/catalog.h"
#include "plugins/health.h"
#include "plugins/records.h"
#include "plugins/scopes.h"

namespace deck::plugins {

struct Marketplace {
  std::string Name;
  MarketplaceSource Source;
  std::string InstallLocation;
  std::string LastUpdated;
  std::optional<bool> AutoUpdate;
  bool AutoUpdateEffective = false;
  bool OnDisk = false;
  bool Inline = false;
  std::vector<std::string> DeclaredIn;
  bool Official = false;
  std::string Description;
  std::string Owner;
  int PluginCount = 0;
  int InstalledCount = 0;
  std::vector<CatalogEntry> Catalog;
  std::string CatalogPath;
  std::string CatalogError;
  std::string CatalogErrorCode;
  std::string CatalogErrorDetail;
  std::vector<HealthIssue> Health;
};

// The names under which a marketplace can be the vendor's own.
const std::vector<std::string_view>& reservedMarketplaceNames();
bool isReservedMarketplaceName(std::string_view name);
bool isOfficialSource(const MarketplaceSource& src);

// Sorted by name; scopes in the order user, project, local.
std::vector<Marketplace> buildMarketplaces(const std::map<std::string, knownMarketplace>& known,
                                           const std::vector<ScopeSettings>& scopes);

}  // namespace deck::plugins
