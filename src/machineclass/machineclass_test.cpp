#include "machineclass/machineclass.h"

#include <gtest/gtest.h>

#include <functional>

namespace deck::machineclass {
namespace {

// The cases spell out only the fields the rules read.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

constexpr uint64_t GiB = 1ull << 30;

sysprofile::Profile machine(double gib, std::vector<sysprofile::GPU> gpus, int displays) {
  sysprofile::Profile p;
  p.Hardware.Memory.TotalBytes = static_cast<uint64_t>(gib * GiB);
  p.Hardware.GPUs = std::move(gpus);
  p.Hardware.Displays.resize(static_cast<size_t>(displays));
  return p;
}

sysprofile::GPU gpu(std::string vendor, int64_t mb, bool discrete = true) {
  sysprofile::GPU g;
  g.Vendor = std::move(vendor);
  g.VRAMMB = mb;
  g.Discrete = discrete;
  return g;
}

sysprofile::Tool tool(std::string name, bool installed = true) {
  sysprofile::Tool t;
  t.ID = name;
  t.Name = std::move(name);
  t.Installed = installed;
  return t;
}

TEST(MachineClass, Classify) {
  struct Case {
    std::string name;
    std::function<sysprofile::Profile()> profile;
    std::string override, wantClass, wantReason;
  };
  const Case cases[] = {
      {"small with big gpu", [] { return machine(4, {gpu("NVIDIA", 12288)}, 1); }, "", "thin_client", "RAM < 8 GiB"},
      {"nvidia 8 GiB", [] { return machine(32, {gpu("NVIDIA", 8192)}, 1); }, "", "gpu_workstation",
       "discrete NVIDIA \u2265 8 GiB VRAM"},
      {"nvidia just under", [] { return machine(32, {gpu("NVIDIA", 8191)}, 1); }, "", "dev_laptop",
       "default laptop posture"},
      {"integrated nvidia", [] { return machine(32, {gpu("nvidia", 8192, false)}, 1); }, "", "dev_laptop",
       "default laptop posture"},
      {"amd only", [] { return machine(32, {gpu("AMD", 16384)}, 1); }, "", "dev_laptop", "default laptop posture"},
      {"headless 64", [] { return machine(64, {}, 0); }, "", "lab_server", "no display + \u226516 GiB RAM"},
      {"headless small", [] { return machine(12, {}, 0); }, "", "dev_laptop", "default laptop posture"},
      {"memory unknown headless", [] { return machine(0, {}, 0); }, "", "dev_laptop", "default laptop posture"},
      {"totalGB wins over bytes",
       [] {
         auto p = machine(32, {}, 0);
         p.Hardware.Memory.TotalGB = 6;
         return p;
       },
       "", "thin_client", "RAM < 8 GiB"},
      {"wsl tool, no native cli",
       [] {
         auto p = machine(16, {}, 1);
         p.DevEnv.Tools = {tool("WSL"), tool("claude", false)};
         return p;
       },
       "", "wsl_heavy", "WSL ready, Win-native coding CLIs thin"},
      {"wsl tool and native cli",
       [] {
         auto p = machine(16, {}, 1);
         p.DevEnv.Tools = {tool("wsl"), tool("Codex")};
         return p;
       },
       "", "dev_laptop", "default laptop posture"},
      {"override on small machine", [] { return machine(4, {}, 1); }, "lab_server", "lab_server", "user override"},
      {"override outside the table", [] { return machine(4, {}, 1); }, "my_box", "my_box", "user override"},
  };
  for (const auto& c : cases) {
    auto p = c.profile();
    auto r = Classify(&p, c.override);
    EXPECT_EQ(r.Class, c.wantClass) << c.name;
    EXPECT_EQ(r.Policy.Class, c.wantClass) << c.name;
    EXPECT_EQ(r.Policy.Reason, c.wantReason) << c.name;
    EXPECT_EQ(r.Policy, policyFor(c.wantClass, c.wantReason)) << c.name;
  }
  auto none = Classify(nullptr, "");
  EXPECT_EQ(none.Class, "dev_laptop");
  EXPECT_EQ(none.Policy.Reason, "no profile");
  EXPECT_EQ(Classify(nullptr, "gpu_workstation").Policy.Reason, "user override");
}

TEST(MachineClass, PolicyTable) {
  struct Row {
    std::string cls;
    bool local, wsl, team, recallo, mesh, proxyCore;
    int poll;
    std::string model;
  };
  const Row rows[] = {
      {"anything", false, false, true, true, false, false, 30, "glm-4-flash"},
      {"thin_client", false, false, false, false, false, false, 60, "glm-4-flash"},
      {"gpu_workstation", true, false, true, true, true, true, 15, "local"},
      {"lab_server", true, false, true, true, true, true, 10, "glm-4-flash"},
      {"dev_laptop", false, false, true, true, false, false, 30, "glm-4-flash"},
      {"wsl_heavy", false, true, true, true, false, false, 30, "glm-4-flash"},
  };
  for (const auto& r : rows) {
    Policy p = policyFor(r.cls, "why");
    EXPECT_EQ(p, (Policy{r.cls, r.local, r.wsl, r.team, r.recallo, r.mesh, r.proxyCore, r.poll, r.model, "why"}))
        << r.cls;
    EXPECT_EQ(routingHookWanted(p), r.cls == "gpu_workstation" || r.cls == "lab_server") << r.cls;
  }
}

TEST(MachineClass, RecordRoundTripsWithKeysInOrder) {
  Recommendation r{"gpu_workstation", policyFor("gpu_workstation", "user override")};
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"class":"gpu_workstation","policy":{"class":"gpu_workstation","preferLocalModels":true,)"
            R"("preferWSLLaunch":false,"enableTeamEngine":true,"enableRecallo":true,"enableMesh":true,)"
            R"("enableProxyCore":true,"pollIntervalSec":15,"defaultQuarnModel":"local","reason":"user override"}})");
  EXPECT_EQ(j.get<Recommendation>(), r);
}

}  // namespace
}  // namespace deck::machineclass
