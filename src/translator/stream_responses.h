// Turns an upstream Chat Completions event stream into the Responses event
// stream a Responses client (Codex, the openai SDK) reads, as it arrives.
// Every output item is announced with the output index it will have in the
// final output, and every text part is announced before its deltas, so a
// client that rebuilds the response from the events ends with exactly the
// response of the final event.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "translator/pump.h"
#include "translator/responses.h"
#include "translator/responses_events.h"
#include "translator/wire.h"

namespace deck::translator {

// One per answer: made, run once, then read through its accessors (which
// stay valid after a failed run: the usage counted so far is kept).
class ResponsesStreamTranslator {
 public:
  // An empty response id is replaced by a new "resp_" id.
  ResponsesStreamTranslator(std::string model, ResponsesToolMap tools, std::string respID = {});

  // Time source and keep-alive ticker; the real ones unless a test sets them.
  StreamEnv Env;

  // Nil when the response completed or ended incomplete; the upstream's
  // error, the broken-upstream error, ErrIncompleteStream (after
  // response.failed) or the client's write error otherwise.
  Result<void> Run(UpstreamBody& body, ClientWriter& w, FlushFn flush = nullptr);

  const std::string& ResponseID() const { return respID_; }
  int64_t CreatedAt() const { return createdAt_; }
  std::pair<int64_t, int64_t> Usage() const { return {promptTokens_, completionTokens_}; }
  std::pair<int64_t, int64_t> CacheUsage() const { return {cachedTokens_, reasoningTokens_}; }
  int64_t CacheWriteUsage() const { return cacheWriteTokens_; }
  Time FirstTokenAt() const { return clock_.FirstTokenAt(); }
  Time LastTokenAt() const { return clock_.LastTokenAt(); }

 private:
  struct streamItem {
    std::string kind;  // message or reasoning
    std::string id;
    int64_t index = 0;
    std::string text;
  };
  struct streamCall {
    int64_t index = -1;  // given when the call is announced
    std::string id;
    std::string callID;
    std::string name;
    std::string args;
    bool added = false;
    bool custom = false;
  };
  struct indexedItem {
    int64_t index = 0;
    ResponsesOutputItem item;
  };

  Result<void> handleLine(std::string_view line);
  Result<void> processChunk(const OpenAIStreamChunk& chunk);
  Result<void> appendText(std::string_view kind, std::string_view fragment);
  Result<void> closeOpen();
  Result<void> appendCall(int64_t index, std::string_view id, const std::optional<OpenAIDeltaFunction>& fn);
  Result<void> closeAll();
  std::vector<ResponsesOutputItem> outputs() const;
  Result<void> emit(std::string_view type, std::map<std::string, std::string> members);
  Result<void> fail(std::string_view code, std::string_view message, std::optional<Error> cause);
  Result<void> writeFinal();
  ResponsesResponse envelope(std::string_view status) const;
  std::optional<ResponsesUsage> usage() const;

  std::string model_;
  ResponsesToolMap tools_;
  std::string respID_;
  int64_t createdAt_ = 0;
  int64_t nextIndex_ = 0;
  std::optional<streamItem> open_;
  std::map<int64_t, streamCall> calls_;
  std::vector<indexedItem> done_;
  std::string finishReason_;
  bool sawDone_ = false;
  EventTally tally_;
  std::string curEvent_;
  TokenClock clock_;
  int64_t promptTokens_ = 0;
  int64_t completionTokens_ = 0;
  int64_t cachedTokens_ = 0;
  int64_t reasoningTokens_ = 0;
  int64_t cacheWriteTokens_ = 0;
  int64_t totalTokens_ = 0;

  std::optional<responsesEventWriter> events_;
};

inline ResponsesStreamTranslator NewResponsesStreamTranslator(std::string model, ResponsesToolMap tools,
                                                              std::string respID = {}) {
  return ResponsesStreamTranslator(std::move(model), std::move(tools), std::move(respID));
}

}  // namespace deck::translator
