/*
 * Sends one HTTP request under the caller's context and returns either an Answer or a fixed reason
 * text. postJSON builds the request and hands it to exchange, which passes each error through
 * safeReason before returning it. The status is not judged here: a 500 comes back as a successful
 * result with its body.
 */
#include "notify/wire/wire.h"

#include <algorithm>

namespace deck::notify::wire {

namespace http = platform::http;

Error safeReason(const Error& err) {
  struct Kind {
    const Error* kind;
    const char* text;
  };
  const Kind kinds[] = {
      {&http::ErrTimeout, "timeout"},
      {&http::ErrCanceled, "canceled"},
      {&ErrContextCanceled(), "canceled"},
      {&ErrContextDeadlineExceeded(), "timeout"},
      {&http::ErrConnRefused, "connection refused"},
      {&http::ErrNameResolution, "name resolution failed"},
      {&http::ErrCertificate, "certificate not accepted"},
      {&http::ErrConnReset, "connection reset"},
      {&http::ErrUnexpectedEOF, "connection closed early"},
      {&http::ErrBodyTooLarge, "answer too large"},
  };
  for (const auto& k : kinds) {
    // The first matching row wins. The kind goes in as the cause, so Is() still matches, while the
    // text of `err` is dropped.
    if (err.Is(*k.kind)) return Error(k.text, *k.kind);
  }
  return Error("request failed");
}

std::chrono::milliseconds timeoutOr10s(std::chrono::milliseconds d) {
  return d >= std::chrono::milliseconds(1) ? d : std::chrono::milliseconds(10000);
}

Result<Answer> exchange(const Context& ctx, std::shared_ptr<http::Transport> transport, http::ClientRequest req,
                        std::chrono::milliseconds timeout) {
  if (auto err = ctx.Err()) return Fail(safeReason(*err));
  req.timeout = timeout;
  // The shorter limit wins: with 300 ms left and a timeout of 10000 ms the request gets 300 ms.
  // The floor of 1 ms keeps the value positive if the deadline passes after the check above.
  if (auto left = ctx.Remaining()) req.timeout = std::max(std::chrono::milliseconds(1), std::min(*left, timeout));
  req.cancel = ctx.token();
  if (!transport) transport = http::DefaultTransport();
  auto resp = transport->RoundTrip(req);
  if (!resp) return Fail(safeReason(resp.error()));
  Answer a;
  a.status = (*resp)->status;
  auto body = (*resp)->ReadAll(size_t{1} << 20);
  (*resp)->Close();
  if (!body) return Fail(safeReason(body.error()));
  a.body = std::move(*body);
  return a;
}

Result<Answer> postJSON(const Context& ctx, std::shared_ptr<http::Transport> transport, const std::string& url,
                        const nlohmann::ordered_json& body, std::chrono::milliseconds timeout) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json; charset=utf-8");
  // Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw here.
  req.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return exchange(ctx, std::move(transport), std::move(req), timeout);
}

}  // namespace deck::notify::wire
