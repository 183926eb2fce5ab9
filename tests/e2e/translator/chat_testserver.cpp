// A loopback Chat Completions endpoint in front of a canned Anthropic-protocol
// channel: each Chat request is converted to a Messages body, and the canned
// Messages answer (or event stream, or error) named after the request's model
// is converted back, exactly as the gateway does for an Anthropic channel.
//
//   translator_chat_testserver <fixtures folder>
//
// Prints "listening http://127.0.0.1:<port>" and serves until standard input
// closes. POST /v1/chat/completions answers from "<model>.json" or, for a
// streamed request, "<model>.sse"; "<model>.error.json" is sent as an
// upstream error with status 529. GET /last-anthropic-request returns the
// Messages body the last Chat request was converted into.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/rawjson.h"
#include "platform/http/server.h"
#include "serve_util.h"
#include "translator/anthropic_upstream.h"
#include "translator/stream_chat.h"

namespace http = deck::platform::http;
namespace tr = deck::translator;

namespace {

using deck::e2e::PlainName;

void AnswerError(http::ResponseWriter& w, int status, const std::string& type, const std::string& message) {
  std::string body = R"({"error":{"message":)" + deck::json::QuoteJSONString(message) + R"(,"type":")" + type +
                     R"(","param":null,"code":null}})";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

std::string ModelOf(const std::string& body) {
  auto v = deck::json::ParseValue(body);
  if (!v || !v->is_object()) return {};
  const auto* m = v->Find("model");
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <fixtures folder>\n", argv[0]);
    return 2;
  }
  const std::string fixtures = argv[1];
  std::mutex mu;
  std::string last_anthropic_request;

  http::ServeMux mux;
  (void)mux.Handle("/last-anthropic-request", [&](http::Request&, http::ResponseWriter& w) {
    std::lock_guard lk(mu);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(last_anthropic_request);
  });
  (void)mux.Handle("/v1/chat/completions", [&](http::Request& req, http::ResponseWriter& w) {
    if (req.method != "POST") return AnswerError(w, 405, "invalid_request_error", "POST only");
    auto body = req.ReadBody(8 << 20);
    if (!body) return AnswerError(w, 400, "invalid_request_error", body.error().message());
    auto up = tr::ChatToAnthropicRequest(*body);
    if (!up) return AnswerError(w, 400, "invalid_request_error", up.error().message());
    {
      std::lock_guard lk(mu);
      last_anthropic_request = *up;
    }
    const std::string model = ModelOf(*body);
    if (!PlainName(model)) return AnswerError(w, 404, "not_found_error", "no such model");
    const bool stream = deck::json::ParseValue(*up)->Find("stream") != nullptr;

    if (auto err = deck::ReadFile(deck::JoinPath(fixtures, model + ".error.json")); err) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(529);
      (void)w.Write(tr::AnthropicErrorToChat(*err));
      return;
    }
    auto canned = deck::ReadFile(deck::JoinPath(fixtures, model + (stream ? ".sse" : ".json")));
    if (!canned) return AnswerError(w, 404, "not_found_error", "no fixture for " + model);

    if (!stream) {
      auto chat = tr::AnthropicResponseToChat(*canned, model);
      if (!chat) return AnswerError(w, 502, "api_error", chat.error().message());
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(*chat);
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    (void)w.Flush();
    // Small pieces, so lines and events reach the translator split as a network delivers them.
    auto converted = tr::NewAnthropicToChatStream(tr::NewStringBody(*canned, 13), model, tr::ChatIncludesUsage(*body));
    for (;;) {
      auto piece = converted->Next();
      if (!piece || !*piece) break;  // a cut stream just ends, as the gateway's does
      if (!w.Write(**piece) || !w.Flush()) break;
    }
    converted->Close();
  });

  return deck::e2e::ServeUntilInputCloses(mux);
}
