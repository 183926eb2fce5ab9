#include "app/tools/toolconfig_access.h"

namespace deck::app {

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
