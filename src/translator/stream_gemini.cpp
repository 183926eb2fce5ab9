/*
 * Reads the upstream body line by line and writes each result to the client as a "data:" record
 * holding Gemini JSON. Run feeds every line to handleLine, which tracks the event name, the done
 * marker and upstream errors, and passes decoded chunks to processChunk. Text and reasoning go out
 * at once, while call fragments, token counts and the finish reason wait in members until
 * writeFinal puts them in one closing chunk. Run sets out_ and flush_, so the write helpers depend
 * on it having started.
 */
#include "translator/stream_gemini.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "translator/anthropic.h"

namespace deck::translator {
namespace {

// 4 << 20 is 4194304 bytes. A longer line comes back from the pump as a read error, so the client
// sees it as a broken upstream.
constexpr size_t kMaxLine = size_t{4} << 20;

constexpr std::string_view kBrokenUpstream = "上游连接中断:";
constexpr std::string_view kCutStream =
    "上游流在完成前中断(未收到结束信号),请重试;若反复出现请检查该渠道的稳定性";

}  // namespace

Result<void> GeminiStreamTranslator::Run(UpstreamBody& body, ClientWriter& w, FlushFn flush) {
  if (Env.clock == nullptr) Env.clock = &SystemClock();
  clock_.SetClock(Env.clock);
  // Chunks go straight to the client; the stamping writer only feeds the
  // pump, and this dialect has no keep-alive.
  stampWriter sw(w, *Env.clock);
  out_ = &w;
  flush_ = std::move(flush);

  auto pumped = pumpLines(
      body, kMaxLine, sw, nullptr, [this](std::string_view line) { return handleLine(line); }, Env);
  // A stream that did not finish ends on an error event, never on a final
  // chunk without finishReason a client would take for a complete answer.
  if (pumped.handleErr) return Fail(*pumped.handleErr);
  // A read error wins even if a finish reason has already arrived. The result of writeError is
  // dropped so that the caller still gets the upstream cause when the client is gone too.
  if (pumped.readErr) {
    (void)writeError(std::string(kBrokenUpstream) + pumped.readErr->message());
    return Fail(Errorf("scan upstream: %w", *pumped.readErr));
  }
  // Tested before the end signals, so that garbage followed by [DONE] is an error and not an empty
  // finished answer.
  if (tally_.OnlyGarbage()) {
    (void)writeError(std::string(kUndecodableStreamMessage));
    return Fail(ErrUndecodableStream);
  }
  // Either signal is enough: a finish reason without [DONE], or [DONE] without a finish reason.
  if (finishReason_.empty() && !sawDone_) {
    (void)writeError(std::string(kCutStream));
    return Fail(ErrIncompleteStream);
  }
  return writeFinal();
}

Result<void> GeminiStreamTranslator::writeError(std::string message, int code, std::string status) {
  GeminiError e{.Error = {.Code = code, .Message = std::move(message), .Status = std::move(status)}};
  if (auto r = out_->Write(Sprintf("data: %s\n\n", Marshal(e))); !r) return r;
  if (flush_) return flush_();
  return {};
}

Result<void> GeminiStreamTranslator::handleLine(std::string_view line) {
  if (line.empty()) {
    // A blank line ends an event, so its name must not carry over to the next one.
    event_.clear();
    return {};
  }
  if (HasPrefix(line, "event:")) {
    event_ = std::string(TrimSpace(line.substr(6)));
    return {};
  }
  if (!HasPrefix(line, "data:")) return {};
  const std::string_view data = TrimSpace(line.substr(5));
  if (data.empty()) return {};
  if (data == "[DONE]") {
    sawDone_ = true;
    return {};
  }
  // Looked for before the chunk is decoded, so an error payload is never counted in tally_.
  if (auto upstream_err = parseStreamError(data, event_)) {
    // A context overflow goes out as 400 INVALID_ARGUMENT; other upstream errors keep the
    // defaults, 502 and UNAVAILABLE.
    const bool overflow = IsContextOverflow(400, upstream_err->Message);
    if (auto r = overflow ? writeError(upstream_err->MessageText(), 400, "INVALID_ARGUMENT")
                          : writeError(upstream_err->MessageText());
        !r)
      return r;
    return Fail(Error::Typed(*upstream_err));
  }
  OpenAIStreamChunk chunk;
  const bool ok = Unmarshal(data, chunk).has_value();
  tally_.Count(ok);
  if (!ok) return {};
  return processChunk(chunk);
}

Result<void> GeminiStreamTranslator::processChunk(const OpenAIStreamChunk& chunk) {
  if (respID_.empty()) respID_ = geminiResponseID(chunk.ID);
  // Counts are replaced, not added up, so the last non-zero usage wins and an all-zero one erases
  // nothing. This must stay above the return for empty choices, because usage can arrive in a
  // chunk without any.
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
  if (!d.ReasoningContent.empty() || !d.Content.empty() || !d.ToolCalls.empty()) clock_.Mark();

  std::vector<GeminiPart> parts;
  if (!d.ReasoningContent.empty()) parts.push_back(GeminiPart{.Text = d.ReasoningContent, .Thought = true});
  if (!d.Content.empty()) parts.push_back(GeminiPart{.Text = d.Content});

  for (const auto& tc : d.ToolCalls) {
    // The first fragment for an index creates the entry. The first non-empty id and name are kept,
    // while arguments are joined: {"a": and then 1} give {"a":1}.
    auto& call = calls_[tc.Index];
    if (call.id.empty() && !tc.ID.empty()) call.id = tc.ID;
    if (tc.Function) {
      if (call.name.empty() && !tc.Function->Name.empty()) call.name = tc.Function->Name;
      call.args += tc.Function->Arguments;
    }
  }
  if (parts.empty()) return {};
  GeminiResponse out;
  out.Candidates.push_back(GeminiCandidate{.Content = GeminiContent{.Role = "model", .Parts = std::move(parts)}});
  return writeEvent(std::move(out));
}

Result<void> GeminiStreamTranslator::writeFinal() {
  GeminiCandidate cand;
  std::vector<GeminiPart> parts;
  int64_t position = 0;
  // The map is ordered by the upstream's call index.
  for (const auto& [index, call] : calls_) {
    (void)index;
    // Nameless calls use up a position too: if the first call has no name, the second is still
    // given position 1.
    const int64_t pos = position++;
    if (call.name.empty()) continue;
    parts.push_back(GeminiPart{.FunctionCall = GeminiFunctionCall{
                                   .ID = orGeneratedCallID(call.id, pos), .Name = call.name, .Args = argsObject(call.args)}});
  }
  if (!parts.empty()) cand.Content = GeminiContent{.Role = "model", .Parts = std::move(parts)};
  if (!finishReason_.empty() || sawDone_) cand.FinishReason = GeminiFinishReason(finishReason_);
  GeminiResponse out;
  out.Candidates.push_back(std::move(cand));
  if (promptTokens_ > 0 || completionTokens_ > 0) {
    OpenAIUsage u{.PromptTokens = promptTokens_,
                  .CompletionTokens = completionTokens_,
                  .TotalTokens = totalTokens_,
                  .PromptTokensDetails = {.CachedTokens = cachedTokens_, .CacheWriteTokens = cacheWriteTokens_},
                  .CompletionTokensDetails = {.ReasoningTokens = reasoningTokens_}};
    out.UsageMetadata = GeminiUsageFromOpenAI(u);
  }
  return writeEvent(std::move(out));
}

Result<void> GeminiStreamTranslator::writeEvent(GeminiResponse chunk) {
  // Covers a closing chunk with no decoded chunk before it; otherwise processChunk has already
  // fixed the id that all chunks share.
  if (respID_.empty()) respID_ = geminiResponseID("");
  chunk.ModelVersion = model_;
  chunk.ResponseID = respID_;
  if (auto r = out_->Write(Sprintf("data: %s\n\n", Marshal(chunk))); !r) return r;
  if (flush_) return flush_();
  return {};
}

}  // namespace deck::translator
