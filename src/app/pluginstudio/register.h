// The plugin studio's front-end methods: what the wizard can put into a
// plugin (scanned skills, agents and commands, the agent's hooks, MCP
// presets), the dry-run preview, generation with its backups and restore,
// the agent's own validation, the next-step commands, the output folder
// picker and opening a folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bindings.h"
#include "bind/bind.h"
#include "mcp/mcp.h"
#include "pluginstudio/pluginstudio.h"
#include "skillsmgr/scan.h"

namespace deck::app {

// What the wizard can put into a plugin; empty lists are null for the page.
struct PluginStudioSourcesResult {
  std::vector<skillsmgr::Item> Skills;
  std::vector<skillsmgr::Item> Agents;
  std::vector<skillsmgr::Item> Commands;
  std::vector<hooksmgr::Entry> Hooks;
  std::vector<mcp::MCPPreset> MCPPresets;
  std::vector<pluginstudio::HookRawKey> HooksExtraFields;
};
void to_json(bind::Json& j, const PluginStudioSourcesResult& r);

// Replaceable in tests.
struct PluginStudioProviders {
  std::function<std::string()> settingsPath;  // the agent's user settings file, empty when unknown
  std::function<std::string()> dataDir;
  std::function<std::string()> agentCommand;  // Bin of the launch entry "claude", empty without one
  std::function<Result<std::string>(std::string_view)> lookPath;
};
PluginStudioProviders& pluginStudioProviders();

Result<PluginStudioSourcesResult> PluginStudioSources(const std::vector<std::string>& projectDirs);
Result<pluginstudio::GenerateResult> PluginStudioGenerate(const pluginstudio::Spec& spec, bool overwrite);
Result<pluginstudio::RestoreResult> PluginStudioRestore(const std::string& record);
Result<pluginstudio::ValidateResult> PluginStudioValidate(const std::string& dir);
pluginstudio::NextSteps PluginStudioNextSteps(const pluginstudio::GenerateResult& result, std::string_view pluginName,
                                              std::string_view marketplaceName);
Result<std::string> PluginStudioPickOutDir();
Result<void> PluginStudioOpen(const std::string& path);

Result<void> RegisterPluginStudioBindings(bind::BindingTable& table);

}  // namespace deck::app

namespace deck::bind {
template <>
struct TsRecord<pluginstudio::Spec> {
  static constexpr std::string_view kName = "PluginStudioSpec";
  static std::string Declaration();
};
template <>
struct TsRecord<pluginstudio::PreviewResult> {
  static constexpr std::string_view kName = "PluginStudioPreviewResult";
  static std::string Declaration();
};
template <>
struct TsRecord<pluginstudio::CustomerAccessTemplate> {
  static constexpr std::string_view kName = "PluginStudioCustomerAccessResult";
  static std::string Declaration();
};
template <>
struct TsRecord<pluginstudio::GenerateResult> {
  static constexpr std::string_view kName = "PluginStudioGenerateResult";
  static std::string Declaration();
};
template <>
struct TsRecord<pluginstudio::RestoreResult> {
  static constexpr std::string_view kName = "PluginStudioRestoreResult";
  static std::string Declaration();
};
template <>
struct TsRecord<pluginstudio::ValidateResult> {
  static constexpr std::string_view kName = "PluginStudioValidateResult";
  static std::string Declaration();
};
template <>
struct TsRecord<pluginstudio::NextSteps> {
  static constexpr std::string_view kName = "PluginStudioNextSteps";
  static std::string Declaration();
};
template <>
struct TsRecord<app::PluginStudioSourcesResult> {
  static constexpr std::string_view kName = "PluginStudioSourcesResult";
  static std::string Declaration();
};
}  // namespace deck::bind
