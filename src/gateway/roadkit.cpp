#include "gateway/roadkit.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "gateway/reqops.h"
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

BodyView viewBody(std::string_view body) {
  BodyView out;
  auto v = json::ParseValue(body);
  if (!v || !v->is_object()) return out;
  out.object = true;
  if (const json::Value* m = v->FindLast("model"); m != nullptr) {
    out.modelIsString = m->is_string();
    out.model = out.modelIsString ? m->text() : std::string(m->raw(body));
  }
  if (const json::Value* st = v->FindLast("stream"); st != nullptr) out.stream = st->is_bool() && st->boolean();
  if (const json::Value* so = v->FindLast("stream_options"); so != nullptr && so->is_object()) {
    const json::Value* iu = so->FindLast("include_usage");
    out.includeUsage = iu != nullptr && iu->is_bool() && iu->boolean();
  }
  if (const json::Value* tools = v->FindLast("tools"); tools != nullptr) {
    out.hasTools = tools->is_array() && !tools->items().empty();
  }
  if (const json::Value* msgs = v->FindLast("messages"); msgs != nullptr && msgs->is_array() && !msgs->items().empty()) {
    const json::Value* role = msgs->items().back().FindLast("role");
    out.newTurn = role != nullptr && role->is_string() && role->text() == "user";
  }
  return out;
}

std::string ensureStreamUsage(std::string body, BodyView& view) {
  if (!view.object || !view.stream || view.includeUsage) return body;
  body = ensureStreamUsage(std::move(body));
  view.includeUsage = true;
  return body;
}

}  // namespace deck::gateway
