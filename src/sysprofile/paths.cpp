// Paths of the platform the profile describes: Windows paths on Windows,
// POSIX paths elsewhere, and the folders the probes build locations on.
#include "base/strings.h"
#include "sysprofile/probes.h"

namespace deck::sysprofile {

std::string platformJoin(const probeCtx& pc, std::string base, const std::vector<std::string>& parts) {
  const char sep = pc.env.windows ? '\\' : '/';
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!base.empty() && base.back() != sep && base.back() != '/') base += sep;
    base += p;
  }
  return base;
}

bool platformAbs(const probeCtx& pc, std::string_view p) {
  if (!pc.env.windows) return HasPrefix(p, "/");
  if (HasPrefix(p, "\\\\") || HasPrefix(p, "//")) return true;
  const bool letter = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  return letter && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

std::string under(const probeCtx& pc, std::string_view base, const std::vector<std::string>& parts) {
  if (base.empty() || !platformAbs(pc, base)) return {};
  return platformJoin(pc, std::string(base), parts);
}

std::string platformDir(const probeCtx& pc, std::string_view p) {
  if (!pc.env.windows) return ParentDir(p);
  const auto cut = p.find_last_of("\\/");
  return cut == std::string_view::npos ? std::string() : std::string(p.substr(0, cut));
}

std::string homeDir(const probeCtx& pc) {
  const std::string h = pc.env.home();
  return platformAbs(pc, h) ? h : std::string();
}

std::string fileText(probeCtx& pc, const std::string& path) {
  if (path.empty()) return {};
  auto t = pc.deps.FS->ReadFile(path);
  return t ? *t : std::string();
}

std::string roamingDir(const probeCtx& pc) {
  std::vector<std::string> candidates = {pc.env.get("APPDATA")};
  if (!pc.env.windows) {
    candidates.push_back(pc.env.get("XDG_CONFIG_HOME"));
    candidates.push_back(under(pc, pc.env.home(), {".config"}));
  }
  for (const auto& c : candidates) {
    if (!c.empty() && platformAbs(pc, c)) return c;
  }
  return {};
}

}  // namespace deck::sysprofile
