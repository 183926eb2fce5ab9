// The Gemini dialect (generateContent, streamGenerateContent, countTokens):
// its records, the conversion of a Gemini request into a Chat request, of a
// buffered Chat answer back into a Gemini answer, and the local token
// estimate. Gemini matches calls and results by function name and may send
// no ids at all; Chat needs every call answered by id, which the call-id
// allocator and repairToolPairing take care of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "translator/wire.h"

namespace deck::translator {

struct GeminiBlob {
  std::string MimeType;
  std::string Data;  // base64 text
};

struct GeminiFileData {
  std::string MimeType;
  std::string FileURI;
};

struct GeminiFunctionCall {
  std::string ID;
  std::string Name;
  RawJSON Args;
};

struct GeminiFunctionResponse {
  std::string ID;
  std::string Name;
  RawJSON Response;
};

struct GeminiPart {
  std::string Text;
  bool Thought = false;
  std::string ThoughtSignature;
  std::optional<GeminiBlob> InlineData;
  std::optional<GeminiFileData> FileData;
  std::optional<GeminiFunctionCall> FunctionCall;
  std::optional<GeminiFunctionResponse> FunctionResponse;
};

struct GeminiContent {
  std::string Role;
  std::vector<GeminiPart> Parts;  // written [] when empty
};

struct GeminiFunctionDeclaration {
  std::string Name;
  std::string Description;
  RawJSON Parameters;
  RawJSON ParametersJSONSchema;  // `parametersJsonSchema`
};

struct GeminiTool {
  std::vector<GeminiFunctionDeclaration> FunctionDeclarations;
  RawJSON GoogleSearch;
  RawJSON GoogleSearchRetrieval;
  RawJSON CodeExecution;
  RawJSON URLContext;  // `urlContext`
};

struct GeminiFunctionCallingConfig {
  std::string Mode;
  std::vector<std::string> AllowedFunctionNames;
};

struct GeminiToolConfig {
  std::optional<GeminiFunctionCallingConfig> FunctionCallingConfig;
};

struct GeminiGenerationConfig {
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<double> TopK;
  int64_t MaxOutputTokens = 0;
  std::vector<std::string> StopSequences;
  int64_t CandidateCount = 0;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
  std::optional<int64_t> Seed;
  std::string ResponseMimeType;
  RawJSON ResponseSchema;
  RawJSON ResponseJSONSchema;  // `responseJsonSchema`
  RawJSON ThinkingConfig;
};

struct GeminiRequest {
  std::vector<GeminiContent> Contents;
  std::optional<GeminiContent> SystemInstruction;
  std::vector<GeminiTool> Tools;
  std::optional<GeminiToolConfig> ToolConfig;
  std::optional<GeminiGenerationConfig> GenerationConfig;
};

struct GeminiUsageMetadata {
  int64_t PromptTokenCount = 0;
  int64_t CandidatesTokenCount = 0;
  int64_t TotalTokenCount = 0;
  int64_t CachedContentTokenCount = 0;
  int64_t ThoughtsTokenCount = 0;
};

struct GeminiCandidate {
  std::optional<GeminiContent> Content;
  std::string FinishReason;
  int64_t Index = 0;
};

struct GeminiResponse {
  std::vector<GeminiCandidate> Candidates;  // written [] when empty
  std::optional<GeminiUsageMetadata> UsageMetadata;
  std::string ModelVersion;
  std::string ResponseID;  // `responseId`
};

struct GeminiCountTokensRequest {
  std::vector<GeminiContent> Contents;
  std::optional<GeminiRequest> GenerateContentRequest;
};

struct GeminiCountTokensResponse {
  int64_t TotalTokens = 0;
};

struct GeminiErrorBody {
  int64_t Code = 0;  // HTTP status
  std::string Message;
  std::string Status;  // INVALID_ARGUMENT, UNAVAILABLE, ...
};

struct GeminiError {
  GeminiErrorBody Error;
};

std::string Marshal(const GeminiRequest& v);
std::string Marshal(const GeminiResponse& v);
std::string Marshal(const GeminiCountTokensResponse& v);
std::string Marshal(const GeminiError& v);
Result<void> Unmarshal(std::string_view data, GeminiRequest& out);
Result<void> Unmarshal(std::string_view data, GeminiCountTokensRequest& out);
Result<void> Unmarshal(std::string_view data, GeminiResponse& out);

// `model` is the name from the request path ("models/" allowed). Fails with
// "nil gemini request", "model is required", "contents is required", or when
// a schema to normalise nests too deep to walk.
Result<OpenAIRequest> GeminiRequestToOpenAI(std::string_view model, const GeminiRequest* req, bool stream);

// The answer reported under `model`. Never fails.
GeminiResponse GeminiResponseFromOpenAI(const OpenAIResponse& resp, std::string_view model);

// The countTokens answer, estimated locally at about four bytes a token.
int64_t EstimateGeminiTokens(const GeminiCountTokensRequest* req);

// Every tool call answered exactly once: results without a pending call
// become user text, calls left unanswered get a placeholder result.
std::vector<OpenAIMessage> repairToolPairing(const std::vector<OpenAIMessage>& msgs);

// The id, or "call_<position>_<12 hex digits>" when it is blank.
std::string orGeneratedCallID(std::string_view id, int64_t position);

// The Chat completion id without "chatcmpl-", or 16 random hex digits.
std::string geminiResponseID(std::string_view chatID);

GeminiUsageMetadata GeminiUsageFromOpenAI(const OpenAIUsage& u);
std::string GeminiFinishReason(std::string_view chatFinish);

}  // namespace deck::translator
