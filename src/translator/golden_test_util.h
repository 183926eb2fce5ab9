// Golden byte pairs: every "<name><in_ext>" in a testdata folder is converted
// and compared with "<name><out_ext>" byte for byte. With
// DECK_UPDATE_GOLDEN=1 the outputs are rewritten instead (review the diff).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace deck::translator::testing {

// The testdata folder of the source tree (defined in testdata_dir_test.cpp, the
// one file built with its path).
std::filesystem::path TestdataDir();

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void RunGolden(const std::string& folder, const std::string& in_ext, const std::string& out_ext,
                      const std::function<std::string(const std::string&)>& convert) {
  const std::filesystem::path dir = TestdataDir() / folder;
  std::vector<std::filesystem::path> inputs;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > in_ext.size() && name.ends_with(in_ext)) inputs.push_back(e.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no golden inputs in " << dir;
  const bool update = std::getenv("DECK_UPDATE_GOLDEN") != nullptr;
  for (const auto& in : inputs) {
    std::string name = in.filename().string();
    name.resize(name.size() - in_ext.size());
    SCOPED_TRACE(folder + "/" + name);
    const std::string got = convert(ReadAll(in));
    const auto out_path = dir / (name + out_ext);
    if (update) {
      std::ofstream(out_path, std::ios::binary) << got;
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(out_path)) << out_path;
    EXPECT_EQ(got, ReadAll(out_path));
  }
}

}  // namespace deck::translator::testing
