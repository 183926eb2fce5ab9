/*
 * Turns single lines of JSON into Event records, and an Event back into JSON. ParseLine and
 * ParseTranscriptLine both parse the text, decode it into a RawLine and pass that on by its type
 * to the functions that build events. A line that does not parse, or has a known member of the
 * wrong type, yields no events instead of an error. The Raw records point into the parsed tree, so
 * the tree must outlive them, and the src argument has to be the very text that tree was parsed
 * from.
 */
#include "assist/event.h"

#include <optional>

#include "base/rawjson.h"
#include "base/strings.h"

namespace deck::assist {
namespace {

using json::Value;

// Reads typed members the way a strict struct decoder does: an absent key or
// null keeps the zero value, a value of another JSON type spoils the record.
// With a repeated key every occurrence is checked and the last one counts.
class Fields {
 public:
  explicit Fields(const Value& obj) : obj_(obj) {}
  // A failure sticks but does not stop later reads, so callers read all members first and check
  // once at the end.
  bool ok() const { return ok_; }

  void Str(std::string_view key, std::string& out) {
    Each(key, [&](const Value& v) {
      if (v.is_string()) out = v.text();
      else ok_ = false;
    });
  }
  void Bool(std::string_view key, bool& out) {
    Each(key, [&](const Value& v) {
      if (v.is_bool()) out = v.boolean();
      else ok_ = false;
    });
  }
  void Int(std::string_view key, int64_t& out) {
    Each(key, [&](const Value& v) {
      // A number for which Int64 gives no value spoils the record just as a string would.
      auto n = v.is_number() ? v.Int64() : std::nullopt;
      if (n) out = *n;
      else ok_ = false;
    });
  }
  void Double(std::string_view key, double& out) {
    Each(key, [&](const Value& v) {
      auto n = v.is_number() ? v.Float64() : std::nullopt;
      if (n) out = *n;
      else ok_ = false;
    });
  }
  // Any value, null included (a raw value keeps the literal null).
  void Raw(std::string_view key, const Value*& out) {
    // Leaves out as nullptr when the key is absent, which callers tell apart from a JSON null. The
    // pointer leads into obj_.
    for (const auto& m : obj_.members())
      if (m.key == key) out = &m.value;
  }
  // A list of objects; null is an empty list.
  template <class F>
  void Objects(std::string_view key, F f) {
    Each(key, [&](const Value& v) {
      if (!v.is_array()) {
        ok_ = false;
        return;
      }
      for (const auto& item : v.items()) {
        if (item.is_null()) {
          // A null item is still reported, so the caller can keep an empty entry in its place.
          f(nullptr);
        } else if (item.is_object()) {
          f(&item);
        } else {
          ok_ = false;
          return;
        }
      }
    });
  }
  // Lets a callback spoil the outer record when a nested one turns out to be malformed.
  void Fail() { ok_ = false; }

 private:
  template <class F>
  void Each(std::string_view key, F f) {
    for (const auto& m : obj_.members())
      if (m.key == key && !m.value.is_null()) f(m.value);
  }

  const Value& obj_;
  bool ok_ = true;
};

struct RawDenial {
  std::string tool_name, tool_use_id;
  const Value* tool_input = nullptr;
};

// One record serves all line types; members a line lacks stay at their zero values. message stays
// raw because its shape varies: an object on assistant and user lines, a string on a denied
// permission.
struct RawLine {
  std::string type, subtype, session_id, model, permission_mode;
  const Value* message = nullptr;
  std::string error;
  bool is_api_error_message = false;
  std::string parent_tool_use_id;
  bool is_meta = false, is_sidechain = false;
  std::string timestamp, tool_name, tool_use_id, result;
  bool is_error = false;
  double total_cost_usd = 0;
  int64_t num_turns = 0;
  std::string terminal_reason;
  std::vector<RawDenial> denials;
};

// Shared by text, tool_use and tool_result blocks; type tells which of the members carry meaning.
struct RawBlock {
  std::string type, text, id, name;
  const Value* input = nullptr;
  std::string tool_use_id;
  const Value* content = nullptr;
  bool is_error = false;
};

struct RawMessage {
  std::string model;
  const Value* content = nullptr;
};

// Members are checked whatever the line's type, so a numeric "result" rejects an assistant line
// too. A bare null gives a blank record, whose empty type leads to no events.
std::optional<RawLine> DecodeLine(const Value& root) {
  if (!root.is_object()) {
    if (root.is_null()) return RawLine{};
    return std::nullopt;
  }
  RawLine l;
  Fields f(root);
  f.Str("type", l.type);
  f.Str("subtype", l.subtype);
  f.Str("session_id", l.session_id);
  f.Str("model", l.model);
  f.Str("permissionMode", l.permission_mode);
  f.Raw("message", l.message);
  f.Str("error", l.error);
  f.Bool("is_api_error_message", l.is_api_error_message);
  f.Str("parent_tool_use_id", l.parent_tool_use_id);
  f.Bool("isMeta", l.is_meta);
  f.Bool("isSidechain", l.is_sidechain);
  f.Str("timestamp", l.timestamp);
  f.Str("tool_name", l.tool_name);
  f.Str("tool_use_id", l.tool_use_id);
  f.Str("result", l.result);
  f.Bool("is_error", l.is_error);
  f.Double("total_cost_usd", l.total_cost_usd);
  f.Int("num_turns", l.num_turns);
  f.Str("terminal_reason", l.terminal_reason);
  f.Objects("permission_denials", [&](const Value* d) {
    RawDenial rd;
    if (d != nullptr) {
      Fields df(*d);
      df.Str("tool_name", rd.tool_name);
      df.Str("tool_use_id", rd.tool_use_id);
      df.Raw("tool_input", rd.tool_input);
      // One malformed denial rejects the entire line, not just that entry.
      if (!df.ok()) f.Fail();
    }
    l.denials.push_back(rd);
  });
  if (!f.ok()) return std::nullopt;
  return l;
}

// An absent raw value does not decode; null decodes to the zero record.
std::optional<RawMessage> DecodeMessage(const Value* v) {
  if (v == nullptr) return std::nullopt;
  RawMessage m;
  if (v->is_null()) return m;
  if (!v->is_object()) return std::nullopt;
  Fields f(*v);
  f.Str("model", m.model);
  f.Raw("content", m.content);
  if (!f.ok()) return std::nullopt;
  return m;
}

// Absent content, or content that is not a list, gives nullopt, while null gives an empty list. A
// single malformed block voids the whole list. Plain string content therefore fails here, and
// ParseTranscriptLine handles it before calling.
std::optional<std::vector<RawBlock>> DecodeBlocks(const Value* v) {
  if (v == nullptr) return std::nullopt;
  std::vector<RawBlock> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& item : v->items()) {
    RawBlock b;
    if (item.is_null()) {
      out.push_back(b);
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    Fields f(item);
    f.Str("type", b.type);
    f.Str("text", b.text);
    f.Str("id", b.id);
    f.Str("name", b.name);
    f.Raw("input", b.input);
    f.Str("tool_use_id", b.tool_use_id);
    f.Raw("content", b.content);
    f.Bool("is_error", b.is_error);
    if (!f.ok()) return std::nullopt;
    out.push_back(std::move(b));
  }
  return out;
}

// An absent value becomes an empty view, which compactJSON turns into "", whereas a JSON null
// keeps its source text.
std::string_view RawText(const Value* v, std::string_view src) {
  return v == nullptr ? std::string_view{} : v->raw(src);
}

// Strings come back decoded, and a list of blocks becomes its text blocks joined by line feeds, so
// texts "a" and "b" give two lines. A list without text blocks gives "". Anything else, including
// a list that does not decode as blocks, falls back to its JSON source.
std::string FlattenValue(const Value* v, std::string_view src) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->text();
  if (v->is_array()) {
    if (auto blocks = DecodeBlocks(v)) {
      std::vector<std::string_view> texts;
      for (const auto& b : *blocks)
        if (b.type == "text") texts.push_back(b.text);
      return Join(texts, "\n");
    }
  }
  return std::string(v->raw(src));
}

std::vector<Event> AssistantEvents(const RawLine& l, std::string_view src) {
  auto msg = DecodeMessage(l.message);
  if (!msg) return {};
  auto blocks = DecodeBlocks(msg->content);
  if (!blocks) return {};
  // Lines that belong to a parent tool call are left out; UserEvents does the same.
  if (!l.parent_tool_use_id.empty()) return {};
  std::vector<Event> out;
  // An error line becomes one event holding all its texts, and its tool_use blocks are dropped.
  // Reason stays empty when only the flag was set.
  if (!l.error.empty() || l.is_api_error_message) {
    std::vector<std::string_view> texts;
    for (const auto& b : *blocks)
      if (b.type == "text" && !b.text.empty()) texts.push_back(b.text);
    Event e;
    e.Kind = kKindError;
    e.IsError = true;
    e.Text = Join(texts, "\n");
    e.Reason = l.error;
    out.push_back(std::move(e));
    return out;
  }
  for (const auto& b : *blocks) {
    if (b.type == "text") {
      // Trimming serves only this test; the event keeps the text with its surrounding white space.
      if (TrimSpace(b.text).empty()) continue;
      Event e;
      e.Kind = kKindText;
      e.Text = b.text;
      e.Model = msg->model;
      out.push_back(std::move(e));
    } else if (b.type == "tool_use") {
      Event e;
      e.Kind = kKindToolUse;
      e.ToolName = b.name;
      e.ToolUseID = b.id;
      // Compacting comes first, so the limit applies to the compact form. A shortened input is
      // generally no longer valid JSON.
      e.ToolInput = shorten(compactJSON(RawText(b.input, src)), kMaxToolInput);
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<Event> ToolResults(const std::vector<RawBlock>& blocks, std::string_view src) {
  std::vector<Event> out;
  for (const auto& b : blocks) {
    // Other block types are passed over, so text blocks in a user line produce no event.
    if (b.type != "tool_result") continue;
    Event e;
    e.Kind = kKindToolResult;
    e.ToolUseID = b.tool_use_id;
    e.Text = shorten(FlattenValue(b.content, src), kMaxToolResult);
    e.IsError = b.is_error;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Event> UserEvents(const RawLine& l, std::string_view src) {
  if (!l.parent_tool_use_id.empty()) return {};
  auto msg = DecodeMessage(l.message);
  if (!msg) return {};
  auto blocks = DecodeBlocks(msg->content);
  if (!blocks) return {};
  return ToolResults(*blocks, src);
}

std::vector<Event> SystemEvents(const RawLine& l) {
  Event e;
  if (l.subtype == "init") {
    e.Kind = kKindInit;
    e.SessionID = l.session_id;
    e.Model = l.model;
    e.Mode = l.permission_mode;
  } else if (l.subtype == "permission_denied") {
    e.Kind = kKindPermission;
    e.ToolName = l.tool_name;
    e.ToolUseID = l.tool_use_id;
    // A message of another shape leaves Text empty, but the denial is still reported.
    if (l.message != nullptr && l.message->is_string()) e.Text = l.message->text();
  } else {
    return {};
  }
  return {std::move(e)};
}

std::vector<Event> ResultEvents(const RawLine& l, std::string_view src) {
  Event e;
  e.Kind = kKindResult;
  e.SessionID = l.session_id;
  e.Turns = l.num_turns;
  e.IsError = l.is_error;
  e.Reason = l.terminal_reason;
  e.Text = l.result;
  e.CostUSD = l.total_cost_usd;
  // The subtype stands in when no terminal reason was given: "max_turns" would become the Reason,
  // while "success" leaves it empty.
  if (l.terminal_reason.empty() && l.subtype != "success") e.Reason = l.subtype;
  for (const auto& d : l.denials)
    e.Denials.push_back({d.tool_name, d.tool_use_id, shorten(compactJSON(RawText(d.tool_input, src)), kMaxToolInput)});
  return {std::move(e)};
}

// Collapses repeated keys to the last value, as a decoder into a map does,
// and refuses numbers a double cannot hold.
bool Generic(const Value& in, Value& out) {
  switch (in.kind()) {
    case json::Kind::kNumber: {
      // One number that does not fit fails the whole conversion, and compactJSON then returns its
      // input unchanged.
      if (!in.Float64()) return false;
      out = in;
      return true;
    }
    case json::Kind::kArray: {
      out = Value::Array();
      for (const auto& item : in.items()) {
        Value v;
        if (!Generic(item, v)) return false;
        out.Push(std::move(v));
      }
      return true;
    }
    case json::Kind::kObject: {
      out = Value::Object();
      for (const auto& m : in.members()) {
        Value v;
        if (!Generic(m.value, v)) return false;
        out.Set(m.key, std::move(v));
      }
      return true;
    }
    default:
      out = in;
      return true;
  }
}

void AppendStr(Value& obj, std::string key, const std::string& v, bool omit_empty = true) {
  if (omit_empty && v.empty()) return;
  obj.Append(std::move(key), Value::String(v));
}

}  // namespace

// The limit counts bytes and leaves out the ellipsis, so the result can reach n + 3 bytes. The cut
// moves back to the start of a UTF-8 character: "aé" is 3 bytes, and with n = 2 byte 2 is a
// continuation byte, so cut drops to 1 and the result is "a…".
std::string shorten(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

// Gives inputs that differ only in spacing or key order the same text: {"b":1, "a":2} becomes
// {"a":2,"b":1}. Text that does not parse is returned as it is, so nothing is lost.
std::string compactJSON(std::string_view raw) {
  if (raw.empty()) return "";
  auto parsed = json::ParseValue(raw);
  if (!parsed) return std::string(raw);
  Value generic;
  if (!Generic(*parsed, generic)) return std::string(raw);
  json::EncodeOptions opts;
  opts.sort_keys = true;
  opts.escape_html = true;
  opts.float64_numbers = true;
  return json::Encode(generic, opts);
}

std::string flattenContent(std::string_view raw) {
  if (raw.empty()) return "";
  auto parsed = json::ParseValue(raw);
  if (!parsed) return std::string(raw);
  return FlattenValue(&*parsed, raw);
}

// Leaves ThreadID, Seq and At unset on the events it returns.
std::vector<Event> ParseLine(std::string_view line) {
  auto root = json::ParseValue(line);
  if (!root) return {};
  auto l = DecodeLine(*root);
  if (!l) return {};
  if (l->type == "result") return ResultEvents(*l, line);
  if (l->type == "system") return SystemEvents(*l);
  if (l->type == "assistant") return AssistantEvents(*l, line);
  if (l->type == "user") return UserEvents(*l, line);
  return {};
}

std::vector<Event> ParseTranscriptLine(std::string_view line) {
  auto root = json::ParseValue(line);
  if (!root) return {};
  auto l = DecodeLine(*root);
  if (!l || l->is_meta || l->is_sidechain) return {};
  Time at;
  // A missing or unreadable timestamp leaves the default time; the events are kept all the same.
  if (auto t = ParseRFC3339(l->timestamp)) at = *t;
  std::vector<Event> out;
  if (l->type == "user") {
    auto msg = DecodeMessage(l->message);
    if (!msg) return {};
    // String content is the user's own text, as opposed to a list of blocks, from which only tool
    // results are taken.
    if (msg->content != nullptr && msg->content->is_string()) {
      const std::string& text = msg->content->text();
      std::string_view trimmed = TrimSpace(text);
      // Text whose first visible character is "<" is dropped, so " <x> hi" yields no event.
      if (trimmed.empty() || trimmed.front() == '<') return {};
      Event e;
      e.Kind = kKindUser;
      e.Text = text;
      out.push_back(std::move(e));
    } else {
      out = UserEvents(*l, line);
    }
  } else if (l->type == "assistant") {
    out = AssistantEvents(*l, line);
  }
  // Events from one line share its time; their order in the list is the order of the blocks.
  for (auto& e : out) e.At = at;
  return out;
}

// The first four keys are written for every event, the others only when they differ from empty,
// zero or false. A cost of 0 therefore reads the same as no cost.
std::string EventJSON(const Event& e) {
  Value o = Value::Object();
  o.Append("threadId", Value::String(e.ThreadID));
  o.Append("seq", Value::Int(e.Seq));
  o.Append("kind", Value::String(e.Kind));
  o.Append("at", Value::String(FormatRFC3339Nano(e.At)));
  AppendStr(o, "text", e.Text);
  AppendStr(o, "toolName", e.ToolName);
  AppendStr(o, "toolUseId", e.ToolUseID);
  AppendStr(o, "toolInput", e.ToolInput);
  if (e.IsError) o.Append("isError", Value::Bool(true));
  AppendStr(o, "sessionId", e.SessionID);
  AppendStr(o, "model", e.Model);
  AppendStr(o, "mode", e.Mode);
  if (e.CostUSD != 0) o.Append("costUsd", Value::Double(e.CostUSD));
  if (e.Turns != 0) o.Append("turns", Value::Int(e.Turns));
  if (!e.Denials.empty()) {
    Value list = Value::Array();
    for (const auto& d : e.Denials) {
      Value dv = Value::Object();
      // Passing false keeps both keys in each denial even when they are empty; input is still left
      // out.
      AppendStr(dv, "toolName", d.ToolName, false);
      AppendStr(dv, "toolUseId", d.ToolUseID, false);
      AppendStr(dv, "input", d.Input);
      list.Push(std::move(dv));
    }
    o.Append("denials", std::move(list));
  }
  AppendStr(o, "reason", e.Reason);
  AppendStr(o, "status", e.Status);
  AppendStr(o, "note", e.Note);
  return json::Encode(o);
}

}  // namespace deck::assist
