#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>

#include "app/app.h"
#include "app/neighbours.h"
#include "app/tools/toolreg_front.h"
#include "app/verify/register.h"
#include "base/files.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "sysenv/sysenv.h"
#include "uiruntime/uiruntime.h"
#include "verify/store.h"

namespace deck::bind {
std::string TsRecord<verify::Result>::Declaration() {
  return "export interface VerifyAction {\n  id: string\n  label: string\n}\n"
         "export interface VerifyStep {\n  level: string\n  status: string\n  code?: string\n  category?: string\n"
         "  title: string\n  reason?: string\n  detail?: string\n  action?: VerifyAction\n  model?: string\n"
         "  http?: number\n  latencyMs?: number\n}\n"
         "export interface VerifyAdvisory {\n  id: string\n  title: string\n  detail?: string\n  action?: VerifyAction\n}\n"
         "export interface VerifyResult {\n  success: boolean\n  toolId: string\n  toolName: string\n  supported: boolean\n"
         "  steps: VerifyStep[]\n  failedLevel?: string\n  code?: string\n  category?: string\n  title?: string\n"
         "  reason?: string\n  action?: VerifyAction\n  secondaryAction?: VerifyAction\n  model?: string\n"
         "  endpoint?: string\n  spentUsd: number\n  budgetUsd: number\n  requests: number\n"
         "  advisories?: VerifyAdvisory[]\n  startedAt: string\n  durationMs: number\n}\n"
         "export interface VerifyProgress {\n  toolId: string\n  step: VerifyStep\n}\n";
}
}  // namespace deck::bind

namespace deck::app {

namespace {

constexpr auto kRunDeadline = std::chrono::seconds(90);
constexpr double kMaxCap = 0.1;

// One running verification per tool: its cancel switch.
std::mutex runsMu;
std::map<std::string, std::stop_source> runs;

std::shared_ptr<verify::Store> dataStore() { return verify::NewStore(verifyDataDir()); }

verify::Result startVerify(std::string_view rawId, double usd) {
  const std::string id = toolreg::NormalizeID(rawId);
  auto tool = toolregLookup(id);
  if (!tool) {
    return verify::Rejected(id, id, "unknown_tool", "tool", std::nullopt, "目录里没有这个工具", tool.error().message());
  }
  std::stop_source stop;
  {
    std::lock_guard lock(runsMu);
    if (runs.contains(id)) {
      return verify::Rejected(id, tool->name, "verify_busy", "tool", verify::Action{"retry", "稍后重试"}, "正在验证中",
                              "这个工具的验证还没结束,等它跑完(或先取消)再来。");
    }
    runs.emplace(id, stop);
  }
  const Context ctx(stop.get_token(), std::chrono::steady_clock::now() + kRunDeadline);
  // The program shutting down ends the run as a cancel would.
  App* app = ActiveApp();
  std::optional<std::stop_callback<std::function<void()>>> onShutdown;
  if (app) onShutdown.emplace(app->StopToken(), std::function<void()>([stop]() mutable { stop.request_stop(); }));

  verify::RouteOptions ro;
  ro.tool = *tool;
  ro.getenv = verifyGetenv;
  ro.gatewayURL = verifyGatewayURL();
  verify::Route route = verify::ResolveRoute(ro);

  const auto wctx = app ? app->Context() : platform::shell::WindowContext();
  verify::Options o;
  o.tool = *tool;
  o.target = route.target;
  o.routeErr = route.error;
  o.budget.maxUsd = usd;
  o.advisories = route.advisories;
  o.onProgress = [wctx, id](const verify::Step& s) {
    uiruntime::EventsEmit(wctx, "verify:progress", bind::Json(verify::Progress{id, s}));
  };
  verify::Result res = verifyRun(ctx, std::move(o));
  (void)dataStore()->Save(res);  // the caller still gets the result; VerifyLast shows the previous one
  {
    std::lock_guard lock(runsMu);
    runs.erase(id);
  }
  return res;
}

}  // namespace

std::function<verify::Result(const Context&, verify::Options)> verifyRun = [](const Context& ctx,
                                                                             verify::Options o) {
  return verify::Run(ctx, std::move(o));
};
std::function<std::string()> verifyDataDir = [] { return datadir::AppDataBaseDir(); };
std::function<std::string()> verifyGatewayURL = []() -> std::string {
  auto n = GetNeighbours();
  if (!n.gatewayStatus) return "";
  return n.gatewayStatus().url;
};
std::function<std::string(std::string_view)> verifyUserEnv = [](std::string_view name) -> std::string {
  auto v = sysenv::GetEnvVar(name);
  return v ? *v : std::string();
};

std::string verifyGetenv(std::string_view name) {
  if (name.empty()) return "";
  if (std::string user(TrimSpace(verifyUserEnv(name))); !user.empty()) return user;
  return deck::Getenv(name).value_or("");
}

double verifyCap(double usd) { return usd > kMaxCap ? kMaxCap : usd; }

verify::Result VerifyTool(std::string_view toolId) { return startVerify(toolId, 0); }
verify::Result VerifyToolWithBudget(std::string_view toolId, double usd) { return startVerify(toolId, verifyCap(usd)); }
std::optional<verify::Result> VerifyLast(std::string_view toolId) {
  return dataStore()->Last(toolreg::NormalizeID(toolId));
}
std::vector<verify::Result> VerifyHistory(std::string_view toolId) {
  return dataStore()->History(toolreg::NormalizeID(toolId));
}
bool VerifyCancel(std::string_view toolId) {
  std::optional<std::stop_source> stop;
  {
    std::lock_guard lock(runsMu);
    if (auto it = runs.find(toolreg::NormalizeID(toolId)); it != runs.end()) stop = it->second;
  }
  if (!stop) return false;
  stop->request_stop();
  return true;
}

Result<void> RegisterVerifyBindings(bind::BindingTable& table) {
  if (auto r = table.Register("VerifyTool", [](std::string id) { return VerifyTool(id); }, {"toolId"}); !r) return r;
  if (auto r = table.Register("VerifyToolWithBudget",
                              [](std::string id, double usd) { return VerifyToolWithBudget(id, usd); },
                              {"toolId", "usd"});
      !r)
    return r;
  if (auto r = table.Register("VerifyLast", [](std::string id) { return VerifyLast(id); }, {"toolId"}); !r) return r;
  if (auto r = table.Register("VerifyHistory", [](std::string id) { return VerifyHistory(id); }, {"toolId"}); !r)
    return r;
  return table.Register("VerifyCancel", [](std::string id) { return VerifyCancel(id); }, {"toolId"});
}

}  // namespace deck::app
