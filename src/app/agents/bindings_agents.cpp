#include <nlohmann/json.hpp>

#include "app/agents/register.h"
#include "app/app.h"
#include "app/services.h"
#include "base/time.h"

namespace deck::bind {

template <>
struct TsRecord<agent::Profile> {
  static constexpr std::string_view kName = "AgentProfile";
  static std::string Declaration() {
    return "export interface AgentPermissions {\n  allowShell: boolean\n  allowFiles: boolean\n"
           "  allowNetwork: boolean\n}\n\n"
           "export interface AgentProfile {\n  id: string\n  name: string\n  icon: string\n  tags: string[]\n"
           "  toolType: string\n  modelId: string\n  systemPrompt: string\n  mcpServers: string[]\n"
           "  permissions: AgentPermissions\n  projectId?: string\n  status: string\n  configDir?: string\n"
           "  workDir?: string\n  createdAt: string\n  updatedAt: string\n  budgetLimitTokens?: number\n"
           "  budgetLimitCurrency?: number\n  budgetPeriod: string\n  budgetPolicy: string\n}\n";
  }
};

template <>
struct TsRecord<agent::CreateParams> {
  static constexpr std::string_view kName = "AgentCreateParams";
  static std::string Declaration() {
    return "export interface AgentCreateParams {\n  name: string\n  icon?: string\n  tags?: string[]\n"
           "  toolType: string\n  modelId: string\n  systemPrompt?: string\n  mcpServers?: string[]\n"
           "  permissions?: { allowShell?: boolean; allowFiles?: boolean; allowNetwork?: boolean }\n"
           "  projectId?: string\n  workDir?: string\n  budgetLimitTokens?: number | null\n"
           "  budgetLimitCurrency?: number | null\n  budgetPeriod?: string\n  budgetPolicy?: string\n}\n";
  }
};

template <>
struct TsRecord<agent::UpdateParams> {
  static constexpr std::string_view kName = "AgentUpdateParams";
  static std::string Declaration() {
    return "export interface AgentUpdateParams {\n  name?: string\n  icon?: string\n  tags?: string[]\n"
           "  modelId?: string\n  systemPrompt?: string\n  mcpServers?: string[]\n"
           "  permissions?: { allowShell?: boolean; allowFiles?: boolean; allowNetwork?: boolean }\n"
           "  projectId?: string\n  workDir?: string\n  status?: string\n  budgetLimitTokens?: number\n"
           "  budgetLimitCurrency?: number\n  budgetPeriod?: string\n  budgetPolicy?: string\n}\n";
  }
};

template <>
struct TsRecord<agent::ListFilter> {
  static constexpr std::string_view kName = "AgentListFilter";
  static std::string Declaration() {
    return "export interface AgentListFilter {\n  status?: string\n  toolType?: string\n  projectId?: string\n"
           "  tag?: string\n}\n";
  }
};

template <>
struct TsRecord<app::AssistAssistant> {
  static constexpr std::string_view kName = "AssistAssistant";
  static std::string Declaration() {
    return "export interface AssistAssistant {\n  id: string\n  name: string\n  icon: string\n  toolType: string\n"
           "  model: string\n  supported: boolean\n  note?: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

// Runs fn on the container's agent store; without one (no database) every
// profile method gives the same refusal.
template <class F>
auto withStore(F fn) -> decltype(fn(std::declval<agent::Store&>())) {
  agent::Store* store = Core().agentStore.get();
  if (!store) return Fail(std::string(kNoAgentStore));
  return fn(*store);
}

}  // namespace

Result<agent::Profile> CreateAgent(const agent::CreateParams& p) {
  auto created = withStore([&](agent::Store& s) { return s.Create(p); });
  if (created) trackAgentEvent(created->Type, "create");
  return created;
}

Result<std::vector<agent::Profile>> ListAgents(const std::optional<agent::ListFilter>& filter) {
  return withStore([&](agent::Store& s) { return s.List(filter); });
}

Result<agent::Profile> GetAgent(const std::string& id) {
  return withStore([&](agent::Store& s) { return s.Get(id); });
}

Result<agent::Profile> UpdateAgent(const std::string& id, const agent::UpdateParams& p) {
  return withStore([&](agent::Store& s) { return s.Update(id, p); });
}

Result<void> DeleteAgent(const std::string& id) {
  return withStore([&](agent::Store& s) { return s.Delete(id); });
}

void trackAgentEvent(const std::string& tool_type, const std::string& action) {
  analytics::Tracker* tracker = Core().tracker.get();
  if (!tracker) return;
  analytics::Event ev;
  ev.timestamp = FormatRFC3339(Now().Local());
  ev.tool = tool_type;
  ev.action = action;
  ev.success = true;
  auto record = [tracker, ev = std::move(ev)]() mutable { (void)tracker->Record(std::move(ev)); };
  // The running program owns the task (waited for at shutdown); without one
  // there is nothing to outlive the call, so it is written at once.
  if (App* app = ActiveApp()) {
    app->Go("agent-track", [record = std::move(record)](std::stop_token) mutable { record(); });
  } else {
    record();
  }
}

Result<void> RegisterAgentsBindings(bind::BindingTable& table) {
  if (auto r = table.Register("CreateAgent", [](const agent::CreateParams& p) { return CreateAgent(p); }, {"params"});
      !r)
    return r;
  if (auto r = table.Register(
          "ListAgents", [](const std::optional<agent::ListFilter>& f) { return ListAgents(f); }, {"filter"});
      !r)
    return r;
  if (auto r = table.Register("GetAgent", [](const std::string& id) { return GetAgent(id); }, {"id"}); !r) return r;
  if (auto r = table.Register(
          "UpdateAgent", [](const std::string& id, const agent::UpdateParams& p) { return UpdateAgent(id, p); },
          {"id", "params"});
      !r)
    return r;
  if (auto r = table.Register("DeleteAgent", [](const std::string& id) { return DeleteAgent(id); }, {"id"}); !r)
    return r;
  if (auto r = table.Register("AssistGetSettings", [] { return AssistGetSettings(); }); !r) return r;
  if (auto r = table.Register(
          "AssistSaveSettings", [](const AssistSettings& s) { return AssistSaveSettings(s); }, {"settings"});
      !r)
    return r;
  return table.Register("AssistListAssistants", [] { return AssistListAssistants(); });
}

}  // namespace deck::app
