/*
 * Runs the migration steps at program start and records the outcome in the stored state. Boot
 * loads the state, folds in a pending or failed update, classifies the version change, passes the
 * steps to RunSteps, then updates history and report and saves once at the end. RunSteps takes a
 * step through backup, guarded run and bookkeeping; a failing step is recorded and the next one
 * still gets its turn. migrateGatewayFallbacks returns its result in the same form as a step.
 */
#include "upgrade/boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "updater/version.h"

namespace deck::upgrade {

// Stops exceptions here so that one throwing step cannot end the whole pass. A throw is reported
// as unchanged, even if the step had already altered something.
std::pair<bool, std::optional<Error>> safeRun(const Context& ctx, const Step& step) {
  try {
    return step.Run(ctx);
  } catch (const std::exception& e) {
    return {false, Errorf("migration panicked: %v", std::string(e.what()))};
  } catch (...) {
    return {false, Error("migration panicked: unknown exception")};
  }
}

// Zero-padded fields of fixed width make the names sort by time as plain text, which pruneBackups
// relies on. The last field is milliseconds: 123456789 ns gives 123.
std::string backupStamp(const Time& at) {
  CivilTime c = at.UTC().Civil();
  return Sprintf("%04d%02d%02dT%02d%02d%02d.%03d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond / 1000000);
}

namespace {

// Keeps separators and dots out of the folder name: "cfg/v2.1" becomes "cfg_v2_1".
std::string SafeID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

// stat follows links, so a link to a regular file counts as one; a missing path gives false.
bool IsRegular(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveAll(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::string(path), ec);
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<void> copyFile(std::string_view src, std::string_view dst) {
  auto data = ReadFile(src);
  if (!data) return Fail(data.error());
  return atomicfile::WriteFile(dst, *data, 0600);
}

Result<std::string> backupFiles(std::string_view root, std::string_view id, const Time& at,
                                const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const auto& p : paths) {
    if (IsRegular(p)) files.push_back(p);
  }
  // No folder is made in this case, and RunSteps takes the empty string as no backup.
  if (files.empty()) return std::string();
  std::string dir = JoinPath(root, backupStamp(at) + "-" + SafeID(id));
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  ::chmod(dir.c_str(), 0700);
  for (const auto& f : files) {
    if (auto r = copyFile(f, JoinPath(dir, BaseName(f))); !r) {
      // A partial backup is removed, so that a returned folder stands for a copy that ran to its
      // end.
      RemoveAll(dir);
      return Fail(r.error());
    }
  }
  return dir;
}

void pruneBackups(std::string_view root, size_t keep) {
  auto entries = ListDir(root);
  if (!entries) return;
  std::vector<std::string> dirs;
  for (const auto& e : *entries) {
    if (e.is_dir) dirs.push_back(e.name);
  }
  std::sort(dirs.begin(), dirs.end());
  // Adding keep to i avoids an unsigned wrap when there are fewer folders than keep. With 22
  // folders and keep 20, indexes 0 and 1, the oldest, go. Any folder under root counts, so root
  // should hold nothing but backups.
  for (size_t i = 0; i + keep < dirs.size(); ++i) RemoveAll(JoinPath(root, dirs[i]));
}

// Ignores order and looks at ids only; a changed error text still counts as the same set.
bool sameIDs(const std::vector<StepReport>& a, const std::vector<StepReport>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> x, y;
  for (const auto& r : a) x.push_back(r.id);
  for (const auto& r : b) y.push_back(r.id);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

void RunSteps(const Context& ctx, State& state, const std::vector<Step>& steps, std::string_view version,
              std::string_view backup_root, const Clock& clock, std::vector<StepReport>& applied,
              std::vector<StepReport>& failed) {
  std::set<std::string> seen;
  auto record_failure = [&](const Step& step, const StepReport& rep) {
    // The count carries on from earlier starts: 1 for a first failure, 2 for the next. A success
    // erases the entry and so resets it.
    int attempts = 1;
    if (auto it = state.failed.find(step.ID); it != state.failed.end()) attempts = it->second.attempts + 1;
    state.failed[step.ID] = FailedStep{clock.Now(), std::string(version), rep.error, attempts};
  };
  for (const auto& step : steps) {
    StepReport rep{step.ID, step.IntroducedIn, step.DescZh, step.DescEn, false, "", ""};
    // This check comes before the applied one, so a repeated id is reported even when its step is
    // long done. Such reports do not enter state.failed.
    if (step.ID.empty() || !seen.insert(step.ID).second) {
      rep.error = "duplicate or empty migration id";
      failed.push_back(rep);
      continue;
    }
    if (!step.EveryStart && state.applied.count(step.ID)) continue;
    if (!step.Run) {
      rep.error = "migration has no Run func";
      failed.push_back(rep);
      continue;
    }
    std::string backup;
    if (!backup_root.empty() && !step.Backup.empty()) {
      auto b = backupFiles(backup_root, step.ID, clock.Now(), step.Backup);
      // A step never runs without its requested copy. It is not marked as applied, so the next
      // start tries it again.
      if (!b) {
        rep.error = "backup failed: " + b.error().message();
        record_failure(step, rep);
        failed.push_back(rep);
        continue;
      }
      backup = *b;
    }
    auto [changed, err] = safeRun(ctx, step);
    rep.changed = changed;
    if (err) {
      rep.error = err->message();
      // The backup stays after a failure, since the step may have changed files before it failed.
      rep.backupDir = backup;
      record_failure(step, rep);
      failed.push_back(rep);
      continue;
    }
    state.failed.erase(step.ID);
    // A one-time step that found nothing to change is marked too, and will not run again.
    if (!step.EveryStart) state.applied[step.ID] = AppliedStep{clock.Now(), std::string(version), changed};
    if (changed) {
      rep.backupDir = backup;
      applied.push_back(rep);
    } else if (!backup.empty()) {
      RemoveAll(backup);
    }
  }
  if (!backup_root.empty()) pruneBackups(backup_root, kKeepBackups);
}

BootOutput Boot(const Context& ctx, Store& store, std::string_view current, bool had_prior_install,
                const std::optional<PendingUpdate>& pending, const std::optional<FailedUpdate>& failed_update,
                const std::vector<Step>& steps, std::string_view backup_root, const Clock* clock_in) {
  const Clock& clock = clock_in ? *clock_in : SystemClock();
  BootOutput out;
  State& s = out.state;
  s = store.Load();
  std::string version = updater::NormalizeVersion(current);
  if (pending) {
    s.RememberNotes(pending->To, pending->Notes);
    // The old version becomes the previous one only if the planned version is the one now running;
    // a plan that did not take effect leaves it alone.
    if (updater::NormalizeVersion(pending->To) == version && !pending->From.empty()) {
      s.previousVersion = updater::NormalizeVersion(pending->From);
    }
  }
  if (failed_update) s.failedUpdate = *failed_update;
  // Must come before lastRunVersion is overwritten below, or each start would look like "same".
  Transition t = Detect(s.lastRunVersion, current, had_prior_install || !s.lastRunVersion.empty());
  out.result.transition = t;
  std::vector<StepReport>& applied = out.result.applied;
  std::vector<StepReport>& failed = out.result.failed;
  RunSteps(ctx, s, steps, version, backup_root, clock, applied, failed);
  // A dev build leaves history and lastRunVersion alone, so the next release is compared with the
  // last release that ran.
  if (t.kind != "dev") {
    if (t.kind != "same") {
      s.history.push_back({clock.Now(), t.kind, t.from, t.to});
      if (s.history.size() > kMaxHistory) s.history.erase(s.history.begin(), s.history.end() - kMaxHistory);
    }
    s.lastRunVersion = version;
  }
  if (t.IsUpgradeLike()) {
    s.lastReport = Report{clock.Now(), t, applied, failed};
  } else if (!applied.empty() || !failed.empty()) {
    Report r = s.lastReport ? *s.lastReport : Report{Time(), Transition{t.kind, version, version}, {}, {}};
    // The report's time moves only when a step was applied or the set of failing ids differs.
    // BuildSummary compares that time with dismissedAt, so a step that fails the same way at each
    // start does not reopen a dismissed report.
    bool moved = !applied.empty() || !sameIDs(r.failed, failed);
    r.applied.insert(r.applied.end(), applied.begin(), applied.end());
    r.failed = failed;
    if (moved) r.at = clock.Now();
    s.lastReport = std::move(r);
  } else if (s.lastReport && !s.lastReport->failed.empty()) {
    // No step failed this time, so old failures are dropped while the applied list and the time
    // stay.
    s.lastReport->failed.clear();
  }
  if (auto r = store.Save(s); !r) out.saveError = r.error();
  return out;
}

std::pair<bool, std::optional<Error>> migrateGatewayFallbacks(GatewayConfigStore* gw, ChannelStore* channels) {
  if (!gw || !channels) return {false, std::nullopt};
  gateway::Config cfg = gw->GetConfig();
  if (cfg.Fallbacks.empty()) return {false, std::nullopt};
  std::vector<relay::LegacyFallback> list;
  for (const auto& f : cfg.Fallbacks) list.push_back({f.Name, f.URL, f.Token});
  auto made = channels->MigrateLegacyFallbacks(list);
  if (!made) return {false, Errorf("migrate gateway fallbacks: %w", made.error())};
  // None made (the store already had channels): the list stays for the next start.
  if (*made <= 0) return {false, std::nullopt};
  // Cleared only after the import made channels, so an earlier failure leaves the list for another
  // try.
  cfg.Fallbacks.clear();
  // The channels have been made by now, so changed is true even when saving fails.
  if (auto r = gw->SaveConfig(std::move(cfg)); !r) return {true, Errorf("clear migrated fallbacks: %w", r.error())};
  return {true, std::nullopt};
}

}  // namespace deck::upgrade
