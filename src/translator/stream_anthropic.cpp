/*
 * Run writes message_start, then lets pumpLines feed upstream lines to handleLine, which decodes
 * them and passes chunks to processChunk. From there text, reasoning and tool calls become content
 * blocks numbered from nextIndex in the order they open. A text block and a thinking block are
 * never open together, since opening one closes the other, while tool blocks stay open until
 * closeOpenBlocks. Finish reason and usage are merely stored on the way, and Run writes them at
 * the end or sends an error event instead.
 */
#include "translator/stream_anthropic.h"

#include <algorithm>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "translator/anthropic.h"
#include "translator/jsonio.h"

namespace deck::translator {
namespace {

// 1 MiB, or 1048576 bytes, given to pumpLines as the limit for a line.
constexpr size_t kMaxLine = size_t{1} << 20;

constexpr std::string_view kBrokenUpstream = "上游连接中断:";
constexpr std::string_view kCutStream =
    "上游流在完成前中断(未收到结束信号),请重试;若反复出现请检查该渠道的稳定性";

// An unknown finish reason is settled by whether a tool call has been seen: Tools is never
// emptied, so it still counts calls that began in earlier chunks.
std::string stopReasonOf(std::string_view finish, bool tools_open) {
  if (finish == "stop" || finish == "content_filter") return "end_turn";
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls" || finish == "function_call") return "tool_use";
  return tools_open ? "tool_use" : "end_turn";
}

// Event payloads are written with their members in alphabetical order.
std::string BlockDelta(int64_t index, std::string_view key, std::string_view value, std::string_view type) {
  std::string out;
  jsonio::ObjectWriter w(out);
  {
    // The inner writer appends to the same string as the outer one, so it must be ended before the
    // outer adds its next member. The key must sort before "type" to keep the order: "text" with
    // "hi" at index 0 gives
    // {"delta":{"text":"hi","type":"text_delta"},"index":0,"type":"content_block_delta"}.
    jsonio::ObjectWriter d(w.Key("delta"));
    d.Str(key, value);
    d.Str("type", type);
    d.End();
  }
  w.Int("index", index);
  w.Str("type", "content_block_delta");
  w.End();
  return out;
}

std::string BlockStart(int64_t index, std::string_view content_block) {
  std::string out;
  jsonio::ObjectWriter w(out);
  // The block is spliced in unescaped, so it must already be a complete JSON value.
  w.Key("content_block") += content_block;
  w.Int("index", index);
  w.Str("type", "content_block_start");
  w.End();
  return out;
}

}  // namespace

Result<void> StreamTranslator::emit(std::string_view name, const std::string& json) {
  return writeSSE(*out_, flush_, name, json);
}

Result<void> StreamTranslator::Run(UpstreamBody& body, ClientWriter& w, FlushFn flush) {
  if (Env.clock == nullptr) Env.clock = &SystemClock();
  stampWriter sw(w, *Env.clock);
  // out_ points at a local of Run, so events can be emitted only while Run is active.
  out_ = &sw;
  flush_ = std::move(flush);
  Clock.SetClock(Env.clock);

  // Sent before the first read, so that no ping or content block can come ahead of it.
  if (auto r = writeMessageStart(); !r) return r;

  auto pumped = pumpLines(
      body, kMaxLine, sw, [this] { return emit("ping", "{\"type\":\"ping\"}"); },
      [this](std::string_view line) { return handleLine(line); }, Env);

  // Either the client could not be written to, or handleLine has already closed the blocks and
  // reported the upstream's error; in both cases nothing more is sent.
  if (pumped.handleErr) return Fail(*pumped.handleErr);
  // Results of these writes are dropped on purpose: the broken upstream is the error to return,
  // even if the client has gone too.
  if (pumped.readErr) {
    (void)closeOpenBlocks();
    (void)writeStreamError("api_error", std::string(kBrokenUpstream) + pumped.readErr->message());
    return Fail(Errorf("scan upstream: %w", *pumped.readErr));
  }
  if (auto r = closeOpenBlocks(); !r) return r;
  if (tally_.OnlyGarbage()) {
    (void)writeStreamError("api_error", kUndecodableStreamMessage);
    return Fail(ErrUndecodableStream);
  }
  // A finish reason or [DONE] is enough to count as complete. A body that ends with neither was
  // cut off, and the client gets an error event in place of message_stop.
  if (!stopReason.empty() || sawDone) {
    if (auto r = writeMessageDelta(); !r) return r;
    return emit("message_stop", "{\"type\":\"message_stop\"}");
  }
  (void)writeStreamError("api_error", kCutStream);
  return Fail(ErrIncompleteStream);
}

Result<void> StreamTranslator::handleLine(std::string_view line) {
  if (line.empty()) {
    // A blank line ends an upstream event, so its name must not carry over to the next data line.
    event.clear();
    return {};
  }
  if (HasPrefix(line, "event:")) {
    event = std::string(TrimSpace(line.substr(6)));
    return {};
  }
  // Other fields and comment lines carry nothing that is needed here.
  if (!HasPrefix(line, "data:")) return {};
  const std::string_view data = TrimSpace(line.substr(5));
  if (data.empty()) return {};
  if (data == "[DONE]") {
    // Only noted: the closing events wait until the pump returns, so usage that arrives late can
    // still be included.
    sawDone = true;
    return {};
  }
  // Open blocks are closed before the error is written, so the error event stands outside any
  // block. If the client can't take the error event, that write failure is returned in place of
  // the upstream's error.
  if (auto upstream_err = parseStreamError(data, event)) {
    (void)closeOpenBlocks();
    std::string message = upstream_err->MessageText();
    if (IsContextOverflow(400, message) && !Contains(ToLower(message), "prompt is too long")) {
      // Clients look for this phrase to offer compacting the conversation.
      message = "prompt is too long: " + message;
    }
    if (auto r = writeStreamError(upstream_err->anthropicErrorType(), message); !r) return r;
    return Fail(Error::Typed(*upstream_err));
  }
  OpenAIStreamChunk chunk;
  const bool ok = Unmarshal(data, chunk).has_value();
  // A line that can't be decoded is counted and skipped, and later lines still go through. Run
  // reports failure for this reason only if the tally says nothing but garbage came.
  tally_.Count(ok);
  if (!ok) return {};
  return processChunk(chunk);
}

Result<void> StreamTranslator::processChunk(const OpenAIStreamChunk& chunk) {
  // Read before the check for empty choices, because a chunk may carry usage alone. Counts replace
  // earlier ones and are not summed; a prompt count of zero leaves the caller's estimate in place.
  if (chunk.Usage) {
    const auto& u = *chunk.Usage;
    OutputTokens = u.CompletionTokens;
    if (u.PromptTokens > 0) InputTokens = u.PromptTokens;
    CacheReadTokens = u.PromptTokensDetails.CachedTokens;
    CacheWriteTokens = u.PromptTokensDetails.CacheWriteTokens;
    ReasoningTokens = u.CompletionTokensDetails.ReasoningTokens;
  }
  if (chunk.Choices.empty()) return {};
  const OpenAIStreamChoice& choice = chunk.Choices[0];
  if (choice.FinishReason && !choice.FinishReason->empty()) {
    stopReason = stopReasonOf(*choice.FinishReason, !Tools.empty());
  }
  const OpenAIDelta& d = choice.Delta;
  // When both fields are filled, ReasoningContent wins, so the same reasoning isn't written twice.
  const std::string& reasoning = !d.ReasoningContent.empty() ? d.ReasoningContent : d.Reasoning;
  if (!reasoning.empty()) {
    Clock.Mark();
    sawReasoning = true;
    if (auto r = writeThinking(reasoning); !r) return r;
  }
  if (!d.Content.empty()) {
    Clock.Mark();
    // Once reasoning has arrived in its own field, content skips the splitter and is written as
    // plain text, whatever tags it contains.
    if (auto r = sawReasoning ? writeText(d.Content) : feedText(d.Content); !r) return r;
  }
  for (const auto& call : d.ToolCalls) {
    Clock.Mark();
    auto it = Tools.find(call.Index);
    if (it == Tools.end()) {
      // Text held back by the splitter belongs before the tool call. It must come out first, as
      // writing it may open a block that the next two calls then close.
      if (auto r = flushSplitter(); !r) return r;
      if (auto r = closeThink(); !r) return r;
      if (auto r = closeText(); !r) return r;
      toolBlockState st;
      st.contentIdx = nextIndex++;
      // Clients answer a call by its id, so a call always gets one.
      st.id = call.ID.empty() ? newToolUseID() : call.ID;
      if (call.Function) st.name = call.Function->Name;
      it = Tools.emplace(call.Index, st).first;
      // The block starts with an empty input; arguments follow as partial JSON. Id and name come
      // from the first fragment for this index, and later fragments add arguments only.
      ContentBlock start{.Type = "tool_use", .ID = st.id, .Name = st.name, .Input = "{}"};
      if (auto r = emit("content_block_start", BlockStart(st.contentIdx, Marshal(start))); !r) return r;
    }
    if (call.Function && !call.Function->Arguments.empty()) {
      if (auto r = writeJSONDelta(it->second.contentIdx, call.Function->Arguments); !r) return r;
    }
  }
  return {};
}

Result<void> StreamTranslator::feedText(std::string_view text) {
  std::optional<Error> failed;
  splitter.feed(text, [&](bool is_think, std::string_view piece) {
    // The splitter calls back for each piece and can't be stopped from here, so after the first
    // failure the remaining pieces are ignored and that error is returned.
    if (failed) return;
    auto r = is_think ? writeThinking(piece) : writeText(piece);
    if (!r) failed = r.error();
  });
  if (failed) return Fail(*failed);
  return {};
}

Result<void> StreamTranslator::writeText(std::string_view text) {
  if (text.empty()) return {};
  if (auto r = closeThink(); !r) return r;
  if (!textOpen) {
    // Text that resumes after reasoning or a tool call gets a new block with a new index;
    // TextIndex holds the latest.
    TextIndex = nextIndex++;
    textOpen = true;
    ContentBlock start{.Type = "text"};
    if (auto r = emit("content_block_start", BlockStart(TextIndex, Marshal(start))); !r) return r;
  }
  return writeTextDelta(TextIndex, text);
}

Result<void> StreamTranslator::writeThinking(std::string_view text) {
  if (text.empty()) return {};
  if (auto r = closeText(); !r) return r;
  if (!thinkOpen) {
    thinkIndex = nextIndex++;
    thinkOpen = true;
    thinkText.clear();
    if (auto r = emit("content_block_start",
                      BlockStart(thinkIndex, "{\"signature\":\"\",\"thinking\":\"\",\"type\":\"thinking\"}"));
        !r) {
      return r;
    }
  }
  // Collected because the signature written by closeThink covers the block's whole text, not one
  // delta.
  thinkText += text;
  return emit("content_block_delta", BlockDelta(thinkIndex, "thinking", text, "thinking_delta"));
}

Result<void> StreamTranslator::closeThink() {
  if (!thinkOpen) return {};
  // Cleared before writing, so a failed write can't lead to a second close. The signature delta
  // must precede the stop, while the block is still open.
  thinkOpen = false;
  if (auto r = emit("content_block_delta",
                    BlockDelta(thinkIndex, "signature", BridgeSignature(thinkText), "signature_delta"));
      !r) {
    return r;
  }
  return writeBlockStop(thinkIndex);
}

Result<void> StreamTranslator::closeText() {
  if (!textOpen) return {};
  textOpen = false;
  return writeBlockStop(TextIndex);
}

Result<void> StreamTranslator::flushSplitter() {
  if (splitter.pending().empty()) return {};
  // The state tells whether the held text is reasoning or answer, so it is read before the text is
  // taken out.
  const bool inside = splitter.state() == thinkSplitter::State::inside;
  const std::string pending = splitter.TakePending();
  return inside ? writeThinking(pending) : writeText(pending);
}

// The splitter goes first, since its leftover may open a block. Tools are not emptied here, so a
// second call would repeat their stops; Run avoids that by returning at once when handleLine has
// failed.
Result<void> StreamTranslator::closeOpenBlocks() {
  if (auto r = flushSplitter(); !r) return r;
  if (auto r = closeThink(); !r) return r;
  if (auto r = closeText(); !r) return r;
  std::vector<int64_t> indexes;
  indexes.reserve(Tools.size());
  for (const auto& [_, st] : Tools) indexes.push_back(st.contentIdx);
  // The map is ordered by upstream index, which can differ from opening order. If call 1 opens as
  // block 0 and call 0 as block 1, the map yields 1, 0 and sorting gives 0, 1.
  std::sort(indexes.begin(), indexes.end());
  for (int64_t idx : indexes) {
    if (auto r = writeBlockStop(idx); !r) return r;
  }
  return {};
}

Result<void> StreamTranslator::writeMessageStart() {
  std::string out;
  jsonio::ObjectWriter w(out);
  {
    jsonio::ObjectWriter m(w.Key("message"));
    m.Key("content") += "[]";
    m.Str("id", ID);
    m.Str("model", Model);
    m.Str("role", "assistant");
    m.Null("stop_reason");
    m.Null("stop_sequence");
    m.Str("type", "message");
    {
      jsonio::ObjectWriter u(m.Key("usage"));
      // This is the caller's count, since nothing has been read from upstream yet.
      u.Int("input_tokens", InputTokens);
      u.Int("output_tokens", 0);
      u.End();
    }
    m.End();
  }
  w.Str("type", "message_start");
  w.End();
  return emit("message_start", out);
}

Result<void> StreamTranslator::writeTextDelta(int64_t index, std::string_view text) {
  return emit("content_block_delta", BlockDelta(index, "text", text, "text_delta"));
}

Result<void> StreamTranslator::writeJSONDelta(int64_t index, std::string_view partial) {
  return emit("content_block_delta", BlockDelta(index, "partial_json", partial, "input_json_delta"));
}

Result<void> StreamTranslator::writeBlockStop(int64_t index) {
  std::string out;
  jsonio::ObjectWriter w(out);
  w.Int("index", index);
  w.Str("type", "content_block_stop");
  w.End();
  return emit("content_block_stop", out);
}

Result<void> StreamTranslator::writeMessageDelta() {
  std::string out;
  jsonio::ObjectWriter w(out);
  {
    jsonio::ObjectWriter d(w.Key("delta"));
    // The stored reason is empty when the stream ended with [DONE] alone.
    d.Str("stop_reason", stopReason.empty() ? "end_turn" : stopReason);
    d.Null("stop_sequence");
    d.End();
  }
  w.Str("type", "message_delta");
  {
    jsonio::ObjectWriter u(w.Key("usage"));
    if (InputTokens > 0) {
      u.Int("cache_creation_input_tokens", CacheWriteTokens);
      u.Int("cache_read_input_tokens", CacheReadTokens);
      // The prompt count includes cached tokens, while the Messages format lists them separately.
      // With 99 input, 2 read and 1 written, 96 remain; the floor of zero covers counts that don't
      // add up.
      u.Int("input_tokens", std::max<int64_t>(0, InputTokens - CacheReadTokens - CacheWriteTokens));
    }
    u.Int("output_tokens", OutputTokens);
    u.End();
  }
  w.End();
  return emit("message_delta", out);
}

Result<void> StreamTranslator::writeStreamError(std::string_view type, std::string_view message) {
  std::string out;
  jsonio::ObjectWriter w(out);
  {
    jsonio::ObjectWriter e(w.Key("error"));
    e.Str("message", message);
    e.Str("type", type);
    e.End();
  }
  w.Str("type", "error");
  w.End();
  return emit("error", out);
}

}  // namespace deck::translator
