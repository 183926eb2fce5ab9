#include "gateway/roadkit.h"

#include <algorithm>
#include <optional>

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

namespace {

// A plain string's text: its bytes between the quotes when they need no
// decoding (no escape, nothing past ASCII), else nullopt.
std::optional<std::string_view> plainText(std::string_view quoted) {
  const std::string_view raw = quoted.substr(1, quoted.size() - 2);
  for (unsigned char c : raw) {
    if (c == '\\' || c >= 0x80) return std::nullopt;
  }
  return raw;
}

// viewBody from skims of the body, nothing built: nullopt when a skim is not
// sure, and the full parse decides.
std::optional<BodyView> skimBody(std::string_view body) {
  struct member {
    bool seen = false;
    json::Kind kind = json::Kind::kNull;
    std::string_view text;
  };
  auto last = [](member& m, std::string_view src) {
    return [&m, src](std::string_view, json::Kind kind, json::Span v) { m = {true, kind, src.substr(v.begin, v.size())}; };
  };
  member model, stream, options, tools, messages;
  const bool sure = json::SkimObject(body, [&](std::string_view k, json::Kind kind, json::Span v) {
    member* m = k == "model"            ? &model
                : k == "stream"         ? &stream
                : k == "stream_options" ? &options
                : k == "tools"          ? &tools
                : k == "messages"       ? &messages
                                        : nullptr;
    if (m != nullptr) *m = {true, kind, body.substr(v.begin, v.size())};
  });
  if (!sure) return std::nullopt;
  BodyView out;
  out.object = true;
  if (model.seen) {
    out.modelIsString = model.kind == json::Kind::kString;
    if (out.modelIsString) {
      auto text = plainText(model.text);
      if (!text) return std::nullopt;
      out.model = std::string(*text);
    } else {
      out.model = std::string(model.text);
    }
  }
  if (stream.seen) out.stream = stream.kind == json::Kind::kBool && stream.text == "true";
  if (options.seen && options.kind == json::Kind::kObject) {
    member iu;
    if (!json::SkimObject(options.text, [&](std::string_view k, json::Kind kind, json::Span v) {
          if (k == "include_usage") last(iu, options.text)(k, kind, v);
        }))
      return std::nullopt;
    out.includeUsage = iu.seen && iu.kind == json::Kind::kBool && iu.text == "true";
  }
  if (tools.seen && tools.kind == json::Kind::kArray) {
    // Already checked: empty exactly when the bracket closes after spaces.
    const size_t next = tools.text.find_first_not_of(" \t\r\n", 1);
    out.hasTools = next != std::string_view::npos && tools.text[next] != ']';
  }
  if (messages.seen && messages.kind == json::Kind::kArray) {
    member back;
    if (!json::SkimArray(messages.text, last(back, messages.text))) return std::nullopt;
    if (back.seen && back.kind == json::Kind::kObject) {
      member role;
      if (!json::SkimObject(back.text, [&](std::string_view k, json::Kind kind, json::Span v) {
            if (k == "role") last(role, back.text)(k, kind, v);
          }))
        return std::nullopt;
      if (role.seen && role.kind == json::Kind::kString) {
        auto text = plainText(role.text);
        if (!text) return std::nullopt;
        out.newTurn = *text == "user";
      }
    }
  }
  return out;
}

}  // namespace

BodyView viewBody(std::string_view body) {
  if (auto quick = skimBody(body)) return std::move(*quick);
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
