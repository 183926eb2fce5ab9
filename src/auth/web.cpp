/*
 * Sends one HTTP request and hands back its status and body, or an error tagged with the stage
 * that failed. The caller later passes that failure to describe, which picks the wording for the
 * stage.
 */
#include "auth/web.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/url.h"

namespace deck::auth {

Error describe(const Failure& f, std::string_view build, std::string_view send, std::string_view read) {
  return Errorf(f.stage == Stage::Build ? build : f.stage == Stage::Send ? send : read, f.err);
}

std::expected<Answer, Failure> roundTrip(const Context& ctx, platform::http::ClientRequest req, size_t limit) {
  auto parsed = ParseURL(req.url);
  if (!parsed) return std::unexpected(Failure{Stage::Build, parsed.error()});
  if (parsed->scheme.empty() || parsed->host.empty()) {
    return std::unexpected(Failure{Stage::Build, Error("unsupported protocol scheme \"" + parsed->scheme + "\"")});
  }
  if (auto err = ctx.Err()) return std::unexpected(Failure{Stage::Send, *err});
  req.cancel = ctx.token();
  // The floor keeps the timeout positive when the remaining time has run out since the check
  // above.
  if (auto left = ctx.Remaining()) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  auto resp = platform::http::Client().Do(req);
  if (!resp) return std::unexpected(Failure{Stage::Send, resp.error()});
  Answer out;
  out.status = (*resp)->status;
  if (limit == kUnlimitedBody) {
    auto body = (*resp)->ReadAll();
    if (!body) return std::unexpected(Failure{Stage::Read, body.error()});
    out.body = std::move(*body);
    return out;
  }
  // The size is checked between chunks, so the body can overshoot: with a limit of 10 and chunks
  // of 8 it reaches 16 and is cut afterwards.
  while (out.body.size() < limit) {
    auto chunk = (*resp)->ReadChunk();
    if (!chunk) return std::unexpected(Failure{Stage::Read, chunk.error()});
    if (!*chunk) break;
    out.body += **chunk;
  }
  if (out.body.size() > limit) out.body.resize(limit);
  (*resp)->Close();
  return out;
}

}  // namespace deck::auth
