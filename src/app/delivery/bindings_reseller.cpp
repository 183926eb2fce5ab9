// The reseller's hub setup: the deploy kinds, a connection test, recording
// or rendering a hub through its provider, the health check, and the stored
// reseller section. Long calls report on the activity bus.
#include <mutex>
#include <optional>

#include "app/app.h"
#include "app/delivery/register.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "hub/admin/admin.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

namespace deploy = hub::deploy;

// Used twice in TestHubConnection: for the client itself and for the context of its one request.
constexpr std::chrono::seconds kTestLimit{8};
// Caps the whole health check through its context, even when the environment gives hubVerifier a
// longer timeout.
constexpr std::chrono::seconds kVerifyLimit{120};

// The operation on the page's activity strip; none before the application runs.
class Activity {
 public:
  // With no active App op_ stays empty and the three methods below do nothing, so callers can
  // report without checking first.
  Activity(std::string_view id, std::string_view zh, std::string_view en) {
    if (App* app = ActiveApp()) op_.emplace(app->activityBus().Op(id, zh, en));
  }
  void Progress(std::string_view zh, std::string_view en, int percent, int total, int step) const {
    if (op_) op_->Progress(zh, en, percent, total, step);
  }
  void Done(std::string_view zh, std::string_view en) const {
    if (op_) op_->Done(zh, en);
  }
  // Only reports the failure on the activity strip. The plain Fail(...) in the return statements
  // below is the Result helper, so a failing path needs both calls.
  void Fail(std::string_view text) const {
    if (op_) op_->Error(text);
  }

 private:
  std::optional<activity::Op> op_;
};

}  // namespace

// The entries are filled by position: kind word, flag, then title and description, each in Chinese
// before English. A new entry has to keep that order, since swapped texts would still compile.
std::vector<ResellerKindEntry> ListResellerDeployKinds() {
  return {
      {"manual", true, "手动接入", "Manual", "我已自行部署 kavra-gantry，只需告诉 Deck 它在哪里。",
       "I've already deployed kavra-gantry somewhere — just record the URL."},
      {"sealos", true, "Sealos 引导部署", "Sealos (guided)",
       "生成可直接运行的 gantry 部署文件（k8s manifest）+ 分步指引；部署后回填 URL 并验证。",
       "Generate ready-to-run gantry deploy files (k8s manifest) + step-by-step guide; fill in the URL and verify "
       "after deploying."},
      {"aliyun", true, "阿里云 ECS 引导部署", "Aliyun ECS (guided)",
       "生成可直接运行的 gantry 部署文件（docker-compose）+ 分步指引；部署后回填 URL 并验证。",
       "Generate ready-to-run gantry deploy files (docker-compose) + step-by-step guide; fill in the URL and verify "
       "after deploying."},
  };
}

// Asks for the channel list with the admin token, so success shows both that the hub answers and
// that it accepts the token. Nothing is saved. Missing arguments are refused before an activity is
// opened.
Result<std::string> TestHubConnection(const std::string& hubURL, const std::string& adminToken) {
  if (hubURL.empty()) return Fail(Error("HubURL 必填"));
  if (adminToken.empty()) return Fail(Error("管理员 Token 必填"));
  Activity op("hub-test", "测试 Hub 连接", "Testing Hub connection");
  auto client = hub::admin::New(hubURL, adminToken, kTestLimit);
  if (!client) {
    op.Fail(client.error().message());
    return Fail(Errorf("Hub URL 校验失败：%w", client.error()));
  }
  hub::admin::ListOpts opts;
  // Only the total is used, so the smallest page is requested.
  opts.Page = 1;
  opts.PageSize = 1;
  auto page = (*client)->ListChannels(ActiveAppContext().WithTimeout(kTestLimit), &opts);
  if (!page) {
    // The pointer is null when the failure is not a HubError, hence the test before the status is
    // read. A 401 gets its own message because the token is then what needs changing; other
    // failures are reported as a connection problem.
    const auto* he = page.error().As<hub::admin::HubError>();
    if (he && he->HTTPStatus == 401) {
      op.Fail("token unauthorized or expired");
      return Fail(Errorf("Token 无权限或已过期：%w", page.error()));
    }
    op.Fail(page.error().message());
    return Fail(Errorf("无法连接到 Hub：%w", page.error()));
  }
  op.Done(Sprintf("当前 Hub 共 %d 个 channel", page->Total), Sprintf("%d channels on hub", page->Total));
  return Sprintf("连接成功 · 当前 Hub 共 %d 个 channel", page->Total);
}

// Replaces the four reseller fields and keeps the rest of the settings, the delivery lane
// included. Load and save share one lock, so a change by another holder cannot be lost between
// them.
Result<void> persistResellerConfig(const deploy::Result* r) {
  if (!r) return Fail(Error("nil deploy result"));
  std::lock_guard lock(appconfig::AppSettingsMu());
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(s.error());
  s->reseller.hubUrl = r->HubURL;
  s->reseller.adminToken = r->AdminToken;
  s->reseller.tenantSlug = r->TenantSlug;
  s->reseller.displayName = r->DisplayName;
  return appconfig::SaveAppSettings(&*s);
}

// The kind picks a provider, which returns a result with or without a hub URL. That URL decides
// the ending: with one, the connection is saved and the hook started; without one, the result is
// only handed back. Each early return first closes the activity.
Result<deploy::Result> ProvisionResellerHub(const std::string& kind, const std::string& displayName,
                                            const std::string& hubURL, const std::string& adminToken,
                                            const std::string& tenantSlug, const std::string& imageRef,
                                            const std::string& domain) {
  Activity op("provision-hub", "部署 Reseller Hub", "Provisioning Reseller Hub");
  auto parsed = deploy::ParseKind(kind);
  if (!parsed) {
    op.Fail(parsed.error().message());
    return Fail(parsed.error());
  }
  auto provider = deploy::New(*parsed);
  if (!provider) {
    op.Fail(provider.error().message());
    return Fail(provider.error());
  }
  // Recording the hub that is already stored changes nothing. Only a manual
  // record can be "current": a guided kind renders files and stores nothing.
  if (*parsed == deploy::KindManual) {
    auto s = appconfig::LoadAppSettings();
    // The stored URL and token must be non-empty, or blank arguments would match a blank section
    // and pass as the current hub. Both must then be equal to the arguments exactly. If the
    // settings cannot be loaded, the call goes on to the provider.
    if (s && !s->reseller.hubUrl.empty() && !s->reseller.adminToken.empty() && hubURL == s->reseller.hubUrl &&
        adminToken == s->reseller.adminToken) {
      op.Done("已是当前配置，跳过部署", "Already current — skipped redeploy");
      deploy::Result same;
      same.Kind = *parsed;
      // Filled from the stored section, so the caller sees what is really in force.
      same.HubURL = s->reseller.hubUrl;
      same.AdminToken = s->reseller.adminToken;
      same.TenantSlug = s->reseller.tenantSlug;
      same.DisplayName = s->reseller.displayName;
      same.Notes = "已是当前配置，跳过部署。";
      return same;
    }
  }
  op.Progress("调用 Provider 部署", "Calling provider", 30, 2, 1);
  // Must come before Provision, so the default prefix is set by the time a guided kind renders its
  // files. A manual record skips it and so creates no hub-deploy.json.
  if (*parsed != deploy::KindManual) {
    if (auto r = ensureHubDeployPrefix(); !r) {
      op.Fail(r.error().message());
      return Fail(r.error());
    }
  }
  deploy::Inputs in;
  in.Kind = *parsed;
  in.DisplayName = displayName;
  in.Manual = {hubURL, adminToken, tenantSlug};
  in.ImageRef = imageRef;
  in.Domain = domain;
  auto result = (*provider)->Provision(ActiveAppContext(), in);
  if (!result) {
    op.Fail(result.error().message());
    return Fail(result.error());
  }
  // Decided by the result and not by the kind. The second of the two progress steps is reported
  // only on this branch.
  if (!result->HubURL.empty()) {
    op.Progress("写入本地配置", "Persisting config", 80, 2, 2);
    if (auto r = persistResellerConfig(&*result); !r) {
      op.Fail(r.error().message());
      return Fail(Errorf("save reseller config: %w", r.error()));
    }
    // Started only after the save succeeded. The task gets its own copies, because result is
    // returned to the caller while the task may still be running.
    if (const SiteAfterHubSave& site = siteAfterResellerProvisionHook()) {
      if (App* app = ActiveApp()) {
        app->Go("site-after-reseller", [site, url = result->HubURL, slug = result->TenantSlug,
                                        name = result->DisplayName](std::stop_token) { site(url, slug, name); });
      }
    }
    op.Done("Hub 已就绪", "Hub provisioned");
  } else {
    op.Done("已生成部署文件，请按指引部署后验证", "Artifacts generated — deploy then verify");
  }
  return result;
}

// Two kinds of failure are kept apart. An error from the verifier fails the call; an unhealthy hub
// marks the activity as failed but still returns the result, so the caller can read its message.
Result<deploy::VerifyResult> VerifyResellerHub(const std::string& hubURL) {
  Activity op("hub-verify", "验证 Hub 部署", "Verifying Hub deployment");
  auto [result, err] = hubVerifier().Verify(ActiveAppContext().WithTimeout(kVerifyLimit), hubURL);
  if (err) {
    op.Fail(err->message());
    return Fail(*err);
  }
  if (result.Healthy) {
    op.Done(result.Message, result.Message);
  } else {
    op.Fail(result.Message);
  }
  return result;
}

Result<std::string> SaveHubDeployArtifact(const std::string& fileName, const std::string& content) {
  uiruntime::SaveDialogOptions opts;
  opts.title = "保存部署文件 / Save the deploy file";
  // A blank name becomes "docker-compose.yml"; " hub.yaml " is offered as "hub.yaml".
  opts.default_filename = std::string(TrimSpace(fileName)).empty() ? "docker-compose.yml" : std::string(TrimSpace(fileName));
  opts.filters = {{"YAML", "*.yml;*.yaml"}};
  App* app = ActiveApp();
  auto path = uiruntime::SaveFileDialog(app ? app->Context() : uiruntime::Context{}, opts);
  if (!path) return Fail(path.error());
  // An empty path means no file was chosen: nothing is written and the call succeeds with an empty
  // string, which the caller can tell from an error.
  if (path->empty()) return std::string();
  // The files carry the hub's admin token in clear: readable by the user alone.
  if (auto w = atomicfile::WriteFile(*path, content, 0600); !w) return Fail(w.error());
  return *path;
}

// Needs both the URL and the token; either one alone counts as no configuration. Settings that
// cannot be loaded give an error, not false.
Result<bool> HasResellerConfig() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return Fail(Errorf("load app settings: %w", s.error()));
  return !s->reseller.hubUrl.empty() && !s->reseller.adminToken.empty();
}

Result<void> RegisterResellerBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ListResellerDeployKinds", [] { return ListResellerDeployKinds(); }); !r) return r;
  if (auto r = table.Register("TestHubConnection", [](const std::string& url, const std::string& token) {
        return TestHubConnection(url, token);
      });
      !r) {
    return r;
  }
  // Seven strings in a row are forwarded by position, so two swapped here would still compile. The
  // order must match ProvisionResellerHub.
  if (auto r = table.Register("ProvisionResellerHub",
                              [](const std::string& kind, const std::string& name, const std::string& url,
                                 const std::string& token, const std::string& slug, const std::string& image,
                                 const std::string& domain) {
                                return ProvisionResellerHub(kind, name, url, token, slug, image, domain);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("VerifyResellerHub", [](const std::string& url) { return VerifyResellerHub(url); });
      !r) {
    return r;
  }
  if (auto r = table.Register("HasResellerConfig", [] { return HasResellerConfig(); }); !r) return r;
  if (auto r = table.Register("SaveHubDeployArtifact", [](const std::string& name, const std::string& content) {
        return SaveHubDeployArtifact(name, content);
      });
      !r) {
    return r;
  }
  return table.Register("ClearResellerConfig", [] { return ClearResellerConfig(); });
}

}  // namespace deck::app
