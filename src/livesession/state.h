// The live state of one tracked transcript: what the session has done so
// far, folded from its events in file order, and the snapshot record the
// page and the other areas read. A state has no lock of its own; the
// watcher changes it under its write lock and snapshots it under its read lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "conversation/parse.h"

namespace deck::livesession {

namespace status {
inline constexpr std::string_view kToolCall = "tool_call";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kAwaitingUser = "awaiting_user";
inline constexpr std::string_view kIdle = "idle";
}  // namespace status

inline constexpr auto kRunningWindow = std::chrono::seconds(10);
inline constexpr auto kAwaitingWindow = std::chrono::seconds(300);
inline constexpr size_t kRecentKeep = 10;
inline constexpr size_t kBashKeep = 20;
inline constexpr size_t kFilesMax = 64;
inline constexpr size_t kFilesPruneTo = 32;
inline constexpr size_t kFilesShown = 32;

struct EventSummary {
  Time time;
  std::string Kind;  // user, system, tool, assistant, result
  std::string Label;
  std::string Details;
};

// Never changed once made; a newer call replaces it, so snapshots share it.
struct PendingTool {
  std::string Name;
  std::string Preview;
  Time StartedAt;
};

struct FileTouch {
  std::string Path;
  int Count = 0;
  std::string Kind;  // read, edit, write
};

struct LiveSession {
  std::string SessionID;
  std::string Tool;
  std::string Cwd;
  std::string ProjectName;
  Time StartedAt;
  Time LastActivity;
  std::string Model;
  std::string TranscriptPath;
  std::string Status;
  std::shared_ptr<const PendingTool> Pending;
  std::vector<EventSummary> Recent;
  int MessageCount = 0;
  int ToolCallCount = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreateTokens = 0;
  int64_t CacheReadTokens = 0;
  double EstimatedUSD = 0;
  std::vector<std::string> ModelsSeen;
  std::vector<std::string> BashCommands;
  std::vector<FileTouch> FilesTouched;

  bool IsActive(Time now, std::chrono::nanoseconds window) const;
};

// The page's form; texts with invalid UTF-8 carry U+FFFD instead.
nlohmann::ordered_json ToJSON(const LiveSession& s);
nlohmann::ordered_json ToJSON(const std::vector<LiveSession>& list);

class sessionState {
 public:
  sessionState(std::string id, std::string tool, std::string cwd, std::string path);

  void applyEvents(const std::vector<conversation::Event>& events);
  void applyEvent(const conversation::Event& e);
  LiveSession snapshot(Time now) const;
  std::string_view statusAt(Time now) const;

  Time lastActivity() const { return lastActivity_; }
  const std::string& cwd() const { return cwd_; }
  size_t awaitingCount() const { return idsAwaitingResult_.size(); }

 private:
  void pushRecent(EventSummary s);
  void recordToolSideEffect(const conversation::Event& e);
  void bumpFile(const nlohmann::ordered_json& args, std::string_view key, std::string_view kind);
  void pruneFiles();
  void applyToolUse(const conversation::Event& e);
  // The ids of the tool_result blocks of a user line; empty for other lines.
  static std::vector<std::string> resultIDs(const conversation::Event& e);

  std::string id_;
  std::string tool_;
  std::string cwd_;
  std::string transcriptPath_;
  Time startedAt_;
  Time lastActivity_;
  std::string model_;
  std::vector<std::string> modelsSeen_;
  int messages_ = 0;
  int toolCalls_ = 0;
  int64_t inputTok_ = 0;
  int64_t outputTok_ = 0;
  int64_t cacheCreateTok_ = 0;
  int64_t cacheReadTok_ = 0;
  double cost_ = 0;
  std::vector<EventSummary> recent_;
  std::vector<std::string> bashes_;
  std::map<std::string, FileTouch, std::less<>> files_;
  std::shared_ptr<const PendingTool> pending_;
  std::map<std::string, std::string, std::less<>> idsAwaitingResult_;
  conversation::UsageFolder usage_;
};

sessionState newState(std::string id, std::string tool, std::string cwd, std::string path);

int kindRank(std::string_view kind);
double eventCost(std::string_view model, const conversation::Usage& u);
bool contains(const std::vector<std::string>& list, std::string_view s);
std::string summariseToolArgs(std::string_view tool, std::string_view raw_args);
std::string previewText(std::string_view fallback, std::string_view text, size_t limit);
// Line feeds to spaces, trimmed, cut to `limit` code points plus "…".
std::string truncate(std::string_view text, size_t limit);
std::string projectNameFromCwd(std::string_view cwd);
// The id of the first named tool_use block of a line (its call id), else the
// line's top-level tool_use_id or id, else the event's message uuid.
std::string toolUseID(const conversation::Event& e);

}  // namespace deck::livesession
