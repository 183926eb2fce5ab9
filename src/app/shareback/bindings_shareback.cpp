#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/shareback/register.h"
#include "app/skills/register.h"
#include "app/teampack/register.h"
#include "app/teampack/shared.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"
#include "bundle/codec.h"
#include "bundle/provenance.h"
#include "datadir/datadir.h"
#include "teampack/deliver/ledger.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {

namespace {

constexpr auto kPreviewLife = std::chrono::minutes(10);
constexpr auto kAuthorDeadline = std::chrono::seconds(10);
constexpr auto kPushDeadline = std::chrono::minutes(5);

std::mutex statesMu;
std::map<App*, std::shared_ptr<shareBackState>> states;

Result<std::vector<shareback::Candidate>> shareBackCandidates(App* app) {
  teampack::deliver::Ledger ledger(JoinPath(teampackDir(), "ledger.json"));
  if (auto r = ledger.Load(); !r) return Fail(r.error());
  bundle::ProvenanceStore imports(JoinPath(datadir::AppDataBaseDir(), "bundle-imports.json"));
  auto records = imports.List();
  if (!records) return Fail(records.error());
  const std::string home = teampackHomeDir().value_or("");
  return shareback::Candidates(home, teampackInstalledTools(app), ledger.All(), *records);
}

Context appContext(std::chrono::milliseconds timeout) { return teampackCtx(timeout); }

}  // namespace

const Error& errShareBackLocked() {
  static const Error& err = *new Error("白标版本不能把本机内容分享回团队 / sharing back to the team is not available in a white-label build");
  return err;
}

std::function<Time()> shareBackNow = [] { return Now(); };

std::function<teampack::source::GitRunner(App*)> shareBackGit = [](App*) {
  teampack::source::GitRunner git;
  git.ProxyURL = [] { return skillsUpstreamProxyURL(); };
  return git;
};

std::function<std::string()> shareBackWorkDir = [] { return JoinPath(teampackDir(), "shareback-work"); };

bundle::Identity bundleIdentity() { return bundle::bundleIdentity(); }

void shareBackState::dropExpired(Time now) {
  for (auto it = items_.begin(); it != items_.end();) {
    it = it->second.expires > now ? std::next(it) : items_.erase(it);
  }
}

void shareBackState::put(const std::string& token, shareBackEntry entry, Time now) {
  std::lock_guard lock(mu_);
  dropExpired(now);
  while (items_.size() >= kMax) {
    auto oldest = std::min_element(items_.begin(), items_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    items_.erase(oldest);
  }
  items_[token] = std::move(entry);
}

std::optional<shareBackEntry> shareBackState::take(const std::string& token, Time now) {
  std::lock_guard lock(mu_);
  dropExpired(now);
  auto it = items_.find(token);
  if (it == items_.end()) return std::nullopt;
  shareBackEntry e = std::move(it->second);
  items_.erase(it);
  return e;
}

void shareBackState::restore(const std::string& token, shareBackEntry entry, Time takenAt) {
  std::lock_guard lock(mu_);
  if (items_.contains(token) || !(entry.expires > takenAt)) return;
  items_[token] = std::move(entry);
}

size_t shareBackState::size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::shared_ptr<shareBackState> shareBack(App* app) {
  std::lock_guard lock(statesMu);
  auto& st = states[app];
  if (!st) st = std::make_shared<shareBackState>();
  return st;
}

Result<bind::Json> ShareBackCandidates() {
  if (teampackLocked()) return Fail(errShareBackLocked());
  auto list = shareBackCandidates(ActiveApp());
  if (!list) return Fail(list.error());
  bind::Json out = bind::Json::array();
  for (const auto& c : *list) out.push_back(c);
  return out;
}

Result<bind::Json> ShareBackPreview(const bind::Json& raw) {
  if (teampackLocked()) return Fail(errShareBackLocked());
  App* app = ActiveApp();
  shareback::Draft draft;
  if (raw.is_object()) draft = raw.get<shareback::Draft>();
  auto candidates = shareBackCandidates(app);
  if (!candidates) return Fail(candidates.error());
  const Time now = shareBackNow();
  std::string author;
  if (auto name = shareBackGit(app).Run(appContext(kAuthorDeadline), "", {"config", "user.name"})) {
    author = std::string(TrimSpace(*name));
  }
  auto pv = shareback::PreviewAt(*candidates, bundleIdentity(), draft, now, author);
  if (!pv) return Fail(pv.error());
  bind::Json view = pv->View;
  if (pv->View.Blocked.empty()) {
    const std::string token = pv->View.Token;
    shareBack(app)->put(token, shareBackEntry{std::move(pv->View), std::move(pv->Files), draft, now + kPreviewLife},
                        now);
  }
  return view;
}

Result<bind::Json> ShareBackPush(const std::string& rawToken) {
  if (teampackLocked()) return Fail(errShareBackLocked());
  App* app = ActiveApp();
  const std::string token(TrimSpace(rawToken));
  const Time now = shareBackNow();
  auto state = shareBack(app);
  auto entry = state->take(token, now);
  if (!entry) return Fail(Error("预览已失效或不存在(预览只保留 10 分钟)。请重新预览后再推送"));
  auto res = shareback::Push(appContext(kPushDeadline), shareBackGit(app), &entry->pv, entry->files, entry->draft,
                             shareBackWorkDir());
  if (!res) {
    state->restore(token, std::move(*entry), now);
    return Fail(res.error());
  }
  return bind::Json(*res);
}

Result<void> ShareBackOpenPR(const std::string& raw) {
  if (teampackLocked()) return Fail(errShareBackLocked());
  auto u = ParseURL(TrimSpace(raw));
  const bool ok = u && ToLowerASCII(u->scheme) == "https" && !u->hasUser && !u->hasPassword && u->Port().empty() &&
                  shareback::AllowedHost(u->Hostname());
  if (!ok) {
    return Fail(Error("不是受支持的比较页链接(只支持 " + Join(shareback::AllowedHosts(), "、") + " 的 https 链接)"));
  }
  // The trimmed link that passed the checks above, its host as written.
  const std::string url(TrimSpace(raw));
  if (App* app = ActiveApp()) {
    uiruntime::BrowserOpenURL(app->Context(), url);
  }
  return {};
}

Result<void> RegisterShareBackBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ShareBackCandidates", [] { return ShareBackCandidates(); }); !r) return r;
  if (auto r = table.Register("ShareBackPreview", [](bind::Json draft) { return ShareBackPreview(draft); }, {"draft"});
      !r)
    return r;
  if (auto r = table.Register("ShareBackPush", [](std::string token) { return ShareBackPush(token); }, {"token"}); !r)
    return r;
  if (auto r = table.Register("ShareBackOpenPR", [](std::string url) { return ShareBackOpenPR(url); }, {"url"}); !r)
    return r;
  return {};
}

}  // namespace deck::app
