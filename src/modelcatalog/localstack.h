// What the local model stack installs and downloads: the built-in table of
// local engines (Ollama) and of small open-weight models (Qwen3 in GGUF
// form), plus the pick of one engine out of a local-engine detection report.
// Data only; every step that uses it belongs to the local model stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"

namespace deck::modelcatalog {

struct LocalRuntimeSpec {
  std::string ID;
  std::string DisplayName;
  std::string ReleaseAPI;
  std::string AssetName;
  std::string ChecksumAsset;
  std::string AssetURLPrefix;
  std::vector<std::string> Platforms;  // "windows/amd64"
  std::string WingetID;
  std::string ManualURL;
  std::vector<std::string> SilentArgs;
  std::vector<std::string> InstallDirRel;  // below LOCALAPPDATA
  std::string ExeName;
  std::string UninstallerName;
  std::vector<std::string> ServeArgs;
  std::string APIBase;
  int Port = 0;
  int64_t InstallerBytesHint = 0;
  bool SupportsImport = false;
  std::string VerifiedOn;  // YYYY-MM-DD
};

struct LocalModelSpec {
  std::string ID;
  std::string DisplayName;
  std::string Tag;
  std::string Params;
  std::string Quant;
  std::string FileName;
  std::string URL;
  std::string SHA256;
  int64_t SizeBytes = 0;
  int MinRAMGB = 0;
  int MinVRAMGB = 0;
  bool CPUComfortable = false;
  std::string License;
  std::string VerifiedOn;
};

nlohmann::ordered_json ToJSON(const LocalRuntimeSpec& s);
nlohmann::ordered_json ToJSON(const LocalModelSpec& s);

// A new copy of each table on every call: callers may change what they get.
std::vector<LocalRuntimeSpec> LocalRuntimes();
std::vector<LocalModelSpec> LocalModels();

// The records of local-engine detection as far as the engine pick needs
// them; the local-model detection service fills them.
struct LocalDetectedModel {
  std::string Name;
  int64_t SizeByte = 0;
  Time Modified;
};
struct LocalDetectedRuntime {
  std::string Kind;
  bool Running = false;
  std::string Version;
  std::string Endpoint;
  bool AnthropicCompatible = false;
  bool VersionUnknown = false;
  std::vector<LocalDetectedModel> Models;
  std::string ProbeError;
};
struct LocalDetectReport {
  Time GeneratedAt;
  LocalDetectedRuntime Ollama;
  LocalDetectedRuntime LMStudio;
};

// The report's entry for "ollama" or "lmstudio" (exact, lower case) and true;
// an empty entry and false for any other id.
std::pair<LocalDetectedRuntime, bool> LocalRuntimeProbe(std::string_view id, const LocalDetectReport& report);

}  // namespace deck::modelcatalog
