// The two local model servers the program knows, Ollama and LM Studio: are
// they running, which models do they serve, is Ollama new enough for the
// Anthropic Messages dialect; the upstream channels a detection suggests; and
// the steps (and a text to copy) for importing a downloaded weights file into
// either. Only the servers' local HTTP APIs are read; nothing is started,
// installed or configured here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace deck::localmodel {

inline constexpr std::string_view kOllamaEndpoint = "http://127.0.0.1:11434";
inline constexpr std::string_view kLMStudioEndpoint = "http://127.0.0.1:1234";
// Used in every step when no usable path is given.
inline constexpr std::string_view kPathPlaceholder = "<模型文件路径>";
inline constexpr std::string_view kFallbackModelName = "my-model";

struct Model {
  std::string name{};
  int64_t sizeByte = 0;   // left out when 0
  std::string modified{};   // as the server gives it; left out when empty
};

struct Runtime {
  std::string kind{};  // "ollama" or "lmstudio"
  bool running = false;
  std::string version{};  // Ollama only; left out when empty
  std::string endpoint{};
  bool anthropicCompatible = false;
  bool versionUnknown = false;  // left out when false
  std::vector<Model> models{};    // left out when empty
  std::string probeError{};       // left out when empty
};

struct Report {
  std::string generatedAt{};
  Runtime ollama;
  Runtime lmStudio;
};

struct RelayHint {
  std::string name{}, baseUrl{};
  bool exclusive = true;
  std::string reason{};
};

struct ImportStep {
  std::string id{};
  std::string kind{};    // "file", "command" or "note"
  std::string target{};  // file name, or "powershell"/"sh"; left out when empty
  std::string text{};    // left out when empty
};

void to_json(nlohmann::ordered_json& j, const Model& m);
void to_json(nlohmann::ordered_json& j, const Runtime& r);
void to_json(nlohmann::ordered_json& j, const Report& r);
void to_json(nlohmann::ordered_json& j, const RelayHint& h);
void to_json(nlohmann::ordered_json& j, const ImportStep& s);

struct DetectOptions {
  // Empty: KAVRA_OLLAMA_URL / KAVRA_LMSTUDIO_URL when set, else the fixed ports.
  std::string ollamaURL{}, lmStudioURL{};
  // Null: the process-wide transport.
  std::shared_ptr<platform::http::Transport> transport;
  std::chrono::milliseconds overall{2000};
  std::chrono::milliseconds perRequest{800};
};

// Probes both servers at once; returns within the overall limit.
Report Detect(const Context& ctx, const DetectOptions& opts = {});
// One hint per running server, Ollama first.
std::vector<RelayHint> AutoMountHints(const Report& report);
// "ollama", "lmstudio", or anything else for both lists (Ollama first).
std::vector<ImportStep> ImportSteps(std::string_view engine, std::string_view path);
// The steps as one text to copy, ending in exactly one line break; lang "en" writes its
// comments (and the path placeholder) in English, anything else in Chinese.
std::string ImportHint(std::string_view engine, std::string_view path, std::string_view lang = "zh");

// Exposed for tests.
bool isConnRefused(const Error& err);
std::optional<std::pair<int, int>> parseSemverMajorMinor(std::string_view version);
std::string modelNameFor(std::string_view path);
bool windowsStyle(std::string_view path);
// (shell, quoted path)
std::pair<std::string, std::string> quoteForShell(std::string_view path);

}  // namespace deck::localmodel
