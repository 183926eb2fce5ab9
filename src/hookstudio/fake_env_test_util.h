// A made-up machine for the checks: the programs on its PATH and the files
// that exist, nothing else.
#pragma once

#include <map>
#include <set>
#include <string>

#include "hookstudio/shell.h"

namespace deck::hookstudio::testing {

inline Env FakeEnv(std::string goos, std::map<std::string, std::string> path, std::set<std::string> files = {},
                   std::map<std::string, std::string> vars = {}) {
  Env env;
  env.GOOS = std::move(goos);
  env.LookPath = [path = std::move(path)](std::string_view n) -> Result<std::string> {
    auto it = path.find(std::string(n));
    if (it == path.end()) return Fail("not found");
    return it->second;
  };
  env.Stat = [files = std::move(files)](std::string_view p) -> Result<FileInfo> {
    if (!files.contains(std::string(p))) return Fail("no such file");
    FileInfo fi;
    fi.type = FileType::kFile;
    return fi;
  };
  env.Getenv = [vars = std::move(vars)](std::string_view n) {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::string() : it->second;
  };
  return env;
}

}  // namespace deck::hookstudio::testing
