// CI status of the user's project repositories: the newest GitHub Actions
// run of each, read through the GitHub command-line tool `gh` and its own
// sign-in (this package keeps no credential), with a per-repository
// timetable, back-off on errors and a sink called once per newly failed run.
// Settings live in cistatus.json; what is learnt about runs stays in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::cistatus {

// Compared without regard to letter case.
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kConfigFile = "cistatus.json";

inline constexpr auto kLoopTick = std::chrono::seconds(20);
inline constexpr auto kCLIStateMaxAge = std::chrono::seconds(120);
inline constexpr auto kSignInLimit = std::chrono::seconds(8);
inline constexpr auto kCheckLimit = std::chrono::seconds(20);
inline constexpr int kRunsPerCheck = 10;
inline constexpr int kChecksAtOnce = 3;
inline constexpr int kDefaultIntervalMin = 3;
inline constexpr auto kBackoffCeiling = std::chrono::minutes(30);
inline constexpr auto kNewFolderStagger = std::chrono::seconds(2);
inline constexpr std::size_t kToolErrorBytes = 300;
// Branch and workflow names come from outside; longer ones are cut.
inline constexpr std::size_t kNameRunes = 200;

// One project folder and the repository behind it.
struct RepoRef {
  std::string Dir;
  std::string Owner;
  std::string Name;
  bool Supported = false;
  std::string UnsupportedReason;

  // "owner/name", or empty unless both are known.
  std::string Slug() const;
};

// One workflow run as `gh run list` reports it.
struct RunInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Conclusion;
  std::string URL;
  Time CreatedAt;
  std::string HeadBranch;

  bool Failed() const { return Status == "completed" && Conclusion == "failure"; }
};

// The content of cistatus.json.
struct Config {
  bool Enabled = false;
  int IntervalMin = kDefaultIntervalMin;
  std::map<std::string, bool> RepoEnabled;

  // A repository is watched unless it was turned off.
  bool RepoEnabledOrDefault(const std::string& slug) const;
};

// What the page sees of one folder.
struct RepoStatus {
  std::string Dir;
  std::string Repo;
  std::string Branch;
  bool Supported = false;
  std::string UnsupportedReason;
  bool Enabled = false;
  std::optional<RunInfo> LastRun;
  int ConsecutiveFailures = 0;
  std::optional<Time> LastCheckedAt;
  std::string LastError;
  std::optional<Time> NextCheckAt;
};

struct Overview {
  bool CLIInstalled = false;
  bool CLILoggedIn = false;
  bool Enabled = false;
  int IntervalMin = kDefaultIntervalMin;
  std::vector<RepoStatus> Repos;  // ascending byte order of Dir
};

// A newly failed run, for the sink.
struct Event {
  std::string Repo;
  std::string Dir;
  std::string Branch;
  std::string WorkflowName;
  std::string URL;
  std::string Summary;
};

using Sink = std::function<void(const Event&)>;
// Newest first, as the tool lists them. A limit of 0 or less means 10.
using RunLister = std::function<Result<std::vector<RunInfo>>(const Context&, const std::string& slug, int limit)>;

nlohmann::ordered_json ToJSON(const RunInfo& r);
nlohmann::ordered_json ToJSON(const RepoStatus& s);
nlohmann::ordered_json ToJSON(const Overview& o);
// "%s · %s 分支 · %s 工作流失败" of slug, branch and workflow.
std::string FailureSummary(std::string_view slug, std::string_view branch, std::string_view workflow);

// The operations that reach outside the program. Tests replace them; the
// defaults search PATH for `gh`, run `gh auth status`, `git remote get-url
// origin` and `gh run list`.
struct Operations {
  std::function<Result<std::string>()> LocateGH;
  // True when the located tool's sign-in check exits 0 within ctx.
  std::function<bool(const Context&, const std::string& gh)> SignInCheck;
  // The folder's origin remote, trimmed.
  std::function<Result<std::string>(const Context&, const std::string& dir)> ReadOrigin;
  RunLister ListRuns;
};
Operations& Ops();
Operations DefaultOperations();

bool CLIInstalled();
// Found and signed in to the GitHub host, checked within 8 s.
bool CLILoggedIn(const Context& ctx);

struct ParsedRemote {
  std::string Owner;
  std::string Name;
  bool OK = false;
};
// The web form (http/https, optional user information) and the SSH forms
// (git@host:o/r, ssh://git@host/o/r) of the GitHub host, ".git" and one
// trailing "/" allowed; no port, no further path.
ParsedRemote ParseGitHubRemote(std::string_view remote);
// The GitHub host at the start of the text or after "@" or "/", followed by
// ":", "/" or the end.
bool looksLikeGitHubHost(std::string_view remote);

// Folders to repositories, cached for a time to live; failures are cached too.
class Discoverer {
 public:
  explicit Discoverer(std::chrono::nanoseconds ttl, std::function<Time()> now = {});
  RepoRef Resolve(const Context& ctx, std::string_view folder);
  void Forget(std::string_view folder);

 private:
  struct entry {
    RepoRef ref;
    Time at;
  };
  std::mutex mu_;
  std::map<std::string, entry> cache_;
  std::chrono::nanoseconds ttl_;
  std::function<Time()> now_;
};
// A folder as the cache keys it: trimmed and cleaned, "." when empty.
std::string folderKey(std::string_view folder);

// cistatus.json in dir: the defaults when missing, keys absent keep theirs.
Result<Config> Load(const std::string& dir);
Result<void> Save(const std::string& dir, const Config& cfg);

}  // namespace deck::cistatus
