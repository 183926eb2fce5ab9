#include "gateway/reqops.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/rawjson.h"
#include "base/strings.h"

namespace deck::gateway {

namespace http = platform::http;

namespace {

constexpr std::array<std::string_view, 11> kRequestHeaders = {
    "Content-Type",         "Accept",           "User-Agent",
    "X-Request-ID",         "X-Stainless-Arch", "X-Stainless-Lang",
    "X-Stainless-OS",       "X-Stainless-Package-Version",
    "X-Stainless-Runtime",  "X-Stainless-Runtime-Version",
    "Content-Length"};

constexpr std::array<std::string_view, 9> kResponseHeaders = {
    "Content-Type",
    "X-Request-ID",
    "X-RateLimit-Limit-Requests",
    "X-RateLimit-Limit-Tokens",
    "X-RateLimit-Remaining-Requests",
    "X-RateLimit-Remaining-Tokens",
    "X-RateLimit-Reset-Requests",
    "X-RateLimit-Reset-Tokens",
    "OpenAI-Processing-Ms"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An object's members as a decoder into a map sees them: the last of
// duplicate names counts, names in byte order.
std::map<std::string, json::Value> asMap(const json::Value& obj) {
  std::map<std::string, json::Value> m;
  for (const auto& mem : obj.members()) m.insert_or_assign(mem.key, mem.value);
  return m;
}

json::Value fromMap(std::map<std::string, json::Value> m) {
  json::Value obj = json::Value::Object();
  for (auto& [k, v] : m) obj.Append(k, std::move(v));
  return obj;
}

}  // namespace

namespace {

// The first value of each of names in h, in one pass over its fields (every
// request copies a few of its many fields both ways).
template <size_t N>
std::array<const std::string*, N> firstValues(const http::Header& h, const std::array<std::string_view, N>& names) {
  std::array<const std::string*, N> first{};
  for (const auto& [k, v] : h.fields()) {
    for (size_t i = 0; i < N; ++i) {
      if (first[i] == nullptr && EqualFoldASCII(k, names[i])) {
        first[i] = &v;
        break;
      }
    }
  }
  return first;
}

}  // namespace

void copyRequestHeaders2(http::Header& dst, const http::Request& req) {
  const auto first = firstValues(req.header, kRequestHeaders);
  for (size_t i = 0; i < kRequestHeaders.size(); ++i) {
    if (first[i] != nullptr && !first[i]->empty()) dst.Set(kRequestHeaders[i], *first[i]);
  }
}

void copyResponseHeaders(http::ResponseWriter& w, const http::ClientResponse& resp) {
  const auto first = firstValues(resp.header, kResponseHeaders);
  for (size_t i = 0; i < kResponseHeaders.size(); ++i) {
    if (first[i] != nullptr) w.header().Set(kResponseHeaders[i], *first[i]);
  }
}

std::string toolFromUserAgent(std::string_view userAgent) {
  const std::string ua = lower(userAgent);
  if (ua.empty()) return "";
  std::string squeezed;
  squeezed.reserve(ua.size());
  for (char c : ua) {
    if (c != '-' && c != '_' && c != ' ') squeezed.push_back(c);
  }
  for (std::string_view claw : {"picoclaw", "nullclaw", "zeroclaw", "openclaw"}) {
    if (squeezed.find(claw) != std::string::npos) return std::string(claw);
  }
  for (std::string_view tool : {"claude", "codex", "gemini"}) {
    if (ua.find(tool) != std::string::npos) return std::string(tool);
  }
  return "";
}

std::string toolFromRequest(const http::Request& req) { return toolFromUserAgent(req.header.Get("User-Agent")); }

bool bodyHasTools(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return false;
  const json::Value* tools = v->FindLast("tools");
  return tools != nullptr && tools->is_array() && !tools->items().empty();
}

std::string bodyModel(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return "";
  const json::Value* m = v->FindLast("model");
  return m != nullptr && m->is_string() ? m->text() : "";
}

std::string ensureStreamUsage(std::string body) {
  if (body.empty()) return body;
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return body;
  const json::Value* stream = v->FindLast("stream");
  if (stream == nullptr || !stream->is_bool() || !stream->boolean()) return body;

  std::map<std::string, json::Value> opts;
  if (const json::Value* so = v->FindLast("stream_options"); so != nullptr && so->is_object()) opts = asMap(*so);
  if (auto it = opts.find("include_usage"); it != opts.end() && it->second.is_bool() && it->second.boolean()) {
    return body;
  }
  opts.insert_or_assign("include_usage", json::Value::Bool(true));

  auto top = asMap(*v);
  top.insert_or_assign("stream_options", fromMap(std::move(opts)));
  // Nested values keep their member order; only the top level and the
  // options object are re-keyed.
  return json::Encode(fromMap(std::move(top)));
}

}  // namespace deck::gateway
