// The repair of a tool's damaged main file, the environment check over the
// gateway tools and its plain-text report.
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "app/hookup/hookup.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/jsontree.h"
#include "cfgedit/toolfile.h"
#include "snapshot/snapshot.h"
#include "toolconfig/binding.h"
#include "toolhealth/toolhealth.h"

namespace deck::app {

namespace {

constexpr std::string_view kLabelPreAutofix = "pre-autofix";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

ToolConfigResult Outcome(const std::string& tool, bool ok, std::string message) {
  return ToolConfigResult{tool, ok, std::move(message)};
}

std::string RebuildHint(const std::string& tool) {
  if (const auto& hook = Hookup().clawRebuildHint) return hook(tool);
  return std::string(kClawGenericHint);
}

// Plain JSON as the tools read it: no comments, no trailing commas, no
// byte-order mark. An OpenCode ".jsonc" file is JSONC by its name.
bool ParsesAsJSON(std::string_view text, bool jsonc) {
  std::string blanked;
  if (jsonc) {
    blanked = cfgedit::ToJSON(text);
    text = blanked;
  } else if (text.starts_with(kBOM)) {
    return false;
  }
  return nlohmann::json::accept(text);
}

bool ParsesAsTOML(std::string_view text) {
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

Result<void> KeepDamaged(const std::string& tool, std::string_view content) {
  const snapshot::Store* store = Core().snapshotStr.get();
  if (store == nullptr) return Fail(std::string(kSnapshotUnavailable));
  return store->Take(tool, kLabelPreAutofix, content);
}

bool HasIssue(const std::vector<std::string>& issues, std::string_view part) {
  for (const auto& i : issues) {
    if (i.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Result<ToolConfigResult> AutoFixToolConfig(const std::string& tool) {
  auto info = ReadToolConfig(tool);
  if (!info) return Outcome(tool, false, Sprintf("read error: %v", info.error()));
  const bool claw = isClawTool(tool);

  if (!info->exists) {
    if (claw) return Outcome(tool, true, "还没有配置文件，Deck 不会替它凭空生成。" + RebuildHint(tool));
    if (auto r = WriteToolConfig(tool, info->content); !r) {
      return Outcome(tool, false, Sprintf("create failed: %v", r.error()));
    }
    return Outcome(tool, true, "created config file from template");
  }

  const std::string reset(toolconfig::resetTemplate(tool));
  if (TrimSpace(info->content).empty()) {
    if (claw) return Outcome(tool, false, "配置文件是空的，Deck 没有改动它。下一步：" + RebuildHint(tool));
    if (auto r = WriteToolConfig(tool, reset); !r) return Outcome(tool, false, Sprintf("write failed: %v", r.error()));
    return Outcome(tool, true, "replaced empty config with template");
  }

  bool broken = false;
  if (info->language == "json") {
    broken = !ParsesAsJSON(info->content, tool == "opencode" && HasSuffix(info->path, ".jsonc"));
  } else if (info->language == "toml") {
    broken = !ParsesAsTOML(info->content);
  }
  if (!broken) return Outcome(tool, true, "config is valid, no fix needed");

  // The damaged text is kept before anything else happens to it.
  if (auto r = KeepDamaged(tool, info->content); !r) {
    return Outcome(tool, false,
                   Sprintf("已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: %v", r.error()));
  }
  if (claw) {
    return Outcome(tool, false, "配置文件格式损坏（已把原内容存为快照），Deck 没有改动它。下一步：" + RebuildHint(tool));
  }
  // The writer keeps a file's byte-order mark, which is itself what breaks a
  // plain JSON file: the damaged file goes first (its text is in the snapshot).
  if (info->content.starts_with(kBOM)) {
    if (auto target = cfgedit::Target(info->path)) {
      std::error_code ec;
      std::filesystem::remove(*target, ec);
    }
  }
  if (auto r = WriteToolConfig(tool, reset); !r) return Outcome(tool, false, Sprintf("write failed: %v", r.error()));
  return Outcome(tool, true,
                 info->language == "json" ? "fixed broken JSON (reset to template, old config saved as snapshot)"
                                          : "fixed broken TOML (reset to template, old config saved as snapshot)");
}

EnvironmentCheck RunEnvironmentCheck() {
  Services& core = Core();
  EnvironmentCheck out;
  const std::string base = gatewayBaseURL();
  if (gateway::Server* gw = core.gatewaySrv.get()) {
    out.gatewayRunning = gw->Status().Running;
    out.gatewayUrl = base;
  }
  std::map<std::string, installer::ToolStatus> detected;
  if (core.instMgr) detected = core.instMgr->DetectAll(deck::Context());
  std::map<std::string, toolhealth::HealthResult, std::less<>> health;
  for (auto tool : toolhealth::SupportedTools) health.emplace(std::string(tool), toolhealth::CheckTool(tool));

  for (auto id : gatewayToolIDs) {
    ToolDiagnostic d;
    d.tool = std::string(id);
    if (auto it = detected.find(d.tool); it != detected.end()) {
      d.installed = it->second.Installed;
      d.version = it->second.Version;
      d.path = it->second.Path;
    }
    if (auto it = health.find(id); it != health.end()) {
      d.healthStatus = it->second.status;
      d.healthIssues = it->second.issues;
      d.configExists =
          !HasIssue(d.healthIssues, "config file not found") && !HasIssue(d.healthIssues, "config read error");
    } else {
      d.healthStatus = "unknown";
    }
    if (d.configExists) std::tie(d.currentEndpoint, d.currentModel) = toolconfig::extractToolEndpointAndModel(id);
    if (d.installed) {
      d.gatewayBound = isToolBoundToGateway(d.tool, base);
      ++out.installedCount;
      if (d.gatewayBound) {
        ++out.boundCount;
      } else {
        out.allToolsBound = false;
      }
    }
    if (core.appRegistry) {
      if (auto app = core.appRegistry->Get(d.tool)) d.connected = app->connected;
    }
    out.tools.push_back(std::move(d));
  }

  if (core.instMgr) {
    for (const auto& rt : core.instMgr->CheckDependencies(deck::Context()).Runtimes) {
      out.runtimes.push_back({rt.ID, rt.Name, rt.Installed, rt.Version, rt.Required});
    }
  }
  return out;
}

std::string FormatDiagnostics(const EnvironmentCheck& check) {
  std::string out = "=== Kavra Deck Environment Report ===\n\n";
  out += check.gatewayRunning ? Sprintf("Gateway: RUNNING at %s\n", check.gatewayUrl) : "Gateway: STOPPED\n";
  out += Sprintf("Tools: %d installed, %d connected\n\n", check.installedCount, check.boundCount);
  for (const auto& t : check.tools) {
    std::string status = "not installed";
    if (t.installed) {
      status = "v" + t.version + (t.gatewayBound ? " [connected]" : " [disconnected]") + " health=" + t.healthStatus;
      if (!t.currentEndpoint.empty()) status += " endpoint=" + t.currentEndpoint;
      if (!t.currentModel.empty()) status += " model=" + t.currentModel;
    }
    out += Sprintf("  %-10s %s\n", t.tool, status);
    for (const auto& issue : t.healthIssues) out += "             ! " + issue + "\n";
  }
  if (!check.runtimes.empty()) {
    out += "\nRuntimes:\n";
    for (const auto& rt : check.runtimes) {
      out += Sprintf("  %-10s %s%s\n", rt.name, rt.installed ? "v" + rt.version : std::string("missing"),
                     rt.required ? " (required)" : "");
    }
  }
  return out;
}

std::string ExportDiagnostics() { return FormatDiagnostics(RunEnvironmentCheck()); }

}  // namespace deck::app
