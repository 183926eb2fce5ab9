// Every test of this binary runs with its home and data folders in a private
// temporary folder, so nothing (sealing keys, the user's registry hive, launch
// scripts) lands in the real user's folders.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <memory>

#include "base/files.h"
#include "base/testutil.h"

namespace {

class HermeticEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<deck::testutil::TempDir>("app-test-home");
    const std::string root = dir_->path();
    std::map<std::string, std::string, std::less<>> vars = {
        {"HOME", root}, {"XDG_DATA_HOME", root + "/data"}, {"XDG_CONFIG_HOME", root + "/config"},
        // The start-up manifest refresh must not reach the maker's hub: port 1 refuses at once.
        {"KAVRA_HUB_URL", "http://127.0.0.1:1"},
        {"KAVRA_GITHUB_API_URL", "http://127.0.0.1:1"},
        {"KAVRA_NPM_REGISTRY_URL", "http://127.0.0.1:1"},
        {"KAVRA_RELEASE_NOTES_URL", "http://127.0.0.1:1"},
        {"KAVRA_PRESET_FEED_URL", "http://127.0.0.1:1/presets/"},
        {"KAVRA_MCP_REGISTRY_URL", "http://127.0.0.1:1"},
        {"KAVRA_TELEGRAM_API", "http://127.0.0.1:1"}};
    if (auto path = deck::Getenv("PATH")) vars["PATH"] = *path;
    // Children and libraries read the real environment: point it there too.
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
    // No test grabs keys on the desktop of whoever runs it.
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "XDG_STATE_HOME", "DISPLAY"}) ::unsetenv(name);
    restore_ = std::make_unique<deck::EnvLookupRestore>(deck::SetEnvLookupForTest(deck::EnvFromMap(vars)));
  }
  void TearDown() override {
    restore_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<deck::testutil::TempDir> dir_;
  std::unique_ptr<deck::EnvLookupRestore> restore_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new HermeticEnv);

}  // namespace
