// The provider preset table: the known model providers with their display
// data, API bases, dialect endpoints, key hints and plan kind. A document is
// carried inside the program; the signed preset feed may lay a newer one over
// it (the overlay) and take it away again. Every reader sees the active table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "provider/wire.h"

namespace deck::provider {

inline constexpr int64_t kPresetSchema = 1;
inline constexpr size_t kMaxPresetDocBytes = 524288;
inline constexpr size_t kMaxPresets = 300;
inline constexpr size_t kMaxFamilies = 64;
inline constexpr size_t kMaxFamilyPrefixes = 32;
inline constexpr size_t kMaxFamilyPrefixLen = 32;
inline constexpr size_t kMaxPresetFieldRunes = 400;
inline constexpr size_t kMaxPresetURLBytes = 400;

// One dialect a provider speaks and the base address that speaks it.
struct Endpoint {
  std::string Protocol;  // "openai", "anthropic", "gemini"
  std::string BaseURL;
  bool operator==(const Endpoint&) const = default;
};

struct Preset {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::string IconColor;
  std::string Category;  // official, china, proxy, cloud, self-hosted
  std::string BaseURL;
  std::string KeyFormat;
  std::string DocsURL;
  std::string Models;  // comma-separated; items beginning with "(" are notes
  std::string Description;
  bool FreeTier = false;
  bool NeedsProxy = false;
  std::string BalanceKind;
  std::string Group;
  std::string Region;  // cn, global
  std::string Plan;    // payg, coding
  std::vector<Endpoint> Endpoints;
  std::string Source;
  std::map<std::string, std::string> WireNames;
  std::map<std::string, std::string> ExtraBody;  // raw JSON values

  // The base address of the endpoint of that protocol; empty when none.
  std::string EndpointFor(std::string_view protocol) const;
  WireSpec Wire() const { return WireSpec{WireNames, ExtraBody}; }
  bool operator==(const Preset&) const = default;
};

struct PresetDoc {
  int64_t Schema = 0;
  int64_t Version = 0;
  std::string IssuedAt;
  std::vector<ModelFamily> ModelFamilies;
  std::vector<Preset> Presets;
};

// The document carried inside the program.
std::string_view BuiltinPresetJSON();
// Parses the carried document once; "provider: 内嵌预设表无效: %v" when it is
// broken, which start-up treats as fatal. Every other call here works on an
// empty table in that case.
Result<void> InitPresets();

Result<PresetDoc> ParsePresetDoc(std::string_view data);
Result<void> validatePresetDoc(const PresetDoc& doc, const std::vector<ModelFamily>& fallback);
Result<void> validateFamilies(const std::vector<ModelFamily>& families);
Result<void> validatePreset(const std::vector<ModelFamily>& families, const Preset& p);
Result<void> checkEndpointURL(std::string_view address, bool allow_loopback);
Result<void> checkPlanSeparation(const std::vector<Preset>& presets);

// Lays doc over the carried table; refused (and nothing changes) when it is
// invalid or older than the carried or the active version.
Result<void> SetPresetOverlay(const PresetDoc* doc);
void ClearPresetOverlay();
int64_t PresetVersion();
std::vector<Preset> Presets();
std::optional<Preset> PresetByID(std::string_view id);
std::vector<Preset> PresetsByCategory(std::string_view category);
std::vector<ModelFamily> currentFamilies();

// The front-end's form: optional keys left out when empty, extra values as JSON.
nlohmann::ordered_json PresetToJSON(const Preset& p);
// TypeScript declaration of that form.
std::string PresetTsDeclaration();

}  // namespace deck::provider
