#include "app/tools/toolconfig_access.h"

namespace deck::app {

void UseKnownToolConfigFiles() {
  ToolConfigAccess& a = ToolConfigs();
  if (!a.GetConfigPath) a.GetConfigPath = [](const std::string& tool) { return toolconfig::GetConfigPath(tool); };
  if (!a.ReadConfig) a.ReadConfig = [](const std::string& tool) { return toolconfig::ReadConfig(tool); };
  if (!a.WriteConfig) {
    a.WriteConfig = [](const std::string& tool, const std::string& content) {
      return toolconfig::WriteConfig(tool, content);
    };
  }
  if (!a.GetAllConfigPaths) a.GetAllConfigPaths = [] { return toolconfig::GetAllConfigPaths(); };
  if (!a.OpenCodeWriteTarget) {
    a.OpenCodeWriteTarget = [] {
      auto t = toolconfig::OpenCodeWriteTarget();
      return ToolConfigAccess::WriteTarget{t.path, t.target, t.isLink};
    };
  }
}

ToolConfigAccess& ToolConfigs() {
  static ToolConfigAccess access;
  return access;
}

Result<std::string> GetToolConfigPath(const std::string& tool) {
  if (!ToolConfigs().GetConfigPath) return Fail(std::string(kToolConfigsMissing));
  return ToolConfigs().GetConfigPath(tool);
}

Result<ToolConfigInfo> ReadToolConfig(const std::string& tool) {
  if (!ToolConfigs().ReadConfig) return Fail(std::string(kToolConfigsMissing));
  return ToolConfigs().ReadConfig(tool);
}

Result<void> WriteToolConfig(const std::string& tool, const std::string& content) {
  const ToolConfigAccess& access = ToolConfigs();
  if (!access.WriteConfig) return Fail(std::string(kToolConfigsMissing));
  if (auto r = access.WriteConfig(tool, content); !r) return r;
  if (access.AfterWrite && access.GetConfigPath) {
    if (auto path = access.GetConfigPath(tool)) access.AfterWrite(tool, *path);
  }
  return {};
}

}  // namespace deck::app
