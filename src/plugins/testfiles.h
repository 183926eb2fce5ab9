// Test helpers: a private folder to lay plugin trees out in.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/testutil.h"

namespace deck::plugins::testing {

// Writes data to root/rel, creating folders; returns the full path.
inline std::string Put(const std::string& root, std::string_view rel, std::string_view data) {
  const std::filesystem::path p = std::filesystem::path(root) / std::string(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  return p.string();
}

inline std::string Mkdir(const std::string& root, std::string_view rel) {
  const std::filesystem::path p = std::filesystem::path(root) / std::string(rel);
  std::filesystem::create_directories(p);
  return p.string();
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace deck::plugins::testing
