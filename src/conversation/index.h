// The conversation index: one summary row per discovered transcript, kept in
// memory behind a read-write lock and saved as conversation-index.json in the
// data folder. A rebuild re-reads only transcripts whose size, modification
// time or row format changed, so it is cheap enough to run at every start.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "conversation/discovery.h"
#include "conversation/parse.h"

namespace deck::conversation {

// Rows built by this version of the summary rules; older rows are rebuilt.
inline constexpr int kSchemaV = 3;
inline constexpr std::string_view kIndexFileName = "conversation-index.json";

struct ConversationMeta {
  std::string Tool;
  std::string SessionID;
  std::string Cwd;
  std::string Path;
  std::string Model;
  Time StartedAt;
  Time EndedAt;
  int MessageCount = 0;
  int UserMessages = 0;
  int AssistantMessages = 0;
  int64_t TotalTokens = 0;
  std::vector<std::string> ToolList;
  bool HasErrors = false;
  bool HasDLPHits = false;  // set only on rows handed to the page
  int Interrupts = 0;
  int ToolRejects = 0;
  int ToolErrors = 0;
  std::string ParentSessionID;
  std::string ForkPointUUID;
  std::string FirstPrompt;
  std::string LastPrompt;
  int64_t FileModTime = 0;
  int64_t FileSize = 0;
  int SchemaV = 0;
};
nlohmann::ordered_json MetaToJSON(const ConversationMeta& m);
Result<ConversationMeta> MetaFromJSON(const nlohmann::ordered_json& j);

// Empty fields do not filter.
struct ConversationFilter {
  std::string Tool{};
  std::string CwdSubstring{};
  std::string Model{};
  std::string StartAfter{};  // RFC 3339
  std::string EndBefore{};   // RFC 3339
  bool OnlyDLPHits = false;
  std::string Search{};
};
ConversationFilter FilterFromJSON(const nlohmann::ordered_json& j);

struct ReindexResult {
  int Scanned = 0;
  int Added = 0;
  int Updated = 0;
  int Removed = 0;
  int Errors = 0;
};
nlohmann::ordered_json ReindexResultToJSON(const ReindexResult& r);

// "<tool>::<session id>".
std::string RowKey(std::string_view tool, std::string_view session_id);

class Index {
 public:
  Result<void> load();
  // Encodes the rows under the read lock and writes the file (0600, atomically).
  Result<void> save();

  ReindexResult Rebuild();
  ReindexResult rebuildFrom(const std::vector<SessionFile>& files);
  Result<std::vector<ConversationMeta>> List(const ConversationFilter& filter) const;
  std::optional<ConversationMeta> Get(std::string_view tool, std::string_view session_id) const;

  size_t RowCount() const;
  // True while a rebuild holds or waits for the rebuild lock.
  bool Rebuilding() const { return rebuilding_.load() > 0; }
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Index>> NewIndex(std::string_view folder);
  explicit Index(std::string path) : path_(std::move(path)) {}

  mutable std::shared_mutex mu_;
  std::mutex rebuildMu_;
  std::atomic<int> rebuilding_{0};
  std::string path_;
  std::vector<ConversationMeta> rows_;
  std::map<std::string, size_t, std::less<>> byKey_;
  // Size and modification time of the file as this index last read or wrote
  // it: a rebuild that changed nothing skips rewriting a file still like that.
  void noteFile(bool ours);
  bool fileIsOurs() const;
  mutable std::mutex fileMu_;
  std::optional<std::pair<int64_t, int64_t>> written_;
};

// Creates the folder, then loads <folder>/conversation-index.json; a missing
// or damaged file gives an empty index.
Result<std::unique_ptr<Index>> NewIndex(std::string_view folder);

// The row of one transcript (rows carry kSchemaV).
Result<ConversationMeta> summarize(const SessionFile& file);
// The user's own words of a user event, at most 200 characters and "…".
std::optional<std::string> userPrompt(const Event& e);
// ASCII-only case folding; an empty part is always contained.
bool containsFold(std::string_view text, std::string_view part);

}  // namespace deck::conversation
