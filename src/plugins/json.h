// The page's JSON of the plugin records: lower-camel keys in field order,
// empty optional fields left out, lists that are never absent written empty.
#pragma once

#include <nlohmann/json.hpp>

#include "plugins/catalog.h"
#include "plugins/driver.h"
#include "plugins/inventory.h"

namespace deck::plugins {

using Json = nlohmann::ordered_json;

void to_json(Json& j, const MarketplaceSource& s);
void to_json(Json& j, const InstallRecord& r);
void to_json(Json& j, const HealthIssue& h);
void to_json(Json& j, const Manifest& m);
void to_json(Json& j, const Components& c);
void to_json(Json& j, const CatalogEntry& e);
void to_json(Json& j, const Marketplace& m);
void to_json(Json& j, const ScopeSettings& s);
void to_json(Json& j, const SettingsChange& c);
void to_json(Json& j, const EnabledState& e);
void to_json(Json& j, const InstalledPlugin& p);
void to_json(Json& j, const Report& r);
void to_json(Json& j, const CLIOutcome& o);
void to_json(Json& j, const OpResult& r);

}  // namespace deck::plugins
