// The assistant panel's front-end methods: the thread manager built at
// start-up, tasks started with their preflight report, the per-thread
// actions, stored threads opened again with their transcript history, the
// history merged with the agent's own transcripts, and the change list,
// diff and restore against a thread's checkpoint.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assist/manager.h"
#include "conversation/index.h"
#include "base/error.h"
#include "bind/bind.h"

namespace deck::app {

class App;

inline constexpr std::string_view kAssistUnavailable = "助手未初始化(数据库不可用)";
inline constexpr std::string_view kNoCheckpoint = "这次任务没有检查点(不是 git 仓库或尚未执行),无法还原";
inline constexpr std::string_view kRestoreUnconfirmed = "还原需要先预览并确认";
inline constexpr std::string_view kDiffCutMarker = "…(diff 过长,已截断)";
inline constexpr std::size_t kMaxDiffBytes = 262144;
inline constexpr int kHistoryLimit = 200;
inline constexpr std::size_t kTranscriptEvents = 500;

struct AssistTaskRequest {
  std::string prompt;
  std::string cwd;
  std::string assistantId;
  bool preflight = false;
  double budgetUsd = 0;
  // Not bound: set by the routines, which note the session before the agent starts.
  std::string sessionId = {};

  static constexpr std::string_view kTsName = "AssistTaskRequest";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("prompt", &AssistTaskRequest::prompt), bind::Field("cwd", &AssistTaskRequest::cwd),
                      bind::Field("assistantId", &AssistTaskRequest::assistantId),
                      bind::Field("preflight", &AssistTaskRequest::preflight),
                      bind::Field("budgetUsd", &AssistTaskRequest::budgetUsd)};
  }
};

// A thread as the page sees it.
struct AssistThread {
  assist::Thread thread;
};
void to_json(nlohmann::ordered_json& j, const AssistThread& t);

struct AssistThreadView {
  assist::Thread thread;
  std::vector<assist::Event> events;
};
void to_json(nlohmann::ordered_json& j, const AssistThreadView& v);

struct AssistHistoryItem {
  std::string kind;  // thread or session
  std::string threadId;
  std::string sessionId = {};
  std::string cwd;
  std::string project;
  std::string title;
  std::string firstPrompt;
  std::string lastPrompt;
  Time updatedAt;
  double costUsd = 0;
  int64_t turns = 0;
  std::string status;
  bool runningInTerminal = false;
};
void to_json(nlohmann::ordered_json& j, const AssistHistoryItem& h);

struct AssistRestorePreview {
  std::vector<assist::FileChange> changes;
  std::optional<std::vector<std::string>> notRestorable;
};
void to_json(nlohmann::ordered_json& j, const AssistRestorePreview& p);

struct AssistRestoreResult {
  std::vector<std::string> restored;
};
void to_json(nlohmann::ordered_json& j, const AssistRestoreResult& r);

// Builds the thread store's manager once (nothing without a database).
void initAssist(App& app);
// Closes the manager (shutdown); later calls do nothing.
void closeAssist(App& app);

Result<AssistThread> AssistStart(const AssistTaskRequest& req);
Result<AssistThread> AssistRecheck(const std::string& id);
Result<AssistThread> AssistRun(const std::string& id, double budget);
Result<AssistThread> AssistSend(const std::string& id, const std::string& text);
Result<AssistThread> AssistAllowTool(const std::string& id, const std::string& rule);
Result<void> AssistStop(const std::string& id);
int AssistLiveCount();
Result<AssistThreadView> AssistGetThread(const std::string& id);
Result<std::vector<AssistHistoryItem>> AssistListThreads(const std::string& search);
Result<AssistThread> AssistResume(const std::string& session_id, const std::string& dir, const std::string& prompt);
Result<std::string> AssistPickDirectory();
Result<AssistRestorePreview> AssistPreviewRestore(const std::string& id);
// The restore error, when there is one, comes back with the restored paths.
struct RestoreOutcome {
  AssistRestoreResult result;
  std::optional<Error> err;
};
RestoreOutcome restoreCheckpoint(const std::string& id, const std::vector<std::string>& paths, bool confirmed);
Result<AssistRestoreResult> AssistRestoreCheckpoint(const std::string& id, const std::vector<std::string>& paths,
                                                    bool confirmed);
Result<std::string> AssistFileDiff(const std::string& id, const std::string& path);

// Helpers, exposed for their tests.
Result<void> ensureThreadOpen(const std::string& id);
std::vector<assist::Event> transcriptEvents(const std::string& session_id);
Result<assist::Thread> assistThreadForRestore(const std::string& id);
// The last element of a folder, "." for an empty one.
std::string projectOf(const std::string& cwd);
// The diff cut to kMaxDiffBytes with the marker line.
std::string capDiff(std::string diff);
// The folder a start runs in: the request's, the profile's, the remembered one; cleaned.
Result<std::string> startFolder(const std::string& requested, const std::string& profile_dir,
                                const std::string& last_cwd);
// The history rows: stored threads, then transcript sessions of each tool
// (at most 200 rows walked per tool), sorted newest first, stably.
std::vector<AssistHistoryItem> mergeHistory(const std::vector<assist::Thread>& threads,
                                            const std::vector<std::vector<conversation::ConversationMeta>>& rows,
                                            const assist::SessionSet& terminal);

}  // namespace deck::app
