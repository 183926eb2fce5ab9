#include "starterpack/env.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "runtimepaths/runtimepaths.h"
#include "skillsmgr/skillsmgr.h"
#include "toolconfig/toolconfig.h"
#include "toolreg/confighome.h"

namespace deck::starterpack {

namespace {

EnvLookup processEnv() {
  return [](std::string_view name) { return Getenv(name); };
}

Result<GuardCmd> selfGuardCommand() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(Error("cannot find this program's executable"));
  std::string exe(buf, static_cast<size_t>(n));
  // The core library runs inside the light executable, which answers --bashguard itself.
  return GuardCmd{exe, {"--bashguard"}};
}

}  // namespace

Env withDefaults(Env env) {
  if (env.GOOS.empty()) env.GOOS = "linux";
  if (!env.Home) env.Home = HomeDir().value_or("");
  if (!env.ToolConfigPath) env.ToolConfigPath = [](const std::string& tool) { return toolconfig::GetConfigPath(tool); };
  if (!env.Installed) env.Installed = [](const std::string&) { return false; };
  if (!env.UserMCPFile) {
    env.UserMCPFile = [home = *env.Home](const std::string& tool) { return userScopeMCPFile(home, tool); };
  }
  if (!env.Node) env.Node = [] { return defaultNode(); };
  if (!env.GuardCommand) env.GuardCommand = [] { return selfGuardCommand(); };
  return env;
}

std::optional<toolreg::PackCaps> profileFor(std::string_view tool) { return toolreg::LookupPackCaps(tool); }

Result<std::string> chooseTool(const std::string& requested, const StarterPack& pack, const Env& env) {
  if (!requested.empty()) {
    if (std::find(pack.Tools.begin(), pack.Tools.end(), requested) == pack.Tools.end()) {
      return Fail(Errorf("pack %q does not support tool %q", pack.ID, requested));
    }
    if (!profileFor(requested)) return Fail(Errorf("tool %q has no starter-pack profile", requested));
    return env.Installed(requested) ? requested : std::string();
  }
  for (const auto& tool : pack.Tools) {
    if (profileFor(tool) && env.Installed(tool)) return tool;
  }
  return std::string();
}

std::optional<std::string> userScopeMCPFile(std::string_view home, std::string_view tool) {
  if (home.empty()) return std::nullopt;
  auto rec = toolreg::Lookup(tool);
  if (!rec) return std::nullopt;
  // Claude Code and Quarn move their global file with their folder override;
  // the agent reads the file there, so that is where servers must go.
  if (rec->id == "claude") return toolreg::ClaudeGlobalFileIn(home, processEnv());
  if (rec->id == "quarn") return toolreg::QuarnGlobalFileIn(home, processEnv());
  for (const auto& p : rec->config_paths) {
    if (!HasPrefix(p, "~/")) continue;
    const std::string rest = p.substr(2);
    if (rest.empty() || rest.find('/') != std::string::npos || rest.size() <= 5 ||
        rest.substr(rest.size() - 5) != ".json") {
      continue;
    }
    return JoinPath(home, rest);
  }
  return std::nullopt;
}

std::optional<std::string> skillsDir(std::string_view home, std::string_view tool) {
  auto spec = skillsmgr::Lookup(tool);
  if (!spec || spec->UserSkillsDir.empty() || !HasPrefix(spec->UserSkillsDir, "~/") || home.empty()) {
    return std::nullopt;
  }
  return skillsmgr::ResolveUserDirIn(spec->UserSkillsDir, home, processEnv());
}

NodeRuntime defaultNode() {
  if (platform::process::LookPath("npx")) return NodeRuntime{true, ""};
  if (auto dir = runtimepaths::PortableNodeDir(); dir && !dir->empty()) {
    const std::string npx = JoinPath(*dir, "bin/npx");
    if (auto st = Stat(npx); st && st->IsRegular()) return NodeRuntime{true, npx};
  }
  return NodeRuntime{};
}

}  // namespace deck::starterpack
