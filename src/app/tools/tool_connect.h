// Codex and Gemini CLI pointed at the local gateway through their own files:
// the previews the Tools page shows before a connect, the connect itself,
// and the disconnects that the restore-original action reaches through the
// guard hooks.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "app/configs/original_config.h"
#include "base/error.h"
#include "bind/bind.h"

namespace deck::app {

struct CodexConnectPreview {
  std::string configPath{};
  std::string baseUrl{};
  std::string currentProvider{};
  std::string currentBaseUrl{};
  std::vector<std::string> changes{};
  std::vector<std::string> legacyMigrated{};
  std::vector<std::string> warnings{};
  bool blocked = false;
  std::string blockReason{};

  static constexpr std::string_view kTsName = "CodexConnectPreview";
  static constexpr auto Fields() {
    using P = CodexConnectPreview;
    return std::tuple{bind::Field("configPath", &P::configPath),     bind::Field("baseUrl", &P::baseUrl),
                      bind::Field("currentProvider", &P::currentProvider),
                      bind::Field("currentBaseUrl", &P::currentBaseUrl), bind::Field("changes", &P::changes),
                      bind::Field("legacyMigrated", &P::legacyMigrated), bind::Field("warnings", &P::warnings),
                      bind::Field("blocked", &P::blocked),              bind::Field("blockReason", &P::blockReason)};
  }
};

struct GeminiConnectPreview {
  std::string envPath{};
  std::string settingsPath{};
  std::string baseUrl{};
  std::string currentBaseUrl{};
  std::vector<std::string> warnings{};
  bool blocked = false;
  std::string blockReason{};

  static constexpr std::string_view kTsName = "GeminiConnectPreview";
  static constexpr auto Fields() {
    using P = GeminiConnectPreview;
    return std::tuple{bind::Field("envPath", &P::envPath),         bind::Field("settingsPath", &P::settingsPath),
                      bind::Field("baseUrl", &P::baseUrl),         bind::Field("currentBaseUrl", &P::currentBaseUrl),
                      bind::Field("warnings", &P::warnings),       bind::Field("blocked", &P::blocked),
                      bind::Field("blockReason", &P::blockReason)};
  }
};

// What a connect from the Tools page wrote.
struct GatewayConnectOutcome {
  std::string tool{};
  std::string baseUrl{};
  std::vector<std::string> changes{};
  std::vector<std::string> warnings{};
  bool firstConnect = false;
  std::string backupPath{};

  static constexpr std::string_view kTsName = "GatewayConnectOutcome";
  static constexpr auto Fields() {
    using P = GatewayConnectOutcome;
    return std::tuple{bind::Field("tool", &P::tool),         bind::Field("baseUrl", &P::baseUrl),
                      bind::Field("changes", &P::changes),   bind::Field("warnings", &P::warnings),
                      bind::Field("firstConnect", &P::firstConnect), bind::Field("backupPath", &P::backupPath)};
  }
};

// The gateway address in a tool's form, localhost written as 127.0.0.1.
std::string toolGatewayURL(std::string_view tool);

// The app registry's connected mark of the tool, when a registry is wired.
void markToolConnected(std::string_view tool, bool connected);

// The connected-app token the gateway knows the tool by.
Result<std::string> toolAppToken(std::string_view tool);

Result<CodexConnectPreview> GetCodexConnectPreview();
Result<GatewayConnectOutcome> ConnectCodexToGateway();
Result<ToolConfigResult> disconnectCodex();

Result<GeminiConnectPreview> GetGeminiConnectPreview();
Result<GatewayConnectOutcome> ConnectGeminiToGateway();
Result<ToolConfigResult> disconnectGemini();
void wireGeminiConnection();
Result<void> RegisterGeminiConnectBindings(bind::BindingTable& table);

// Installs the disconnects, the registry mark and the gateway address into
// GuardHooks(); called once the service container exists.
void WireToolConnections();

}  // namespace deck::app
