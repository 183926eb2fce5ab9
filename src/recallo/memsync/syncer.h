// The transcript sync: the coding tools' own transcripts read from where the
// last run stopped, their dialogue filtered (the program's own sessions,
// deleted conversations, excluded projects, oversized messages) and uploaded
// to the memory server by conversation in bounded batches. Progress is kept
// per file in the sync state of the server's user, saved once per run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "conversation/discovery.h"
#include "recallo/client.h"
#include "recallo/memsync/discovery.h"
#include "recallo/memsync/projects.h"
#include "recallo/memsync/readers.h"
#include "recallo/memsync/registry.h"
#include "recallo/memsync/state.h"

namespace deck::recallo::memsync {

using conversation::SessionFile;

// The memory server as the sync uses it; the REST client serves through ClientAPI.
class API {
 public:
  virtual ~API() = default;
  virtual Result<AppendResponse> AppendMessages(const Context& ctx, std::string_view conversation_id,
                                                const AppendRequest& req) = 0;
  virtual Result<DeleteConversationResult> DeleteConversation(const Context& ctx, std::string_view id) = 0;
  virtual std::string UserID() const = 0;
};
std::shared_ptr<API> ClientAPI(std::shared_ptr<const Client> client);

struct Exclusions {
  std::vector<std::string> ExcludedProjects;  // prefixes as the user wrote them
  bool IncludeAssistThreads = false;
};

inline constexpr int kDefaultBatchMessages = 500;
inline constexpr int kDefaultBatchBytes = 4194304;
inline constexpr int64_t kDefaultReadChunk = 8388608;
inline constexpr int64_t kMaxReadChunk = 67108864;
inline constexpr size_t kMaxMessageBytes = 262144;
inline constexpr size_t kReportErrorLimit = 20;

struct Options {
  std::string DataDir;
  std::function<Result<std::shared_ptr<memsync::API>>()> API;
  // Claude Code transcripts; unset: DefaultFiles.
  std::function<std::vector<SessionFile>()> Files;
  // Gemini and Codex transcripts; unset: DefaultExtraFiles.
  std::function<std::vector<SessionFile>(const memsync::Sources&)> ExtraFiles;
  std::function<memsync::Sources()> Sources;  // unset: neither
  std::shared_ptr<ProjectResolver> Projects;
  std::function<Result<memsync::Exclusions>()> Exclusions;
  std::shared_ptr<SessionSet> Self;
  std::shared_ptr<SessionSet> Assist;
  std::function<Result<std::map<std::string, bool>>()> AssistSessions;
  std::shared_ptr<SessionRegistry> Denied;
  std::function<std::vector<std::string>()> OwnCwds;
  std::function<void(const std::string&)> OnDeleted;
  int BatchMessages = 0;
  int BatchBytes = 0;
  int64_t ReadChunk = 0;
  std::function<Time()> Now;
  std::function<Result<void>(const std::string&)> Remove;
  std::function<Result<void>(const std::string&)> RemoveAll;
};

struct SyncReport {
  Time StartedAt;
  int64_t DurationMs = 0;
  int Files = 0;
  int FilesWithNew = 0;
  int64_t Uploaded = 0;
  int64_t Duplicates = 0;
  int Excluded = 0;
  int Oversized = 0;
  int Rejected = 0;
  int DeletedFiles = 0;
  std::string Stopped;  // "", "canceled" or "sync_disabled"
  // A run's own report has a list (maybe empty); LastReport's empty list is none.
  std::optional<std::vector<std::string>> Errors;

  // Adds a line while fewer than 20 are held.
  void addError(std::string line);
};
nlohmann::ordered_json ToJSON(const SyncReport& r);

// Main Claude Code sessions only: sub-agents and other tools dropped.
std::vector<SessionFile> filterFiles(std::vector<SessionFile> files);
// The Claude Code main transcripts among everything discovered.
std::vector<SessionFile> DefaultFiles();

// A deletion's outcome: the server's answer once it deleted the conversation,
// and what went wrong (with the server's part, or only locally afterwards).
struct DeleteOutcome {
  std::optional<DeleteConversationResult> Result;
  std::optional<Error> Err;
};

class Syncer {
 public:
  // One run over every candidate file; an error means no run happened.
  Result<SyncReport> SyncOnce(const Context& ctx);
  // The server first; then the id and its safe form denied, the files of the
  // conversation marked deleted (and with remove_files removed, a Claude Code
  // transcript's side folder too); OnDeleted always once the server agreed.
  DeleteOutcome DeleteConversation(const Context& ctx, std::string_view id, bool remove_files);
  Result<void> ResetForResync(std::string_view user_id);
  std::optional<SyncReport> LastReport() const;
  // The newest modification among the candidate files; zero without any.
  Time LatestChange() const;
  std::vector<std::string> Projects() const;

  // The state of the current user, for tests.
  SyncState stateForTest();

 private:
  friend Result<std::unique_ptr<Syncer>> NewSyncer(Options o);
  struct syncRun;

  explicit Syncer(Options o) : opts_(std::move(o)) {}
  memsync::Sources sources() const;
  std::vector<SessionFile> activeFiles(const memsync::Sources& s) const;
  std::vector<SessionFile> allFiles() const;
  Result<void> useUser(std::string_view user_id);
  Result<void> loadPolicy(syncRun& run);
  void publish(const std::optional<SyncReport>& report);
  bool syncFile(syncRun& run, const SessionFile& file);
  bool processChunk(syncRun& run, const SessionFile& file, FileState& entry, std::vector<Record> records);
  int uploadGroup(syncRun& run, const SessionFile& file, FileState& entry, const std::string& session,
                  const std::vector<Record>& recs);
  int upload(syncRun& run, const std::string& session, const std::string& source,
             const std::optional<std::string>& project, const std::vector<Record>& batch);
  bool selfSession(const syncRun& run, const std::string& id) const;
  bool ownCwd(const syncRun& run, const std::string& cwd) const;

  Options opts_;
  std::mutex mu_;  // the run lock
  SyncState state_;
  std::string stateUser_ = "local";
  mutable std::mutex snapMu_;
  std::vector<std::string> projectsSnap_;
  std::optional<SyncReport> lastReport_;
};

Result<std::unique_ptr<Syncer>> NewSyncer(Options o);

// Records cut into upload batches: at most max_messages each, and a batch
// whose cost (text + 200 bytes a record) would pass max_bytes is closed
// first; a record larger than the budget travels alone.
std::vector<std::vector<Record>> batches(const std::vector<Record>& recs, int max_messages, int max_bytes);

// "codex", "gemini", else "claude_code".
std::string sourceOf(std::string_view tool);

}  // namespace deck::recallo::memsync
