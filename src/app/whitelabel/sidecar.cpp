// The white-label sidecar at start-up and the end-user lock, with the
// registration of the reseller's pack source the sidecar carries.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/teampack/shared.h"
#include "app/whitelabel/register.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "teampack/source/store.h"

namespace deck::app {

namespace {

constexpr std::string_view kIssueFile = "reseller-source-issue.txt";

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

}  // namespace

std::string teampackResellerPackURL(std::string_view hub_url, std::string_view slug) {
  return std::string(TrimRight(TrimSpace(hub_url), "/")) + "/api/v2/" + escapePathSegment(TrimSpace(slug)) +
         "/deck/teampack";
}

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

Result<void> teampackRegisterResellerSource(const std::string& hub_url, const std::string& tenant_slug,
                                            const std::string& pack_pub_key) {
  if (TrimSpace(pack_pub_key).empty()) return {};
  if (TrimSpace(tenant_slug).empty()) {
    return Fail(Error("白标配置里缺少租户标识(slug),无法登记经销商资料包来源;请联系经销商重新导出安装包"));
  }
  if (TrimSpace(hub_url).empty()) {
    return Fail(Error("白标配置里缺少 Hub 地址,无法登记经销商资料包来源;请联系经销商重新导出安装包"));
  }
  teampack::source::Store store(JoinPath(teampackDir(), "sources.json"), [] { return teampackLocked(); },
                                [] { return Now(); });
  teampack::source::Source src;
  src.ID = "reseller";
  src.Kind = std::string(teampack::source::kKindHTTP);
  src.Label = "经销商资料包";
  src.URL = teampackResellerPackURL(hub_url, tenant_slug);
  src.PubKey = std::string(TrimSpace(pack_pub_key));
  if (auto r = store.AddSystem(std::move(src)); !r) return Fail(Errorf("登记经销商资料包来源失败: %w", r.error()));
  return {};
}

void teampackNoteResellerSourceResult(const std::optional<Error>& err) {
  const std::string issue = JoinPath(teampackDir(), kIssueFile);
  if (!err) {
    (void)::unlink(issue.c_str());
    return;
  }
  std::fprintf(stderr, "warning: reseller team pack source not registered: %s\n", err->message().c_str());
  std::fflush(stderr);
  if (MkdirAll(teampackDir(), 0755)) (void)atomicfile::WriteFile(issue, err->message(), 0600);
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
