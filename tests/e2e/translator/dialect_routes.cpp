/*
 * Registers HTTP handlers that turn Gemini and Responses requests into Chat requests, then turn
 * canned Chat answers back into the caller's dialect. Both handlers follow one path: check the
 * method, read and parse the body, convert it, hand the converted request to `record`, load a
 * fixture by model name, and translate it back whole or as an event stream. Failures found before
 * streaming starts become JSON errors in the caller's dialect. Token counting leaves this path
 * early, without a fixture or a recorded request.
 */
#include "dialect_routes.h"

#include <cctype>

#include "base/files.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "serve_util.h"
#include "translator/gemini.h"
#include "translator/responses.h"
#include "translator/stream_gemini.h"
#include "translator/stream_responses.h"

namespace deck::e2e {
namespace {

namespace http = platform::http;
namespace tr = translator;

// The HTTP status is repeated as the body's code, while `word` carries the textual status, so a
// 404 is sent with "NOT_FOUND" in the same object.
void GeminiError(http::ResponseWriter& w, int status, const std::string& word, const std::string& message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(tr::Marshal(tr::GeminiError{.Error = {.Code = status, .Message = message, .Status = word}}));
}

void OpenAIError(http::ResponseWriter& w, int status, const std::string& code, const std::string& message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write("{\"error\":{\"message\":" + json::QuoteJSONString(message) +
                ",\"type\":\"invalid_request_error\",\"code\":" + json::QuoteJSONString(code) + "}}");
}

// Commits status 200 and flushes the headers before any event is written, so call it only once no
// error status can be needed any more.
void StartStream(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Flush();
}

}  // namespace

// The handlers capture by copy, so `fixtures` and `record` may go out of scope after this returns;
// whatever `record` itself refers to must outlive the handlers.
void AddDialectRoutes(http::ServeMux& mux, std::string fixtures, std::function<void(std::string)> record) {
  auto canned = [fixtures](const std::string& model, const char* ext) -> Result<std::string> {
    if (!PlainName(model)) return Fail("no such model");
    return ReadFile(JoinPath(fixtures, model + ext));
  };

  (void)mux.Handle("/v1beta/models/", [=](http::Request& req, http::ResponseWriter& w) {
    if (req.method != "POST") return GeminiError(w, 405, "INVALID_ARGUMENT", "POST only");
    const std::string rest(TrimPrefix(req.Path(), "/v1beta/models/"));
    // Splits at the last colon: "demo:generateContent" gives model "demo" and method
    // "generateContent".
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return GeminiError(w, 404, "NOT_FOUND", "no method");
    const std::string model = rest.substr(0, colon), method = rest.substr(colon + 1);
    auto body = req.ReadBody(8 << 20);
    if (!body) return GeminiError(w, 400, "INVALID_ARGUMENT", body.error().message());

    if (method == "countTokens") {
      tr::GeminiCountTokensRequest count;
      if (auto r = tr::Unmarshal(*body, count); !r) return GeminiError(w, 400, "INVALID_ARGUMENT", r.error().message());
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(tr::Marshal(tr::GeminiCountTokensResponse{.TotalTokens = tr::EstimateGeminiTokens(&count)}));
      return;
    }
    const bool stream = method == "streamGenerateContent";
    if (!stream && method != "generateContent") return GeminiError(w, 404, "NOT_FOUND", "no such method");
    tr::GeminiRequest greq;
    if (auto r = tr::Unmarshal(*body, greq); !r) return GeminiError(w, 400, "INVALID_ARGUMENT", r.error().message());
    auto chat = tr::GeminiRequestToOpenAI(model, &greq, stream);
    if (!chat) return GeminiError(w, 400, "INVALID_ARGUMENT", chat.error().message());
    // Recorded before the fixture lookup, so a request that ends in 404 for lack of a fixture can
    // still be inspected.
    record(tr::Marshal(*chat));
    auto answer = canned(chat->Model, stream ? ".sse" : ".json");
    if (!answer) return GeminiError(w, 404, "NOT_FOUND", "no fixture for " + chat->Model);
    if (!stream) {
      tr::OpenAIResponse resp;
      if (auto r = tr::Unmarshal(*answer, resp); !r) return GeminiError(w, 502, "UNAVAILABLE", r.error().message());
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(tr::Marshal(tr::GeminiResponseFromOpenAI(resp, chat->Model)));
      return;
    }
    StartStream(w);
    tr::GeminiStreamTranslator t(chat->Model);
    // Pieces of 13 bytes split longer lines across reads, which makes the translator reassemble
    // them.
    auto upstream = tr::NewStringBody(*answer, 13);
    ResponseSink sink(w);
    (void)t.Run(*upstream, sink, [&w] { return w.Flush(); });
  });

  (void)mux.Handle("/v1/responses", [=](http::Request& req, http::ResponseWriter& w) {
    if (req.method != "POST") return OpenAIError(w, 405, "invalid_request_error", "POST only");
    auto body = req.ReadBody(8 << 20);
    if (!body) return OpenAIError(w, 400, "invalid_request_error", body.error().message());
    tr::ResponsesRequest rreq;
    if (auto r = tr::Unmarshal(*body, rreq); !r) return OpenAIError(w, 400, "invalid_request_error", r.error().message());
    auto conv = tr::ResponsesRequestToOpenAI(&rreq);
    if (!conv) {
      // Both cases answer 400; only the error code tells an unsupported previous response from
      // other conversion failures.
      const bool fixed = conv.error().Is(tr::ErrPreviousResponseUnsupported);
      return OpenAIError(w, 400, fixed ? "unsupported_parameter" : "invalid_request_error", conv.error().message());
    }
    record(tr::Marshal(conv->Request));
    // The converted request's model picks the fixture, while the translators below are given the
    // model the client sent.
    const std::string& model = conv->Request.Model;
    // A streamed request whose fixture is plain JSON gets the replayed stream.
    auto sse = rreq.Stream ? canned(model, ".sse") : Result<std::string>(Fail("not streamed"));
    if (rreq.Stream && sse) {
      StartStream(w);
      tr::ResponsesStreamTranslator t(rreq.Model, conv->Tools);
      auto upstream = tr::NewStringBody(*sse, 13);
      ResponseSink sink(w);
      (void)t.Run(*upstream, sink, [&w] { return w.Flush(); });
      return;
    }
    // Also reached by a streamed request whose ".sse" lookup failed. Headers are still unsent
    // here, so a missing or unparsable ".json" can answer 404 or 502.
    auto answer = canned(model, ".json");
    if (!answer) return OpenAIError(w, 404, "model_not_found", "no fixture for " + model);
    tr::OpenAIResponse resp;
    if (auto r = tr::Unmarshal(*answer, resp); !r) return OpenAIError(w, 502, "bad_upstream", r.error().message());
    auto out = tr::ResponsesFromOpenAI(resp, rreq.Model, conv->Tools);
    if (!rreq.Stream) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(tr::Marshal(out));
      return;
    }
    StartStream(w);
    ResponseSink sink(w);
    (void)tr::WriteResponsesAsSSE(sink, [&w] { return w.Flush(); }, out);
  });
}

}  // namespace deck::e2e
