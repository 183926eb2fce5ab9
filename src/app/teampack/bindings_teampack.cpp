#include <sys/stat.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/configs/original_config.h"
#include "app/services.h"
#include "app/skills/register.h"
#include "app/teampack/register.h"
#include "base/files.h"
#include "base/strings.h"
#include "toolconfig/toolconfig.h"
#include "toolreg/catalog.h"

namespace deck::app {

namespace deliver = teampack::deliver;
using OJ = nlohmann::ordered_json;

namespace {

constexpr auto kListDeadline = std::chrono::seconds(60);
constexpr auto kPreviewDeadline = std::chrono::seconds(180);

struct teampackState {
  std::shared_ptr<deliver::Manager> mgr;
};

// One state per App, for the life of the process; the first stored wins.
std::mutex statesMu;
std::map<App*, std::shared_ptr<teampackState>> states;

std::shared_ptr<teampackState> loadState(App* app) {
  std::lock_guard lock(statesMu);
  auto it = states.find(app);
  return it == states.end() ? nullptr : it->second;
}

std::shared_ptr<teampackState> loadOrStoreState(App* app, std::shared_ptr<teampackState> fresh) {
  std::lock_guard lock(statesMu);
  return states.emplace(app, std::move(fresh)).first->second;
}

template <class T>
Result<bind::Json> asJson(Result<T> r) {
  if (!r) return Fail(r.error());
  return bind::Json(*r);
}

template <class T>
bind::Json listJson(const std::vector<T>& list) {
  OJ out = OJ::array();
  for (const auto& v : list) out.push_back(v);
  return out;
}

}  // namespace

const Error& errTeamPackLocked() {
  static const Error& err = *new Error("白标版本不能新增、移除资料包来源或改角色 / sources and roles cannot be changed in a white-label build");
  return err;
}

std::function<Result<std::string>()> teampackHomeDir = [] { return HomeDir(); };

std::function<std::shared_ptr<teampack::source::Fetcher>(App*)> teampackFetcher = [](App*) {
  teampack::source::Options opts;
  opts.ProxyURL = [] { return skillsUpstreamProxyURL(); };
  opts.Limits = {2000, int64_t{1} << 20, int64_t{8} << 20};
  opts.now = [] { return Now(); };
  return teampack::source::NewFetcher(std::move(opts));
};

std::function<std::vector<std::string>(App*)> teampackInstalledTools = [](App*) { return teampackInstalled(); };

std::function<BeforeApplyHook(App*)> teampackBeforeApplyHook = [](App* app) -> BeforeApplyHook {
  return [app](const std::string& tool, const std::vector<std::string>&) { return teampackBeforeApply(app, tool); };
};

std::function<Result<snapshot::Store>()> teampackSnapshotStore = []() -> Result<snapshot::Store> {
  const std::string dir = JoinPath(teampackDir(), "snapshots");
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  (void)::chmod(dir.c_str(), 0700);
  return snapshot::NewStoreAt(dir);
};

int teampackSnapshotKeep = 5;

Context teampackCtx(std::chrono::milliseconds timeout) {
  App* app = ActiveApp();
  const Context base = app ? Context(app->StopToken()) : Context();
  return base.WithTimeout(timeout);
}

Result<std::shared_ptr<deliver::Manager>> teampack() {
  App* app = ActiveApp();
  if (auto st = loadState(app)) return st->mgr;
  auto applier = teampackApplier();
  if (!applier) return Fail(applier.error());
  const std::string dir = teampackDir();
  auto cache = std::make_shared<installedCache>([app] {
    std::vector<std::string> ids;
    for (const auto& id : teampackInstalledTools(app)) ids.push_back(toolreg::CanonicalToolID(id));
    return ids;
  });
  deliver::Config cfg;
  cfg.Fetcher = teampackFetcher(app);
  cfg.Sources = teampack::source::NewStore(JoinPath(dir, "sources.json"), [] { return teampackLocked(); });
  cfg.Secrets = teampack::secrets::NewStore(JoinPath(dir, "secrets.json"));
  cfg.Ledger = std::make_shared<deliver::Ledger>(JoinPath(dir, "ledger.json"));
  cfg.Applier = *applier;
  cfg.Dir = dir;
  cfg.Env = [cache] {
    deliver::RenderEnv env;
    env.Home = teampackHomeDir().value_or("");
    env.Getenv = [](std::string_view name) { return Getenv(name); };
    env.Installed = [cache](const std::string& id) { return cache->has(toolreg::CanonicalToolID(id)); };
    return env;
  };
  auto mgr = deliver::NewManager(std::move(cfg));
  if (!mgr) return Fail(mgr.error());
  (*mgr)->BeforeApply = teampackBeforeApplyHook(app);
  auto fresh = std::make_shared<teampackState>();
  fresh->mgr = *mgr;
  return loadOrStoreState(app, std::move(fresh))->mgr;
}

std::shared_ptr<deliver::Manager> teampackIfBuilt() {
  auto st = loadState(ActiveApp());
  return st ? st->mgr : nullptr;
}

void ResetTeamPackForTest() {
  std::lock_guard lock(statesMu);
  states.clear();
}

std::optional<Error> teampackBeforeApply(App* app, const std::string& tool) {
  if (app == nullptr || !app->hasServices() || app->services().snapshotStr == nullptr) {
    return Error("快照服务不可用,为安全起见未改配置");
  }
  if (auto r = snapshotOriginalTaken(tool, gatewayBaseURL()); !r) return r.error();
  auto cfg = toolconfig::ReadConfig(tool);
  if (!cfg || !cfg->exists || cfg->content.empty()) return std::nullopt;
  if (auto r = teampackTakeSnapshot(tool, cfg->content); !r) return r.error();
  return std::nullopt;
}

Result<void> teampackTakeSnapshot(const std::string& tool, const std::string& content) {
  auto store = teampackSnapshotStore();
  if (!store) return Fail(store.error());
  if (auto r = store->Take(tool, "pre-team-pack", content); !r) return r;
  if (auto list = store->List(tool)) {
    for (size_t i = static_cast<size_t>(std::max(teampackSnapshotKeep, 0)); i < list->size(); ++i) {
      (void)store->Delete(tool, (*list)[i].ID);
    }
  }
  return {};
}

bool TeamPackLocked() { return teampackLocked(); }

Result<bind::Json> TeamPackListSources() {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  auto list = (*mgr)->ListSources();
  if (!list) return Fail(list.error());
  return listJson(*list);
}

Result<bind::Json> TeamPackAddSource(const std::string& kind, const std::string& location, const std::string& ref,
                                     const std::string& pubkey, const std::string& label) {
  if (teampackLocked()) return Fail(errTeamPackLocked());
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  return asJson((*mgr)->AddSource(kind, location, ref, pubkey, label));
}

Result<void> TeamPackSetSourceRoles(const std::string& id, const std::vector<std::string>& roles) {
  if (teampackLocked()) return Fail(errTeamPackLocked());
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->SetSourceRoles(id, roles);
}

Result<void> TeamPackRemoveSource(const std::string& id) {
  if (teampackLocked()) return Fail(errTeamPackLocked());
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->RemoveSource(id);
}

Result<bind::Json> TeamPackPackRoles(const std::string& id) {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  auto roles = (*mgr)->PackRoles(teampackCtx(kListDeadline), id);
  if (!roles) return Fail(roles.error());
  return listJson(*roles);
}

Result<bind::Json> TeamPackPreview(const std::string& id, const std::string& lang) {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  return asJson((*mgr)->Preview(teampackCtx(kPreviewDeadline), id, lang));
}

Result<bind::Json> TeamPackPreviewRemove(const std::string& id, const std::string& lang) {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  return asJson((*mgr)->PreviewRemove(id, lang));
}

void TeamPackCancelPreview(const std::string& token) {
  // Never builds the manager: a preview can only exist in one already made.
  if (auto mgr = teampackIfBuilt()) mgr->Discard(token);
}

bind::Json TeamPackApply(const std::string& token, const std::string& lang) {
  auto mgr = teampack();
  if (!mgr) {
    deliver::ApplyOutcome o;
    const bool en = lang == "en";
    o.Title = en ? "Team packs could not start" : "资料包功能没能启动";
    o.Reason = en ? "Restart Deck and try again." : "重启 Deck 后再试一次。";
    o.RawError = mgr.error().message();
    return bind::Json(o);
  }
  return bind::Json((*mgr)->Apply(token, lang));
}

Result<bind::Json> TeamPackStatus(const std::string& unused) {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  return asJson((*mgr)->Status(unused));
}

Result<bind::Json> TeamPackListSecrets(const std::string& id) {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  auto list = (*mgr)->ListSecrets(teampackCtx(kListDeadline), id);
  if (!list) return Fail(list.error());
  return listJson(*list);
}

Result<void> TeamPackSetSecret(const std::string& id, const std::string& key, const std::string& value) {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->SetSecret(id, key, value);
}

Result<void> TeamPackDeleteSecret(const std::string& id, const std::string& key) {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->DeleteSecret(id, key);
}

Result<bind::Json> TeamPackCheckUpdates(const std::string& lang) {
  auto mgr = teampack();
  if (!mgr) return Fail(mgr.error());
  auto got = (*mgr)->CheckUpdates(teampackCtx(kListDeadline), lang);
  if (got.err) return Fail(*got.err);
  return listJson(got.hints);
}

Result<void> RegisterTeamPackBindings(bind::BindingTable& table) {
  if (auto r = table.Register("TeamPackLocked", [] { return TeamPackLocked(); }); !r) return r;
  if (auto r = table.Register("TeamPackListSources", [] { return TeamPackListSources(); }); !r) return r;
  if (auto r = table.Register(
          "TeamPackAddSource",
          [](std::string kind, std::string location, std::string ref, std::string pubkey, std::string label) {
            return TeamPackAddSource(kind, location, ref, pubkey, label);
          },
          {"kind", "location", "ref", "pubkey", "label"});
      !r)
    return r;
  if (auto r = table.Register(
          "TeamPackSetSourceRoles",
          [](std::string id, std::vector<std::string> roles) { return TeamPackSetSourceRoles(id, roles); },
          {"id", "roles"});
      !r)
    return r;
  if (auto r = table.Register("TeamPackRemoveSource", [](std::string id) { return TeamPackRemoveSource(id); }, {"id"});
      !r)
    return r;
  if (auto r = table.Register("TeamPackPackRoles", [](std::string id) { return TeamPackPackRoles(id); }, {"id"}); !r)
    return r;
  if (auto r = table.Register(
          "TeamPackPreview", [](std::string id, std::string lang) { return TeamPackPreview(id, lang); }, {"id", "lang"});
      !r)
    return r;
  if (auto r = table.Register(
          "TeamPackPreviewRemove", [](std::string id, std::string lang) { return TeamPackPreviewRemove(id, lang); },
          {"id", "lang"});
      !r)
    return r;
  if (auto r = table.Register("TeamPackCancelPreview", [](std::string token) { TeamPackCancelPreview(token); },
                              {"planId"});
      !r)
    return r;
  if (auto r = table.Register(
          "TeamPackApply", [](std::string token, std::string lang) { return TeamPackApply(token, lang); },
          {"planId", "lang"});
      !r)
    return r;
  if (auto r = table.Register("TeamPackStatus", [](std::string text) { return TeamPackStatus(text); }, {"lang"}); !r)
    return r;
  if (auto r = table.Register("TeamPackListSecrets", [](std::string id) { return TeamPackListSecrets(id); }, {"id"});
      !r)
    return r;
  if (auto r = table.Register(
          "TeamPackSetSecret",
          [](std::string id, std::string key, std::string value) { return TeamPackSetSecret(id, key, value); },
          {"id", "key", "value"});
      !r)
    return r;
  if (auto r = table.Register(
          "TeamPackDeleteSecret", [](std::string id, std::string key) { return TeamPackDeleteSecret(id, key); },
          {"id", "key"});
      !r)
    return r;
  if (auto r = table.Register("TeamPackCheckUpdates", [](std::string lang) { return TeamPackCheckUpdates(lang); },
                              {"lang"});
      !r)
    return r;
  return {};
}

}  // namespace deck::app
