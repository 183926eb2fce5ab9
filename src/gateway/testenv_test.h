// A private user per test: the sealing key lives under this HOME.
#pragma once

#include <memory>
#include <string>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::gateway::testing {

class UserEnv {
 public:
  void Use(const std::string& user) {
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_.path() + "/" + user},
        {"XDG_DATA_HOME", root_.path() + "/" + user + "/data"},
        {"XDG_CONFIG_HOME", root_.path() + "/" + user + "/config"},
    })));
  }

 private:
  testutil::TempDir root_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

}  // namespace deck::gateway::testing
