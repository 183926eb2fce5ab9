// The raw editor of the tools' main configuration files (the Tool configs
// page): read, save with an "auto-save" snapshot first, the paths, opening
// the folder, and each file's health light.
#include "analytics/analytics.h"
#include "app/services.h"
#include "app/tools/register.h"
#include "app/tools/tool_files.h"
#include "app/tools/toolconfig_access.h"
#include "base/fmt.h"
#include "snapshot/snapshot.h"
#include "toolconfig/syntax.h"
#include "toolconfig/toolconfig.h"
#include "toolhealth/toolhealth.h"

namespace deck::app {

namespace {

Result<void> SaveToolConfig(const std::string& tool, const std::string& content) {
  Services& core = Core();
  auto current = ReadToolConfig(tool);
  // The tool reads this file on its next start: a text it could not parse is
  // refused here, with nothing written and no snapshot taken.
  if (current) {
    if (auto problem = toolconfig::CheckSyntax(current->language, content)) {
      return Fail(toolconfig::DescribeSyntaxProblem(current->path, *problem));
    }
  }
  if (core.snapshotStr) {
    // A tool whose current text cannot be kept is not rewritten.
    if (current && current->exists && !current->content.empty()) {
      if (auto r = core.snapshotStr->Take(tool, snapshot::kLabelAutoSave, current->content); !r) {
        return Fail(Sprintf("已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: %v",
                            r.error()));
      }
    }
  }
  if (auto r = WriteToolConfig(tool, content); !r) return r;
  if (core.tracker) (void)core.tracker->Record({.tool = tool, .action = "config", .success = true});
  return {};
}

std::map<std::string, toolhealth::HealthResult> CheckAllToolHealth() {
  std::map<std::string, toolhealth::HealthResult> out;
  for (auto tool : toolhealth::SupportedTools) out[std::string(tool)] = toolhealth::CheckTool(tool);
  return out;
}

}  // namespace

Result<void> RegisterToolConfigBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ReadToolConfig", [](std::string tool) { return ReadToolConfig(tool); }, {"tool"}); !r) {
    return r;
  }
  if (auto r = table.Register(
          "SaveToolConfig", [](std::string tool, std::string content) { return SaveToolConfig(tool, content); },
          {"tool", "content"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetToolConfigPath", [](std::string tool) { return GetToolConfigPath(tool); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "OpenToolConfigDir", [](std::string tool) { return toolconfig::OpenConfigDirectory(tool); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetAllToolConfigPaths", [] { return AllConfigPaths(); }); !r) return r;
  if (auto r = table.Register("CheckToolHealth", [](std::string tool) { return toolhealth::CheckTool(tool); }, {"tool"});
      !r) {
    return r;
  }
  return table.Register("CheckAllToolHealth", [] { return CheckAllToolHealth(); });
}

}  // namespace deck::app
