// Turns an upstream Chat Completions event stream into the Messages event
// stream an Anthropic client expects, event by event as it arrives.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "translator/pump.h"
#include "translator/thinking.h"
#include "translator/wire.h"

namespace deck::translator {

// One open tool-use block, keyed by the upstream's tool-call index.
struct toolBlockState {
  int64_t contentIdx = 0;
  std::string id;
  std::string name;
};

// One per answer, never reused. The caller sets ID, Model and InputTokens
// (0 when it has no count); after Run the usage counts and Clock hold what
// arrived, whether Run succeeded or not.
class StreamTranslator {
 public:
  std::string ID;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t TextIndex = -1;
  std::map<int64_t, toolBlockState> Tools;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CacheWriteTokens = 0;
  TokenClock Clock;
  // Time source and keep-alive ticker; the real ones unless a test sets them.
  StreamEnv Env;

  // Writes the whole event stream to w, flushing after every event. Returns
  // the client's write error, the UpstreamStreamError the upstream sent,
  // "scan upstream: ..." for a broken upstream, or ErrIncompleteStream.
  Result<void> Run(UpstreamBody& body, ClientWriter& w, FlushFn flush = nullptr);

 private:
  Result<void> handleLine(std::string_view line);
  Result<void> processChunk(const OpenAIStreamChunk& chunk);
  Result<void> feedText(std::string_view text);
  Result<void> writeText(std::string_view text);
  Result<void> writeThinking(std::string_view text);
  Result<void> closeThink();
  Result<void> closeText();
  Result<void> flushSplitter();
  Result<void> closeOpenBlocks();
  Result<void> writeMessageStart();
  Result<void> writeTextDelta(int64_t index, std::string_view text);
  Result<void> writeJSONDelta(int64_t index, std::string_view partial);
  Result<void> writeMessageDelta();
  Result<void> writeStreamError(std::string_view type, std::string_view message);
  Result<void> writeBlockStop(int64_t index);
  Result<void> emit(std::string_view event, const std::string& json);

  bool textOpen = false;
  bool thinkOpen = false;
  int64_t thinkIndex = 0;
  std::string thinkText;
  bool sawReasoning = false;
  thinkSplitter splitter;
  int64_t nextIndex = 0;
  std::string stopReason;
  bool sawDone = false;
  EventTally tally_;
  std::string event;

  ClientWriter* out_ = nullptr;
  FlushFn flush_;
};

}  // namespace deck::translator
