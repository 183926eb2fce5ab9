// The tool download manifest: for each catalogue tool, how it is installed
// (an npm package or a downloaded program), its latest version, where each
// platform's download lies with its SHA-256, and whether it may be installed
// yet. It is assembled from the hub's manifest (cached for six hours), a
// built-in manifest that also holds back unreleased tools, and the user's
// overrides file. Installers run what an entry names, so every download an
// entry carries must be an https address with a SHA-256 to check it against.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::toolmanifest {

inline constexpr std::string_view kCacheFile = "tool_manifest_cache.json";
inline constexpr std::string_view kOverridesFile = "tool_manifest_overrides.json";
inline constexpr std::string_view kManifestPath = "/api/v2/tools/download-manifest";
inline constexpr std::string_view kComingSoon = "coming-soon";
// The hub's answer is read up to this size; a manifest of every tool is a few KiB.
inline constexpr std::size_t kMaxManifestBody = std::size_t{4} << 20;

struct PlatformAsset {
  std::string url{};
  std::string sha256{};
  friend bool operator==(const PlatformAsset&, const PlatformAsset&) = default;
};

struct ToolEntry {
  std::string type{};  // npm or binary
  std::string npm_package{};
  std::string latest_version{};
  std::map<std::string, PlatformAsset> platforms{};  // "windows/amd64" -> asset
  std::string status{};                              // stable, coming-soon
  friend bool operator==(const ToolEntry&, const ToolEntry&) = default;
};

struct Manifest {
  std::string generated_at{};
  std::map<std::string, ToolEntry> tools{};
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Published manifests are shared and never changed afterwards.
using ManifestPtr = std::shared_ptr<const Manifest>;

struct OverridesFile {
  std::string updated_at{};
  std::map<std::string, ToolEntry> tools{};
};

void to_json(nlohmann::ordered_json& j, const PlatformAsset& a);
void to_json(nlohmann::ordered_json& j, const ToolEntry& e);
void to_json(nlohmann::ordered_json& j, const Manifest& m);
void to_json(nlohmann::ordered_json& j, const OverridesFile& o);
// Members this format does not name are ignored; a member of the wrong type
// is an error.
Result<Manifest> ManifestFromJSON(const nlohmann::ordered_json& j);
Result<ToolEntry> EntryFromJSON(const nlohmann::ordered_json& j);
Result<OverridesFile> OverridesFromJSON(const nlohmann::ordered_json& j);

// The built-in manifest, parsed once and shared.
ManifestPtr Builtin();

// The merged manifest; every layer falls back to the next, the built-in
// manifest last. Never empty.
ManifestPtr Fetch(const Context& ctx, std::string_view api_base, std::string_view data_dir);
// The hub's, the cached or the built-in manifest.
ManifestPtr fetchBase(const Context& ctx, std::string_view api_base, std::string_view data_dir);
Result<Manifest> fetchHTTP(const Context& ctx, std::string_view api_base);

struct CacheRecord {
  std::string fetched_at;
  Manifest manifest;
};
Result<CacheRecord> readCache(std::string_view path);
Result<void> writeCache(std::string_view path, const Manifest& manifest);

Result<OverridesFile> LoadOverrides(std::string_view data_dir);
Result<void> SaveOverrides(std::string_view data_dir, OverridesFile overrides);
// Refuses an entry whose downloads are not safe to run (CheckEntry).
Result<void> SetOverride(std::string_view data_dir, std::string_view tool, const ToolEntry& entry);
Result<void> DeleteOverride(std::string_view data_dir, std::string_view tool);

// A new manifest: the given one's tools with every override replacing the
// tool's entry as a whole.
Manifest Merge(const Manifest* manifest, const OverridesFile* overrides);

// Why an entry must not reach an installer, or nothing when it may: each
// platform asset needs an https address with a host and a 64-digit
// hexadecimal SHA-256; an npm package name must be a plain registry name.
std::optional<Error> CheckEntry(std::string_view tool, const ToolEntry& entry);
// The entry without the platform assets CheckEntry refuses, and without an
// npm package name it refuses; `dropped` (when given) counts what was removed.
ToolEntry SafeEntry(const ToolEntry& entry, int* dropped = nullptr);

// Lookups that accept a missing manifest and answer as for a missing tool.
std::string GetPlatformURL(const Manifest* m, std::string_view tool, std::string_view platform);
std::optional<PlatformAsset> GetPlatformAsset(const Manifest* m, std::string_view tool, std::string_view platform);
std::string GetLatestVersion(const Manifest* m, std::string_view tool);
bool IsComingSoon(const Manifest* m, std::string_view tool);

// The hub asked when the endpoint settings name no API base: KAVRA_HUB_URL,
// else the maker's hub.
std::string DefaultAPIBase();

// Replaceable for tests: the wall clock.
extern std::function<Time()> clockNow;
// Where "toolmanifest: corrupt builtin manifest" is reported; the
// application log by default.
extern std::function<void(std::string_view line)> logLine;

}  // namespace deck::toolmanifest

namespace deck::toolmanifest {
// For the front-end binding: throws on a malformed entry (caught by the binding).
void from_json(const nlohmann::ordered_json& j, ToolEntry& e);
}  // namespace deck::toolmanifest
