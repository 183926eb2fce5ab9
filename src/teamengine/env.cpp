// The engine's environment: a short allow-list of the parent's variables and
// the engine's own, never the proxy or database variables.
#include <array>

#include "base/fmt.h"
#include "base/strings.h"
#include "teamengine/internal.h"

namespace deck::teamengine {

namespace {

constexpr std::array<std::string_view, 20> kWindowsAllowed = {
    "SystemRoot",   "SystemDrive",  "windir",       "ComSpec",      "PATH",
    "PATHEXT",      "TEMP",         "TMP",          "USERPROFILE",  "USERNAME",
    "LOCALAPPDATA", "APPDATA",      "ProgramData",  "ProgramFiles", "HOMEDRIVE",
    "HOMEPATH",     "COMPUTERNAME", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "OS"};
constexpr std::array<std::string_view, 3> kOtherAllowed = {"HOME", "PATH", "TMPDIR"};

constexpr std::array<std::string_view, 7> kForbidden = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                        "SQL_DSN",    "LOG_SQL_DSN", "REDIS_CONN_STRING"};

}  // namespace

std::string_view platformOS() { return "linux"; }

std::string_view platformArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

std::optional<std::string> lookupEnv(const std::vector<std::string>& env, std::string_view name, bool fold) {
  std::optional<std::string> found;
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view key(entry.data(), eq);
    if (key == name || (fold && EqualFold(key, name))) found = entry.substr(eq + 1);
  }
  return found;
}

std::vector<std::string> stripForbidden(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    const std::string_view key = std::string_view(entry).substr(0, entry.find('='));
    bool forbidden = false;
    for (auto name : kForbidden) forbidden = forbidden || EqualFold(key, name);
    if (!forbidden) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> buildEnv(std::string_view os, const std::vector<std::string>& parent, int port,
                                  std::string_view dbPath, std::string_view sessionSecret,
                                  std::string_view cryptoSecret) {
  std::vector<std::string> out;
  auto pass = [&](std::string_view name, bool fold) {
    if (auto v = lookupEnv(parent, name, fold)) out.push_back(std::string(name) + "=" + *v);
  };
  if (os == "windows") {
    for (auto name : kWindowsAllowed) pass(name, true);
  } else {
    for (auto name : kOtherAllowed) pass(name, false);
  }
  out.push_back(Sprintf("PORT=%d", port));
  out.push_back("BIND_HOST=" + std::string(kLoopbackHost));
  out.push_back("SQLITE_PATH=" + std::string(dbPath) + "?_busy_timeout=30000");
  out.push_back("SESSION_SECRET=" + std::string(sessionSecret));
  out.push_back("CRYPTO_SECRET=" + std::string(cryptoSecret));
  out.push_back("GIN_MODE=release");
  out.push_back("GORM_LOG_SILENT=true");
  out.push_back("CRITICAL_RATE_LIMIT=1000");
  out.push_back("GLOBAL_API_RATE_LIMIT=6000");
  return stripForbidden(out);
}

}  // namespace deck::teamengine
