#include "optimizer/optimizer.h"

#include <algorithm>
#include <set>

namespace deck::optimizer {

namespace {

using Json = nlohmann::ordered_json;

// Only these runtimes have an installer the program can run by itself.
const std::set<std::string, std::less<>>& autoFixableRuntimes() {
  static const std::set<std::string, std::less<>> ids = {"bun", "nodejs"};
  return ids;
}

Optimization make(std::string id, std::string category, int priority, std::string_view key, std::string action,
                  std::string target, bool auto_fixable) {
  Optimization o;
  o.ID = std::move(id);
  o.Category = std::move(category);
  o.Priority = priority;
  o.Title = "optimizer." + std::string(key) + ".title";
  o.Description = "optimizer." + std::string(key) + ".desc";
  o.Action = std::move(action);
  o.Target = std::move(target);
  o.AutoFixable = auto_fixable;
  return o;
}

}  // namespace

void to_json(Json& j, const Optimization& o) {
  j = Json{{"id", o.ID},
           {"category", o.Category},
           {"priority", o.Priority},
           {"title", o.Title},
           {"description", o.Description},
           {"action", o.Action},
           {"target", o.Target},
           {"autoFixable", o.AutoFixable},
           {"status", o.Status}};
  if (!o.Error.empty()) j["error"] = o.Error;
}

void to_json(Json& j, const AnalysisResult& r) {
  Json list = Json::array();
  for (const auto& o : r.Optimizations) list.push_back(o);
  j = Json{{"optimizations", std::move(list)}, {"fixableCount", r.FixableCount}, {"totalCount", r.TotalCount}};
}

void to_json(Json& j, const FixResult& r) {
  j = Json{{"id", r.ID}, {"status", r.Status}};
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Error.empty()) j["error"] = r.Error;
}

const std::vector<std::string>& HealthCheckedTools() {
  static const std::vector<std::string> tools = {"quarn", "claude",  "codex",    "gemini",   "antigravity", "opencode",
                                                 "aider", "picoclaw", "nullclaw", "zeroclaw", "openclaw"};
  return tools;
}

const std::vector<std::string>& GatewayTools() {
  static const std::vector<std::string> tools = {"quarn",    "claude",   "codex",    "gemini",
                                                 "picoclaw", "nullclaw", "zeroclaw", "openclaw"};
  return tools;
}

AnalysisResult Analyze(const AnalysisInput* in, const LookPathFn& look_path) {
  AnalysisResult out;
  if (!in) return out;
  auto& list = out.Optimizations;

  if (in->DepCheck) {
    for (const auto& rt : in->DepCheck->Runtimes) {
      if (!rt.Required || rt.Installed) continue;
      list.push_back(make("install-runtime-" + rt.ID, "runtime", 1, "installRuntime", "install-runtime", rt.ID,
                          autoFixableRuntimes().contains(rt.ID)));
    }
  }

  for (const auto& [id, st] : in->ToolStatuses) {
    if (!st.Installed) {
      list.push_back(make("install-tool-" + id, "tool", 3, "installTool", "install-tool", id, true));
    } else if (st.UpdateAvailable) {
      list.push_back(make("update-tool-" + id, "tool", 2, "updateTool", "update-tool", id, true));
    }
  }

  if (!in->GatewayRunning) {
    list.push_back(make("start-gateway", "gateway", 1, "startGateway", "start-gateway", "", true));
  } else if (in->InstalledGatewayTools > 0 && in->BoundGatewayTools < in->InstalledGatewayTools) {
    list.push_back(make("connect-all-tools", "gateway", 1, "connectTools", "connect-gateway", "", true));
  }

  for (const auto& [id, health] : in->HealthResults) {
    auto st = in->ToolStatuses.find(id);
    if (st == in->ToolStatuses.end() || !st->second.Installed) continue;
    int priority = 0;
    if (health.status == toolhealth::kRed) priority = 1;
    if (health.status == toolhealth::kYellow) priority = 2;
    if (priority == 0) continue;
    list.push_back(make("fix-config-" + id, "config", priority, "fixConfig", "fix-config", id, true));
  }

  if (look_path && !look_path("git")) {
    list.push_back(make("install-git", "system", 2, "installGit", "install-git", "git", false));
  }

  std::sort(list.begin(), list.end(), [](const Optimization& a, const Optimization& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.ID < b.ID;
  });
  out.FixableCount = static_cast<int>(std::count_if(list.begin(), list.end(), [](auto& o) { return o.AutoFixable; }));
  out.TotalCount = static_cast<int>(list.size());
  return out;
}

}  // namespace deck::optimizer
