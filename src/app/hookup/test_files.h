// Files of the tests of this area: written whole (folders made), read back.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/files.h"

namespace deck::app::testfiles {

inline void Put(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The file's bytes, or "<missing>".
inline std::string Slurp(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<missing>";
}

}  // namespace deck::app::testfiles
