#include "runtimepaths/runtimepaths.h"

#include <optional>
#include <shared_mutex>

#include "base/files.h"
#include "base/strings.h"

namespace deck::runtimepaths {

namespace {

std::shared_mutex g_registry_mu;
std::string g_registry;

// The separator of PATH entries on this system.
constexpr std::string_view kPathListSeparator = ":";

// The entry's name when it has a "=" after at least one character.
std::optional<std::string_view> EntryName(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return entry.substr(0, eq);
}

}  // namespace

Result<std::string> RuntimeBaseDir() {
  std::string base = Getenv("APPDATA").value_or("");
  if (base.empty()) base = Getenv("XDG_CONFIG_HOME").value_or("");
  if (base.empty()) {
    auto home = HomeDir();
    if (!home) return Fail(home.error());
    base = JoinPath(*home, ".config");
  }
  return JoinPath(JoinPath(base, "kavra-deck"), "runtime");
}

Result<std::string> PortableNodeDir() {
  auto base = RuntimeBaseDir();
  if (!base) return base;
  return JoinPath(*base, "node");
}

Result<std::string> PortableNodeBinDir() {
  auto dir = PortableNodeDir();
  if (!dir) return dir;
  return JoinPath(*dir, "bin");
}

Result<std::string> PortableNodeExe() {
  auto dir = PortableNodeBinDir();
  if (!dir) return dir;
  return JoinPath(*dir, "node");
}

Result<std::string> ManagedNpmCacheDir() {
  auto base = RuntimeBaseDir();
  if (!base) return base;
  return JoinPath(*base, "npm-cache");
}

void SetNpmRegistry(std::string_view address) {
  std::unique_lock lock(g_registry_mu);
  g_registry = std::string(TrimSpace(address));
}

std::string NpmRegistry() {
  std::shared_lock lock(g_registry_mu);
  return g_registry;
}

std::vector<std::string> injectNodePath(const std::vector<std::string>& env, std::string_view dir) {
  if (dir.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool found = false;
  for (const auto& entry : env) {
    auto name = EntryName(entry);
    if (name && EqualFold(*name, "PATH")) {
      found = true;
      std::string_view old = std::string_view(entry).substr(name->size() + 1);
      out.push_back(std::string(*name) + "=" + std::string(dir) + std::string(kPathListSeparator) + std::string(old));
    } else {
      out.push_back(entry);
    }
  }
  if (!found) out.push_back("PATH=" + std::string(dir));
  return out;
}

std::vector<std::string> setEnvVar(const std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool found = false;
  for (const auto& entry : env) {
    auto n = EntryName(entry);
    if (n && EqualFold(*n, name)) {
      found = true;
      out.push_back(std::string(*n) + "=" + std::string(value));
    } else {
      out.push_back(entry);
    }
  }
  if (!found) out.push_back(std::string(name) + "=" + std::string(value));
  return out;
}

std::vector<std::string> ManagedNodeEnv(std::vector<std::string> env) {
  if (auto node = PortableNodeBinDir(); node && Stat(*node) && Stat(*node)->IsDir()) {
    env = injectNodePath(env, *node);
    if (auto cache = ManagedNpmCacheDir()) env = setEnvVar(env, "npm_config_cache", *cache);
  }
  if (std::string registry = NpmRegistry(); !registry.empty()) env = setEnvVar(env, "npm_config_registry", registry);
  return env;
}

}  // namespace deck::runtimepaths
