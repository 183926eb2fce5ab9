// Where the program's writes to each tool's configuration land: the file it
// computes, the real file behind a link, and which variable moved it.
// Read-only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "bind/bind.h"

namespace deck::app {

struct ConfigWriteTarget {
  std::string tool;
  std::string path;
  std::string resolved;
  bool isLink = false;
  std::string envVar;
  bool exists = false;

  static constexpr std::string_view kTsName = "ConfigWriteTarget";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("tool", &ConfigWriteTarget::tool), bind::Field("path", &ConfigWriteTarget::path),
                      bind::Field("resolved", &ConfigWriteTarget::resolved),
                      bind::Field("isLink", &ConfigWriteTarget::isLink),
                      bind::Field("envVar", &ConfigWriteTarget::envVar),
                      bind::Field("exists", &ConfigWriteTarget::exists)};
  }
};

std::string openCodeEnvVar(std::string_view path, const EnvLookup& lookup);
ConfigWriteTarget writeTargetFor(const std::string& tool, const std::string& path, const EnvLookup& lookup);
// One record per row of the table, sorted by tool id.
std::vector<ConfigWriteTarget> collectWriteTargets(const std::map<std::string, std::string>& table,
                                                   const EnvLookup& lookup);
Result<std::vector<ConfigWriteTarget>> GetConfigWriteTargets();

}  // namespace deck::app
