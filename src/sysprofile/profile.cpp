#include "sysprofile/profile.h"

#include <algorithm>
#include <cmath>

namespace deck::sysprofile {

namespace {

// A key the record leaves out when its text is empty.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

template <class T>
Json List(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(e);
  return a;
}

template <class T>
void PutList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = List(v);
}

}  // namespace

Power NeutralPower() { return Power{}; }

NetworkCost NeutralCost() {
  NetworkCost c;
  c.Type = "unknown";
  return c;
}

double gb(uint64_t bytes) {
  const double v = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30);
  return std::round(v * 10) / 10;  // std::round rounds halves away from zero
}

void normalize(Profile& p) {
  if (!p.Hardware.Power.Supported) p.Hardware.Power.Percent = -1;
  if (p.Network.Cost.Type.empty()) p.Network.Cost.Type = "unknown";
  std::stable_sort(p.DevEnv.Tools.begin(), p.DevEnv.Tools.end(), [](const Tool& a, const Tool& b) {
    if (a.Category != b.Category) return a.Category < b.Category;
    return a.ID < b.ID;
  });
}

void to_json(Json& j, const Identity& v) {
  j = Json{{"hostname", v.Hostname}, {"username", v.Username}, {"personal", v.Personal}};
}

void to_json(Json& j, const ProbeStatus& v) {
  j = Json{{"name", v.Name}, {"durationMs", v.DurationMs}};
  PutText(j, "error", v.Error);
  if (v.TimedOut) j["timedOut"] = true;
}

void to_json(Json& j, const WSLDistro& v) {
  j = Json{{"name", v.Name}, {"state", v.State}, {"version", v.Version}, {"default", v.Default}};
}

void to_json(Json& j, const WSLInfo& v) {
  j = Json{{"installed", v.Installed}, {"distros", List(v.Distros)}};
  PutText(j, "default", v.Default);
  PutText(j, "error", v.Error);
}

void to_json(Json& j, const PwshInstall& v) { j = Json{{"version", v.Version}, {"path", v.Path}}; }

void to_json(Json& j, const PowerShellInfo& v) {
  j = Json{{"windowsPowerShell", v.WindowsPowerShell}, {"pwsh", List(v.Pwsh)}};
}

void to_json(Json& j, const Terminal& v) {
  j = Json{{"id", v.ID}, {"name", v.Name}, {"installed", v.Installed}};
  PutText(j, "path", v.Path);
}

void to_json(Json& j, const OSInfo& v) {
  j = Json{{"platform", v.Platform},
           {"arch", v.Arch},
           {"productName", v.ProductName},
           {"edition", v.Edition},
           {"displayVersion", v.DisplayVersion},
           {"build", v.Build},
           {"ubr", v.UBR},
           {"buildFull", v.BuildFull},
           {"family", v.Family},
           {"locale", v.Locale},
           {"uiLanguages", List(v.UILanguages)},
           {"ansiCodePage", v.ANSICodePage},
           {"timeZone", v.TimeZone},
           {"timeZoneOffset", v.TimeZoneOffset},
           {"isAdmin", v.IsAdmin},
           {"developerMode", v.DeveloperMode},
           {"longPathsEnabled", v.LongPathsEnabled},
           {"wsl", v.WSL},
           {"powerShell", v.PowerShell},
           {"defaultShell", v.DefaultShell}};
  PutText(j, "shellEnv", v.ShellEnv);
  j["terminals"] = List(v.Terminals);
  j["defaultTerminal"] = v.DefaultTerminal;
  PutText(j, "defaultTerminalGuid", v.DefaultTerminalGUID);
  PutText(j, "windowsTerminalDefaultProfile", v.WindowsTerminalDefaultProfile);
}

void to_json(Json& j, const CPUInfo& v) {
  j = Json{{"model", v.Model},
           {"vendor", v.Vendor},
           {"physicalCores", v.PhysicalCores},
           {"logicalProcessors", v.LogicalProcessors},
           {"mhz", v.MHz}};
}

void to_json(Json& j, const MemoryInfo& v) {
  j = Json{{"totalBytes", v.TotalBytes},
           {"availableBytes", v.AvailableBytes},
           {"totalGB", v.TotalGB},
           {"availableGB", v.AvailableGB}};
}

void to_json(Json& j, const Disk& v) {
  j = Json{{"roles", List(v.Roles)},
           {"root", v.Root},
           {"totalBytes", v.TotalBytes},
           {"freeBytes", v.FreeBytes},
           {"freeGB", v.FreeGB}};
  PutText(j, "error", v.Error);
}

void to_json(Json& j, const GPU& v) {
  j = Json{{"name", v.Name},
           {"vendor", v.Vendor},
           {"vramBytes", v.VRAMBytes},
           {"vramMB", v.VRAMMB},
           {"driverVersion", v.DriverVersion},
           {"discrete", v.Discrete}};
  if (v.Virtual) j["virtual"] = true;
  PutText(j, "cudaVersion", v.CUDAVersion);
}

void to_json(Json& j, const NvidiaGPU& v) { j = Json{{"name", v.Name}, {"memoryMB", v.MemoryMB}}; }

void to_json(Json& j, const NvidiaSMI& v) {
  j = Json{{"available", v.Available}};
  PutText(j, "path", v.Path);
  PutText(j, "driverVersion", v.DriverVersion);
  PutText(j, "cudaVersion", v.CUDAVersion);
  if (!v.GPUs.empty()) j["gpus"] = List(v.GPUs);
  PutText(j, "error", v.Error);
}

void to_json(Json& j, const Display& v) {
  j = Json{{"name", v.Name}};
  PutText(j, "adapter", v.Adapter);
  j["primary"] = v.Primary;
  j["width"] = v.Width;
  j["height"] = v.Height;
  j["refreshHz"] = v.RefreshHz;
}

void to_json(Json& j, const Power& v) {
  j = Json{{"supported", v.Supported}, {"hasBattery", v.HasBattery}, {"acOnline", v.ACOnline},
           {"onBattery", v.OnBattery}, {"charging", v.Charging},     {"percent", v.Percent},
           {"batterySaver", v.BatterySaver}};
  PutText(j, "scheme", v.Scheme);
  PutText(j, "schemeName", v.SchemeName);
  PutText(j, "schemeGuid", v.SchemeGUID);
  PutText(j, "error", v.Error);
}

void to_json(Json& j, const Hardware& v) {
  j = Json{{"cpu", v.CPU}, {"memory", v.Memory}, {"disks", List(v.Disks)}, {"gpus", List(v.GPUs)}};
  if (v.NvidiaSMI) j["nvidiaSmi"] = *v.NvidiaSMI;
  j["displays"] = List(v.Displays);
  j["scalePercent"] = v.ScalePercent;
  j["power"] = v.Power;
}

void to_json(Json& j, const AudioDevice& v) {
  j = Json{{"id", v.ID},         {"name", v.Name},     {"adapter", v.Adapter},
           {"state", v.State},   {"active", v.Active}, {"kind", v.Kind}};
}

void to_json(Json& j, const Consent& v) {
  j = Json{{"machine", v.Machine}, {"user", v.User}, {"desktopApps", v.DesktopApps}, {"effective", v.Effective}};
}

void to_json(Json& j, const Device& v) {
  j = Json{{"name", v.Name}};
  PutText(j, "provider", v.Provider);
  j["class"] = v.Class;
}

void to_json(Json& j, const Bluetooth& v) {
  j = Json{{"adapterPresent", v.AdapterPresent}};
  if (!v.Adapters.empty()) j["adapters"] = List(v.Adapters);
}

void to_json(Json& j, const Peripherals& v) {
  j = Json{{"microphones", List(v.Microphones)}, {"speakers", List(v.Speakers)},
           {"microphoneAccess", v.MicrophoneAccess}, {"cameras", List(v.Cameras)},
           {"cameraAccess", v.CameraAccess},       {"bluetooth", v.Bluetooth}};
}

void to_json(Json& j, const Tool& v) {
  j = Json{{"id", v.ID}, {"name", v.Name}, {"category", v.Category}, {"installed", v.Installed}};
  PutText(j, "version", v.Version);
  PutText(j, "path", v.Path);
  PutText(j, "source", v.Source);
  PutList(j, "shadowed", v.Shadowed);
  if (!v.Extra.empty()) {
    Json extra = Json::object();
    for (const auto& [k, val] : v.Extra) extra[k] = val;
    j["extra"] = extra;
  }
  PutList(j, "issues", v.Issues);
  PutText(j, "error", v.Error);
  if (v.DurationMs != 0) j["durationMs"] = v.DurationMs;
}

void to_json(Json& j, const PyInstall& v) {
  j = Json{{"version", v.Version}, {"path", v.Path}, {"default", v.Default}};
}

void to_json(Json& j, const PythonEnv& v) {
  j = Json{{"launcherPresent", v.LauncherPresent}, {"installs", List(v.Installs)}};
  PutText(j, "resolved", v.Resolved);
  j["storeAliasPresent"] = v.StoreAliasPresent;
  j["storeStubActive"] = v.StoreStubActive;
  PutText(j, "activeVenv", v.ActiveVenv);
  j["condaEnvs"] = v.CondaEnvs;
  PutText(j, "pipIndexUrl", v.PipIndexURL);
}

void to_json(Json& j, const NodeEnv& v) {
  j = Json{{"managers", List(v.Managers)}};
  PutText(j, "npmRegistry", v.NpmRegistry);
  PutText(j, "npmProxy", v.NpmProxy);
  PutText(j, "globalBin", v.GlobalBin);
}

void to_json(Json& j, const GitEnv& v) {
  j = Json::object();
  PutText(j, "credentialHelper", v.CredentialHelper);
  PutText(j, "autoCrlf", v.AutoCRLF);
  j["hasUserIdentity"] = v.HasUserIdentity;
  PutText(j, "defaultBranch", v.DefaultBranch);
}

void to_json(Json& j, const DockerEnv& v) {
  j = Json{{"cli", v.CLI}, {"daemonReachable", v.DaemonReachable}, {"desktopInstalled", v.DesktopInstalled}};
  PutList(j, "registryMirrors", v.RegistryMirrors);
}

void to_json(Json& j, const JavaEnv& v) {
  j = Json::object();
  PutText(j, "javaHome", v.JavaHome);
  j["javaHomeValid"] = v.JavaHomeValid;
}

void to_json(Json& j, const GoEnv& v) {
  j = Json::object();
  PutText(j, "goproxy", v.GOPROXY);
  PutText(j, "gopath", v.GOPATH);
}

void to_json(Json& j, const ShellHints& v) {
  j = Json::object();
  PutText(j, "gitBash", v.GitBash);
}

void to_json(Json& j, const DevEnv& v) {
  j = Json{{"tools", List(v.Tools)}, {"python", v.Python}, {"node", v.Node}, {"git", v.Git},
           {"docker", v.Docker},     {"java", v.Java},     {"go", v.Go},     {"shells", v.Shells}};
}

void to_json(Json& j, const Adapter& v) {
  j = Json{{"name", v.Name},       {"description", v.Description}, {"kind", v.Kind},
           {"up", v.Up},           {"hasGateway", v.HasGateway},   {"ipv4", v.IPv4},
           {"ipv6Global", v.IPv6Global}, {"dnsServers", List(v.DNSServers)}};
  PutText(j, "dnsSuffix", v.DNSSuffix);
}

void to_json(Json& j, const NetworkCost& v) {
  j = Json{{"type", v.Type}, {"approachingLimit", v.ApproachingLimit}, {"overLimit", v.OverLimit}, {"roaming", v.Roaming}};
  if (v.Offline) j["offline"] = true;
  PutText(j, "source", v.Source);
  PutText(j, "error", v.Error);
}

void to_json(Json& j, const SystemProxy& v) {
  j = Json{{"enabled", v.Enabled}};
  PutText(j, "server", v.Server);
  PutText(j, "bypass", v.Bypass);
  PutText(j, "autoConfigUrl", v.AutoConfigURL);
  j["autoDetect"] = v.AutoDetect;
}

void to_json(Json& j, const EnvProxy& v) { j = Json{{"name", v.Name}, {"value", v.Value}}; }

void to_json(Json& j, const ProxyCandidate& v) {
  j = Json{{"source", v.Source}, {"url", v.URL}, {"type", v.Type}, {"port", v.Port}};
}

void to_json(Json& j, const Mirror& v) {
  j = Json{{"ecosystem", v.Ecosystem}, {"url", v.URL}, {"host", v.Host}, {"source", v.Source},
           {"isCnMirror", v.IsCNMirror}};
}

void to_json(Json& j, const Network& v) {
  j = Json{{"systemProxy", v.SystemProxy}, {"envProxies", List(v.EnvProxies)}};
  PutText(j, "noProxy", v.NoProxy);
  j["candidates"] = List(v.Candidates);
  j["adapters"] = List(v.Adapters);
  j["dnsServers"] = List(v.DNSServers);
  j["ipv6Enabled"] = v.IPv6Enabled;
  j["ipv6Global"] = v.IPv6Global;
  j["mirrors"] = List(v.Mirrors);
  j["cost"] = v.Cost;
  j["gatewayPort"] = v.GatewayPort;
  j["portsScanned"] = v.PortsScanned;
  j["ports"] = List(v.Ports);
}

void to_json(Json& j, const PortUse& v) {
  j = Json{{"port", v.Port}, {"pid", v.PID}, {"process", v.Process}, {"role", v.Role}, {"self", v.Self}};
}

void to_json(Json& j, const EnvVar& v) {
  j = Json{{"name", v.Name}, {"category", v.Category}, {"isSecret", v.IsSecret}};
  if (v.Personal) j["personal"] = true;
  PutText(j, "value", v.Value);
  PutText(j, "masked", v.Masked);
  j["length"] = v.Length;
  j["scope"] = v.Scope;
  PutList(j, "affects", v.Affects);
}

void to_json(Json& j, const AIOverride& v) {
  j = Json{{"name", v.Name}, {"affects", List(v.Affects)}, {"isSecret", v.IsSecret}};
  PutText(j, "masked", v.Masked);
  PutText(j, "value", v.Value);
}

void to_json(Json& j, const PathDir& v) {
  j = Json{{"dir", v.Dir}, {"exists", v.Exists}};
  if (v.Duplicate) j["duplicate"] = true;
}

void to_json(Json& j, const EnvVars& v) {
  j = Json{{"total", v.Total},
           {"vars", List(v.Vars)},
           {"aiOverrides", List(v.AIOverrides)},
           {"pendingRestart", List(v.PendingRestart)},
           {"path", List(v.Path)}};
}

void to_json(Json& j, const IntegrationForm& v) {
  j = Json{{"kind", v.Kind}, {"supported", v.Supported}, {"ready", v.Ready}};
  PutText(j, "detail", v.Detail);
  PutList(j, "mountedIn", v.MountedIn);
}

void to_json(Json& j, const ProductIntegration& v) {
  j = Json{{"id", v.ID}, {"name", v.Name}, {"status", v.Status}, {"source", v.Source}};
  PutText(j, "version", v.Version);
  j["forms"] = List(v.Forms);
  PutText(j, "installUrl", v.InstallURL);
  PutText(j, "connection", v.Connection);
}

void to_json(Json& j, const Products& v) {
  Json servers = Json::object();
  for (const auto& [tool, cmds] : v.MCPServers) servers[tool] = List(cmds);
  j = Json{{"items", List(v.Items)}, {"mcpServers", servers}};
}

void to_json(Json& j, const Profile& v) {
  j = Json{{"schemaVersion", v.SchemaVersion},
           {"generatedAt", FormatRFC3339Nano(v.GeneratedAt)},
           {"durationMs", v.DurationMs},
           {"fromCache", v.FromCache},
           {"identity", v.Identity},
           {"os", v.OS},
           {"hardware", v.Hardware},
           {"peripherals", v.Peripherals},
           {"devEnv", v.DevEnv},
           {"network", v.Network},
           {"envVars", v.EnvVars},
           {"products", v.Products},
           {"facts", List(v.Facts)},
           {"probes", List(v.Probes)}};
}

}  // namespace deck::sysprofile
