// The records of the two dialects every conversion shares: OpenAI Chat
// Completions (the hub format) and Anthropic Messages. Members are written in
// declaration order; "when set" members are left out when empty, zero, false
// or absent. A raw member holds its JSON text unchanged; empty means absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::translator {

// JSON text of one value, kept as it arrived; empty when absent.
using RawJSON = std::string;

// ---- OpenAI Chat Completions ----

struct StreamOptions {
  bool IncludeUsage = false;
};

struct OpenAIFunctionCall {
  std::string Name;
  std::string Arguments;  // JSON text inside a string
};

struct OpenAIToolCall {
  std::string ID;
  std::string Type;
  OpenAIFunctionCall Function;
};

struct OpenAIMessage {
  std::string Role;
  RawJSON Content;
  std::vector<OpenAIToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  std::string ReasoningContent;
  std::string Reasoning;
};

struct OpenAIToolFunction {
  std::string Name;
  std::string Description;
  RawJSON Parameters;  // written null when absent
};

struct OpenAITool {
  std::string Type;
  OpenAIToolFunction Function;
};

struct OpenAIRequest {
  std::string Model;
  std::vector<OpenAIMessage> Messages;
  std::vector<OpenAITool> Tools;
  RawJSON ToolChoice;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  int64_t MaxTokens = 0;
  std::vector<std::string> Stop;
  bool Stream = false;
  std::optional<StreamOptions> StreamOpts;  // `stream_options`
  std::string ReasoningEffort;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
  std::optional<int64_t> Seed;
  RawJSON ResponseFormat;
  std::optional<bool> ParallelToolCalls;
};

struct OpenAIPromptTokensDetails {
  int64_t CachedTokens = 0;
  int64_t CacheWriteTokens = 0;
};

struct OpenAICompletionTokensDetails {
  int64_t ReasoningTokens = 0;
};

// Read with the tolerant reader, which folds the cache counts of several
// upstream shapes into PromptTokensDetails.
struct OpenAIUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  OpenAIPromptTokensDetails PromptTokensDetails;
  OpenAICompletionTokensDetails CompletionTokensDetails;
};

struct OpenAIChoice {
  int64_t Index = 0;
  OpenAIMessage Message;
  std::string FinishReason;
};

struct OpenAIResponse {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<OpenAIChoice> Choices;  // written [] when empty
  OpenAIUsage Usage;
};

struct OpenAIDeltaFunction {
  std::string Name;
  std::string Arguments;
};

struct OpenAIDeltaToolCall {
  int64_t Index = 0;
  std::string ID;
  std::string Type;
  std::optional<OpenAIDeltaFunction> Function;
};

struct OpenAIDelta {
  std::string Role;
  std::string Content;
  std::vector<OpenAIDeltaToolCall> ToolCalls;
  std::string ReasoningContent;
  std::string Reasoning;
};

struct OpenAIStreamChoice {
  int64_t Index = 0;
  OpenAIDelta Delta;
  std::optional<std::string> FinishReason;
};

struct OpenAIStreamChunk {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string Model;
  std::vector<OpenAIStreamChoice> Choices;  // written [] when empty
  std::optional<OpenAIUsage> Usage;
};

// ---- Anthropic Messages ----

struct ContentBlockSource {
  std::string Type;
  std::string MediaType;
};

// One content block of any kind; which members mean something depends on Type.
struct ContentBlock {
  std::string Type;
  std::string Text;  // always written on a "text" block, "" included
  std::string ID;
  std::string Name;
  RawJSON Input;
  std::string ToolUseID;
  bool IsError = false;
  RawJSON Content;
  std::optional<ContentBlockSource> Source;
  std::string Thinking;
  std::string Data;
  std::string Signature;
};

struct AnthropicMessage {
  std::string Role;
  RawJSON Content;
};

struct AnthropicTool {
  std::string Name;
  std::string Description;
  RawJSON InputSchema;
};

struct AnthropicToolChoice {
  std::string Type;
  std::string Name;
};

struct AnthropicRequest {
  std::string Model;
  int64_t MaxTokens = 0;
  RawJSON System;
  std::vector<AnthropicMessage> Messages;
  std::vector<AnthropicTool> Tools;
  std::optional<AnthropicToolChoice> ToolChoice;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int64_t> TopK;
  std::vector<std::string> StopSequences;
  bool Stream = false;
  RawJSON Metadata;
  RawJSON Thinking;
};

struct AnthropicUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
};

struct AnthropicResponse {
  std::string ID;
  std::string Type;
  std::string Role;
  std::string Model;
  std::vector<ContentBlock> Content;  // written [] when empty
  std::string StopReason;
  std::optional<std::string> StopSequence;  // never set: written null
  AnthropicUsage Usage;
};

struct AnthropicCacheCreation {
  int64_t Ephemeral5m = 0;
  int64_t Ephemeral1h = 0;
};

// Usage as an Anthropic-protocol upstream reports it.
struct AnthropicWireUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  std::optional<AnthropicCacheCreation> CacheCreation;

  // Cache writes: the plain count, or the lifetime split when that is larger.
  int64_t cacheWrite() const;
  // This (earlier) usage updated by a later usage block.
  AnthropicWireUsage Merge(const AnthropicWireUsage& later) const;
  OpenAIUsage ToOpenAI() const;
};

struct AnthropicErrorBody {
  std::string Type;
  std::string Message;
};

struct AnthropicError {
  std::string Type;
  AnthropicErrorBody Error;
};

// ---- JSON ----
// Marshal never fails; Unmarshal fails on malformed JSON and on a member of
// the wrong type (the record is then partly filled).

std::string Marshal(const OpenAIRequest& v);
std::string Marshal(const OpenAIMessage& v);
std::string Marshal(const OpenAIUsage& v);
std::string Marshal(const OpenAIResponse& v);
std::string Marshal(const OpenAIStreamChunk& v);
std::string Marshal(const ContentBlock& v);
std::string Marshal(const AnthropicRequest& v);
std::string Marshal(const AnthropicResponse& v);
std::string Marshal(const AnthropicWireUsage& v);
std::string Marshal(const AnthropicError& v);

Result<void> Unmarshal(std::string_view data, OpenAIRequest& out);
Result<void> Unmarshal(std::string_view data, OpenAIUsage& out);
// The usage object's record as Unmarshal reads it, without building a tree,
// for the plain shapes upstreams send (counts as integers, names as written in
// lower case); nullopt when only Unmarshal can tell.
std::optional<OpenAIUsage> QuickUsage(std::string_view text);
Result<void> Unmarshal(std::string_view data, OpenAIResponse& out);
Result<void> Unmarshal(std::string_view data, OpenAIStreamChunk& out);
Result<void> Unmarshal(std::string_view data, std::vector<ContentBlock>& out);
Result<void> Unmarshal(std::string_view data, AnthropicRequest& out);
Result<void> Unmarshal(std::string_view data, AnthropicWireUsage& out);
Result<void> Unmarshal(std::string_view data, AnthropicError& out);

}  // namespace deck::translator
