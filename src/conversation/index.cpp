/*
 * Turns transcripts into summary rows and keeps them in memory, newest activity first, with a JSON
 * copy on disk. NewIndex loads the saved rows. A rebuild then takes over rows whose file looks
 * unchanged, summarises the rest, swaps the new list in and saves if needed. rebuildMu_ lets one
 * rebuild run at a time, mu_ guards the rows together with their key map, and fileMu_ guards the
 * note of what the file on disk looked like. Parsing and disk writes happen without mu_, so List
 * and Get are not held up by them.
 */
#include "conversation/index.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "conversation/export.h"

namespace deck::conversation {

using OJson = nlohmann::ordered_json;

namespace {

constexpr size_t kPromptRunes = 200;

void putString(OJson& j, const char* key, const std::string& v, bool omit_empty) {
  if (!omit_empty || !v.empty()) j[key] = v;
}

// A missing key and a value of the wrong type both read as empty. The number and boolean readers
// below are equally lenient, so one odd field does not cost the row.
std::string getString(const OJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T>
T getNumber(const OJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : T{};
}

bool getBool(const OJson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Stricter than the other readers: a missing or null time is the zero time, but a malformed one is
// an error, which MetaFromJSON passes on and which makes load reject the file.
Result<Time> getTime(const OJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Time();
  if (!it->is_string()) return Fail(Errorf("%s: not a time", key));
  return ParseRFC3339(it->get<std::string>());
}

// Rows without an end time are ranked by their file's modification time, held in nanoseconds.
Time lastActivity(const ConversationMeta& m) {
  return m.EndedAt.IsZero() ? Time::FromUnixNano(m.FileModTime) : m.EndedAt;
}

// The fork side file beside a transcript; a missing or malformed one leaves the fields empty.
void applyForkSidecar(const std::string& transcript, ConversationMeta& m) {
  auto side = readForkSidecar(transcript);
  if (!side) return;
  m.ParentSessionID = side->ParentSessionID;
  m.ForkPointUUID = side->ForkPointUUID;
}

}  // namespace

std::string RowKey(std::string_view tool, std::string_view session_id) {
  std::string k(tool);
  k += "::";
  k += session_id;
  return k;
}

OJson MetaToJSON(const ConversationMeta& m) {
  OJson j = OJson::object();
  j["tool"] = m.Tool;
  j["sessionID"] = m.SessionID;
  putString(j, "cwd", m.Cwd, true);
  j["path"] = m.Path;
  putString(j, "model", m.Model, true);
  j["startedAt"] = FormatRFC3339Nano(m.StartedAt);
  j["endedAt"] = FormatRFC3339Nano(m.EndedAt);
  j["messageCount"] = m.MessageCount;
  j["userMessages"] = m.UserMessages;
  j["assistantMessages"] = m.AssistantMessages;
  j["totalTokens"] = m.TotalTokens;
  if (!m.ToolList.empty()) j["toolList"] = m.ToolList;
  j["hasErrors"] = m.HasErrors;
  if (m.HasDLPHits) j["hasDLPHits"] = true;
  j["interrupts"] = m.Interrupts;
  j["toolRejects"] = m.ToolRejects;
  j["toolErrors"] = m.ToolErrors;
  putString(j, "parentSessionID", m.ParentSessionID, true);
  putString(j, "forkPointUUID", m.ForkPointUUID, true);
  putString(j, "firstPrompt", m.FirstPrompt, true);
  putString(j, "lastPrompt", m.LastPrompt, true);
  j["fileModTime"] = m.FileModTime;
  j["fileSize"] = m.FileSize;
  // A row saved without this key loads as version 0, which differs from kSchemaV, so the next
  // rebuild summarises its transcript again.
  if (m.SchemaV != 0) j["schemaV"] = m.SchemaV;
  return j;
}

// HasDLPHits is not restored here, so a loaded row has it false even if the key is present.
Result<ConversationMeta> MetaFromJSON(const OJson& j) {
  if (!j.is_object()) return Fail(Error("conversation row: not an object"));
  ConversationMeta m;
  m.Tool = getString(j, "tool");
  m.SessionID = getString(j, "sessionID");
  m.Cwd = getString(j, "cwd");
  m.Path = getString(j, "path");
  m.Model = getString(j, "model");
  auto started = getTime(j, "startedAt");
  if (!started) return Fail(started.error());
  m.StartedAt = *started;
  auto ended = getTime(j, "endedAt");
  if (!ended) return Fail(ended.error());
  m.EndedAt = *ended;
  m.MessageCount = getNumber<int>(j, "messageCount");
  m.UserMessages = getNumber<int>(j, "userMessages");
  m.AssistantMessages = getNumber<int>(j, "assistantMessages");
  m.TotalTokens = getNumber<int64_t>(j, "totalTokens");
  if (auto it = j.find("toolList"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) m.ToolList.push_back(t.get<std::string>());
    }
  }
  m.HasErrors = getBool(j, "hasErrors");
  m.Interrupts = getNumber<int>(j, "interrupts");
  m.ToolRejects = getNumber<int>(j, "toolRejects");
  m.ToolErrors = getNumber<int>(j, "toolErrors");
  m.ParentSessionID = getString(j, "parentSessionID");
  m.ForkPointUUID = getString(j, "forkPointUUID");
  m.FirstPrompt = getString(j, "firstPrompt");
  m.LastPrompt = getString(j, "lastPrompt");
  m.FileModTime = getNumber<int64_t>(j, "fileModTime");
  m.FileSize = getNumber<int64_t>(j, "fileSize");
  m.SchemaV = getNumber<int>(j, "schemaV");
  return m;
}

ConversationFilter FilterFromJSON(const OJson& j) {
  ConversationFilter f;
  // Anything but an object gives the empty filter, which lets every row through.
  if (!j.is_object()) return f;
  f.Tool = getString(j, "tool");
  f.CwdSubstring = getString(j, "cwdSubstring");
  f.Model = getString(j, "model");
  f.StartAfter = getString(j, "startAfter");
  f.EndBefore = getString(j, "endBefore");
  f.OnlyDLPHits = getBool(j, "onlyDLPHits");
  f.Search = getString(j, "search");
  return f;
}

OJson ReindexResultToJSON(const ReindexResult& r) {
  return OJson{{"scanned", r.Scanned}, {"added", r.Added}, {"updated", r.Updated}, {"removed", r.Removed},
               {"errors", r.Errors}};
}

bool containsFold(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  return ToLowerASCII(text).find(ToLowerASCII(part)) != std::string::npos;
}

std::optional<std::string> userPrompt(const Event& e) {
  std::string text = e.Content;
  // The raw record is preferred because it shows which kind of content the event carries. Content
  // is the fallback when Raw is empty, unreadable or has no message object.
  if (!e.Raw.empty()) {
    auto raw = OJson::parse(e.Raw, nullptr, false);
    if (!raw.is_discarded() && raw.is_object()) {
      auto msg = raw.find("message");
      if (msg != raw.end() && msg->is_object()) {
        auto meta = raw.find("isMeta");
        if (meta != raw.end() && meta->is_boolean() && meta->get<bool>()) return std::nullopt;
        auto content = msg->find("content");
        if (content != msg->end() && content->is_string()) {
          text = content->get<std::string>();
        } else {
          if (content == msg->end() || !content->is_array()) return std::nullopt;
          std::vector<std::string> parts;
          for (const auto& block : *content) {
            if (!block.is_object()) return std::nullopt;
            std::string type = getString(block, "type");
            // One tool result rejects the whole event, even when text blocks stand beside it.
            // Blocks of other types are skipped and add nothing to the prompt.
            if (type == "tool_result") return std::nullopt;
            if (type == "text") parts.push_back(getString(block, "text"));
          }
          text = Join(parts, "\n");
        }
      }
    }
  }
  std::string_view t = TrimSpace(text);
  // Text that starts with '<', such as "<command-name>/clear</command-name>", is not taken as
  // something the user typed, and neither is an interrupt notice.
  if (t.empty() || t.starts_with('<') || IsInterruptText(t)) return std::nullopt;
  if (RuneCount(t) <= kPromptRunes) return std::string(t);
  size_t pos = 0;
  // Adds up the byte sizes of the first 200 runes, so the cut cannot split a character. For 200
  // two-byte characters pos ends at 400.
  for (size_t n = 0; n < kPromptRunes; ++n) pos += DecodeRune(t, pos).size;
  return std::string(t.substr(0, pos)) + "\u2026";
}

Result<ConversationMeta> summarize(const SessionFile& file) {
  auto parsed = ParseFile(file.Path);
  if (parsed.error) return Fail(*parsed.error);
  ConversationMeta m;
  m.SchemaV = kSchemaV;
  m.Tool = file.Tool;
  m.SessionID = file.SessionID;
  m.Path = file.Path;
  m.FileModTime = file.ModTime;
  m.FileSize = file.Size;
  std::string lineCwd;
  std::set<std::string> tools;
  UsageFolder folder;
  bool haveStart = false;
  for (const auto& e : parsed.events) {
    ++m.MessageCount;
    if (!e.Timestamp.IsZero()) {
      // StartedAt begins as the zero time, which no real timestamp precedes, so haveStart is
      // needed to accept the first one. EndedAt needs no such flag, because real times come after
      // zero. Events may be out of order.
      if (!haveStart || e.Timestamp.Before(m.StartedAt)) {
        m.StartedAt = e.Timestamp;
        haveStart = true;
      }
      if (e.Timestamp.After(m.EndedAt)) m.EndedAt = e.Timestamp;
    }
    Signals s = SignalsOf(e);
    if (s.Interrupt) ++m.Interrupts;
    m.ToolRejects += s.ToolRejects;
    m.ToolErrors += s.ToolErrors;
    if (e.Type == EventType::kToolUse && !e.ToolName.empty()) tools.insert(e.ToolName);
    if (e.Type == EventType::kAssistant) ++m.AssistantMessages;
    if (e.Type == EventType::kUser) {
      ++m.UserMessages;
      if (auto p = userPrompt(e)) {
        if (m.FirstPrompt.empty()) m.FirstPrompt = *p;
        m.LastPrompt = *p;
      }
    }
    if (m.Model.empty() && !e.Model.empty()) m.Model = e.Model;
    if (lineCwd.empty() && !e.Cwd.empty()) lineCwd = e.Cwd;
    // One folder sees every event of the file, so usage repeated for the same message is not added
    // twice. Reports of 10+1, 10+4 and 12+6 for one message add up to 18, not 43.
    Usage d = folder.Delta(e);
    m.TotalTokens += d.In + d.Out;
  }
  // The folder name's decoding is lossy ("my-app" comes back as "my/app");
  // the working folder the tool wrote on its lines is the real one.
  m.Cwd = lineCwd.empty() ? file.Cwd : lineCwd;
  m.HasErrors = m.ToolErrors > 0;
  // The set has already removed duplicates and sorted the names, so the list does not depend on
  // the order of use.
  m.ToolList.assign(tools.begin(), tools.end());
  applyForkSidecar(file.Path, m);
  return m;
}

Result<std::unique_ptr<Index>> NewIndex(std::string_view folder) {
  if (auto r = MkdirAll(folder, 0755); !r) return Fail(Errorf("conversation index: mkdir: %w", r.error()));
  // The constructor is private and NewIndex is a friend, which std::make_unique is not, hence the
  // plain new.
  std::unique_ptr<Index> idx(new Index(JoinPath(folder, kIndexFileName)));
  (void)idx->load();
  return idx;
}

Result<void> Index::load() {
  auto text = ReadFile(path_);
  if (!text) return Fail(text.error());
  auto v = json::Unmarshal(*text);
  if (!v) return Fail(v.error());
  // Rows and keys are built in locals first. A failure on any row returns before the lock is taken
  // and leaves the index as it was.
  std::vector<ConversationMeta> rows;
  if (v->is_array()) {
    for (const auto& item : *v) {
      auto m = MetaFromJSON(item);
      if (!m) return Fail(m.error());
      rows.push_back(std::move(*m));
    }
  } else if (!v->is_null()) {
    return Fail(Error("conversation index: not a list"));
  }
  std::map<std::string, size_t, std::less<>> keys;
  // If two rows share a key, the later position wins. The map holds positions, so it has to be
  // rebuilt whenever the rows are reordered.
  for (size_t i = 0; i < rows.size(); ++i) keys[RowKey(rows[i].Tool, rows[i].SessionID)] = i;
  std::unique_lock lock(mu_);
  rows_ = std::move(rows);
  byKey_ = std::move(keys);
  lock.unlock();
  noteFile(true);
  return {};
}

Result<void> Index::save() {
  std::string text;
  {
    std::shared_lock lock(mu_);
    if (rows_.empty()) {
      text = "null";
    } else {
      // The replace handler matters here: prompts and paths can contain invalid UTF-8, for which
      // the default handler would throw.
      OJson arr = OJson::array();
      for (const auto& r : rows_) arr.push_back(MetaToJSON(r));
      // A direct dump: the Go-style encoder costs most of a rebuild on a large index.
      text = arr.dump(2, ' ', false, OJson::error_handler_t::replace);
    }
  }
  auto r = atomicfile::WriteFile(path_, text, 0600);
  // After a failed write the note is cleared, so the next rebuild tries again even if no row has
  // changed.
  noteFile(r.has_value());
  return r;
}

void Index::noteFile(bool ours) {
  std::lock_guard lock(fileMu_);
  written_.reset();
  if (!ours) return;
  if (auto info = Stat(path_)) written_ = std::make_pair(info->size, info->mtime.UnixNano());
}

bool Index::fileIsOurs() const {
  std::lock_guard lock(fileMu_);
  if (!written_) return false;
  // Compares size and modification time without reading the content. A file that is missing or was
  // replaced by something else fails the test.
  auto info = Stat(path_);
  return info && info->size == written_->first && info->mtime.UnixNano() == written_->second;
}

ReindexResult Index::Rebuild() {
  // Counted here as well as in rebuildFrom, so that Rebuilding() is already true during discovery.
  // A counter is used because these calls nest and may overlap, where a flag would be cleared too
  // early.
  ++rebuilding_;
  auto files = DiscoverAll();
  auto r = rebuildFrom(files);
  --rebuilding_;
  return r;
}

ReindexResult Index::rebuildFrom(const std::vector<SessionFile>& files) {
  ++rebuilding_;
  std::lock_guard rebuild(rebuildMu_);
  std::map<std::string, ConversationMeta, std::less<>> old;
  // Rows leave old as they are reused, so the full set of earlier keys is kept apart to tell
  // updated, added and removed rows from each other.
  std::set<std::string, std::less<>> oldKeys;
  size_t oldCount = 0;
  {
    std::shared_lock lock(mu_);
    oldCount = rows_.size();
    for (const auto& r : rows_) old[RowKey(r.Tool, r.SessionID)] = r;
  }
  for (const auto& [key, row] : old) oldKeys.insert(key);
  ReindexResult res;
  res.Scanned = static_cast<int>(files.size());
  std::vector<ConversationMeta> rows;
  rows.reserve(files.size());
  std::set<std::string, std::less<>> given;
  size_t kept = 0;
  for (const auto& f : files) {
    std::string key = RowKey(f.Tool, f.SessionID);
    given.insert(key);
    auto it = old.find(key);
    // Size, modification time and row version must all match for a row to be reused. A side file
    // that changes on its own does not trigger a new summary.
    if (it != old.end() && it->second.FileModTime == f.ModTime && it->second.FileSize == f.Size &&
        it->second.SchemaV == kSchemaV) {
      // The copy is ours; a second file of the same key is summarised afresh.
      rows.push_back(std::move(it->second));
      old.erase(it);
      ++kept;
      continue;
    }
    auto m = summarize(f);
    if (!m) {
      // The key is already in given, so a transcript that fails to parse loses its row and counts
      // as an error, not as removed.
      ++res.Errors;
      continue;
    }
    rows.push_back(std::move(*m));
    if (oldKeys.contains(key)) {
      ++res.Updated;
    } else {
      ++res.Added;
    }
  }
  for (const auto& key : oldKeys) {
    if (!given.contains(key)) ++res.Removed;
  }
  // Every old row kept as it was and nothing else: the file already says this.
  const bool unchanged = kept == oldCount && kept == rows.size();
  // Sorting has to come before the key map below, which stores positions. Rows with equal times
  // keep the order of the file list.
  std::stable_sort(rows.begin(), rows.end(), [](const ConversationMeta& a, const ConversationMeta& b) {
    return lastActivity(a) > lastActivity(b);
  });
  std::map<std::string, size_t, std::less<>> keys;
  for (size_t i = 0; i < rows.size(); ++i) keys[RowKey(rows[i].Tool, rows[i].SessionID)] = i;
  {
    // Both members change under one exclusive lock, otherwise Get could use a position from one
    // list on the other.
    std::unique_lock lock(mu_);
    rows_ = std::move(rows);
    byKey_ = std::move(keys);
  }
  // Unchanged rows are not enough to skip the write, since the file may have been deleted or
  // altered meanwhile. save takes mu_ itself, so it must run after the block above has released
  // it.
  if (!unchanged || !fileIsOurs()) (void)save();
  --rebuilding_;
  return res;
}

Result<std::vector<ConversationMeta>> Index::List(const ConversationFilter& f) const {
  // Both limits are parsed before the lock is taken, and a bad one fails the call instead of being
  // ignored.
  std::optional<Time> after, before;
  if (!f.StartAfter.empty()) {
    auto t = ParseRFC3339(f.StartAfter);
    if (!t) return Fail(Errorf("invalid startAfter %q: %w", f.StartAfter, t.error()));
    after = *t;
  }
  if (!f.EndBefore.empty()) {
    auto t = ParseRFC3339(f.EndBefore);
    if (!t) return Fail(Errorf("invalid endBefore %q: %w", f.EndBefore, t.error()));
    before = *t;
  }
  const std::string search_lower = ToLower(f.Search);
  std::vector<ConversationMeta> out;
  std::shared_lock lock(mu_);
  for (const auto& r : rows_) {
    if (!f.Tool.empty() && r.Tool != f.Tool) continue;
    if (!containsFold(r.Cwd, f.CwdSubstring)) continue;
    if (!f.Model.empty() && r.Model != f.Model) continue;
    // The limits themselves are included. A row without a start time holds the zero time and drops
    // out here, while one without an end time passes the next test.
    if (after && r.StartedAt.Before(*after)) continue;
    if (before && !r.EndedAt.IsZero() && r.EndedAt.After(*before)) continue;
    if (f.OnlyDLPHits && !r.HasDLPHits) continue;
    // The search text needs to occur in just one of the four fields. Session ID and folder are
    // compared with ASCII folding, the prompts through ToLower.
    if (!f.Search.empty() && !containsFold(r.SessionID, f.Search) && !containsFold(r.Cwd, f.Search) &&
        ToLower(r.FirstPrompt).find(search_lower) == std::string::npos &&
        ToLower(r.LastPrompt).find(search_lower) == std::string::npos) {
      continue;
    }
    out.push_back(r);
  }
  return out;
}

std::optional<ConversationMeta> Index::Get(std::string_view tool, std::string_view session_id) const {
  std::shared_lock lock(mu_);
  auto it = byKey_.find(RowKey(tool, session_id));
  if (it == byKey_.end()) return std::nullopt;
  // Returns a copy, made while the lock is held, so the caller's row stays valid when a rebuild
  // replaces the list.
  return rows_[it->second];
}

size_t Index::RowCount() const {
  std::shared_lock lock(mu_);
  return rows_.size();
}

}  // namespace deck::conversation
