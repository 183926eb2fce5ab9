#include "app/app.h"
#include "app/tools/register.h"
#include "app/neighbours.h"
#include "app/tools/tool_manifest_front.h"
#include "base/fmt.h"
#include "datadir/datadir.h"

namespace deck::app {

std::function<void(const toolmanifest::ManifestPtr&)> installerSetManifest;

namespace {

std::string DataFolder() {
  App* app = ActiveApp();
  return app ? app->DataDir() : datadir::AppDataBaseDir();
}

// Each edit is followed by a refresh in the background; the edit itself
// answers at once.
void RefreshAfterOverride() {
  if (App* app = ActiveApp()) {
    app->Go("refresh-manifest-after-override", [app](std::stop_token) { app->RefreshManifest(); });
  }
}

const Error& ErrNoToolName() {
  static const Error& err = *new Error("tool name required");
  return err;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ToolManifestRow& row) {
  j = nlohmann::ordered_json::object();
  j["name"] = row.name;
  j["type"] = row.type;
  if (!row.npm_package.empty()) j["npmPackage"] = row.npm_package;
  j["latestVersion"] = row.latest_version;
  j["status"] = row.status;
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  for (const auto& [k, a] : row.platforms) p[k] = a;
  j["platforms"] = std::move(p);
  j["overridden"] = row.overridden;
}

toolmanifest::ManifestPtr ActiveManifest() {
  App* app = ActiveApp();
  return app ? app->Manifest() : toolmanifest::Builtin();
}

void App::RefreshManifest() {
  auto n = GetNeighbours();
  const std::string base = n.endpointSettings ? n.endpointSettings().APIEndpoint : std::string();
  toolmanifest::ManifestPtr m = toolmanifest::Fetch(deck::Context(StopToken()), base, dataDir_);
  if (!m) m = toolmanifest::Builtin();
  manifest_.store(m);
  if (installer::Manager* mgr = services().instMgr.get()) mgr->SetManifest(m);
  if (installerSetManifest) installerSetManifest(m);
}

toolmanifest::ManifestPtr App::Manifest() const {
  auto m = manifest_.load();
  return m ? m : toolmanifest::Builtin();
}

Result<ToolManifestAdminView> GetToolManifestAdminView() {
  auto active = ActiveManifest();
  auto overrides = toolmanifest::LoadOverrides(DataFolder());
  if (!overrides) return Fail(Errorf("load overrides: %w", overrides.error()));
  const toolmanifest::Manifest merged = toolmanifest::Merge(active.get(), &*overrides);
  ToolManifestAdminView view;
  for (const auto& [id, e] : merged.tools) {  // std::map: ascending byte order
    view.rows.push_back(
        {id, e.type, e.npm_package, e.latest_version, e.status, e.platforms, overrides->tools.contains(id)});
  }
  view.updated_at = overrides->updated_at;
  return view;
}

Result<void> SaveToolManifestEntry(std::string_view tool, const toolmanifest::ToolEntry& entry) {
  if (tool.empty()) return Fail(ErrNoToolName());
  if (auto r = toolmanifest::SetOverride(DataFolder(), tool, entry); !r) return r;
  RefreshAfterOverride();
  return {};
}

Result<void> DeleteToolManifestEntry(std::string_view tool) {
  if (tool.empty()) return Fail(ErrNoToolName());
  if (auto r = toolmanifest::DeleteOverride(DataFolder(), tool); !r) return r;
  RefreshAfterOverride();
  return {};
}

Result<void> ResetToolManifestOverrides() {
  if (auto r = toolmanifest::SaveOverrides(DataFolder(), {}); !r) return r;
  RefreshAfterOverride();
  return {};
}

Result<void> RegisterToolManifestBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetToolManifestAdminView", [] { return GetToolManifestAdminView(); }); !r) return r;
  if (auto r = table.Register(
          "SaveToolManifestEntry",
          [](std::string tool, toolmanifest::ToolEntry entry) { return SaveToolManifestEntry(tool, entry); },
          {"toolName", "entry"});
      !r) {
    return r;
  }
  if (auto r = table.Register("DeleteToolManifestEntry", [](std::string tool) { return DeleteToolManifestEntry(tool); },
                              {"toolName"});
      !r) {
    return r;
  }
  return table.Register("ResetToolManifestOverrides", [] { return ResetToolManifestOverrides(); });
}

}  // namespace deck::app
