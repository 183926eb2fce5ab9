// Sending skills, agents and commands to the recycle bin, one outcome per
// path, after refusing items too large to hand over safely. Here the bin is
// the freedesktop Trash; the PowerShell recycler of Windows is kept beside it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace deck::skillsmgr {

struct RecycleOutcome {
  std::string Path;
  std::string Status;  // "ok", "missing", "error"
  std::string Err;     // left out when empty
};

// One queued path as the recycler receives it.
struct recycleItem {
  std::string Path;  // "p"
  bool IsDir = false;  // "d": a real folder, not a link to one
};

// Refuses items above 2 GiB or 4,000 files, then hands the rest to the
// recycler with a 60 s deadline. Outcomes gathered before a failure of the
// recycler come back beside its error.
struct RecycleAnswer {
  std::vector<RecycleOutcome> outcomes;
  std::optional<deck::Error> err;
};
RecycleAnswer Recycle(const Context& ctx, const std::vector<std::string>& paths);

// The recycler: every queued item's outcome, and an error when it failed as
// a whole. Replaceable; the default moves items into the user's Trash.
using Recycler = std::function<RecycleAnswer(const std::vector<recycleItem>&, const Context&)>;
Recycler& platformRecycle();
RecycleAnswer trashRecycle(const std::vector<recycleItem>& items, const Context& ctx);

// Limits, held here rather than in settings; tests lower them.
int64_t& recycleMaxBytes();
std::chrono::milliseconds& recycleTimeout();

// The Windows recycler: PowerShell with the Visual Basic file-system helpers,
// given the queue in a JSON file and writing one outcome line per item.
struct recycleCmd {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to the program's own
};
inline constexpr std::string_view kRecycleInEnv = "DECK_SKILLSMGR_IN";
inline constexpr std::string_view kRecycleOutEnv = "DECK_SKILLSMGR_OUT";
const std::string& recycleScript();
// powershell.exe under %SystemRoot%\System32\WindowsPowerShell\v1.0 when
// that file exists, else the name alone for the search path.
std::string powershellPath(const EnvLookup& lookup, const std::function<bool(const std::string&)>& exists);
recycleCmd buildRecycleCmd(const std::string& program, const std::string& in_path, const std::string& out_path);

// What one PowerShell run left behind.
struct recycleRun {
  std::optional<std::string> output_file;  // nullopt when it could not be read
  std::optional<deck::Error> read_err;
  std::optional<deck::Error> run_err;      // the run failed (exit status, start)
  std::string printed;                     // standard output and error together
  bool deadline_passed = false;
};
RecycleAnswer collectRecycleOutcomes(const recycleRun& run);
Result<std::vector<RecycleOutcome>> parseRecycleOutcomes(std::string_view text);

// The whole Windows form with its process start injected: writes the input
// file, runs the command, collects the outcomes, removes both files.
using RecycleRunner = std::function<recycleRun(const recycleCmd&, const std::string& out_path, const Context&)>;
RecycleAnswer powershellRecycle(const std::vector<recycleItem>& items, const Context& ctx, const std::string& tmp_dir,
                                const RecycleRunner& run);
// Runs the command hidden, output captured together, ended at ctx's deadline.
recycleRun processRecycleRunner(const recycleCmd& cmd, const std::string& out_path, const Context& ctx);

void to_json(nlohmann::ordered_json& j, const RecycleOutcome& v);
void from_json(const nlohmann::ordered_json& j, RecycleOutcome& v);
void to_json(nlohmann::ordered_json& j, const recycleItem& v);

}  // namespace deck::skillsmgr
