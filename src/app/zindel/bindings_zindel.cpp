#include <map>

#include "app/app.h"
#include "app/presence/register.h"
#include "app/services.h"
#include "app/zindel/register.h"
#include "base/files.h"
#include "proxy/proxy.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

std::string TsRecord<zindel::ZindelProduct>::Declaration() {
  return R"(export interface ZindelProduct {
  id: string
  name: string
  description: string
  kind: 'web' | 'desktop' | 'local' | 'service'
  launchUrl?: string
  downloadUrl?: string
  serviceUrl?: string
}
)";
}

std::string TsRecord<zindel::ZindelStatus>::Declaration() {
  return R"(export interface ZindelStatus {
  productId: string
  available: boolean
  latencyMs: number
  version?: string
  error?: string
}
)";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

toolmanifest::ManifestPtr currentManifest() {
  App* app = ActiveApp();
  if (app) {
    if (auto m = app->Manifest()) return m;
  }
  return toolmanifest::Builtin();
}

}  // namespace

std::vector<zindel::ZindelProduct> GetZindelProducts() { return zindel::Products(); }

std::vector<zindel::ZindelStatus> CheckZindelStatus() {
  const Context ctx = ActiveAppContext().WithTimeout(std::chrono::seconds(6));
  const auto products = zindel::Products();
  auto statuses = zindel::CheckStatus(ctx, products);
  std::map<std::string, std::string> online;
  for (const auto& node : buildConstellation(ctx).Products) {
    if (node.Status == "online") online[node.Product] = node.Version;
  }
  for (size_t i = 0; i < products.size(); ++i) {
    if (products[i].Kind != "local") continue;
    if (auto it = online.find(products[i].ID); it != online.end()) {
      statuses[i].Available = true;
      statuses[i].Version = it->second;
    }
  }
  return statuses;
}

Result<void> LaunchZindelProduct(const std::string& id) {
  for (const auto& p : zindel::Products()) {
    if (p.ID != id) continue;
    std::string token;
    App* app = ActiveApp();
    if (app && app->hasServices() && app->services().proxyMgr) token = app->services().proxyMgr->GetSettings().UserToken;
    auto ctx = app ? app->Context() : uiruntime::Context{};
    return zindel::Launch(p, token, [ctx](const std::string& url) { uiruntime::BrowserOpenURL(ctx, url); });
  }
  return Fail(Errorf("unknown Zindel product: %q", id));
}

bool IsFabrinDownloadable() {
  auto m = currentManifest();
  return zindel::FabrinAsset(m.get()).has_value();
}

Result<void> DownloadFabrin() {
  auto m = currentManifest();
  App* app = ActiveApp();
  auto ui = app ? app->Context() : uiruntime::Context{};
  std::string tmp = Getenv("TMPDIR").value_or("");
  if (tmp.empty()) tmp = "/tmp";
  return zindel::DownloadFabrin(ActiveAppContext(), m.get(), tmp, [ui](int percent) {
    uiruntime::EventsEmit(ui, "zindel:fabrin:progress", nlohmann::ordered_json{{"percent", percent}});
  });
}

Result<void> RegisterZindelBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetZindelProducts", [] { return Result<std::vector<zindel::ZindelProduct>>(GetZindelProducts()); }); !r) return r;
  if (auto r = table.Register("CheckZindelStatus", [] { return Result<std::vector<zindel::ZindelStatus>>(CheckZindelStatus()); }); !r) return r;
  if (auto r = table.Register("LaunchZindelProduct", [](const std::string& id) { return LaunchZindelProduct(id); }, {"id"}); !r) {
    return r;
  }
  if (auto r = table.Register("IsFabrinDownloadable", [] { return Result<bool>(IsFabrinDownloadable()); }); !r) return r;
  return table.Register("DownloadFabrin", [] { return DownloadFabrin(); });
}

}  // namespace deck::app
