// The upgrade boot pass: the program's migration steps, run once or at every
// start with copies of their files taken first, and the version change
// recorded with a report of what changed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "gateway/config.h"
#include "relay/store.h"
#include "upgrade/state.h"

namespace deck::upgrade {

inline constexpr std::string_view kBackupFolder = "deck-migration-backups";
inline constexpr size_t kKeepBackups = 20;

struct Step {
  std::string ID;
  std::string IntroducedIn;
  std::string DescZh;
  std::string DescEn;
  std::vector<std::string> Backup;
  bool EveryStart = false;
  // Changed, or why it failed (changed may be true with an error).
  std::function<std::pair<bool, std::optional<Error>>(const Context&)> Run;
};

struct BootResult {
  Transition transition;
  std::vector<StepReport> applied;
  std::vector<StepReport> failed;
};

// A self-update plan found at start.
struct PendingUpdate {
  std::string From;
  std::string To;
  std::string Notes;
};

struct BootOutput {
  BootResult result;
  State state;
  std::optional<Error> saveError;
};

BootOutput Boot(const Context& ctx, Store& store, std::string_view current, bool had_prior_install,
                const std::optional<PendingUpdate>& pending, const std::optional<FailedUpdate>& failed,
                const std::vector<Step>& steps, std::string_view backup_root, const Clock* clock = nullptr);

void RunSteps(const Context& ctx, State& state, const std::vector<Step>& steps, std::string_view version,
              std::string_view backup_root, const Clock& clock, std::vector<StepReport>& applied,
              std::vector<StepReport>& failed);

// A step that throws becomes the error "migration panicked: %v".
std::pair<bool, std::optional<Error>> safeRun(const Context& ctx, const Step& step);

// The folder "<UTC stamp>-<id>" under root with copies of the paths that
// exist as regular files; empty when there were none.
Result<std::string> backupFiles(std::string_view root, std::string_view id, const Time& at,
                                const std::vector<std::string>& paths);
Result<void> copyFile(std::string_view src, std::string_view dst);
void pruneBackups(std::string_view root, size_t keep);
// "20060102T150405.000" in UTC.
std::string backupStamp(const Time& at);
bool sameIDs(const std::vector<StepReport>& a, const std::vector<StepReport>& b);

// The gateway's settings as the fallback move needs them.
class GatewayConfigStore {
 public:
  virtual ~GatewayConfigStore() = default;
  virtual gateway::Config GetConfig() const = 0;
  virtual Result<void> SaveConfig(gateway::Config cfg) = 0;
};
// The channel store's import of legacy fallbacks: how many channels it made.
class ChannelStore {
 public:
  virtual ~ChannelStore() = default;
  virtual Result<int> MigrateLegacyFallbacks(const std::vector<relay::LegacyFallback>& list) = 0;
};
std::pair<bool, std::optional<Error>> migrateGatewayFallbacks(GatewayConfigStore* gw, ChannelStore* channels);

}  // namespace deck::upgrade
