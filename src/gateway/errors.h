// Error answers in the caller's API dialect (OpenAI, Anthropic Messages,
// Gemini) and the Gemini model-path test that decides which dialect a path
// speaks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/dialect.h"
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

// The error type an Anthropic client expects for a status.
std::string_view anthropicErrorType(int status);

// The dialect a client route speaks: Gemini on Gemini model-method paths,
// Anthropic on the Messages route, OpenAI elsewhere.
Dialect dialectOfPath(std::string_view path);

// A refusal of the gateway's own (401, 413, 429, 451, 502, 503, ...) in the
// caller's dialect: OpenAI {"error":{message,type=code,code}}, Anthropic
// {"type":"error","error":{type,message}} with the status's type, Gemini
// {"error":{code,message,status}}.
void writeRefusal(http::ResponseWriter& w, Dialect d, int status, std::string_view code, std::string_view message);

struct GeminiModelPath {
  std::string model;
  std::string method;
  bool ok = false;
};
// "/v1beta/models/gemini-x:generateContent" -> gemini-x, generateContent.
GeminiModelPath parseGeminiModelPath(std::string_view path);
bool isGeminiPath(std::string_view path);

}  // namespace deck::gateway
