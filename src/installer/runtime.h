// The runtimes the tools need (Bun, Node.js): which tool needs which, how
// they are found on the machine, and the records of a dependency check and a
// dependency install.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "installer/installer.h"

namespace deck::installer {

// "nodejs", "bun" or "none".
using RuntimeID = std::string;

struct RuntimeStatus {
  RuntimeID ID;
  std::string Name;
  bool Installed = false;
  std::string Version;
  std::string Path;
  bool Required = false;
  std::vector<std::string> Tools;
};

struct DepCheckResult {
  std::vector<RuntimeStatus> Runtimes;
  bool AllMet = false;
};

struct DepInstallResult {
  RuntimeID RuntimeIDValue;
  bool Success = false;
  std::string Version;
  std::string Message;
};

void to_json(nlohmann::ordered_json& j, const RuntimeStatus& s);
void to_json(nlohmann::ordered_json& j, const DepCheckResult& r);
void to_json(nlohmann::ordered_json& j, const DepInstallResult& r);

// The runtimes each tool needs, in the order they are ensured, with the
// install chain on (tools installed through the install plans need none in
// advance) and off.
const std::map<std::string, std::vector<RuntimeID>>& chainRuntimeNeeds();
const std::map<std::string, std::vector<RuntimeID>>& legacyRuntimeNeeds();
// KAVRA_INSTALL_CHAIN when it says on or off, else the settings'
// disableInstallChain; unreadable settings leave the chain on.
bool installChainEnabled();
const std::map<std::string, std::vector<RuntimeID>>& runtimeNeeds();

struct BunInstallOptions;

// The one way to find and install Bun. The found path is kept for the whole
// process; a successful install replaces it.
class BunRuntime {
 public:
  // The cached path; else bun on PATH; else the portable Bun; else ~/.bun/bin/bun.
  Result<std::string> FindBun();
  // The portable Bun within 15 minutes; the package-manager fallback after
  // any failure but a time-out, a cancellation or a checksum mismatch.
  Result<std::string> InstallBunWithProgress(const Context& ctx, const BunInstallOptions& opts);
  Result<std::string> InstallBun(const Context& ctx);
  Result<std::string> EnsureBun(const Context& ctx);
  std::string GetPath() const;
  bool IsInstalled() { return FindBun().has_value(); }

 private:
  mutable std::mutex mu_;
  std::string bunPath_;
};

// The one way to find and install Node.js. The portable copy wins over one
// on PATH.
class NodeRuntime {
 public:
  Result<std::string> FindNode();
  Result<std::string> GetVersion(const Context& ctx);
  // The system package manager's install; Linux has none this program uses.
  Result<std::string> InstallNode(const Context& ctx);
  bool MeetsMinVersion(const Context& ctx, int major);
  // The program's own Node.js; its path becomes the found one.
  Result<std::string> InstallPortableNode(const Context& ctx, const ProgressFn& progress,
                                          const std::function<void(const std::string&, const std::string&)>& stage = {});
  std::string GetPath() const;
  bool IsInstalled() { return FindNode().has_value(); }

 private:
  mutable std::mutex mu_;
  std::string nodePath_;
};

// The packager's Bun finder: bun on PATH, else ~/.bun/bin/bun; it does not
// look at the portable Bun.
Result<std::string> findBun();

// Where the package-manager fallbacks end on this system: Deck does not run
// the distribution's package manager (it needs root); the user is told how.
inline constexpr std::string_view kNoSystemInstall =
    "Deck 不会替你运行系统的软件包管理器:请用发行版自带的包管理器安装(例如 sudo apt install nodejs npm),再回来重试";

}  // namespace deck::installer

namespace deck::installer {

// The gateway base URL in the form the tool expects: trailing "/" removed;
// codex, nullclaw and picoclaw end in "/v1", every other tool does not.
std::string ToolEndpoint(std::string_view tool, std::string_view base);

}  // namespace deck::installer
