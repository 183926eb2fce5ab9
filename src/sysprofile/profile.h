// The system profile: one record describing the machine in sections, the
// outcome of every probe that filled it, and the fact tags derived from it.
// Profiles handed out by the collector are shared and read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace deck::sysprofile {

using Json = nlohmann::ordered_json;

struct Identity {
  std::string Hostname;
  std::string Username;
  bool Personal = true;  // the record is personal data
};

struct ProbeStatus {
  std::string Name;
  int64_t DurationMs = 0;
  std::string Error;
  bool TimedOut = false;
};

// ---- operating system ----

struct WSLDistro {
  std::string Name;
  std::string State;  // as wsl.exe prints it; empty when only the registry knows it
  int Version = 0;
  bool Default = false;
};

struct WSLInfo {
  bool Installed = false;
  std::vector<WSLDistro> Distros;
  std::string Default;
  std::string Error;
};

struct PwshInstall {
  std::string Version;
  std::string Path;
};

struct PowerShellInfo {
  std::string WindowsPowerShell;
  std::vector<PwshInstall> Pwsh;
};

struct Terminal {
  std::string ID;
  std::string Name;
  bool Installed = false;
  std::string Path;
};

struct OSInfo {
  std::string Platform;
  std::string Arch;
  std::string ProductName;
  std::string Edition;
  std::string DisplayVersion;
  std::string Build;
  int64_t UBR = 0;
  std::string BuildFull;
  std::string Family;
  std::string Locale;
  std::vector<std::string> UILanguages;
  int ANSICodePage = 0;
  std::string TimeZone;
  std::string TimeZoneOffset;
  bool IsAdmin = false;
  bool DeveloperMode = false;
  bool LongPathsEnabled = false;
  WSLInfo WSL;
  PowerShellInfo PowerShell;
  std::string DefaultShell;
  std::string ShellEnv;
  std::vector<Terminal> Terminals;
  std::string DefaultTerminal;
  std::string DefaultTerminalGUID;
  std::string WindowsTerminalDefaultProfile;
};

// ---- hardware ----

struct CPUInfo {
  std::string Model;
  std::string Vendor;
  int PhysicalCores = 0;
  int LogicalProcessors = 0;
  int64_t MHz = 0;
};

struct MemoryInfo {
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;
  double TotalGB = 0;
  double AvailableGB = 0;
};

struct Disk {
  std::vector<std::string> Roles;  // "system", "home", "config", in that order
  std::string Root;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  double FreeGB = 0;
  std::string Error;
};

struct GPU {
  std::string Name;
  std::string Vendor;
  uint64_t VRAMBytes = 0;
  int64_t VRAMMB = 0;
  std::string DriverVersion;
  bool Discrete = false;
  bool Virtual = false;
  std::string CUDAVersion;
};

struct NvidiaGPU {
  std::string Name;
  int64_t MemoryMB = 0;
};

struct NvidiaSMI {
  bool Available = false;
  std::string Path;
  std::string DriverVersion;
  std::string CUDAVersion;
  std::vector<NvidiaGPU> GPUs;
  std::string Error;
};

// One monitor attached to the desktop.
struct Display {
  std::string Name;
  std::string Adapter;
  bool Primary = false;
  int Width = 0;
  int Height = 0;
  int RefreshHz = 0;
};

// The power state of the moment.
struct Power {
  bool Supported = false;
  bool HasBattery = false;
  bool ACOnline = false;
  bool OnBattery = false;
  bool Charging = false;
  int Percent = -1;
  bool BatterySaver = false;
  std::string Scheme;
  std::string SchemeName;
  std::string SchemeGUID;
  std::string Error;
};

// The neutral power record: nothing known, no charge reported.
Power NeutralPower();

struct Hardware {
  CPUInfo CPU;
  MemoryInfo Memory;
  std::vector<Disk> Disks;
  std::vector<GPU> GPUs;
  std::optional<sysprofile::NvidiaSMI> NvidiaSMI;  // present only when nvidia-smi was found
  std::vector<Display> Displays;
  int ScalePercent = 0;
  sysprofile::Power Power;
};

// ---- peripherals ----

struct AudioDevice {
  std::string ID;
  std::string Name;
  std::string Adapter;
  std::string State;  // "active", "disabled", "unplugged" or "unknown"
  bool Active = false;
  std::string Kind;  // "microphone", "line-in", "loopback", "virtual" or "speaker"
};

struct Consent {
  std::string Machine;      // "allow", "deny" or "unknown"
  std::string User;         // same
  std::string DesktopApps;  // same
  std::string Effective;    // "allowed", "denied" or "unknown"
};

struct Device {
  std::string Name;
  std::string Provider;
  std::string Class;
};

struct Bluetooth {
  bool AdapterPresent = false;
  std::vector<std::string> Adapters;
};

struct Peripherals {
  std::vector<AudioDevice> Microphones;
  std::vector<AudioDevice> Speakers;
  Consent MicrophoneAccess;
  std::vector<Device> Cameras;
  Consent CameraAccess;
  sysprofile::Bluetooth Bluetooth;
};

// ---- developer environment ----

// One developer tool: where it is, how it got there, its version and what is wrong with it.
struct Tool {
  std::string ID;
  std::string Name;
  std::string Category;  // "runtime", "pkgmgr", "version-manager", "vcs", "container", "system-pkgmgr", "editor"
  bool Installed = false;
  std::string Version;
  std::string Path;
  std::string Source;
  std::vector<std::string> Shadowed;  // further copies on the search path, after Path
  std::map<std::string, std::string> Extra;
  std::vector<std::string> Issues;  // "shadowed", "version-failed", "store-stub", "daemon-down", "java-home-stale"
  std::string Error;
  int64_t DurationMs = 0;
};

struct PyInstall {
  std::string Version;
  std::string Path;
  bool Default = false;
};

struct PythonEnv {
  bool LauncherPresent = false;
  std::vector<PyInstall> Installs;
  std::string Resolved;
  bool StoreAliasPresent = false;
  bool StoreStubActive = false;
  std::string ActiveVenv;
  int CondaEnvs = 0;
  std::string PipIndexURL;
};

struct NodeEnv {
  std::vector<std::string> Managers;
  std::string NpmRegistry;
  std::string NpmProxy;
  std::string GlobalBin;
};

struct GitEnv {
  std::string CredentialHelper;
  std::string AutoCRLF;
  bool HasUserIdentity = false;
  std::string DefaultBranch;
};

struct DockerEnv {
  bool CLI = false;
  bool DaemonReachable = false;  // an engine endpoint is present; nothing is connected to
  bool DesktopInstalled = false;
  std::vector<std::string> RegistryMirrors;
};

struct JavaEnv {
  std::string JavaHome;
  bool JavaHomeValid = false;
};

struct GoEnv {
  std::string GOPROXY;
  std::string GOPATH;
};

struct ShellHints {
  std::string GitBash;
};

struct DevEnv {
  std::vector<Tool> Tools;
  PythonEnv Python;
  NodeEnv Node;
  GitEnv Git;
  DockerEnv Docker;
  JavaEnv Java;
  GoEnv Go;
  ShellHints Shells;
};

// ---- network ----

// One network adapter.
struct Adapter {
  std::string Name;
  std::string Description;
  std::string Kind;  // "ethernet", "wifi", "loopback", "virtual", "tunnel", "other"
  bool Up = false;
  bool HasGateway = false;
  bool IPv4 = false;
  bool IPv6Global = false;
  std::vector<std::string> DNSServers;
  std::string DNSSuffix;
};

// What a network connection costs.
struct NetworkCost {
  std::string Type;  // "unrestricted", "fixed", "variable" or "unknown"
  bool ApproachingLimit = false;
  bool OverLimit = false;
  bool Roaming = false;
  bool Offline = false;
  std::string Source;  // "hint" or "winrt"
  std::string Error;

  // A data plan is charged by use.
  bool Metered() const { return Type == "fixed" || Type == "variable"; }
};

// The neutral cost record: type "unknown" and nothing else.
NetworkCost NeutralCost();

// The desktop's (on Windows the Internet Settings') proxy, values masked.
struct SystemProxy {
  bool Enabled = false;
  std::string Server;
  std::string Bypass;
  std::string AutoConfigURL;
  bool AutoDetect = false;
};

struct EnvProxy {
  std::string Name;   // as written in the environment
  std::string Value;  // masked
};

struct ProxyCandidate {
  std::string Source;
  std::string URL;  // masked
  std::string Type;
  int Port = 0;
};

// A package-registry mirror the user configured.
struct Mirror {
  std::string Ecosystem;  // "npm", "pip", "uv", "go", "cargo", "docker" or "conda"
  std::string URL;        // masked
  std::string Host;
  std::string Source;  // the variable's name or the file's full path
  bool IsCNMirror = false;
};

// One owner of a listening local TCP port.
struct PortUse {
  int Port = 0;
  int PID = 0;
  std::string Process;  // the image name, empty when none was found
  std::string Role;     // "gateway", "proxy", "local-model" or "other"
  bool Self = false;    // the owner is this very process
};

struct Network {
  sysprofile::SystemProxy SystemProxy;
  std::vector<EnvProxy> EnvProxies;
  std::string NoProxy;
  std::vector<ProxyCandidate> Candidates;
  std::vector<Adapter> Adapters;
  std::vector<std::string> DNSServers;
  bool IPv6Enabled = false;
  bool IPv6Global = false;
  std::vector<Mirror> Mirrors;
  NetworkCost Cost;
  int GatewayPort = 0;
  bool PortsScanned = false;
  std::vector<PortUse> Ports;  // by port
};

// ---- environment variables ----

struct EnvVar {
  std::string Name;      // as written in the environment
  std::string Category;  // "proxy", "ai", "path", "ci", "system", "runtime" or "other"
  bool IsSecret = false;
  bool Personal = false;
  std::string Value;   // empty for a secret
  std::string Masked;  // set for a secret
  int Length = 0;      // code points of the value
  std::string Scope;   // "user", "system" or "process"
  std::vector<std::string> Affects;
};

struct AIOverride {
  std::string Name;
  std::vector<std::string> Affects;
  bool IsSecret = false;
  std::string Masked;
  std::string Value;
};

struct PathDir {
  std::string Dir;
  bool Exists = false;
  bool Duplicate = false;
};

struct EnvVars {
  int Total = 0;
  std::vector<EnvVar> Vars;
  std::vector<AIOverride> AIOverrides;
  std::vector<std::string> PendingRestart;
  std::vector<PathDir> Path;
};

// ---- local products ----

struct IntegrationForm {
  std::string Kind;  // "mcp", "cli", "rest", "deeplink", "desktop" or "gateway"
  bool Supported = false;
  bool Ready = false;
  std::string Detail;
  std::vector<std::string> MountedIn;
};

struct ProductIntegration {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string Source;
  std::string Version;
  std::vector<IntegrationForm> Forms;
  std::string InstallURL;
  std::string Connection;
};

struct Products {
  std::vector<ProductIntegration> Items;
  std::map<std::string, std::vector<std::string>> MCPServers;
};

struct Profile {
  int SchemaVersion = 1;
  Time GeneratedAt;
  int64_t DurationMs = 0;
  bool FromCache = false;
  sysprofile::Identity Identity;
  OSInfo OS;
  sysprofile::Hardware Hardware;
  sysprofile::Peripherals Peripherals;
  sysprofile::DevEnv DevEnv;
  sysprofile::Network Network;
  sysprofile::EnvVars EnvVars;
  sysprofile::Products Products;
  std::vector<std::string> Facts;
  std::vector<ProbeStatus> Probes;
};

// What every profile passes through before it is handed out: a power record
// without a reading says -1 percent, an unread cost says "unknown", and the
// developer tools are in (category, id) order. Lists and maps are always
// written as [] and {}, never null.
void normalize(Profile& p);

// A GB figure: bytes / 2^30 rounded to one decimal, halves away from zero.
double gb(uint64_t bytes);

void to_json(Json& j, const Identity& v);
void to_json(Json& j, const ProbeStatus& v);
void to_json(Json& j, const WSLDistro& v);
void to_json(Json& j, const WSLInfo& v);
void to_json(Json& j, const PwshInstall& v);
void to_json(Json& j, const PowerShellInfo& v);
void to_json(Json& j, const Terminal& v);
void to_json(Json& j, const OSInfo& v);
void to_json(Json& j, const CPUInfo& v);
void to_json(Json& j, const MemoryInfo& v);
void to_json(Json& j, const Disk& v);
void to_json(Json& j, const GPU& v);
void to_json(Json& j, const NvidiaGPU& v);
void to_json(Json& j, const NvidiaSMI& v);
void to_json(Json& j, const Display& v);
void to_json(Json& j, const Power& v);
void to_json(Json& j, const Hardware& v);
void to_json(Json& j, const AudioDevice& v);
void to_json(Json& j, const Consent& v);
void to_json(Json& j, const Device& v);
void to_json(Json& j, const Bluetooth& v);
void to_json(Json& j, const Peripherals& v);
void to_json(Json& j, const Tool& v);
void to_json(Json& j, const PyInstall& v);
void to_json(Json& j, const PythonEnv& v);
void to_json(Json& j, const NodeEnv& v);
void to_json(Json& j, const GitEnv& v);
void to_json(Json& j, const DockerEnv& v);
void to_json(Json& j, const JavaEnv& v);
void to_json(Json& j, const GoEnv& v);
void to_json(Json& j, const ShellHints& v);
void to_json(Json& j, const DevEnv& v);
void to_json(Json& j, const Adapter& v);
void to_json(Json& j, const NetworkCost& v);
void to_json(Json& j, const PortUse& v);
void to_json(Json& j, const SystemProxy& v);
void to_json(Json& j, const EnvProxy& v);
void to_json(Json& j, const ProxyCandidate& v);
void to_json(Json& j, const Mirror& v);
void to_json(Json& j, const Network& v);
void to_json(Json& j, const EnvVar& v);
void to_json(Json& j, const AIOverride& v);
void to_json(Json& j, const PathDir& v);
void to_json(Json& j, const EnvVars& v);
void to_json(Json& j, const IntegrationForm& v);
void to_json(Json& j, const ProductIntegration& v);
void to_json(Json& j, const Products& v);
void to_json(Json& j, const Profile& v);

}  // namespace deck::sysprofile
