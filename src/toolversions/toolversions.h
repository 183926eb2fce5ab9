// The version service of the four package-managed coding tools: what is
// installed, what the registries publish as latest, the release notes in
// between and the user's skipped versions, with a small state file in the
// data folder. One mutex guards the state and both caches; it is never held
// across a network request or a detection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "compat/compat.h"
#include "installer/installer.h"
#include "installer/pkgupdate.h"
#include "platform/http/client.h"

namespace deck::toolversions {

// claude, codex, gemini, openclaw: the order every walk over the tools takes.
const std::vector<std::string>& versionedTools();
// Tool id to its key in the release-notes feed.
const std::map<std::string, std::string>& feedKeys();

struct Note {
  std::string version, tag, publishedAt, hook, insight;
  std::vector<std::string> bullets, tags;
  std::string url, sourceUrl;
};
void to_json(nlohmann::ordered_json& j, const Note& n);

struct VersionChange {
  std::string from, to;
  Time at;
  std::string source;  // "deck" or "external"
  std::string backupId;
};
void to_json(nlohmann::ordered_json& j, const VersionChange& c);
void from_json(const nlohmann::ordered_json& j, VersionChange& c);

struct Report {
  std::string tool;
  bool supported = false;
  bool installed = false;
  std::string current, latest;
  bool updateAvailable = false;
  int behind = -1;
  std::string origin, path;
  std::vector<std::string> copies;
  bool canUpdate = false, canPinVersion = false;
  std::string manualHint;
  std::vector<Note> notes;
  std::string notesSource, notesError, latestError, skipped, previousVersion;
  std::vector<VersionChange> changes;
  int runningSessions = 0;
  Time checkedAt;
};
void to_json(nlohmann::ordered_json& j, const Report& r);

// The configuration backup an update will take.
struct BackupPlan {
  bool enabled = false;
  std::vector<std::string> files;  // the tool's configuration files that exist now, sorted
  std::string dir;
};
void to_json(nlohmann::ordered_json& j, const BackupPlan& b);

// What an update to a version would bring, shown before it runs.
struct PreUpdateCheck {
  std::string tool, current, target, targetError;
  std::vector<Note> notes;
  std::string notesError;
  std::vector<compat::Finding> willApply, alreadyPresent;
  bool migrationAvailable = false;
  std::string compatError;
  int runningSessions = 0;
  BackupPlan backup;
  bool canPinVersion = false;
  std::string origin;
};
void to_json(nlohmann::ordered_json& j, const PreUpdateCheck& c);

// The report after an update, a rollback or a change made outside.
struct PostUpdateReport {
  std::string tool, from, to;
  std::string source;  // "deck", "rollback" or "external"
  std::string backupId, backupError;
  std::optional<compat::ProbeResult> probe;
  bool migrationAvailable = false;
  bool canRollback = false;
  Time at;
};
void to_json(nlohmann::ordered_json& j, const PostUpdateReport& r);
void from_json(const nlohmann::ordered_json& j, PostUpdateReport& r);

struct UpgradeOutcome {
  installer::InstallResult install;
  std::optional<PostUpdateReport> report;  // none when nothing changed
};
void to_json(nlohmann::ordered_json& j, const UpgradeOutcome& o);

// The installer operations the service needs; the installer manager's.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual std::map<std::string, installer::ToolStatus> DetectAll(const Context& ctx) = 0;
  virtual Result<installer::UpdatePlan> PlanUpdate(const Context& ctx, const std::string& tool,
                                                   const std::string& version) = 0;
  virtual Result<installer::InstallResult> UpdateToolTo(const Context& ctx, const std::string& tool,
                                                        const std::string& version) = 0;
};

struct Options {
  std::shared_ptr<Installer> installer;
  std::string stateDir;
  std::function<std::string()> registry;                  // configured npm mirror, "" for none
  std::function<int(const std::string&)> runningSessions;  // may be empty
  platform::http::Client http;
  // Overall limit of every request, below the per-registry limit where that is shorter.
  std::chrono::milliseconds timeout{std::chrono::seconds(12)};
  const Clock* now = &SystemClock();
  // Where the copies of an install live; the installer's own lookups unless a test replaces them.
  std::function<std::string(std::string_view)> classifyOrigin;
  std::function<std::vector<std::string>(std::string_view, std::string_view)> installCopies;
  // The compatibility engine for findings, backups and the live probe; may be absent.
  const compat::Engine* compat = nullptr;
  // The health messages of a tool shown beside the probe's findings; may be empty.
  std::function<std::vector<std::string>(const std::string&)> health;
};

// Base URLs of the two default registries and of the release-notes service,
// each replaceable through its environment override.
std::string officialRegistry();
std::string publicMirrorRegistry();
std::string releaseNotesBase();

// Newest first by version order, stable; repeated versions keep the first.
void sortNotes(std::vector<Note>& notes);
// Notes newer than current and not newer than target over a newest-first list;
// with no current only the newest note not newer than target.
std::vector<Note> between(const std::vector<Note>& notes, std::string_view current, std::string_view target);
// The RSS fallback's items by feed key, sorted.
Result<std::map<std::string, std::vector<Note>>> parseFeed(std::string_view xml);
// "Mon, 02 Jan 2006 15:04:05 MST" to "2006-01-02"; empty when it does not parse.
std::string rfc1123Date(std::string_view s);
// Cut to at most 120 bytes on a character boundary, followed by "…" when cut.
std::string cutError(std::string_view s);

class Service {
 public:
  explicit Service(Options opts);

  Report report(const Context& ctx, const std::string& tool, bool refresh);
  std::vector<Report> summaries(const Context& ctx);
  Result<void> skip(const std::string& tool, const std::string& version);

  struct Latest {
    std::string version, error;
  };
  Latest latestVersion(const Context& ctx, const std::string& package, bool force);
  struct Notes {
    std::map<std::string, std::vector<Note>> byKey;
    std::string source, error;
  };
  Notes radarNotes(const Context& ctx, bool force);

  // Refuses a tool without a package; the target may be empty for the latest.
  Result<toolversions::PreUpdateCheck> PreUpdateCheck(const Context& ctx, const std::string& tool,
                                                      const std::string& target);
  Result<UpgradeOutcome> UpdateWithReport(const Context& ctx, const std::string& tool, const std::string& target);
  // Back to the version before the newest recorded change.
  Result<UpgradeOutcome> RollbackWithReport(const Context& ctx, const std::string& tool);
  // One report per tool whose installed version changed since it was last
  // seen; the first sighting of a tool only records it.
  std::vector<PostUpdateReport> ObserveVersions(const Context& ctx, const std::map<std::string, std::string>& observed,
                                                const std::function<std::string(const std::string&)>& pathOf);
  std::vector<PostUpdateReport> PendingChanges();
  Result<void> DismissChange(const std::string& tool);

  // The state file's path; the state is loaded on first use.
  std::string statePath() const;

 private:
  struct latestEntry {
    std::string version, error;
    Time at;
  };
  void loadStateLocked();
  Result<void> saveStateLocked();
  Report build(const Context& ctx, const std::string& tool, const std::optional<installer::ToolStatus>& st,
               bool force, bool withNotes);
  Result<std::string> get(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout);
  Result<std::pair<std::map<std::string, std::vector<Note>>, std::string>> fetchNotes(const Context& ctx);
  PostUpdateReport postReport(const Context& ctx, const std::string& tool, const std::string& from,
                              const std::string& to, const std::string& source, const std::string& backupId,
                              const std::string& path);
  // Appends one change, keeping the five newest.
  void appendChangeLocked(const std::string& tool, VersionChange c);

  Options opts_;
  std::mutex mu_;
  bool loaded_ = false;
  bool damagedUncopied_ = false;  // a damaged state file that could not be set aside
  std::map<std::string, std::string> skipped_, lastSeen_;
  std::map<std::string, std::vector<VersionChange>> history_;
  nlohmann::ordered_json pending_ = nlohmann::ordered_json::object();
  std::map<std::string, latestEntry> latest_;
  std::map<std::string, std::vector<Note>> notes_;
  std::string notesSource_;
  Time notesAt_;
};

}  // namespace deck::toolversions
