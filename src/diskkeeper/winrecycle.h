// The Windows recycle step: a carried PowerShell script run once per batch
// with its input and output files named in its environment. Built and
// checked as text here; the Linux step moves to the Trash in process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diskkeeper/apply.h"

namespace deck::diskkeeper {

// The script that moves each item of DECK_DISKKEEPER_IN to the recycle bin
// and appends one result line per item to DECK_DISKKEEPER_OUT.
extern const std::string_view kRecycleScript;

// The text from the first "{" to the first "}" after it, both included, or "".
std::string volumeGUID(std::string_view name);

// powershell.exe below SystemRoot when that file exists, else the one on the search path.
std::string powershellPath(const std::function<std::optional<std::string>(std::string_view)>& getenv,
                           const std::function<bool(const std::string&)>& exists);

struct recycleCmd {
  std::string Program;
  std::vector<std::string> Args;
  std::vector<std::string> Env;          // added to the program's own
  uint32_t CreationFlags = 0x08000000;  // CREATE_NO_WINDOW
  bool HideWindow = true;
};
recycleCmd buildRecycleCmd(const std::string& program, const std::string& in, const std::string& out);

// The input file's items as the script reads them (single-letter keys).
std::string recycleInput(const std::vector<recycleItem>& items);
// The output path of an input path: ".json" becomes "-out.json".
std::string recycleOutputPath(const std::string& in);

// What a finished script run comes to: the outcomes read so far and the error.
struct scriptRun {
  std::optional<std::string> output;  // the output file's text, when readable
  std::optional<deck::Error> readErr;
  bool deadline = false;              // the batch reached its time limit
  std::optional<deck::Error> procErr; // the process failed (none: it succeeded)
  std::string captured;               // its standard output and error together
};
std::pair<std::vector<recycleOutcome>, std::optional<deck::Error>> collectOutcomes(const scriptRun& run);

// Runs the command under ctx (killed when it ends); the captured output and
// the process's error, none when it succeeded.
using ScriptRunner = std::function<std::pair<std::string, std::optional<deck::Error>>(const Context&, const recycleCmd&)>;

// One Windows batch: the items written to a fresh "deck-diskkeeper-in-*.json"
// in tmpDir, the script run, its results read, both files removed.
std::pair<std::vector<recycleOutcome>, std::optional<deck::Error>> windowsRecycle(const Context& ctx,
                                                                                  const std::vector<recycleItem>& items,
                                                                                  const std::string& tmpDir,
                                                                                  const std::string& program,
                                                                                  const ScriptRunner& run);

}  // namespace deck::diskkeeper
