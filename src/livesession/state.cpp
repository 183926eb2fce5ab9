/*
 * Folds transcript events one at a time into the running state of a session and copies that state
 * out as a record that can be written as JSON. applyEvent first takes times, folder, model and
 * token usage from the event, then acts on its type. A tool call enters its ids in
 * idsAwaitingResult_ and sets pending_; results remove ids, and pending_ is cleared once none is
 * left. The status is not stored but worked out from pending_, lastActivity_ and the caller's
 * clock. Events have to arrive in transcript order, because the latest folder, model and call win.
 */
#include "livesession/state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "pricing/pricing.h"

namespace deck::livesession {

using Json = nlohmann::ordered_json;
namespace EventType = conversation::EventType;

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The JSON library's dump throws on invalid UTF-8 by default, so outside text such as paths passes
// through here before it enters a record.
std::string safe(std::string_view s) { return ValidUTF8(s) ? std::string(s) : ToValidUTF8(s, "\uFFFD"); }

std::string stringAt(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Gives a null Json for empty, malformed or non-object input, such as [1]. Bad syntax does not
// throw, since exceptions are switched off in the call; callers test is_object() instead.
Json parseObject(std::string_view raw) {
  if (raw.empty()) return Json();
  Json j = Json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Json();
  return j;
}

// The content blocks of the line's message, or null.
const Json* contentBlocks(const Json& line) {
  // The pointer leads into `line`, which must outlive it. A message whose content is a plain
  // string has no blocks and gives null.
  auto m = line.find("message");
  if (m == line.end() || !m->is_object()) return nullptr;
  auto c = m->find("content");
  if (c == m->end() || !c->is_array()) return nullptr;
  return &*c;
}

// Line feeds to spaces and surrounding white space removed.
std::string flatten(std::string_view text) { return std::string(TrimSpace(ReplaceAll(text, "\n", " "))); }

// The first `limit` code points of s and "…" when s is longer.
std::string cutRunes(std::string s, size_t limit) {
  if (limit == 0 || s.size() <= limit) return s;  // bytes bound code points from above
  size_t pos = 0;
  size_t runes = 0;
  while (pos < s.size() && runes < limit) {
    // At least one byte is stepped over each time, so the loop ends even if a decode reports size
    // 0.
    pos += std::max<size_t>(1, DecodeRune(s, pos).size);
    ++runes;
  }
  // Reached with more bytes than limit but not more code points: 120 two-byte characters with
  // limit 120 end at byte 240 and stay whole, while 130 are cut there and get the ellipsis.
  if (pos >= s.size()) return s;
  s.resize(pos);
  s += kEllipsis;
  return s;
}

}  // namespace

bool LiveSession::IsActive(Time now, std::chrono::nanoseconds window) const {
  // Activity exactly `window` ago is still active, and so is a time later than now, whose
  // difference is negative.
  if (LastActivity.IsZero()) return false;
  return now - LastActivity <= window;
}

Json ToJSON(const LiveSession& s) {
  auto summary = [](const EventSummary& e) {
    Json j{{"time", FormatRFC3339Nano(e.time)}, {"kind", e.Kind}, {"label", safe(e.Label)}};
    if (!e.Details.empty()) j["details"] = safe(e.Details);
    return j;
  };
  auto strings = [](const std::vector<std::string>& list) {
    Json a = Json::array();
    for (const auto& v : list) a.push_back(safe(v));
    return a;
  };
  // Keys keep the order of insertion. An empty model, pending call or list is left out, except
  // that recent is then written as null.
  Json j = Json::object();
  j["sessionId"] = safe(s.SessionID);
  j["tool"] = s.Tool;
  j["cwd"] = safe(s.Cwd);
  j["projectName"] = safe(s.ProjectName);
  j["startedAt"] = FormatRFC3339Nano(s.StartedAt);
  j["lastActivity"] = FormatRFC3339Nano(s.LastActivity);
  if (!s.Model.empty()) j["model"] = safe(s.Model);
  j["transcriptPath"] = safe(s.TranscriptPath);
  j["status"] = s.Status;
  if (s.Pending) {
    j["pendingTool"] = Json{{"name", safe(s.Pending->Name)},
                            {"preview", safe(s.Pending->Preview)},
                            {"startedAt", FormatRFC3339Nano(s.Pending->StartedAt)}};
  }
  if (s.Recent.empty()) {
    j["recent"] = nullptr;
  } else {
    Json r = Json::array();
    for (const auto& e : s.Recent) r.push_back(summary(e));
    j["recent"] = std::move(r);
  }
  j["messageCount"] = s.MessageCount;
  j["toolCallCount"] = s.ToolCallCount;
  j["inputTokens"] = s.InputTokens;
  j["outputTokens"] = s.OutputTokens;
  j["cacheCreateTokens"] = s.CacheCreateTokens;
  j["cacheReadTokens"] = s.CacheReadTokens;
  j["estimatedUsd"] = s.EstimatedUSD;
  if (!s.ModelsSeen.empty()) j["modelsSeen"] = strings(s.ModelsSeen);
  if (!s.BashCommands.empty()) j["bashCommands"] = strings(s.BashCommands);
  if (!s.FilesTouched.empty()) {
    Json f = Json::array();
    for (const auto& t : s.FilesTouched) f.push_back(Json{{"path", safe(t.Path)}, {"count", t.Count}, {"kind", t.Kind}});
    j["filesTouched"] = std::move(f);
  }
  return j;
}

Json ToJSON(const std::vector<LiveSession>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(ToJSON(s));
  return a;
}

sessionState::sessionState(std::string id, std::string tool, std::string cwd, std::string path)
    : id_(std::move(id)), tool_(std::move(tool)), cwd_(std::move(cwd)), transcriptPath_(std::move(path)) {}

sessionState newState(std::string id, std::string tool, std::string cwd, std::string path) {
  return sessionState(std::move(id), std::move(tool), std::move(cwd), std::move(path));
}

void sessionState::applyEvents(const std::vector<conversation::Event>& events) {
  for (const auto& e : events) applyEvent(e);
}

void sessionState::applyEvent(const conversation::Event& e) {
  if (!e.Timestamp.IsZero()) {
    // The first stamped event sets the start, even if a later one carries an earlier time, whereas
    // lastActivity_ only moves forward. Stamps 5, 1, 7 give start 5 and last 7.
    if (startedAt_.IsZero()) startedAt_ = e.Timestamp;
    if (e.Timestamp > lastActivity_) lastActivity_ = e.Timestamp;
  }
  // The lines' own folder beats the lossy decoding of the folder name.
  if (!e.Cwd.empty()) cwd_ = e.Cwd;
  if (!e.Model.empty()) {
    model_ = e.Model;
    if (!contains(modelsSeen_, e.Model)) modelsSeen_.push_back(e.Model);
  }
  // Delta yields what this event adds beyond usage already counted, so a message repeated in the
  // transcript is not charged twice. usage_ keeps state between calls, so events go through it
  // once and in order.
  conversation::Usage u = usage_.Delta(e);
  inputTok_ += u.In;
  outputTok_ += u.Out;
  cacheCreateTok_ += u.CacheWrite;
  cacheReadTok_ += u.CacheRead;
  // Priced at the event's model, or the latest known one if it names none, so a later change of
  // model leaves earlier cost as it is.
  if (!u.IsZero()) cost_ += eventCost(e.Model.empty() ? std::string_view(model_) : std::string_view(e.Model), u);

  if (e.Type == EventType::kUser) {
    // Claude Code answers tool calls with tool_result blocks inside user
    // lines; those are results, not the user's words.
    auto ids = resultIDs(e);
    if (!ids.empty()) {
      for (const auto& id : ids) idsAwaitingResult_.erase(id);
      // With calls a and b open, a result for b alone leaves pending_ set.
      if (idsAwaitingResult_.empty()) pending_.reset();
      pushRecent({e.Timestamp, "result", "工具返回", previewText("", e.Content, 120)});
      return;
    }
    ++messages_;
    pushRecent({e.Timestamp, "user", previewText("用户消息", e.Content, 80), ""});
  } else if (e.Type == EventType::kSystem) {
    pushRecent({e.Timestamp, "system", previewText("系统", e.Content, 80), ""});
  } else if (e.Type == EventType::kToolUse) {
    applyToolUse(e);
  } else if (e.Type == EventType::kAssistant) {
    ++messages_;
    pushRecent({e.Timestamp, "assistant", previewText("助手回复", e.Content, 80), ""});
  } else if (e.Type == EventType::kToolResult) {
    std::string id = toolUseID(e);
    if (!id.empty()) idsAwaitingResult_.erase(id);
    if (idsAwaitingResult_.empty()) pending_.reset();
    pushRecent({e.Timestamp, "result", "工具返回", previewText("", e.Content, 120)});
  }
}

void sessionState::applyToolUse(const conversation::Event& e) {
  ++toolCalls_;
  std::string summary = summariseToolArgs(e.ToolName, e.ToolArgs);
  pushRecent({e.Timestamp, "tool", "调用工具 " + e.ToolName, summary});
  // Every tool_use block of the line awaits its own result.
  bool entered = false;
  Json line = parseObject(e.Raw);
  if (const Json* blocks = line.is_object() ? contentBlocks(line) : nullptr) {
    for (const auto& b : *blocks) {
      if (!b.is_object() || stringAt(b, "type") != "tool_use") continue;
      std::string id = stringAt(b, "id");
      if (id.empty()) continue;
      // Keyed by id, so the same block read again overwrites its entry and needs only one result.
      idsAwaitingResult_[id] = stringAt(b, "name");
      entered = true;
    }
  }
  // With the map left empty, the next result of whatever call would clear pending_; an entry under
  // the fallback id prevents that.
  if (!entered) idsAwaitingResult_[toolUseID(e)] = e.ToolName;
  pending_ = std::make_shared<const PendingTool>(PendingTool{e.ToolName, summary, e.Timestamp});
  recordToolSideEffect(e);
}

std::vector<std::string> sessionState::resultIDs(const conversation::Event& e) {
  std::vector<std::string> ids;
  // Most user lines are the user's words; only lines naming a result are parsed again.
  if (e.Raw.find("tool_result") == std::string::npos) return ids;
  Json line = parseObject(e.Raw);
  if (!line.is_object()) return ids;
  const Json* blocks = contentBlocks(line);
  if (blocks == nullptr) return ids;
  for (const auto& b : *blocks) {
    // The text search above also hits lines that merely mention the word, so the block type
    // decides.
    if (!b.is_object() || stringAt(b, "type") != "tool_result") continue;
    // Added even when the id is empty, because a non-empty list is what marks the line as a result
    // for applyEvent.
    ids.push_back(stringAt(b, "tool_use_id"));
  }
  return ids;
}

void sessionState::pushRecent(EventSummary s) {
  recent_.push_back(std::move(s));
  if (recent_.size() > kRecentKeep) recent_.erase(recent_.begin(), recent_.end() - kRecentKeep);
}

void sessionState::recordToolSideEffect(const conversation::Event& e) {
  Json args = parseObject(e.ToolArgs);
  if (!args.is_object()) return;
  const std::string& t = e.ToolName;
  if (t == "Bash") {
    std::string cmd = stringAt(args, "command");
    if (cmd.empty()) return;
    bashes_.push_back(std::move(cmd));
    if (bashes_.size() > kBashKeep) bashes_.erase(bashes_.begin(), bashes_.end() - kBashKeep);
  } else if (t == "Read") {
    bumpFile(args, "file_path", "read");
  } else if (t == "Edit" || t == "NotebookEdit") {
    bumpFile(args, "file_path", "edit");
  } else if (t == "Write") {
    bumpFile(args, "file_path", "write");
  }
}

void sessionState::bumpFile(const Json& args, std::string_view key, std::string_view kind) {
  std::string path = stringAt(args, key);
  if (path.empty()) return;
  if (auto it = files_.find(path); it != files_.end()) {
    ++it->second.Count;
    // The kind only rises: read, write, read counts 3 and stays write.
    if (kindRank(kind) > kindRank(it->second.Kind)) it->second.Kind = std::string(kind);
    return;
  }
  // Pruned before the insert so that the new path can't be dropped itself: 64 entries shrink to 32
  // and the new one makes 33.
  if (files_.size() >= kFilesMax) pruneFiles();
  files_.emplace(path, FileTouch{path, 1, std::string(kind)});
}

// `order` points into files_, so the entries are copied to `kept` before files_ is replaced. The
// stable sort over map order settles equal counts by path, which means that among files touched
// once the first paths in byte order survive.
void sessionState::pruneFiles() {
  std::vector<const FileTouch*> order;
  order.reserve(files_.size());
  for (const auto& [_, f] : files_) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->Count > b->Count; });
  std::map<std::string, FileTouch, std::less<>> kept;
  for (size_t i = 0; i < order.size() && i < kFilesPruneTo; ++i) kept.emplace(order[i]->Path, *order[i]);
  files_ = std::move(kept);
}

// A pending call outranks the clock and has no timeout. Otherwise a quiet time of 10 s is running,
// 11 s awaiting the user and 301 s idle.
std::string_view sessionState::statusAt(Time now) const {
  if (pending_) return status::kToolCall;
  if (lastActivity_.IsZero()) return status::kIdle;
  auto d = now - lastActivity_;
  if (d <= kRunningWindow) return status::kRunning;
  if (d <= kAwaitingWindow) return status::kAwaitingUser;
  return status::kIdle;
}

LiveSession sessionState::snapshot(Time now) const {
  LiveSession s;
  s.SessionID = id_;
  s.Tool = tool_;
  s.Cwd = cwd_;
  s.ProjectName = projectNameFromCwd(cwd_);
  s.StartedAt = startedAt_;
  s.LastActivity = lastActivity_;
  s.Model = model_;
  s.TranscriptPath = transcriptPath_;
  s.Status = std::string(statusAt(now));
  s.Pending = pending_;
  s.Recent = recent_;
  s.MessageCount = messages_;
  s.ToolCallCount = toolCalls_;
  s.InputTokens = inputTok_;
  s.OutputTokens = outputTok_;
  s.CacheCreateTokens = cacheCreateTok_;
  s.CacheReadTokens = cacheReadTok_;
  s.EstimatedUSD = cost_;
  s.ModelsSeen = modelsSeen_;
  s.BashCommands = bashes_;
  for (const auto& [_, f] : files_) s.FilesTouched.push_back(f);
  // Map order is byte order of the path, so a stable sort by count breaks ties by path.
  std::stable_sort(s.FilesTouched.begin(), s.FilesTouched.end(),
                   [](const FileTouch& a, const FileTouch& b) { return a.Count > b.Count; });
  if (s.FilesTouched.size() > kFilesShown) s.FilesTouched.resize(kFilesShown);
  return s;
}

int kindRank(std::string_view kind) {
  if (kind == "write") return 3;
  if (kind == "edit") return 2;
  if (kind == "read") return 1;
  return 0;
}

double eventCost(std::string_view model, const conversation::Usage& u) {
  return pricing::Cost(model, u.In, u.Out, u.CacheWrite, u.CacheRead);
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string toolUseID(const conversation::Event& e) {
  Json line = parseObject(e.Raw);
  if (!line.is_object()) return e.MessageUUID;
  if (const Json* blocks = contentBlocks(line)) {
    for (const auto& b : *blocks) {
      if (b.is_object() && stringAt(b, "type") == "tool_use" && !stringAt(b, "name").empty()) {
        if (std::string id = stringAt(b, "id"); !id.empty()) return id;
        // A named block without an id ends the search; a later block's id belongs to another call,
        // so the line's own keys are tried instead.
        break;
      }
    }
  }
  for (std::string_view key : {"tool_use_id", "id"}) {
    if (std::string id = stringAt(line, key); !id.empty()) return id;
  }
  return e.MessageUUID;
}

std::string truncate(std::string_view text, size_t limit) { return cutRunes(flatten(text), limit); }

std::string previewText(std::string_view fallback, std::string_view text, size_t limit) {
  // The limit covers the text alone; the fallback and its colon come on top.
  std::string t = truncate(text, limit);
  if (fallback.empty()) return t;
  if (t.empty()) return std::string(fallback);
  return std::string(fallback) + ": " + t;
}

std::string summariseToolArgs(std::string_view tool, std::string_view raw_args) {
  Json args = parseObject(raw_args);
  if (!args.is_object()) return "";
  auto cut = [&](std::string_view key, size_t n) { return truncate(stringAt(args, key), n); };
  // The prefix stays even when the pattern is missing, so {} gives "pattern: ".
  if (tool == "Glob") return "pattern: " + cut("pattern", 100);
  if (tool == "Grep") {
    std::string s = "/" + stringAt(args, "pattern") + "/";
    if (std::string p = stringAt(args, "path"); !p.empty()) s += " in " + p;
    // Cut after assembly, so the 120 include the slashes and the path.
    return truncate(s, 120);
  }
  if (tool == "Read" || tool == "Edit" || tool == "Write" || tool == "NotebookEdit") return cut("file_path", 120);
  if (tool == "Bash") return cut("command", 120);
  if (tool == "Task") return cut("description", 120);
  if (tool == "WebFetch" || tool == "WebSearch") {
    if (!stringAt(args, "url").empty()) return cut("url", 120);
    return cut("query", 120);
  }
  // For other tools the first non-empty string wins, in written order because the JSON type is
  // ordered: {"n":1,"s":"val"} gives val.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it->is_string() && !it->get<std::string>().empty()) return truncate(it->get<std::string>(), 120);
  }
  return "";
}

std::string projectNameFromCwd(std::string_view cwd) {
  if (cwd.empty()) return "(unknown)";
  std::string s = ReplaceAll(cwd, "\\", "/");
  while (!s.empty() && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace deck::livesession
