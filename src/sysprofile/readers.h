// The small readers through which every probe touches the machine: the
// child-process runner, the file system, the registry, the system reader,
// the view of the environment, the index of programs on the search path,
// console and registry text decoding, and the installed programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "sysprofile/profile.h"

namespace deck::sysprofile {

// Captured output is kept to this many bytes per stream.
inline constexpr std::size_t kCapBufBytes = 262144;

// ---- the runner ----

struct RunOutput {
  std::string Stdout;
  std::string Stderr;
  std::optional<Error> Err;  // why the run failed; both outputs are kept either way
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) = 0;
};

// Children in their own process group (a timed-out or cancelled one is killed
// with everything it started), output capped per stream, and at most 300 ms
// of waiting for pipes a grandchild still holds after the child is gone.
std::shared_ptr<Runner> execRunner();

// ---- the file system ----

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::vector<std::string>> ReadDirNames(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Follows links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The text of a symbolic link, unresolved.
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
};

// The real file system; with a root, every absolute path is read below it
// (tests lay /proc, /sys and /etc out as small fixture trees).
std::shared_ptr<FileSystem> osFS(std::string root = "");

// ---- the registry ----

enum Hive : int { HKLM = 0, HKCU = 1 };

struct RegValue {
  uint32_t Type = 0;  // 1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4 REG_DWORD, 7 REG_MULTI_SZ, 11 REG_QWORD
  std::string Str;
  std::vector<std::string> Strs;
  uint64_t Int = 0;
  std::string Bin;
};

using RegValues = std::map<std::string, RegValue>;

class Registry {
 public:
  virtual ~Registry() = default;
  // nullopt when the key cannot be opened.
  virtual std::optional<RegValues> Values(Hive hive, const std::string& key) = 0;
  // Empty when the key cannot be opened.
  virtual std::vector<std::string> SubKeys(Hive hive, const std::string& key) = 0;
};

// The registry a Linux user has: the current user's hive of platform/winreg,
// and a read-only local-machine projection of what Linux keeps elsewhere
// (installed packages and applications, /etc/environment).
std::shared_ptr<Registry> linuxRegistry(std::string root = "", std::function<std::optional<std::string>(std::string_view)> env = {});

// ---- the system reader ----

struct MemoryStatus {
  uint64_t Total = 0;
  uint64_t Available = 0;
};

struct DiskSpace {
  uint64_t Total = 0;
  uint64_t Free = 0;  // free to the calling user
};

class Sys {
 public:
  virtual ~Sys() = default;
  virtual int ANSICodePage() = 0;
  virtual Result<std::vector<Adapter>> Adapters() = 0;
  virtual Result<DiskSpace> Disk(const std::string& root) = 0;
  virtual Result<std::vector<Display>> Displays() = 0;
  virtual bool IsElevated() = 0;
  virtual Result<MemoryStatus> Memory() = 0;
  virtual int PhysicalCores() = 0;
  virtual std::vector<std::string> UILanguages() = 0;
  // The processors this process may run on.
  virtual int LogicalProcessors() = 0;
  // The kernel's release text (uname -r); empty where there is none.
  virtual std::string KernelRelease() = 0;
  // The login shell of the user's account; empty where there is none.
  virtual std::string LoginShell() = 0;
};

// /proc, /sys and /etc below `root`; the locale from `env` (the process
// environment when unset).
std::shared_ptr<Sys> linuxSys(std::string root = "", std::function<std::optional<std::string>(std::string_view)> env = {});

// ---- Windows system readings, as pure functions over what the calls return ----

// The kind of an adapter from its interface type and description.
std::string adapterKind(uint32_t ifType, std::string_view description);
// The number of processor-core records in a GetLogicalProcessorInformationEx buffer.
int countCoreRecords(std::string_view buffer);

struct WinDisplayDevice {
  std::string DeviceName;
  std::string DeviceString;
  uint32_t StateFlags = 0;
  bool HasSettings = false;
  int Width = 0, Height = 0, Frequency = 0;
};
// The devices attached to the desktop (state flag 1), primary by flag 4.
std::vector<Display> displaysFromDevices(const std::vector<WinDisplayDevice>& devices);

struct WinAdapterRecord {
  std::string FriendlyName;
  std::string Description;
  std::string DNSSuffix;
  uint32_t OperStatus = 0;
  uint32_t IfType = 0;
  int Gateways = 0;
  std::vector<std::string> Unicast;     // socket addresses as bytes
  std::vector<std::string> DNSServers;  // socket addresses as bytes
};
// The adapters of a GetAdaptersAddresses chain, in chain order.
std::vector<Adapter> adaptersFromRecords(const std::vector<WinAdapterRecord>& chain);

// ---- environment view and path index ----

class envView {
 public:
  envView() = default;
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::string norm(std::string_view name) const;
  std::string listSep() const { return windows ? ";" : ":"; }
  std::string home() const;
  std::vector<std::string> pathList() const;
  // The same lookup as a stand-alone function for readers of other packages.
  std::function<std::string(std::string_view)> lookup() const;

  std::vector<std::string> order;
  std::map<std::string, std::string> vals;
  std::map<std::string, std::string> names;
  bool windows = false;
};

envView newEnvViewFor(std::string_view platform, const std::vector<std::string>& environ);

class pathIndex {
 public:
  // Every match of a program name (without extension), one per distinct folder.
  std::vector<std::string> all(std::string_view name) const;
  std::string first(std::string_view name) const;

  std::vector<std::string> dirs;
  std::vector<std::optional<std::map<std::string, std::string>>> files;
  std::vector<std::string> exts;
  bool windows = false;
};

pathIndex newPathIndex(FileSystem& fs, const envView& view);

// ---- text and value helpers ----

struct RunText {
  std::string text;
  std::optional<Error> err;
};

// Runs a program with a time limit; the text is its decoded, trimmed standard
// output, else its standard error. A run the limit or the caller ended
// reports the context's error.
RunText runText(const Context& ctx, Runner& runner, std::chrono::milliseconds limit, const std::string& program,
                const std::vector<std::string>& args);

std::string decodeConsole(std::string_view bytes);
std::string decodeUTF16LE(std::string_view bytes);
std::string extractVersion(std::string_view text);
std::string regStr(const RegValues& values, const std::string& name);
std::optional<uint64_t> regInt(const RegValues& values, const std::string& name);
bool isGlobalV6(std::string_view addr);
std::string lowerSlash(std::string_view path);
// The first line of a small file (a /proc or /sys entry), trimmed; empty when it cannot be read.
std::string firstLine(FileSystem& fs, const std::string& path);
// The last element of a slash-separated path.
std::string baseName(std::string_view path);

// ---- installed programs ----

struct UninstallEntry {
  std::string DisplayName;
  std::string DisplayVersion;
  std::string Publisher;
  std::string InstallLocation;
  std::string DisplayIcon;
};

inline constexpr std::string_view kUninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::vector<UninstallEntry> readUninstallEntries(Registry& reg);

// The registry reader of this platform, for other features that list installed programs.
std::shared_ptr<Registry> DefaultRegistry();
// The installed programs read through `reg` (none without a reader); nothing is cached.
std::vector<UninstallEntry> UninstallEntries(const std::shared_ptr<Registry>& reg);

}  // namespace deck::sysprofile
