// The tests' engine over a private home with its backups inside it.
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"
#include "compat/compat.h"

namespace deck::compat {

// Points the engine at a temporary directory and gives it an empty environment, so a CODEX_HOME
// set on the machine cannot lead a test to real files.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    eng_.Home = tmp_.path();
    eng_.Getenv = EnvFromMap({});
    eng_.BackupRoot = tmp_.path() + "/upgrade-backups";
    ASSERT_TRUE(MkdirAll(codexHome()).has_value());
  }
  std::string codexHome() const { return tmp_.path() + "/.codex"; }
  std::string config() const { return codexHome() + "/config.toml"; }
  void write(const std::string& path, const std::string& text) {
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(MkdirAll(ParentDir(path)).has_value());
    // The temporary stream closes at the end of the statement, so the text can be read back at
    // once.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string read(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

  testutil::TempDir tmp_{"compat-test"};
  Engine eng_;
};

}  // namespace deck::compat
