#include "convsearch/index.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "db/interrupt.h"

namespace deck::convsearch {

namespace {

constexpr std::string_view kUnavailable = "全文搜索不可用:数据库不支持 FTS5";

constexpr std::string_view kCreateFiles =
    "CREATE TABLE IF NOT EXISTS conv_search_files (\n"
    "\t\tpath       TEXT PRIMARY KEY,\n"
    "\t\ttool       TEXT NOT NULL,\n"
    "\t\tsession_id TEXT NOT NULL,\n"
    "\t\tmod_time   INTEGER NOT NULL,\n"
    "\t\tsize       INTEGER NOT NULL,\n"
    "\t\tmessages   INTEGER NOT NULL DEFAULT 0\n"
    "\t)";
constexpr std::string_view kCreateSearch =
    "CREATE VIRTUAL TABLE IF NOT EXISTS conv_search USING fts5(\n"
    "\t\tcontent, tool UNINDEXED, session_id UNINDEXED, cwd UNINDEXED, path UNINDEXED,\n"
    "\t\tmsg_uuid UNINDEXED, role UNINDEXED, ts UNINDEXED, tokenize='trigram')";

constexpr std::string_view kDeleteRows = "DELETE FROM conv_search WHERE path = ?";
constexpr std::string_view kDeleteFile = "DELETE FROM conv_search_files WHERE path = ?";
constexpr std::string_view kInsertRow =
    "INSERT INTO conv_search(content, tool, session_id, cwd, path, msg_uuid, role, ts) VALUES (?,?,?,?,?,?,?,?)";
constexpr std::string_view kUpsertFile =
    "INSERT INTO conv_search_files(path, tool, session_id, mod_time, size, messages) VALUES (?,?,?,?,?,?)\n"
    "\t\t\tON CONFLICT(path) DO UPDATE SET tool=excluded.tool, session_id=excluded.session_id, "
    "mod_time=excluded.mod_time, size=excluded.size, messages=excluded.messages";
constexpr std::string_view kLikeQuery =
    "SELECT tool, session_id, cwd, path, msg_uuid, role, ts, content\n"
    "\t\t\tFROM conv_search WHERE content LIKE ? ESCAPE '\\' ORDER BY ts DESC LIMIT ?";
constexpr std::string_view kMatchQuery =
    "SELECT tool, session_id, cwd, path, msg_uuid, role, ts, snippet(conv_search, 0, char(1), char(2), '…', 14)\n"
    "\t\t\tFROM conv_search WHERE conv_search MATCH ? ORDER BY bm25(conv_search), ts DESC LIMIT ?";

constexpr std::string_view kInjectedPrefixes[] = {
    "<command-name>", "<local-command",       "<system-reminder>",          "<bash-input>",
    "<bash-stdout",   "<user-memory-input>", "Caveat: The messages below",
};

struct FileState {
  int64_t modTime = 0;
  int64_t size = 0;
};

struct Row {
  std::string uuid;
  std::string role;
  std::string content;
  Time ts;
};

std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    out.push_back(r.rune);
    i += r.size;
  }
  return out;
}

std::string Utf8(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

// The first max_runes characters of s (whole when shorter).
std::string_view CutRunes(std::string_view s, int max_runes) {
  size_t i = 0;
  for (int n = 0; i < s.size() && n < max_runes; ++n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

// The whole query as one FTS5 string, so operators and quotes stay literal text.
std::string QuoteFTS(std::string_view q) { return "\"" + ReplaceAll(q, "\"", "\"\"") + "\""; }

std::string TsText(const Time& t) { return FormatRFC3339Nano(t.UTC()); }

}  // namespace

nlohmann::ordered_json HitToJSON(const Hit& h) {
  return nlohmann::ordered_json{{"tool", h.Tool},
                                {"sessionId", h.SessionID},
                                {"cwd", h.Cwd},
                                {"path", h.Path},
                                {"messageUuid", h.MessageUUID},
                                {"role", h.Role},
                                {"at", FormatRFC3339Nano(h.At)},
                                {"snippet", h.Snippet}};
}

nlohmann::ordered_json StatusToJSON(const Status& s) {
  nlohmann::ordered_json j{{"available", s.Available}, {"files", s.Files},
                           {"messages", s.Messages},   {"lastSync", FormatRFC3339Nano(s.LastSync)},
                           {"syncing", s.Syncing}};
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

std::string SyncResult::String() const {
  return Sprintf("scanned=%d updated=%d removed=%d messages=%d", Scanned, Updated, Removed, Messages);
}

nlohmann::ordered_json SyncResultToJSON(const SyncResult& r) {
  return nlohmann::ordered_json{
      {"scanned", r.Scanned}, {"updated", r.Updated}, {"removed", r.Removed}, {"messages", r.Messages}};
}

bool isInjected(std::string_view text) {
  return std::ranges::any_of(kInjectedPrefixes, [&](std::string_view p) { return HasPrefix(text, p); });
}

bool IsInjected(std::string_view text) { return isInjected(TrimSpace(text)); }

std::string escapeLike(std::string_view text) {
  // Backslashes first, so the escapes added after are not doubled.
  std::string s = ReplaceAll(text, "\\", "\\\\");
  s = ReplaceAll(s, "%", "\\%");
  return ReplaceAll(s, "_", "\\_");
}

std::string manualSnippet(std::string_view content, std::string_view query, int radius) {
  const std::u32string c = Runes(content);
  const std::u32string q = Runes(query);
  std::u32string lc = c, lq = q;
  for (auto& r : lc) r = ToLowerRune(r);
  for (auto& r : lq) r = ToLowerRune(r);
  const size_t width = static_cast<size_t>(radius);
  const size_t at = lc.find(lq);
  if (q.empty() || at == std::u32string::npos) {
    if (2 * width >= c.size()) return std::string(content);
    return Utf8(std::u32string_view(c).substr(0, 2 * width)) + "…";
  }
  const size_t start = at > width ? at - width : 0;
  const size_t match_end = at + q.size();
  const size_t end = std::min(c.size(), match_end + width);
  std::u32string_view cv(c);
  std::string out;
  if (start > 0) out += "…";
  out += Utf8(cv.substr(start, at - start));
  out += '\x01';
  out += Utf8(cv.substr(at, q.size()));
  out += '\x02';
  out += Utf8(cv.substr(match_end, end - match_end));
  if (end < c.size()) out += "…";
  return out;
}

std::unique_ptr<Index> New(std::shared_ptr<db::DB> database) {
  std::unique_ptr<Index> idx(new Index(std::move(database)));
  if (!idx->db_) {
    idx->initErr_ = "数据库不可用";
    return idx;
  }
  if (auto r = idx->db_->ExecWrite(kCreateFiles); !r) {
    idx->initErr_ = r.error().message();
    return idx;
  }
  if (auto r = idx->db_->ExecWrite(kCreateSearch); !r) {
    idx->initErr_ = r.error().message();
    return idx;
  }
  idx->available_ = true;
  return idx;
}

Error Index::fail(Error err) {
  std::lock_guard lock(mu_);
  lastErr_ = err.message();
  return err;
}

Result<SyncResult> Index::Sync(const std::vector<conversation::SessionFile>& files) {
  if (!available_) return Fail(Error(std::string(kUnavailable)));
  std::lock_guard sync_lock(syncMu_);
  syncing_ = true;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{syncing_};

  std::map<std::string, FileState, std::less<>> indexed;
  {
    auto rows = db_->Conn().Query("SELECT path, mod_time, size FROM conv_search_files");
    if (!rows) return Fail(fail(rows.error()));
    while (true) {
      auto more = rows->Next();
      if (!more) return Fail(fail(more.error()));
      if (!*more) break;
      if (rows->IsNull(0)) continue;
      indexed[rows->Text(0)] = FileState{rows->Int(1), rows->Int(2)};
    }
  }

  SyncResult out;
  std::map<std::string_view, bool, std::less<>> seen;
  for (const auto& f : files) {
    if (f.Path.empty() || !f.AgentID.empty()) continue;
    seen[f.Path] = true;
    ++out.Scanned;
    auto it = indexed.find(f.Path);
    if (it != indexed.end() && it->second.modTime == f.ModTime && it->second.size == f.Size) continue;
    auto n = indexFile(f, it != indexed.end());
    if (!n) continue;  // left as it was; tried again next time
    ++out.Updated;
    out.Messages += *n;
  }

  for (const auto& [path, state] : indexed) {
    if (seen.contains(path)) continue;
    auto r = db_->WriteTx([&](db::Tx& tx) -> Result<void> {
      if (auto d = tx.Exec(kDeleteRows, path); !d) return Fail(d.error());
      if (auto d = tx.Exec(kDeleteFile, path); !d) return Fail(d.error());
      return {};
    });
    if (r) ++out.Removed;
  }

  std::lock_guard lock(mu_);
  lastSync_ = now();
  lastErr_.clear();
  return out;
}

Result<int> Index::indexFile(const conversation::SessionFile& file, bool known) {
  auto parsed = Parse(file.Path);
  if (parsed.error) return Fail(*parsed.error);
  std::vector<Row> rows;
  for (const auto& e : parsed.events) {
    if (e.IsSidechain) continue;
    const bool user = e.Type == conversation::EventType::kUser;
    if (!user && e.Type != conversation::EventType::kAssistant) continue;
    std::string_view text = TrimSpace(e.Content);
    if (text.empty() || (user && isInjected(text))) continue;
    rows.push_back(Row{e.MessageUUID, e.Type, std::string(CutRunes(text, MaxMessageRunes)), e.Timestamp});
  }
  auto r = db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    // A path without a file row has no message rows to replace.
    if (known) {
      if (auto d = tx.Exec(kDeleteRows, file.Path); !d) return Fail(d.error());
    }
    for (const auto& row : rows) {
      if (auto i = tx.Exec(kInsertRow, row.content, file.Tool, file.SessionID, file.Cwd, file.Path, row.uuid,
                           row.role, TsText(row.ts));
          !i) {
        return Fail(i.error());
      }
    }
    if (auto u = tx.Exec(kUpsertFile, file.Path, file.Tool, file.SessionID, file.ModTime, file.Size,
                         static_cast<int64_t>(rows.size()));
        !u) {
      return Fail(u.error());
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return static_cast<int>(rows.size());
}

Result<std::vector<Hit>> Index::Search(const Context& ctx, std::string_view query, int limit) {
  if (!available_) return Fail(Error(std::string(kUnavailable)));
  const std::string q(TrimSpace(query));
  if (q.empty()) return std::vector<Hit>{};
  if (limit <= 0) limit = kDefaultLimit;
  const bool substring = RuneCount(q) < 3;
  auto rows = substring ? db::QueryContext(db_->Conn(), ctx, kLikeQuery, "%" + escapeLike(q) + "%", limit)
                        : db::QueryContext(db_->Conn(), ctx, kMatchQuery, QuoteFTS(q), limit);
  // A statement stopped by the context reports SQLite's "interrupted"; the context says why.
  auto why = [&](const Error& err) { return ctx.Err() ? Errorf("search: %w", *ctx.Err()) : err; };
  if (!rows) return Fail(why(rows.error()));
  std::vector<Hit> hits;
  while (true) {
    auto more = rows->Next();
    if (!more) return Fail(why(more.error()));
    if (!*more) break;
    Hit h;
    h.Tool = rows->Text(0);
    h.SessionID = rows->Text(1);
    h.Cwd = rows->Text(2);
    h.Path = rows->Text(3);
    h.MessageUUID = rows->Text(4);
    h.Role = rows->Text(5);
    if (auto t = ParseRFC3339(rows->Text(6))) h.At = *t;
    h.Snippet = substring ? manualSnippet(rows->Text(7), q, 40) : rows->Text(7);
    hits.push_back(std::move(h));
  }
  return hits;
}

Status Index::GetStatus() {
  Status s;
  s.Available = available_;
  s.Error = initErr_;
  s.Syncing = syncing_.load();
  {
    std::lock_guard lock(mu_);
    s.LastSync = lastSync_;
    if (!lastErr_.empty()) s.Error = lastErr_;
  }
  if (available_) {
    if (auto row = db_->Conn().QueryRow("SELECT count(*), coalesce(sum(messages), 0) FROM conv_search_files")) {
      s.Files = row->Int(0);
      s.Messages = row->Int(1);
    }
  }
  return s;
}

bool Index::Stale() {
  std::lock_guard lock(mu_);
  if (lastSync_.IsZero()) return true;
  return now().Sub(lastSync_) > kFreshFor;
}

}  // namespace deck::convsearch
