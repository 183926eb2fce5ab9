// Updating, rolling back and watching the installed versions: the check
// shown before an update, the configuration backup taken first, the report
// after the change and the reports of changes made outside this program,
// which wait in the state file until the user dismisses them.
#include <algorithm>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installer/pkgupdate.h"
#include "toolversions/json_fields.h"
#include "toolversions/toolversions.h"

namespace deck::toolversions {

using Json = nlohmann::ordered_json;

namespace {

constexpr size_t kHistoryKept = 5;
// Returned when a tool has no recorded change, or when its newest change lacks the version to go
// back to.
constexpr const char* kNothingToRollBack =
    "没有可回退的版本记录(只记录经 Deck 完成的更新和 Deck 发现的版本变化)";

using fields::putIf;

using fields::str;

// An absent key or a value of another type reads as false, so a damaged state file cannot make
// this throw.
bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

Json findings(const std::vector<compat::Finding>& list) {
  // Starting from an array makes an empty list serialize as [] instead of null.
  Json out = Json::array();
  for (const auto& f : list) out.push_back(f);
  return out;
}

// Decides `migrationAvailable` in both the check before and the report after an update: one
// finding with an automatic fix is enough.
bool anyAuto(const std::vector<compat::Finding>& list) {
  return std::any_of(list.begin(), list.end(), [](const compat::Finding& f) { return f.Fix == compat::kFixAuto; });
}

// The installed version the service compares: "unknown" is no version.
std::string known(const std::string& v) { return v == "unknown" ? std::string() : v; }

// A health message as one more finding beside the probe's own.
compat::Finding healthFinding(const std::string& tool, const std::string& message) {
  compat::Finding f;
  f.RuleID = "health";
  f.Tool = tool;
  f.Severity = "deprecated";
  // The manual fix keeps a health message from ever turning on `migrationAvailable`, which looks
  // for automatic fixes only.
  f.Fix = std::string(compat::kFixManual);
  f.TitleZh = "配置检查提示";
  f.TitleEn = "Config check";
  f.DetailZh = message;
  f.DetailEn = message;
  f.Evidence = message;
  f.Applies = std::string(compat::kYes);
  return f;
}

// The version text goes to the package manager as "package@version", where
// a path, an address or a tag would install something else: only release
// numbers pass.
Result<void> checkVersion(const std::string& v) {
  static const RE2 kPlain(R"(^v?[0-9]+(\.[0-9]+){0,3}(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  if (v.empty() || RE2::FullMatch(v, kPlain)) return {};
  return Fail(Errorf("版本号无效: %q / invalid version %q", v, v));
}

// The installed version ("" when unknown or not installed) and its executable.
std::pair<std::string, std::string> installedCopy(Installer& inst, const Context& ctx, const std::string& tool) {
  // Runs a full detection, so it must be called without the state mutex. An installed tool with an
  // unknown version still returns its path, only with an empty version.
  auto all = inst.DetectAll(ctx);
  auto it = all.find(tool);
  if (it == all.end() || !it->second.Installed) return {};
  return {known(it->second.Version), it->second.Path};
}

// Builds the result for outcomes decided here, where the installer was not run.
installer::InstallResult result(const std::string& tool, bool ok, const std::string& version, std::string message) {
  installer::InstallResult r;
  r.Tool = tool;
  r.Success = ok;
  r.Version = version;
  r.Message = std::move(message);
  return r;
}

}  // namespace

void to_json(Json& j, const BackupPlan& b) {
  j = Json::object();
  j["enabled"] = b.enabled;
  j["files"] = b.files;
  putIf(j, "dir", b.dir);
}

void to_json(Json& j, const PreUpdateCheck& c) {
  j = Json::object();
  j["tool"] = c.tool;
  j["current"] = c.current;
  j["target"] = c.target;
  putIf(j, "targetError", c.targetError);
  j["notes"] = Json::array();
  for (const auto& n : c.notes) j["notes"].push_back(n);
  putIf(j, "notesError", c.notesError);
  j["willApply"] = findings(c.willApply);
  j["alreadyPresent"] = findings(c.alreadyPresent);
  j["migrationAvailable"] = c.migrationAvailable;
  putIf(j, "compatError", c.compatError);
  j["runningSessions"] = c.runningSessions;
  j["backup"] = c.backup;
  j["canPinVersion"] = c.canPinVersion;
  j["origin"] = c.origin;
}

void to_json(Json& j, const PostUpdateReport& r) {
  j = Json::object();
  j["tool"] = r.tool;
  j["from"] = r.from;
  j["to"] = r.to;
  j["source"] = r.source;
  putIf(j, "backupId", r.backupId);
  putIf(j, "backupError", r.backupError);
  // The key is always written, with null saying that no probe was run.
  j["probe"] = r.probe ? Json(*r.probe) : Json(nullptr);
  j["migrationAvailable"] = r.migrationAvailable;
  j["canRollback"] = r.canRollback;
  j["at"] = FormatRFC3339(r.at);
}

// Reads pending reports back from the state file, so it tolerates damage: anything but an object
// gives an empty report, and a time that does not parse leaves the default.
void from_json(const Json& j, PostUpdateReport& r) {
  r = PostUpdateReport{};
  if (!j.is_object()) return;
  r.tool = str(j, "tool");
  r.from = str(j, "from");
  r.to = str(j, "to");
  r.source = str(j, "source");
  r.backupId = str(j, "backupId");
  r.backupError = str(j, "backupError");
  if (auto it = j.find("probe"); it != j.end() && it->is_object()) {
    try {
      r.probe = it->get<compat::ProbeResult>();
    } catch (const std::exception&) {
      // A damaged probe leaves the rest of the report readable.
    }
  }
  r.migrationAvailable = flag(j, "migrationAvailable");
  r.canRollback = flag(j, "canRollback");
  if (auto t = ParseRFC3339(str(j, "at"))) r.at = *t;
}

void to_json(Json& j, const UpgradeOutcome& o) {
  j = Json::object();
  j["install"] = o.install;
  // A null report tells the reader that nothing was changed, whether the install succeeded or not.
  j["report"] = o.report ? Json(*o.report) : Json(nullptr);
}

// The caller must hold the mutex. The newest change is at the back, where a rollback looks for it.
void Service::appendChangeLocked(const std::string& tool, VersionChange c) {
  auto& list = history_[tool];
  list.push_back(std::move(c));
  // With six entries, end minus five is the second one, so just the oldest is erased.
  if (list.size() > kHistoryKept) list.erase(list.begin(), list.end() - kHistoryKept);
}

// Gathers a preview without installing or backing up anything. Problems with the latest version,
// the notes or the compatibility rules are put into their own fields, so one failing source does
// not hide the others; only an unsupported tool or an invalid target is returned as an error.
Result<PreUpdateCheck> Service::PreUpdateCheck(const Context& ctx, const std::string& tool,
                                               const std::string& target) {
  const auto pkg = installer::packageToolOf(tool);
  if (!pkg) return Fail(Errorf("%s 不支持版本管理", tool));
  if (auto ok = checkVersion(target); !ok) return Fail(ok.error());
  std::map<std::string, installer::ToolStatus> all;
  if (opts_.installer) all = opts_.installer->DetectAll(ctx);
  // Inside the member function the plain name finds the method, so the struct has to be named
  // through its namespace.
  toolversions::PreUpdateCheck c;
  c.tool = tool;
  c.target = target;
  if (auto it = all.find(tool); it != all.end() && it->second.Installed) {
    c.current = known(it->second.Version);
    c.origin = opts_.classifyOrigin(it->second.Path);
    if (opts_.installer) {
      // The empty version asks for the plan of a normal update. If planning fails, pinning stays
      // off.
      if (auto plan = opts_.installer->PlanUpdate(ctx, tool, "")) c.canPinVersion = plan->CanPin;
    }
  }
  if (c.target.empty()) {
    // A cached answer is good enough for a preview; the update itself asks the registries again.
    auto latest = latestVersion(ctx, pkg->package, false);
    c.target = latest.version;
    c.targetError = latest.error;
  }
  auto notes = radarNotes(ctx, false);
  // An empty source means there are neither fetched nor cached notes. Notes that exist but hold
  // nothing for this tool give an empty list and no error.
  if (!notes.source.empty()) {
    auto key = feedKeys().find(tool);
    auto it = key == feedKeys().end() ? notes.byKey.end() : notes.byKey.find(key->second);
    c.notes = between(it == notes.byKey.end() ? std::vector<Note>{} : it->second, c.current, c.target);
  } else {
    c.notesError = notes.error;
  }
  if (opts_.runningSessions) c.runningSessions = opts_.runningSessions(tool);
  if (const compat::Engine* eng = opts_.compat) {
    // The target is still empty when the latest version could not be found. The engine is then
    // asked about "unknown", and `targetError` carries the reason.
    if (auto up = eng->Upcoming(tool, c.current, c.target.empty() ? "unknown" : c.target)) {
      c.willApply = std::move(up->willApply);
      c.alreadyPresent = std::move(up->alreadyPresent);
    } else {
      c.compatError = up.error().message();
    }
    // Findings that already apply count too, so a migration can be offered even if the new version
    // itself brings no change.
    c.migrationAvailable = anyAuto(c.willApply) || anyAuto(c.alreadyPresent);
    c.backup.enabled = true;
    c.backup.dir = JoinPath(eng->BackupRoot, tool);
    // If the configuration cannot be read, the plan stays enabled with an empty file list.
    if (auto in = eng->Read(tool)) {
      for (const auto& [name, f] : in->Files) {
        if (f.Exists) c.backup.files.push_back(f.Path);
      }
      std::sort(c.backup.files.begin(), c.backup.files.end());
    }
  }
  return c;
}

// Must be called without the state mutex, because the probe, the health callback and the planning
// all run in here. Callers record the change in the state first and then build the report.
PostUpdateReport Service::postReport(const Context& ctx, const std::string& tool, const std::string& from,
                                     const std::string& to, const std::string& source, const std::string& backupId,
                                     const std::string& path) {
  PostUpdateReport r;
  r.tool = tool;
  r.from = from;
  r.to = to;
  r.source = source;
  r.backupId = backupId;
  r.at = opts_.now->Now();
  if (const compat::Engine* eng = opts_.compat) {
    compat::ProbeResult probe = eng->Probe(ctx, tool, path, to);
    if (opts_.health) {
      // Added before the probe is moved into the report, so health messages and probe findings
      // appear in one list.
      for (const auto& msg : opts_.health(tool)) probe.Findings.push_back(healthFinding(tool, msg));
    }
    r.migrationAvailable = anyAuto(probe.Findings);
    r.probe = std::move(probe);
  }
  // Going back is offered only when this copy can be pinned to the old version.
  if (!from.empty() && source != "rollback" && opts_.installer) {
    // A failed plan leaves the rollback off. A report that itself describes a rollback, or one
    // without an old version, does not get this far.
    if (auto plan = opts_.installer->PlanUpdate(ctx, tool, from)) r.canRollback = !plan->Cmd.empty() && plan->CanPin;
  }
  return r;
}

// The order matters: check the input, find the installed copy, settle the version, back up,
// install, record, probe. Whatever returns before the recording step leaves history, skips and
// pending reports untouched.
Result<UpgradeOutcome> Service::UpdateWithReport(const Context& ctx, const std::string& tool,
                                                 const std::string& target) {
  const auto pkg = installer::packageToolOf(tool);
  if (!pkg) return Fail(Errorf("%s 不支持版本管理", tool));
  if (auto ok = checkVersion(target); !ok) return Fail(ok.error());
  if (!opts_.installer) return Fail(Error("installer manager not initialized"));
  const auto [current, path] = installedCopy(*opts_.installer, ctx, tool);
  std::string want = target, latest;
  if (want.empty()) {
    // Forced, so that the decision to update does not rest on a cached answer.
    auto l = latestVersion(ctx, pkg->package, true);
    // Without a known latest the installer is asked for its own.
    if (l.error.empty() && !l.version.empty() && checkVersion(l.version)) latest = want = l.version;
  }
  // Already there: success without a backup, an install or a report.
  if (!want.empty() && want == current) return UpgradeOutcome{result(tool, true, current, "已是这个版本"), {}};
  // Applies only when no version was named. With 1.0.6 installed and 1.0.4 published nothing is
  // done, while an explicit request for 1.0.4 goes ahead as a downgrade.
  if (target.empty() && !latest.empty() && !current.empty() && compat::Newer(current, latest)) {
    return UpgradeOutcome{
        result(tool, true, current, Sprintf("已安装的 %s 比包仓库的最新版 %s 还新,未做改动", current, latest)), {}};
  }
  std::string backupId;
  if (const compat::Engine* eng = opts_.compat) {
    // Taken before the installer runs, while the configuration still belongs to the old version.
    // If it fails the update stops here, as an unsuccessful result and not as an error. Without a
    // compatibility engine the update proceeds with no backup.
    auto b = eng->TakeBackup(tool, "before-upgrade", current);
    if (!b) {
      return UpgradeOutcome{
          result(tool, false, current,
                 "升级前备份配置失败，已取消升级 / config backup failed, update cancelled: " + b.error().message()),
          {}};
    }
    backupId = b->ID;
  }
  // The version may still be empty at this point, which leaves the choice to the installer.
  auto run = opts_.installer->UpdateToolTo(ctx, tool, want);
  if (!run) return Fail(run.error());
  if (!run->Success) return UpgradeOutcome{*run, {}};
  installer::InstallResult res = *run;
  {
    // The mutex is taken only now, after detection, registry requests and installation are done,
    // and is released before the probe.
    std::lock_guard lock(mu_);
    loadStateLocked();
    // Without a known old version there is nothing to go back to, and an unchanged version is no
    // change, so neither enters the history.
    if (!current.empty() && current != res.Version) {
      appendChangeLocked(tool, VersionChange{current, res.Version, opts_.now->Now(), "deck", backupId});
    }
    // Stops the next observation from reporting this update as a change made outside.
    if (!res.Version.empty()) lastSeen_[tool] = res.Version;
    // A skip is dropped once the installed version has reached it: with 1.0.5 installed, a skipped
    // 1.0.4 goes and a skipped 1.0.6 stays.
    if (auto it = skipped_.find(tool); it != skipped_.end() && !compat::Newer(it->second, res.Version)) {
      skipped_.erase(it);
    }
    pending_.erase(tool);
    // The tool is already updated, so a failed save is added to the message instead of turning the
    // result into a failure.
    if (auto saved = saveStateLocked(); !saved) res.Message += "(回退记录保存失败:" + saved.error().message() + ")";
  }
  return UpgradeOutcome{res, postReport(ctx, tool, current, res.Version, "deck", backupId, path)};
}

Result<UpgradeOutcome> Service::RollbackWithReport(const Context& ctx, const std::string& tool) {
  std::optional<VersionChange> last;
  {
    std::lock_guard lock(mu_);
    loadStateLocked();
    // Copied out, because the mutex is released before the installer runs and the list may change
    // meanwhile.
    if (auto it = history_.find(tool); it != history_.end() && !it->second.empty()) last = it->second.back();
  }
  // The empty version must be caught here: `checkVersion` lets it pass, and the installer would
  // take it as a request for its own choice.
  if (!last || last->from.empty()) return UpgradeOutcome{result(tool, false, "", kNothingToRollBack), {}};
  // This version was read from the state file, so it is held to the same pattern as one typed by
  // the user.
  if (auto ok = checkVersion(last->from); !ok) return Fail(ok.error());
  if (!opts_.installer) return Fail(Error("installer manager not initialized"));
  const auto [current, path] = installedCopy(*opts_.installer, ctx, tool);
  auto run = opts_.installer->UpdateToolTo(ctx, tool, last->from);
  if (!run) return Fail(run.error());
  if (!run->Success) return UpgradeOutcome{*run, {}};
  installer::InstallResult res = *run;
  {
    std::lock_guard lock(mu_);
    // Removing the undone change lets a further rollback go one step deeper: after 1.0 to 1.1 and
    // 1.1 to 1.2, the first returns to 1.1 and the second to 1.0.
    if (auto it = history_.find(tool); it != history_.end() && !it->second.empty()) it->second.pop_back();
    // If the installer names no version, the requested one is recorded, so the next observation
    // does not see an outside change.
    lastSeen_[tool] = res.Version.empty() ? last->from : res.Version;
    pending_.erase(tool);
    (void)saveStateLocked();
  }
  res.Message = "已回退到 " + last->from;
  // The backup id of the undone change is passed on in the report; this method itself restores
  // nothing from it.
  return UpgradeOutcome{res, postReport(ctx, tool, current, last->from, "rollback", last->backupId, path)};
}

// Works in two phases: changes are found and recorded under the mutex, then each is probed without
// it, and the mutex is taken again briefly to store the report.
std::vector<PostUpdateReport> Service::ObserveVersions(const Context& ctx,
                                                       const std::map<std::string, std::string>& observed,
                                                       const std::function<std::string(const std::string&)>& pathOf) {
  struct Change {
    std::string tool, from, to;
  };
  std::vector<Change> changes;
  {
    std::lock_guard lock(mu_);
    loadStateLocked();
    bool dirty = false;
    for (const auto& tool : versionedTools()) {
      auto it = observed.find(tool);
      if (it == observed.end()) continue;
      const std::string v(TrimSpace(it->second));
      // A failed detection keeps the last seen version. If 1.0.2 is followed by "unknown" and then
      // 1.0.2 again, no change is reported.
      if (v.empty() || v == "unknown") continue;
      auto seen = lastSeen_.find(tool);
      const std::string prev = seen == lastSeen_.end() ? std::string() : seen->second;
      if (v == prev) continue;
      lastSeen_[tool] = v;
      dirty = true;
      if (!prev.empty()) {
        appendChangeLocked(tool, VersionChange{prev, v, opts_.now->Now(), "external", ""});
        changes.push_back({tool, prev, v});
      }
    }
    // Saved before the slower probes, so the new versions and history are written even if a probe
    // never finishes.
    if (dirty) (void)saveStateLocked();
  }
  std::vector<PostUpdateReport> out;
  for (const auto& c : changes) {
    const std::string path = pathOf ? pathOf(c.tool) : std::string();
    PostUpdateReport r = postReport(ctx, c.tool, c.from, c.to, "external", "", path);
    {
      std::lock_guard lock(mu_);
      // Replaces an earlier report for the same tool, so at most one waits per tool.
      pending_[c.tool] = Json(r);
      (void)saveStateLocked();
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<PostUpdateReport> Service::PendingChanges() {
  std::lock_guard lock(mu_);
  loadStateLocked();
  std::vector<PostUpdateReport> out;
  for (const auto& tool : versionedTools()) {
    auto it = pending_.find(tool);
    if (it == pending_.end() || !it->is_object()) continue;
    PostUpdateReport r = it->get<PostUpdateReport>();
    // An entry without a tool name takes its key, since the user's dismissal is looked up by that
    // name.
    if (r.tool.empty()) r.tool = tool;
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> Service::DismissChange(const std::string& tool) {
  std::lock_guard lock(mu_);
  loadStateLocked();
  // With nothing pending the call succeeds without writing the file.
  if (!pending_.contains(tool)) return {};
  pending_.erase(tool);
  return saveStateLocked();
}

}  // namespace deck::toolversions
