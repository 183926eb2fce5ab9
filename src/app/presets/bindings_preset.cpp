// The built-in presets and the user's own presets from the front-end. Nothing
// here writes a tool's file: the page loads the document into its editor and
// saves or exports it through the document methods.
#include "app/configs/document_ts.h"
#include "app/presets/register.h"
#include "app/services.h"

namespace deck::bind {

std::string TsRecord<preset::Preset>::Declaration() {
  return "export interface ConfigPreset {\n  id: string\n  name: string\n  description: string\n}\n";
}

std::string TsRecord<preset::UserPreset>::Declaration() {
  return "export interface UserPreset {\n  id: string\n  name: string\n  description: string\n  toolType: string\n"
         "  config: unknown\n  createdAt: string\n  updatedAt: string\n}\n";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

Result<preset::UserPresetStore*> Store() {
  preset::UserPresetStore* s = Core().userPresets.get();
  if (s == nullptr) return Fail(std::string(kUserPresetsMissing));
  return s;
}

}  // namespace

Result<void> SaveUserPreset(const preset::UserPreset& p) {
  auto s = Store();
  if (!s) return Fail(s.error());
  return (*s)->Save(p);
}

Result<std::vector<preset::UserPreset>> ListUserPresets(const std::string& tool_type) {
  auto s = Store();
  if (!s) return Fail(s.error());
  return (*s)->List(tool_type);
}

Result<preset::UserPreset> ApplyUserPreset(const std::string& tool_type, const std::string& id) {
  auto s = Store();
  if (!s) return Fail(s.error());
  return (*s)->GetByID(tool_type, id);
}

Result<void> DeleteUserPreset(const std::string& tool_type, const std::string& id) {
  auto s = Store();
  if (!s) return Fail(s.error());
  return (*s)->Delete(tool_type, id);
}

Result<void> RegisterPresetsBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetClaudePresets", [] { return preset::ClaudePresets(); }); !r) return r;
  if (auto r = table.Register("GetCodexPresets", [] { return preset::CodexPresets(); }); !r) return r;
  if (auto r = table.Register("GetGeminiPresets", [] { return preset::GeminiPresets(); }); !r) return r;
  if (auto r = table.Register(
          "ApplyClaudePreset", [](std::string id) { return preset::ApplyClaudePreset(id); }, {"presetId"});
      !r)
    return r;
  if (auto r = table.Register(
          "ApplyCodexPreset", [](std::string id) { return preset::ApplyCodexPreset(id); }, {"presetId"});
      !r)
    return r;
  if (auto r = table.Register(
          "ApplyGeminiPreset", [](std::string id) { return preset::ApplyGeminiPreset(id); }, {"presetId"});
      !r)
    return r;
  if (auto r = table.Register(
          "SaveUserPreset", [](preset::UserPreset p) { return SaveUserPreset(p); }, {"preset"});
      !r)
    return r;
  if (auto r = table.Register(
          "ListUserPresets", [](std::string tool) { return ListUserPresets(tool); }, {"toolType"});
      !r)
    return r;
  if (auto r = table.Register(
          "ApplyUserPreset", [](std::string tool, std::string id) { return ApplyUserPreset(tool, id); },
          {"toolType", "id"});
      !r)
    return r;
  if (auto r = table.Register(
          "DeleteUserPreset", [](std::string tool, std::string id) { return DeleteUserPreset(tool, id); },
          {"toolType", "id"});
      !r)
    return r;
  return RegisterPresetFeedBindings(table);
}

}  // namespace deck::app
