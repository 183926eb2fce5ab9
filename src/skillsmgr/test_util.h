// Fixtures of the package's tests: a private home with the tools' folders.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::skillsmgr::skilltest {

inline void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readAll(const std::string& path) {
  auto got = ReadFile(path);
  return got ? *got : "<missing>";
}

// HOME (and any extra variables) in a fresh folder for one test.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override { useEnv({}); }
  void useEnv(std::map<std::string, std::string, std::less<>> extra) {
    extra["HOME"] = home_;
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap(std::move(extra))));
  }
  std::string at(std::string_view rel) const { return JoinPath(home_, rel); }
  std::string skill(std::string_view folder, std::string_view name, std::string_view description,
                    std::string_view body = "body\n") const {
    const std::string dir = at(folder);
    writeFile(JoinPath(dir, "SKILL.md"), "---\nname: " + std::string(name) + "\ndescription: " +
                                             std::string(description) + "\n---\n" + std::string(body));
    return dir;
  }

  testutil::TempDir tmp_{"skillsmgr"};
  std::string home_ = JoinPath(tmp_.path(), "home");
  std::string data_ = JoinPath(tmp_.path(), "data");
  std::unique_ptr<EnvLookupRestore> restore_;
};

}  // namespace deck::skillsmgr::skilltest
