#include "app/cistatus/register.h"

#include <mutex>

#include "app/app.h"
#include "app/notify/wiring.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "datadir/datadir.h"
#include "uiruntime/uiruntime.h"

namespace deck::cistatus {

void to_json(nlohmann::ordered_json& j, const Overview& o) { j = ToJSON(o); }
// A result only; the page never sends it back.
void from_json(const nlohmann::ordered_json&, Overview&) {}

}  // namespace deck::cistatus

namespace deck::app {

namespace {

// The CI lock guards only the reference; the poller guards its own state.
// Never destroyed: a loop still running at exit must not join into freed statics.
struct ciHolder {
  std::mutex mu;
  std::shared_ptr<cistatus::Poller> poller;
};
ciHolder& ci() {
  static ciHolder* h = new ciHolder();
  return *h;
}

std::string ciDataDir() {
  if (App* app = ActiveApp(); app && !app->DataDir().empty()) return app->DataDir();
  return datadir::AppDataBaseDir();
}

constexpr std::string_view kBadRunPage = "不是有效的 GitHub 运行链接";

// Bytes a URL path may carry as they are; others are percent-escaped.
void appendEscaped(std::string& out, std::string_view part, std::string_view alsoKept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : part) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos ||
                alsoKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::shared_ptr<cistatus::Poller> ciStatus() {
  ciHolder& h = ci();
  {
    std::lock_guard lock(h.mu);
    if (h.poller) return h.poller;
  }
  auto made = cistatus::Poller::NewPoller(ciDataDir(), publishCIFailure);
  {
    std::lock_guard lock(h.mu);
    // Two first calls may both make one; the first stored wins, the other is never started.
    if (h.poller) return h.poller;
    h.poller = made;
  }
  made->Start(ActiveAppContext());
  return made;
}

void stopCIStatus() {
  std::shared_ptr<cistatus::Poller> p;
  {
    std::lock_guard lock(ci().mu);
    p = ci().poller;
  }
  if (p) p->Stop();
}

cistatus::Discoverer& ciDiscoverer() {
  static cistatus::Discoverer d(kCIDiscoverTTL);
  return d;
}

notify::Event ciFailureNotice(const cistatus::Event& e, const Time& now) {
  notify::Event n;
  n.ID = e.URL.empty() ? Sprintf("ci:%s:%d", e.Repo, now.UnixNano()) : "ci:" + e.URL;
  n.time = now;
  n.Kind = "ci_failed";
  n.Severity = "error";
  n.Title = cistatus::FailureSummary(e.Repo, e.Branch, e.WorkflowName);
  n.Body = e.URL;
  std::string dir = CleanPath(e.Dir);
  auto slash = dir.find_last_of('/');
  n.Project = slash == std::string::npos ? dir : dir.substr(slash + 1);
  n.Cwd = e.Dir;
  n.URL = e.URL;
  return n;
}

void publishCIFailure(const cistatus::Event& e) {
  notify::Event n = ciFailureNotice(e, Now());
  const Context ctx = ActiveAppContext();
  if (auto bus = currentNotifyBus()) {
    (void)bus->Publish(ctx, n);
    return;
  }
  // Without notifications the routines still hear of the failure.
  if (auto r = routineTriggerTransport(ActiveApp())->Deliver(ctx, n); !r) {
    applog::Printf("cistatus: routine trigger: %v", r.error());
  }
}

cistatus::Overview CIStatusOverview(const std::vector<std::string>& folders, bool force) {
  auto poller = ciStatus();
  const Context ctx = ActiveAppContext().WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kCIOverviewLimit));
  std::vector<cistatus::RepoRef> refs;
  for (const auto& f : folders) {
    if (TrimSpace(f).empty()) continue;
    if (force) ciDiscoverer().Forget(f);
    refs.push_back(ciDiscoverer().Resolve(ctx, f));
  }
  poller->SetRepos(refs);
  return poller->Refresh(ctx, force);
}

Result<void> CIStatusSetEnabled(bool enabled) { return ciStatus()->SetEnabled(enabled); }

Result<void> CIStatusSetRepoEnabled(const std::string& slug, bool enabled) {
  std::string s(TrimSpace(slug));
  if (s.empty()) return Fail(std::string("仓库不能为空"));
  return ciStatus()->SetRepoEnabled(s, enabled);
}

Result<void> CIStatusSetInterval(int minutes) { return ciStatus()->SetIntervalMinutes(minutes); }

Result<std::string> ciRunPage(const std::string& url) {
  auto u = ParseURL(TrimSpace(url));
  if (!u || ToLowerASCII(u->scheme) != "https" || !EqualFold(u->Hostname(), cistatus::kGitHubHost)) {
    return Fail(std::string(kBadRunPage));
  }
  // Written out again from its parts; user information is not passed on.
  std::string out = "https://" + u->host;
  appendEscaped(out, u->path, "");
  if (!u->rawQuery.empty()) out += "?" + u->rawQuery;
  if (!u->fragment.empty()) {
    out += "#";
    appendEscaped(out, u->fragment, "?");
  }
  return out;
}

Result<void> CIStatusOpenRun(const std::string& url) {
  auto page = ciRunPage(url);
  if (!page) return Fail(page.error());
  App* app = ActiveApp();
  // Without a window context the opener does nothing.
  if (app) uiruntime::BrowserOpenURL(app->Context(), *page);
  return {};
}

Result<void> RegisterCIStatusBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "CIStatusOverview",
          [](std::vector<std::string> folders, bool force) { return CIStatusOverview(folders, force); },
          {"folders", "force"});
      !r) {
    return r;
  }
  if (auto r = table.Register("CIStatusSetEnabled", [](bool on) { return CIStatusSetEnabled(on); }, {"enabled"}); !r) {
    return r;
  }
  if (auto r = table.Register(
          "CIStatusSetRepoEnabled", [](std::string slug, bool on) { return CIStatusSetRepoEnabled(slug, on); },
          {"repo", "enabled"});
      !r) {
    return r;
  }
  if (auto r = table.Register("CIStatusSetInterval", [](int minutes) { return CIStatusSetInterval(minutes); },
                              {"minutes"});
      !r) {
    return r;
  }
  return table.Register("CIStatusOpenRun", [](std::string url) { return CIStatusOpenRun(url); }, {"url"});
}

}  // namespace deck::app
