#include "gateway/anthropic_attempt.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "platform/http/server.h"
#include "translator/anthropic_upstream.h"
#include "translator/stream_chat.h"

namespace deck::gateway {

namespace {

// The upstream response as the stream converter's source.
class responseSource final : public translator::UpstreamBody {
 public:
  explicit responseSource(std::unique_ptr<http::ClientResponse> r) : r_(std::move(r)) {}
  Result<std::optional<std::string>> Next() override { return r_->ReadChunk(); }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<http::ClientResponse> r_;
};

// The converted Chat chunks as a response body.
class convertedStream final : public http::ResponseBody {
 public:
  explicit convertedStream(std::unique_ptr<translator::AnthropicToChatStream> s) : s_(std::move(s)) {}
  ~convertedStream() override { Close(); }
  Result<std::optional<std::string>> Next() override { return s_->Next(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    s_->Close();
  }

 private:
  std::unique_ptr<translator::AnthropicToChatStream> s_;
  bool closed_ = false;
};

std::unique_ptr<http::ClientResponse> like(const http::ClientResponse& r, std::unique_ptr<http::ResponseBody> body) {
  auto out = std::make_unique<http::ClientResponse>(std::move(body));
  out->status = r.status;
  out->reason = r.reason;
  out->proto = r.proto;
  out->header = r.header;
  out->url = r.url;
  return out;
}

// The translator reads any object leniently (an OpenAI completion would
// become an empty message); an answer with neither a content list nor the
// message type is not one, so the channel's address is probably wrong.
bool isAnthropicMessage(std::string_view body) {
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return true;  // the translator names the syntax error
  const json::Value* type = v->FindLast("type");
  if (type != nullptr && type->is_string() && type->text() == "message") return true;
  return v->FindLast("content") != nullptr || v->FindLast("error") != nullptr;
}

}  // namespace

http::Header anthropicHeaders(const http::Header* forwarded, const std::string& key, const NativeAnthropic* native) {
  http::Header h;
  if (forwarded != nullptr) h = *forwarded;
  h.Set("Content-Type", "application/json");
  h.Set("Anthropic-Version",
        native != nullptr && !native->version.empty() ? native->version : std::string(kDefaultAnthropicVersion));
  if (native != nullptr && !native->beta.empty()) h.Set("Anthropic-Beta", native->beta);
  if (!key.empty()) h.Set("X-Api-Key", key);
  return h;
}

std::unique_ptr<http::ClientResponse> localErrorResponse(int status, const std::string& message) {
  const nlohmann::ordered_json j{{"error",
                                  {{"code", "invalid_request_error"},
                                   {"message", message},
                                   {"param", nullptr},
                                   {"type", "invalid_request_error"}}}};
  const std::string body = json::Marshal(j, {.indent = ""});
  auto out = std::make_unique<http::ClientResponse>(http::NewStringBody(body));
  out->status = status;
  out->reason = std::string(http::StatusText(status));
  out->header.Set("Content-Type", "application/json");
  out->header.Set("Content-Length", std::to_string(body.size()));
  return out;
}

void convertAnthropicOutcome(attemptOutcome& o, const std::string& model, bool includeUsage) {
  if (!o.resp) return;
  if (o.resp->status >= 400) {
    o.body = translator::AnthropicErrorToChat(o.body);
    auto out = like(*o.resp, http::NewStringBody(o.body));
    out->header.Set("Content-Length", std::to_string(o.body.size()));
    o.resp->Close();
    o.resp = std::move(out);
    return;
  }
  if (ToLower(o.resp->header.Get("Content-Type")).find("text/event-stream") == std::string::npos) {
    auto raw = o.resp->ReadAll(kAnthropicAnswerLimit);
    o.resp->Close();
    if (!raw) {
      o.resp.reset();
      o.err = Errorf("读取上游 Anthropic 应答失败:%w", raw.error());
      return;
    }
    auto chat = isAnthropicMessage(*raw) ? translator::AnthropicResponseToChat(*raw, model)
                                         : Result<std::string>(Fail(Error("the answer is not an Anthropic message")));
    if (!chat) {
      o.resp.reset();
      o.err = Errorf("上游 Anthropic 应答无法解析(该渠道的地址可能不是 Anthropic 协议端点):%w", chat.error());
      return;
    }
    auto out = like(*o.resp, http::NewStringBody(*chat));
    out->header.Set("Content-Type", "application/json");
    // The upstream's length does not fit the converted completion.
    out->header.Del("Content-Length");
    o.resp = std::move(out);
    return;
  }
  // A stream: the converter reads the upstream body and closes it when closed.
  http::ClientResponse& r = *o.resp;
  auto shell = like(r, http::NewStringBody(""));
  auto conv = std::make_unique<translator::AnthropicToChatStream>(std::make_unique<responseSource>(std::move(o.resp)),
                                                                  model, includeUsage);
  auto out = like(*shell, std::make_unique<convertedStream>(std::move(conv)));
  out->header.Del("Content-Length");
  o.resp = std::move(out);
}

}  // namespace deck::gateway
