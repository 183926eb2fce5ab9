/*
 * Translates upstream chunks into Responses events while building the same items for the final
 * response. Run sends response.created, pumps lines through handleLine and processChunk, closes
 * what is still open and ends with writeFinal or fail. At most one text item is open at a time,
 * whereas tool calls stay open side by side until closeAll. Indexes come from nextIndex_ at
 * announcement, and finished items gather in done_, from which outputs() fills the last envelope.
 */
#include "translator/stream_responses.h"

#include <algorithm>
#include <ctime>

#include "base/strings.h"
#include "translator/gemini.h"

namespace deck::translator {
namespace {

constexpr size_t kMaxLine = size_t{4} << 20;

constexpr std::string_view kBrokenPrefix = "上游连接在输出中途中断:";
constexpr std::string_view kBrokenSuffix = "。请重试;若反复出现请检查该渠道的网络与稳定性";
constexpr std::string_view kCutStream =
    "上游流在完成前中断(未收到结束信号),请重试;若反复出现请检查该渠道的稳定性";

std::string Int(int64_t v) { return std::to_string(v); }

}  // namespace

// The creation time is read once from std::time, before a caller can set Env, so it does not
// follow a test clock. Every envelope of the answer repeats it.
ResponsesStreamTranslator::ResponsesStreamTranslator(std::string model, ResponsesToolMap tools, std::string respID)
    : model_(std::move(model)),
      tools_(std::move(tools)),
      respID_(respID.empty() ? newItemID("resp") : std::move(respID)),
      createdAt_(static_cast<int64_t>(std::time(nullptr))) {}

// Member values are finished JSON text: "0" goes out as a number, and plain strings must pass
// through quoteJSON first. events_ is filled by Run, so nothing may be emitted before that.
Result<void> ResponsesStreamTranslator::emit(std::string_view type, std::map<std::string, std::string> members) {
  return events_->emit(type, std::move(members));
}

ResponsesResponse ResponsesStreamTranslator::envelope(std::string_view status) const {
  ResponsesResponse r;
  r.ID = respID_;
  r.CreatedAt = createdAt_;
  r.Status = std::string(status);
  r.Model = model_;
  return r;
}

// Usage is left out when both main counts are zero, which is also the state when the upstream
// reported none.
std::optional<ResponsesUsage> ResponsesStreamTranslator::usage() const {
  if (promptTokens_ == 0 && completionTokens_ == 0) return std::nullopt;
  return ResponsesUsageFromOpenAI(OpenAIUsage{
      .PromptTokens = promptTokens_,
      .CompletionTokens = completionTokens_,
      .TotalTokens = totalTokens_,
      .PromptTokensDetails = {.CachedTokens = cachedTokens_, .CacheWriteTokens = cacheWriteTokens_},
      .CompletionTokensDetails = {.ReasoningTokens = reasoningTokens_}});
}

// done_ is in closing order, not index order. If a call takes index 0 and a message index 1, the
// message can close first and leave done_ as 1, 0. Sorting a copy restores 0, 1 and leaves the
// member untouched.
std::vector<ResponsesOutputItem> ResponsesStreamTranslator::outputs() const {
  std::vector<indexedItem> sorted = done_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const indexedItem& a, const indexedItem& b) { return a.index < b.index; });
  std::vector<ResponsesOutputItem> out;
  out.reserve(sorted.size());
  for (auto& i : sorted) out.push_back(std::move(i.item));
  return out;
}

Result<void> ResponsesStreamTranslator::Run(UpstreamBody& body, ClientWriter& w, FlushFn flush) {
  if (Env.clock == nullptr) Env.clock = &SystemClock();
  clock_.SetClock(Env.clock);
  stampWriter sw(w, *Env.clock);
  // Events and keep-alive comments both go through sw, so the pump sees the time of either kind of
  // write. flush is copied here because the keep-alive callback below needs it as well.
  events_.emplace(sw, flush);

  if (auto r = emit("response.created", {{"response", Marshal(envelope("in_progress"))}}); !r) return r;

  auto pumped = pumpLines(
      body, kMaxLine, sw, [&] { return writeSSEComment(sw, flush, "keepalive"); },
      [this](std::string_view line) { return handleLine(line); }, Env);
  // Nothing more is written here: either the client's write failed, or handleLine has already sent
  // response.failed.
  if (pumped.handleErr) return Fail(*pumped.handleErr);
  // Comes before every ending below, since outputs() reads only done_; without it, text and calls
  // still open would be missing from the last envelope, even on a broken stream.
  if (auto r = closeAll(); !r) return r;
  if (pumped.readErr) {
    return fail("server_error", std::string(kBrokenPrefix) + pumped.readErr->message() + std::string(kBrokenSuffix),
                std::nullopt);
  }
  // Must precede the end-signal test, or garbage followed by [DONE] would be reported as
  // completed.
  if (tally_.OnlyGarbage()) return fail("server_error", kUndecodableStreamMessage, ErrUndecodableStream);
  if (!finishReason_.empty() || sawDone_) return writeFinal();
  return fail("server_error", kCutStream, ErrIncompleteStream);
}

Result<void> ResponsesStreamTranslator::handleLine(std::string_view line) {
  if (line.empty()) {
    // The event name applies only up to the blank line that ends its event.
    curEvent_.clear();
    return {};
  }
  if (HasPrefix(line, "event:")) {
    curEvent_ = std::string(TrimSpace(line.substr(6)));
    return {};
  }
  if (!HasPrefix(line, "data:")) return {};
  const std::string_view data = TrimSpace(line.substr(5));
  if (data.empty()) return {};
  if (data == "[DONE]") {
    sawDone_ = true;
    return {};
  }
  if (auto upstream_err = parseStreamError(data, curEvent_)) {
    // Partial items are closed first so that the failed response still contains them.
    if (auto r = closeAll(); !r) return r;
    // A context overflow overrides the upstream's own code; otherwise that code is passed on, with
    // server_error when it is empty.
    std::string code = IsContextOverflow(400, upstream_err->Message)
                           ? "context_length_exceeded"
                           : (upstream_err->Code.empty() ? "server_error" : upstream_err->Code);
    return fail(code, upstream_err->MessageText(), Error::Typed(*upstream_err));
  }
  OpenAIStreamChunk chunk;
  const bool ok = Unmarshal(data, chunk).has_value();
  tally_.Count(ok);
  // One bad payload is skipped and only counted; the stream fails for it later if tally_ saw
  // nothing but garbage.
  if (!ok) return {};
  return processChunk(chunk);
}

Result<void> ResponsesStreamTranslator::processChunk(const OpenAIStreamChunk& chunk) {
  // The latest non-zero usage replaces the earlier one. It is read before the check for empty
  // choices because a usage chunk may have none.
  if (chunk.Usage && (chunk.Usage->PromptTokens > 0 || chunk.Usage->CompletionTokens > 0)) {
    const auto& u = *chunk.Usage;
    promptTokens_ = u.PromptTokens;
    completionTokens_ = u.CompletionTokens;
    totalTokens_ = u.TotalTokens;
    cachedTokens_ = u.PromptTokensDetails.CachedTokens;
    cacheWriteTokens_ = u.PromptTokensDetails.CacheWriteTokens;
    reasoningTokens_ = u.CompletionTokensDetails.ReasoningTokens;
  }
  if (chunk.Choices.empty()) return {};
  const auto& choice = chunk.Choices[0];
  if (choice.FinishReason && !choice.FinishReason->empty()) finishReason_ = *choice.FinishReason;
  const auto& d = choice.Delta;
  // The order is fixed for a chunk carrying several kinds: reasoning first, then content, then
  // calls. With both texts present, the reasoning item is closed before the message opens.
  if (!d.ReasoningContent.empty()) {
    clock_.Mark();
    if (auto r = appendText("reasoning", d.ReasoningContent); !r) return r;
  }
  if (!d.Content.empty()) {
    clock_.Mark();
    if (auto r = appendText("message", d.Content); !r) return r;
  }
  for (const auto& tc : d.ToolCalls) {
    clock_.Mark();
    if (auto r = appendCall(tc.Index, tc.ID, tc.Function); !r) return r;
  }
  return {};
}

// A fragment of the open item's kind extends it; a change of kind closes that item and announces a
// new one. Reasoning, message, reasoning therefore gives three items with indexes 0, 1 and 2, not
// two merged ones. Any kind other than "message" is handled as reasoning.
Result<void> ResponsesStreamTranslator::appendText(std::string_view kind, std::string_view fragment) {
  if (!open_ || open_->kind != kind) {
    if (auto r = closeOpen(); !r) return r;
    streamItem item{.kind = std::string(kind), .index = nextIndex_++};
    const std::string idx = Int(item.index);
    if (kind == "message") {
      item.id = newItemID("msg");
      // Announced with no content: the text arrives only as deltas.
      if (auto r = emit("response.output_item.added",
                        {{"item", Marshal(ResponsesOutputItem(messageItem(item.id, "in_progress", {})))},
                         {"output_index", idx}});
          !r) {
        return r;
      }
      if (auto r = emit("response.content_part.added", {{"content_index", "0"},
                                                        {"item_id", quoteJSON(item.id)},
                                                        {"output_index", idx},
                                                        {"part", outputTextPart("")}});
          !r) {
        return r;
      }
    } else {
      item.id = newItemID("rs");
      ResponsesReasoningItem announced;
      announced.ID = item.id;
      if (auto r = emit("response.output_item.added",
                        {{"item", Marshal(ResponsesOutputItem(announced))}, {"output_index", idx}});
          !r) {
        return r;
      }
      // Clients add reasoning deltas to a part they were told about first.
      if (auto r = emit("response.content_part.added", {{"content_index", "0"},
                                                        {"item_id", quoteJSON(item.id)},
                                                        {"output_index", idx},
                                                        {"part", reasoningTextPart("")}});
          !r) {
        return r;
      }
    }
    // Set only after both announcements were written, so open_ never holds an item the client was
    // not told about.
    open_ = std::move(item);
  }
  // The full text is kept because closeOpen repeats it in the done events and in the finished
  // item.
  open_->text += fragment;
  return emit(kind == "message" ? "response.output_text.delta" : "response.reasoning_text.delta",
              {{"content_index", "0"},
               {"delta", quoteJSON(fragment)},
               {"item_id", quoteJSON(open_->id)},
               {"output_index", Int(open_->index)}});
}

Result<void> ResponsesStreamTranslator::closeOpen() {
  if (!open_) return {};
  streamItem item = std::move(*open_);
  // Cleared before anything is emitted, so a failed write cannot lead to the same item being
  // closed twice.
  open_.reset();
  const std::string idx = Int(item.index);
  const std::string id = quoteJSON(item.id);
  ResponsesOutputItem finished;
  if (item.kind == "message") {
    if (auto r = emit("response.output_text.done",
                      {{"content_index", "0"}, {"item_id", id}, {"output_index", idx}, {"text", quoteJSON(item.text)}});
        !r) {
      return r;
    }
    if (auto r = emit("response.content_part.done", {{"content_index", "0"},
                                                     {"item_id", id},
                                                     {"output_index", idx},
                                                     {"part", outputTextPart(item.text)}});
        !r) {
      return r;
    }
    finished = messageItem(item.id, "completed", {ResponsesOutputText{.Text = item.text}});
  } else {
    if (auto r = emit("response.reasoning_text.done",
                      {{"content_index", "0"}, {"item_id", id}, {"output_index", idx}, {"text", quoteJSON(item.text)}});
        !r) {
      return r;
    }
    if (auto r = emit("response.content_part.done", {{"content_index", "0"},
                                                     {"item_id", id},
                                                     {"output_index", idx},
                                                     {"part", reasoningTextPart(item.text)}});
        !r) {
      return r;
    }
    finished = reasoningItem(item.id, item.text);
  }
  // The index assigned at opening travels with the item, so outputs() can put it back in place.
  done_.push_back(indexedItem{.index = item.index, .item = finished});
  return emit("response.output_item.done", {{"item", Marshal(finished)}, {"output_index", idx}});
}

// Fragments are matched to their call by the upstream's index, so several calls may arrive
// interleaved. A call is announced once its name is known, and its arguments are then streamed as
// deltas until closeAll finishes it.
Result<void> ResponsesStreamTranslator::appendCall(int64_t index, std::string_view id,
                                                   const std::optional<OpenAIDeltaFunction>& fn) {
  auto it = calls_.find(index);
  if (it == calls_.end()) {
    // Only the first fragment of a new call closes the open text item; later fragments leave text
    // that has opened since then alone.
    if (auto r = closeOpen(); !r) return r;
    it = calls_.emplace(index, streamCall{.id = newItemID("fc")}).first;
  }
  streamCall& call = it->second;
  if (call.callID.empty() && !id.empty()) call.callID = std::string(id);
  std::string_view fragment;
  if (fn) {
    if (call.name.empty() && !fn->Name.empty()) call.name = fn->Name;
    fragment = fn->Arguments;
  }
  call.args += fragment;
  if (!call.added) {
    if (call.name.empty()) return {};  // held until the name arrives
    // The output index is given only now, so that indexes always match the
    // positions in the output: a call that never gets a name takes none.
    call.index = nextIndex_++;
    // The client needs a call id in the announcement. Once one is generated, an upstream id
    // arriving later is ignored, because callID is no longer empty.
    if (call.callID.empty()) call.callID = orGeneratedCallID("", call.index);
    // The lookup uses the name the upstream sent, while the item announced to the client carries
    // the name stored in the tool map. A name not in the map is passed through as an ordinary
    // function call.
    auto ref = tools_.find(call.name);
    call.custom = ref != tools_.end() && ref->second.Kind == "custom";
    ResponsesOutputItem announced;
    if (call.custom) {
      ResponsesCustomToolCallItem c;
      c.ID = call.id;
      c.Status = "in_progress";
      c.CallID = call.callID;
      c.Name = ref->second.Name;
      announced = c;
    } else {
      ResponsesFunctionCallItem f;
      f.ID = call.id;
      f.Status = "in_progress";
      f.CallID = call.callID;
      if (ref != tools_.end()) {
        f.Name = ref->second.Name;
        f.Namespace = ref->second.Namespace;
      } else {
        f.Name = call.name;
      }
      announced = f;
    }
    call.added = true;
    if (auto r = emit("response.output_item.added", {{"item", Marshal(announced)}, {"output_index", Int(call.index)}});
        !r) {
      return r;
    }
    // What came before the name is the first fragment.
    fragment = call.args;
  }
  // A custom call gets no argument deltas; its input reaches the client in the finished item from
  // closeAll.
  if (call.custom || fragment.empty()) return {};
  return emit("response.function_call_arguments.delta",
              {{"delta", quoteJSON(fragment)}, {"item_id", quoteJSON(call.id)}, {"output_index", Int(call.index)}});
}

// Closes the open text item, then the announced calls. A second run emits nothing, since open_ is
// empty and added is false by then. Calls that never got a name are left out.
Result<void> ResponsesStreamTranslator::closeAll() {
  if (auto r = closeOpen(); !r) return r;
  std::vector<streamCall*> announced;
  for (auto& [index, call] : calls_) {
    (void)index;
    if (call.added) announced.push_back(&call);
  }
  // The map is ordered by upstream index, which can differ from output order: if call 1 gets its
  // name before call 0, call 1 has the lower output index and is finished first.
  std::sort(announced.begin(), announced.end(), [](auto* a, auto* b) { return a->index < b->index; });
  for (streamCall* call : announced) {
    const std::string idx = Int(call->index);
    if (!call->custom) {
      // Blank arguments, as from a call without parameters, are sent as {} so that the event
      // carries a JSON object.
      const std::string args = TrimSpace(call->args).empty() ? std::string("{}") : call->args;
      if (auto r = emit("response.function_call_arguments.done",
                        {{"arguments", quoteJSON(args)}, {"item_id", quoteJSON(call->id)}, {"output_index", idx}});
          !r) {
        return r;
      }
    }
    ResponsesOutputItem finished = toolCallItem(tools_, call->id, call->callID, call->name, call->args);
    done_.push_back(indexedItem{.index = call->index, .item = finished});
    call->added = false;  // finished: never closed twice
    if (auto r = emit("response.output_item.done", {{"item", Marshal(finished)}, {"output_index", idx}}); !r) {
      return r;
    }
  }
  return {};
}

Result<void> ResponsesStreamTranslator::writeFinal() {
  ResponsesResponse r = envelope("completed");
  r.Output = outputs();
  r.Usage = usage();
  // Runs before the event type is chosen, because the finish reason can turn the status from
  // completed into incomplete.
  applyFinish(r, finishReason_);
  return emit(r.Status == "incomplete" ? "response.incomplete" : "response.completed", {{"response", Marshal(r)}});
}

// Returns an error even when response.failed was written, so callers can return its result
// directly. A client write error takes precedence over the cause, and without a cause the message
// itself becomes the error.
Result<void> ResponsesStreamTranslator::fail(std::string_view code, std::string_view message,
                                             std::optional<Error> cause) {
  ResponsesResponse r = envelope("failed");
  r.Output = outputs();
  r.Usage = usage();
  r.Error = ResponsesErrorBody{.Code = std::string(code), .Message = std::string(message)};
  if (auto w = emit("response.failed", {{"response", Marshal(r)}}); !w) return w;
  if (cause) return Fail(*cause);
  return Fail(Error(std::string(message)));
}

}  // namespace deck::translator
