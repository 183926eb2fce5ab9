#include "gateway/errors.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "translator/gemini.h"
#include "translator/wire.h"

namespace deck::gateway {

std::string escapeJSON(std::string_view text) {
  std::string s = ReplaceAll(text, "\\", "\\\\");
  s = ReplaceAll(s, "\"", "\\\"");
  s = ReplaceAll(s, "\n", "\\n");
  s = ReplaceAll(s, "\r", "\\r");
  s = ReplaceAll(s, "\t", "\\t");
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    const DecodedRune r = DecodeRune(s, pos);
    const size_t width = r.size == 0 ? 1 : r.size;
    if (r.rune > 31) {
      AppendRune(out, r.rune);
    } else {
      out += Sprintf("\\u00%02x", static_cast<int>(r.rune));
    }
    pos += width;
  }
  return out;
}

std::string openAIErrorBody(std::string_view code, std::string_view message) {
  std::string body = R"({"error":{"message":")";
  body += escapeJSON(message);
  body += R"(","type":")";
  body += code;
  body += R"(","code":")";
  body += code;
  body += R"("}})";
  return body;
}

void writeOpenAIError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(openAIErrorBody(code, message));
}

Result<void> writeOpenAIErrorCode(http::ResponseWriter& w, int status, std::string_view type, std::string_view code,
                                  std::string_view message) {
  nlohmann::ordered_json inner;
  inner["code"] = std::string(code.empty() ? type : code);
  inner["message"] = std::string(message);
  inner["param"] = nullptr;
  inner["type"] = std::string(type);
  nlohmann::ordered_json body;
  body["error"] = inner;
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  return w.Write(json::Marshal(body, json::MarshalOptions{.indent = ""}));
}

void writeAnthropicError(http::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  translator::AnthropicError e;
  e.Type = "error";
  e.Error.Type = std::string(type);
  e.Error.Message = std::string(message);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(translator::Marshal(e) + "\n");
}

AnthropicErrorInfo anthropicErrorOf(std::string_view body) {
  auto parsed = json::Unmarshal(body);
  if (!parsed || !parsed->is_object()) return {};
  const auto& j = *parsed;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string() || t->get<std::string>() != "error") return {};
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return {};
  AnthropicErrorInfo out;
  if (auto it = e->find("type"); it != e->end()) {
    if (!it->is_string() && !it->is_null()) return {};
    if (it->is_string()) out.type = it->get<std::string>();
  }
  if (auto it = e->find("message"); it != e->end()) {
    if (!it->is_string() && !it->is_null()) return {};
    if (it->is_string()) out.message = it->get<std::string>();
  }
  if (out.message.empty()) return {};
  out.ok = true;
  return out;
}

std::string_view geminiStatusName(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 402: return "FAILED_PRECONDITION";
    case 403:
    case 451: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 405:
    case 501: return "UNIMPLEMENTED";
    case 429: return "RESOURCE_EXHAUSTED";
    case 502:
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return status >= 500 ? "INTERNAL" : "INVALID_ARGUMENT";
  }
}

void writeGeminiError(http::ResponseWriter& w, int status, std::string_view message) {
  translator::GeminiError e;
  e.Error.Code = status;
  e.Error.Message = std::string(message);
  e.Error.Status = std::string(geminiStatusName(status));
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(translator::Marshal(e) + "\n");
}

std::string_view anthropicErrorType(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403:
    case 451: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

Dialect dialectOfPath(std::string_view path) {
  if (isGeminiPath(path)) return Dialect::kGemini;
  if (path == "/v1/messages" || HasPrefix(path, "/v1/messages/")) return Dialect::kAnthropic;
  return Dialect::kOpenAI;
}

void writeRefusal(http::ResponseWriter& w, Dialect d, int status, std::string_view code, std::string_view message) {
  switch (d) {
    case Dialect::kOpenAI: writeOpenAIError(w, status, code, message); return;
    case Dialect::kAnthropic: writeAnthropicError(w, status, anthropicErrorType(status), message); return;
    case Dialect::kGemini: writeGeminiError(w, status, message); return;
  }
}

GeminiModelPath parseGeminiModelPath(std::string_view path) {
  constexpr std::string_view kModels = "/models/";
  const size_t at = path.find(kModels);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = path.substr(at + kModels.size());
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return GeminiModelPath{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)), true};
}

bool isGeminiPath(std::string_view path) {
  if (!HasPrefix(path, "/v1beta/") && !HasPrefix(path, "/v1/")) return false;
  const auto p = parseGeminiModelPath(path);
  return p.ok && !p.method.empty();
}

}  // namespace deck::gateway
