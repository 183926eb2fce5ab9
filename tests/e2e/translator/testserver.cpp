// A loopback Messages endpoint for client tests: each request is converted to
// Chat, and a canned Chat answer (or Chat event stream) named after the
// request's model is translated back, exactly as the gateway's Anthropic
// route does with a real upstream.
//
//   translator_testserver <fixtures folder>
//
// Prints "listening http://127.0.0.1:<port>" and serves until standard input
// closes. POST /v1/messages answers from "<model>.json" or, for a streamed
// request, "<model>.sse"; the Gemini and Responses routes (dialect_routes.h)
// answer from the same files. GET /last-chat-request returns the Chat request
// the last request was converted into.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "dialect_routes.h"
#include "platform/http/server.h"
#include "serve_util.h"
#include "translator/anthropic.h"
#include "translator/stream_anthropic.h"

namespace http = deck::platform::http;
namespace tr = deck::translator;

namespace {

using deck::e2e::PlainName;
using deck::e2e::ResponseSink;

void AnswerError(http::ResponseWriter& w, int status, const std::string& type, const std::string& message) {
  tr::AnthropicError e{.Type = "error", .Error = {.Type = type, .Message = message}};
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(tr::Marshal(e));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fixtures folder>\n", argv[0]);
    return 2;
  }
  const std::string fixtures = argv[1];
  std::mutex mu;
  std::string last_chat_request;

  http::ServeMux mux;
  (void)mux.Handle("/last-chat-request", [&](http::Request&, http::ResponseWriter& w) {
    std::lock_guard lk(mu);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(last_chat_request);
  });
  (void)mux.Handle("/v1/messages", [&](http::Request& req, http::ResponseWriter& w) {
    if (req.method != "POST") return AnswerError(w, 405, "invalid_request_error", "POST only");
    auto body = req.ReadBody(8 << 20);
    if (!body) return AnswerError(w, 400, "invalid_request_error", body.error().message());
    tr::AnthropicRequest areq;
    if (auto r = tr::Unmarshal(*body, areq); !r) return AnswerError(w, 400, "invalid_request_error", r.error().message());
    auto chat = tr::RequestToOpenAI(&areq);
    if (!chat) return AnswerError(w, 400, "invalid_request_error", chat.error().message());
    {
      std::lock_guard lk(mu);
      last_chat_request = tr::Marshal(*chat);
    }
    if (!PlainName(areq.Model)) return AnswerError(w, 404, "not_found_error", "no such model");
    auto canned = deck::ReadFile(deck::JoinPath(fixtures, areq.Model + (areq.Stream ? ".sse" : ".json")));
    if (!canned) return AnswerError(w, 404, "not_found_error", "no fixture for " + areq.Model);

    if (!areq.Stream) {
      tr::OpenAIResponse resp;
      if (auto r = tr::Unmarshal(*canned, resp); !r) return AnswerError(w, 502, "api_error", r.error().message());
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(tr::Marshal(tr::ResponseToAnthropic(resp, areq.Model)));
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    (void)w.Flush();
    tr::StreamTranslator t;
    t.ID = "msg_" + deck::HexEncode(deck::RandomBytes(12).value_or("0123456789ab"));
    t.Model = areq.Model;
    // Small pieces, so lines and events reach the translator split as a network delivers them.
    auto upstream = tr::NewStringBody(*canned, 13);
    ResponseSink sink(w);
    (void)t.Run(*upstream, sink, [&w] { return w.Flush(); });
  });

  deck::e2e::AddDialectRoutes(mux, fixtures, [&](std::string chat) {
    std::lock_guard lk(mu);
    last_chat_request = std::move(chat);
  });

  return deck::e2e::ServeUntilInputCloses(mux);
}
