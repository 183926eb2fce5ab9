#include "dlengine/bridge/mcp_guard.h"

#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"
#include "dlengine/bridge/mcp_checks.h"

namespace deck::dlengine::bridge {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxDepth = 24;
constexpr int kMaxURLsPerCall = 20;

// ---- the strict scan ----

class strictScanner {
 public:
  explicit strictScanner(std::string_view s) : s_(s) {}

  std::optional<std::string> run() {
    if (auto e = value(0)) return e;
    skip();
    if (pos_ != s_.size()) return "unexpected data after the JSON value";
    return std::nullopt;
  }

 private:
  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // The tokenizer's own wording for a syntax fault.
  std::string syntax() const {
    auto r = json::ParseValue(s_);
    if (!r) {
      if (const auto* se = As<json::SyntaxError>(r.error())) return se->msg;
      return r.error().message();
    }
    return "malformed JSON";
  }
  // A string token from pos_; its decoded text.
  std::optional<std::string> str() {
    const size_t start = pos_++;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') ++pos_;
      ++pos_;
    }
    if (pos_ >= s_.size()) return std::nullopt;
    ++pos_;
    auto v = json::ParseValue(s_.substr(start, pos_ - start));
    if (!v || !v->is_string()) return std::nullopt;
    return v->text();
  }
  std::optional<std::string> value(size_t depth) {
    skip();
    if (depth > kMaxDepth) return "nested too deeply";
    if (pos_ >= s_.size()) return syntax();
    const char c = s_[pos_];
    if (c == '}' || c == ']') return "malformed JSON";
    if (c == '{') {
      ++pos_;
      std::set<std::string> names;
      skip();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return std::nullopt;
      }
      for (;;) {
        skip();
        if (pos_ >= s_.size()) return syntax();
        if (s_[pos_] != '"') {
          // Where a name belongs: a value of another kind is a broken
          // object, anything else the tokenizer's complaint.
          const char k = s_[pos_];
          if (k == '{' || k == '[' || k == '-' || (k >= '0' && k <= '9') || k == 't' || k == 'f' || k == 'n')
            return "malformed object";
          return syntax();
        }
        auto name = str();
        if (!name) return syntax();
        if (!names.insert(*name).second) return "duplicate key in object";
        skip();
        if (pos_ >= s_.size() || s_[pos_] != ':') return syntax();
        ++pos_;
        if (auto e = value(depth + 1)) return e;
        skip();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return std::nullopt;
        }
        return syntax();
      }
    }
    if (c == '[') {
      ++pos_;
      skip();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return std::nullopt;
      }
      for (;;) {
        if (auto e = value(depth + 1)) return e;
        skip();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return std::nullopt;
        }
        return syntax();
      }
    }
    if (c == '"') {
      if (!str()) return syntax();
      return std::nullopt;
    }
    const size_t start = pos_;
    while (pos_ < s_.size() && std::string_view("{}[],: \t\r\n\"").find(s_[pos_]) == std::string_view::npos) ++pos_;
    const std::string_view tok = s_.substr(start, pos_ - start);
    if (tok == "true" || tok == "false" || tok == "null") return std::nullopt;
    if (!tok.empty() && json::Value::Number(tok)) return std::nullopt;
    return syntax();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- replies ----

json::Value idValue(std::string_view raw, bool* ok) {
  *ok = true;
  const std::string_view t = TrimSpace(raw);
  if (t.empty()) return json::Value::Null();
  auto v = json::ParseValue(t);
  if (!v) {
    *ok = false;
    return json::Value::Null();
  }
  return std::move(*v);
}

json::Value textItem(std::string_view text) {
  json::Value item = json::Value::Object();
  item.Append("text", json::Value::String(std::string(text)));
  item.Append("type", json::Value::String("text"));
  return item;
}

// ---- the tool table ----

struct argOutcome {
  json::Value value;
  std::string err;  // the phrase when refused
};
using argCheck = std::function<argOutcome(std::string_view raw)>;
using keptArgs = std::map<std::string, json::Value>;

struct toolSpec {
  std::string name;
  std::map<std::string, argCheck> args;
  std::vector<std::string> required;
  std::function<bool(const MCPPolicyOptions&)> gate;
  std::function<void(keptArgs&, const MCPPolicyOptions&)> post;
  std::function<int(const keptArgs&)> urls;
  bool rss = false;
  std::map<std::string, std::string> refusedHint;
};

toolSpec makeTool(std::string name, std::map<std::string, argCheck> args = {}, std::vector<std::string> required = {},
                  std::function<bool(const MCPPolicyOptions&)> gate = nullptr) {
  toolSpec t;
  t.name = std::move(name);
  t.args = std::move(args);
  t.required = std::move(required);
  t.gate = std::move(gate);
  return t;
}

argOutcome refuse(std::string phrase) { return {json::Value(), std::move(phrase)}; }

std::optional<std::string> asStringRaw(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  auto v = json::ParseValue(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

argCheck asString(std::function<std::optional<std::string>(const std::string&)> check) {
  return [check = std::move(check)](std::string_view raw) {
    auto s = asStringRaw(raw);
    if (!s) return refuse("must be a string");
    if (auto e = check(*s)) return refuse(*e);
    return argOutcome{json::Value::String(*s), ""};
  };
}

argCheck asInt(int64_t min, int64_t max, std::function<std::optional<std::string>(int64_t)> extra = nullptr) {
  return [=](std::string_view raw) {
    std::string_view digits = raw;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse("must be a whole number");
    const int64_t n = std::stoll(std::string(raw));
    if (n < min || n > max) return refuse(Sprintf("must be between %d and %d", min, max));
    if (extra)
      if (auto e = extra(n)) return refuse(*e);
    return argOutcome{json::Value::Int(n), ""};
  };
}

argCheck asBool() {
  return [](std::string_view raw) {
    if (raw == "true") return argOutcome{json::Value::Bool(true), ""};
    if (raw == "false") return argOutcome{json::Value::Bool(false), ""};
    return refuse("must be true or false");
  };
}

std::optional<std::string> urlPhrase(const URLCheck& c) {
  if (c.ok()) return std::nullopt;
  return c.error;
}

const std::map<std::string, toolSpec, std::less<>>& buildMCPTools() {
  static const auto* tools = [] {
    auto* m = new std::map<std::string, toolSpec, std::less<>>();
    const argCheck downloadURL = asString([](const std::string& s) { return urlPhrase(checkDownloadURL(s)); });
    const argCheck webURL = asString([](const std::string& s) { return urlPhrase(checkFeedURL(s)); });
    const argCheck fileName = asString([](const std::string& s) { return checkFileName(s); });
    const argCheck id = asString([](const std::string& s) { return checkID(s); });
    const std::string saveDirHint = "the save folder is chosen by the user in Deck and cannot be set over MCP";
    const std::string optionsHint =
        "download options cannot be set over MCP; the user confirms each new download in Deck";
    const auto rssGate = [](const MCPPolicyOptions& o) { return o.AllowRSS; };
    auto add = [&](toolSpec t) { (*m)[t.name] = std::move(t); };

    toolSpec dl = makeTool("download_add", {{"url", downloadURL}, {"fileName", fileName}, {"referrer", webURL}}, {"url"});
    dl.urls = [](const keptArgs&) { return 1; };
    dl.refusedHint = {
        {"saveDir", saveDirHint},
        {"proxyUrl", "proxies are managed by the user in Deck"},
        {"cookies", "cookies cannot be passed over MCP"},
        {"headers", "custom headers cannot be passed over MCP"},
        {"ignoreTlsErrors", "certificate checks cannot be disabled over MCP"},
        {"httpUser", "credentials cannot be passed over MCP"},
        {"httpPassword", "credentials cannot be passed over MCP"},
        {"torrentB64", "raw torrent data cannot be passed over MCP; use a magnet link or a .torrent URL"},
        {"segments", optionsHint},
        {"queueId", optionsHint},
        {"checksum", optionsHint},
        {"userAgent", optionsHint},
    };
    add(std::move(dl));
    add(makeTool("download_list",
         {{"status", asString([](const std::string& s) -> std::optional<std::string> {
             for (std::string_view ok : {"all", "pending", "downloading", "paused", "completed", "error", "preparing"})
               if (s == ok) return std::nullopt;
             return "must be one of all, pending, downloading, paused, completed, error, preparing";
           })}}));
    for (const char* name : {"download_get", "download_pause", "download_resume"}) add(makeTool(name, {{"taskId", id}}, {"taskId"}));
    add(makeTool("download_pause_all"));
    add(makeTool("download_resume_all"));
    toolSpec rm = makeTool("download_remove", {{"taskId", id}, {"deleteFiles", asBool()}}, {"taskId"});
    rm.post = [](keptArgs& a, const MCPPolicyOptions& o) {
      if (!o.AllowDeleteFiles && a.contains("deleteFiles")) a["deleteFiles"] = json::Value::Bool(false);
    };
    add(std::move(rm));
    add(makeTool("queue_list"));
    add(makeTool("rss_list"));
    toolSpec rssAdd = makeTool("rss_add",
                    {{"url", webURL},
                     {"name", asString([](const std::string& s) { return checkPlainText(s, 100); })},
                     {"queueId", id},
                     {"intervalMinutes", asInt(0, 10080,
                                               [](int64_t n) -> std::optional<std::string> {
                                                 if (n != 0 && n < 5) return "must be 0 (default) or at least 5";
                                                 return std::nullopt;
                                               })},
                     {"autoDownload", asBool()}},
                    {"url"},
                    rssGate);
    rssAdd.post = [](keptArgs& a, const MCPPolicyOptions&) { a["autoDownload"] = json::Value::Bool(false); };
    rssAdd.rss = true;
    rssAdd.refusedHint = {{"saveDir", saveDirHint}};
    add(std::move(rssAdd));
    add(makeTool("rss_remove", {{"sourceId", id}}, {"sourceId"}, rssGate));
    return m;
  }();
  return *tools;
}

// Dropped in silence when given for an argument the tool does not take.
bool emptyish(std::string_view raw) {
  if (raw == "0" || raw == "null" || raw == "false") return true;
  auto v = json::ParseValue(raw);
  if (!v) return false;
  return (v->is_string() && v->text().empty()) || ((v->is_array() || v->is_object()) && v->size() == 0);
}

mcpVerdict replyVerdict(std::string reply, std::string method, std::string tool, bool denied, std::string reason) {
  mcpVerdict v;
  v.action = kActionReply;
  v.reply = std::move(reply);
  v.method = std::move(method);
  v.tool = std::move(tool);
  v.denied = denied;
  v.reason = std::move(reason);
  return v;
}

mcpVerdict forwardVerdict(std::string_view id, std::string method, std::optional<json::Value> params, int filter,
                          std::string tool = "") {
  bool ok = true;
  json::Value req = json::Value::Object();
  req.Append("jsonrpc", json::Value::String("2.0"));
  req.Append("id", idValue(id, &ok));
  req.Append("method", json::Value::String(method));
  if (params) req.Append("params", std::move(*params));
  mcpVerdict v;
  v.action = kActionForward;
  v.forward = ok ? marshalNoEscape(req) : std::string(kMarshalFallback);
  v.id = std::string(id);
  v.filter = filter;
  v.method = std::move(method);
  v.tool = std::move(tool);
  return v;
}

}  // namespace

std::optional<std::string> scanStrictJSON(std::string_view body) {
  if (!ValidUTF8(body)) return "not valid UTF-8";
  return strictScanner(body).run();
}

bool validRPCID(std::string_view raw) {
  if (raw.empty()) return false;
  if (raw.front() == '"') {
    auto s = asStringRaw(raw);
    if (!s || s->size() > 128) return false;
    for (size_t i = 0; i < s->size();) {
      DecodedRune d = DecodeRune(*s, i);
      if (invisibleRune(d.rune)) return false;
      i += d.size;
    }
    return true;
  }
  std::string_view digits = raw;
  if (digits.front() == '-') digits.remove_prefix(1);
  return !digits.empty() && digits.size() <= 18 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string marshalNoEscape(const json::Value& v) {
  json::EncodeOptions o;
  o.escape_html = false;
  return json::Encode(v, o);
}

namespace {
std::string sortedReply(std::string_view id, const char* key, json::Value body) {
  bool ok = true;
  json::Value r = json::Value::Object();
  r.Append("jsonrpc", json::Value::String("2.0"));
  r.Append("id", idValue(id, &ok));
  r.Append(key, std::move(body));
  if (!ok) return std::string(kMarshalFallback);
  json::EncodeOptions o;
  o.escape_html = false;
  o.sort_keys = true;
  return json::Encode(r, o);
}
}  // namespace

std::string rpcErrorReply(std::string_view id, int code, std::string_view message) {
  json::Value err = json::Value::Object();
  err.Append("code", json::Value::Int(code));
  err.Append("message", json::Value::String(std::string(message)));
  return sortedReply(id, "error", std::move(err));
}

std::string rpcResultReply(std::string_view id, json::Value result) {
  return sortedReply(id, "result", std::move(result));
}

std::string toolErrorReply(std::string_view id, std::string_view text) {
  json::Value content = json::Value::Array();
  content.Push(textItem(text));
  json::Value result = json::Value::Object();
  result.Append("content", std::move(content));
  result.Append("isError", json::Value::Bool(true));
  return rpcResultReply(id, std::move(result));
}

bool toolAllowed(std::string_view name, bool allowRSS, bool allowDeleteFiles) {
  const auto& tools = buildMCPTools();
  auto it = tools.find(name);
  if (it == tools.end()) return false;
  return !it->second.gate || it->second.gate(MCPPolicyOptions{allowRSS, allowDeleteFiles});
}

// The arguments a tool takes as the table lists them (for the tools list).
std::vector<std::string> toolArgNames(std::string_view name) {
  std::vector<std::string> out;
  const auto& tools = buildMCPTools();
  if (auto it = tools.find(name); it != tools.end())
    for (const auto& [arg, check] : it->second.args) out.push_back(arg);
  return out;
}

// ---- windows ----

int slidingWindow::prune(Clock::time_point now) {
  std::erase_if(events, [&](const windowEvent& e) { return !(e.at > now - window); });
  int sum = 0;
  for (const auto& e : events) sum += e.n;
  return sum;
}

std::optional<slidingWindow::Clock::duration> slidingWindow::room(Clock::time_point now, int n) {
  if (prune(now) + n <= limit) return std::nullopt;
  if (events.empty()) return window;
  return events.front().at + window - now;
}

long long secondsCeil(slidingWindow::Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const long long s = (ns + 999'999'999) / 1'000'000'000;
  return std::max(1LL, s);
}

mcpGuard::mcpGuard(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }),
      urlBurst_{20, 10s, {}},
      urlMin_{60, 1min, {}},
      calls_{240, 1min, {}},
      rssAdd_{10, 1min, {}} {}

std::optional<std::string> mcpGuard::reserve(int urls, int rss) {
  std::lock_guard l(mu_);
  const Clock::time_point now = now_();
  if (auto w = calls_.room(now, 1))
    return Sprintf("too many tool calls (limit %d per minute); wait about %d seconds", calls_.limit, secondsCeil(*w));
  if (urls > 0) {
    if (auto w = urlBurst_.room(now, urls))
      return Sprintf("too many downloads at once (limit %d per %d seconds); wait about %d seconds", urlBurst_.limit,
                     10, secondsCeil(*w));
    if (auto w = urlMin_.room(now, urls))
      return Sprintf("too many downloads (limit %d per minute); wait about %d seconds", urlMin_.limit, secondsCeil(*w));
  }
  if (rss > 0)
    if (auto w = rssAdd_.room(now, rss))
      return Sprintf("too many subscriptions added (limit %d per minute); wait about %d seconds", rssAdd_.limit,
                     secondsCeil(*w));
  calls_.events.push_back({now, 1});
  if (urls > 0) {
    urlBurst_.events.push_back({now, urls});
    urlMin_.events.push_back({now, urls});
  }
  if (rss > 0) rssAdd_.events.push_back({now, rss});
  return std::nullopt;
}

// ---- inspect ----

mcpVerdict mcpGuard::inspect(std::string_view rawBody, bool allowRSS, bool allowDeleteFiles) {
  const std::string_view body = TrimSpace(rawBody);
  auto deny = [](std::string reply, std::string reason) {
    return replyVerdict(std::move(reply), "", "", true, std::move(reason));
  };
  if (body.empty()) return deny(rpcErrorReply("", -32600, "invalid request: empty body"), "empty body");
  if (body.front() == '[')
    return deny(rpcErrorReply("", -32600, "invalid request: batches are not supported, send one object"), "batch");
  if (body.front() != '{') return deny(rpcErrorReply("", -32700, "parse error"), "not json");
  if (auto e = scanStrictJSON(body))
    return deny(rpcErrorReply("", -32600, "invalid request: " + *e), "strict json: " + *e);
  auto doc = json::ParseValue(body);
  if (!doc || !doc->is_object()) return deny(rpcErrorReply("", -32700, "parse error"), "parse");
  const json::Value* idm = doc->Find("id");
  const std::string_view rawID = idm ? idm->raw(body) : std::string_view();
  for (const json::Member& m : doc->members())
    if (m.key != "jsonrpc" && m.key != "id" && m.key != "method" && m.key != "params")
      return deny(rpcErrorReply(rawID, -32600, "invalid request: unexpected field"), "unknown envelope field");
  const json::Value* jm = doc->Find("jsonrpc");
  const json::Value* mm = doc->Find("method");
  const json::Value* pm = doc->Find("params");
  if ((jm && !jm->is_string() && !jm->is_null()) || (mm && !mm->is_string() && !mm->is_null()))
    return deny(rpcErrorReply("", -32600, "invalid request"), "envelope");
  if (idm && !validRPCID(rawID))
    return deny(rpcErrorReply("", -32600, "invalid request: id must be a string or an integer"), "bad id");
  const std::string jsonrpc = jm ? jm->text() : "";
  const std::string method = mm ? mm->text() : "";
  if (jsonrpc != "2.0" || method.empty()) return deny(rpcErrorReply(rawID, -32600, "invalid request"), "bad envelope");
  std::optional<std::string_view> params;
  if (pm) params = pm->raw(body);
  if (idm) {
    if (method == "ping") return replyVerdict(rpcResultReply(rawID, json::Value::Object()), "ping", "", false, "");
    if (method == "initialize") return inspectInitialize(jsonrpc, rawID, method, params);
    if (method == "tools/call") return inspectToolCall(allowRSS, allowDeleteFiles, jsonrpc, rawID, method, params);
    if (method == "tools/list") return forwardVerdict(rawID, "tools/list", std::nullopt, kFilterToolsList);
    return replyVerdict(rpcErrorReply(rawID, -32601, "Method not found"), clip(method, 40), "", true,
                        "method not allowed");
  }
  mcpVerdict v;
  v.action = kActionNotification;
  if (method == "notifications/initialized" || method == "notifications/cancelled") {
    v.method = method;
  } else {
    v.method = clip(method, 40);
    v.denied = true;
    v.reason = "notification not allowed";
  }
  return v;
}

mcpVerdict inspectInitialize(std::string_view, std::string_view id, std::string_view, std::optional<std::string_view> params) {
  const std::string_view p = params ? TrimSpace(*params) : std::string_view();
  if (p.empty() || p == "null") return forwardVerdict(id, "initialize", std::nullopt, kFilterNone);
  auto obj = json::ParseValue(p);
  if (!obj || !obj->is_object())
    return replyVerdict(rpcErrorReply(id, -32600, "invalid params"), "initialize", "", true, "bad params");
  const json::Value* pv = obj->FindLast("protocolVersion");
  if (pv && pv->is_string()) {
    const std::string& s = pv->text();
    const bool ok = !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    });
    if (ok) {
      json::Value kept = json::Value::Object();
      kept.Append("protocolVersion", json::Value::String(s));
      return forwardVerdict(id, "initialize", std::move(kept), kFilterNone);
    }
  }
  return forwardVerdict(id, "initialize", std::nullopt, kFilterNone);
}

mcpVerdict mcpGuard::inspectToolCall(bool allowRSS, bool allowDeleteFiles, std::string_view, std::string_view id,
                                     std::string_view, std::optional<std::string_view> params) {
  const std::string method = "tools/call";
  std::string tool;
  auto toolError = [&](std::string text, std::string reason) {
    return replyVerdict(toolErrorReply(id, text), method, tool, true, std::move(reason));
  };
  const std::string_view p = params ? TrimSpace(*params) : std::string_view();
  auto obj = p.empty() ? Result<json::Value>(Fail("absent")) : json::ParseValue(p);
  if (!obj || !obj->is_object())
    return replyVerdict(rpcErrorReply(id, -32600, "invalid params: expected {name, arguments}"), method, "", true,
                        "bad params");
  for (const json::Member& m : obj->members())
    if (m.key != "name" && m.key != "arguments" && m.key != "_meta")
      return toolError("Blocked by Deck: unexpected field in tools/call.", "unknown params field");
  const json::Value* nm = obj->Find("name");
  if (!nm || !nm->is_string())
    return replyVerdict(rpcErrorReply(id, -32600, "invalid params: name must be a string"), method, "", true,
                        "bad name");
  const auto& tools = buildMCPTools();
  auto it = tools.find(nm->text());
  if (it == tools.end()) {
    tool = clip(nm->text(), 40);
    return toolError("Blocked by Deck: this tool is not available.", "unknown tool");
  }
  const toolSpec& spec = it->second;
  tool = spec.name;
  const MCPPolicyOptions opts{allowRSS, allowDeleteFiles};
  if (spec.gate && !spec.gate(opts))
    return toolError(Sprintf("Blocked by Deck: %s is turned off. The user can allow AI clients to manage RSS "
                             "subscriptions in Deck > Download center > Settings > API.",
                             tool),
                     "tool disabled");
  keptArgs kept;
  if (const json::Value* am = obj->Find("arguments"); am && !am->is_null()) {
    const std::string_view rawArgs = am->raw(p);
    if (rawArgs.empty() || rawArgs.front() != '{' || !am->is_object())
      return toolError("Blocked by Deck: arguments must be an object.", "bad arguments");
    for (const json::Member& m : am->members()) {
      const std::string_view raw = TrimSpace(m.value.raw(p));
      if (auto check = spec.args.find(m.key); check != spec.args.end()) {
        if (raw == "null" || (m.value.is_string() && m.value.text().empty())) continue;
        argOutcome got = check->second(raw);
        if (!got.err.empty()) return toolError(Sprintf("Blocked by Deck: %s %s.", m.key, got.err), "invalid " + m.key);
        kept[m.key] = std::move(got.value);
        continue;
      }
      if (emptyish(raw)) continue;
      std::string text;
      if (auto hint = spec.refusedHint.find(m.key); hint != spec.refusedHint.end())
        text = Sprintf("Blocked by Deck: %s: %s. Leave it out.", m.key, hint->second);
      else
        text = Sprintf("Blocked by Deck: argument %q is not accepted by %s.", clip(m.key, 30), tool);
      return toolError(std::move(text), "argument not allowed: " + clip(m.key, 30));
    }
  }
  for (const std::string& r : spec.required)
    if (!kept.contains(r)) return toolError(Sprintf("Blocked by Deck: %s is required.", r), "missing " + r);
  if (spec.post) spec.post(kept, opts);
  const int urls = spec.urls ? spec.urls(kept) : 0;
  if (urls > kMaxURLsPerCall)
    return toolError(Sprintf("Blocked by Deck: at most %d URLs per call.", kMaxURLsPerCall), "batch too large");
  if (auto r = reserve(urls, spec.rss ? 1 : 0)) return toolError("Blocked by Deck: " + *r + ".", "rate limited");
  if (spec.name == "download_add") {
    mcpVerdict v;
    v.action = kActionSubmit;
    auto str = [&](const char* k) { return kept.contains(k) ? kept[k].text() : std::string(); };
    v.submit = MCPSubmit{str("url"), str("fileName"), str("referrer")};
    v.id = std::string(id);
    v.method = method;
    v.tool = tool;
    return v;
  }
  json::Value args = json::Value::Object();
  for (auto& [k, v] : kept) args.Append(k, std::move(v));
  json::Value fwd = json::Value::Object();
  fwd.Append("arguments", std::move(args));
  fwd.Append("name", json::Value::String(tool));
  return forwardVerdict(id, method, std::move(fwd), kFilterToolResult, tool);
}

}  // namespace deck::dlengine::bridge
