#include "app/pluginstudio/register.h"

#include <filesystem>
#include <optional>

#include "app/agenthooks/register.h"
#include "app/app.h"
#include "app/services.h"
#include "app/tools/launch.h"
#include "app/tools/launch_script.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "hookbridge/settings_path.h"
#include "skillsmgr/open.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

// The form's own records are declared with it; the answers refer to them.
std::string TsRecord<pluginstudio::Spec>::Declaration() {
  return R"(export interface PluginStudioMCPServer {
  type?: string; command?: string; args?: string[]; env?: Record<string, string>; url?: string;
  headers?: Record<string, string>;
}
export interface PluginStudioUserConfigField {
  type: string; title: string; description: string; required?: boolean; default?: unknown; sensitive?: boolean;
  options?: string[]; multiple?: boolean; min?: number; max?: number;
}
export interface PluginStudioHookEntry {
  event: string; matcher: string; command: string; args?: string[]; async?: boolean; timeout?: number; managed: boolean;
}
export interface PluginStudioHookRawKey { event: string; matcher: string; command: string }
export interface PluginStudioSpec {
  name: string; displayName?: string; version?: string; description?: string;
  author: { name: string; email?: string; url?: string }; homepage?: string; license?: string; keywords?: string[];
  defaultEnabled: boolean; skills?: string[]; commands?: string[]; agents?: string[]; hooks?: PluginStudioHookEntry[];
  mcpServers?: Record<string, PluginStudioMCPServer>; userConfig?: Record<string, PluginStudioUserConfigField>;
  hooksExtraFields?: PluginStudioHookRawKey[]; includeMarketplace: boolean; marketplaceName?: string; outDir: string;
  brand?: { name: string };
})";
}

std::string TsRecord<pluginstudio::PreviewResult>::Declaration() {
  return R"(export interface PluginStudioIssue { code: string; severity: "error" | "warn"; message: string }
export interface PluginStudioFileEntry { path: string; source?: string; size: number; dir: boolean }
export interface PluginStudioPreviewResult {
  pluginDir: string; marketplaceDir?: string; files: PluginStudioFileEntry[]; pluginJson: string;
  marketplaceJson?: string; issues: PluginStudioIssue[]; totalBytes: number; blocked: boolean;
})";
}

std::string TsRecord<pluginstudio::CustomerAccessTemplate>::Declaration() {
  return R"(export interface PluginStudioCustomerAccessResult {
  serverName: string; server: PluginStudioMCPServer; userConfig: Record<string, PluginStudioUserConfigField>;
})";
}

std::string TsRecord<pluginstudio::GenerateResult>::Declaration() {
  return R"(export interface PluginStudioGenerateResult {
  pluginDir: string; marketplaceDir?: string; backupManifest?: string; filesWritten: number; generatedAt: string;
})";
}

std::string TsRecord<pluginstudio::RestoreResult>::Declaration() {
  return R"(export interface PluginStudioRestoreResult { restoredPath: string; freshBackupManifest?: string })";
}

std::string TsRecord<pluginstudio::ValidateResult>::Declaration() {
  return R"(export interface PluginStudioValidateResult {
  skipped: boolean; toolError?: boolean; message: string; summary?: string; output?: string; passed: boolean;
})";
}

std::string TsRecord<pluginstudio::NextSteps>::Declaration() {
  return R"(export interface PluginStudioNextSteps {
  localAddMarketplace?: string; localInstall: string; teamAddMarketplace?: string; resellerNote: string;
  sourceUrls: string[];
})";
}

// The skills page declares SkillItem and the MCP page McpPreset.
std::string TsRecord<app::PluginStudioSourcesResult>::Declaration() {
  return R"(export interface PluginStudioSourcesResult {
  skills: SkillItem[] | null; agents: SkillItem[] | null; commands: SkillItem[] | null;
  hooks: PluginStudioHookEntry[] | null; mcpPresets: McpPreset[] | null;
  hooksExtraFields: PluginStudioHookRawKey[] | null;
})";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

template <class T>
bind::Json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  bind::Json out = bind::Json::array();
  for (const auto& x : items) out.push_back(x);
  return out;
}

std::vector<mcp::MCPPreset> userPresets(const std::string& dataDir) {
  if (const mcp::Store* store = Core().mcpStr.get()) {
    auto listed = store->ListPresets();
    return listed ? *listed : std::vector<mcp::MCPPreset>{};
  }
  auto store = mcp::NewStore(dataDir);
  if (!store) return {};
  auto listed = store->ListPresets();
  return listed ? *listed : std::vector<mcp::MCPPreset>{};
}

}  // namespace

void to_json(bind::Json& j, const PluginStudioSourcesResult& r) {
  j = bind::Json::object();
  j["skills"] = listOrNull(r.Skills);
  j["agents"] = listOrNull(r.Agents);
  j["commands"] = listOrNull(r.Commands);
  j["hooks"] = listOrNull(r.Hooks);  // as the hooks editor sends them
  j["mcpPresets"] = listOrNull(r.MCPPresets);
  j["hooksExtraFields"] = listOrNull(r.HooksExtraFields);
}

PluginStudioProviders& pluginStudioProviders() {
  static PluginStudioProviders p{
      .settingsPath = [] { return hookbridge::claudeSettingsPath(); },
      .dataDir = [] { return datadir::AppDataBaseDir(); },
      .agentCommand =
          [] {
            const auto& table = launchTable();
            auto it = table.find("claude");
            return it == table.end() ? std::string() : it->second.Bin;
          },
      .lookPath = [](std::string_view name) { return lookPathFresh(name); },
  };
  return p;
}

Result<PluginStudioSourcesResult> PluginStudioSources(const std::vector<std::string>& projectDirs) {
  auto report = skillsmgr::Scan(ActiveAppContext(), projectDirs);
  if (!report) return Fail(report.error());
  PluginStudioSourcesResult out;
  for (auto& item : report->Items) {
    if (item.Broken) continue;
    if (item.Kind == skillsmgr::kKindSkill) {
      out.Skills.push_back(std::move(item));
    } else if (item.Kind == skillsmgr::kKindAgent) {
      out.Agents.push_back(std::move(item));
    } else if (item.Kind == skillsmgr::kKindCommand) {
      out.Commands.push_back(std::move(item));
    }
  }
  const PluginStudioProviders& p = pluginStudioProviders();
  const std::string settings = p.settingsPath();
  if (!settings.empty()) {
    if (auto hooks = hooksmgr::List(settings)) out.Hooks = std::move(*hooks);
  }
  out.HooksExtraFields = pluginstudio::ScanHookExtraFields(settings);
  out.MCPPresets = userPresets(p.dataDir());
  for (auto& preset : mcp::BuiltinPresets()) out.MCPPresets.push_back(std::move(preset));
  return out;
}

Result<pluginstudio::GenerateResult> PluginStudioGenerate(const pluginstudio::Spec& spec, bool overwrite) {
  return pluginstudio::Generate(overwrite, pluginStudioProviders().dataDir(), spec);
}

Result<pluginstudio::RestoreResult> PluginStudioRestore(const std::string& record) {
  return pluginstudio::Restore(record, pluginStudioProviders().dataDir());
}

Result<pluginstudio::ValidateResult> PluginStudioValidate(const std::string& dir) {
  const PluginStudioProviders& p = pluginStudioProviders();
  const std::string command = p.agentCommand();
  auto found = command.empty() ? Result<std::string>(Fail("no agent")) : p.lookPath(command);
  if (!found) {
    pluginstudio::ValidateResult skipped;
    skipped.Skipped = true;
    skipped.Message = "未安装,跳过校验";
    return skipped;
  }
  // The agent is run from where the lookup found it: it may live in a tool
  // folder the program's own PATH does not name.
  std::error_code ec;
  const auto abs = std::filesystem::absolute(*found, ec);
  return pluginstudio::Validate(ActiveAppContext(), ec ? *found : abs.string(), dir);
}

pluginstudio::NextSteps PluginStudioNextSteps(const pluginstudio::GenerateResult& result, std::string_view pluginName,
                                              std::string_view marketplaceName) {
  return pluginstudio::BuildNextSteps(pluginStudioProviders().agentCommand(), TrimSpace(pluginName),
                                      TrimSpace(marketplaceName), result);
}

Result<std::string> PluginStudioPickOutDir() {
  App* app = ActiveApp();
  uiruntime::OpenDialogOptions opts;
  opts.title = "选择插件输出目录";
  return uiruntime::OpenDirectoryDialog(app ? app->Context() : platform::shell::WindowContext(), opts);
}

Result<void> PluginStudioOpen(const std::string& path) { return skillsmgr::OpenDir(path); }

Result<void> RegisterPluginStudioBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "PluginStudioSources",
          [](std::vector<std::string> projectDirs) { return PluginStudioSources(projectDirs); }, {"projectDirs"});
      !r) {
    return r;
  }
  // The dry run never fails: every problem comes back as an issue.
  if (auto r = table.Register(
          "PluginStudioPreview", [](pluginstudio::Spec spec) { return pluginstudio::Preview(spec); }, {"spec"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "PluginStudioGenerate",
          [](pluginstudio::Spec spec, bool overwrite) { return PluginStudioGenerate(spec, overwrite); },
          {"spec", "overwrite"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "PluginStudioRestore", [](std::string record) { return PluginStudioRestore(record); }, {"backupManifest"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "PluginStudioValidate", [](std::string dir) { return PluginStudioValidate(dir); }, {"pluginDir"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "PluginStudioNextSteps",
          [](pluginstudio::GenerateResult result, std::string pluginName, std::string marketplaceName) {
            return PluginStudioNextSteps(result, pluginName, marketplaceName);
          },
          {"result", "pluginName", "marketplaceName"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "PluginStudioCustomerAccessTemplate",
          [](std::string name) { return pluginstudio::CustomerAccessMCPTemplate(name); }, {"serverName"});
      !r) {
    return r;
  }
  if (auto r = table.Register("PluginStudioPickOutDir", [] { return PluginStudioPickOutDir(); }); !r) return r;
  return table.Register("PluginStudioOpen", [](std::string path) { return PluginStudioOpen(path); }, {"path"});
}

}  // namespace deck::app
