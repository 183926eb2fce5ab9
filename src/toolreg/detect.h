// Finding the catalogue's tools on this machine: whether each is installed,
// where its executable is, which version it reports and whether its
// configuration exists. Tools are installed in many ways and the program's
// own environment may be stale, so the search goes past the process PATH;
// same-name programs (a migration tool called goose) are told apart by the
// identity patterns of the catalogue. Results are cached by one shared
// Detector and computed once even when several callers ask at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "toolreg/catalog.h"

namespace deck::toolreg {

// What a caller's wait is bounded by: a stop request, a deadline, or both.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  bool Done() const;
  // The same stop request with the earlier of the two deadlines.
  Context WithTimeout(std::chrono::steady_clock::duration d) const;
};

struct DetectResult {
  bool installed = false;
  std::string path;
  std::string binary;
  std::string version;
  bool config_found = false;
  std::string error;
  Time checked_at;
};
void to_json(nlohmann::ordered_json& j, const DetectResult& r);

// The captured output of a run, and its error when it failed.
struct RunOutput {
  std::string output;
  std::optional<deck::Error> err;
  bool timed_out = false;  // cut off at the context's deadline
};

// What detection needs of the machine.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual bool ConfigExists(std::string_view path) const = 0;
  virtual Result<std::string> LookPath(std::string_view name) const = 0;
  virtual RunOutput Output(const Context& ctx, std::string_view path, const std::vector<std::string>& args) const = 0;
  // Text that identifies the program at path; runners without it say nullopt.
  virtual std::optional<std::string> Evidence(std::string_view path) const {
    (void)path;
    return std::nullopt;
  }
};

// Keeps at most max bytes and quietly drops the rest, while taking every
// write whole, so a chatty child never blocks on a full pipe.
class capBuffer {
 public:
  explicit capBuffer(std::size_t max) : max_(max) {}
  std::size_t Write(std::string_view data);
  const std::string& String() const { return buf_; }

 private:
  std::size_t max_;
  std::string buf_;
};

inline constexpr std::size_t kProbeOutputMax = 65536;

using DirsProvider = std::function<std::vector<std::string>()>;

// The real runner.
class SystemRunner final : public Runner {
 public:
  SystemRunner(DirsProvider extra_dirs, DirsProvider path_dirs, std::string os);

  std::vector<std::string> SearchDirs() const;

  // Runner
  bool ConfigExists(std::string_view path) const override;
  Result<std::string> LookPath(std::string_view name) const override;
  RunOutput Output(const Context& ctx, std::string_view path, const std::vector<std::string>& args) const override;
  std::optional<std::string> Evidence(std::string_view path) const override;

  // The operating system's own program search, tried before SearchDirs;
  // replaceable for tests.
  std::function<Result<std::string>(std::string_view name)> os_look_path;

 private:
  DirsProvider extra_dirs_;
  DirsProvider path_dirs_;
  std::string os_;
};

// The runner of the system: defaultExtraDirs, searchPathDirs, this OS.
std::shared_ptr<SystemRunner> NewSystemRunner();

std::vector<std::string> defaultExtraDirs();
std::vector<std::string> expandDirHints(const std::vector<std::string>& hints, std::string_view os,
                                        const EnvLookup& getenv);
std::vector<std::string> candidateExts(std::string_view os, std::string_view name);
bool isRunnable(std::string_view os, std::string_view path);
std::vector<std::string> dedupDirs(const std::vector<std::string>& dirs, std::string_view os = RuntimeOS());
std::vector<std::string> processPathDirs();
// The process PATH, then (on Linux) the login shell's PATH, then the PATH
// stored in the user's registry hive.
std::vector<std::string> searchPathDirs();
// The folders of the Path value under key (of the user's hive), with %VAR%
// references expanded; none when the key or value is missing.
std::vector<std::string> registryPath(std::string_view key);
// The PATH a login shell of the user sets up (profile files included), read
// once per process; empty when it cannot be read. Replaceable for tests.
extern std::function<std::string()> loginShellPath;
std::optional<std::string> readTextHead(std::string_view path, std::size_t size);

using DetectMap = std::map<std::string, DetectResult>;

DetectMap Detect(const Context& ctx, const std::vector<Tool>& tools, const Runner& runner, const Time& now);
DetectResult detectOne(const Context& ctx, const Runner& runner, const Time& now, const Tool& tool);
// Fills the candidate's Version or Error; returns the output text.
std::string probeVersion(const Context& ctx, const Runner& runner, DetectResult& candidate, const Tool& tool);
bool identify(const Runner& runner, std::string_view path, std::string_view output, bool config_found,
              const Tool& tool);
std::string clip(std::string_view text);
bool IsNew(const Time& now, const Tool& tool);

// The shared cache in front of Detect.
class Detector {
 public:
  Detector(std::shared_ptr<const Runner> runner, std::chrono::nanoseconds ttl, std::function<Time()> clock);

  struct Snapshot {
    DetectMap results;
    Time at;
    bool ran = false;
  };
  Snapshot Get(const Context& ctx, const std::vector<Tool>& tools, bool force);
  void Invalidate();
  void SetClock(std::function<Time()> clock);

 private:
  struct Flight {
    bool done = false;
  };

  std::shared_ptr<const Runner> runner_;
  std::chrono::nanoseconds ttl_;
  std::function<Time()> clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  DetectMap results_;
  Time at_;
  std::shared_ptr<Flight> in_flight_;
};

// The one detector of the process: the system runner, ten minutes, the wall
// clock.
Detector& SharedDetector();

}  // namespace deck::toolreg
