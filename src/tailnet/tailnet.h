// Tailscale as the other way to reach this machine from outside: whether the
// user's own Tailscale client is installed and up, this machine's Tailscale
// address and its peers, read from Tailscale's command line (and on Windows
// from the service manager). Nothing here installs or configures Tailscale.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"

namespace deck::tailnet {

struct Node {
  std::string ID;
  std::string HostName;
  std::string DNSName;  // without its trailing dot
  std::string OS;
  std::optional<std::vector<std::string>> TailscaleIPs;  // absent when none
  bool Online = false;
  std::optional<std::vector<std::string>> Tags;
  Time LastSeen;  // zero when missing or unreadable
  bool Self = false;
  bool ExitNode = false;
  bool Active = false;
};

struct Report {
  Time CheckedAt;
  bool Installed = false;
  bool Running = false;
  std::string CLIPath;
  std::string Version;
  std::string BackendState;
  std::optional<Node> Self;
  std::vector<Node> Peers;
  bool Locked = false;
  bool Degraded = false;
  std::vector<std::string> Notes;
  std::string Error;
};
void to_json(nlohmann::ordered_json& j, const Node& n);
void to_json(nlohmann::ordered_json& j, const Report& r);
void from_json(const nlohmann::ordered_json& j, Report& r);
std::string ReportTsDeclaration();

// The combined standard output and error of a command, and its failure.
struct RunResult {
  std::string output;
  std::optional<deck::Error> err;
};

// The seams of detection; empty members fall back to the system's own
// (an empty service query asks no service).
struct Deps {
  Time Now;  // the time of CheckedAt; zero: now
  std::function<Result<std::string>(std::string_view name)> LookPath;
  std::function<Result<FileInfo>(std::string_view path)> Stat;
  std::function<RunResult(const Context& ctx, const std::string& program, const std::vector<std::string>& args)> Run;
  std::function<std::pair<bool, std::string>(std::string_view name)> QueryService;
  std::string GOOS;  // empty counts as "windows"
};

// The running system: its PATH, its files, programs started directly
// (never through a shell), and on Linux no service manager to ask.
Deps DefaultDeps();

// Installation only.
Report Detect(const Context& ctx, const Deps& deps);
// Installation, state, this machine and its peers.
Report Status(const Context& ctx, const Deps& deps);
// This machine's Tailscale IPv4 address, or empty.
std::string SelfIPv4(const std::optional<Report>& report);

// The command line and how it was found ("path" or "install-path").
std::optional<std::pair<std::string, std::string>> findCLI(const Deps& deps);
std::vector<std::string> commonCLIPaths(std::string_view goos);
Result<std::string> runVersion(const Context& ctx, const Deps& deps, const std::string& cli);
// sc query <name> through the runner: (running, detail).
std::pair<bool, std::string> queryWindowsService(const Deps& deps, std::string_view name);
Node nodeFromPeer(const nlohmann::ordered_json& node, bool self);
std::string fallbackIPv4(const Context& ctx, const Deps& deps, const std::string& cli);
// Inside 100.64.0.0/10 (an IPv4-mapped IPv6 form counts).
bool isTailscaleV4(std::string_view text);

}  // namespace deck::tailnet
