// The OpenAI Responses dialect: a Responses request becomes one Chat request
// plus a tool map, and a Chat answer comes back as a Responses object (or,
// replayed, as a short event stream). The bridge keeps no state between
// requests, so a request must carry the whole conversation in `input`.
// Reasoning handed to a client comes back in its next request as a reasoning
// item whose `encrypted_content` is the bridge marker and base64 of the text:
// a marker, not encryption.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "translator/pump.h"
#include "translator/wire.h"

namespace deck::translator {

// ---- requests ----

struct ResponsesText {
  RawJSON Format;
  std::string Verbosity;
};

struct ResponsesRequest {
  std::string Model;
  std::string Instructions;
  RawJSON Input;
  std::vector<RawJSON> Tools;
  RawJSON ToolChoice;
  std::optional<bool> ParallelToolCalls;
  int64_t MaxOutputTokens = 0;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  RawJSON Reasoning;
  std::optional<ResponsesText> Text;
  std::optional<bool> Store;
  bool Stream = false;
  std::string PreviousResponseID;
  std::vector<std::string> Include;
  std::string PromptCacheKey;
};

struct ResponsesReasoningText {
  std::string Type;
  std::string Text;
};

struct ResponsesInputItem {
  std::string Type;
  std::string ID;
  std::string Status;
  std::string Role;
  RawJSON Content;
  std::string CallID;
  std::string Name;
  std::string Namespace;
  std::string Arguments;
  std::string Input;
  RawJSON Output;
  std::vector<ResponsesReasoningText> Summary;
  std::string EncryptedContent;
};

struct ResponsesContentPart {
  std::string Type;
  std::string Text;
  std::string Refusal;
  std::string ImageURL;
  std::string FileID;
  std::string Filename;
};

// What the client declared behind one upstream function name.
struct ResponsesToolRef {
  std::string Kind;  // function, custom or namespace
  std::string Name;
  std::string Namespace;
};

// Upstream function name to the client's tool.
using ResponsesToolMap = std::map<std::string, ResponsesToolRef>;

struct ResponsesTranslation {
  OpenAIRequest Request;
  ResponsesToolMap Tools;
  std::vector<std::string> Dropped;  // one line per declared tool not forwarded
};

// Returned for a request that names an earlier response; told apart by identity.
extern const Error ErrPreviousResponseUnsupported;

Result<void> Unmarshal(std::string_view data, ResponsesRequest& out);

Result<ResponsesTranslation> ResponsesRequestToOpenAI(const ResponsesRequest* req);

// Characters outside [A-Za-z0-9_-] become "_", cut to 64 bytes.
std::string sanitizeFunctionName(std::string_view name);

// The reasoning text of an `encrypted_content` this gateway wrote, if it is one.
std::optional<std::string> decodeReasoning(std::string_view encrypted);
// The marker followed by the standard base64 of the text.
std::string encodeReasoning(std::string_view text);

// ---- answers ----

struct ResponsesOutputText {
  std::string Type = "output_text";
  std::string Text;
};

struct ResponsesMessageItem {
  std::string Type = "message";
  std::string ID;
  std::string Status;
  std::string Role = "assistant";
  std::vector<ResponsesOutputText> Content;  // written [] when empty
};

struct ResponsesFunctionCallItem {
  std::string Type = "function_call";
  std::string ID;
  std::string Status;
  std::string CallID;
  std::string Name;
  std::string Namespace;
  std::string Arguments;
};

struct ResponsesCustomToolCallItem {
  std::string Type = "custom_tool_call";
  std::string ID;
  std::string Status;
  std::string CallID;
  std::string Name;
  std::string Input;
};

struct ResponsesReasoningItem {
  std::string Type = "reasoning";
  std::string ID;
  std::vector<ResponsesReasoningText> Summary;  // always written, always empty
  std::vector<ResponsesReasoningText> Content;
  std::string EncryptedContent;
};

using ResponsesOutputItem =
    std::variant<ResponsesMessageItem, ResponsesFunctionCallItem, ResponsesCustomToolCallItem, ResponsesReasoningItem>;

struct ResponsesUsage {
  int64_t InputTokens = 0;
  int64_t CachedTokens = 0;  // input_tokens_details.cached_tokens
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;  // output_tokens_details.reasoning_tokens
  int64_t TotalTokens = 0;
};

struct ResponsesIncompleteDetails {
  std::string Reason;
};

struct ResponsesErrorBody {
  std::string Code;
  std::string Message;
};

struct ResponsesResponse {
  std::string ID;
  std::string Object = "response";
  int64_t CreatedAt = 0;
  std::string Status;
  std::string Model;
  std::vector<ResponsesOutputItem> Output;  // written [] when empty
  std::optional<ResponsesUsage> Usage;
  std::optional<ResponsesIncompleteDetails> IncompleteDetails;
  std::optional<ResponsesErrorBody> Error;
};

std::string Marshal(const ResponsesResponse& v);
std::string Marshal(const ResponsesOutputItem& v);

// The buffered answer under `model`, the name the client asked for. Never fails.
ResponsesResponse ResponsesFromOpenAI(const OpenAIResponse& resp, std::string_view model, const ResponsesToolMap& tools);

// A finished response as a short event stream, for a client that asked for
// a stream when the upstream answered with plain JSON. Returns the first
// write error.
Result<void> WriteResponsesAsSSE(ClientWriter& w, const FlushFn& flush, const ResponsesResponse& resp);

ResponsesUsage ResponsesUsageFromOpenAI(const OpenAIUsage& u);
// Status and incomplete details from a Chat finish reason.
void applyFinish(ResponsesResponse& r, std::string_view finishReason);
// "<prefix>_" and 24 random hexadecimal digits.
std::string newItemID(std::string_view prefix);
// "resp_" and the completion id without "chatcmpl-", or a new resp id.
std::string responsesID(std::string_view chatID);
int64_t orNow(int64_t created);
ResponsesReasoningItem reasoningItem(std::string id, std::string_view text);
ResponsesMessageItem messageItem(std::string id, std::string status, std::vector<ResponsesOutputText> content);
ResponsesOutputItem toolCallItem(const ResponsesToolMap& tools, std::string itemID, std::string callID,
                                 std::string_view upstreamName, std::string_view arguments);
std::string customToolInput(std::string_view arguments);

}  // namespace deck::translator
