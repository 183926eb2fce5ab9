// The bridge to the Windows Subsystem for Linux. It reaches WSL only by
// running wsl.exe as a hidden child: listing the distributions, running small
// POSIX scripts inside one and reading their answer between two marker lines,
// probing a distribution (user, tools, networking, the gateway's reach, path
// translation) and editing the marked gateway block of its ~/.profile.
//
// On Linux there is no WSL: Supported() is false unless KAVRA_WSL_EXE names a
// program that stands in for wsl.exe (tests, developers without Windows).
//
// Every failure meant for the front-end begins with a short code and a colon
// ("unsupported:", "timeout:", "bad-distro:", "conflict:", ...). The package
// holds no state; a Client may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"

namespace deck::wslenv {

// ---- runner and distribution list ----

// "unsupported: WSL 只在 Windows 上可用": no client or no runner.
const Error& ErrUnsupported();
// "not-installed: 本机没有找到 wsl.exe".
const Error& ErrNotInstalled();

inline constexpr std::string_view kBeginMarker = "__KAVRA_WSL_BEGIN__";
inline constexpr std::string_view kEndMarker = "__KAVRA_WSL_END__";
// Names the program that stands for wsl.exe where Windows is not.
inline constexpr std::string_view kWSLExeEnv = "KAVRA_WSL_EXE";

// One run of wsl.exe: both outputs, and the run's error (a non-zero exit is
// one; the outputs are still there).
struct RunOutput {
  std::string out;
  std::string err;
  std::optional<Error> error;
};

// The only way to run wsl.exe.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs wsl.exe with args until ctx ends; input, when given, is its
  // standard input (otherwise it reads nothing).
  virtual RunOutput Run(const Context& ctx, const std::vector<std::string>& args,
                        const std::optional<std::string>& input) = 0;
};

// The runner of the application: wsl.exe (or the stand-in) as a child of
// platform/process with WSL_UTF8=1 added to our environment, no controlling
// terminal, killed when ctx ends.
std::shared_ptr<Runner> NewProcessRunner();

struct Distro {
  std::string Name;
  std::string State;  // as wsl.exe printed it, possibly localised and of several words
  int Version = 0;
  bool Default = false;
  bool Running = false;

  bool operator==(const Distro&) const = default;
  static constexpr std::string_view kTsName = "WSLDistro";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("name", &Distro::Name), bind::Field("state", &Distro::State),
                      bind::Field("version", &Distro::Version), bind::Field("default", &Distro::Default),
                      bind::Field("running", &Distro::Running)};
  }
};

struct Identity {
  std::string Home;
  std::string Shell;
  std::string User;
};

struct Tool {
  std::string Name;
  std::string Path;
  std::string Version;
  bool operator==(const Tool&) const = default;
};

struct Reach {
  std::string Status;  // "ok", "unreachable" or "unknown"
  std::string Detail;
  bool operator==(const Reach&) const = default;
};

struct EnvVar {
  std::string Name;
  std::string Value;
};

struct Profile {
  std::string Path;
  bool Exists = false;
  std::string Content;
};

struct ApplyResult {
  std::string ProfilePath;
  std::string BackupPath;
  bool Changed = false;
};

// The answer of one script run: the text between the markers when both were
// printed, and the run's error.
struct ScriptResult {
  std::optional<std::string> answer;
  std::optional<Error> error;
};

// The bridge. Each field is a replaceable capability; the application
// builds one with the process runner, the file reader, the environment and
// the local clock (NewClient).
struct Client {
  std::shared_ptr<wslenv::Runner> Runner;
  std::function<Result<std::string>(std::string_view path)> ReadFile;
  std::function<std::string(std::string_view name)> Getenv;
  std::function<Time()> Now;

  Result<std::vector<Distro>> Distros(const Context& ctx) const;
  Result<std::set<std::string>> RunningDistros(const Context& ctx) const;

  Result<wslenv::Identity> Identity(const Context& ctx, std::string_view distro) const;
  Result<std::string> Home(const Context& ctx, std::string_view distro) const;
  Result<std::vector<Tool>> ProbeTools(const Context& ctx, std::string_view distro,
                                       const std::vector<std::string>& names) const;
  std::string WSLConfigPath() const;
  std::string NetworkMode(const Context& ctx) const;
  Result<std::string> HostAddressFor(const Context& ctx, std::string_view distro) const;
  // On failure the Reach is still filled ("unknown").
  std::pair<Reach, std::optional<Error>> Reachability(const Context& ctx, std::string_view distro,
                                                       std::string_view gateway_url) const;
  Result<std::string> ToWSLPath(const Context& ctx, std::string_view distro, std::string_view windows_path) const;

  Result<Profile> ReadProfile(const Context& ctx, std::string_view distro) const;
  Result<ApplyResult> ApplyProfile(const Context& ctx, std::string_view distro, std::string_view block) const;
  Result<ApplyResult> RemoveProfile(const Context& ctx, std::string_view distro) const;

  // One wsl.exe call limited to `timeout`.
  RunOutput run(const Context& ctx, std::chrono::milliseconds timeout, const std::vector<std::string>& args,
                const std::optional<std::string>& input) const;
  // One script on standard input of the distribution's login shell; extra
  // are its positional parameters.
  ScriptResult runScript(const Context& ctx, std::chrono::milliseconds timeout, std::string_view distro,
                         std::string_view script, const std::vector<std::string>& extra = {}) const;
  Result<ApplyResult> writeProfile(const Context& ctx, std::string_view distro, std::string_view content,
                                   const Profile& before) const;
};

// The application's client: the process runner, the whole-file reader, the
// process environment and the wall clock.
Client NewClient();

// WSL can exist here: on Windows, or wherever KAVRA_WSL_EXE is set.
bool Supported();
bool SupportedOn(std::string_view os, const std::function<std::string(std::string_view)>& getenv);
// The Windows build number; 0 when unknown (always here).
uint32_t WindowsBuild();

std::string DecodeConsole(std::string_view bytes);
bool looksUTF16LE(std::string_view bytes);
std::string decodeUTF16LE(std::string_view bytes);
std::vector<Distro> ParseList(std::string_view text);
std::set<std::string> parseQuietNames(std::string_view text);
bool looksNotInstalled(std::string_view text);
bool looksWSLErrorCode(std::string_view text);
std::optional<std::string> extractMarked(std::string_view text);
bool ValidDistroName(std::string_view name);

// Where wsl.exe is: the stand-in of KAVRA_WSL_EXE, else on Windows the
// system folder's copy; empty when there is none.
std::string wslExePath();
// The Windows search: SystemRoot (or C:\Windows) with System32, then
// Sysnative; is_file tells whether a path is a file that exists.
std::string wslExePathIn(std::string_view system_root, const std::function<bool(const std::string&)>& is_file);

struct WSLCommand {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> input;
};
// The child for one run: the program, its arguments, our environment with
// WSL_UTF8=1 at the end, and the standard input.
WSLCommand buildWSLCmd(std::string_view exe, const std::vector<std::string>& args,
                       const std::optional<std::string>& input, const std::vector<std::string>& environ);

// ---- probes ----

std::string cleanVersion(std::string_view text);
std::string ParseNetworkingMode(std::string_view text);
std::string GatewayURLFor(std::string_view host, int port);
Result<std::string> checkURL(std::string_view raw);
Reach ParseReach(std::string_view answer);
std::string UNCPath(std::string_view distro, std::string_view linux_path);
std::string DistroFromUNC(std::string_view path);

// ---- the gateway block of ~/.profile ----

inline constexpr std::string_view kBlockBegin = "# >>> kavra-deck:wsl-gateway >>>";
inline constexpr std::string_view kBlockEnd = "# <<< kavra-deck:wsl-gateway <<<";
inline constexpr std::size_t kProfileLimit = 10240;

std::string ExportLine(std::string_view name, std::string_view value);
Result<std::string> ProfileBlock(std::string_view distro, const std::vector<EnvVar>& vars);
// Begin and end line of the block; nullopt without one.
std::optional<std::pair<std::size_t, std::size_t>> findBlock(const std::vector<std::string>& lines);
bool HasBlock(std::string_view text);
std::string UpsertBlock(std::string_view text, std::string_view block);
std::pair<std::string, bool> RemoveBlock(std::string_view text);

}  // namespace deck::wslenv
