#include "app/system/selftest.h"

#include "app/app.h"
#include "app/updates/register.h"
#include "base/fmt.h"
#include "configwatch/configwatch.h"
#include "recallo/sidecar/download.h"
#include "runtimelog/runtimelog.h"

namespace deck::app {

BootProbeHooks& ProbeHooks() {
  static BootProbeHooks hooks;
  return hooks;
}

selftestProbe probeDlEngine() {
  selftestProbe p{"dlengine", false, false, ""};
  const auto& hook = ProbeHooks().dlEngineManifest;
  auto manifest = hook ? hook() : Result<DlEngineManifestView>(Fail("download engine is not carried in this build"));
  if (!manifest) {
    p.detail = "manifest unreadable: " + manifest.error().message();
    return p;
  }
  bool agent = false, daemon = false;
  if (!manifest->engineVersion.empty()) {
    for (const auto& role : manifest->fileRoles) {
      agent = agent || role == "agent";
      daemon = daemon || role == "daemon";
    }
  }
  if (manifest->engineVersion.empty() || !agent || !daemon) {
    p.detail = "manifest incomplete (engineVersion/agent/daemon)";
    return p;
  }
  p.ok = true;
  p.detail = "engine " + manifest->engineVersion + " embedded";
  return p;
}

selftestProbe probeMemoryWith(const std::function<Result<void>()>& check) {
  selftestProbe p{"memory", false, false, ""};
  auto r = check ? check() : Result<void>(Fail("memory service is not available in this build"));
  if (r) {
    p.ok = true;
  } else {
    p.detail = r.error().message();
  }
  return p;
}

std::vector<selftestProbe> runBootProbes(App* app) {
  std::vector<selftestProbe> probes;
  const BootProbeHooks& hooks = ProbeHooks();
  probes.push_back({"services", app != nullptr, false, ""});
  if (app == nullptr) return probes;

  bool gateway = hooks.hasGatewayServer ? hooks.hasGatewayServer() : app->services().gatewaySrv != nullptr;
  probes.push_back({"gatewaySrv", gateway, false, gateway ? "" : "dependent lifecycle wiring would be skipped"});
  bool inst = hooks.hasInstallerManager ? hooks.hasInstallerManager() : app->services().instMgr != nullptr;
  probes.push_back({"instMgr", inst, false, inst ? "" : "doctor's installer-backed checks would be inert"});

  if (auto st = configwatch::GetStatus()) {
    probes.push_back({"configwatch", st->IntervalSeconds > 0, false, Sprintf("intervalSeconds=%d", st->IntervalSeconds)});
  } else {
    probes.push_back({"configwatch", false, false, st.error().message()});
  }

  if (auto summary = runtimelog::HealthSummary()) {
    probes.push_back({"runtimelog", true, false, ""});
  } else {
    probes.push_back({"runtimelog", false, true, summary.error().message()});
  }

  int64_t hours = GetUpdateCenterState().policy.intervalHours;
  probes.push_back({"updatecenter", hours > 0, false, Sprintf("intervalHours=%d", hours)});
  probes.push_back(probeDlEngine());
  probes.push_back(probeMemoryWith(hooks.memorySelfCheck));
  return probes;
}

int printSelftest(const std::vector<selftestProbe>& probes, std::FILE* out) {
  std::string first_failed;
  bool failed = false;
  for (const auto& p : probes) {
    std::string line;
    if (p.degraded) {
      line = Sprintf("PROBE %s: DEGRADED (%s)\n", p.name, p.detail);
    } else if (!p.ok) {
      line = Sprintf("PROBE %s: FAIL (%s)\n", p.name, p.detail);
      if (!failed) first_failed = p.name;
      failed = true;
    } else if (!p.detail.empty()) {
      line = Sprintf("PROBE %s: OK (%s)\n", p.name, p.detail);
    } else {
      line = Sprintf("PROBE %s: OK\n", p.name);
    }
    std::fputs(line.c_str(), out);
  }
  if (!failed) {
    std::fputs("SELFTEST OK\n", out);
    std::fflush(out);
    return 0;
  }
  std::fputs(Sprintf("SELFTEST FAIL: probe %q did not pass\n", first_failed).c_str(), out);
  std::fflush(out);
  return 1;
}

int runSelftest() {
  // The memory server's pinned release, its sources and the signing key.
  if (!ProbeHooks().memorySelfCheck) {
    ProbeHooks().memorySelfCheck = [] { return recallo::sidecar::Downloader(recallo::sidecar::DownloadOptions{}).SelfCheck(); };
  }
  // Kept for the life of the process, as in window mode: the mode exits at
  // once and the system reclaims what was built.
  App* app = App::NewApp().release();
  SetCore(&app->services());
  return printSelftest(runBootProbes(app), stdout);
}

}  // namespace deck::app
