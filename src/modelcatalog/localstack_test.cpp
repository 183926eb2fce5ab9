#include "modelcatalog/localstack.h"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace deck::modelcatalog {
namespace {

TEST(LocalTables, CallersGetTheirOwnCopies) {
  auto first = LocalRuntimes();
  ASSERT_EQ(first.size(), 1u);
  first[0].SilentArgs[0] = "/CHANGED";
  first[0].Platforms.push_back("linux/amd64");
  first[0].InstallDirRel.clear();
  auto again = LocalRuntimes();
  EXPECT_EQ(again[0].SilentArgs, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
  EXPECT_EQ(again[0].Platforms, std::vector<std::string>{"windows/amd64"});
  EXPECT_EQ(again[0].InstallDirRel, (std::vector<std::string>{"Programs", "Ollama"}));

  auto models = LocalModels();
  models[0].SHA256.clear();
  EXPECT_EQ(LocalModels()[0].SHA256.size(), 64u);
}

TEST(LocalTables, RowsAreUsable) {
  const auto rt = LocalRuntimes()[0];
  EXPECT_EQ(rt.ID, "ollama");
  EXPECT_EQ(rt.APIBase, "http://127.0.0.1:11434");
  EXPECT_EQ(rt.Port, 11434);
  EXPECT_EQ(rt.ReleaseAPI.substr(rt.ReleaseAPI.size() - 36), "/repos/ollama/ollama/releases/latest");
  EXPECT_EQ(rt.AssetURLPrefix.substr(rt.AssetURLPrefix.size() - 33), "/ollama/ollama/releases/download/");
  EXPECT_EQ(rt.InstallerBytesHint, 1578560904);

  const auto models = LocalModels();
  ASSERT_EQ(models.size(), 3u);
  for (const auto& m : models) {
    EXPECT_EQ(m.Tag.rfind("deck-", 0), 0u) << m.ID;
    EXPECT_EQ(m.FileName.substr(m.FileName.size() - 5), ".gguf") << m.ID;
    ASSERT_EQ(m.SHA256.size(), 64u) << m.ID;
    for (char c : m.SHA256) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
    EXPECT_EQ(m.URL.substr(m.URL.size() - m.FileName.size()), m.FileName);
    EXPECT_NE(m.URL.find("-GGUF/resolve/main/"), std::string::npos) << m.URL;
    EXPECT_EQ(m.License, "Apache-2.0");
  }
  EXPECT_EQ(models[1].URL, "https://huggingface.co/Qwen/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf");
  EXPECT_FALSE(models[2].CPUComfortable);
  EXPECT_EQ(models[2].SizeBytes, 5027783488);

  const auto j = ToJSON(models[0]);
  EXPECT_EQ(j["minRamGb"], 4);
  EXPECT_EQ(j["sizeBytes"], 1834426016);
  EXPECT_EQ(ToJSON(rt)["installDirRel"][1], "Ollama");
}

TEST(LocalTables, EngineRowNamesThisPlatformsProgramAndPage) {
  const auto rt = LocalRuntimes()[0];
  EXPECT_EQ(rt.ExeName, "ollama");
  EXPECT_EQ(rt.ManualURL, "https://ollama.com/download/linux");
}

TEST(LocalTables, OllamaURLOverrideMovesTheEngineRow) {
  struct Case {
    std::string value, base;
    int port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:41234/", "http://127.0.0.1:41234", 41234},
      {"  http://127.0.0.1:5000  ", "http://127.0.0.1:5000", 5000},
      {"", "http://127.0.0.1:11434", 11434},
      {"http://127.0.0.1:99999", "http://127.0.0.1:11434", 11434},  // no such port: the row stays
      {"not a url at all", "http://127.0.0.1:11434", 11434},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap({{"KAVRA_OLLAMA_URL", c.value}}));
    const auto rt = LocalRuntimes()[0];
    EXPECT_EQ(rt.APIBase, c.base) << c.value;
    EXPECT_EQ(rt.Port, c.port) << c.value;
  }
}

TEST(LocalTables, ProbePicksTheEngineByExactID) {
  LocalDetectReport report;
  report.Ollama.Kind = "ollama";
  report.Ollama.Running = true;
  report.LMStudio.Kind = "lmstudio";
  auto [o, found] = LocalRuntimeProbe("ollama", report);
  EXPECT_TRUE(found);
  EXPECT_TRUE(o.Running);
  EXPECT_EQ(LocalRuntimeProbe("lmstudio", report).first.Kind, "lmstudio");
  EXPECT_FALSE(LocalRuntimeProbe("Ollama", report).second);
  EXPECT_EQ(LocalRuntimeProbe("vllm", report).first.Kind, "");
}

}  // namespace
}  // namespace deck::modelcatalog
