// The local network-proxy clients this console knows: their catalogue, the
// detection of which are installed or running (version, program, default
// configuration and its local inbound ports), the identification of a
// program the user picked, the probe of each inbound, and the safe reading
// of their configuration files. Every outside facility comes through Deps,
// so detection can run against substitutes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"
#include "toolreg/detect.h"

namespace deck::proxycore {

using Kind = std::string;

struct coreSpec {
  std::string_view kind;
  std::string_view name;
  bool gui = false;
  std::vector<std::string_view> exeNames;
  std::vector<std::string> versionArgs;
  std::string_view versionPattern;
  std::string_view configFormat;
  std::vector<std::string_view> configPaths;
  std::vector<std::string_view> uninstallNames;
  std::vector<std::string_view> imageNames;
  std::vector<std::string_view> runArgs;
  std::vector<std::string_view> configPatterns;
};

// The seven clients, in the order detection reports and identification tries them.
const std::vector<coreSpec>& coreSpecs();
// The row of kind, or null.
const coreSpec* specOf(std::string_view kind);

// "\d+\.\d+(\.\d+)?": its first match is the version reported.
std::string versionNumber(std::string_view text);

// One local entry point of a client.
struct Inbound {
  std::string Protocol;  // "http", "socks5" or "mixed"
  std::string Listen;    // without brackets
  int Port = 0;
  std::string URL;
  bool Reachable = false;
  int OwnerPID = 0;
  std::string Source;  // "config" or "wellknown"
  static constexpr std::string_view kTsName = "ProxyCoreInbound";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("protocol", &Inbound::Protocol), bind::Field("listen", &Inbound::Listen),
                      bind::Field("port", &Inbound::Port),         bind::Field("url", &Inbound::URL),
                      bind::Field("reachable", &Inbound::Reachable), bind::Field("ownerPid", &Inbound::OwnerPID),
                      bind::Field("source", &Inbound::Source)};
  }
  friend bool operator==(const Inbound&, const Inbound&) = default;
};

struct CoreInfo {
  std::string Kind;
  std::string Name;
  bool GUI = false;
  std::string Path;
  std::string Version;
  std::vector<std::string> FoundBy;
  bool Running = false;
  std::vector<int> PIDs;
  bool Managed = false;
  std::string SessionID;
  std::string ConfigPath;
  std::vector<Inbound> Inbounds;
  std::string InboundErr;
  std::string Error;
  static constexpr std::string_view kTsName = "ProxyCoreInfo";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("kind", &CoreInfo::Kind),
                      bind::Field("name", &CoreInfo::Name),
                      bind::Field("gui", &CoreInfo::GUI),
                      bind::Field("path", &CoreInfo::Path),
                      bind::Field("version", &CoreInfo::Version),
                      bind::Field("foundBy", &CoreInfo::FoundBy),
                      bind::Field("running", &CoreInfo::Running),
                      bind::Field("pids", &CoreInfo::PIDs),
                      bind::Field("managed", &CoreInfo::Managed),
                      bind::Field("sessionId", &CoreInfo::SessionID),
                      bind::Field("configPath", &CoreInfo::ConfigPath),
                      bind::Field("inbounds", &CoreInfo::Inbounds),
                      bind::Field("inboundErr", &CoreInfo::InboundErr),
                      bind::Field("error", &CoreInfo::Error)};
  }
};

struct Report {
  std::vector<CoreInfo> Cores;
  std::string CheckedAt;  // RFC 3339
  bool Degraded = false;
  bool Locked = false;
  std::vector<std::string> Notes;
  static constexpr std::string_view kTsName = "ProxyCoreReport";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("cores", &Report::Cores), bind::Field("checkedAt", &Report::CheckedAt),
                      bind::Field("degraded", &Report::Degraded), bind::Field("locked", &Report::Locked),
                      bind::Field("notes", &Report::Notes)};
  }
};

struct ProcInfo {
  int PID = 0;
  int PPID = 0;
  std::string Name;
  Time Created;
};

struct UninstallEntry {
  std::string DisplayName;
  std::string DisplayVersion;
  std::string InstallLocation;
  std::string DisplayIcon;
};

// What Stat tells.
struct FileInfo {
  bool IsDir = false;
  bool IsRegular = true;
  int64_t Size = 0;
};

struct ProcList {
  std::vector<ProcInfo> procs;
  bool partial = false;
};

struct ListenerOwner {
  int PID = 0;
  std::string Name;
  bool Found = false;
};

// Finds and runs executables: the tool catalogue's runner interface.
using Runner = toolreg::Runner;

// The outside facilities; every field may be empty, and each operation
// skips what is missing.
struct Deps {
  std::shared_ptr<const Runner> runner;
  std::function<Result<FileInfo>(const std::string& path)> Stat;
  std::function<Result<std::string>(const std::string& path)> ReadFile;
  std::function<Result<ProcList>(const Context&, const std::vector<std::string>& images)> ListProcs;
  std::function<std::vector<UninstallEntry>()> Uninstall;
  std::function<bool(int pid)> PIDAlive;
  std::function<Result<std::string>(int pid)> ImagePath;
  std::function<Result<ListenerOwner>(const Context&, int port)> Listener;
  std::function<std::optional<Error>(const Context&, const std::string& network, const std::string& address)> Dial;
  std::function<Result<std::string>()> Home;
  std::function<std::string(const std::string& name)> Getenv;
  std::function<Time()> Now;
  std::string GOOS;
  // Process id -> the managed session's id, when it is one.
  std::function<std::optional<std::string>(int pid)> ManagedSession;
};

// The real facilities of this machine, without ManagedSession.
Deps DefaultDeps();

Report Detect(const Context& ctx, const Deps& deps);

struct Identified {
  std::string kind;
  std::string version;
  bool identified = false;
};
Identified IdentifyExe(const Context& ctx, const std::string& path, const Deps& deps);

// Fills Reachable and OwnerPID of a copy, at most 8 probes at once.
std::vector<Inbound> Probe(const Context& ctx, const std::vector<Inbound>& inbounds, const Deps& deps);

// ---- helpers of detection ----

CoreInfo detectSpec(const Context& ctx, const std::vector<ProcInfo>& procs, const std::vector<UninstallEntry>& entries,
                    const Deps& deps, const coreSpec& row);
// The version and whether the output of the row's version command matched.
std::pair<std::string, bool> identify(const Context& ctx, const std::string& path, const Deps& deps,
                                      const coreSpec& row);
bool hasPrefixFold(std::string_view text, const std::vector<std::string_view>& prefixes);
bool matchImage(std::string_view name, const std::vector<std::string_view>& images);
std::optional<std::string> expandPath(std::string_view path, const Deps& deps);
std::string iconPath(std::string_view text);
Result<std::string> processImagePath(int pid);
// "host:port", IPv6 hosts in brackets.
std::string dialAddress(const Inbound& in);

inline constexpr auto kIdentifyTimeout = std::chrono::seconds(3);
inline constexpr auto kDialTimeout = std::chrono::milliseconds(800);
inline constexpr int kProbeParallel = 8;

// ---- configuration reading ----

inline constexpr int64_t kReadLimit = 2 * 1024 * 1024;
// "proxycore: config file exceeds the read limit"; compare by identity.
const Error& ErrReadLimit();

Result<std::string> ReadConfig(const std::string& path, const Deps& deps);
Result<std::vector<Inbound>> ParseLocalInbounds(std::string_view format, std::string_view data);
// The inbounds found even when the document failed, and the failure.
struct Parsed {
  std::vector<Inbound> inbounds;
  std::optional<Error> err;
};
Parsed ParseLocalInboundsAll(std::string_view format, std::string_view data);

std::string stripJSONC(std::string_view data);
bool trailingComma(std::string_view data, size_t pos);
Parsed parseV2Ray(std::string_view data);
Parsed parseSingBox(std::string_view data);
Parsed parseClash(std::string_view data);
std::string normalizeProtocol(std::string_view text);
std::optional<int> parsePortRaw(std::string_view raw);
Inbound newInbound(std::string_view protocol, std::string_view listen, int port);
std::vector<Inbound> dedupe(std::vector<Inbound> list);
int lineOf(std::string_view data, int64_t offset);
// A failure of reading a JSON document: bad syntax at a byte offset, a field
// (empty for the top level) of the wrong type at an offset, or anything else.
struct JSONFailure {
  enum class Kind { Syntax, Type, Other } kind = Kind::Other;
  std::string field;
  int64_t offset = 0;
};
// The failure as the user reads it, with the line of its offset in data.
Error jsonErr(std::string_view data, const JSONFailure& failure);
// A YAML failure: a type error when the top level is no mapping; line from the message.
Error yamlErr(bool typeError, std::string_view message);

}  // namespace deck::proxycore
