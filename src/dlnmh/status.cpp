#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "dlengine/launch.h"
#include "dlengine/nmh_env.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {

namespace {

const char* kMsgUnsupported = "浏览器扩展接管只在 Windows 和 Linux 上可用。";
const char* kMsgUnbundled = "此构建没有内置下载引擎，无法启用浏览器扩展接管。";
const char* kMsgInstalled = "浏览器扩展当前由 RavoZizu 接管；如需由 Deck 接管，请先卸载 RavoZizu。";

struct policyRow {
  std::string browser, key;
};
const std::vector<policyRow>& policyTable() {
  static const std::vector<policyRow> rows = {
      {"Chrome", "Software\\Policies\\Google\\Chrome"},
      {"Edge", "Software\\Policies\\Microsoft\\Edge"},
      {"Chromium", "Software\\Policies\\Chromium"},
  };
  return rows;
}

bool holds(const std::vector<std::string>& list, std::string_view want) {
  for (const auto& e : list)
    if (TrimSpace(e) == want) return true;
  return false;
}

}  // namespace

std::unique_ptr<Service> NewService(Deps d) {
  if (d.Account.empty()) d.Account = dlengine::NmhAccount();
  if (!d.Now) d.Now = [] { return std::chrono::system_clock::now(); };
  if (!d.NewID) d.NewID = randomID;
  if (d.Goos.empty()) d.Goos = "linux";
  return std::make_unique<Service>(std::move(d));
}

std::string Service::defaultPipe() const { return dlengine::NmhPipeName(deps_.Account); }

std::pair<State, std::string> classifyTarget(const Target& t, const RegValue& v, const std::optional<Error>& readErr,
                                             const std::string& relay, const std::string& pipe,
                                             const FileReader& read, const FileTest& exists) {
  if (readErr) return {StateBroken, "read-failed"};
  if (!v.KeyExists) return {StateMissing, "key-missing"};
  const std::string value(TrimSpace(v.Value));
  if (!v.ValueExists || value.empty()) return {StateBroken, "value-missing"};
  if (!t.ManifestPath.empty() && samePath(value, t.ManifestPath)) {
    auto text = read(t.ManifestPath);
    if (!text) return {StateBroken, "manifest-missing"};
    auto m = parseManifest(*text);
    if (!m) return {StateBroken, "manifest-invalid"};
    if (TrimSpace(m->Path).empty()) return {StateBroken, "manifest-no-path"};
    if (!allowsExtensions(*m, t.Kind)) return {StateBroken, "origins-mismatch"};
    if (!relay.empty() && !samePath(m->Path, relay)) return {StateBroken, "relay-moved"};
    if (!exists(m->Path)) return {StateBroken, "relay-missing"};
    auto sc = read(JoinPath(ParentDir(m->Path), kSidecarName));
    if (sc) {
      auto s = parseSidecar(*sc);
      if (s && !s->Pipe.empty() && (pipe.empty() || s->Pipe == pipe) && !s->LaunchExe.empty() &&
          exists(s->LaunchExe))
        return {StateOurs, ""};
    }
    return {StateBroken, "sidecar-missing"};
  }
  if (auto text = read(value)) {
    if (auto m = parseManifest(*text); m && !TrimSpace(m->Path).empty() && exists(m->Path))
      return {StateOtherInstall, "points-elsewhere"};
  }
  return {StateBroken, "points-nowhere"};
}

std::vector<PolicyIssue> evaluatePolicy(const std::string& browser, std::optional<uint32_t> userLevel,
                                        const std::vector<std::string>& block, const std::vector<std::string>& allow) {
  std::vector<PolicyIssue> out;
  if (userLevel && *userLevel == 0) out.push_back({browser, "user-hosts-disabled"});
  const bool blocked = holds(block, "*") || holds(block, kHostName);
  if (blocked && !holds(allow, kHostName)) out.push_back({browser, "blocklisted"});
  return out;
}

std::vector<PolicyIssue> Service::policyIssues() const {
  std::vector<PolicyIssue> out;
  if (!deps_.Registry) return out;
  auto& reg = *deps_.Registry;
  for (const auto& row : policyTable()) {
    std::optional<uint32_t> userLevel;
    for (Root r : {RootLocalMachine, RootCurrentUser}) {
      if (userLevel) break;
      if (auto d = reg.ReadDWord(r, row.key, "NativeMessagingUserLevelHosts"); d && d->second) userLevel = d->first;
    }
    auto strings = [&](const char* sub) {
      std::vector<std::string> all;
      for (Root r : {RootLocalMachine, RootCurrentUser}) {
        if (auto l = reg.ReadValueStrings(r, row.key + "\\" + sub)) all.insert(all.end(), l->begin(), l->end());
      }
      return all;
    };
    auto issues = evaluatePolicy(row.browser, userLevel, strings("NativeMessagingBlocklist"),
                                 strings("NativeMessagingAllowlist"));
    out.insert(out.end(), issues.begin(), issues.end());
  }
  return out;
}

bool needsEngineRestart(bool enabled, bool running, const std::string& agentPipe, const std::string& expected) {
  return enabled && running && dlengine::ValidNmhPipe(expected) && !EqualFold(agentPipe, expected);
}

std::vector<Signal> processSignals(const std::vector<ProcInfo>& procs, const std::string& binRoot) {
  std::vector<Signal> out;
  std::set<std::string> seen;
  for (const auto& p : procs) {
    const std::string lower = ToLower(p.Name);
    if (!HasPrefix(lower, "ravozizu") || seen.count(lower)) continue;
    // The engine this program runs is not a stand-alone installation.
    if (!binRoot.empty() && !p.Path.empty() && isUnder(p.Path, binRoot)) continue;
    seen.insert(lower);
    out.push_back({"process", p.Path.empty() ? p.Name : p.Path});
  }
  return out;
}

std::vector<Signal> Service::machineRegistrySignals() const {
  std::vector<Signal> out;
  if (!deps_.Registry) return out;
  for (const auto& t : targets()) {
    std::set<std::string> reported;
    const std::pair<Root, std::string> reads[] = {{RootLocalMachine, "HKLM\\" + t.KeyPath},
                                                  {RootLocalMachine32, "HKLM\\" + wow6432Path(t.KeyPath)}};
    for (const auto& [root, name] : reads) {
      auto v = deps_.Registry->ReadDefault(root, t.KeyPath);
      if (!v || !v->ValueExists) continue;
      const std::string value(TrimSpace(v->Value));
      if (value.empty() || (!t.ManifestPath.empty() && samePath(value, t.ManifestPath)) || !fileExists(value))
        continue;
      const std::string seenAs = ToLower(CleanPath(value));
      if (!reported.insert(seenAs).second) continue;
      out.push_back({"registry", name + " -> " + value});
    }
  }
  return out;
}

std::vector<Signal> Service::detectSignals() const {
  std::vector<Signal> out;
  if (!deps_.LocalAppData.empty()) {
    const std::string dir = JoinPath(deps_.LocalAppData, "RavoZizu");
    if (dirExists(dir)) out.push_back({"installDir", dir});
  }
  if (deps_.Processes) {
    if (auto procs = deps_.Processes->List()) {
      auto s = processSignals(*procs, deps_.Paths.BinRoot);
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  auto m = machineRegistrySignals();
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

Result<dlnmh::Status> Service::Status() const {
  dlnmh::Status st;
  st.Supported = supported();
  st.Pipe = defaultPipe();
  if (!st.Supported) {
    st.BlockCode = "unsupported";
    st.BlockMessage = kMsgUnsupported;
    return st;
  }
  if (!deps_.Registry) return Fail(Error("dlnmh: no registry configured"));
  if (auto b = loadBackup(deps_.Paths.NmhBackupFile)) {
    st.HasBackup = true;
    st.Enabled = b->Enabled;
    if (!b->Pipe.empty()) st.Pipe = b->Pipe;
  }
  if (deps_.RelayPath) {
    if (auto r = deps_.RelayPath(false)) st.RelayPath = *r;
  }
  st.Bundled = !st.RelayPath.empty();

  std::vector<Signal> keySignals;
  const FileReader read = [](const std::string& p) { return ReadFile(p); };
  const FileTest exists = [](const std::string& p) { return fileExists(p); };
  int ours = 0, missing = 0;
  bool other = false;
  for (const auto& t : targets()) {
    auto v = deps_.Registry->ReadDefault(RootCurrentUser, t.KeyPath);
    std::optional<Error> err;
    RegValue val;
    if (v) {
      val = *v;
    } else {
      err = v.error();
    }
    auto [state, reason] = classifyTarget(t, val, err, st.RelayPath, st.Pipe, read, exists);
    st.Targets.push_back({t.Browser, t.Label, "HKCU\\" + t.KeyPath, state, reason, val.Value, t.ManifestPath});
    if (state == StateOtherInstall) {
      other = true;
      keySignals.push_back({"registry", "HKCU\\" + t.KeyPath + " -> " + val.Value});
    }
    ours += state == StateOurs;
    missing += state == StateMissing;
  }
  const int n = static_cast<int>(st.Targets.size());
  st.State = other ? StateOtherInstall : ours == n ? StateOurs : missing == n ? StateMissing : StateBroken;

  st.Signals = detectSignals();
  st.Signals.insert(st.Signals.end(), keySignals.begin(), keySignals.end());
  st.RavozizuInstalled = !st.Signals.empty();

  auto issues = policyIssues();
  if (!issues.empty()) st.Policy = std::move(issues);

  if (!st.Signals.empty() || other) {
    st.BlockCode = "ravozizu-installed";
    st.BlockMessage = kMsgInstalled;
  } else if (!st.Bundled) {
    st.BlockCode = "unbundled";
    st.BlockMessage = kMsgUnbundled;
  } else {
    st.CanEnable = true;
  }
  st.Conflict = st.Enabled && st.BlockCode == "ravozizu-installed";
  if (deps_.EnginePipe) {
    auto [pipe, running] = deps_.EnginePipe();
    st.EngineRunning = running;
    st.EngineNeedsRestart = needsEngineRestart(st.Enabled, running, pipe, st.Pipe);
  }
  return st;
}

nlohmann::ordered_json Status::ToJSON() const {
  nlohmann::ordered_json j;
  j["supported"] = Supported;
  j["state"] = State;
  j["enabled"] = Enabled;
  j["hasBackup"] = HasBackup;
  j["canEnable"] = CanEnable;
  j["blockCode"] = BlockCode;
  j["blockMessage"] = BlockMessage;
  j["ravozizuInstalled"] = RavozizuInstalled;
  j["signals"] = nlohmann::ordered_json::array();
  for (const auto& s : Signals) j["signals"].push_back({{"kind", s.Kind}, {"detail", s.Detail}});
  j["conflict"] = Conflict;
  j["targets"] = nlohmann::ordered_json::array();
  for (const auto& t : Targets) {
    nlohmann::ordered_json e;
    e["browser"] = t.Browser;
    e["label"] = t.Label;
    e["keyPath"] = t.KeyPath;
    e["state"] = t.State;
    e["reason"] = t.Reason;
    e["value"] = t.Value;
    e["manifestPath"] = t.ManifestPath;
    j["targets"].push_back(std::move(e));
  }
  if (Policy) {
    j["policy"] = nlohmann::ordered_json::array();
    for (const auto& p : *Policy) j["policy"].push_back({{"browser", p.Browser}, {"code", p.Code}});
  } else {
    j["policy"] = nullptr;
  }
  j["pipe"] = Pipe;
  j["relayPath"] = RelayPath;
  j["bundled"] = Bundled;
  j["engineRunning"] = EngineRunning;
  j["engineNeedsRestart"] = EngineNeedsRestart;
  return j;
}

}  // namespace deck::dlnmh
