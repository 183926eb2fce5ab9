// Full-text search over the messages of the tools' transcripts. Two tables
// of deck.db hold one row per indexed file and one FTS5 row (trigram
// tokenizer) per user or assistant message; a sync re-reads only files whose
// size or modification time changed, one write transaction per file, so other
// writers interleave and a search never sees a file half replaced. Queries of
// three or more characters go through the trigram index as one literal
// string; shorter ones fall back to an escaped LIKE scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "conversation/discovery.h"
#include "conversation/parse.h"
#include "db/db.h"

namespace deck::convsearch {

struct Hit {
  std::string Tool;
  std::string SessionID;
  std::string Cwd;
  std::string Path;
  std::string MessageUUID;
  std::string Role;
  Time At;
  // The text around the match, the match between U+0001 and U+0002, "…" at cut ends.
  std::string Snippet;
};
nlohmann::ordered_json HitToJSON(const Hit& h);

struct Status {
  bool Available = false;
  int64_t Files = 0;
  int64_t Messages = 0;
  Time LastSync;
  bool Syncing = false;
  std::string Error;  // left out of the JSON when empty
};
nlohmann::ordered_json StatusToJSON(const Status& s);

struct SyncResult {
  int Scanned = 0;
  int Updated = 0;
  int Removed = 0;
  int Messages = 0;
  std::string String() const;
};
nlohmann::ordered_json SyncResultToJSON(const SyncResult& r);

// A user line that the tools filled with injected context (slash commands,
// command output, reminders, shell input and output, memory input), not the
// user's own words.
bool IsInjected(std::string_view text);
// The same test on text already trimmed.
bool isInjected(std::string_view text);

// The LIKE pattern body for a literal text, with '\' as the escape character.
std::string escapeLike(std::string_view text);
// A window of radius characters either side of the first case-insensitive
// occurrence of query in content, the match marked with U+0001 and U+0002.
std::string manualSnippet(std::string_view content, std::string_view query, int radius);

inline constexpr int kMaxMessageRunes = 20000;
inline constexpr int kDefaultLimit = 50;
// A completed sync counts as fresh for this long.
inline constexpr std::chrono::seconds kFreshFor{90};

class Index {
 public:
  using ParseFn = std::function<conversation::ParseResult(const std::string& path)>;

  bool Available() const { return available_; }
  Result<SyncResult> Sync(const std::vector<conversation::SessionFile>& files);
  Result<std::vector<Hit>> Search(const Context& ctx, std::string_view query, int limit);
  Status GetStatus();
  bool Stale();

  // Settable by tests and benchmarks before first use.
  ParseFn Parse = [](const std::string& path) { return conversation::ParseFile(path); };
  int MaxMessageRunes = kMaxMessageRunes;
  std::function<Time()> now = [] { return Now(); };

  const std::string& initError() const { return initErr_; }

 private:
  friend std::unique_ptr<Index> New(std::shared_ptr<db::DB> database);
  explicit Index(std::shared_ptr<db::DB> database) : db_(std::move(database)) {}
  // Rows written; `known` says the path has a file row, so old rows may exist.
  Result<int> indexFile(const conversation::SessionFile& file, bool known);
  Error fail(Error err);

  std::shared_ptr<db::DB> db_;
  bool available_ = false;
  std::string initErr_;
  std::mutex syncMu_;
  std::atomic<bool> syncing_{false};
  std::mutex mu_;
  Time lastSync_;
  std::string lastErr_;
};

// Never fails; whether the index works is read from Available or GetStatus.
std::unique_ptr<Index> New(std::shared_ptr<db::DB> database);

}  // namespace deck::convsearch
