// The configuration files a gateway hookup writes, per tool, for the front-end.
#include "app/configs/write_targets.h"

#include <filesystem>

#include "app/configs/register.h"
#include "app/tools/tool_files.h"
#include "app/tools/toolconfig_access.h"
#include "appconfig/settings.h"
#include "cfgedit/toolfile.h"
#include "toolreg/confighome.h"

namespace deck::app {

namespace {

std::string Env(const EnvLookup& lookup, std::string_view name) {
  if (!lookup) return "";
  return lookup(name).value_or("");
}

// Inside the folder: relative path formable, not the folder itself, not "..".
bool Inside(std::string_view path, std::string_view dir) {
  std::filesystem::path rel =
      std::filesystem::path(CleanPath(path)).lexically_relative(std::filesystem::path(CleanPath(dir)));
  std::string r = rel.generic_string();
  return !r.empty() && r != "." && !r.starts_with("..");
}

}  // namespace

std::string openCodeEnvVar(std::string_view path, const EnvLookup& lookup) {
  if (!Env(lookup, "KAVRA_OPENCODE_CONFIG").empty()) return "KAVRA_OPENCODE_CONFIG";
  if (!Env(lookup, "KAVRA_OPENCODE_CONFIG_DIR").empty()) return "KAVRA_OPENCODE_CONFIG_DIR";
  if (std::string xdg = Env(lookup, "XDG_CONFIG_HOME"); !xdg.empty() && Inside(path, JoinPath(xdg, "opencode"))) {
    return "XDG_CONFIG_HOME";
  }
  if (std::string local = Env(lookup, "LOCALAPPDATA");
      !local.empty() && Inside(path, JoinPath(local, "xdg.config/opencode"))) {
    return "LOCALAPPDATA";
  }
  return "";
}

ConfigWriteTarget writeTargetFor(const std::string& tool, const std::string& path, const EnvLookup& lookup) {
  ConfigWriteTarget t{tool, path, path, false, "", false};
  if (tool == "opencode") {
    if (ToolConfigs().OpenCodeWriteTarget) {
      auto oc = ToolConfigs().OpenCodeWriteTarget();
      t.path = oc.path;
      t.resolved = oc.resolved;
      t.isLink = oc.isLink;
    }
    t.envVar = openCodeEnvVar(t.path, lookup);
  } else if (tool == "claude") {
    if (auto home = HomeDir()) {
      std::string settings = toolreg::ClaudeSettingsPathIn(*home, lookup);
      auto resolved = cfgedit::Target(settings);
      t.path = settings;
      t.resolved = resolved ? *resolved : settings;
      t.isLink = cfgedit::IsLink(settings);
      t.envVar = toolreg::ClaudeConfigDirIn(*home, lookup).var;
    }
  } else {
    if (auto src = toolreg::ConfigHomeSource(tool, lookup); !src.var.empty()) t.envVar = src.var;
    if (auto resolved = cfgedit::Target(path)) t.resolved = *resolved;
    t.isLink = cfgedit::IsLink(path);
  }
  auto info = Stat(t.resolved);
  t.exists = info && !info->IsDir();
  return t;
}

std::vector<ConfigWriteTarget> collectWriteTargets(const std::map<std::string, std::string>& table,
                                                   const EnvLookup& lookup) {
  std::vector<ConfigWriteTarget> out;
  for (const auto& [tool, path] : table) out.push_back(writeTargetFor(tool, path, lookup));  // map: sorted ids
  return out;
}

Result<std::vector<ConfigWriteTarget>> GetConfigWriteTargets() {
  if (auto settings = appconfig::LoadAppSettings(); settings && settings->appMode == "enduser") {
    return Fail("当前为白标终端用户模式,不提供工具配置写入位置查询");
  }
  return collectWriteTargets(AllConfigPaths(), [](std::string_view name) { return Getenv(name); });
}

Result<void> RegisterWriteTargetBindings(bind::BindingTable& table) {
  return table.Register("GetConfigWriteTargets", [] { return GetConfigWriteTargets(); });
}

}  // namespace deck::app
