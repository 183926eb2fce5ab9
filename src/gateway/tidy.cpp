/*
 * Rewrites chat stream lines that strict clients would reject, and turns upstream error answers
 * into the caller's dialect. Stream bytes enter through chatTidy::write, which cuts them at line
 * feeds; tidyLines and tidyLine then parse just the lines holding a marker. A line is decoded
 * level by level into maps of raw JSON, edited, and encoded again from the inside out; whatever
 * does not have the expected shape leaves as it came. On the error side a status and the head of a
 * body become a NormalizedError, which is written after Retry-After has been set.
 */
#include "gateway/tidy.h"

#include <map>
#include <optional>
#include <vector>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "gateway/errors.h"
#include "translator/pump.h"

namespace deck::gateway {
namespace {

// Compared only while no line feed is held, so a longer buffer of complete lines is still tidied.
constexpr size_t kMaxPending = 1 << 20;

// Searched as plain bytes, so a hit only means that parsing is worthwhile: "name":"" also occurs
// outside tool calls, and such a line is then returned as written. A new tidy rule needs its
// marker here, or its lines are never parsed.
constexpr std::string_view kMarkers[] = {
    R"("reasoning_content":"")", R"("finish_reason":"")", R"("name":"")",
    R"("tool_calls":[])",        R"("content":[)",        R"("content": [)",
};

// Raw JSON without insignificant white space; strings stay as written.
std::string compact(std::string_view raw) {
  // The edits below compare raw values with "" and [] byte for byte; that works because a list
  // written as [ ] has become [] here.
  std::string out;
  out.reserve(raw.size());
  bool in_str = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_str) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string.
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_str = true;
    out += c;
  }
  return out;
}

// An object as key -> compact raw value; keys in byte order, the last of
// duplicate names wins. Null and non-objects are not maps.
using RawMap = std::map<std::string, std::string>;

std::optional<RawMap> decodeMap(std::string_view src) {
  auto v = json::ParseValue(src);
  if (!v || !v->is_object()) return std::nullopt;
  RawMap m;
  // raw() cuts the value out of the text it was parsed from, so src must be that same text.
  // Numbers keep their spelling: 1.50 stays 1.50.
  for (const auto& mem : v->members()) m[mem.key] = compact(mem.value.raw(src));
  return m;
}

// Values are appended unchecked, so each must already be valid JSON; a plain text has to go
// through quote() first.
std::string encodeMap(const RawMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, raw] : m) {
    if (!first) out += ',';
    first = false;
    json::AppendJSONString(out, k, false);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

std::string quote(std::string_view s) { return json::QuoteJSONString(s, false); }

// The text of a string value, or nullopt for anything else.
std::optional<std::string> stringOf(std::string_view raw) {
  auto v = json::ParseValue(raw);
  if (!v) return std::nullopt;
  // Null reads as an empty text, not as nullopt, so a null thinking adds nothing and is not tried
  // as a list.
  if (v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->text();
}

bool lowerEq(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// flattenContent: a list-valued content becomes text, thinking moves to
// reasoning_content.
bool flattenContent(RawMap& delta) {
  // Returns whether delta was changed. Content that is a plain string is left alone, since
  // partsText answers it with ok = false.
  auto it = delta.find("content");
  if (it == delta.end()) return false;
  PartsText p = partsText(it->second);
  if (!p.ok) return false;
  if (!p.text.empty()) {
    it->second = quote(p.text);
  } else {
    // Without any text the key goes away entirely instead of staying as an empty string.
    delta.erase(it);
  }
  if (!p.thinking.empty()) {
    // Reasoning already in the delta comes first: "r" there and "b" in the parts give "rb". A
    // prior value that is not a string is replaced.
    std::string prior;
    if (auto r = delta.find("reasoning_content"); r != delta.end()) {
      auto v = json::ParseValue(r->second);
      if (v && v->is_string()) prior = v->text();
    }
    delta["reasoning_content"] = quote(prior + p.thinking);
  }
  return true;
}

}  // namespace

bool needsTidy(std::string_view block) {
  for (auto m : kMarkers) {
    if (block.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::string chatTidy::write(std::string_view chunk) {
  pending_.append(chunk);
  size_t nl = pending_.rfind('\n');
  if (nl == std::string::npos) {
    // At exactly 1 MiB the bytes are still held; one more releases them untidied, and the rest of
    // that line starts a new pending_.
    if (pending_.size() > kMaxPending) return std::exchange(pending_, std::string());
    return {};
  }
  // The view points into pending_, so the tidied copy must be complete before the erase below.
  std::string out = tidyLines(std::string_view(pending_).substr(0, nl + 1));
  pending_.erase(0, nl + 1);
  return out;
}

std::string chatTidy::takePending() { return std::exchange(pending_, std::string()); }

std::string tidyLines(std::string_view block) {
  // One scan of the whole block spares the usual traffic the split into lines.
  if (!needsTidy(block)) return std::string(block);
  std::string out;
  out.reserve(block.size());
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    // Each piece keeps its line feed; the last one may have none.
    size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    out += tidyLine(block.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Edits a copy decoded from the line and returns the original bytes from each early exit, so a
// line is either rewritten completely or not touched.
std::string tidyLine(std::string_view line) {
  if (!needsTidy(line)) return std::string(line);
  // The line ending is split off here and put back at the end, so \r\n survives the rewrite.
  size_t cut = line.size();
  while (cut > 0 && (line[cut - 1] == '\r' || line[cut - 1] == '\n')) --cut;
  std::string_view body = line.substr(0, cut);
  std::string_view ending = line.substr(cut);
  if (!body.starts_with("data:")) return std::string(line);
  auto obj = decodeMap(body.substr(5));
  if (!obj) return std::string(line);
  auto ch = obj->find("choices");
  if (ch == obj->end()) return std::string(line);
  auto list = json::ParseValue(ch->second);
  if (!list || !list->is_array()) return std::string(line);
  std::vector<std::optional<RawMap>> choices;
  for (const auto& item : list->items()) {
    // A null choice keeps its place as nullopt and is written back as null; any other non-object
    // gives up the whole line.
    if (item.is_null()) {
      choices.emplace_back(std::nullopt);
      continue;
    }
    if (!item.is_object()) return std::string(line);
    // The items were parsed from ch->second, not from line, so raw() needs that text. decodeMap
    // copies, which is why ch->second may be replaced further down.
    choices.push_back(decodeMap(item.raw(ch->second)));
  }

  bool changed = false;
  for (auto& choice : choices) {
    if (!choice) continue;
    if (auto fr = choice->find("finish_reason"); fr != choice->end() && fr->second == "\"\"") {
      fr->second = "null";
      changed = true;
    }
    auto d = choice->find("delta");
    if (d == choice->end()) continue;
    auto delta = decodeMap(d->second);
    if (!delta) continue;
    // Must run before the check for empty reasoning: thinking "b" moved into an empty
    // reasoning_content makes it "b", which then stays.
    bool dchanged = flattenContent(*delta);
    if (auto rc = delta->find("reasoning_content"); rc != delta->end() && rc->second == "\"\"") {
      delta->erase(rc);
      dchanged = true;
    }
    if (auto tc = delta->find("tool_calls"); tc != delta->end()) {
      if (tc->second == "[]") {
        delta->erase(tc);
        dchanged = true;
      } else if (auto r = withoutEmptyNames(tc->second); r.changed) {
        tc->second = std::move(r.list);
        dchanged = true;
      }
    }
    if (dchanged) {
      d->second = encodeMap(*delta);
      changed = true;
    }
  }
  // Encoding would sort the keys and drop white space, so a line without an edit is returned in
  // its original bytes.
  if (!changed) return std::string(line);

  std::string enc = "[";
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i) enc += ',';
    enc += choices[i] ? encodeMap(*choices[i]) : "null";
  }
  enc += ']';
  ch->second = std::move(enc);
  // Written with one space after the colon, however the input had it.
  std::string out = "data: ";
  out += encodeMap(*obj);
  out += ending;
  return out;
}

// On a change the whole list is encoded again, so untouched calls get sorted keys too; otherwise
// the input text comes back with changed = false.
NamesResult withoutEmptyNames(std::string_view toolCalls) {
  auto list = json::ParseValue(toolCalls);
  if (!list || !list->is_array()) return {std::string(toolCalls), false};
  std::vector<std::optional<RawMap>> calls;
  for (const auto& item : list->items()) {
    if (item.is_null()) {
      calls.emplace_back(std::nullopt);
      continue;
    }
    if (!item.is_object()) return {std::string(toolCalls), false};
    calls.push_back(decodeMap(item.raw(toolCalls)));
  }
  bool changed = false;
  for (auto& call : calls) {
    if (!call) continue;
    auto f = call->find("function");
    if (f == call->end()) continue;
    auto fn = decodeMap(f->second);
    if (!fn) continue;
    auto name = fn->find("name");
    // Only a name that is present and empty is dropped. The call itself stays, with its index and
    // arguments.
    if (name == fn->end() || name->second != "\"\"") continue;
    fn->erase(name);
    f->second = encodeMap(*fn);
    changed = true;
  }
  if (!changed) return {std::string(toolCalls), false};
  std::string out = "[";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) out += ',';
    out += calls[i] ? encodeMap(*calls[i]) : "null";
  }
  out += ']';
  return {std::move(out), true};
}

// Accepts the list as a whole or not at all: one item that is neither object nor null, or a type
// or text that is neither string nor null, gives ok = false, and the caller keeps the content as
// it was.
PartsText partsText(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (!v.starts_with('[')) return {};
  auto list = json::ParseValue(v);
  if (!list || !list->is_array()) return {};
  struct Part {
    std::string type, text;
    std::optional<std::string> thinking;  // raw
  };
  std::vector<Part> parts;
  for (const auto& item : list->items()) {
    Part p;
    if (item.is_null()) {
      parts.push_back(std::move(p));
      continue;
    }
    if (!item.is_object()) return {};
    // Field names match without regard to case, the last duplicate winning,
    // as a struct decoder reads them.
    for (const auto& m : item.members()) {
      if (lowerEq(m.key, "type") || lowerEq(m.key, "text")) {
        if (!m.value.is_string() && !m.value.is_null()) return {};
        std::string& dst = lowerEq(m.key, "type") ? p.type : p.text;
        // A null leaves the value of an earlier duplicate in place.
        if (m.value.is_string()) dst = m.value.text();
      } else if (lowerEq(m.key, "thinking")) {
        // Kept raw because it may be a string or a list, which is settled only once the type is
        // known. The offsets belong to the trimmed v, not to value.
        p.thinking = std::string(m.value.raw(v));
      }
    }
    parts.push_back(std::move(p));
  }
  PartsText out;
  // Set for an empty list as well: [] gives two empty texts, and flattenContent then removes the
  // key.
  out.ok = true;
  for (const auto& p : parts) {
    // Unlike the field names, the type must match in case. Parts of other types, such as images,
    // are dropped.
    if (p.type == "text") {
      out.text += p.text;
    } else if (p.type == "thinking" && p.thinking) {
      if (auto s = stringOf(*p.thinking)) {
        out.thinking += *s;
        continue;
      }
      auto th = json::ParseValue(*p.thinking);
      if (!th || !th->is_array()) continue;
      // Collected apart, so a malformed element discards this part's thinking but not what other
      // parts gave. [{"text":"x"},{"text":"y"}] gives "xy".
      std::string joined;
      bool good = true;
      for (const auto& el : th->items()) {
        if (el.is_null()) continue;
        if (!el.is_object()) {
          good = false;
          break;
        }
        for (const auto& m : el.members()) {
          if (!lowerEq(m.key, "text")) continue;
          if (m.value.is_string()) {
            joined += m.value.text();
          } else if (!m.value.is_null()) {
            good = false;
          }
        }
      }
      if (good) out.thinking += joined;
    }
  }
  return out;
}

namespace {

// Maps a status to the error name of the dialect; within pick, Gemini is what remains after the
// other two.
std::string errorType(Dialect d, int status) {
  auto pick = [d](const char* a, const char* o, const char* g) {
    return std::string(d == Dialect::kAnthropic ? a : d == Dialect::kOpenAI ? o : g);
  };
  switch (status) {
    case 401: return pick("authentication_error", "authentication_error", "UNAUTHENTICATED");
    case 402: return pick("invalid_request_error", "invalid_request_error", "FAILED_PRECONDITION");
    case 403: return pick("authentication_error", "authentication_error", "PERMISSION_DENIED");
    case 404: return pick("not_found_error", "not_found_error", "NOT_FOUND");
    case 405: return pick("invalid_request_error", "invalid_request_error", "UNIMPLEMENTED");
    case 413: return pick("request_too_large", "invalid_request_error", "INVALID_ARGUMENT");
    case 429: return pick("rate_limit_error", "rate_limit_exceeded", "RESOURCE_EXHAUSTED");
    case 451: return pick("invalid_request_error", "invalid_request_error", "PERMISSION_DENIED");
    case 501: return pick("api_error", "server_error", "UNIMPLEMENTED");
    case 502:
    case 503: return pick("api_error", "server_error", "UNAVAILABLE");
    case 504: return pick("api_error", "server_error", "DEADLINE_EXCEEDED");
    case 529: return pick("overloaded_error", "server_error", "INTERNAL");
    // Statuses without a case of their own split at 500: 418 becomes an invalid request, 500 a
    // server error.
    default:
      if (status < 500) return pick("invalid_request_error", "invalid_request_error", "INVALID_ARGUMENT");
      return pick("api_error", "server_error", "INTERNAL");
  }
}

}  // namespace

// Fills in the ordinary form first; a context overflow then overwrites the status, type, code and
// message.
NormalizedError normalizeUpstreamError(Dialect dialect, int status, std::string_view body) {
  NormalizedError e;
  e.status = status;
  e.message = Sprintf("upstream %d: %s", status, TrimSpace(body));
  e.type = errorType(dialect, status);
  // The status is tested before the body, so overflow words in a 500 answer change nothing.
  if ((status == 400 || status == 413 || status == 422) &&
      translator::IsContextOverflow(status, translator::OverflowWords(body))) {
    std::string m = translator::UpstreamErrorMessage(body);
    e.status = 400;
    e.code = "context_length_exceeded";
    switch (dialect) {
      case Dialect::kAnthropic:
        e.type = "invalid_request_error";
        // The phrase is added only where the upstream did not already say it, in whatever case.
        e.message = Contains(ToLower(m), "prompt is too long") ? m : "prompt is too long: " + m;
        break;
      case Dialect::kOpenAI:
        e.type = "invalid_request_error";
        e.message = m;
        break;
      case Dialect::kGemini:
        e.type = "INVALID_ARGUMENT";
        e.message = "input token count exceeds the maximum number of tokens allowed: " + m;
        break;
    }
    // Returns before the 413 hint, which speaks of the body's size in bytes and would mislead on a
    // context overflow.
    return e;
  }
  if (status == 413) {
    e.message += " — 这是请求体字节数上限,不是模型上下文:请在客户端压缩会话(/compact)或新开会话并附摘要;减少图片和过大的工具输出也有效。";
  }
  return e;
}

void keepRetryAfter(http::ResponseWriter& w, const http::ClientResponse& resp) {
  // Tests the upstream's own status; without a Retry-After there, the client's header stays as it
  // is.
  if (resp.status != 429 && resp.status != 529) return;
  if (std::string ra = resp.header.Get("Retry-After"); !ra.empty()) w.header().Set("Retry-After", ra);
}

int writeUpstreamRefusal(http::ResponseWriter& w, Dialect dialect, const http::ClientResponse& resp,
                         std::string_view head) {
  const NormalizedError e = normalizeUpstreamError(dialect, resp.status, head);
  // Must come before the write, since headers cannot be added once the answer has gone out.
  keepRetryAfter(w, resp);
  writeNormalized(w, dialect, e);
  // May differ from resp.status: an overflow refused with 422 is sent, and returned, as 400.
  return e.status;
}

// Only the OpenAI form is given e.code, and the Gemini writer gets just status and message.
void writeNormalized(http::ResponseWriter& w, Dialect dialect, const NormalizedError& e) {
  switch (dialect) {
    case Dialect::kAnthropic: writeAnthropicError(w, e.status, e.type, e.message); break;
    case Dialect::kOpenAI: (void)writeOpenAIErrorCode(w, e.status, e.type, e.code, e.message); break;
    case Dialect::kGemini: writeGeminiError(w, e.status, e.message); break;
  }
}

}  // namespace deck::gateway
