/*
 * Pulls event lines from an upstream body and rewrites them as Chat Completions chunks, working
 * only when the reader asks for more. Read and Next both call fill, which takes lines from
 * readLine and hands them to handleLine until out holds unread bytes or the stream has ended or
 * failed. The id, model, usage, stop reason and block table are kept between lines because a later
 * event relies on what earlier ones set. Content chunks go through start first, so the role chunk
 * leads, and either finish or an error event writes the closing [DONE].
 */
#include "translator/stream_chat.h"

#include <array>
#include <cstring>

#include "base/rawjson.h"
#include "base/strings.h"
#include "translator/anthropic_upstream.h"
#include "translator/jsonio.h"

namespace deck::translator {

using jsonio::Ctx;
using jsonio::ObjectWriter;
using json::Value;

const Error ErrUnexpectedEOF("unexpected EOF");

namespace {

// One flat record serves all event types. A member that is absent keeps its default, so handleLine
// tests strings for emptiness, and a missing index reads as block 0.
struct anthropicStreamEvent {
  std::string type;
  int64_t index = 0;
  std::string message_id;
  std::string message_model;
  AnthropicWireUsage message_usage;
  std::string block_type;
  std::string block_id;
  std::string block_name;
  std::string delta_type;
  std::string delta_text;
  std::string delta_thinking;
  std::string delta_partial_json;
  std::string delta_stop_reason;
  AnthropicWireUsage usage;
  std::string error_type;
  std::string error_message;
};

// Usage blocks are read with the record's own reader, from their raw text.
void ReadUsageRaw(const Value& v, Ctx& c, AnthropicWireUsage& out) {
  // A null usage leaves out as it was.
  if (v.is_null()) return;
  // An error is stored only while c has none, so the first one found is kept.
  if (auto r = Unmarshal(v.raw(c.src), out); !r && c.ok()) c.err = r.error();
}

// The number passed to each callback is the position in the matching key array: "delta" is keys[4]
// and is read by case 4. Reordering an array means renumbering its cases too. False means the
// payload did not decode, and handleLine then drops the event.
bool ParseEvent(std::string_view payload, anthropicStreamEvent& ev) {
  static constexpr std::array<std::string_view, 7> keys{"type",  "index", "message", "content_block",
                                                        "delta", "usage", "error"};
  static constexpr std::array<std::string_view, 3> mkeys{"id", "model", "usage"};
  static constexpr std::array<std::string_view, 3> bkeys{"type", "id", "name"};
  static constexpr std::array<std::string_view, 5> dkeys{"type", "text", "thinking", "partial_json", "stop_reason"};
  static constexpr std::array<std::string_view, 2> ekeys{"type", "message"};
  auto r = jsonio::Decode(payload, [&](const Value& v, Ctx& c) {
    jsonio::Fields(v, c, "anthropicStreamEvent", keys, [&](int i, const Value& m) {
      switch (i) {
        case 0: jsonio::ReadString(m, c, "type", ev.type); break;
        case 1: jsonio::ReadInt(m, c, "index", ev.index); break;
        case 2:
          jsonio::Fields(m, c, "message", mkeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadString(f, c, "message.id", ev.message_id);
            if (j == 1) jsonio::ReadString(f, c, "message.model", ev.message_model);
            if (j == 2) ReadUsageRaw(f, c, ev.message_usage);
          });
          break;
        case 3:
          jsonio::Fields(m, c, "content_block", bkeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadString(f, c, "content_block.type", ev.block_type);
            if (j == 1) jsonio::ReadString(f, c, "content_block.id", ev.block_id);
            if (j == 2) jsonio::ReadString(f, c, "content_block.name", ev.block_name);
          });
          break;
        case 4:
          jsonio::Fields(m, c, "delta", dkeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadString(f, c, "delta.type", ev.delta_type);
            if (j == 1) jsonio::ReadString(f, c, "delta.text", ev.delta_text);
            if (j == 2) jsonio::ReadString(f, c, "delta.thinking", ev.delta_thinking);
            if (j == 3) jsonio::ReadString(f, c, "delta.partial_json", ev.delta_partial_json);
            if (j == 4) jsonio::ReadString(f, c, "delta.stop_reason", ev.delta_stop_reason);
          });
          break;
        case 5: ReadUsageRaw(m, c, ev.usage); break;
        case 6:
          jsonio::Fields(m, c, "error", ekeys, [&](int j, const Value& f) {
            if (j == 0) jsonio::ReadString(f, c, "error.type", ev.error_type);
            if (j == 1) jsonio::ReadString(f, c, "error.message", ev.error_message);
          });
          break;
      }
    });
  });
  return r.has_value();
}

// Chunk members are written in alphabetical order, as a map would give them.
std::string StrDelta(std::string_view key, std::string_view value) {
  std::string out;
  ObjectWriter w(out);
  w.Str(key, value);
  w.End();
  return out;
}

}  // namespace

// The creation time is taken once, so all chunks of an answer carry the same value. The clock is
// kept by pointer for making ids later and must outlive the stream.
AnthropicToChatStream::AnthropicToChatStream(std::unique_ptr<UpstreamBody> src_, std::string model_, bool includeUsage_,
                                             const Clock& clock)
    : src(std::move(src_)),
      includeUsage(includeUsage_),
      model(std::move(model_)),
      created(clock.Now().Unix()),
      clock_(&clock) {
  // This is starting capacity, not a limit; br grows beyond it when a line is longer.
  br.reserve(kChatStreamReadBuffer);
}

std::unique_ptr<AnthropicToChatStream> NewAnthropicToChatStream(std::unique_ptr<UpstreamBody> src, std::string model,
                                                                bool includeUsage, const Clock& clock) {
  return std::make_unique<AnthropicToChatStream>(std::move(src), std::move(model), includeUsage, clock);
}

void AnthropicToChatStream::Close() {
  if (src) src->Close();
}

// Gives a line without its ending, nullopt once nothing is left, or an error. An empty string is a
// real blank line, which handleLine needs to see, and differs from nullopt.
Result<std::optional<std::string>> AnthropicToChatStream::readLine() {
  for (;;) {
    const size_t nl = br.find('\n', brPos);
    // Once the source has ended, the bytes left over count as a last line even without a line
    // feed.
    if (nl != std::string::npos || srcEnded) {
      const size_t end = nl == std::string::npos ? br.size() : nl;
      // The length leaves out the line feed but includes a carriage return: 4194304 bytes pass,
      // one more fails.
      if (end - brPos > kChatStreamMaxLine) return Fail("upstream SSE line too long");
      if (nl == std::string::npos && end == brPos) return std::optional<std::string>();
      // The line is copied because br is erased and refilled by later calls.
      std::string line(TrimRight(std::string_view(br).substr(brPos, end - brPos), "\r\n"));
      brPos = nl == std::string::npos ? br.size() : nl + 1;
      return std::optional<std::string>(std::move(line));
    }
    // Checking the unfinished line before each read bounds br to the limit plus one piece, even if
    // a line feed never comes.
    if (br.size() - brPos > kChatStreamMaxLine) return Fail("upstream SSE line too long");
    // Keep only the unfinished line before reading more.
    br.erase(0, brPos);
    brPos = 0;
    auto piece = src->Next();
    if (!piece) return Fail(piece.error());
    if (!*piece) {
      // Going round again lets the leftover bytes come out as a line before the end is reported,
      // and the source is not asked again.
      srcEnded = true;
      continue;
    }
    br += **piece;
  }
}

// Loops because many lines, such as a ping or a blank one, convert to nothing. It returns with
// unread bytes in out, or with out empty at the normal end.
Result<void> AnthropicToChatStream::fill() {
  while (outPos == out.size()) {
    out.clear();
    outPos = 0;
    // Reached only when all output has been handed over, so an error follows the text converted
    // before it. As err is never cleared, later calls stop here without touching the source.
    if (err) return Fail(*err);
    if (done) return {};
    auto line = readLine();
    if (!line) {
      err = line.error();
      continue;
    }
    if (!*line) {
      if (final) {
        done = true;
      } else if (!stop.empty()) {
        // A stop reason arrived but message_stop did not: the answer is whole.
        finish();
        done = true;
      } else {
        // Also covers an upstream that sent no bytes at all.
        err = ErrUnexpectedEOF;
      }
      continue;
    }
    handleLine(**line);
    // Ends reading at message_stop or an error event, even if the upstream keeps its body open.
    if (final) done = true;
  }
  return {};
}

// With 200 bytes waiting and n = 128, two calls give 128 and then 72. An n of 0 would look like
// the end of the stream.
Result<size_t> AnthropicToChatStream::Read(char* buf, size_t n) {
  if (auto r = fill(); !r) return Fail(r.error());
  const size_t k = std::min(n, out.size() - outPos);
  if (k > 0) std::memcpy(buf, out.data() + outPos, k);
  outPos += k;
  return k;
}

// Hands over everything unread at once. It shares outPos with Read, so neither repeats bytes the
// other has delivered.
Result<std::optional<std::string>> AnthropicToChatStream::Next() {
  if (auto r = fill(); !r) return Fail(r.error());
  if (outPos == out.size()) return std::optional<std::string>();
  std::string piece = out.substr(outPos);
  outPos = out.size();
  return std::optional<std::string>(std::move(piece));
}

// The delta is inserted as raw JSON, so it must already be a complete object, "{}" at the least.
// An empty finishReason is written as null.
void AnthropicToChatStream::chunk(const std::string& delta, std::string_view finishReason) {
  out += "data: ";
  ObjectWriter w(out);
  {
    std::string& choices = w.Key("choices");
    choices += '[';
    ObjectWriter ch(choices);
    ch.Key("delta") += delta;
    if (finishReason.empty()) {
      ch.Null("finish_reason");
    } else {
      ch.Str("finish_reason", finishReason);
    }
    ch.Int("index", 0);
    // The inner object has to be closed before the bracket and the outer members are appended, as
    // the text is built strictly in order.
    ch.End();
    choices += ']';
  }
  w.Int("created", created);
  w.Str("id", id);
  w.Str("model", model);
  w.Str("object", "chat.completion.chunk");
  w.End();
  out += "\n\n";
}

// Runs its body once. Handlers call it freely, so the role chunk comes first even when
// message_start never arrived.
void AnthropicToChatStream::start() {
  if (started) return;
  started = true;
  // The id must be settled before the first chunk is written.
  if (id.empty()) id = chatCompletionID("", *clock_);
  std::string delta;
  ObjectWriter d(delta);
  d.Str("content", "");
  d.Str("role", "assistant");
  d.End();
  chunk(delta, "");
}

void AnthropicToChatStream::finish() {
  if (final) return;
  start();
  // Passing whether a tool was called matters for stop reasons the mapping does not know: after a
  // tool block, "weird" still gives "tool_calls".
  chunk("{}", MapAnthropicStopReason(stop, toolN > 0));
  if (includeUsage) {
    out += "data: ";
    ObjectWriter w(out);
    w.Key("choices") += "[]";
    w.Int("created", created);
    w.Str("id", id);
    w.Str("model", model);
    w.Str("object", "chat.completion.chunk");
    w.Key("usage") += Marshal(usage.ToOpenAI());
    w.End();
    out += "\n\n";
  }
  out += "data: [DONE]\n\n";
  final = true;
}

void AnthropicToChatStream::handleLine(std::string_view line) {
  if (line.empty()) {
    // A blank line closes an event, so its name must not leak into the next one.
    event.clear();
    return;
  }
  if (HasPrefix(line, "event:")) {
    event = std::string(TrimSpace(line.substr(6)));
    return;
  }
  if (!HasPrefix(line, "data:")) return;
  const std::string_view payload = TrimSpace(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  anthropicStreamEvent ev;
  if (!ParseEvent(payload, ev)) return;
  // The payload's own type wins; the name from the event line only fills in when it is missing.
  const std::string type = ev.type.empty() ? event : ev.type;

  if (type == "message_start") {
    if (!ev.message_id.empty()) id = chatCompletionID(ev.message_id, *clock_);
    if (!ev.message_model.empty()) model = ev.message_model;
    // Later counts replace earlier ones instead of adding up: 1 output token here and 7 in
    // message_delta end as 7.
    usage = usage.Merge(ev.message_usage);
    start();
  } else if (type == "content_block_start") {
    start();
    if (ev.block_type == "text" || ev.block_type == "thinking") {
      blocks[ev.index] = streamBlock{.kind = ev.block_type};
    } else if (ev.block_type == "tool_use") {
      // Tool calls are numbered apart from blocks: text in block 0 and tools in blocks 1 and 2
      // give tool indexes 0 and 1.
      const int64_t n = toolN++;
      blocks[ev.index] = streamBlock{.kind = "tool", .tool = n};
      std::string delta;
      ObjectWriter d(delta);
      {
        std::string& calls = d.Key("tool_calls");
        calls += '[';
        ObjectWriter c(calls);
        {
          ObjectWriter f(c.Key("function"));
          f.Str("arguments", "");
          f.Str("name", ev.block_name);
          f.End();
        }
        c.Str("id", ev.block_id);
        c.Int("index", n);
        c.Str("type", "function");
        c.End();
        calls += ']';
      }
      d.End();
      chunk(delta, "");
    } else {
      // Recorded with a kind that no delta branch accepts, so the block's content produces
      // nothing.
      blocks[ev.index] = streamBlock{.kind = "skip"};
    }
  } else if (type == "content_block_delta") {
    start();
    auto it = blocks.find(ev.index);
    if (it == blocks.end()) return;
    const streamBlock& b = it->second;
    // The delta type must agree with the kind of its block; a mismatch or an empty text writes no
    // chunk.
    if (ev.delta_type == "text_delta" && b.kind == "text" && !ev.delta_text.empty()) {
      chunk(StrDelta("content", ev.delta_text), "");
    } else if (ev.delta_type == "thinking_delta" && b.kind == "thinking" && !ev.delta_thinking.empty()) {
      chunk(StrDelta("reasoning_content", ev.delta_thinking), "");
    } else if (ev.delta_type == "input_json_delta" && b.kind == "tool" && !ev.delta_partial_json.empty()) {
      std::string delta;
      ObjectWriter d(delta);
      {
        std::string& calls = d.Key("tool_calls");
        calls += '[';
        ObjectWriter c(calls);
        {
          ObjectWriter f(c.Key("function"));
          // The fragment is passed on as a string without being parsed, since it is seldom valid
          // JSON by itself. The index ties it to the opening chunk, which alone carries id and
          // name.
          f.Str("arguments", ev.delta_partial_json);
          f.End();
        }
        c.Int("index", b.tool);
        c.End();
        calls += ']';
      }
      d.End();
      chunk(delta, "");
    }
  } else if (type == "message_delta") {
    if (!ev.delta_stop_reason.empty()) stop = ev.delta_stop_reason;
    usage = usage.Merge(ev.usage);
  } else if (type == "message_stop") {
    finish();
  } else if (type == "error") {
    // Written without start or finish, so an error that comes first has no role chunk before it,
    // and no finish or usage chunk follows. The reader sees a normal end, not a failed Result.
    out += "data: ";
    ObjectWriter w(out);
    {
      ObjectWriter e(w.Key("error"));
      e.Str("code", ev.error_type);
      e.Str("message", ev.error_message.empty() ? payload : std::string_view(ev.error_message));
      e.Str("type", ev.error_type);
      e.End();
    }
    w.End();
    out += "\n\ndata: [DONE]\n\n";
    final = true;
  }
}

}  // namespace deck::translator
