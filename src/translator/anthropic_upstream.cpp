/*
 * Turns a Chat request body into a Messages body, and buffered Messages answers and error bodies
 * back into the Chat shape. Requests are read into a small struct holding just the members that
 * matter, converted into a second struct that mirrors the Messages body, and written out from
 * there. The conversion runs in a fixed order: the messages come first, because the choice of
 * tools looks at the finished history, and thinking comes last, because it depends on the history,
 * the tool choice and the token limit. Answers take the opposite way through the shared wire
 * types.
 */
#include "translator/anthropic_upstream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/jsonio.h"
#include "translator/thinking.h"
#include "translator/wire.h"
#include "translator/wire_read.h"

namespace deck::translator {

using jsonio::Ctx;
using jsonio::ObjectWriter;
using json::Value;

namespace {

// ---- the part of a Chat request that is read ----

struct chatInMsg {
  std::string role;
  // Kept as raw JSON because it may be a string, a list of parts or null; chatContentBlocks sorts
  // that out later.
  RawJSON content;
  std::vector<OpenAIToolCall> tool_calls;
  std::string tool_call_id;
};

// What is read of a Chat request. Both token limits use 0 for "not given", while temperature and
// top_p are optional because 0 is a real setting there and must still be sent. The raw members can
// take more than one JSON form and are decoded by their own conversion step.
struct chatInReq {
  std::string model;
  std::vector<chatInMsg> messages;
  int64_t max_tokens = 0;
  int64_t max_completion_tokens = 0;
  std::optional<double> temperature;
  std::optional<double> top_p;
  RawJSON stop;
  bool stream = false;
  std::vector<OpenAITool> tools;
  RawJSON tool_choice;
  std::string reasoning_effort;
  RawJSON thinking;
};

void ReadToolCall(const Value& v, Ctx& c, OpenAIToolCall& out) { wireread::Read(v, c, out); }

void ReadTool(const Value& v, Ctx& c, OpenAITool& out) { wireread::Read(v, c, out); }

void ReadChatRequest(const Value& v, Ctx& c, chatInReq& out) {
  // A name's place in this list is its case number in the switch below, so the two must change
  // together. The same holds for mkeys and the index j.
  static constexpr std::array<std::string_view, 12> keys{
      "model",  "messages", "max_tokens", "max_completion_tokens", "temperature",      "top_p",
      "stop",   "stream",   "tools",      "tool_choice",           "reasoning_effort", "thinking"};
  static constexpr std::array<std::string_view, 4> mkeys{"role", "content", "tool_calls", "tool_call_id"};
  jsonio::Fields(v, c, "chatInReq", keys, [&](int i, const Value& m) {
    switch (i) {
      case 0: jsonio::ReadString(m, c, "chatInReq.model", out.model); break;
      case 1:
        jsonio::ReadList(m, c, "chatInReq.messages", out.messages, [&](const Value& e, chatInMsg& msg) {
          jsonio::Fields(e, c, "chatInMsg", mkeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadString(f, c, "chatInMsg.role", msg.role);
            if (j == 1) jsonio::ReadRaw(f, c, msg.content);
            if (j == 2) {
              jsonio::ReadList(f, c, "chatInMsg.tool_calls", msg.tool_calls,
                               [&](const Value& t, OpenAIToolCall& call) { ReadToolCall(t, c, call); });
            }
            if (j == 3) jsonio::ReadString(f, c, "chatInMsg.tool_call_id", msg.tool_call_id);
          });
        });
        break;
      case 2: jsonio::ReadInt(m, c, "chatInReq.max_tokens", out.max_tokens); break;
      case 3: jsonio::ReadInt(m, c, "chatInReq.max_completion_tokens", out.max_completion_tokens); break;
      case 4: jsonio::ReadOptDouble(m, c, "chatInReq.temperature", out.temperature); break;
      case 5: jsonio::ReadOptDouble(m, c, "chatInReq.top_p", out.top_p); break;
      case 6: jsonio::ReadRaw(m, c, out.stop); break;
      case 7: jsonio::ReadBool(m, c, "chatInReq.stream", out.stream); break;
      case 8:
        jsonio::ReadList(m, c, "chatInReq.tools", out.tools, [&](const Value& e, OpenAITool& t) { ReadTool(e, c, t); });
        break;
      case 9: jsonio::ReadRaw(m, c, out.tool_choice); break;
      case 10: jsonio::ReadString(m, c, "chatInReq.reasoning_effort", out.reasoning_effort); break;
      case 11: jsonio::ReadRaw(m, c, out.thinking); break;
    }
  });
}

// ---- the Messages body that is written ----

struct outSource {
  // Either "base64", which uses media_type and data, or "url", which uses url; the unused strings
  // stay empty and are not written.
  std::string type;
  std::string media_type;
  std::string data;
  std::string url;
};

// One struct for the four kinds of block sent: text, image, tool_use and tool_result. Each kind
// fills its own members, and WriteBlock leaves out the empty ones, so a tool_result with empty
// text goes up without a content member.
struct outBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  RawJSON input;
  std::string tool_use_id;
  std::string content;
  std::optional<outSource> source;
};

struct outMsg {
  std::string role;
  std::vector<outBlock> content;
};

// The Messages body before it is written. An empty string or list, an unset optional, a false
// stream or a budget of 0 means the member is left out; model, max_tokens and messages are written
// in every case.
struct anthropicOutReq {
  std::string model;
  int64_t max_tokens = 0;
  std::string system;
  std::vector<outMsg> messages;
  std::vector<AnthropicTool> tools;
  std::optional<AnthropicToolChoice> tool_choice;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::vector<std::string> stop_sequences;
  bool stream = false;
  int64_t thinking_budget = 0;  // written as an enabled thinking object when above 0
};

void WriteBlock(std::string& out, const outBlock& b) {
  ObjectWriter w(out);
  w.Str("type", b.type);
  w.StrIfSet("text", b.text);
  w.StrIfSet("id", b.id);
  w.StrIfSet("name", b.name);
  w.RawIfSet("input", b.input);
  w.StrIfSet("tool_use_id", b.tool_use_id);
  w.StrIfSet("content", b.content);
  if (b.source) {
    // The nested writer adds to the same text as the outer one, so it must be ended before the
    // outer object goes on.
    ObjectWriter s(w.Key("source"));
    s.Str("type", b.source->type);
    s.StrIfSet("media_type", b.source->media_type);
    s.StrIfSet("data", b.source->data);
    s.StrIfSet("url", b.source->url);
    s.End();
  }
  w.End();
}

// Apart from WriteRequest, ChatToAnthropicRequest calls this too, to get the history as JSON for
// its check of open tool loops.
void WriteMessages(std::string& out, const std::vector<outMsg>& msgs) {
  out += '[';
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) out += ',';
    ObjectWriter m(out);
    m.Str("role", msgs[i].role);
    std::string& c = m.Key("content");
    c += '[';
    for (size_t j = 0; j < msgs[i].content.size(); ++j) {
      if (j > 0) c += ',';
      WriteBlock(c, msgs[i].content[j]);
    }
    c += ']';
    m.End();
  }
  out += ']';
}

// Writes the members in a fixed order, which the tests compare as exact text. Schemas and tool
// inputs are copied in as raw JSON, so they must be valid before they get here.
std::string WriteRequest(const anthropicOutReq& r) {
  std::string out;
  ObjectWriter w(out);
  w.Str("model", r.model);
  w.Int("max_tokens", r.max_tokens);
  w.StrIfSet("system", r.system);
  WriteMessages(w.Key("messages"), r.messages);
  if (!r.tools.empty()) {
    std::string& t = w.Key("tools");
    t += '[';
    for (size_t i = 0; i < r.tools.size(); ++i) {
      if (i > 0) t += ',';
      ObjectWriter tw(t);
      tw.Str("name", r.tools[i].Name);
      tw.StrIfSet("description", r.tools[i].Description);
      tw.Raw("input_schema", r.tools[i].InputSchema);
      tw.End();
    }
    t += ']';
  }
  if (r.tool_choice) {
    ObjectWriter c(w.Key("tool_choice"));
    c.Str("type", r.tool_choice->Type);
    c.StrIfSet("name", r.tool_choice->Name);
    c.End();
  }
  // Tests whether a value is there, not whether it is above 0, so a temperature of 0 is sent.
  if (r.temperature) w.Double("temperature", *r.temperature);
  if (r.top_p) w.Double("top_p", *r.top_p);
  if (!r.stop_sequences.empty()) {
    std::string& s = w.Key("stop_sequences");
    s += '[';
    for (size_t i = 0; i < r.stop_sequences.size(); ++i) {
      if (i > 0) s += ',';
      jsonio::AppendString(s, r.stop_sequences[i]);
    }
    s += ']';
  }
  w.BoolIfSet("stream", r.stream);
  if (r.thinking_budget > 0) {
    ObjectWriter t(w.Key("thinking"));
    t.Str("type", "enabled");
    t.Int("budget_tokens", r.thinking_budget);
    t.End();
  }
  w.End();
  return out;
}

// ---- conversion steps ----

std::optional<outSource> imageSourceFromURL(std::string_view url) {
  const std::string_view u = TrimSpace(url);
  if (HasPrefix(u, "data:")) {
    const std::string_view rest = u.substr(5);
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view header = rest.substr(0, comma);
    const std::string_view media = header.substr(0, header.find(';'));
    if (media.empty() || !Contains(header, "base64")) return std::nullopt;
    return outSource{.type = "base64", .media_type = std::string(media), .data = std::string(rest.substr(comma + 1))};
  }
  if (HasPrefix(u, "http://") || HasPrefix(u, "https://")) return outSource{.type = "url", .url = std::string(u)};
  return std::nullopt;
}

// One entry of a content list, with image_url.url lifted up into url.
struct chatPart {
  std::string type;
  std::string text;
  std::string url;
};

// The blocks for a message content in either Chat form: a string gives one text block, a list
// gives one block for each usable part. Empty, null, unreadable or other JSON gives no blocks
// rather than an error, and the callers then leave the message out, except for tool answers.
std::vector<outBlock> chatContentBlocks(std::string_view raw) {
  std::vector<outBlock> blocks;
  const std::string_view t = TrimSpace(raw);
  if (t.empty() || t == "null") return blocks;
  auto v = json::ParseValue(t);
  if (!v) return blocks;
  if (v->is_string()) {
    // An empty string gives no block, since Anthropic refuses empty text blocks.
    if (!v->text().empty()) blocks.push_back(outBlock{.type = "text", .text = v->text()});
    return blocks;
  }
  if (!v->is_array()) return blocks;
  std::vector<chatPart> parts;
  static constexpr std::array<std::string_view, 3> keys{"type", "text", "image_url"};
  static constexpr std::array<std::string_view, 1> ikeys{"url"};
  Ctx c{t, std::nullopt};
  jsonio::ReadList(*v, c, "content", parts, [&](const Value& e, chatPart& p) {
    jsonio::Fields(e, c, "part", keys, [&](int i, const Value& m) {
      if (i == 0) jsonio::ReadString(m, c, "part.type", p.type);
      if (i == 1) jsonio::ReadString(m, c, "part.text", p.text);
      if (i == 2) {
        jsonio::Fields(m, c, "part.image_url", ikeys,
                       [&](int, const Value& u) { jsonio::ReadString(u, c, "part.image_url.url", p.url); });
      }
    });
  });
  // A part that does not read makes the whole content count as empty, not just that part.
  if (!c.ok()) return blocks;
  for (const auto& p : parts) {
    // A part without a type counts as text. Parts of other kinds, such as input_audio, match
    // neither branch and are dropped.
    if (p.type == "text" || p.type.empty()) {
      if (!p.text.empty()) blocks.push_back(outBlock{.type = "text", .text = p.text});
    } else if (p.type == "image_url") {
      if (auto src = imageSourceFromURL(p.url)) blocks.push_back(outBlock{.type = "image", .source = std::move(src)});
    }
  }
  return blocks;
}

// The text alone, for places where only a string is sent: the system prompt and tool results.
// Images are left out, and the parts "a" and "b" become "a\nb".
std::string chatContentText(std::string_view raw) {
  std::vector<std::string> texts;
  for (auto& b : chatContentBlocks(raw)) {
    if (b.type == "text") texts.push_back(std::move(b.text));
  }
  return Join(texts, "\n");
}

// Tool-call arguments as the tool_use input: a JSON object, else {}.
RawJSON toolInput(std::string_view arguments) {
  const std::string_view a = TrimSpace(arguments);
  // The emptiness test must come first, because front() needs a character. The brace rules out
  // valid JSON that is no object, such as [1,2] or null, and ValidRaw rules out broken text such
  // as "{broken".
  if (a.empty() || a.front() != '{' || !jsonio::ValidRaw(a)) return "{}";
  return std::string(a);
}

// Adds blocks to the last message when it has the same role, else starts a new one, so roles
// alternate in the result. Two tool answers followed by a user text thus become one user message
// with three blocks, as Anthropic wants the results of parallel calls together.
void appendOutMsg(std::vector<outMsg>& msgs, std::string_view role, std::vector<outBlock> blocks) {
  if (!msgs.empty() && msgs.back().role == role) {
    auto& c = msgs.back().content;
    c.insert(c.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
    return;
  }
  msgs.push_back(outMsg{.role = std::string(role), .content = std::move(blocks)});
}

// Anthropic wants the answers to the previous turn's tool calls first.
void toolResultsFirst(outMsg& m) {
  // The stable form keeps the results in their own order and the other blocks in theirs. It
  // matters where a user text stood before a tool answer and both were merged into one message.
  std::stable_partition(m.content.begin(), m.content.end(), [](const outBlock& b) { return b.type == "tool_result"; });
}

// "auto" stays, "required" becomes "any", and an object naming a function becomes "tool" with that
// name. Whatever else comes, including an object without a name, gives no choice, so Anthropic's
// default applies. "none" is not handled here; the caller deals with it first.
std::optional<AnthropicToolChoice> chatToolChoiceToAnthropic(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  if (t.empty()) return std::nullopt;
  auto v = json::ParseValue(t);
  if (!v) return std::nullopt;
  if (v->is_string()) {
    if (v->text() == "auto") return AnthropicToolChoice{.Type = "auto"};
    if (v->text() == "required") return AnthropicToolChoice{.Type = "any"};
    return std::nullopt;
  }
  std::string name;
  static constexpr std::array<std::string_view, 1> keys{"function"};
  static constexpr std::array<std::string_view, 1> fkeys{"name"};
  Ctx c{t, std::nullopt};
  jsonio::Fields(*v, c, "tool_choice", keys, [&](int, const Value& f) {
    jsonio::Fields(f, c, "tool_choice.function", fkeys,
                   [&](int, const Value& n) { jsonio::ReadString(n, c, "tool_choice.function.name", name); });
  });
  if (!c.ok() || name.empty()) return std::nullopt;
  return AnthropicToolChoice{.Type = "tool", .Name = name};
}

// The tokens to think with, 0 for none. A readable thinking object that says enabled or disabled
// wins over the effort; any other type, or one that does not read, falls back to the effort. So
// "adaptive" with effort "low" gives the budget of "low".
int64_t chatThinkingBudget(std::string_view raw, std::string_view effort) {
  const std::string_view t = TrimSpace(raw);
  if (!t.empty()) {
    std::string type;
    int64_t budget = 0;
    static constexpr std::array<std::string_view, 2> keys{"type", "budget_tokens"};
    auto r = jsonio::Decode(t, [&](const Value& v, Ctx& c) {
      jsonio::Fields(v, c, "thinking", keys, [&](int i, const Value& m) {
        if (i == 0) jsonio::ReadString(m, c, "thinking.type", type);
        if (i == 1) jsonio::ReadInt(m, c, "thinking.budget_tokens", budget);
      });
    });
    // Anthropic takes no budget under 1024, so a smaller or missing one is replaced by the budget
    // of medium effort: 500 becomes 8192, while 3000 is kept.
    if (r && type == "enabled") return budget >= 1024 ? budget : BudgetOfEffort("medium");
    if (r && type == "disabled") return 0;
  }
  return BudgetOfEffort(effort);
}

std::vector<std::string> stopSequences(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  if (t.empty()) return {};
  std::vector<std::string> list;
  // Chat allows a list or a single string. The list is tried first, and only if that fails is the
  // value looked at as a string: "END" gives one sequence, while "" or 7 gives none.
  if (auto r = jsonio::Decode(t, [&](const Value& v, Ctx& c) { jsonio::ReadStringList(v, c, "stop", list); }); r) {
    return list;
  }
  auto v = json::ParseValue(t);
  if (v && v->is_string() && !v->text().empty()) return {v->text()};
  return {};
}

// Asks about the converted messages, so it must run after they are built.
bool hasToolBlocks(const std::vector<outMsg>& msgs) {
  for (const auto& m : msgs) {
    for (const auto& b : m.content) {
      if (b.type == "tool_use" || b.type == "tool_result") return true;
    }
  }
  return false;
}

// Anthropic requires max_tokens, which Chat callers may leave out, so this limit is used when none
// is given. It is also the least that is set when a thinking budget has to find its own limit.
constexpr int64_t kDefaultMaxTokens = 8192;

// ---- the answer that is read ----

struct anthropicMsgResp {
  std::string id;
  std::string model;
  // Content and usage stay raw in the first pass and are decoded in a second step into the shared
  // wire types.
  RawJSON content;
  std::string stop_reason;
  RawJSON usage;
  bool has_error = false;
  std::string error_message;
};

}  // namespace

// Needs the messages converted and merged before tools and thinking are settled, and the tool
// choice settled before thinking. Apart from a body that does not read, it fails only for a blank
// model, no messages or nothing left to send; other things that do not fit are dropped or
// adjusted.
Result<std::string> ChatToAnthropicRequest(std::string_view body) {
  chatInReq in;
  if (auto r = jsonio::Decode(body, [&](const Value& v, Ctx& c) { ReadChatRequest(v, c, in); }); !r) {
    return Fail(Errorf("malformed chat request: %w", r.error()));
  }
  if (TrimSpace(in.model).empty()) return Fail("model is required");
  if (in.messages.empty()) return Fail("messages array is required");

  anthropicOutReq out;
  out.model = in.model;
  out.stream = in.stream;
  out.temperature = in.temperature;
  out.top_p = in.top_p;

  // System and developer texts are gathered from anywhere in the conversation, because Messages
  // has one system prompt outside the list. Such a message leaves no gap: the user messages on
  // either side of it are merged.
  std::vector<std::string> system;
  for (const auto& m : in.messages) {
    if (m.role == "system" || m.role == "developer") {
      if (std::string s = chatContentText(m.content); !s.empty()) system.push_back(std::move(s));
    } else if (m.role == "assistant") {
      std::vector<outBlock> blocks = chatContentBlocks(m.content);
      for (const auto& call : m.tool_calls) {
        blocks.push_back(outBlock{
            .type = "tool_use", .id = call.ID, .name = call.Function.Name, .input = toolInput(call.Function.Arguments)});
      }
      // An assistant turn with neither text nor calls is skipped, as it would have empty content.
      if (!blocks.empty()) appendOutMsg(out.messages, "assistant", std::move(blocks));
    } else if (m.role == "tool") {
      std::vector<outBlock> blocks;
      // A tool answer gets its block even when its text is empty, because Anthropic refuses a
      // tool_use that has no matching tool_result.
      blocks.push_back(outBlock{.type = "tool_result", .tool_use_id = m.tool_call_id, .content = chatContentText(m.content)});
      appendOutMsg(out.messages, "user", std::move(blocks));
    } else {
      // Any role not named above, unknown ones included, is sent as the user's.
      std::vector<outBlock> blocks = chatContentBlocks(m.content);
      if (!blocks.empty()) appendOutMsg(out.messages, "user", std::move(blocks));
    }
  }
  // This is reached when, for example, there are only system messages, since the system prompt
  // alone is no conversation.
  if (out.messages.empty()) return Fail("messages contain no content");
  out.system = Join(system, "\n\n");

  // Chat temperatures go up to 2, Anthropic's only to 1, so 1.7 is sent as 1.
  if (out.temperature && *out.temperature > 1) out.temperature = 1.0;
  // Only one of the two is sent, and temperature wins.
  if (out.temperature && out.top_p) out.top_p.reset();
  // Can only be done once all messages are merged, as a later message may still add a tool result
  // to an earlier one.
  for (auto& m : out.messages) toolResultsFirst(m);
  out.stop_sequences = stopSequences(in.stop);

  // "none" would normally send no tools at all, but once the history holds
  // tool blocks Anthropic refuses a request without tool definitions, so the
  // tools stay and the choice says none.
  const bool choice_none = TrimSpace(in.tool_choice) == "\"none\"";
  if (!choice_none || hasToolBlocks(out.messages)) {
    for (const auto& t : in.tools) {
      // A tool without a type counts as a function; other types have no counterpart here and are
      // dropped.
      if (!t.Type.empty() && t.Type != "function") continue;
      const std::string_view params = TrimSpace(t.Function.Parameters);
      // Anthropic requires input_schema, so a function without parameters gets the schema of an
      // object with no properties.
      out.tools.push_back(AnthropicTool{
          .Name = t.Function.Name,
          .Description = t.Function.Description,
          .InputSchema = (params.empty() || params == "null") ? std::string(R"({"type":"object","properties":{}})")
                                                              : t.Function.Parameters,
      });
    }
    // A tool_choice without tools would be refused, so it is set only when at least one tool is
    // left.
    if (!out.tools.empty()) {
      out.tool_choice = choice_none ? std::optional(AnthropicToolChoice{.Type = "none"})
                                    : chatToolChoiceToAnthropic(in.tool_choice);
    }
  }

  // max_tokens counts when above 0, else max_completion_tokens, which may itself be 0 or less and
  // is then replaced below.
  int64_t limit = in.max_tokens > 0 ? in.max_tokens : in.max_completion_tokens;
  int64_t budget = chatThinkingBudget(in.thinking, in.reasoning_effort);
  if (budget > 0) {
    if (limit > 0) {
      // The budget has to stay under max_tokens, and this leaves at least 1024 tokens for the
      // answer. A limit of 4096 cuts 16000 to 3072; a limit of 1500 leaves 476, which is under the
      // minimum and turns thinking off below.
      budget = std::min(budget, limit - 1024);
    } else {
      // Without a limit from the caller, room for the answer is added to the budget: 16000 gives
      // 20096, while 2048 gives 6144 and is raised to 8192.
      limit = std::max(budget + 4096, kDefaultMaxTokens);
    }
  }
  if (limit <= 0) limit = kDefaultMaxTokens;
  // The limit is fixed before it is known whether thinking will be sent, so a request that loses
  // its thinking below keeps the raised limit.
  out.max_tokens = limit;

  // Anthropic refuses thinking together with a choice that forces a tool, and here the forced tool
  // wins.
  const bool forced_tool = out.tool_choice && (out.tool_choice->Type == "any" || out.tool_choice->Type == "tool");
  if (budget >= 1024 && !forced_tool) {
    // A tool loop whose assistant turns carry no thinking (Chat history never
    // does) is refused with thinking on, so it goes without.
    std::string msgs;
    WriteMessages(msgs, out.messages);
    if (!loopHasToolUseWithoutThinking(msgs)) {
      out.thinking_budget = budget;
      // Thinking does not go with a changed temperature and restricts top_p, so both are dropped.
      // They stay in place when thinking is not sent.
      out.temperature.reset();
      out.top_p.reset();
    }
  }
  return WriteRequest(out);
}

// Decodes in two passes, first the outer members and then content and usage, and builds one choice
// from the blocks. An error object in place of an answer is a failure, even though it is
// well-formed JSON.
Result<std::string> AnthropicResponseToChat(std::string_view body, std::string_view model, const Clock& clock) {
  anthropicMsgResp in;
  static constexpr std::array<std::string_view, 6> keys{"id", "model", "content", "stop_reason", "usage", "error"};
  static constexpr std::array<std::string_view, 1> ekeys{"message"};
  auto r = jsonio::Decode(body, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "anthropicMsgResp", keys, [&](int i, const Value& m) {
      switch (i) {
        case 0: jsonio::ReadString(m, c, "anthropicMsgResp.id", in.id); break;
        case 1: jsonio::ReadString(m, c, "anthropicMsgResp.model", in.model); break;
        case 2: jsonio::ReadRaw(m, c, in.content); break;
        case 3: jsonio::ReadString(m, c, "anthropicMsgResp.stop_reason", in.stop_reason); break;
        case 4: jsonio::ReadRaw(m, c, in.usage); break;
        case 5:
          // "error": null means no error, so the answer is read as usual.
          if (m.is_null()) break;
          in.has_error = m.is_object();
          jsonio::Fields(m, c, "anthropicMsgResp.error", ekeys,
                         [&](int, const Value& f) { jsonio::ReadString(f, c, "error.message", in.error_message); });
          break;
      }
    });
  });
  std::vector<ContentBlock> blocks;
  AnthropicWireUsage usage;
  // Each step runs only if the one before succeeded, so the message below reports the first
  // failure.
  if (r && !in.content.empty()) r = Unmarshal(in.content, blocks);
  if (r && !in.usage.empty()) r = Unmarshal(in.usage, usage);
  if (!r) return Fail(Errorf("decode upstream Anthropic response: %w", r.error()));
  if (in.has_error) return Fail(Sprintf("upstream returned an error object: %s", in.error_message));

  // Text blocks are joined without a separator, since they are pieces of one answer. Thinking
  // blocks are set apart by a blank line, and an empty one adds none: "a", "", "b" gives "a\n\nb".
  // Block types not named here, such as redacted_thinking, are left out.
  std::string text, reasoning;
  OpenAIMessage msg{.Role = "assistant"};
  for (const auto& b : blocks) {
    if (b.Type == "text") {
      text += b.Text;
    } else if (b.Type == "thinking") {
      if (!b.Thinking.empty() && !reasoning.empty()) reasoning += "\n\n";
      reasoning += b.Thinking;
    } else if (b.Type == "tool_use") {
      // A null input means no arguments; Chat clients expect an object.
      const std::string_view input = TrimSpace(b.Input);
      const bool none = input.empty() || input == "null";
      msg.ToolCalls.push_back(OpenAIToolCall{
          .ID = b.ID, .Type = "function",
          .Function = {.Name = b.Name, .Arguments = none ? std::string("{}") : std::string(input)}});
    }
  }
  // Content is left unset only when there are tool calls and no text; an answer with nothing in it
  // still gets the empty string. The field holds raw JSON, so the text must be quoted here.
  if (!text.empty() || msg.ToolCalls.empty()) msg.Content = json::QuoteJSONString(text, jsonio::kEscapeHTML);
  msg.ReasoningContent = reasoning;

  OpenAIResponse resp{
      .ID = chatCompletionID(in.id, clock),
      .Object = "chat.completion",
      .Created = clock.Now().Unix(),
      .Model = in.model.empty() ? std::string(model) : in.model,
      .Usage = usage.ToOpenAI(),
  };
  // Must be read before msg is moved into the choice.
  const bool has_calls = !msg.ToolCalls.empty();
  resp.Choices.push_back(OpenAIChoice{
      .Index = 0, .Message = std::move(msg), .FinishReason = MapAnthropicStopReason(in.stop_reason, has_calls)});
  return Marshal(resp);
}

// Returns the body unchanged unless it reads as JSON, says type "error" and has an error object,
// so a plain "Bad Gateway" or an error already in the OpenAI shape passes through.
std::string AnthropicErrorToChat(std::string_view body) {
  AnthropicError e;
  bool has_error = false;
  static constexpr std::array<std::string_view, 1> keys{"error"};
  if (!Unmarshal(body, e)) return std::string(body);
  // Unmarshal leaves no trace of whether the error object was there at all.
  (void)jsonio::Decode(body, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "AnthropicError", keys, [&](int, const Value& m) { has_error = m.is_object(); });
  });
  if (e.Type != "error" || !has_error) return std::string(body);
  std::string out;
  ObjectWriter w(out);
  {
    ObjectWriter o(w.Key("error"));
    // Anthropic has a single error type where the OpenAI shape has a code and a type, so it fills
    // both.
    o.Str("code", e.Error.Type);
    o.Str("message", e.Error.Message);
    o.Null("param");
    o.Str("type", e.Error.Type);
    o.End();
  }
  w.End();
  return out;
}

// A known stop reason decides alone: "end_turn" gives "stop" even when there are tool calls. The
// calls count only when the reason is empty or unknown.
std::string MapAnthropicStopReason(std::string_view stopReason, bool hasToolCalls) {
  if (stopReason == "end_turn" || stopReason == "stop_sequence" || stopReason == "pause_turn") return "stop";
  if (stopReason == "tool_use") return "tool_calls";
  if (stopReason == "max_tokens" || stopReason == "model_context_window_exceeded") return "length";
  if (stopReason == "refusal") return "content_filter";
  return hasToolCalls ? "tool_calls" : "stop";
}

std::string chatCompletionID(std::string_view messageID, const Clock& clock) {
  // The prefix is cut only if present, so "msg_01abc" gives "chatcmpl-01abc" and "other" gives
  // "chatcmpl-other".
  std::string_view rest = TrimPrefix(messageID, "msg_");
  if (!rest.empty()) return "chatcmpl-" + std::string(rest);
  return Sprintf("chatcmpl-%x", clock.Now().UnixNano());
}

bool ChatIncludesUsage(std::string_view body) {
  bool include = false;
  static constexpr std::array<std::string_view, 1> keys{"stream_options"};
  static constexpr std::array<std::string_view, 1> okeys{"include_usage"};
  auto r = jsonio::Decode(body, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "chatInReq", keys, [&](int, const Value& o) {
      jsonio::Fields(o, c, "stream_options", okeys,
                     [&](int, const Value& b) { jsonio::ReadBool(b, c, "stream_options.include_usage", include); });
    });
  });
  // The read has to succeed as well, so a broken body or a value such as "yes" counts as not asked
  // for.
  return r && include;
}

}  // namespace deck::translator
