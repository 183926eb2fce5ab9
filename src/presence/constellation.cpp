#include "presence/constellation.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

namespace deck::presence {

namespace {

using J = nlohmann::ordered_json;

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void appendOnce(std::vector<std::string>& list, const std::string& v) {
  if (!contains(list, v)) list.push_back(v);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The build's own system, as sibling programs spell it.
constexpr std::string_view kOS = "linux";

ProductNode selfReported(const Entry& e) {
  const Record& r = e.record;
  ProductNode n;
  n.Product = r.Product;
  n.Source = "self-reported";
  n.Status = e.Alive ? "online" : "offline";
  if (!e.Alive) n.Detail = "presence record stale";
  n.Version = r.Version;
  n.PID = r.PID;
  n.DeviceID = r.DeviceID;
  n.StartedAt = r.StartedAt;
  n.HeartbeatAt = r.HeartbeatAt;
  n.Endpoints = r.Endpoints;
  n.Provides = r.Provides;
  n.Requires = r.Requires;
  n.Resources = r.Resources;
  n.Deeplink = r.Deeplink;
  n.DataDir = r.DataDir;
  return n;
}

ProductNode probed(const Probe& p, std::string_view deviceID) {
  ProductNode n;
  n.Product = p.Product;
  n.Status = "online";
  n.Source = "probed";
  n.Version = p.Version;
  n.Endpoints = p.Endpoints;
  n.DataDir = p.DataDir;
  n.Detail = p.Detail;
  n.DeviceID = std::string(deviceID);
  return n;
}

void fillFromCatalog(std::map<std::string, ProductNode>& nodes) {
  for (const auto& c : productCatalog()) {
    auto [it, created] = nodes.try_emplace(c.ID);
    ProductNode& n = it->second;
    if (created) {
      n.Product = c.ID;
      n.Status = "offline";
      n.Source = "catalog";
    }
    n.Name = c.Name;
    n.Description = c.Description;
    if (n.Source != "self-reported") {
      n.Provides = c.Provides;
      n.Requires = c.Requires;
      if (!n.Endpoints.MCP) n.Endpoints.MCP = c.MCPEndpoint;
    }
    n.InstallURL = c.InstallURL;
    n.MCPPresetID = c.MCPPresetID;
    n.Info = c.ProductInfo;
  }
}

// Online providers of each capability, in product order, and every capability mentioned.
struct CapIndex {
  std::map<std::string, std::vector<std::string>, std::less<>> online;
  std::set<std::string, std::less<>> mentioned;

  const std::vector<std::string>& providers(std::string_view cap) const {
    static const std::vector<std::string> none;
    auto it = online.find(cap);
    return it == online.end() ? none : it->second;
  }
};

CapIndex indexCaps(const std::vector<ProductNode>& products) {
  CapIndex idx;
  for (const auto& n : products) {
    for (const auto& cap : n.Provides) {
      idx.mentioned.insert(cap);
      if (n.Status == "online") appendOnce(idx.online[cap], n.Product);
    }
    for (const auto& req : n.Requires) idx.mentioned.insert(req.Cap);
  }
  for (const auto& f : featureCatalog()) {
    idx.mentioned.insert(f.Required.begin(), f.Required.end());
    idx.mentioned.insert(f.Optional.begin(), f.Optional.end());
  }
  return idx;
}

const ProductNode* nodeOf(const std::vector<ProductNode>& products, std::string_view id) {
  for (const auto& n : products) {
    if (n.Product == id) return &n;
  }
  return nullptr;
}

bool mcpReady(const ProductNode* n, const MountTest& mounted) {
  return n && n->Endpoints.MCP && mounted && mounted(n->Endpoints.MCP->Cmd);
}

std::vector<Fix> fixesWith(std::string_view feature, std::string_view cap, const std::vector<ProductNode>& products,
                           const CapIndex& idx) {
  std::vector<Fix> fixes;
  const auto& online = idx.providers(cap);
  for (const auto& n : products) {
    if (!contains(n.Provides, cap)) continue;
    const bool isOnline = contains(online, n.Product);
    if (isOnline && mcpGated(feature, cap) && !n.MCPPresetID.empty()) {
      fixes.push_back({"configure-mcp", n.Product, n.MCPPresetID});
    } else if (isOnline) {
      continue;
    } else if (const CatalogProduct* c = catalogFor(n.Product); c && c->Launchable) {
      fixes.push_back({"launch", n.Product, n.Product});
    } else if (!n.InstallURL.empty()) {
      fixes.push_back({"install", n.Product, n.InstallURL});
    } else {
      fixes.push_back({"launch", n.Product, ""});
    }
  }
  return fixes;
}

FeatureStatus evalFeature(const FeatureDef& def, const std::vector<ProductNode>& products, const CapIndex& idx,
                          const MountTest& mounted) {
  FeatureStatus fs{.ID = def.ID, .State = "complete", .Name = def.Name, .Explain = def.Explain};
  std::set<std::string> serving;
  bool missingRequired = false, missingOptional = false;
  auto check = [&](const std::string& cap, bool optional) {
    CapStatus cs{.Cap = cap, .Optional = optional};
    for (const auto& id : idx.providers(cap)) {
      if (!mcpGated(def.ID, cap) || mcpReady(nodeOf(products, id), mounted)) cs.Providers.push_back(id);
    }
    cs.Satisfied = !cs.Providers.empty();
    if (cs.Satisfied) {
      serving.insert(cs.Providers.begin(), cs.Providers.end());
    } else {
      cs.Fixes = fixesWith(def.ID, cap, products, idx);
      (optional ? missingOptional : missingRequired) = true;
    }
    fs.Caps.push_back(std::move(cs));
  };
  for (const auto& cap : def.Required) check(cap, false);
  for (const auto& cap : def.Optional) check(cap, true);
  fs.State = missingRequired ? "unavailable" : missingOptional ? "degraded" : "complete";
  for (const auto& n : products) {
    if (serving.count(n.Product)) fs.Products.push_back(n.Product);
  }
  return fs;
}

}  // namespace

std::vector<Fix> fixesFor(std::string_view feature, std::string_view cap, const std::vector<ProductNode>& products) {
  return fixesWith(feature, cap, products, indexCaps(products));
}

Constellation Build(std::string_view dir, std::string_view deviceID, Time now, const PIDTest& test,
                    const std::vector<Probe>& probes, const MountTest& mounted) {
  if (now.IsZero()) now = Now();
  Constellation c;
  c.GeneratedAt = now;
  c.Devices.push_back({std::string(deviceID), hostName(), std::string(kOS), true});
  c.PresenceDir = std::string(dir);
  c.Categories = categoryCatalog();
  c.Tags = tagCatalog();
  c.Intents = intentCatalog();

  std::map<std::string, ProductNode> nodes;
  for (const auto& e : ReadAll(dir, now, test)) nodes[e.record.Product] = selfReported(e);
  for (const auto& p : probes) {
    if (!p.Found) continue;
    auto it = nodes.find(p.Product);
    if (it == nodes.end() || it->second.Status != "online") nodes[p.Product] = probed(p, deviceID);
  }
  fillFromCatalog(nodes);

  for (auto& [id, n] : nodes) c.Products.push_back(std::move(n));
  std::stable_sort(c.Products.begin(), c.Products.end(), [](const ProductNode& a, const ProductNode& b) {
    const int ra = productRank(a.Product), rb = productRank(b.Product);
    return ra != rb ? ra < rb : a.Product < b.Product;
  });

  const CapIndex idx = indexCaps(c.Products);
  for (const auto& cap : idx.mentioned) {
    Capability k{.ID = cap, .Providers = idx.providers(cap)};
    auto label = capabilityLabels().find(cap);
    k.Label = label == capabilityLabels().end() ? cap : label->second;
    if (auto info = capabilityInfo().find(cap); info != capabilityInfo().end()) {
      k.Name = info->second.first;
      k.Explain = info->second.second;
    }
    c.Capabilities.push_back(std::move(k));
  }
  for (const auto& f : featureCatalog()) c.Features.push_back(evalFeature(f, c.Products, idx, mounted));
  return c;
}

void to_json(J& j, const Text& t) { j = J{{"zh", t.Zh}, {"en", t.En}}; }

void to_json(J& j, const ProductInfo& p) {
  j = J::object();
  j["nameEn"] = p.NameEn;
  j["tagline"] = p.Tagline;
  j["category"] = p.Category;
  j["surface"] = p.Surface;
  if (!p.Stage.empty()) j["stage"] = p.Stage;
  j["tags"] = p.Tags;
  j["useCases"] = p.UseCases;
  j["whenToUse"] = p.WhenToUse;
  j["whenNotToUse"] = p.WhenNotToUse;
  j["prerequisites"] = p.Prerequisites;
  j["howToGet"] = p.HowToGet;
  j["connection"] = p.Connection;
  j["worksWithDeck"] = p.WorksWithDeck;
  if (!p.License.empty()) j["license"] = p.License;
  if (!p.Platforms.empty()) j["platforms"] = p.Platforms;
  if (!p.Homepage.empty()) j["homepage"] = p.Homepage;
}

void to_json(J& j, const ProductNode& n) {
  j = J::object();
  j["product"] = n.Product;
  j["name"] = n.Name;
  j["description"] = n.Description;
  j["status"] = n.Status;
  j["source"] = n.Source;
  if (!n.Version.empty()) j["version"] = n.Version;
  if (n.PID != 0) j["pid"] = n.PID;
  if (!n.DeviceID.empty()) j["deviceId"] = n.DeviceID;
  if (n.StartedAt) j["startedAt"] = FormatRFC3339Nano(*n.StartedAt);
  if (n.HeartbeatAt) j["heartbeatAt"] = FormatRFC3339Nano(*n.HeartbeatAt);
  j["endpoints"] = n.Endpoints;
  j["provides"] = n.Provides;
  j["requires"] = n.Requires;
  j["resources"] = n.Resources;
  if (!n.Deeplink.empty()) j["deeplink"] = n.Deeplink;
  if (!n.DataDir.empty()) j["dataDir"] = n.DataDir;
  if (!n.InstallURL.empty()) j["installUrl"] = n.InstallURL;
  if (!n.MCPPresetID.empty()) j["mcpPresetId"] = n.MCPPresetID;
  if (!n.Detail.empty()) j["detail"] = n.Detail;
  if (n.Info) j["info"] = *n.Info;
}

void to_json(J& j, const Fix& f) {
  j = J{{"kind", f.Kind}, {"product", f.Product}};
  if (!f.Target.empty()) j["target"] = f.Target;
}

void to_json(J& j, const CapStatus& c) {
  j = J{{"cap", c.Cap}, {"optional", c.Optional}, {"satisfied", c.Satisfied}, {"providers", c.Providers}};
  if (!c.Fixes.empty()) j["fixes"] = c.Fixes;
}

void to_json(J& j, const FeatureStatus& f) {
  j = J{{"id", f.ID}, {"state", f.State}, {"caps", f.Caps}, {"products", f.Products}, {"name", f.Name}, {"explain", f.Explain}};
}

void to_json(J& j, const Capability& c) {
  j = J{{"id", c.ID}, {"label", c.Label}, {"name", c.Name}, {"explain", c.Explain}, {"providers", c.Providers}};
}

void to_json(J& j, const Category& c) { j = J{{"id", c.ID}, {"label", c.Label}}; }

void to_json(J& j, const TagDef& t) { j = J{{"id", t.ID}, {"label", t.Label}, {"hint", t.Hint}}; }

void to_json(J& j, const Intent& i) {
  j = J{{"id", i.ID}, {"label", i.Label}, {"products", i.Products}};
  if (!i.Feature.empty()) j["feature"] = i.Feature;
  j["next"] = i.Next;
}

void to_json(J& j, const Device& d) { j = J{{"id", d.ID}, {"name", d.Name}, {"os", d.OS}, {"local", d.Local}}; }

void to_json(J& j, const Constellation& c) {
  j = J::object();
  j["generatedAt"] = FormatRFC3339Nano(c.GeneratedAt);
  j["devices"] = c.Devices;
  j["products"] = c.Products;
  j["capabilities"] = c.Capabilities;
  j["features"] = c.Features;
  j["presenceDir"] = c.PresenceDir;
  j["categories"] = c.Categories;
  j["tags"] = c.Tags;
  j["intents"] = c.Intents;
}

}  // namespace deck::presence
