#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"
#include "modelcatalog/localstack.h"

namespace deck::modelcatalog {

using Json = nlohmann::ordered_json;

namespace {

std::string huggingFaceURL(std::string_view repo, std::string_view file) {
  return "https://huggingface.co/Qwen/" + std::string(repo) + "/resolve/main/" + std::string(file);
}

// The vendor's download page for the platform this program runs on.
std::string ollamaManualPage() {
#if defined(_WIN32)
  return "https://ollama.com/download/windows";
#elif defined(__APPLE__)
  return "https://ollama.com/download/mac";
#else
  return "https://ollama.com/download/linux";
#endif
}

// KAVRA_OLLAMA_URL moves the engine off its fixed port; the detector reads the
// same variable, so the row, the detector and the started engine agree.
void applyOllamaOverride(LocalRuntimeSpec& spec) {
  std::string url(TrimSpace(Getenv("KAVRA_OLLAMA_URL").value_or("")));
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  if (url.empty()) return;
  auto parsed = ParseURL(url);
  if (!parsed) return;
  const std::string port = parsed->Port();
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || n > 65535) return;
    n = n * 10 + (c - '0');
  }
  if (n <= 0 || n > 65535) return;
  spec.APIBase = url;
  spec.Port = n;
}

}  // namespace

std::vector<LocalRuntimeSpec> LocalRuntimes() {
  // Built afresh on each call, so no caller can change the next caller's rows.
  LocalRuntimeSpec ollama;
  ollama.ID = "ollama";
  ollama.DisplayName = "Ollama";
  ollama.ReleaseAPI = "https://api.github.com/repos/ollama/ollama/releases/latest";
  ollama.AssetName = "OllamaSetup.exe";
  ollama.ChecksumAsset = "sha256sum.txt";
  ollama.AssetURLPrefix = "https://github.com/ollama/ollama/releases/download/";
  ollama.Platforms = {"windows/amd64"};
  ollama.WingetID = "Ollama.Ollama";
  ollama.ManualURL = ollamaManualPage();
  ollama.SilentArgs = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
  ollama.InstallDirRel = {"Programs", "Ollama"};
#if defined(_WIN32)
  ollama.ExeName = "ollama.exe";
#else
  ollama.ExeName = "ollama";
#endif
  ollama.UninstallerName = "unins000.exe";
  ollama.ServeArgs = {"serve"};
  ollama.APIBase = "http://127.0.0.1:11434";
  ollama.Port = 11434;
  ollama.InstallerBytesHint = 1578560904;
  ollama.SupportsImport = true;
  ollama.VerifiedOn = "2026-10-09";
  applyOllamaOverride(ollama);
  return {ollama};
}

std::vector<LocalModelSpec> LocalModels() {
  struct Row {
    const char *id, *display, *tag, *params, *quant, *file, *repo, *sha;
    int64_t size;
    int ram, vram;
    bool cpu;
  };
  static constexpr Row kRows[] = {
      {"qwen3-1.7b-q8", "Qwen3 1.7B(入门,最省内存)", "deck-qwen3-1.7b", "1.7B", "Q8_0", "Qwen3-1.7B-Q8_0.gguf",
       "Qwen3-1.7B-GGUF", "061b54daade076b5d3362dac252678d17da8c68f07560be70818cace6590cb1a", 1834426016, 4, 3, true},
      {"qwen3-4b-q4km", "Qwen3 4B(均衡)", "deck-qwen3-4b", "4B", "Q4_K_M", "Qwen3-4B-Q4_K_M.gguf", "Qwen3-4B-GGUF",
       "7485fe6f11af29433bc51cab58009521f205840f5b4ae3a32fa7f92e8534fdf5", 2497280256, 8, 4, true},
      {"qwen3-8b-q4km", "Qwen3 8B(更聪明,要大内存)", "deck-qwen3-8b", "8B", "Q4_K_M", "Qwen3-8B-Q4_K_M.gguf",
       "Qwen3-8B-GGUF", "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785", 5027783488, 16, 8, false},
  };
  std::vector<LocalModelSpec> out;
  for (const Row& r : kRows) {
    LocalModelSpec m;
    m.ID = r.id;
    m.DisplayName = r.display;
    m.Tag = r.tag;
    m.Params = r.params;
    m.Quant = r.quant;
    m.FileName = r.file;
    m.URL = huggingFaceURL(r.repo, r.file);
    m.SHA256 = r.sha;
    m.SizeBytes = r.size;
    m.MinRAMGB = r.ram;
    m.MinVRAMGB = r.vram;
    m.CPUComfortable = r.cpu;
    m.License = "Apache-2.0";
    m.VerifiedOn = "2026-10-09";
    out.push_back(std::move(m));
  }
  return out;
}

std::pair<LocalDetectedRuntime, bool> LocalRuntimeProbe(std::string_view id, const LocalDetectReport& report) {
  if (id == "ollama") return {report.Ollama, true};
  if (id == "lmstudio") return {report.LMStudio, true};
  return {LocalDetectedRuntime{}, false};
}

nlohmann::ordered_json ToJSON(const LocalRuntimeSpec& s) {
  return Json{{"id", s.ID},
              {"displayName", s.DisplayName},
              {"releaseApi", s.ReleaseAPI},
              {"assetName", s.AssetName},
              {"checksumAsset", s.ChecksumAsset},
              {"assetUrlPrefix", s.AssetURLPrefix},
              {"platforms", s.Platforms},
              {"wingetId", s.WingetID},
              {"manualUrl", s.ManualURL},
              {"silentArgs", s.SilentArgs},
              {"installDirRel", s.InstallDirRel},
              {"exeName", s.ExeName},
              {"uninstallerName", s.UninstallerName},
              {"serveArgs", s.ServeArgs},
              {"apiBase", s.APIBase},
              {"port", s.Port},
              {"installerBytesHint", s.InstallerBytesHint},
              {"supportsImport", s.SupportsImport},
              {"verifiedOn", s.VerifiedOn}};
}

nlohmann::ordered_json ToJSON(const LocalModelSpec& s) {
  return Json{{"id", s.ID},
              {"displayName", s.DisplayName},
              {"tag", s.Tag},
              {"params", s.Params},
              {"quant", s.Quant},
              {"fileName", s.FileName},
              {"url", s.URL},
              {"sha256", s.SHA256},
              {"sizeBytes", s.SizeBytes},
              {"minRamGb", s.MinRAMGB},
              {"minVramGb", s.MinVRAMGB},
              {"cpuComfortable", s.CPUComfortable},
              {"license", s.License},
              {"verifiedOn", s.VerifiedOn}};
}

}  // namespace deck::modelcatalog
