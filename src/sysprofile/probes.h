// The probes of the collection and the helpers they are built from.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sysprofile/collector.h"
#include "sysprofile/profile.h"
#include "sysprofile/readers.h"

namespace deck::sysprofile {

// ---- paths of the platform the profile describes ----

std::string platformJoin(const probeCtx& pc, std::string base, const std::vector<std::string>& parts);
// Absolute there: "/..." on Linux, "C:\..." or "\\server\..." on Windows.
bool platformAbs(const probeCtx& pc, std::string_view p);
// base joined with parts, or empty when base is empty or not absolute: a
// location built on an unset variable must never become a path relative to
// the working folder.
std::string under(const probeCtx& pc, std::string_view base, const std::vector<std::string>& parts);
std::string platformDir(const probeCtx& pc, std::string_view p);
// The home folder of the environment view when it is absolute, else empty.
std::string homeDir(const probeCtx& pc);
// A file's text; empty for an empty path or a file that cannot be read.
std::string fileText(probeCtx& pc, const std::string& path);
// The roaming application-data folder: APPDATA; on Linux else
// XDG_CONFIG_HOME, else ~/.config. Empty when none is absolute.
std::string roamingDir(const probeCtx& pc);

// ---- operating system ----

ProbeResult probeOS(const Context& ctx, probeCtx& pc);
std::string osFamily(std::string_view build);
std::string fmtOffset(int64_t seconds);
WSLInfo detectWSL(const Context& ctx, probeCtx& pc);
std::vector<WSLDistro> parseWSLList(std::string_view out);
std::vector<WSLDistro> mergeWSL(const std::vector<WSLDistro>& registry, const std::vector<WSLDistro>& listed);
PowerShellInfo detectPowerShell(const Context& ctx, probeCtx& pc);
std::vector<Terminal> detectTerminals(probeCtx& pc);
std::string gitBashPath(probeCtx& pc);
// The console host's name and the delegation GUID (upper case) when one is set.
std::pair<std::string, std::string> defaultTerminal(Registry& reg);
std::string wtDefaultProfile(probeCtx& pc);
std::string parseWTDefault(std::string_view file);
// JSONC made plain JSON: comments out, trailing commas gone, strings untouched.
std::string stripJSONC(std::string_view in);
// The IANA zone of the machine: TZ, else /etc/timezone, else /etc/localtime's link.
std::string ianaZone(probeCtx& pc);

// ---- hardware ----

ProbeResult probeHardware(const Context& ctx, probeCtx& pc);
ProbeResult probeNvidiaSMI(const Context& ctx, probeCtx& pc);
std::string cpuVendor(std::string_view vendorIdentifier, std::string_view model);
std::vector<Disk> disks(probeCtx& pc, const std::map<std::string, std::string>& folders, Sys& sys);
std::string gpuVendor(std::string_view description, std::string_view provider, std::string_view matchingDeviceId);

// A display adapter as the driver describes it, before the adapter rules.
struct rawGPU {
  std::string DriverDesc;
  std::string DriverVersion;
  std::string ProviderName;
  std::string MatchingDeviceId;
  uint64_t Memory = 0;
};
GPU gpuFromRaw(const rawGPU& raw);
std::vector<GPU> registryGPUs(Registry& reg);
// The adapters under /sys/class/drm, named from pci.ids when it is there.
std::vector<GPU> sysfsGPUs(FileSystem& fs);
// The vendor and device names of a pci.ids text.
std::pair<std::string, std::string> pciNames(std::string_view pciIDs, std::string_view vendor, std::string_view device);

struct NvidiaQuery {
  std::vector<NvidiaGPU> gpus;
  std::string driver;
};
NvidiaQuery parseNvidiaQuery(std::string_view out);
std::string parseCUDAVersion(std::string_view out);
std::string parseNvidiaDriverHeader(std::string_view out);
void mergeNvidia(std::vector<GPU>& gpus, const NvidiaSMI& smi);

// ---- peripherals ----

ProbeResult probePeripherals(const Context& ctx, probeCtx& pc);
std::vector<AudioDevice> audioEndpoints(Registry& reg, std::string_view flow);
std::string audioKind(std::string_view flow, std::string_view name, std::string_view adapter);
Consent consent(Registry& reg, std::string_view capability);
std::vector<Device> classDevices(Registry& reg, std::string_view classId, std::string_view classText);
// ALSA's playback and capture devices (/proc/asound) and the video and
// Bluetooth devices of /sys, for the Linux branch.
Peripherals linuxPeripherals(FileSystem& fs);
void sortEndpoints(std::vector<AudioDevice>& list);

// ---- environment variables ----

ProbeResult probeEnvVars(const Context& ctx, probeCtx& pc);
// The AI tools a variable steers (none for most).
std::vector<std::string> aiAffects(std::string_view name);
std::string envCategory(std::string_view name);

// ---- network ----

ProbeResult probeNetwork(const Context& ctx, probeCtx& pc);
ProbeResult probeProxyCandidates(const Context& ctx, probeCtx& pc);
// Windows: not every IPv6 component switched off in the Tcpip6 parameters.
bool ipv6Enabled(Registry& reg);
// Linux: the kernel has IPv6 and it is not disabled for all interfaces.
bool linuxIPv6Enabled(FileSystem& fs);
std::vector<Mirror> readMirrors(probeCtx& pc);
void addMirror(std::vector<Mirror>& list, std::string_view ecosystem, std::string_view value, std::string_view source);
bool isCNMirror(std::string_view host);
std::vector<std::string> npmrcFiles(probeCtx& pc);
std::map<std::string, std::string> parseINI(probeCtx& pc, const std::string& path);
std::string uvTomlIndex(probeCtx& pc, const std::string& path);
std::string cargoMirror(probeCtx& pc, const std::string& path);
std::vector<std::string> condaChannels(probeCtx& pc, const std::string& path);
std::string goEnvFileValue(probeCtx& pc, std::string_view key);

// ---- developer tools ----

// What a version reader found: the version, or why there is none.
struct VersionRead {
  std::string version;
  std::optional<Error> err;
};
using VersionReader = std::function<VersionRead(const Context&, probeCtx&, const std::string& path)>;

// One row of the tool table.
struct toolSpec {
  std::string id;
  std::string name;
  std::string cat;
  std::vector<std::string> bins;                   // sought on the search path, in order of preference
  std::function<std::string(probeCtx&)> fallback;  // where to look when the search path has none
  VersionReader version;
};

ProbeResult probeDevEnv(const Context& ctx, probeCtx& pc);
std::vector<toolSpec> toolSpecs();
Tool detectTool(const Context& ctx, probeCtx& pc, const toolSpec& spec);
std::string classifySource(std::string_view path, const envView& env);
bool versionLess(std::string_view a, std::string_view b);
// The first line of a text (all of it without a line break).
std::string firstLine(std::string_view text);
// The version a command prints: the first version-like text of its first
// line, else of its whole output; "no version in output" when it prints none.
VersionRead commandVersion(const Context& ctx, probeCtx& pc, const std::string& path,
                           const std::vector<std::string>& args);
VersionReader spawnVersion(std::vector<std::string> args);
VersionReader shimPackageVersion(std::string pkg, std::vector<std::string> args);
VersionRead noVersion(const Context& ctx, probeCtx& pc, const std::string& path);
VersionRead goVersion(const Context& ctx, probeCtx& pc, const std::string& path);
VersionRead javaVersion(const Context& ctx, probeCtx& pc, const std::string& path);
VersionRead dotnetVersion(const Context& ctx, probeCtx& pc, const std::string& path);
VersionRead pipVersion(const Context& ctx, probeCtx& pc, const std::string& path);
VersionRead condaVersion(const Context& ctx, probeCtx& pc, const std::string& path);
VersionRead rustcVersion(const Context& ctx, probeCtx& pc, const std::string& path);
VersionRead pyenvVersion(const Context& ctx, probeCtx& pc, const std::string& path);
VersionRead chocoVersion(const Context& ctx, probeCtx& pc, const std::string& path);
std::string packageJSONVersion(probeCtx& pc, const std::string& file);
std::string rustupToolchainVersion(probeCtx& pc);
// Linux: the file a chain of symbolic links ends at (the path itself elsewhere
// or when it is no link), so version files are found beside the real program.
std::string linkTarget(probeCtx& pc, const std::string& path);

// ---- language environments and editors ----

struct PythonResult {
  PythonEnv env;
  Tool tool;
};
PythonResult detectPython(const Context& ctx, probeCtx& pc);
std::vector<PyInstall> parsePyList(std::string_view text);
std::vector<std::string> condaRoots(probeCtx& pc);
std::string condaFallback(probeCtx& pc);
int condaEnvCount(probeCtx& pc);
GitEnv detectGitConfig(const Context& ctx, probeCtx& pc);
NodeEnv detectNodeEnv(probeCtx& pc, const std::vector<Tool>& tools, const std::vector<Mirror>& mirrors);
DockerEnv detectDocker(probeCtx& pc, std::vector<Tool>& tools, const std::vector<Mirror>& mirrors);
bool dockerPipePresent(probeCtx& pc);
JavaEnv detectJava(probeCtx& pc, std::vector<Tool>& tools);
std::vector<Tool> detectEditors(probeCtx& pc);
bool isJetBrainsIDE(std::string_view name);
std::string slug(std::string_view text);

// ---- products ----

ProbeResult probeProducts(const Context& ctx, probeCtx& pc);
ProductIntegration integrationFor(probeCtx& pc, const std::map<std::string, std::vector<std::string>>& sets,
                                  const ProductNode& node);
std::vector<std::string> quarnMCPCommands(probeCtx& pc);
std::vector<std::string> claudeMCPCommands(probeCtx& pc);
std::vector<std::string> codexMCPCommands(probeCtx& pc);
std::vector<std::string> geminiMCPCommands(probeCtx& pc);
std::vector<std::string> mcpCommandsFromFiles(probeCtx& pc, const std::vector<std::string>& paths);
// One server's names: its command, "recallo-server" for the program's own
// memory bridge, and the first three arguments that are no options.
void mcpCmdSet(std::set<std::string>& set, std::string_view command, const std::vector<std::string>& args);
std::vector<std::string> setToSorted(const std::set<std::string>& set);
std::string normalizeCmd(std::string_view command);

}  // namespace deck::sysprofile
