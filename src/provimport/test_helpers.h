// Fixtures shared by the package's tests.
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "base/files.h"
#include "base/testutil.h"
#include "provimport/internal.h"

namespace deck::provimport::testing {

inline void WriteText(const std::string& path, const std::string& text) {
  (void)MkdirAll(ParentDir(path), 0700);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline Env MakeEnv(const std::string& home, std::map<std::string, std::string> vars = {},
                   std::vector<std::string> ports = {"19090"}) {
  Env env;
  env.Home = home;
  env.Getenv = [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  env.GatewayPorts = std::move(ports);
  return env;
}

// Channels held in memory, with a switch to make either call fail.
class FakeRelay final : public RelaySink {
 public:
  std::vector<RelayChannel> channels;
  bool failList = false;
  bool failSave = false;
  int saves = 0;

  deck::Result<std::vector<RelayChannel>> ListEndpoints() override {
    if (failList) return Fail("store offline");
    return channels;
  }
  deck::Result<void> SaveEndpoint(const RelayChannel& c) override {
    if (failSave) return Fail("disk full");
    ++saves;
    for (auto& have : channels) {
      if (have.ID == c.ID) {
        have = c;
        return {};
      }
    }
    channels.push_back(c);
    return {};
  }
};

class FakeCustom final : public CustomSink {
 public:
  std::vector<provider::CustomProvider> providers;
  int next = 1;

  std::vector<provider::CustomProvider> List() override { return providers; }
  deck::Result<provider::CustomProvider> Save(const provider::CustomProvider& p) override {
    provider::CustomProvider saved = p;
    saved.ID = "custom-" + std::to_string(next++);
    providers.push_back(saved);
    return saved;
  }
};

}  // namespace deck::provimport::testing
