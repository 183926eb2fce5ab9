// Cleaning the engine's answers before an AI client reads them: the tools
// list cut to what the guard accepts, tool results reduced to cleaned text
// with the untrusted-data note, and every other part walked: sensitive
// members masked, hidden characters removed, credentials in links masked,
// strings capped by key and arrays cut to 100.
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "dlengine/bridge/mcp_checks.h"
#include "dlengine/bridge/mcp_guard.h"

namespace deck::dlengine::bridge {

namespace {

constexpr size_t kMaxArray = 100;
constexpr size_t kMaxToolText = 131072;
constexpr size_t kMaxPlainText = 4000;
constexpr size_t kMaxIDBytes = 128;
constexpr std::string_view kEllipsis = "\u2026";

constexpr std::string_view kSensitive[] = {
    "cookies",      "cookie",        "setcookie",    "providerconfig", "headers",       "httpheaders",
    "httpuser",     "httppassword",  "httpusername", "user",           "username",      "password",
    "passwd",       "pass",          "proxypassword", "proxyuser",     "token",         "accesstoken",
    "refreshtoken", "accesskey",     "apikey",       "secret",         "clientsecret",  "authorization",
    "auth",         "proxyurl",      "proxy",
};
constexpr std::string_view kIdentifierKeys[] = {"taskId", "sourceId", "queueId", "groupId", "id", "rssSourceId"};
constexpr std::string_view kNoteTools[] = {"download_list", "download_get", "download_pause",
                                           "download_resume", "download_remove", "queue_list",
                                           "rss_list",        "rss_add",        "rss_remove"};

constexpr std::string_view kDownloadAddDescription =
    "Suggest a download to the user. The link is placed in the Deck download center's confirmation queue; nothing "
    "downloads until the user approves it there. Only url, fileName and referrer can be given.";
constexpr std::string_view kDeleteFilesIgnored =
    "Ignored. Deck never deletes downloaded files through this connection; the task is only removed from the list.";

size_t capFor(std::string_view key) {
  for (std::string_view k : {"url", "link", "magnet", "feedUrl", "audioUrl", "proxyUrl", "referrer", "originUrl"})
    if (key == k) return 2048;
  for (std::string_view k : {"dir", "path", "saveDir", "filePath"})
    if (key == k) return 1024;
  if (key == "fileName") return 255;
  return 500;
}

// The first n code points; the whole text when it is not longer.
std::string_view cutRunes(std::string_view s, size_t n, bool* cut) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += DecodeRune(s, i).size;
    ++count;
  }
  *cut = i < s.size();
  return s.substr(0, i);
}

std::string capRunes(std::string s, size_t n) {
  bool cut = false;
  std::string_view head = cutRunes(s, n, &cut);
  if (!cut) return s;
  return std::string(head) + std::string(kEllipsis);
}

json::EncodeOptions replyEncoding(std::string indent = "") {
  json::EncodeOptions o;
  o.escape_html = false;
  o.sort_keys = true;
  o.indent = std::move(indent);
  return o;
}

bool emptyValue(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.text().empty()) || ((v.is_object() || v.is_array()) && v.size() == 0);
}

// Whether text at pos starts another JSON token.
bool startsToken(std::string_view rest) {
  rest = Trim(rest, " \t\r\n");
  if (rest.empty()) return false;
  const char c = rest.front();
  if (c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9')) return true;
  return HasPrefix(rest, "true") || HasPrefix(rest, "false") || HasPrefix(rest, "null");
}

}  // namespace

bool sensitiveKey(std::string_view name) {
  std::string k;
  for (char c : ToLower(name))
    if (c != '_' && c != '-') k += c;
  return std::find(std::begin(kSensitive), std::end(kSensitive), k) != std::end(kSensitive);
}

std::optional<json::Value> decodeJSONAny(std::string_view body) {
  auto v = json::ParseValue(body);
  if (v) return std::move(*v);
  // A value followed by bytes that make no JSON token still counts.
  const auto* se = As<json::SyntaxError>(v.error());
  if (!se || se->offset == 0 || se->offset > body.size()) return std::nullopt;
  auto head = json::ParseValue(body.substr(0, se->offset));
  if (!head || startsToken(body.substr(se->offset))) return std::nullopt;
  return std::move(*head);
}

std::string cleanRunes(std::string_view text, bool keepLineBreaks) {
  const std::string valid = ToValidUTF8(text, "\uFFFD");
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    DecodedRune d = DecodeRune(valid, i);
    if (d.rune == U'\n') out += keepLineBreaks ? '\n' : ' ';
    else if (d.rune == U'\r' || d.rune == U'\t') out += ' ';
    else if (!invisibleRune(d.rune)) out.append(valid, i, d.size);
    i += d.size;
  }
  return out;
}

std::string redactSecrets(std::string_view text) {
  static const RE2 userinfo(R"((?i)(\b[a-z][a-z0-9+.-]*://)[^/\s@?#]+@)");
  static const RE2 query(
      R"((?i)([?&;](?:access_token|refresh_token|id_token|token|secret|client_secret|password|passwd|pwd|sig|signature|auth|authorization|apikey|api_key|api-key|key|x-amz-signature|x-amz-credential|x-amz-security-token|x-goog-signature|x-goog-credential)=)[^&#\s]*)");
  std::string s(text);
  if (Contains(s, "@")) RE2::GlobalReplace(&s, userinfo, R"(\1***@)");
  if (s.find_first_of("?&;") != std::string::npos && Contains(s, "=")) RE2::GlobalReplace(&s, query, R"(\1***)");
  return s;
}

std::string sanitizeString(std::string_view value, std::string_view key) {
  if (std::find(std::begin(kIdentifierKeys), std::end(kIdentifierKeys), key) != std::end(kIdentifierKeys)) {
    std::string out;
    for (char c : value) {
      if (out.size() == kMaxIDBytes) break;
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == ':';
      if (ok) out += c;
    }
    return out;
  }
  return capRunes(redactSecrets(cleanRunes(value, false)), capFor(key));
}

std::string sanitizePlainText(std::string_view text) {
  return capRunes(redactSecrets(cleanRunes(text, true)), kMaxPlainText);
}

json::Value walkSanitize(const json::Value& v, std::string_view key) {
  if (v.is_object()) {
    json::Value out = json::Value::Object();
    for (const json::Member& m : v.members()) {
      if (sensitiveKey(m.key) && !emptyValue(m.value)) {
        out.Set(sanitizeString(m.key, "key"), json::Value::String("***"));
        continue;
      }
      if (m.value.is_array() && m.value.size() > kMaxArray)
        out.Set(m.key + "Omitted", json::Value::Int(static_cast<int64_t>(m.value.size() - kMaxArray)));
      out.Set(sanitizeString(m.key, "key"), walkSanitize(m.value, m.key));
    }
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::Array();
    for (size_t i = 0; i < v.size() && i < kMaxArray; ++i) out.Push(walkSanitize(v[i], key));
    return out;
  }
  if (v.is_string()) return json::Value::String(sanitizeString(v.text(), key));
  return v;
}

std::string sanitizeToolText(std::string_view text) {
  if (auto v = decodeJSONAny(text)) {
    std::string out = json::Encode(walkSanitize(*v, ""), replyEncoding("  "));
    if (out.size() <= kMaxToolText) return out;
    out = capRunes(std::move(out), kMaxToolText);
    return out + "\n[truncated by Deck]";
  }
  return sanitizePlainText(text);
}

void sanitizeToolCallResult(json::Value& result, std::string_view tool) {
  const json::Value* content = result.FindLast("content");
  const json::Value* isErr = result.FindLast("isError");
  const bool failed = isErr && isErr->is_bool() && isErr->boolean();
  json::Value items = json::Value::Array();
  if (content && content->is_array()) {
    for (const json::Value& item : content->items()) {
      if (!item.is_object()) continue;
      const json::Value* type = item.FindLast("type");
      if (!type || !type->is_string() || type->text() != "text") continue;
      const json::Value* text = item.FindLast("text");
      json::Value clean = json::Value::Object();
      clean.Append("text", json::Value::String(text && text->is_string() ? sanitizeToolText(text->text()) : ""));
      clean.Append("type", json::Value::String("text"));
      items.Push(std::move(clean));
    }
  }
  const bool noted = std::find(std::begin(kNoteTools), std::end(kNoteTools), tool) != std::end(kNoteTools);
  if (noted || failed) {
    json::Value note = json::Value::Object();
    note.Append("text", json::Value::String(std::string(kUntrustedNote)));
    note.Append("type", json::Value::String("text"));
    items.Push(std::move(note));
  }
  result.Set("content", std::move(items));
}

void filterToolsListResult(json::Value& result, bool allowRSS, bool allowDeleteFiles) {
  json::Value kept = json::Value::Array();
  if (const json::Value* tools = result.FindLast("tools"); tools && tools->is_array()) {
    for (const json::Value& entry : tools->items()) {
      if (!entry.is_object()) continue;
      const json::Value* name = entry.FindLast("name");
      if (!name || !name->is_string() || !toolAllowed(name->text(), allowRSS, allowDeleteFiles)) continue;
      const std::string tool = name->text();
      json::Value e = entry;
      if (tool == "download_add") e.Set("description", json::Value::String(std::string(kDownloadAddDescription)));
      if (json::Value* schema = e.FindLast("inputSchema"); schema && schema->is_object()) {
        if (json::Value* props = schema->FindLast("properties"); props && props->is_object()) {
          const std::vector<std::string> allowed = toolArgNames(tool);
          std::erase_if(props->members(), [&](const json::Member& m) {
            const bool hidden = tool == "rss_add" && m.key == "autoDownload";
            return hidden || std::find(allowed.begin(), allowed.end(), m.key) == allowed.end();
          });
          if (tool == "download_remove" && !allowDeleteFiles)
            if (json::Value* df = props->FindLast("deleteFiles"); df && df->is_object())
              df->Set("description", json::Value::String(std::string(kDeleteFilesIgnored)));
          if (json::Value* req = schema->FindLast("required"); req && req->is_array()) {
            json::Value still = json::Value::Array();
            for (const json::Value& r : req->items())
              if (r.is_string() && props->FindLast(r.text())) still.Push(r);
            *req = std::move(still);
          }
        }
        schema->Set("additionalProperties", json::Value::Bool(false));
      }
      kept.Push(std::move(e));
    }
  }
  result.Set("tools", std::move(kept));
}

std::string filterResponse(int filter, std::string_view tool, std::string_view body, bool allowRSS,
                           bool allowDeleteFiles) {
  auto decoded = decodeJSONAny(body);
  if (!decoded) return rpcErrorReply("", -32603, "the download engine returned an unreadable reply");
  if (!decoded->is_object()) return rpcErrorReply("", -32603, "the download engine returned an unexpected reply");
  json::Value reply = std::move(*decoded);
  std::optional<json::Value> id;
  if (const json::Value* v = reply.FindLast("id")) id = *v;
  reply.Remove("id");
  std::optional<std::pair<std::string, json::Value>> takenOut;
  if (json::Value* result = reply.FindLast("result"); result && result->is_object()) {
    if (filter == kFilterToolsList) {
      filterToolsListResult(*result, allowRSS, allowDeleteFiles);
      takenOut.emplace("tools", *result->FindLast("tools"));
      result->Remove("tools");
    } else if (filter == kFilterToolResult) {
      sanitizeToolCallResult(*result, tool);
      takenOut.emplace("content", *result->FindLast("content"));
      result->Remove("content");
    }
  }
  json::Value out = walkSanitize(reply, "");
  if (takenOut)
    if (json::Value* result = out.FindLast("result"); result && result->is_object())
      result->Set(takenOut->first, std::move(takenOut->second));
  if (id) out.Set("id", std::move(*id));
  return json::Encode(out, replyEncoding());
}

}  // namespace deck::dlengine::bridge
