// The download centre's MCP panel: the endpoint's state per tool, the
// hook-up plan and its guarded apply, and the token rotation. The apply
// writes only the tools' MCP files, and only while they still hold what the
// preview was made from.
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/configs/app_configapply.h"
#include "app/configs/plan_ts.h"
#include "app/downloads/app_audit_dl.h"
#include "app/downloads/dl_mcp.h"
#include "app/downloads/register.h"
#include "configapply/applier.h"
#include "dlengine/errors.h"

namespace deck::app {

namespace cfa = configapply;

namespace {



cfa::ApplyResult refusal(const cfa::ChangePlan& plan, std::string what, std::string expected) {
  cfa::ApplyResult r;
  r.PlanID = plan.ID;
  r.Success = false;
  r.Phase = std::string(cfa::kPhaseValidate);
  r.WhatHappened = std::move(what);
  r.WhatExpected = std::move(expected);
  r.NextSteps = {{"重新生成预览", "retry", "", {}}};
  return r;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DlMcpStatus& s) {
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const auto& t : s.Tools) {
    tools.push_back({{"id", t.ID},
                     {"name", t.Name},
                     {"connected", t.Connected},
                     {"stale", t.Stale},
                     {"configPath", t.ConfigPath}});
  }
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  for (const auto& e : s.Recent) recent.push_back(e.ToJSON());
  j = {{"endpoint", s.Endpoint},
       {"endpointChanged", s.EndpointChanged},
       {"running", s.Running},
       {"tokenSet", s.TokenSet},
       {"allowRss", s.AllowRss},
       {"allowDeleteFiles", s.AllowDeleteFiles},
       {"tools", std::move(tools)},
       {"recent", std::move(recent)}};
}

Result<DlMcpStatus> DlMcpStatusNow() {
  if (dlLocked()) return Fail(dlLockError());
  dlengine::Manager* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  const dlengine::MCPStatus st = m->GetMCPStatus();
  const dlengine::MCPAccess peek = m->MCPPeekInfo();
  DlMcpStatus out;
  out.Endpoint = st.Endpoint;
  out.EndpointChanged = st.EndpointChanged;
  out.Running = st.Running;
  out.TokenSet = st.TokenSet;
  out.AllowRss = st.AllowRss;
  out.AllowDeleteFiles = st.AllowDeleteFiles;
  out.Recent = st.Recent;
  for (const auto& id : dlMcpTools()) {
    auto section = appfiles::McpSectionFor(id);
    if (!section) continue;
    DlMcpTool t;
    t.ID = id;
    t.Name = dlMcpToolName(id);
    t.ConfigPath = dlMcpConfigPath(*section);
    if (!peek.Endpoint.empty() && !peek.Token.empty()) {
      if (auto content = cfa::ReadFileOrEmpty(t.ConfigPath)) {
        auto [found, matches] = inspectMCPServerEntry(*content, kDlMcpEntryName, peek.Endpoint, peek.Token, *section);
        t.Connected = found && matches;
        t.Stale = found && !matches;
      }
    }
    out.Tools.push_back(std::move(t));
  }
  return out;
}

Result<cfa::ChangePlan> DlMcpPlan(const std::string& tool, bool remove) {
  auto plan = BuildChangePlan(std::string(kDlMcpIntent), cfa::Json{{"tool", tool}, {"remove", remove}});
  if (plan) {
    dlengine::Manager* m = dlManager();
    noteDlMcpPlan(plan->ID, tool, remove, m ? m->MCPPeekInfo().Endpoint : "");
  }
  return plan;
}

cfa::ApplyResult DlMcpApply(const cfa::ChangePlan& plan) {
  if (dlLocked()) return refusal(plan, dlLockError().message(), "");
  if (plan.Intent != kDlMcpIntent || plan.Changes.empty()) {
    return refusal(plan, "这不是下载中心的接入预览,没有写入任何文件。", "请从「让 AI 助手使用下载中心」里重新生成预览。");
  }
  std::vector<std::string> allowed;
  std::vector<std::string> selfWriting;  // files the tools rewrite themselves
  for (const auto& id : dlMcpTools()) {
    auto section = appfiles::McpSectionFor(id);
    if (!section) continue;
    allowed.push_back(dlMcpConfigPath(*section));
    if (section->RewritesOwnFile) selfWriting.push_back(allowed.back());
  }
  auto listed = [](const std::vector<std::string>& paths, const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  };
  bool lockSettings = false;
  for (const auto& c : plan.Changes) lockSettings = lockSettings || listed(selfWriting, c.Path);
  // The comparison and the write happen under the lock every writer of
  // these files takes, so none of them slips in between.
  std::unique_lock<std::mutex> settings;
  if (lockSettings) settings = std::unique_lock(appfiles::ClaudeSettingsMu());
  for (const auto& c : plan.Changes) {
    if (!listed(allowed, c.Path)) {
      return refusal(plan, "预览里包含了不属于 AI 工具 MCP 配置的文件,没有写入任何文件。", "请重新生成预览。");
    }
    auto now = cfa::ReadFileOrEmpty(c.Path);
    if (!now) {
      return refusal(plan, "读取配置文件失败,没有写入任何文件:" + now.error().message(),
                     "请确认文件可以读取后重新生成预览。");
    }
    if (*now != c.Before) {
      return refusal(plan,
                     "这个工具的配置文件在预览之后又被改动了(它可能正在运行并保存了设置),为了不丢失它刚保存的内容,"
                     "Deck 没有写入。",
                     "请先关闭该工具,再点「重新生成预览」。");
    }
  }
  return ApplyChangePlan(plan);
}

Result<void> DlMcpRotateToken() {
  if (dlLocked()) return Fail(dlLockError());
  dlengine::Manager* m = dlManager();
  if (!m) return Fail(dlNoEngineError());
  auto r = m->RotateMCPToken();
  recordDlMcpRotateToken(ActiveApp(), r ? std::nullopt : std::optional<Error>(r.error()));
  return r;
}

Result<void> RegisterDownloadMcpBindings(bind::BindingTable& table) {
  if (auto r = table.Register("DlMcpStatus", [] { return DlMcpStatusNow(); }); !r) return r;
  if (auto r = table.Register(
          "DlMcpPlan", [](const std::string& tool, bool remove) { return DlMcpPlan(tool, remove); }, {"tool", "remove"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DlMcpApply", [](cfa::ChangePlan plan) { return DlMcpApply(plan); }, {"plan"}); !r) {
    return r;
  }
  return table.Register("DlMcpRotateToken", [] { return DlMcpRotateToken(); });
}

}  // namespace deck::app

namespace deck::bind {
std::string TsRecord<app::DlMcpStatus>::Declaration() {
  return R"(export interface DlMcpTool {
  id: 'quarn' | 'claude' | 'gemini' | string
  name: string
  connected: boolean
  stale: boolean
  configPath: string
}
export interface DlMcpEvent {
  time: string
  method: string
  tool: string
  outcome: 'allowed' | 'denied' | 'error' | string
  reason: string
}
export interface DlMcpStatus {
  endpoint: string
  endpointChanged: boolean
  running: boolean
  tokenSet: boolean
  allowRss: boolean
  allowDeleteFiles: boolean
  tools: DlMcpTool[]
  recent: DlMcpEvent[]
}
)";
}
}  // namespace deck::bind
