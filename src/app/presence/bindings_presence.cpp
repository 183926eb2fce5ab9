#include <unistd.h>

#include <atomic>
#include <fstream>

#include "app/app.h"
#include "app/presence/register.h"
#include "base/files.h"
#include "localmodel/localmodel.h"
#include "presence/probes.h"
#include "topology/mcp_mounted.h"

namespace deck::bind {

std::string TsRecord<presence::Constellation>::Declaration() {
  return R"(export interface ConstellationText {
  zh: string
  en: string
}
export interface ConstellationEndpoints {
  rest?: string
  mcp?: { cmd: string; args?: string[] }
}
export interface ConstellationRequirement {
  cap: string
  optional: boolean
}
export interface ConstellationProductInfo {
  nameEn: string
  tagline: ConstellationText
  category: string
  surface: string
  stage?: string
  tags: string[]
  useCases: ConstellationText[]
  whenToUse: ConstellationText[]
  whenNotToUse: ConstellationText[]
  prerequisites: ConstellationText[]
  howToGet: ConstellationText
  connection: string
  worksWithDeck: ConstellationText
  license?: string
  platforms?: string[]
  homepage?: string
}
export interface ConstellationProduct {
  product: string
  name: string
  description: string
  status: 'online' | 'offline'
  source: 'self-reported' | 'probed' | 'catalog'
  version?: string
  pid?: number
  deviceId?: string
  startedAt?: string
  heartbeatAt?: string
  endpoints: ConstellationEndpoints
  provides: string[]
  requires: ConstellationRequirement[]
  resources: { cpu?: number; mem?: number; gpu?: string }
  deeplink?: string
  dataDir?: string
  installUrl?: string
  mcpPresetId?: string
  detail?: string
  info?: ConstellationProductInfo
}
export interface ConstellationCapability {
  id: string
  label: string
  name: ConstellationText
  explain: ConstellationText
  providers: string[]
}
export interface ConstellationFix {
  kind: 'configure-mcp' | 'launch' | 'install'
  product: string
  target?: string
}
export interface ConstellationCapStatus {
  cap: string
  optional: boolean
  satisfied: boolean
  providers: string[]
  fixes?: ConstellationFix[]
}
export interface ConstellationFeature {
  id: string
  state: 'complete' | 'degraded' | 'unavailable'
  caps: ConstellationCapStatus[]
  products: string[]
  name: ConstellationText
  explain: ConstellationText
}
export interface ConstellationDevice {
  id: string
  name: string
  os: string
  local: boolean
}
export interface ConstellationIntent {
  id: string
  label: ConstellationText
  products: string[]
  feature?: string
  next: ConstellationText
}
export interface Constellation {
  generatedAt: string
  devices: ConstellationDevice[]
  products: ConstellationProduct[]
  capabilities: ConstellationCapability[]
  features: ConstellationFeature[]
  presenceDir: string
  categories: { id: string; label: ConstellationText }[]
  tags: { id: string; label: ConstellationText; hint: ConstellationText }[]
  intents: ConstellationIntent[]
}
)";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

// This program's publisher, set by the start-up task and stopped at shutdown
// from another thread.
std::atomic<std::shared_ptr<presence::Publisher>> presencePub;

// Resident memory from /proc/self/statm, in MiB; 0 when unreadable.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

}  // namespace

void refreshPresence(App& app, presence::Record& rec) {
  rec.Endpoints.REST.clear();
  if (app.hasServices() && app.services().gatewaySrv) {
    auto st = app.services().gatewaySrv->Status();
    if (st.Running) rec.Endpoints.REST = st.URL;
  }
  rec.Resources.Mem = residentMiB();
}

void startPresence(App& app) {
  const std::string dir = presence::Dir();
  if (dir.empty()) return;
  auto id = presence::DeviceID(presence::Root());
  if (!id) return;
  presence::Record rec;
  rec.Product = "deck";
  rec.Version = app.Version();
  rec.DeviceID = *id;
  rec.Provides = {"llm.gateway"};
  rec.Deeplink = "deck://";
  rec.DataDir = app.DataDir();
  std::shared_ptr<presence::Publisher> pub =
      presence::NewPublisher(dir, std::move(rec), [&app](presence::Record& r) { refreshPresence(app, r); });
  presencePub.store(pub);
  if (auto r = pub->Start(); !r) {
    std::fprintf(stderr, "presence: publish failed: %s\n", r.error().message().c_str());
  }
}

void stopPresence() {
  if (auto pub = presencePub.exchange(nullptr)) pub->Stop();
}

std::pair<bool, std::string> probeLocalModels(const Context& ctx) {
  auto report = localmodel::Detect(ctx);
  const bool ollama = report.ollama.running, lmstudio = report.lmStudio.running;
  if (ollama && lmstudio) return {true, "Ollama + LM Studio"};
  if (ollama) return {true, "Ollama " + report.ollama.version};
  if (lmstudio) return {true, "LM Studio"};
  return {false, ""};
}

presence::Constellation buildConstellation(const Context& ctx) {
  auto home = HomeDir();
  const std::string homeDir = home ? *home : "";
  auto id = presence::DeviceID(presence::Root());
  const std::string dir = presence::Dir();
  auto probes = presence::RunProbes(ctx, homeDir, probeLocalModels);
  auto mounted = topology::ClaudeMCPMountedEnv(homeDir, [](std::string_view name) { return Getenv(name); });
  return presence::Build(dir, id ? *id : "", Time(), {}, probes, mounted);
}

Result<presence::Constellation> GetConstellation() {
  return buildConstellation(ActiveAppContext().WithTimeout(std::chrono::seconds(2)));
}

Result<void> RegisterPresenceBindings(bind::BindingTable& table) {
  return table.Register("GetConstellation", [] { return GetConstellation(); });
}

}  // namespace deck::app
