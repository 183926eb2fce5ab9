#include "app/mcp/register.h"

#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/services.h"
#include "appfiles/appfiles.h"
#include "datadir/datadir.h"
#include "mcp/mcp.h"

namespace deck::app {

void to_json(bind::Json& j, const McpMarketResult& r) { j = {{"success", r.success}, {"message", r.message}}; }

void to_json(bind::Json& j, const McpMarketInstallResult& r) {
  j = {{"success", r.success}, {"message", r.message}};
  if (!r.statuses.empty()) j["statuses"] = r.statuses;
}

void to_json(bind::Json& j, const McpMarketPresetResult& r) {
  j = {{"success", r.success}, {"message", r.message}};
  if (!r.presetId.empty()) j["presetId"] = r.presetId;
}

}  // namespace deck::app

namespace deck::bind {

template <>
struct TsRecord<mcp::MCPServer> {
  static constexpr std::string_view kName = "McpServerEntry";
  static std::string Declaration() {
    return "export interface McpServerEntry {\n  name: string\n  command?: string\n  args?: string[]\n"
           "  env?: Record<string, string>\n  url?: string\n  type: string\n}\n";
  }
};

template <>
struct TsRecord<mcp::MCPPreset> {
  static constexpr std::string_view kName = "McpPreset";
  static std::string Declaration() {
    return "export interface McpPreset {\n  id: string\n  name: string\n  description: string\n"
           "  server: McpServerEntry\n  tags: string[] | null\n}\n";
  }
};

template <>
struct TsRecord<mcpmarket::MarketServer> {
  static constexpr std::string_view kName = "McpMarketServer";
  static std::string Declaration() {
    return "export interface McpMarketServer {\n  id: string\n  qualifiedName?: string\n  name: string\n"
           "  description: string\n  category: string\n  author?: string\n  installCommand?: string\n"
           "  configSchema?: { type?: string; properties?: Record<string, { type?: string; description?: string }>; "
           "required?: string[] }\n"
           "  capabilities?: string[]\n  stars: number\n  verified: boolean\n  homepage?: string\n"
           "  builtin: boolean\n  fetchedAt: string\n}\n";
  }
};

template <>
struct TsRecord<app::McpMarketResult> {
  static constexpr std::string_view kName = "McpMarketResult";
  static std::string Declaration() {
    return "export interface McpMarketResult {\n  success: boolean\n  message: string\n}\n";
  }
};

template <>
struct TsRecord<app::McpMarketInstallResult> {
  static constexpr std::string_view kName = "McpMarketInstallResult";
  static std::string Declaration() {
    return "export interface McpInstallStatus {\n  tool: string\n  ok: boolean\n  path?: string\n  error?: string\n}\n\n"
           "export interface McpMarketInstallResult {\n  success: boolean\n  message: string\n"
           "  statuses?: McpInstallStatus[]\n}\n";
  }
};

template <>
struct TsRecord<app::McpMarketPresetResult> {
  static constexpr std::string_view kName = "McpMarketPresetResult";
  static std::string Declaration() {
    return "export interface McpMarketPresetResult {\n  success: boolean\n  message: string\n  presetId?: string\n}\n";
  }
};

template <>
struct TsRecord<mcphub::ServerSpec> {
  static constexpr std::string_view kName = "McpHubServer";
  static std::string Declaration() {
    return "export interface McpHubServer {\n  name: string\n  transport: string\n  command?: string\n"
           "  args?: string[]\n  url?: string\n  env?: Record<string, string>\n}\n";
  }
};

template <>
struct TsRecord<mcphub::ToolDesc> {
  static constexpr std::string_view kName = "McpHubTool";
  static std::string Declaration() {
    return "export interface McpHubTool {\n  name: string\n  description?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

Result<mcp::Store*> presetStore() {
  if (mcp::Store* store = Core().mcpStr.get()) return store;
  return Fail("mcp store not initialized");
}

}  // namespace

mcphub::Runtime& mcpHub() {
  static mcphub::Runtime hub;  // made once, on the first call, thread-safely
  return hub;
}

McpMarketResult McpMarketRefresh(const std::string& search) {
  mcpmarket::Market market;
  auto refreshed = market.RefreshFromRegistry(ActiveAppContext(), search);
  if (refreshed) return {true, "ok"};
  // The listing keeps the last page fetched; say so rather than only fail.
  if (market.HasCache()) return {false, "offline, cached"};
  return {false, refreshed.error().message()};
}

McpMarketInstallResult McpMarketInstall(const std::string& server_id, const std::map<std::string, std::string>& env,
                                        const std::vector<std::string>& targets) {
  if (server_id.empty()) return {false, "serverID required", {}};
  if (targets.empty()) return {false, "at least one target tool required", {}};
  mcpmarket::Market market;
  auto server = market.GetServer(server_id);
  if (!server) return {false, server.error().message(), {}};
  auto report = market.InstallToTools(ActiveAppContext(), *server, env, targets);
  if (!report) return {false, report.error().message(), {}};
  bool all = true;
  for (const auto& st : report->Statuses) all = all && st.OK;
  return {all, all ? "installed" : "partial install — see statuses", std::move(report->Statuses)};
}

McpMarketPresetResult McpMarketSavePreset(const std::string& server_id, const std::map<std::string, std::string>& env) {
  if (server_id.empty()) return {false, "serverID required", ""};
  auto server = mcpmarket::Market().GetServer(server_id);
  if (!server) return {false, server.error().message(), ""};
  std::optional<mcp::Store> own;
  const mcp::Store* store = Core().mcpStr.get();
  if (store == nullptr) {
    auto made = mcp::NewStore(datadir::AppDataBaseDir());
    if (!made) return {false, made.error().message(), ""};
    own = std::move(*made);
    store = &*own;
  }
  auto saved = mcpmarket::SaveAsPreset(store, *server, env);
  if (!saved) return {false, saved.error().message(), ""};
  return {true, "preset saved", saved->ID};
}

Result<void> RegisterMcpBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ListMCPPresets",
                              []() -> Result<std::vector<mcp::MCPPreset>> {
                                if (mcp::Store* store = Core().mcpStr.get()) return store->ListPresets();
                                return mcp::BuiltinPresets();
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SaveMCPPreset",
          [](mcp::MCPPreset preset) -> Result<void> {
            auto store = presetStore();
            if (!store) return Fail(store.error());
            auto id = (*store)->SavePreset(std::move(preset));
            if (!id) return Fail(id.error());
            return {};
          },
          {"preset"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "DeleteMCPPreset",
          [](std::string id) -> Result<void> {
            auto store = presetStore();
            if (!store) return Fail(store.error());
            return (*store)->DeletePreset(id);
          },
          {"id"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetBuiltinMCPPresets", [] { return mcp::BuiltinPresets(); }); !r) return r;
  if (auto r = table.Register(
          "ApplyMCPServerToTool",
          [](std::string tool, mcp::MCPServer s) {
            return appfiles::ApplyMCPToTool(tool, s.Name, s.Command, s.Args, s.Env, s.URL, s.Type);
          },
          {"toolId", "server"});
      !r) {
    return r;
  }
  if (auto r = table.Register("McpMarketList", [] { return mcpmarket::Market().ListServers(); }); !r) return r;
  if (auto r = table.Register("McpMarketRefresh", McpMarketRefresh, {"search"}); !r) return r;
  if (auto r = table.Register("McpMarketInstall", McpMarketInstall, {"serverId", "env", "targets"}); !r) return r;
  if (auto r = table.Register("McpMarketSavePreset", McpMarketSavePreset, {"serverId", "env"}); !r) return r;
  if (auto r = table.Register(
          "MCPHubRegister",
          [](std::string name, std::string transport, std::string command, std::vector<std::string> args) {
            mcphub::ServerSpec spec;
            spec.Name = std::move(name);
            spec.Transport = std::move(transport);
            spec.Command = std::move(command);
            spec.Args = std::move(args);
            return mcpHub().Register(std::move(spec));
          },
          {"name", "transport", "command", "args"});
      !r) {
    return r;
  }
  if (auto r = table.Register("MCPHubList", [] { return mcpHub().List(); }); !r) return r;
  if (auto r = table.Register(
          "MCPHubProbe",
          [](std::string name, std::vector<std::string> allowlist) -> Result<std::string> {
            // Always a set: an empty list allows nothing.
            std::optional<std::set<std::string>> allow(std::in_place, allowlist.begin(), allowlist.end());
            const Context ctx = ActiveAppContext().WithTimeout(std::chrono::seconds(3));
            if (auto probed = mcpHub().ProbeHealth(ctx, name, allow); !probed) return Fail(probed.error());
            // Only the registration and the allowlist were checked; the server was not contacted.
            return std::string("allowed");
          },
          {"name", "allowlist"});
      !r) {
    return r;
  }
  return table.Register("MCPHubBuiltinTools", [] { return mcphub::BuiltinTools(); });
}

}  // namespace deck::app
