#include "app/tools/toolconfig_access.h"

#include "app/tools/tool_files.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::app {

namespace {

Result<std::string> KnownPath(const std::string& tool) {
  auto paths = AllConfigPaths();
  auto it = paths.find(tool);
  if (it == paths.end()) return Fail(Sprintf("unknown tool: %s", tool));
  return it->second;
}

std::string LanguageOf(std::string_view path) {
  if (HasSuffix(path, ".toml")) return "toml";
  if (HasSuffix(path, ".yml") || HasSuffix(path, ".yaml")) return "yaml";
  return "json";
}

}  // namespace

void UseKnownToolConfigFiles() {
  ToolConfigAccess& a = ToolConfigs();
  if (!a.GetConfigPath) a.GetConfigPath = KnownPath;
  if (!a.ReadConfig) {
    a.ReadConfig = [](const std::string& tool) -> Result<ToolConfigInfo> {
      auto path = KnownPath(tool);
      if (!path) return Fail(path.error());
      ToolConfigInfo info{.tool = tool, .path = *path, .language = LanguageOf(*path)};
      auto text = ReadFile(*path);
      if (!text) {
        if (Is(text.error(), ErrNotExist())) return info;
        return Fail(Errorf("failed to read config %s: %w", *path, text.error()));
      }
      info.exists = true;
      info.content = std::move(*text);
      return info;
    };
  }
  if (!a.WriteConfig) {
    a.WriteConfig = [](const std::string& tool, const std::string& content) -> Result<void> {
      auto path = KnownPath(tool);
      if (!path) return Fail(path.error());
      if (auto r = atomicfile::WriteFile(*path, content, 0600); !r) {
        return Fail(Errorf("failed to write config %s: %w", *path, r.error()));
      }
      return {};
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
