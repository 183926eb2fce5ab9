/*
 * Turns a stream of JSON lines into Events and derives friction signals and token deltas from
 * them. Bytes flow from a ReadFn through scanLines, which cuts them into lines, to parseLine,
 * where decodeLine checks the field types and the line's type then picks the event kind. Line and
 * Block borrow pointers into the parsed Json and are valid only while that document lives, whereas
 * an Event holds its own copies. The anonymous-namespace helpers report bad input through return
 * values, so a refused line is skipped and scanning goes on. UsageFolder works afterwards on
 * finished events and keeps state between calls.
 */
#include "conversation/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::conversation {

using Json = nlohmann::ordered_json;

namespace {

// Go's decoder refuses a line whose known key has the wrong type; such a
// line is not one of ours. Null leaves the field empty.
bool readString(const Json& obj, const char* key, std::string& out) {
  // A missing key and a null both count as success and leave `out` as the caller set it, so
  // defaults must be in place before the call.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // A number written with a fraction, such as 10.0, is stored as a float and fails this check,
  // which refuses the whole line.
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

// A present, non-null raw value.
const Json* rawField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into `obj` itself, so the result must not be used after the document is gone.
  return &*it;
}

// A content block as the parser reads it.
struct Block {
  std::string type, text, name;
  // Both pointers are borrowed from the parsed document; null means the key was missing or null.
  const Json* input = nullptr;
  const Json* content = nullptr;
  bool isError = false;
};

// The value as a list of blocks; false when it is not one.
bool readBlocks(const Json& v, std::vector<Block>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    Block b;
    // A null item becomes an empty block and keeps its place in the list. One item of another
    // non-object kind, or with a wrongly typed key, fails the whole list and leaves `out` partly
    // filled.
    if (item.is_null()) {
      out.push_back(b);
      continue;
    }
    if (!item.is_object()) return false;
    if (!readString(item, "type", b.type) || !readString(item, "text", b.text) ||
        !readString(item, "name", b.name) || !readBool(item, "is_error", b.isError)) {
      return false;
    }
    b.input = rawField(item, "input");
    b.content = rawField(item, "content");
    out.push_back(b);
  }
  return true;
}

// Reduces content to plain text by recursion: a string is itself, a block list is joined with
// newlines, and anything else is dumped as JSON, so {"k":1} stays readable as that text.
std::string flattenContent(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::vector<Block> blocks;
  if (!readBlocks(v, blocks)) return v.dump();
  std::string out;
  // Tested instead of out.empty(), because an empty first piece still needs its separator:
  // [{"content":[]},{"text":"b"}] gives "\nb".
  bool first = true;
  for (const auto& b : blocks) {
    std::string text;
    // Text wins over nested content when a block has both. A block with neither, such as a
    // tool_use with only a name and input, adds no text and no newline.
    if (!b.text.empty()) {
      text = b.text;
    } else if (b.content != nullptr) {
      text = flattenContent(*b.content);
    } else {
      continue;
    }
    if (!first) out += '\n';
    out += text;
    first = false;
  }
  return out;
}

// The decoded line record.
struct Line {
  // The strings are copies, but message, msgContent and content point into the Json given to
  // decodeLine, so a Line must not outlive it.
  std::string type, uuid, parentUuid, timestamp, cwd, sessionId, model, agentId, toolUseID;
  bool isSidechain = false, isMeta = false, isError = false;
  const Json* message = nullptr;  // an object when present
  std::string msgID, msgRole, msgModel;
  const Json* msgContent = nullptr;
  bool hasUsage = false;
  int64_t in = 0, out = 0, cacheWrite = 0, cacheRead = 0;
  const Json* content = nullptr;
};

bool decodeLine(const Json& j, Line& l) {
  // A bare null is accepted with every field at its default; parseLine then files it as a meta
  // event.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (!readString(j, "type", l.type) || !readString(j, "uuid", l.uuid) ||
      !readString(j, "parentUuid", l.parentUuid) || !readString(j, "timestamp", l.timestamp) ||
      !readString(j, "cwd", l.cwd) || !readString(j, "sessionId", l.sessionId) || !readString(j, "model", l.model) ||
      !readBool(j, "isSidechain", l.isSidechain) || !readString(j, "agentId", l.agentId) ||
      !readBool(j, "isMeta", l.isMeta) || !readBool(j, "is_error", l.isError) ||
      !readString(j, "toolUseID", l.toolUseID)) {
    return false;
  }
  l.content = rawField(j, "content");
  if (const Json* m = rawField(j, "message")) {
    // Null was filtered out by rawField, so a message of any other non-object kind refuses the
    // line. The same holds for usage below.
    if (!m->is_object()) return false;
    l.message = m;
    if (!readString(*m, "id", l.msgID) || !readString(*m, "role", l.msgRole) || !readString(*m, "model", l.msgModel)) {
      return false;
    }
    l.msgContent = rawField(*m, "content");
    if (const Json* u = rawField(*m, "usage")) {
      if (!u->is_object()) return false;
      l.hasUsage = true;
      if (!readInt(*u, "input_tokens", l.in) || !readInt(*u, "output_tokens", l.out) ||
          !readInt(*u, "cache_creation_input_tokens", l.cacheWrite) ||
          !readInt(*u, "cache_read_input_tokens", l.cacheRead)) {
        return false;
      }
    }
  }
  return true;
}

bool isToolResultType(std::string_view t) { return t == "tool_result" || t == "tool-result"; }

std::string textContent(const Line& l) {
  // The message's content takes precedence; the top-level content is read only when there is no
  // message content.
  if (l.message != nullptr && l.msgContent != nullptr) return flattenContent(*l.msgContent);
  if (l.content != nullptr) return flattenContent(*l.content);
  return "";
}

// Expects `type` already lowercased. Sidechain and meta lines return zeros, which also keeps
// parseLine from setting IsError on them.
Signals computeSignals(const Line& l, const std::string& type) {
  Signals s;
  if (l.isSidechain || l.isMeta) return s;
  if (type == "user") {
    if (l.msgContent == nullptr) return s;
    if (l.msgContent->is_string()) {
      s.Interrupt = IsInterruptText(l.msgContent->get_ref<const std::string&>());
      return s;
    }
    std::vector<Block> blocks;
    if (!readBlocks(*l.msgContent, blocks)) return s;
    for (const auto& b : blocks) {
      if (b.type == "text" && IsInterruptText(b.text)) s.Interrupt = true;
      // Each failed result counts once, as a rejection if its flattened text holds a reject phrase
      // and as an error otherwise.
      if (b.type == "tool_result" && b.isError) {
        std::string text = b.content ? flattenContent(*b.content) : "";
        if (IsRejectText(text)) {
          ++s.ToolRejects;
        } else {
          ++s.ToolErrors;
        }
      }
    }
  } else if (type == "tool_use") {
    // The line itself is the call, so it counts as one even when its content list is empty.
    s.ToolCalls = 1;
  } else if (type == "assistant") {
    if (l.msgContent == nullptr || !l.msgContent->is_array()) return s;
    std::vector<Block> blocks;
    if (!readBlocks(*l.msgContent, blocks)) return s;
    for (const auto& b : blocks) {
      if (b.type == "tool_use") ++s.ToolCalls;
    }
  } else if (isToolResultType(type) && l.isError) {
    if (IsRejectText(textContent(l))) {
      s.ToolRejects = 1;
    } else {
      s.ToolErrors = 1;
    }
  }
  return s;
}

// The first named tool_use block of the message's content.
bool extractToolUse(const Line& l, std::string& name, std::string& args) {
  // On false, name and args stay untouched, so parseLine can pass the event's fields directly.
  if (l.msgContent == nullptr) return false;
  std::vector<Block> blocks;
  if (!readBlocks(*l.msgContent, blocks)) return false;
  for (const auto& b : blocks) {
    if (b.type == "tool_use" && !b.name.empty()) {
      name = b.name;
      // dump() writes compact JSON, and ordered_json keeps the keys in input order. A call without
      // input gives empty args.
      args = b.input ? b.input->dump() : "";
      return true;
    }
  }
  return false;
}

void setIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void setIfNotZero(nlohmann::ordered_json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void setRaw(nlohmann::ordered_json& j, const char* key, const std::string& raw) {
  if (raw.empty()) return;
  // Exceptions are off, so text that isn't valid JSON comes back discarded and the key is left
  // out. Valid text is embedded as a JSON value, not as a quoted string.
  auto v = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (!v.is_discarded()) j[key] = std::move(v);
}

}  // namespace

// `out` is assigned only at the end, so a refused line leaves the caller's event as it was.
bool parseLine(std::string_view line, Event& out) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded()) return false;
  // Borrows from `j`; both live until the function returns.
  Line l;
  if (!decodeLine(j, l)) return false;
  Event e;
  e.Raw = std::string(line);
  e.MessageUUID = l.uuid;
  e.ParentUUID = l.parentUuid;
  e.Model = l.model;
  e.IsSidechain = l.isSidechain;
  e.AgentID = l.agentId;
  e.IsMeta = l.isMeta;
  e.Role = l.msgRole;
  e.Cwd = l.cwd;
  // Lowercased so that "Assistant" matches too; Raw keeps the original spelling.
  std::string type = ToLowerASCII(l.type);
  e.signals = computeSignals(l, type);
  e.hasSignals = true;
  e.IsError = e.signals.ToolRejects + e.signals.ToolErrors > 0;
  // A missing or unparsable time leaves Timestamp at its default and doesn't refuse the line.
  if (!l.timestamp.empty()) {
    if (auto t = ParseRFC3339(l.timestamp)) e.Timestamp = *t;
  }
  if (type == "user") {
    e.Type = EventType::kUser;
    e.Content = textContent(l);
  } else if (type == "system") {
    e.Type = EventType::kSystem;
    e.Content = textContent(l);
  } else if (type == "tool_use") {
    e.Type = EventType::kToolUse;
    // The result is ignored: without a named block the event is still a tool use, only with no
    // name or arguments.
    extractToolUse(l, e.ToolName, e.ToolArgs);
  } else if (type == "assistant") {
    e.Type = EventType::kAssistant;
    e.Content = textContent(l);
    if (l.message != nullptr) {
      e.MessageID = l.msgID;
      // The message's own model replaces the one on the line when it is present.
      if (!l.msgModel.empty()) e.Model = l.msgModel;
      if (l.hasUsage) {
        e.InputTokens = l.in;
        e.OutputTokens = l.out;
        e.CacheCreationTokens = l.cacheWrite;
        e.CacheReadTokens = l.cacheRead;
      }
    }
    // Runs after content and usage are filled, so an assistant line with a call becomes a tool use
    // that still carries its text and tokens.
    if (extractToolUse(l, e.ToolName, e.ToolArgs)) e.Type = EventType::kToolUse;
  } else if (isToolResultType(type)) {
    e.Type = EventType::kToolResult;
    e.Content = textContent(l);
  } else {
    // Unknown types keep the common fields set above, but get no Content.
    e.Type = EventType::kMeta;
  }
  out = std::move(e);
  return true;
}

// `line` carries an unfinished line from one read to the next, so line ends need not match read
// boundaries.
std::optional<Error> scanLines(const ReadFn& read, const std::function<void(std::string_view)>& fn) {
  std::vector<char> buf(kReadBufferSize);
  std::string line;
  bool dropping = false;  // the current line grew past the cap
  auto finish = [&] {
    if (!dropping) {
      std::string_view v(line);
      if (v.ends_with('\r')) v.remove_suffix(1);
      if (!v.empty()) fn(v);
    }
    line.clear();
    dropping = false;
  };
  auto append = [&](const char* p, size_t n) {
    if (dropping) return;
    // A line of exactly kMaxLineBytes is kept. The count excludes "\n" but includes a "\r" before
    // it.
    if (line.size() + n > kMaxLineBytes) {
      dropping = true;
      // Swapping with an empty string gives the large buffer back, where clear() would usually
      // keep its capacity. Until finish() resets the flag, the rest of the line is ignored.
      std::string().swap(line);
      return;
    }
    line.append(p, n);
  };
  for (;;) {
    auto got = read(buf.data(), buf.size());
    if (!got) {
      // An unfinished line is not passed to fn on a read error, since it may be cut off anywhere.
      return got.error();
    }
    if (*got == 0) break;
    const char* p = buf.data();
    const char* end = p + *got;
    while (p < end) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', end - p));
      if (nl == nullptr) {
        append(p, end - p);
        break;
      }
      append(p, nl - p);
      finish();
      p = nl + 1;
    }
  }
  // Hands over a last line that has no line end.
  if (!line.empty() || dropping) finish();
  return std::nullopt;
}

ParseResult Parse(const ReadFn& read) {
  ParseResult r;
  r.error = scanLines(read, [&](std::string_view line) {
    Event e;
    if (parseLine(line, e)) r.events.push_back(std::move(e));
  });
  return r;
}

ParseResult ParseText(std::string_view text) {
  size_t pos = 0;
  return Parse([&](char* buf, size_t n) -> Result<size_t> {
    // Becomes 0 once the text is used up, which ends the scan: 100000 bytes are served as 65536,
    // 34464 and 0.
    size_t k = std::min(n, text.size() - pos);
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  });
}

ParseResult ParseFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ParseResult r;
    r.error = ErrnoError(Sprintf("open %s", path), errno);
    return r;
  }
  auto r = Parse([&](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t k = ::read(fd, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      // A read interrupted by a signal is retried, not reported as a failure.
      if (errno == EINTR) continue;
      return Fail(ErrnoError(Sprintf("read %s", path), errno));
    }
  });
  ::close(fd);
  return r;
}

Signals SignalsOf(const Event& e) {
  // parseLine has already computed these. An event without them is parsed again from Raw, and
  // gives zeros if Raw is empty or refused.
  if (e.hasSignals) return e.signals;
  if (e.Raw.empty()) return {};
  Event again;
  if (!parseLine(e.Raw, again)) return {};
  return again.signals;
}

bool IsInterruptText(std::string_view text) {
  // The prefix stops before the closing bracket, so variants such as "... by user for tool use]"
  // match as well.
  return HasPrefix(TrimSpace(text), "[Request interrupted by user");
}

bool IsRejectText(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kPhrases{
      "The user doesn't want to proceed with this tool use",
      "The user doesn\u2019t want to proceed with this tool use",
      "The user doesn't want to take this action right now",
      "The user doesn\u2019t want to take this action right now",
      "User rejected tool use",
      "tool use was rejected",
  };
  for (auto p : kPhrases) {
    // A case-sensitive search anywhere in the text; the phrases come with both the plain and the
    // typographic apostrophe.
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Keeps a high-water mark per id and counter and returns only the growth. Inputs of 10, 25, 20 and
// 26 for one id give 10, 15, 0 and 1.
Usage UsageFolder::Delta(const Event& e) {
  Usage now{e.InputTokens, e.OutputTokens, e.CacheCreationTokens, e.CacheReadTokens};
  // Without an id repeats can't be recognised, so the usage counts in full and nothing is stored.
  if (e.MessageID.empty()) return now;
  auto it = seen_.find(e.MessageID);
  if (it == seen_.end()) {
    it = seen_.emplace(e.MessageID, Usage{}).first;
    // Order is by first sight; a repeat doesn't move its id back. Ids must enter and leave seen_
    // and order_ together, or eviction would miss entries.
    order_.push_back(e.MessageID);
    if (order_.size() > kMaxIDs) {
      // The new id is never the oldest one, so `it` stays valid.
      seen_.erase(order_.front());
      order_.pop_front();
    }
  }
  // A reference into the map, so step() raises the stored marks in place.
  Usage& had = it->second;
  auto step = [](int64_t now_v, int64_t& had_v) {
    int64_t d = now_v > had_v ? now_v - had_v : 0;
    if (now_v > had_v) had_v = now_v;
    return d;
  };
  Usage d;
  d.In = step(now.In, had.In);
  d.Out = step(now.Out, had.Out);
  d.CacheWrite = step(now.CacheWrite, had.CacheWrite);
  d.CacheRead = step(now.CacheRead, had.CacheRead);
  return d;
}

nlohmann::ordered_json EventToJSON(const Event& e) {
  // ordered_json writes keys in insertion order, so the order of the statements below is the order
  // in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = e.Type;
  setIfNotEmpty(j, "messageUUID", e.MessageUUID);
  setIfNotEmpty(j, "parentUUID", e.ParentUUID);
  j["timestamp"] = FormatRFC3339Nano(e.Timestamp);
  setIfNotEmpty(j, "content", e.Content);
  setIfNotEmpty(j, "toolName", e.ToolName);
  setRaw(j, "toolArgs", e.ToolArgs);
  setIfNotEmpty(j, "model", e.Model);
  setIfNotZero(j, "inputTokens", e.InputTokens);
  setIfNotZero(j, "outputTokens", e.OutputTokens);
  setIfNotZero(j, "cacheCreationTokens", e.CacheCreationTokens);
  setIfNotZero(j, "cacheReadTokens", e.CacheReadTokens);
  setIfNotEmpty(j, "messageId", e.MessageID);
  if (e.IsSidechain) j["isSidechain"] = true;
  setIfNotEmpty(j, "agentId", e.AgentID);
  setRaw(j, "raw", e.Raw);
  return j;
}

}  // namespace deck::conversation
