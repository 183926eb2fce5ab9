// The tool download manifest as the application holds it, and the
// administration methods that show the merged manifest and edit the user's
// overrides. The active manifest is replaced whole and never changed after
// it is published; readers take it without a lock.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bind/bind.h"
#include "toolmanifest/manifest.h"

namespace deck::app {

struct ToolManifestRow {
  std::string name;
  std::string type;
  std::string npm_package;
  std::string latest_version;
  std::string status;
  std::map<std::string, toolmanifest::PlatformAsset> platforms;
  bool overridden = false;
};
void to_json(nlohmann::ordered_json& j, const ToolManifestRow& row);

struct ToolManifestAdminView {
  std::vector<ToolManifestRow> rows{};
  std::string upstream_source{};
  std::string updated_at{};

  static constexpr std::string_view kTsName = "ToolManifestAdminView";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("rows", &ToolManifestAdminView::rows),
                      bind::Field("upstreamSource", &ToolManifestAdminView::upstream_source),
                      bind::Field("updatedAt", &ToolManifestAdminView::updated_at)};
  }
};

// Told of each refreshed manifest after the installer manager; unset by
// default.
extern std::function<void(const toolmanifest::ManifestPtr&)> installerSetManifest;

// The active manifest of the running application, the built-in one before
// the first refresh or without an application.
toolmanifest::ManifestPtr ActiveManifest();

Result<ToolManifestAdminView> GetToolManifestAdminView();
Result<void> SaveToolManifestEntry(std::string_view tool, const toolmanifest::ToolEntry& entry);
Result<void> DeleteToolManifestEntry(std::string_view tool);
Result<void> ResetToolManifestOverrides();

}  // namespace deck::app

namespace deck::bind {
template <>
struct TsRecord<toolmanifest::ToolEntry> {
  static constexpr std::string_view kName = "ToolManifestEntry";
  static std::string Declaration() {
    return "export interface ToolManifestAsset {\n  url: string\n  sha256?: string\n}\n"
           "export interface ToolManifestEntry {\n  type: string\n  npm_package?: string\n  latest_version: string\n"
           "  platforms?: Record<string, ToolManifestAsset>\n  status?: string\n}\n";
  }
};
template <>
struct TsRecord<app::ToolManifestRow> {
  static constexpr std::string_view kName = "ToolManifestRow";
  static std::string Declaration() {
    return "export interface ToolManifestRow {\n  name: string\n  type: string\n  npmPackage?: string\n"
           "  latestVersion: string\n  status: string\n  platforms: Record<string, { url: string; sha256?: string }>\n"
           "  overridden: boolean\n}\n";
  }
};
}  // namespace deck::bind
