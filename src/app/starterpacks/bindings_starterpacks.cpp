#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "app/app.h"
#include "app/configs/app_configapply.h"
#include "app/configs/original_config.h"
#include "app/services.h"
#include "app/skills/register.h"
#include "app/starterpacks/register.h"
#include "app/teampack/shared.h"
#include "appconfig/settings.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "starterpack/gitfetch.h"
#include "starterpack/record.h"
#include "toolconfig/toolconfig.h"

namespace deck::app {

namespace sp = starterpack;
using OJ = nlohmann::ordered_json;

namespace {

constexpr auto kPreviewDeadline = std::chrono::seconds(180);
constexpr std::string_view kPreviewOp = "starter-pack-preview";

struct starterState {
  std::shared_ptr<sp::Manager> mgr;
  std::mutex mu;
  std::shared_ptr<std::stop_source> cancel;  // the running preview's
  uint64_t gen = 0;
};

std::mutex statesMu;
std::map<App*, std::shared_ptr<starterState>> states;

std::shared_ptr<starterState> loadState(App* app) {
  std::lock_guard lock(statesMu);
  auto it = states.find(app);
  return it == states.end() ? nullptr : it->second;
}

Result<std::shared_ptr<starterState>> state() {
  App* app = ActiveApp();
  if (auto st = loadState(app)) return st;
  auto applier = starterApplier();
  if (!applier) return Fail(applier.error());
  auto cache = std::make_shared<installedCache>([app] { return starterInstalled(app); });
  sp::Env env;
  env.Installed = [cache](const std::string& id) { return cache->has(id); };
  env.Fetcher = starterFetcher(app);
  auto mgr = sp::NewManager(*applier, starterRecordsDir(), std::move(env));
  if (!mgr) return Fail(mgr.error());
  (*mgr)->BeforeApply = [app](const std::string& tool, const std::vector<std::string>& paths) {
    return starterBeforeApply(app, tool, paths);
  };
  auto fresh = std::make_shared<starterState>();
  fresh->mgr = *mgr;
  std::lock_guard lock(statesMu);
  return states.emplace(app, std::move(fresh)).first->second;
}

}  // namespace

std::function<Result<std::shared_ptr<const configapply::Applier>>()> starterApplier = [] { return SharedApplier(); };

std::function<std::string()> starterRecordsDir = [] { return sp::RecordsDir(datadir::AppDataBaseDir()); };

std::function<std::shared_ptr<const sp::SkillFetcher>(App*)> starterFetcher = [](App* app) {
  return std::make_shared<const starterGitFetcher>(app);
};

std::function<std::vector<std::string>(App*)> starterInstalled = [](App*) { return relayInstalledTools(); };

bool starterPacksAvailable() {
  auto s = appconfig::LoadAppSettings();
  if (!s) return true;
  return ToLower(TrimSpace(s->appMode)) != "enduser";
}

Error starterUnavailable() { return Error("场景包在这个版本里不可用 / starter packs are not available in this build"); }

Result<std::shared_ptr<sp::Manager>> starter() {
  auto st = state();
  if (!st) return Fail(st.error());
  return (*st)->mgr;
}

std::shared_ptr<sp::Manager> starterIfBuilt() {
  auto st = loadState(ActiveApp());
  return st ? st->mgr : nullptr;
}

Result<sp::FetchResult> starterGitFetcher::Fetch(const Context& ctx, const std::string& repo,
                                                 const std::vector<std::string>& subdirs) const {
  sp::GitFetcher f;
  f.Proxy = skillsUpstreamProxyURL();
  return f.Fetch(ctx, repo, subdirs);
}

Result<sp::FetchResult> starterGitFetcher::FetchAt(const Context& ctx, const std::string& repo,
                                                   const std::string& commit,
                                                   const std::vector<std::string>& subdirs) const {
  sp::GitFetcher f;
  f.Proxy = skillsUpstreamProxyURL();
  return f.FetchAt(ctx, repo, commit, subdirs);
}

bool StarterPacksAvailable() { return starterPacksAvailable(); }

bind::Json ListStarterPacks(const std::string& lang) {
  OJ out = OJ::array();
  if (!starterPacksAvailable()) return out;
  auto mgr = starter();
  if (!mgr) return out;
  for (const auto& card : (*mgr)->Catalog(lang)) out.push_back(card);
  return out;
}

Result<bind::Json> PreviewStarterPack(const std::string& pack_id, const std::string& tool, const std::string& lang) {
  if (!starterPacksAvailable()) return Fail(starterUnavailable());
  auto st = state();
  if (!st) return Fail(st.error());
  App* app = ActiveApp();
  auto stop = std::make_shared<std::stop_source>();
  // The program's end cancels the preview too.
  std::optional<std::stop_callback<std::function<void()>>> onExit;
  if (app) onExit.emplace(app->StopToken(), std::function<void()>([stop] { stop->request_stop(); }));
  const Context ctx = Context(stop->get_token()).WithTimeout(kPreviewDeadline);
  uint64_t mine = 0;
  {
    std::lock_guard lock((*st)->mu);
    // A newer preview cancels an older one still running.
    if ((*st)->cancel) (*st)->cancel->request_stop();
    mine = ++(*st)->gen;
    (*st)->cancel = stop;
  }
  Result<sp::PlanView> view = Fail(Error(""));
  if (app) {
    activity::Op op = app->activityBus().Op(kPreviewOp, "准备场景包（从官方来源获取技能）",
                                            "Preparing starter pack (fetching official skills)");
    view = (*st)->mgr->Preview(ctx, pack_id, sp::Options{tool, lang});
    if (!view) {
      op.Error(view.error().message());
    } else {
      op.Done("预览已就绪", "Preview ready");
    }
  } else {
    view = (*st)->mgr->Preview(ctx, pack_id, sp::Options{tool, lang});
  }
  stop->request_stop();
  {
    std::lock_guard lock((*st)->mu);
    if ((*st)->gen == mine) (*st)->cancel.reset();
  }
  if (!view) return Fail(view.error());
  return bind::Json(*view);
}

void CancelStarterPackPreview() {
  auto st = loadState(ActiveApp());
  if (!st) return;
  std::lock_guard lock(st->mu);
  if (st->cancel) st->cancel->request_stop();
}

void DiscardStarterPackPreview(const std::string& token) {
  if (auto mgr = starterIfBuilt()) mgr->Discard(token);
}

std::optional<Error> starterBeforeApply(App* app, const std::string& tool, const std::vector<std::string>&) {
  if (app == nullptr || !app->hasServices() || app->services().snapshotStr == nullptr) {
    return Error("快照服务不可用,为安全起见未改配置");
  }
  if (auto r = snapshotOriginalTaken(tool, gatewayBaseURL()); !r) return r.error();
  auto cfg = toolconfig::ReadConfig(tool);
  if (!cfg || !cfg->exists || cfg->content.empty()) return std::nullopt;
  if (auto r = app->services().snapshotStr->Take(tool, "pre-starter-pack", cfg->content); !r) return r.error();
  return std::nullopt;
}

namespace {

// The outcomes of a changing method when the gate is closed or the manager cannot start.
template <typename Outcome>
bind::Json closedOutcome(const std::string& lang) {
  Outcome o;
  o.Title = sp::T(lang, "场景包在这个版本里不可用", "Starter packs are not available in this build");
  return bind::Json(o);
}

template <typename Outcome>
bind::Json notStartedOutcome(const std::string& lang, const Error& err, bool with_reason) {
  Outcome o;
  o.Title = sp::T(lang, "场景包功能没能启动", "Starter packs could not start");
  if (with_reason) o.Reason = sp::T(lang, "重启 Deck 后再试一次。", "Restart Deck and try again.");
  o.RawError = err.message();
  return bind::Json(o);
}

}  // namespace

bind::Json ApplyStarterPack(const std::string& token, const std::string& lang) {
  if (!starterPacksAvailable()) return closedOutcome<sp::ApplyOutcome>(lang);
  auto mgr = starter();
  if (!mgr) return notStartedOutcome<sp::ApplyOutcome>(lang, mgr.error(), true);
  return bind::Json((*mgr)->Apply(token));
}

bind::Json ListStarterPackRecords(const std::string& lang) {
  OJ out = OJ::array();
  if (!starterPacksAvailable()) return out;
  auto mgr = starter();
  if (!mgr) return out;
  for (const auto& v : (*mgr)->Records(lang)) out.push_back(v);
  return out;
}

bind::Json RestoreStarterPack(const std::string& id, const std::string& lang, bool force) {
  if (!starterPacksAvailable()) return closedOutcome<sp::RestoreOutcome>(lang);
  auto mgr = starter();
  if (!mgr) return notStartedOutcome<sp::RestoreOutcome>(lang, mgr.error(), false);
  return bind::Json((*mgr)->Restore(id, lang, force));
}

void ResetStarterPacksForTest() {
  std::lock_guard lock(statesMu);
  states.clear();
}

Result<void> RegisterStarterPackBindings(bind::BindingTable& table) {
  if (auto r = table.Register("StarterPacksAvailable", [] { return StarterPacksAvailable(); }); !r) return r;
  if (auto r = table.Register("ListStarterPacks", [](std::string lang) { return ListStarterPacks(lang); }, {"lang"});
      !r)
    return r;
  if (auto r = table.Register(
          "PreviewStarterPack",
          [](std::string pack, std::string tool, std::string lang) { return PreviewStarterPack(pack, tool, lang); },
          {"packId", "tool", "lang"});
      !r)
    return r;
  if (auto r = table.Register("CancelStarterPackPreview", [] { CancelStarterPackPreview(); }); !r) return r;
  if (auto r = table.Register("DiscardStarterPackPreview", [](std::string token) { DiscardStarterPackPreview(token); },
                              {"token"});
      !r)
    return r;
  if (auto r = table.Register(
          "ApplyStarterPack", [](std::string token, std::string lang) { return ApplyStarterPack(token, lang); },
          {"token", "lang"});
      !r)
    return r;
  if (auto r = table.Register("ListStarterPackRecords", [](std::string lang) { return ListStarterPackRecords(lang); },
                              {"lang"});
      !r)
    return r;
  if (auto r = table.Register(
          "RestoreStarterPack",
          [](std::string id, std::string lang, bool force) { return RestoreStarterPack(id, lang, force); },
          {"id", "lang", "force"});
      !r)
    return r;
  return {};
}

}  // namespace deck::app
