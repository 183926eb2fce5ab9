// The agents area: the agent profiles' front-end methods, and what the
// assistant panel needs of them: its settings file `assist.json`, the
// assistant picker, the child environment of every agent process and the
// resolution of an assistant choice into the record a run uses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/agent.h"
#include "app/bindings.h"
#include "assist/manager.h"
#include "base/error.h"

namespace deck::app {

Result<void> RegisterAgentsBindings(bind::BindingTable& table);

inline constexpr std::string_view kNoAgentStore = "agent store not initialized";

Result<agent::Profile> CreateAgent(const agent::CreateParams& p);
Result<std::vector<agent::Profile>> ListAgents(const std::optional<agent::ListFilter>& filter);
Result<agent::Profile> GetAgent(const std::string& id);
Result<agent::Profile> UpdateAgent(const std::string& id, const agent::UpdateParams& p);
Result<void> DeleteAgent(const std::string& id);
// Records one analytics event for the tool type in the background.
void trackAgentEvent(const std::string& tool_type, const std::string& action);

// The panel's settings, `assist.json` in the data folder.
struct AssistSettings {
  bool preflightByDefault = false;
  bool ignoreEnvApiKey = false;
  std::string lastCwd;

  static constexpr std::string_view kTsName = "AssistSettings";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("preflightByDefault", &AssistSettings::preflightByDefault),
                      bind::Field("ignoreEnvApiKey", &AssistSettings::ignoreEnvApiKey),
                      bind::Field("lastCwd", &AssistSettings::lastCwd)};
  }
};
// Preflight on, the environment's key kept, no folder yet.
AssistSettings DefaultAssistSettings();

// One row of the assistant picker.
struct AssistAssistant {
  std::string id;
  std::string name;
  std::string icon;
  std::string toolType;
  std::string model;
  bool supported = false;
  std::string note;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const AssistAssistant& a);

inline constexpr std::string_view kUnsupportedAssistantNote = "即将支持:面板目前只能驱动 Quarn";

// One server of the temporary MCP configuration a run mounts; empty fields
// are left out.
struct MCPServerJSON {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
};
void to_json(nlohmann::ordered_json& j, const MCPServerJSON& s);

Result<AssistSettings> AssistGetSettings();
Result<void> AssistSaveSettings(const AssistSettings& s);
std::vector<AssistAssistant> AssistListAssistants();

std::string assistSettingsPath();
// The defaults with whatever the file holds decoded over them. A file that
// is there but does not decode is copied aside (".corrupt-<UTC stamp>") once.
AssistSettings loadAssistSettings();
Result<void> saveAssistSettings(const AssistSettings& s);
// Stores the folder of a task that started as lastCwd (failures ignored).
void rememberAssistCwd(const std::string& dir);

// The environment of every agent child: ours with the managed Node runtime,
// without ANTHROPIC_API_KEY when the settings say to ignore it.
std::vector<std::string> assistEnv();
// The built-in assistant for an empty id, else the profile's record.
Result<assist::Assistant> resolveAssistant(const std::string& id);
// The saved presets the names point at, keyed by server name, and the names
// that match none.
std::pair<std::map<std::string, MCPServerJSON>, std::vector<std::string>> resolveMCPServers(
    const std::vector<std::string>& names);
// Points a thread manager's environment and assistant lookup here.
void wireAssistOptions(assist::Options& o);

}  // namespace deck::app
