#include "updater/scope.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/winreg/winreg.h"
#include "updater/gate.h"
#include "updater/selfupdater.h"

namespace deck::updater {

const Error& ErrInstallDirNotWritable() {
  static const Error& e = *new Error("install_dir_not_writable");
  return e;
}

std::string InstallDirNotWritableError::Error() const {
  if (Scope == kScopeAllUsers) {
    return Sprintf(
        "install_dir_not_writable: Deck is installed for all users in \"%s\", and updating it needs administrator "
        "permission. Reinstall with the \"Only for me\" option (no administrator permission needed), or run Deck as "
        "administrator and update again.",
        Dir);
  }
  return Sprintf(
      "install_dir_not_writable: Deck cannot write to its own folder \"%s\", so it cannot update itself (%v). Move "
      "Deck to a folder you own, or reinstall with the \"Only for me\" option.",
      Dir, Cause);
}

std::string InstallDirNotWritableError::NextStepKey() const {
  return Scope == kScopeAllUsers ? "updater.notWritable.allUsers.next" : "updater.notWritable.other.next";
}

Error NewInstallDirNotWritable(InstallDirNotWritableError e) {
  std::string text = e.Error();
  deck::Error cause = e.Cause;
  // Typed, and wrapping both the sentinel and the cause.
  deck::Error inner(text, std::vector<deck::Error>{ErrInstallDirNotWritable(), cause});
  return deck::Error::Typed(std::move(e), inner);
}

ScopeRoots scopeRootsFromEnv() {
  ScopeRoots r;
  bool any = false;
  for (const char* name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    if (auto v = Getenv(name); v && !v->empty()) {
      r.machine.push_back(*v);
      any = true;
    }
  }
  if (!any) r.machine = {"/usr", "/opt"};
  if (auto v = Getenv("LOCALAPPDATA"); v && !v->empty()) {
    r.user = *v;
  } else if (auto home = HomeDir()) {
    r.user = JoinPath(*home, ".local");
  }
  return r;
}

std::string normPath(std::string_view p) {
  std::string s(TrimSpace(p));
  std::string out;
  for (char c : s) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") out.clear();  // the root is under nothing and holds no install
  return out;
}

bool underDir(std::string_view path, std::string_view dir) {
  std::string d = normPath(dir);
  if (d.empty()) return false;
  std::string p = normPath(path);
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

InstallScope ClassifyInstallScope(std::string_view exe, std::string_view user_root,
                                  const std::vector<std::string>& machine_roots) {
  for (const auto& m : machine_roots) {
    if (underDir(exe, m)) return InstallScope(kScopeAllUsers);
  }
  if (underDir(exe, user_root)) return InstallScope(kScopePerUser);
  return InstallScope(kScopePortable);
}

InstallScope DetectInstallScope(std::string_view exe) {
  ScopeRoots r = scopeRootsFromEnv();
  return ClassifyInstallScope(exe, r.user, r.machine);
}

Result<void> probeWritable(std::string_view dir) {
  std::string path = JoinPath(dir, ".kavra-write-probe-" + NewNonce().substr(0, 12));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError(Sprintf("open %s", path), errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(ErrnoError(Sprintf("close %s", path), e));
  }
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError(Sprintf("remove %s", path), errno));
  return {};
}

Result<void> checkInstallDirWritable(std::string_view exe, std::string_view user_root,
                                     const std::vector<std::string>& machine_roots) {
  std::string dir = ParentDir(exe);
  if (auto r = probeWritable(dir); !r) {
    return Fail(NewInstallDirNotWritable({dir, ClassifyInstallScope(exe, user_root, machine_roots), r.error()}));
  }
  return {};
}

Result<void> CheckInstallDirWritable(std::string_view exe) {
  ScopeRoots r = scopeRootsFromEnv();
  return checkInstallDirWritable(exe, r.user, r.machine);
}

nlohmann::ordered_json ToJSON(const SelfUpdateReadiness& r) {
  nlohmann::ordered_json j{{"scope", r.scope}, {"exePath", r.exePath}, {"canApply", r.canApply}};
  if (!r.nextStepKey.empty()) j["nextStepKey"] = r.nextStepKey;
  return j;
}

Result<SelfUpdateReadiness> InspectSelfUpdate() {
  auto exe = ResolveExecutable();
  if (!exe) return Fail(exe.error());
  SelfUpdateReadiness r;
  r.scope = DetectInstallScope(*exe);
  r.exePath = *exe;
  r.canApply = true;
  if (auto w = CheckInstallDirWritable(*exe); !w) {
    r.canApply = false;
    if (const auto* e = w.error().As<InstallDirNotWritableError>()) r.nextStepKey = e->NextStepKey();
  }
  return r;
}

namespace {

std::string BareVersion(std::string_view v) {
  std::string_view t = TrimSpace(v);
  if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
  return std::string(t);
}

void Log(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

// The per-user entry lives in the user's hive; an existing key is opened,
// never created. The machine-wide one is not reachable for this user.
class HiveKey final : public regKey {
 public:
  HiveKey(platform::winreg::Hive hive, std::string key) : hive_(std::move(hive)), key_(std::move(key)) {}
  Result<void> Close() override { return {}; }
  std::optional<std::string> GetString(std::string_view name) override {
    auto v = hive_.GetString(key_, name);
    if (!v) return std::nullopt;
    return *v;
  }
  Result<void> SetString(std::string_view name, std::string_view value) override {
    return hive_.SetString(key_, name, value);
  }

 private:
  platform::winreg::Hive hive_;
  std::string key_;
};

class HiveRegistry final : public uninstallRegistry {
 public:
  Result<std::unique_ptr<regKey>> OpenWrite(int root, std::string_view key) override {
    if (root != 0) return Fail(Error("the machine-wide registry is not writable for this user"));
    auto hive = platform::winreg::CurrentUser();
    if (!hive.KeyExists(key)) return Fail(Errorf("registry key %s: %w", key, platform::winreg::ErrNotExist()));
    return std::unique_ptr<regKey>(new HiveKey(std::move(hive), std::string(key)));
  }
};

int RootOf(std::string_view scope) {
  if (scope == kScopePerUser) return 0;
  if (scope == kScopeAllUsers) return 1;
  return -1;
}

// Steps shared by both: the key opened, or why not (an error only for the
// per-user entry; the machine-wide one is logged).
Result<std::unique_ptr<regKey>> OpenEntry(int root, uninstallRegistry* reg, const LogFn& log) {
  auto key = reg->OpenWrite(root, kUninstallKey);
  if (key) return key;
  if (root == 0) return Fail(Errorf("open HKCU uninstall entry: %w", key.error()));
  Log(log, Sprintf("updater: HKLM uninstall entry not writable, DisplayVersion left unchanged: %v", key.error()));
  return std::unique_ptr<regKey>();
}

// No key (and no error) for a portable copy, an empty version or no registry.
Result<std::unique_ptr<regKey>> OpenFor(int root, std::string_view version, uninstallRegistry* reg, const LogFn& log) {
  if (root < 0 || version.empty() || reg == nullptr) return std::unique_ptr<regKey>();
  return OpenEntry(root, reg, log);
}

}  // namespace

Result<void> stampInstalledVersion(std::string_view scope, std::string_view version, uninstallRegistry* reg,
                                   const LogFn& log) {
  int root = RootOf(scope);
  std::string v = BareVersion(version);
  auto key = OpenFor(root, v, reg, log);
  if (!key) return Fail(key.error());
  if (!*key) return {};
  std::unique_ptr<regKey> k = std::move(*key);
  Result<void> out;
  if (auto w = k->SetString("DisplayVersion", v); !w) {
    if (root == 0) {
      out = Fail(Errorf("write DisplayVersion: %w", w.error()));
    } else {
      Log(log, Sprintf("updater: HKLM DisplayVersion write failed: %v", w.error()));
    }
  } else if (!k->GetString("DisplayName")) {
    if (auto n = k->SetString("DisplayName", "kavra-deck"); !n) {
      Log(log, Sprintf("updater: DisplayName backfill failed: %v", n.error()));
    }
  }
  (void)k->Close();
  return out;
}

Result<void> reconcileInstalledVersion(std::string_view scope, std::string_view version, uninstallRegistry* reg,
                                       const LogFn& log) {
  std::string v = BareVersion(version);
  auto key = OpenFor(RootOf(scope), v, reg, log);
  if (!key) return Fail(key.error());
  if (!*key) return {};
  auto current = (*key)->GetString("DisplayVersion");
  (void)(*key)->Close();
  if (current && BareVersion(*current) == v) return {};
  return stampInstalledVersion(scope, version, reg, log);
}

Result<void> ReconcileInstalledVersion(std::string_view version) {
  auto exe = ResolveExecutable();
  if (!exe) return Fail(exe.error());
  HiveRegistry reg;
  return reconcileInstalledVersion(DetectInstallScope(*exe), version, &reg, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
}

}  // namespace deck::updater
