#include "recallo/memsync/readers.h"

#include <optional>

#include "base/encoding.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "convsearch/index.h"
#include "recallo/memsync/strip.h"

namespace deck::recallo::memsync {

namespace {

using json::Value;

constexpr std::string_view kReferencedStart = "--- Content from referenced files ---";
constexpr std::string_view kReferencedEnd = "--- End of content ---";

bool idByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

// Reading a member as a record decoder does: absent or null keeps the zero
// value; another type makes the whole line unreadable.
bool readString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = obj.FindLast(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->text();
  return true;
}

bool readBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = obj.FindLast(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->boolean();
  return true;
}

// A raw member: null when absent.
const Value* raw(const Value& obj, std::string_view key) {
  const Value* v = obj.FindLast(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::optional<Time> messageTime(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return std::nullopt;
  return t->UTC();
}

std::string messageID(std::string_view own, std::string_view source_bytes) {
  if (validMessageID(own)) return std::string(own);
  return hashedID(source_bytes);
}

// Each complete line, trimmed, with the callback; blank lines skipped.
template <class F>
void eachLine(std::string_view data, size_t consumed, F&& fn) {
  size_t start = 0;
  while (start < consumed) {
    size_t nl = data.find('\n', start);
    std::string_view line = TrimSpace(data.substr(start, nl - start));
    start = nl + 1;
    if (!line.empty()) fn(line);
  }
}

std::string joinBlocks(const std::vector<std::string>& parts) { return Join(parts, "\n\n"); }

// ---- Claude Code ----

// The text of a list of {type, text} blocks whose type is accepted, blank
// ones skipped, user blocks cleaned (and left out when nothing remains).
std::string blockText(const Value& content, bool (*accepted)(std::string_view type), const WholeTextTest* clean) {
  std::vector<std::string> parts;
  for (const Value& block : content.items()) {
    if (block.is_null()) continue;
    if (!block.is_object()) return "";
    std::string type, text;
    if (!readString(block, "type", type) || !readString(block, "text", text)) return "";
    if (!accepted(type) || TrimSpace(text).empty()) continue;
    if (clean) {
      text = cleanUserTextWith(text, *clean);
      if (text.empty()) continue;
    }
    parts.push_back(std::move(text));
  }
  return joinBlocks(parts);
}

const WholeTextTest kClaudeInjected = [](std::string_view t) { return convsearch::IsInjected(t); };
const WholeTextTest kCodexInjected = [](std::string_view t) { return codexInjected(t); };

// The dialogue text of a message's content; user text cleaned.
std::string claudeText(const Value* content, bool user) {
  if (content == nullptr) return "";
  if (content->is_string()) {
    if (TrimSpace(content->text()).empty()) return "";
    return user ? cleanUserText(content->text()) : content->text();
  }
  if (!content->is_array()) return "";
  return blockText(*content, [](std::string_view type) { return type == "text"; }, user ? &kClaudeInjected : nullptr);
}

std::optional<Record> claudeLine(std::string_view line, const std::string& fallback) {
  auto doc = json::ParseValue(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Value& v = *doc;
  std::string type, uuid, session, ts, cwd, agent;
  bool sidechain = false, meta = false, summary = false;
  if (!readString(v, "type", type) || !readString(v, "uuid", uuid) || !readString(v, "sessionId", session) ||
      !readString(v, "timestamp", ts) || !readString(v, "cwd", cwd) || !readString(v, "agentId", agent) ||
      !readBool(v, "isSidechain", sidechain) || !readBool(v, "isMeta", meta) ||
      !readBool(v, "isCompactSummary", summary)) {
    return std::nullopt;
  }
  const Value* message = raw(v, "message");
  if (message != nullptr && !message->is_object()) return std::nullopt;
  if (type != "user" && type != "assistant") return std::nullopt;
  if (sidechain || meta || summary || !agent.empty() || message == nullptr) return std::nullopt;
  auto at = messageTime(ts);
  if (!at) return std::nullopt;
  std::string text = claudeText(raw(*message, "content"), type == "user");
  if (text.empty()) return std::nullopt;
  Record r;
  r.ID = messageID(uuid, line);
  r.Role = type;
  r.TS = *at;
  r.Text = std::move(text);
  r.SessionID = TrimSpace(session).empty() ? fallback : safeID(session);
  r.Cwd = std::move(cwd);
  return r;
}

// ---- Codex ----

std::string codexText(const Value* content, bool user) {
  if (content == nullptr || !content->is_array()) return "";
  return blockText(
      *content, [](std::string_view type) { return type == "input_text" || type == "output_text"; },
      user ? &kCodexInjected : nullptr);
}

// ---- Gemini CLI ----

std::string geminiText(const Value* content, bool user, bool& in_region) {
  if (content == nullptr) return "";
  if (content->is_string()) {
    if (TrimSpace(content->text()).empty()) return "";
    return user ? cleanUserTextWith(content->text(), geminiInjected) : content->text();
  }
  if (!content->is_array()) return "";
  std::vector<std::string> parts;
  for (const Value& part : content->items()) {
    if (part.is_null()) continue;
    if (!part.is_object()) return "";
    const Value* t = part.FindLast("text");
    bool thought = false;
    if (!readBool(part, "thought", thought)) return "";
    if (t != nullptr && !t->is_null() && !t->is_string()) return "";
    if (t == nullptr || t->is_null() || thought) continue;
    std::string text = t->text();
    if (user) text = stripReferenced(text, in_region);
    if (TrimSpace(text).empty()) continue;
    if (user) {
      text = cleanUserTextWith(text, geminiInjected);
      if (text.empty()) continue;
    }
    parts.push_back(std::move(text));
  }
  return joinBlocks(parts);
}

// The workspace folder a session context part names under "Workspace Directories".
std::string contextWorkspace(const Value* content) {
  if (content == nullptr || !content->is_array()) return "";
  for (const Value& part : content->items()) {
    if (!part.is_object()) continue;
    const Value* t = part.FindLast("text");
    if (t == nullptr || !t->is_string()) continue;
    if (!HasPrefix(TrimSpace(t->text()), "<session_context>")) continue;
    std::vector<std::string> lines = Split(t->text(), "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!Contains(lines[i], "Workspace Directories")) continue;
      if (i + 1 < lines.size()) {
        std::string_view next = TrimSpace(TrimRight(lines[i + 1], "\r"));
        if (HasPrefix(next, "- ") && !HasPrefix(next, "- **")) {
          std::string folder(TrimSpace(next.substr(2)));
          if (!folder.empty()) return folder;
        }
      }
      break;
    }
  }
  return "";
}

struct gemFields {
  std::string id, timestamp, type;
  const Value* content = nullptr;
};

bool readGemRaw(const Value& v, gemFields& out) {
  if (!v.is_object()) return false;
  if (!readString(v, "id", out.id) || !readString(v, "timestamp", out.timestamp) ||
      !readString(v, "type", out.type)) {
    return false;
  }
  out.content = raw(v, "content");
  return true;
}

// The first folder of a non-empty list of texts, trimmed, into out.
void firstDirectory(const Value* v, std::string& out) {
  if (v == nullptr || !v->is_array() || v->items().empty()) return;
  for (const Value& d : v->items()) {
    if (!d.is_string() && !d.is_null()) return;
  }
  out = std::string(TrimSpace(v->items().front().text()));
}

}  // namespace

std::string safeID(std::string_view text) {
  std::string_view t = TrimSpace(text);
  std::string out;
  for (size_t i = 0; i < t.size();) {
    DecodedRune r = DecodeRune(t, i);
    const size_t n = r.size == 0 ? 1 : r.size;
    if (n == 1 && idByte(t[i])) {
      out.push_back(t[i]);
    } else {
      out.push_back('_');
    }
    i += n;
  }
  if (out.size() > 128) out.resize(128);
  if (out.empty()) return "unknown";
  return out;
}

std::string hashedID(std::string_view bytes) { return "h-" + Sha1Hex(bytes).substr(0, 32); }

bool validMessageID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!idByte(c)) return false;
  }
  return true;
}

size_t completeLines(std::string_view data) {
  const size_t nl = data.rfind('\n');
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::string stripReferenced(std::string_view text, bool& in_region) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (in_region) {
      const size_t end = text.find(kReferencedEnd, pos);
      if (end == std::string_view::npos) break;
      pos = end + kReferencedEnd.size();
      in_region = false;
      continue;
    }
    const size_t start = text.find(kReferencedStart, pos);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, start - pos));
    pos = start + kReferencedStart.size();
    in_region = true;
  }
  return out;
}

void gemReplay::reset() {
  list_.clear();
  index_.clear();
}

void gemReplay::upsert(gemEntry e) {
  if (!e.id.empty()) {
    if (auto it = index_.find(e.id); it != index_.end()) {
      list_[it->second] = std::move(e);
      return;
    }
    index_.emplace(e.id, list_.size());
  }
  list_.push_back(std::move(e));
}

Extracted Extract(std::string_view data, std::string_view stem) {
  Extracted out;
  out.consumed = completeLines(data);
  const std::string fallback = safeID(stem);
  eachLine(data, out.consumed, [&](std::string_view line) {
    if (auto r = claudeLine(line, fallback)) out.records.push_back(std::move(*r));
  });
  return out;
}

Extracted ExtractCodex(std::string_view data, std::string_view conversation_id) {
  Extracted out;
  out.consumed = completeLines(data);
  std::string folder;
  bool haveSession = false;
  eachLine(data, out.consumed, [&](std::string_view line) {
    auto doc = json::ParseValue(line);
    if (!doc || !doc->is_object()) return;
    std::string ts, type;
    if (!readString(*doc, "timestamp", ts) || !readString(*doc, "type", type)) return;
    const Value* payload = raw(*doc, "payload");
    if (payload != nullptr && !payload->is_object()) return;
    if (type == "session_meta") {
      if (payload == nullptr || haveSession) return;
      std::string id, cwd;
      if (!readString(*payload, "id", id) || !readString(*payload, "cwd", cwd)) return;
      if (TrimSpace(id).empty()) return;
      out.sessionID = safeID(id);
      folder = std::string(TrimSpace(cwd));
      haveSession = true;
      return;
    }
    if (type != "response_item" || payload == nullptr) return;
    std::string itemType, id, role;
    if (!readString(*payload, "type", itemType) || !readString(*payload, "id", id) ||
        !readString(*payload, "role", role)) {
      return;
    }
    if (itemType != "message" || (role != "user" && role != "assistant")) return;
    auto at = messageTime(ts);
    if (!at) return;
    std::string text = codexText(raw(*payload, "content"), role == "user");
    if (text.empty()) return;
    Record r;
    r.ID = messageID(id, line);
    r.Role = role;
    r.TS = *at;
    r.Text = std::move(text);
    out.records.push_back(std::move(r));
  });
  const std::string session = haveSession ? out.sessionID : safeID(conversation_id);
  for (Record& r : out.records) {
    r.SessionID = session;
    r.Cwd = folder;
  }
  return out;
}

Extracted ExtractGemini(std::string_view data, std::string_view conversation_id) {
  Extracted out;
  out.consumed = completeLines(data);
  gemReplay replay;
  std::string workspace;  // empty until a line names one
  bool haveSession = false;
  eachLine(data, out.consumed, [&](std::string_view line) {
    auto doc = json::ParseValue(line);
    if (!doc || !doc->is_object()) return;
    const Value& v = *doc;
    gemFields f;
    std::string session, kind;
    if (!readGemRaw(v, f) || !readString(v, "sessionId", session) || !readString(v, "kind", kind)) return;
    const Value* dirs = raw(v, "directories");
    if (dirs != nullptr && !dirs->is_array()) return;
    const Value* set = raw(v, "$set");
    if (set != nullptr && !set->is_object()) return;
    if (set != nullptr) {
      if (const Value* msgs = raw(*set, "messages"); msgs != nullptr && msgs->is_array()) {
        replay.reset();
        out.snapshot = true;
        for (const Value& m : msgs->items()) {
          gemFields mf;
          if (!readGemRaw(m, mf)) continue;
          replay.upsert(gemEntry{std::string(m.raw(line)), mf.id});
        }
      }
      if (workspace.empty()) firstDirectory(raw(*set, "directories"), workspace);
      return;
    }
    if (!f.type.empty()) {
      replay.upsert(gemEntry{std::string(line), f.id});
      return;
    }
    if (!session.empty()) {
      if (!haveSession) {
        out.sessionID = safeID(session);
        haveSession = true;
        if (!kind.empty() && kind != "main") out.ignore = true;
      }
      if (workspace.empty()) firstDirectory(dirs, workspace);
    }
  });
  if (out.ignore) return out;
  const std::string session = haveSession ? out.sessionID : safeID(conversation_id);
  std::string contextFolder;
  for (const gemEntry& e : replay.entries()) {
    auto doc = json::ParseValue(e.raw);
    if (!doc) continue;
    gemFields f;
    if (!readGemRaw(*doc, f)) continue;
    if (f.type != "user" && f.type != "gemini") continue;
    const bool user = f.type == "user";
    if (user && contextFolder.empty()) contextFolder = contextWorkspace(f.content);
    auto at = messageTime(f.timestamp);
    if (!at) continue;
    bool inRegion = false;
    std::string text = geminiText(f.content, user, inRegion);
    if (text.empty()) continue;
    Record r;
    r.ID = messageID(f.id, e.raw);
    r.Role = user ? "user" : "assistant";
    r.TS = *at;
    r.Text = std::move(text);
    r.SessionID = session;
    out.records.push_back(std::move(r));
  }
  const std::string& cwd = workspace.empty() ? contextFolder : workspace;
  for (Record& r : out.records) r.Cwd = cwd;
  return out;
}

}  // namespace deck::recallo::memsync
