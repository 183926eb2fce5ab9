// The WSL page's read model and actions: the overview of every distribution
// (cached 300 s, one computation at a time), a single distribution probed
// again, the transcript folders inside the distributions handed to the
// conversation index, a coding tool opened in a terminal inside one, and the
// gateway recipe written into (or removed from) its ~/.profile.
//
// Everything reaches WSL through package wslenv; each operation makes a
// fresh backend. On Linux WSL is unsupported unless KAVRA_WSL_EXE names a
// stand-in for wsl.exe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "bind/bind.h"
#include "wslenv/wslenv.h"

namespace deck::app {

class App;

// What the WSL features use of the bridge; wslenv::Client satisfies it.
class wslBackend {
 public:
  virtual ~wslBackend() = default;
  virtual Result<wslenv::ApplyResult> ApplyProfile(const Context&, std::string_view distro,
                                                   std::string_view block) = 0;
  virtual Result<std::vector<wslenv::Distro>> Distros(const Context&) = 0;
  virtual Result<std::string> HostAddressFor(const Context&, std::string_view distro) = 0;
  virtual Result<wslenv::Identity> Identity(const Context&, std::string_view distro) = 0;
  virtual std::string NetworkMode(const Context&) = 0;
  virtual Result<std::vector<wslenv::Tool>> ProbeTools(const Context&, std::string_view distro,
                                                       const std::vector<std::string>& names) = 0;
  virtual std::pair<wslenv::Reach, std::optional<Error>> Reachability(const Context&, std::string_view distro,
                                                                      std::string_view url) = 0;
  virtual Result<wslenv::Profile> ReadProfile(const Context&, std::string_view distro) = 0;
  virtual Result<wslenv::ApplyResult> RemoveProfile(const Context&, std::string_view distro) = 0;
  virtual Result<std::set<std::string>> RunningDistros(const Context&) = 0;
  virtual Result<std::string> ToWSLPath(const Context&, std::string_view distro, std::string_view path) = 0;
};

struct WSLToolView {
  std::string ID;
  std::string Path;
  std::string Version;
  bool operator==(const WSLToolView&) const = default;
  static constexpr std::string_view kTsName = "WSLToolView";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("id", &WSLToolView::ID), bind::Field("path", &WSLToolView::Path),
                      bind::Field("version", &WSLToolView::Version)};
  }
};

struct WSLDistroView {
  std::string Name;
  bool Default = false;
  bool Running = false;
  std::string State;
  int Version = 0;
  bool Probed = false;
  std::string Home;
  std::string Shell;
  std::vector<WSLToolView> Tools;
  std::string HostAddress;
  std::string GatewayURL;
  std::string Reachable;
  std::string ReachDetail;
  std::string ReachHint;
  std::vector<std::string> TranscriptRoots;
  std::string Error;

  static constexpr std::string_view kTsName = "WSLDistroView";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("name", &WSLDistroView::Name),
                      bind::Field("default", &WSLDistroView::Default),
                      bind::Field("running", &WSLDistroView::Running),
                      bind::Field("state", &WSLDistroView::State),
                      bind::Field("version", &WSLDistroView::Version),
                      bind::Field("probed", &WSLDistroView::Probed),
                      bind::Field("home", &WSLDistroView::Home),
                      bind::Field("shell", &WSLDistroView::Shell),
                      bind::Field("tools", &WSLDistroView::Tools),
                      bind::Field("hostAddress", &WSLDistroView::HostAddress),
                      bind::Field("gatewayUrl", &WSLDistroView::GatewayURL),
                      bind::Field("reachable", &WSLDistroView::Reachable),
                      bind::Field("reachDetail", &WSLDistroView::ReachDetail),
                      bind::Field("reachHint", &WSLDistroView::ReachHint),
                      bind::Field("transcriptRoots", &WSLDistroView::TranscriptRoots),
                      bind::Field("error", &WSLDistroView::Error)};
  }
};

struct WSLView {
  bool Supported = false;
  bool Installed = false;
  std::vector<WSLDistroView> Distros;
  std::string NetworkMode;
  bool GatewayRunning = false;
  int GatewayPort = 0;
  int TranscriptDistros = 0;
  int64_t WindowsBuild = 0;
  bool MirroredSupported = false;
  std::string CheckedAt;  // RFC 3339
  std::string Error;

  static constexpr std::string_view kTsName = "WSLView";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("supported", &WSLView::Supported),
                      bind::Field("installed", &WSLView::Installed),
                      bind::Field("distros", &WSLView::Distros),
                      bind::Field("networkMode", &WSLView::NetworkMode),
                      bind::Field("gatewayRunning", &WSLView::GatewayRunning),
                      bind::Field("gatewayPort", &WSLView::GatewayPort),
                      bind::Field("transcriptDistros", &WSLView::TranscriptDistros),
                      bind::Field("windowsBuild", &WSLView::WindowsBuild),
                      bind::Field("mirroredSupported", &WSLView::MirroredSupported),
                      bind::Field("checkedAt", &WSLView::CheckedAt),
                      bind::Field("error", &WSLView::Error)};
  }
};

struct WSLEnvVarView {
  std::string Name;
  std::string Value;
  bool Secret = false;
  bool operator==(const WSLEnvVarView&) const = default;
  static constexpr std::string_view kTsName = "WSLEnvVarView";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("name", &WSLEnvVarView::Name), bind::Field("value", &WSLEnvVarView::Value),
                      bind::Field("secret", &WSLEnvVarView::Secret)};
  }
};

struct WSLRecipe {
  std::string Distro;
  std::vector<WSLEnvVarView> Vars;
  std::vector<std::string> Lines;
  std::string Block;
  std::string GatewayURL;
  std::string Reachable;
  std::string ReachHint;
  std::string NetworkMode;
  std::string ProfilePath;
  bool Installed = false;
  bool UpToDate = false;
  std::string Shell;
  std::string ShellNote;

  static constexpr std::string_view kTsName = "WSLRecipe";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("distro", &WSLRecipe::Distro),
                      bind::Field("vars", &WSLRecipe::Vars),
                      bind::Field("lines", &WSLRecipe::Lines),
                      bind::Field("block", &WSLRecipe::Block),
                      bind::Field("gatewayUrl", &WSLRecipe::GatewayURL),
                      bind::Field("reachable", &WSLRecipe::Reachable),
                      bind::Field("reachHint", &WSLRecipe::ReachHint),
                      bind::Field("networkMode", &WSLRecipe::NetworkMode),
                      bind::Field("profilePath", &WSLRecipe::ProfilePath),
                      bind::Field("installed", &WSLRecipe::Installed),
                      bind::Field("upToDate", &WSLRecipe::UpToDate),
                      bind::Field("shell", &WSLRecipe::Shell),
                      bind::Field("shellNote", &WSLRecipe::ShellNote)};
  }
};

struct WSLApplyResult {
  std::string Distro;
  std::string ProfilePath;
  std::string BackupPath;
  bool Changed = false;
  static constexpr std::string_view kTsName = "WSLApplyResult";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("distro", &WSLApplyResult::Distro),
                      bind::Field("profilePath", &WSLApplyResult::ProfilePath),
                      bind::Field("backupPath", &WSLApplyResult::BackupPath),
                      bind::Field("changed", &WSLApplyResult::Changed)};
  }
};

// Process-wide replaceable hooks; tests swap them and put them back.
struct WSLHooks {
  std::function<std::shared_ptr<wslBackend>()> backend;
  std::function<bool()> supported;
  std::function<uint32_t()> windowsBuild;
  std::function<Time()> clock;
  std::function<bool(const std::string& path)> dirAccessible;
  std::function<void(const std::map<std::string, std::vector<std::string>>&)> setExtraRoots;
  std::function<void()> reindex;
  // Opens the words of a launch line (the first is the WSL program) in a
  // terminal whose working folder is cwd (none when empty).
  std::function<Result<void>(const std::vector<std::string>& words, const std::string& cwd)> launchTerminal;
  std::function<bool()> skipPermissions;
};
WSLHooks& wslHooks();
// The hooks as the application sets them.
WSLHooks defaultWSLHooks();

// ---- overview ----

Result<WSLView> WSLOverview(bool refresh);
Result<WSLDistroView> WSLProbeDistro(const std::string& name);
WSLView computeWSLOverview();
WSLDistroView probeWSLDistro(const Context& ctx, wslBackend& backend, std::string_view network_mode,
                             const std::vector<std::string>& binaries, const wslenv::Distro& d, int port,
                             bool gateway_running, bool force);
std::string wslReachHint(std::string_view network_mode, bool gateway_running, const WSLDistroView& view);
struct wslSignal;
void wslStoreView(const WSLView& view, const std::shared_ptr<wslSignal>& signal, bool force);
std::set<std::string> wslRunningSet(const Context& ctx);
void wslSeedRunningCache(const std::vector<wslenv::Distro>& distros);
void wslInvalidateRunningCache();
std::pair<int, bool> wslGatewayState();
Result<wslenv::Distro> wslFindDistro(const Context& ctx, wslBackend& backend, std::string_view name);
std::vector<std::string> wslToolBinaries();
// Default first, then by name without regard to case; stable.
void SortDistros(std::vector<wslenv::Distro>& list);
// How many callers wait for the overview under way (tests).
int wslOverviewWaiters();
// Empties both caches (tests).
void wslResetCaches();

// ---- transcript roots ----

std::vector<std::string> wslDistroTranscriptRoots(const Context& ctx, const WSLDistroView& view);
bool defaultWSLDirAccessible(const std::string& path);
std::map<std::string, std::vector<std::string>> wslRootsFromView(const WSLView* view);
std::string wslRootsKey(const std::map<std::string, std::vector<std::string>>& roots);
std::vector<std::string> wslCachedTranscriptRoots();
Result<std::vector<std::string>> WSLTranscriptRoots();
bool wslExtraRootAlive(std::string_view tool, std::string_view root);
struct WSLPath {
  std::string distro;
  std::string linux_path;
  bool ok = false;
  bool operator==(const WSLPath&) const = default;
};
WSLPath wslUNCPath(std::string_view path);

// ---- launch and recipes ----

std::vector<std::string> wslLaunchWords(std::string_view distro, std::string_view folder, std::string_view bin,
                                        const std::vector<std::string>& args);
std::string wslLaunchCommand(std::string_view distro, std::string_view folder, std::string_view bin,
                             const std::vector<std::string>& args);
Result<void> WSLLaunchTool(const std::string& distro, const std::string& tool, const std::string& cwd);
Result<std::vector<WSLEnvVarView>> wslGatewayVars(std::string_view gateway_url);
Result<std::pair<WSLDistroView, std::string>> wslDistroForRecipe(const Context& ctx, wslBackend& backend,
                                                                 std::string_view name);
Result<WSLRecipe> WSLGatewayRecipe(const std::string& distro);
Result<WSLApplyResult> WSLGatewayApply(const std::string& distro);
Result<WSLApplyResult> WSLGatewayRemove(const std::string& distro);
std::string wslShellNote(std::string_view shell);

// Start-up: registers the index's extra-root filter and starts "wsl-warmup".
void startWSL(App& app);
Result<void> RegisterWSLBindings(bind::BindingTable& table);

}  // namespace deck::app
