// Pack publishing behind three guards: the reseller mode, complete hub
// settings, and a hub address end users can fetch a signed pack from.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/resellerpack/register.h"
#include "app/whitelabel/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "hub/admin/admin.h"
#include "teampack/source/source.h"

namespace deck::bind {

template <>
struct TsRecord<resellerpack::KeyInfo> {
  static constexpr std::string_view kName = "ResellerPackKeyInfo";
  static std::string Declaration() {
    return "export interface ResellerPackKeyInfo {\n  exists: boolean\n  pubKeyHex?: string\n  createdAt?: string\n}\n";
  }
};
template <>
struct TsRecord<resellerpack::BuildView> {
  static constexpr std::string_view kName = "ResellerPackBuildView";
  static std::string Declaration() {
    return "export interface ResellerPackBuildView {\n  name: string\n  version: string\n  files: number\n"
           "  bytes: number\n  resources: Record<string, number>\n  risks?: string[]\n  blocked?: string[]\n}\n";
  }
};
template <>
struct TsRecord<resellerpack::PublishResult> {
  static constexpr std::string_view kName = "ResellerPackPublishResult";
  static std::string Declaration() {
    return "export interface ResellerPackPublishResult {\n  version: string\n  sha256: string\n  size: number\n"
           "  updatedAt: number\n  packUrl: string\n}\n";
  }
};
template <>
struct TsRecord<resellerpack::RemoteMeta> {
  static constexpr std::string_view kName = "ResellerPackRemoteMeta";
  static std::string Declaration() {
    return "export interface ResellerPackRemoteMeta {\n  published: boolean\n  version?: string\n  sha256?: string\n"
           "  size?: number\n  updatedAt?: number\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr std::chrono::seconds kPublishTimeout{60};
constexpr std::chrono::seconds kRemoteTimeout{15};
// Well-formed, and nobody's key: with it only the address rules decide.
const std::string kPlaceholderKey(64, '0');

Result<appconfig::AppSettings> resellerPackAllowed() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(Errorf("读取应用设置失败,无法确认当前模式,已拒绝操作;请重启 Deck 后再试: %w", s.error()));
  if (s->appMode != appconfig::ModeReseller.String()) {
    return Fail(Error("资料包发布只在经销商模式下可用。请先在设置里切换到经销商模式并完成 Hub 配置"));
  }
  return s;
}

struct HubSettings {
  std::string url, slug;
};

Result<HubSettings> resellerPackHub(const appconfig::AppSettings& s) {
  HubSettings h{std::string(TrimSpace(s.reseller.hubUrl)), std::string(TrimSpace(s.reseller.tenantSlug))};
  if (h.url.empty() || h.slug.empty()) {
    return Fail(Error("经销商 Hub 配置不完整(缺 Hub 地址或租户标识),请先到经销商设置里补全"));
  }
  return h;
}

Context resellerPackCtx(std::chrono::milliseconds timeout) {
  App* app = ActiveApp();
  const Context base = app ? Context(app->StopToken()) : Context();
  return base.WithTimeout(timeout);
}

}  // namespace

std::function<std::string()> resellerPackDir = [] { return JoinPath(datadir::AppDataBaseDir(), "resellerpack"); };

Result<void> resellerPackDeliverable(const std::string& hub_url, const std::string& tenant_slug,
                                     const std::string& pub_key) {
  const std::string slug(TrimSpace(tenant_slug));
  if (slug.empty()) return Fail(Error("缺少租户标识(slug),终端无法定位资料包;请先到经销商设置里补全"));
  const std::string key(TrimSpace(pub_key));
  teampack::source::Source src;
  src.ID = "reseller";
  src.Kind = std::string(teampack::source::kKindHTTP);
  src.URL = teampackResellerPackURL(hub_url, slug);
  src.PubKey = key.empty() ? kPlaceholderKey : key;
  if (auto e = src.Validate()) {
    return Fail(Errorf("资料包下发要求 Hub 地址为 https://(本机回环地址除外),终端才能登记并验签拉取;"
                       "请在经销商设置里把 Hub 地址改为 https 域名后再继续: %w",
                       *e));
  }
  return {};
}

Result<PackKeyResolution> resolveWhiteLabelPackPubKey(const std::string& hub_url, const std::string& tenant_slug,
                                                      const std::string& given_key) {
  PackKeyResolution out;
  const std::string given(TrimSpace(given_key));
  if (!given.empty()) {
    if (auto ok = resellerPackDeliverable(hub_url, tenant_slug, given); !ok) return Fail(ok.error());
    out.key = given;
    return out;
  }
  auto s = appconfig::LoadAppSettings();
  if (!s || s->appMode != appconfig::ModeReseller.String()) return out;
  auto key = resellerpack::LoadKey(resellerPackDir());
  if (!key) {
    out.warnings.push_back("未附带资料包公钥:读取本机资料包签名密钥失败(" + key.error().message() +
                           "),终端将收不到资料包。修复后请重新导出安装包");
    return out;
  }
  if (!key->Exists) {
    out.warnings.push_back(
        "未附带资料包公钥:本机还没有资料包签名密钥,终端不会收到经销商资料包。如需下发,请先在资料包页生成密钥后重新导出安装包");
    return out;
  }
  if (auto ok = resellerPackDeliverable(hub_url, tenant_slug, key->PubKeyHex); !ok) {
    out.warnings.push_back("未附带资料包公钥:" + ok.error().message());
    return out;
  }
  out.key = key->PubKeyHex;
  return out;
}

Result<resellerpack::KeyInfo> ResellerPackKeyInfo() {
  if (auto s = resellerPackAllowed(); !s) return Fail(s.error());
  return resellerpack::LoadKey(resellerPackDir());
}

Result<resellerpack::KeyInfo> ResellerPackGenerateKey() {
  if (auto s = resellerPackAllowed(); !s) return Fail(s.error());
  // Never an overwrite from here: installers already out carry the old key.
  return resellerpack::GenerateKey(resellerPackDir(), false);
}

Result<resellerpack::BuildView> ResellerPackPreview(const std::string& folder) {
  if (auto s = resellerPackAllowed(); !s) return Fail(s.error());
  auto out = resellerpack::Build(folder);
  if (!out) return Fail(out.error());
  return std::move(out->view);
}

Result<resellerpack::PublishResult> ResellerPackPublish(const std::string& folder, const std::string& version) {
  auto s = resellerPackAllowed();
  if (!s) return Fail(s.error());
  auto hub = resellerPackHub(*s);
  if (!hub) return Fail(hub.error());
  const std::string token(TrimSpace(s->reseller.adminToken));
  if (token.empty()) return Fail(Error("还没有配置 Hub 管理员令牌,请先到经销商设置里填写后再发布"));
  if (auto ok = resellerPackDeliverable(hub->url, hub->slug, ""); !ok) return Fail(ok.error());
  auto built = resellerpack::Build(folder);
  if (!built) return Fail(built.error());
  if (!built->built) {
    const auto& blocked = built->view.Blocked;
    return Fail(Errorf("资料包没有通过校验,未发布;请先在预览里修正阻断项。首条原因:%s",
                       blocked.empty() ? std::string() : blocked.front()));
  }
  auto client = hub::admin::New(hub->url, s->reseller.adminToken, kPublishTimeout);
  if (!client) return Fail(Errorf("Hub 地址无效,请检查经销商设置: %w", client.error()));
  const Context ctx = resellerPackCtx(kPublishTimeout);
  const std::shared_ptr<const hub::admin::Client> c = *client;
  const resellerpack::UploadFunc upload = [c](const Context& x, std::string_view slug, std::string_view v,
                                              std::string_view archive, std::string_view sig) {
    return c->PutDeckTeamPack(x, slug, v, archive, sig);
  };
  const std::string dir = resellerPackDir();
  const resellerpack::SignFunc sign = [dir](std::string_view archive) { return resellerpack::SignWithKey(dir, archive); };
  auto published = resellerpack::Publish(ctx, upload, sign, hub->slug, version, &*built->built);
  if (!published) {
    const auto* he = published.error().As<hub::admin::HubError>();
    if (he != nullptr && he->HTTPStatus == 401) {
      return Fail(Errorf("Hub 管理员令牌无效或已过期,请到经销商设置里更新令牌后重试: %w", published.error()));
    }
    return Fail(published.error());
  }
  published->PackURL = teampackResellerPackURL(hub->url, hub->slug);
  return published;
}

Result<resellerpack::RemoteMeta> ResellerPackRemote() {
  auto s = resellerPackAllowed();
  if (!s) return Fail(s.error());
  auto hub = resellerPackHub(*s);
  if (!hub) return Fail(hub.error());
  // The published pack's metadata is public: no administrator token.
  auto client = hub::admin::New(hub->url, "", kRemoteTimeout);
  if (!client) return Fail(Errorf("Hub 地址无效,请检查经销商设置: %w", client.error()));
  auto found = (*client)->GetDeckTeamPackMeta(resellerPackCtx(kRemoteTimeout), hub->slug);
  if (!found) return Fail(Errorf("查询 Hub 上的资料包失败,请检查网络(必要时启用上游代理)后重试: %w", found.error()));
  if (!found->Found) return resellerpack::RemoteMeta{};
  const auto& m = found->Meta;
  return resellerpack::RemoteMeta{true, m.Version, m.SHA256, m.Size, m.UpdatedAt};
}

Result<void> RegisterResellerPackBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ResellerPackKeyInfo", [] { return ResellerPackKeyInfo(); }); !r) return r;
  if (auto r = table.Register("ResellerPackGenerateKey", [] { return ResellerPackGenerateKey(); }); !r) return r;
  if (auto r = table.Register(
          "ResellerPackPreview", [](std::string folder) { return ResellerPackPreview(folder); }, {"folder"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ResellerPackPublish",
          [](std::string folder, std::string version) { return ResellerPackPublish(folder, version); },
          {"folder", "version"});
      !r) {
    return r;
  }
  return table.Register("ResellerPackRemote", [] { return ResellerPackRemote(); });
}

}  // namespace deck::app
