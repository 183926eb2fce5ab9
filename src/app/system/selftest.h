// The "--selftest" mode: builds the application object as the window would
// (without the start callback), runs the boot probes over what was built and
// prints one line per probe and a verdict.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace deck::app {

class App;

struct selftestProbe {
  std::string name;
  bool ok = false;
  bool degraded = false;
  std::string detail;
};

// The carried download engine's manifest, as far as the probe reads it.
struct DlEngineManifestView {
  std::string engineVersion;
  std::vector<std::string> fileRoles;  // role of each file, in order
};

// Services of subsystems this build may not carry. Unset means absent, and
// the probe that needs one fails with the reason.
struct BootProbeHooks {
  std::function<bool()> hasGatewayServer;
  std::function<bool()> hasInstallerManager;
  std::function<Result<DlEngineManifestView>()> dlEngineManifest;
  std::function<Result<void>()> memorySelfCheck;
};
BootProbeHooks& ProbeHooks();

std::vector<selftestProbe> runBootProbes(App* app);
selftestProbe probeDlEngine();
selftestProbe probeMemoryWith(const std::function<Result<void>()>& check);
// Prints the probe lines and the verdict; 0 when nothing failed.
int printSelftest(const std::vector<selftestProbe>& probes, std::FILE* out);
// NewApp, probes, print on standard output.
int runSelftest();

}  // namespace deck::app
