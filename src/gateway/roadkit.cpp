#include "gateway/roadkit.h"

#include <algorithm>

#include "base/fmt.h"
#include "gateway/errors.h"
#include "gateway/routes.h"
#include "gateway/server.h"

namespace deck::gateway {

RequestSlot::RequestSlot(Server& s) : s_(s) { s_.activeReqs().fetch_add(1); }

RequestSlot::~RequestSlot() {
  s_.activeReqs().fetch_sub(1);
  s_.concurrencySem().Release();
}

ResponseHead readResponseHead(platform::http::ClientResponse& resp, size_t limit) {
  ResponseHead out;
  char buf[4096];
  while (out.bytes.size() < limit) {
    auto n = resp.Read(buf, std::min(sizeof buf, limit - out.bytes.size()));
    if (!n) {
      out.ok = false;
      break;
    }
    if (*n == 0) break;
    out.bytes.append(buf, *n);
  }
  return out;
}

std::optional<std::string> readOpenAIBody(platform::http::Request& req, platform::http::ResponseWriter& w,
                                          std::string_view unreadableCode) {
  auto read = readRequestBody(req);
  if (read) return std::move(*read);
  if (Is(read.error(), ErrBodyLimit())) {
    (void)writeOpenAIErrorCode(w, 413, "invalid_request_error", "request_too_large",
                               Sprintf(kBodyLimitMessageFormat, static_cast<int>(kMaxRequestBody >> 20)));
  } else {
    writeOpenAIError(w, 400, unreadableCode, kBodyReadMessage);
  }
  return std::nullopt;
}

}  // namespace deck::gateway
