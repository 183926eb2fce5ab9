// A private home folder with only the variables a test names, and small file
// helpers, for the tests of this package.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/files.h"
#include "base/testutil.h"
#include "toolconfig/toolconfig.h"

namespace deck::toolconfig {

class HomeFixture : public ::testing::Test {
 protected:
  using Vars = std::map<std::string, std::string, std::less<>>;

  void SetUp() override {
    std::filesystem::create_directories(home());
    Env({});
  }
  void TearDown() override {
    SetOnConfigWritten(nullptr);
    lookup_.reset();
  }
  // Replaces the variables; HOME always points at the private home.
  void Env(Vars vars) {
    vars.emplace("HOME", home());
    lookup_.reset();
    lookup_.emplace(SetEnvLookupForTest(EnvFromMap(std::move(vars))));
  }
  std::string home() const { return dir_.path() + "/home"; }
  std::string Put(const std::string& path, const std::string& text,
                  std::filesystem::perms mode = std::filesystem::perms(0644)) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, mode);
    return path;
  }
  static std::string Slurp(const std::string& p) { return ReadFile(p).value_or("<missing>"); }
  static uint32_t Mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  testutil::TempDir dir_;
  std::optional<EnvLookupRestore> lookup_;
};

}  // namespace deck::toolconfig
