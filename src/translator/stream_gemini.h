// Turns an upstream Chat Completions event stream into the chunk stream a
// Gemini streamGenerateContent client reads: thought and text parts chunk by
// chunk as they arrive, function calls collected and sent once in the closing
// chunk together with the finish reason and the usage. No event names, no
// comments and no end marker are written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "translator/gemini.h"
#include "translator/pump.h"
#include "translator/wire.h"

namespace deck::translator {

struct geminiStreamCall {
  std::string id;
  std::string name;
  std::string args;
};

// One per answer: made with the model name, run once, then read.
class GeminiStreamTranslator {
 public:
  explicit GeminiStreamTranslator(std::string model) : model_(std::move(model)) {}

  // Time source for the token clock; the real one unless a test sets it.
  StreamEnv Env;

  // Writes the chunk stream to w, calling flush (when given) after each
  // chunk. Returns the client's write error, the UpstreamStreamError the
  // upstream sent, "scan upstream: ..." for a broken upstream, or
  // ErrIncompleteStream when the upstream ended without finishing.
  Result<void> Run(UpstreamBody& body, ClientWriter& w, FlushFn flush = nullptr);

  const std::string& ResponseID() const { return respID_; }
  Time FirstTokenAt() const { return clock_.FirstTokenAt(); }
  Time LastTokenAt() const { return clock_.LastTokenAt(); }
  // (prompt, completion) tokens.
  std::pair<int64_t, int64_t> Usage() const { return {promptTokens_, completionTokens_}; }
  // (cached prompt, reasoning) tokens.
  std::pair<int64_t, int64_t> CacheUsage() const { return {cachedTokens_, reasoningTokens_}; }
  int64_t CacheWriteUsage() const { return cacheWriteTokens_; }

 private:
  Result<void> handleLine(std::string_view line);
  Result<void> processChunk(const OpenAIStreamChunk& chunk);
  Result<void> writeFinal();
  Result<void> writeEvent(GeminiResponse chunk);
  // An error chunk in Gemini's form, then the flush.
  Result<void> writeError(std::string message, int code = 502, std::string status = "UNAVAILABLE");

  std::string model_;
  std::string respID_;
  std::map<int64_t, geminiStreamCall> calls_;
  std::string finishReason_;
  bool sawDone_ = false;
  EventTally tally_;
  std::string event_;
  TokenClock clock_;
  int64_t promptTokens_ = 0;
  int64_t completionTokens_ = 0;
  int64_t cachedTokens_ = 0;
  int64_t reasoningTokens_ = 0;
  int64_t cacheWriteTokens_ = 0;
  int64_t totalTokens_ = 0;

  ClientWriter* out_ = nullptr;
  FlushFn flush_;
};

inline GeminiStreamTranslator NewGeminiStreamTranslator(std::string model) {
  return GeminiStreamTranslator(std::move(model));
}

}  // namespace deck::translator
