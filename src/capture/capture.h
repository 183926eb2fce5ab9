// Screenshots for the assistant: the whole desktop grabbed into one PNG file
// of a capture folder (the newest kept), a copy staged into a working
// folder's `.kavra/captures` for a coding agent to read, listing, pruning and
// opening the folder in the file manager. The grab itself is the platform's:
// the X11 root window on Linux, a PowerShell script on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/process/process.h"

namespace deck::capture {

inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kCaptureFailed = "capture-failed";
inline constexpr auto kGrabTimeout = std::chrono::seconds(10);
// Names tried for one time stamp before giving up on a folder.
inline constexpr int kMaxNameProbes = 1000;

// A capture failure with its kind; find it with As<capture::CaptureError>().
struct CaptureError {
  std::string Kind;
  std::string Msg;
  std::optional<deck::Error> Err;
  std::string Error() const;
};
deck::Error NewError(std::string_view kind, std::string msg, std::optional<deck::Error> cause = std::nullopt);
// The kind of a capture failure, also of a plain error whose text starts
// with a kind and a colon; empty for anything else.
std::string ErrorKind(const deck::Error& err);

struct Shot {
  std::string Path;
  Time TakenAt;
  int64_t Bytes = 0;
};

using GrabFunc = std::function<Result<void>(const Context& ctx, const std::string& out_path)>;
using OpenerFunc = std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;

// Replaceable in tests. grabScreen is this platform's grab (empty where none
// exists); clockNow the local time; runOpener starts a program and does not
// wait for it.
extern GrabFunc grabScreen;
extern std::function<Time()> clockNow;
extern OpenerFunc runOpener;

Result<std::string> Screenshot(const Context& ctx, const std::string& dir);
Result<std::vector<Shot>> List(const std::string& dir, int limit);

struct PruneResult {
  int deleted = 0;
  std::optional<deck::Error> err;  // the first failure that is not "does not exist"
};
// Keeps the `keep` newest PNG files of a folder.
Result<PruneResult> Prune(const std::string& dir, int keep);
Result<void> OpenFolder(const std::string& dir);
// Copies a PNG into <cwd>/.kavra/captures and gives the copy's path.
Result<std::string> StageInto(const std::string& png_path, const std::string& cwd);

// Internals, open for tests.
Result<std::string> nextPath(const std::string& dir, const Time& t);
Result<std::vector<Shot>> pngs(const std::string& dir);
std::pair<std::string, std::vector<std::string>> openerFor(std::string_view platform, const std::string& dir);
std::string runningPlatform();
// The grab of the named platform ("windows", "linux"); empty for others.
GrabFunc grabFor(std::string_view platform);
std::string powershellPath();
platform::process::Command buildGrabCmd(const Context& ctx, const std::string& out_path);
// The Windows grab through PowerShell.
Result<void> platformGrab(const Context& ctx, const std::string& out_path);
// The script PowerShell runs; it reads the output path from DECK_CAPTURE_OUT.
std::string_view grabScript();

}  // namespace deck::capture
