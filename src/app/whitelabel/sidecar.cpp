// The white-label sidecar at start-up and the end-user lock, with the
// reseller pack-source glue the sidecar needs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/whitelabel/register.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "datadir/datadir.h"

namespace deck::app {

namespace {

constexpr std::string_view kIssueFile = "reseller-source-issue.txt";

std::string teampackDir() { return JoinPath(datadir::AppDataBaseDir(), "teampack"); }

// Unreserved characters stay, everything else is percent-encoded.
std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string resellerPackURL(std::string_view hub_url, std::string_view slug) {
  return std::string(TrimRight(TrimSpace(hub_url), "/")) + "/api/v2/" + escapePathSegment(TrimSpace(slug)) +
         "/deck/teampack";
}

bool loopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// End users fetch the pack over https; plain http only on this machine.
Result<void> deliverableSource(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return Fail(u.error());
  const std::string scheme = ToLowerASCII(u->scheme);
  if (u->Hostname().empty()) return Fail(Errorf("pack source %q has no host", url));
  if (scheme == "https") return {};
  if (scheme == "http" && loopbackHost(u->Hostname())) return {};
  return Fail(Errorf("pack source %q is not https", url));
}

const Error& errNoTeamPacks() {
  static const Error e("this build carries no team-pack service to register the source with");
  return e;
}

}  // namespace

WhiteLabelHooks& WhiteLabelHooksForProcess() {
  static WhiteLabelHooks hooks;
  return hooks;
}

Result<std::string> whitelabelHMACKey() { return DigestBytes(Sha256(DECK_WHITELABEL_KEY_TEXT)); }

Result<void> wlLockedErr() {
  auto s = appconfig::LoadAppSettings();
  if (s && s->appMode == appconfig::ModeEndUser.String()) {
    return Fail(Error("当前为白标终端用户模式,不能打包白标安装包;如需打包请使用经销商版 Deck"));
  }
  return {};
}

void whitelabelFatalBanner(const std::string& reason) {
  const std::string rule(60, '=');
  std::fprintf(stderr,
               "%s\n"
               "FATAL: white-label sidecar present but UNVERIFIABLE — refusing to start.\n"
               "This build is a locked EndUser client. It will not fall back to\n"
               "Personal mode. The distribution may be tampered or corrupted.\n"
               "Reason: %s\n"
               "Re-install from an intact white-label package, or contact your\n"
               "distributor for a freshly signed build.\n"
               "%s\n",
               rule.c_str(), reason.c_str(), rule.c_str());
  // Other start-up threads are already running: end without running static
  // destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

Result<PackKeyResolution> resolveWhiteLabelPackPubKey(const std::string& hub_url, const std::string& tenant_slug,
                                                      const std::string& given_key) {
  PackKeyResolution out;
  const std::string key(TrimSpace(given_key));
  if (!key.empty()) {
    if (TrimSpace(tenant_slug).empty()) {
      return Fail(Error("缺少租户标识(slug),终端无法定位资料包;请先到经销商设置里补全"));
    }
    if (auto ok = deliverableSource(resellerPackURL(hub_url, tenant_slug)); !ok) {
      return Fail(Errorf("资料包下发要求 Hub 地址为 https://(本机回环地址除外),终端才能登记并验签拉取;"
                         "请在经销商设置里把 Hub 地址改为 https 域名后再继续: %w",
                         ok.error()));
    }
    out.key = key;
    return out;
  }
  auto s = appconfig::LoadAppSettings();
  if (!s || s->appMode != appconfig::ModeReseller.String()) return out;
  // No local pack signing key exists without the team-pack service.
  out.warnings.push_back(
      "未附带资料包公钥:本机还没有资料包签名密钥,终端不会收到经销商资料包。如需下发,请先在资料包页生成密钥后重新导出安装包");
  return out;
}

Result<void> teampackRegisterResellerSource(const std::string& hub_url, const std::string& tenant_slug,
                                            const std::string& pack_pub_key) {
  if (TrimSpace(pack_pub_key).empty()) return {};
  if (TrimSpace(tenant_slug).empty()) {
    return Fail(Error("白标配置里缺少租户标识(slug),无法登记经销商资料包来源;请联系经销商重新导出安装包"));
  }
  if (TrimSpace(hub_url).empty()) {
    return Fail(Error("白标配置里缺少 Hub 地址,无法登记经销商资料包来源;请联系经销商重新导出安装包"));
  }
  // A key the package carries is never dropped silently.
  return Fail(Errorf("登记经销商资料包来源失败: %w", errNoTeamPacks()));
}

void teampackNoteResellerSourceResult(const std::optional<Error>& err) {
  const std::string issue = JoinPath(teampackDir(), kIssueFile);
  if (!err) {
    (void)::unlink(issue.c_str());
    return;
  }
  std::fprintf(stderr, "warning: reseller team pack source not registered: %s\n", err->message().c_str());
  std::fflush(stderr);
  (void)atomicfile::WriteFile(issue, err->message(), 0600);
  if (App* app = ActiveApp()) {
    app->activityBus().Op("teampack-reseller-source", "登记经销商资料包来源", "Register reseller team pack source")
        .Error(err->message());
  }
}

void applyWhiteLabelSidecar() {
  const WhiteLabelHooks& hooks = WhiteLabelHooksForProcess();
  const auto fatal = [&](const std::string& reason) {
    if (hooks.fatal) {
      hooks.fatal(reason);
    } else {
      whitelabelFatalBanner(reason);
    }
  };
  const std::string path = hooks.findSidecar ? hooks.findSidecar() : whitelabel::FindSidecarPath();
  if (path.empty()) return;
  auto st = Stat(path);
  if (!st) {
    if (st.error().Is(ErrNotExist())) return;
    return fatal(Sprintf("sidecar present but unreadable: %v", st.error()));
  }
  auto key = hooks.hmacKey ? hooks.hmacKey() : whitelabelHMACKey();
  if (!key) return fatal(Sprintf("HMAC key unavailable: %v", key.error()));
  if (key->empty()) return fatal("HMAC key unavailable");
  auto profile = whitelabel::Loader(*key).Load(path);
  if (!profile) {
    if (profile.error().Is(whitelabel::ErrSidecarNotPresent())) return;
    return fatal(Sprintf("sidecar verification failed: %v", profile.error()));
  }
  const whitelabel::Profile& p = *profile;
  auto reg = teampackRegisterResellerSource(p.hub_url, p.tenant_slug, p.pack_pub_key);
  teampackNoteResellerSourceResult(reg ? std::nullopt : std::optional<Error>(reg.error()));

  std::lock_guard lock(appconfig::AppSettingsMu());
  auto s = appconfig::LoadAppSettings();
  if (!s) return fatal(Sprintf("verified sidecar but cannot load settings to apply lock: %v", s.error()));
  // Everything the sidecar decides must already hold; a re-signed sidecar
  // with another tenant or brand rewrites the settings.
  const bool applied = s->appMode == appconfig::ModeEndUser.String() && s->lockedHubUrl == p.hub_url &&
                       s->reseller.tenantSlug == p.tenant_slug && s->brandName == p.brand_name &&
                       s->brandLogoBase64 == p.logo_base64 && s->brandPrimaryColor == p.primary_color &&
                       s->brandSupportContact == p.support_contact;
  if (applied) return;
  s->appMode = appconfig::ModeEndUser.String();
  s->lockedHubUrl = p.hub_url;
  s->reseller.hubUrl = p.hub_url;
  s->reseller.tenantSlug = p.tenant_slug;
  s->brandName = p.brand_name;
  s->brandLogoBase64 = p.logo_base64;
  s->brandPrimaryColor = p.primary_color;
  s->brandSupportContact = p.support_contact;
  if (auto r = appconfig::SaveAppSettings(&*s); !r) {
    return fatal(Sprintf("verified sidecar but cannot persist EndUser lock: %v", r.error()));
  }
}

}  // namespace deck::app
