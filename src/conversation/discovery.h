// Finding the coding tools' transcript files. Only folder entries and file
// information are read (and, for subagents, their small meta files); the
// index, search, live sessions and hand-off all start from these answers.
// Extra roots (such as the tools' folders inside WSL distributions) are
// walked in parallel under a time limit, so a slow file system cannot stall
// a scan; on Linux nothing fills them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/time.h"

namespace deck::conversation {

namespace Tool {
inline constexpr std::string_view kQuarn = "quarn";
inline constexpr std::string_view kClaude = "claude";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kGemini = "gemini";
}  // namespace Tool

struct SessionFile {
  std::string Tool{};
  // The file name without ".jsonl"; for a subagent, "<parent>/<agent id>".
  std::string SessionID{};
  // Decoded from the project folder name (Quarn and Claude Code only).
  std::string Cwd{};
  std::string Path{};
  int64_t Size = 0;
  int64_t ModTime = 0;  // Unix nanoseconds
  std::string ParentSessionID{};
  std::string AgentID{};
  std::string AgentType{};
};

// One instruction file of a project, as shown on the page.
struct ContextFile {
  std::string Path;
  std::string Name;
  std::string Content;  // at most kContextFileCap bytes
  int64_t Size = 0;
  bool Truncated = false;
};
inline constexpr int64_t kContextFileCap = 262144;
nlohmann::ordered_json ContextFileToJSON(const ContextFile& f);

// Folder functions: the "In" forms take the home folder and a lookup; the
// plain forms use the user's home folder and the process environment.
std::string QuarnProjectsDirIn(std::string_view home, const EnvLookup& getenv);
std::string ClaudeProjectsDirIn(std::string_view home, const EnvLookup& getenv);
std::string codexSessionsDirIn(std::string_view home, const EnvLookup& getenv);
std::string quarnProjectsDir();
std::string claudeProjectsDir();
std::string codexSessionsDir();
// The project-transcript roots of the Claude-style tools for a home folder
// and an environment list of NAME=value entries.
std::vector<std::string> TranscriptRoots(std::string_view home, const std::vector<std::string>& env);

// Every source in order: Quarn, Claude Code, Codex, Gemini, extra roots.
std::vector<SessionFile> DiscoverAll();
// The same for an explicit home folder and lookup (benchmarks and tests).
std::vector<SessionFile> DiscoverAllIn(std::string_view home, const EnvLookup& getenv);
// Subagent transcripts of a top-level Quarn or Claude Code session.
std::vector<SessionFile> SubagentsOf(const SessionFile& parent);

using ExtraRootFilter = std::function<bool(std::string_view tool, std::string_view root)>;
using ExtraRootWalker = std::function<std::vector<SessionFile>(const Context&, std::string_view tool,
                                                               std::string_view root)>;
// Replaces the extra-root table (tool id to folders).
void SetExtraRoots(const std::map<std::string, std::vector<std::string>>& roots);
// A missing predicate lets every root through.
void SetExtraRootFilter(ExtraRootFilter filter);

// Read at the start of every pass; tests shorten the limits.
struct PassSettings {
  std::function<Time()> clock = [] { return Now(); };
  ExtraRootWalker walker;  // empty: defaultWalkExtraRoot
  std::chrono::milliseconds rootLimit{5000};
  std::chrono::milliseconds skipPeriod{120000};
};
void SetPassSettings(PassSettings settings);
PassSettings GetPassSettings();
std::vector<SessionFile> discoverExtra();

// Internal steps, exposed for tests.
using CwdDecoder = std::string (*)(std::string_view name);
std::vector<SessionFile> discoverProjectsAt(const Context& ctx, std::string_view root, std::string_view tool,
                                            CwdDecoder decode);
std::vector<SessionFile> walkJsonlTree(const Context& ctx, std::string_view tool, std::string_view root,
                                       int max_depth);
std::vector<SessionFile> defaultWalkExtraRoot(const Context& ctx, std::string_view tool, std::string_view root);
std::string readAgentType(const std::string& path);
std::string decodeClaudeCwd(std::string_view name);
std::string decodeClaudeCwdGOOS(std::string_view goos, std::string_view name);
std::string decodePosixProjectCwd(std::string_view name);
// The decoder of the local Quarn and Claude Code roots on this platform.
std::string decodeLocalProjectCwd(std::string_view name);

// The instruction files present in a project folder, in the fixed order.
std::vector<ContextFile> FindContextFiles(std::string_view folder);

}  // namespace deck::conversation
