#include "recallo/mcpbridge/message.h"

#include <set>
#include <span>
#include <vector>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"

namespace deck::recallo::mcpbridge {

namespace {

constexpr std::string_view kMessageKeys[] = {"jsonrpc", "id", "method", "params", "result", "error"};
constexpr std::string_view kParamsKeys[] = {"name", "arguments"};

// One JSON object whose keys are all distinct; its first failure otherwise.
Result<json::Value> strictObject(std::string_view text) {
  auto v = json::ParseValue(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("a JSON-RPC message must be an object");
  std::set<std::string_view> seen;
  for (const auto& m : v->members()) {
    if (!seen.insert(m.key).second) return Fail(Sprintf("duplicate key %s", quoteName(m.key)));
  }
  return v;
}

// A key equal to a protocol key only under simple case folding.
Result<void> rejectLookalikes(const json::Value& obj, std::span<const std::string_view> keys, std::string_view where) {
  for (const auto& m : obj.members()) {
    for (auto k : keys) {
      if (m.key != k && EqualFold(m.key, k)) {
        return Fail(Sprintf("%s has the ambiguous key %s (only %q is accepted)", where, quoteName(m.key), k));
      }
    }
  }
  return {};
}

}  // namespace

std::string quoteName(std::string_view name) {
  if (name.size() <= 64) return Quote(name);
  return Quote(std::string(TruncateUTF8(name, 64)) + "…");
}

std::optional<std::string> decodeString(std::string_view raw) {
  auto v = json::ParseValue(TrimSpace(raw));
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

Result<message> parseMessage(std::string_view line) {
  auto obj = strictObject(line);
  if (!obj) return Fail(obj.error());
  if (auto r = rejectLookalikes(*obj, kMessageKeys, "the message"); !r) return Fail(r.error());
  message msg;
  auto raw = [&](const json::Value& v) { return TrimSpace(v.raw(line)); };
  if (const auto* v = obj->Find("jsonrpc"); v && (!v->is_string() || v->text() != "2.0")) {
    return Fail(R"("jsonrpc" must be "2.0")");
  }
  if (const auto* v = obj->Find("id")) {
    const std::string_view text = raw(*v);
    if (text != "null") {
      const char c = text.empty() ? '\0' : text.front();
      if (c != '"' && c != '-' && !(c >= '0' && c <= '9')) return Fail("id must be a string or a number");
      msg.ID = std::string(text);
    }
  }
  if (const auto* v = obj->Find("method")) {
    if (!v->is_string() || v->text().empty()) return Fail("method must be a non-empty string");
    msg.Method = v->text();
  }
  if (const auto* v = obj->Find("params")) msg.Params = std::string(raw(*v));
  const bool has_result_or_error = obj->Find("result") != nullptr || obj->Find("error") != nullptr;
  if (msg.Params && HasPrefix(*msg.Params, "{")) {
    auto params = strictObject(*msg.Params);
    if (!params) return Fail("params: " + params.error().message());
    if (auto r = rejectLookalikes(*params, kParamsKeys, "params"); !r) return Fail(r.error());
  }
  msg.Response = msg.Method.empty() && has_result_or_error;
  return msg;
}

toolCall parseToolCall(const std::optional<std::string>& params) {
  toolCall call;
  if (!params) return call;
  auto obj = strictObject(*params);
  if (!obj) return call;
  if (const auto* name = obj->Find("name"); name && name->is_string()) call.Name = name->text();
  const auto* args = obj->Find("arguments");
  if (args == nullptr || args->is_null()) return call;
  const std::string raw(TrimSpace(args->raw(*params)));
  auto args_obj = strictObject(raw);
  if (!args_obj) {
    call.ArgsInvalid = true;
    return call;
  }
  call.RawArgs = raw;
  for (const auto& m : args_obj->members()) call.Args.emplace(m.key, std::string(m.value.raw(raw)));
  return call;
}

std::string lenientString(std::string_view object_text, std::string_view key) {
  auto v = json::ParseValue(object_text);
  if (!v || !v->is_object()) return {};
  std::string out;
  for (const auto& m : v->members()) {
    if (EqualFold(m.key, key) && m.value.is_string()) out = m.value.text();
  }
  return out;
}

std::optional<std::string> compact(std::string_view text) {
  if (!json::ParseValue(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace deck::recallo::mcpbridge
