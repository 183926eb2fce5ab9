// Error answers in the caller's API dialect (OpenAI, Anthropic Messages,
// Gemini) and the Gemini model-path test that decides which dialect a path
// speaks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/server.h"

namespace deck::gateway {

namespace http = deck::platform::http;

// {"error":{"message":M,"type":C,"code":C}}, compact. The code is written
// as given: callers pass plain identifiers only.
void writeOpenAIError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);
// The body of writeOpenAIError.
std::string openAIErrorBody(std::string_view code, std::string_view message);

// The text escaped for use inside a JSON string literal.
std::string escapeJSON(std::string_view text);

// {"error":{"code":..,"message":..,"param":null,"type":..}} with the
// encoder's escaping ("<" as \u003c) and no final newline; an empty code
// gives the type as the code.
Result<void> writeOpenAIErrorCode(http::ResponseWriter& w, int status, std::string_view type, std::string_view code,
                                  std::string_view message);

void writeAnthropicError(http::ResponseWriter& w, int status, std::string_view type, std::string_view message);

struct AnthropicErrorInfo {
  std::string type;
  std::string message;
  bool ok = false;
};
// An Anthropic error body from an upstream: type "error" and an error
// object with a non-empty message.
AnthropicErrorInfo anthropicErrorOf(std::string_view body);

void writeGeminiError(http::ResponseWriter& w, int status, std::string_view message);
// The Gemini status word of an HTTP status.
std::string_view geminiStatusName(int status);

struct GeminiModelPath {
  std::string model;
  std::string method;
  bool ok = false;
};
// "/v1beta/models/gemini-x:generateContent" -> gemini-x, generateContent.
GeminiModelPath parseGeminiModelPath(std::string_view path);
bool isGeminiPath(std::string_view path);

}  // namespace deck::gateway
