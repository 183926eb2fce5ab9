// Editing the claw-family agents' own settings files (PicoClaw, NullClaw,
// ZeroClaw, OpenClaw).
//
// A change is a plan of whole-file writes applied in order. Before the first
// write of a file its original is kept once as "<file>.deck-bak" (or a file
// the program creates is marked with "<file>.deck-new"), so the user can
// always get back to what they had; a failed write or a tool that rejects the
// new settings rolls the plan back. Restoring keeps the replaced content as
// "<file>.deck-undone". Nothing is cached between calls and no lock is taken:
// the files are the only state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rawjson.h"

namespace deck::clawcfg {

inline constexpr std::string_view kBakSuffix = ".deck-bak";
inline constexpr std::string_view kNewSuffix = ".deck-new";
inline constexpr std::string_view kRestoredSuffix = ".deck-bak.restored";
inline constexpr std::string_view kUndoneSuffix = ".deck-undone";
inline constexpr std::string_view kNewMarkerText =
    "created by Deck; delete this file together with the config to undo";

// One whole-file write.
struct clawFileWrite {
  std::string Path;
  uint32_t Mode = 0600;  // for a file that does not exist yet
  std::string Before;    // content when the plan was made; empty when missing
  bool Existed = false;
  std::string After;  // the complete new content

  bool changes() const { return !Existed || Before != After; }
};

struct clawPlan {
  std::string Tool;
  std::vector<clawFileWrite> Writes;  // applied in this order
};

// The tool's own check refused the written configuration.
struct toolRejection {
  std::string Tool;
  std::string Output;  // the check's combined output
  std::string Err;     // the run error's message
  // The trimmed output (its last 400 bytes when longer), else Err.
  std::string reason() const;
  std::string Error() const;
};

// The configuration is written but the tool's check failed before and after
// the write: the tool itself still needs to be set up.
struct ClawNeedsInitError {
  std::string Tool;
  std::string InitCommand;  // may be empty
  std::string Reason;
  std::string Error() const;
};

struct clawToolInfo {
  std::string Label;
  std::string InitCommand;
};
// The labelled tools; the others are named by their id.
const clawToolInfo* clawTool(std::string_view tool);
std::string clawLabel(std::string_view tool);

// File content and whether the file exists; a missing file is no error.
struct existing {
  std::string bytes;
  bool existed = false;
};
Result<existing> readExisting(const std::string& path);

// One JSON object with number literals kept as written; blank (or a lone
// byte-order mark) reads as {}. The path only appears in messages.
Result<json::Value> parseJSONObject(std::string_view path, std::string_view bytes);
// Two-space indent, keys sorted at every level, <>& unescaped, final newline.
std::string marshalJSONObject(const json::Value& tree);
// The file's new text: a file with content keeps every byte the change does
// not touch (its key order, indentation, untouched members); a blank one is
// written as marshalJSONObject does.
std::string patchJSONObject(std::string_view before, const json::Value& tree);
// The object under key, created when missing or null; a value of another type
// is refused. label is the parent's dotted path ("" or "配置"/"密钥文件" for a top).
// The pointer holds until the parent itself gains or loses a member.
Result<json::Value*> childMap(json::Value& parent, std::string_view key, std::string_view label);

Result<void> ensureOriginalBackup(const clawFileWrite& w);
// Puts back every write made; the paths that could not be put back.
std::vector<std::string> restoreWrites(const std::vector<clawFileWrite>& made);

// The tool's own validation; an error means it refused.
using clawCheck = std::function<std::optional<Error>()>;
Result<void> applyClawPlan(const clawPlan& plan, const clawCheck& check = {});

struct restoreOutcome {
  bool restored = false;
  std::string undoPath;  // empty when no undo copy was written; kept beside a failed write-back
  std::optional<Error> err;
};
restoreOutcome RestoreClawBackupKeepingUndo(const std::string& path);

Result<std::string> clawHome();
Result<std::string> requireEndpoint(std::string_view endpoint);
Result<std::vector<std::string>> ClawConfigPaths(std::string_view tool);
bool ClawHasRestorePoint(std::string_view tool);

// Runs a tool's command with a 25-second limit inside the caller's; trimmed combined output, and
// the failure (start error, non-zero exit, kill at the limit) if any.
struct commandOutcome {
  std::string output;
  std::optional<Error> err;
};
inline constexpr std::chrono::seconds kToolCommandLimit{25};
// env: the child's whole environment (nullopt inherits ours).
commandOutcome runToolCommand(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit = kToolCommandLimit,
                              std::optional<std::vector<std::string>> env = std::nullopt);

std::string clawInitNextStep(std::string_view tool);
Error needsInitError(std::string_view tool, const Error& err);
std::string clawRebuildHint(std::string_view tool);

// Front-end records.
struct ClawRestoreFile {
  std::string path;
  bool restored = false;
  std::string undonePath;
  std::string error;
};
struct ClawRestoreResult {
  std::string tool;
  bool success = false;
  std::string message;
  std::vector<ClawRestoreFile> files;
};
Result<ClawRestoreResult> RestoreClawConfig(std::string_view tool);
std::string GetClawInitCommand(std::string_view tool);

}  // namespace deck::clawcfg

namespace deck::clawcfg {

inline constexpr std::string_view kDefaultClawModel = "claude-sonnet-4-20250514";
// Keys the app registry hands out; an entry carrying one was written here.
inline constexpr std::string_view kDeckKeyPrefix = "sk-deck-";

// Connect mode takes an endpoint (in the tool's own form) and a key; model
// mode only a model, and needs an earlier connect.
struct planArgs {
  bool connect = false;
  std::string endpoint;
  std::string key;
  std::string model;
};

struct primarySplit {
  std::string provider;
  std::string model;
  bool found = false;
};
primarySplit splitNullClawPrimary(std::string_view primary, const json::Value& providers);
Result<clawPlan> planNullClaw(const std::string& home, const planArgs& args);

// PicoClaw's main file and its key file (the key lives only in the latter).
std::pair<std::string, std::string> picoClawPaths(const std::string& home);
// The key file's write, when a key is known, comes before the main file's.
Result<clawPlan> planPicoClaw(const std::string& home, const planArgs& args);
Result<clawPlan> planZeroClaw(const std::string& home, const planArgs& args);

}  // namespace deck::clawcfg

namespace deck::clawcfg {

// OpenClaw's settings file: OPENCLAW_CONFIG_PATH (trimmed) when set, else
// ~/.openclaw/openclaw.json.
std::string openClawConfigPath(const std::string& home);
inline constexpr std::string_view kOpenClawProviderID = "kavra-deck";

// The file is not strict JSON (comments, say): the change goes through
// OpenClaw's own set command instead of a rewrite.
struct notStrictJSONError {
  std::string path;
  std::string err;
  std::string Error() const { return err; }
};

// A top-level "provider" object earlier versions of this program wrote.
bool isLegacyDeckProvider(const json::Value& provider, std::string_view endpoint);
Result<clawPlan> planOpenClaw(const std::string& home, const planArgs& args);
// One line of [{"path","value"}...] for `openclaw config set --batch-file`.
std::string openClawBatchFileJSON(std::string_view endpoint, std::string_view key, std::string_view model);

}  // namespace deck::clawcfg

namespace deck::clawcfg {

// What our own connect left in a claw tool's files (empty when nothing or
// the file does not read): the key the tool uses and the gateway address.
std::string picoClawStoredKey(const std::string& home);  // model_list.code-deck.api_keys[0] of the key file
std::string picoClawConnectedEndpoint(const std::string& home);
struct zeroClawConnection {
  std::string endpoint;  // providers.models.anthropic.code_deck.uri
  std::string key;       // ... .api_key
};
zeroClawConnection zeroClawStored(const std::string& home);

}  // namespace deck::clawcfg
