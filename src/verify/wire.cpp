/*
 * Builds the requests and reads the replies for four model wire formats, and turns failures into
 * the texts shown to the user. wireOf checks the protocol name; the resulting Wire picks path,
 * headers and body in listRequest and chatRequest, and parseReply needs the same Wire to find the
 * text and token counts. A failure without a reply goes through classifyTransport, one with a
 * status through classifyHTTP or classifyRedirect. Their details carry error or server text as
 * received, apart from trimming and shortening; Redact is a separate step that masks keys in such
 * text.
 */
#include "verify/wire.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "modelcatalog/probe.h"
#include "toolreg/connect.h"

namespace deck::verify {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kPrompt = "Reply with the single word OK.";

// Does not throw: bad input gives a discarded value, which callers must test before using it.
Json parse(std::string_view body) { return Json::parse(body, nullptr, false); }

bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (Contains(s, w)) return true;
  }
  return false;
}

// Percent-encodes every byte outside the unreserved URL characters, so a model name stays one path
// segment. A slash is byte 0x2F, giving kHex[2] and kHex[15], hence %2F. The unsigned type
// matters: a negative char would be invalid for isalnum and as a table index.
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A non-object, a missing key and a non-string all read as empty text, so callers can walk foreign
// JSON without checking its shape first.
std::string textAt(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t intAt(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}
// The pointer refers into j, so it must not outlive the parsed document. A member that is present
// but null still gives a non-null pointer.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
// Takes the result of member directly: a null pointer or a value that is not an array means no
// calls.
template <class F>
void eachOf(const Json* list, F f) {
  if (list == nullptr || !list->is_array()) return;
  for (const auto& e : *list) f(e);
}

// Leaves detail empty for the classifier to fill in afterwards. Among the failures below, next is
// true only at the model level, and not for rate limiting.
failure fail(Level level, std::string code, Category cat, std::string title, std::string reason,
             std::optional<Action> action, bool next = false) {
  return failure{std::move(level), std::move(code), std::move(cat), std::move(title), std::move(reason),
                 std::move(action), "", next};
}

}  // namespace

// An unknown protocol gives an empty Wire, which both request builders refuse with an error.
Wire wireOf(std::string_view protocol) {
  if (protocol == "anthropic" || protocol == "openai-chat" || protocol == "openai-responses" || protocol == "gemini")
    return Wire(protocol);
  return "";
}

std::string baseOf(const Target& t) { return toolreg::EndpointFor(t.protocol, t.baseURLMode, t.endpoint); }

// An endpoint that does not parse counts as not official.
bool officialHost(const Target& t) {
  auto u = ParseURL(TrimSpace(t.endpoint));
  return u && modelcatalog::IsOfficialAPIHost(u->Hostname());
}

void setAuth(const Target& t, const Wire& w, http::ClientRequest& req) {
  // Without a key no header is set here at all, anthropic-version included.
  if (t.key.empty()) return;
  if (w == "anthropic") {
    req.header.Set("x-api-key", t.key);
    req.header.Set("anthropic-version", "2023-06-01");
    // Hosts other than the official ones get the key in both headers, since a gateway may read
    // either.
    if (!officialHost(t)) req.header.Set("Authorization", "Bearer " + t.key);
  } else if (w == "gemini") {
    req.header.Set("x-goog-api-key", t.key);
  } else {
    req.header.Set("Authorization", "Bearer " + t.key);
  }
}

deck::Result<http::ClientRequest> listRequest(const Target& t, const Wire& w) {
  // The OpenAI paths carry no version part, unlike the other two, so any version they need has to
  // come from baseOf.
  std::string path;
  if (w == "anthropic") path = "/v1/models";
  else if (w == "gemini") path = "/v1beta/models";
  else if (w == "openai-chat" || w == "openai-responses") path = "/models";
  else return Fail("verify: unknown wire kind");
  http::ClientRequest req;
  req.method = "GET";
  req.url = baseOf(t) + path;
  // The joined URL is checked, not the endpoint alone, and a URL without a host fails before the
  // key is attached.
  if (auto u = ParseURL(req.url); !u || u->host.empty()) return Fail("verify: bad endpoint");
  setAuth(t, w, req);
  return req;
}

deck::Result<http::ClientRequest> chatRequest(const Target& t, const Wire& w, std::string_view model, int maxTokens,
                                              bool completionTokens) {
  // nlohmann's plain json keeps members sorted: the bodies are written in
  // alphabetical order.
  nlohmann::json body;
  std::string path;
  const nlohmann::json userPrompt = {{"role", "user"}, {"content", kPrompt}};
  if (w == "anthropic" || w == "openai-chat") {
    path = w == "anthropic" ? "/v1/messages" : "/chat/completions";
    body["model"] = model;
    // Some OpenAI models reject max_tokens and name max_completion_tokens in the error, which
    // usesCompletionTokens detects. The flag has no effect on the anthropic body.
    body[completionTokens && w == "openai-chat" ? "max_completion_tokens" : "max_tokens"] = maxTokens;
    body["messages"] = nlohmann::json::array({userPrompt});
  } else if (w == "openai-responses") {
    path = "/responses";
    body["model"] = model;
    body["max_output_tokens"] = maxTokens;
    body["input"] = kPrompt;
  } else if (w == "gemini") {
    // The prefix has to go before escaping, which would turn its slash into %2F. With or without
    // models/, a name gives the same path.
    std::string_view m = TrimPrefix(model, "models/");
    path = "/v1beta/models/" + escapeSegment(m) + ":generateContent";
    // nlohmann reads a brace list of string-keyed pairs as an object, so the lists are made with
    // explicit array calls.
    body["contents"] = nlohmann::json::array(
        {{{"role", "user"}, {"parts", nlohmann::json::array({{{"text", kPrompt}}})}}});
    body["generationConfig"] = {{"maxOutputTokens", maxTokens}};
  } else {
    return Fail("verify: unknown wire kind");
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = baseOf(t) + path;
  if (auto u = ParseURL(req.url); !u || u->host.empty()) return Fail("verify: bad endpoint");
  req.header.Set("Content-Type", "application/json");
  req.body = body.dump();
  setAuth(t, w, req);
  return req;
}

// Marks the reply readable when the body has the wire's own top-level members, even if they hold
// no text. That separates an empty answer from a body of another kind, such as an HTML page, which
// fails to parse and returns early.
Reply parseReply(const Wire& w, std::string_view raw) {
  Reply r;
  const Json j = parse(raw);
  if (j.is_discarded() || !j.is_object()) return r;
  std::string text;
  if (w == "anthropic") {
    const Json* content = member(j, "content");
    const Json* usage = member(j, "usage");
    r.readable = content != nullptr || usage != nullptr;
    eachOf(content, [&](const Json& b) {
      text += textAt(b, "text");
      // Thinking blocks keep their words under another key than text, so they set the flag without
      // adding to the answer.
      if (textAt(b, "type") == "thinking") r.reasoning = true;
    });
    if (usage) {
      r.usage = true;
      r.inputTokens = intAt(*usage, "input_tokens");
      r.outputTokens = intAt(*usage, "output_tokens");
    }
  } else if (w == "openai-chat") {
    const Json* choices = member(j, "choices");
    r.readable = choices != nullptr;
    eachOf(choices, [&](const Json& c) {
      const Json* msg = member(c, "message");
      if (!msg) return;
      text += textAt(*msg, "content");
      // Reasoning is only noted here and kept out of the answer text.
      if (!textAt(*msg, "reasoning_content").empty()) r.reasoning = true;
    });
    if (const Json* usage = member(j, "usage")) {
      r.usage = true;
      r.inputTokens = intAt(*usage, "prompt_tokens");
      r.outputTokens = intAt(*usage, "completion_tokens");
    }
  } else if (w == "openai-responses") {
    const Json* output = member(j, "output");
    const std::string outText = textAt(j, "output_text");
    r.readable = output != nullptr || !outText.empty();
    text = outText;
    eachOf(output, [&](const Json& item) {
      if (textAt(item, "type") == "reasoning") r.reasoning = true;
      eachOf(member(item, "content"), [&](const Json& part) { text += textAt(part, "text"); });
    });
    if (const Json* usage = member(j, "usage")) {
      r.usage = true;
      r.inputTokens = intAt(*usage, "input_tokens");
      r.outputTokens = intAt(*usage, "output_tokens");
    }
  } else if (w == "gemini") {
    const Json* cands = member(j, "candidates");
    const Json* usage = member(j, "usageMetadata");
    r.readable = cands != nullptr || usage != nullptr;
    eachOf(cands, [&](const Json& c) {
      const Json* content = member(c, "content");
      if (content) eachOf(member(*content, "parts"), [&](const Json& p) { text += textAt(p, "text"); });
    });
    if (usage) {
      r.usage = true;
      r.inputTokens = intAt(*usage, "promptTokenCount");
      const int64_t thoughts = intAt(*usage, "thoughtsTokenCount");
      // Gemini counts thoughts apart from the candidates, so the two are added: 10 candidate
      // tokens and 14 thought tokens give 24.
      r.outputTokens = intAt(*usage, "candidatesTokenCount") + thoughts;
      r.reasoning = thoughts > 0;
    }
  }
  // Trimming makes an answer of nothing but whitespace count as empty.
  r.text = std::string(TrimSpace(text));
  return r;
}

// Needs no Wire, because the two list shapes use different keys: data with id, and models with
// name. An unreadable body and an empty list both give an empty vector.
std::vector<std::string> parseModelList(std::string_view raw) {
  std::vector<std::string> out;
  const Json j = parse(raw);
  if (j.is_discarded() || !j.is_object()) return out;
  eachOf(member(j, "data"), [&](const Json& e) {
    if (auto id = std::string(TrimSpace(textAt(e, "id"))); !id.empty()) out.push_back(id);
  });
  eachOf(member(j, "models"), [&](const Json& e) {
    std::string name(TrimPrefix(TrimSpace(textAt(e, "name")), "models/"));
    if (name.empty()) return;
    const Json* methods = member(e, "supportedGenerationMethods");
    // A model that does not list its methods is kept. One that does must include generateContent,
    // so a list holding only embedContent drops it.
    bool ok = methods == nullptr || !methods->is_array() || methods->empty();
    eachOf(methods, [&](const Json& m) { ok = ok || (m.is_string() && m.get<std::string>() == "generateContent"); });
    if (ok) out.push_back(name);
  });
  return out;
}

// Tries error.message, then error as plain text, then a top-level message, and falls back to the
// whole body, so a reply that is not JSON still yields something to show.
std::string errorMessage(std::string_view raw) {
  std::string msg;
  const Json j = parse(raw);
  if (!j.is_discarded() && j.is_object()) {
    if (const Json* e = member(j, "error")) {
      msg = textAt(*e, "message");
      if (msg.empty() && e->is_string()) msg = e->get<std::string>();
    }
    if (msg.empty()) msg = textAt(j, "message");
  }
  if (msg.empty()) msg = std::string(raw);
  // Cuts a trailing request id: "no quota (request id: x1)" becomes "no quota". The test at > 0
  // keeps a message that starts with this marker from becoming empty.
  if (auto at = msg.find(" (request id"); at != std::string::npos && at > 0) msg.resize(at);
  return clip(msg, 200);
}

bool usesCompletionTokens(std::string_view body) { return Contains(errorMessage(body), "max_completion_tokens"); }

// The words are lower case and compared exactly, so the text must be lowered first, as
// classifyHTTP does.
bool hasQuotaWord(std::string_view s) {
  return containsAny(s, {"quota", "insufficient", "balance", "余额", "额度", "credit", "billing", "payment", "欠费",
                         "exceeded your"});
}

// Lists the codes that send the client to another address; 304 is left out because it does not.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The order of the tests decides the result. A passed deadline wins over whatever the error says,
// and the proxy tests come before the DNS one, so "could not resolve proxy" blames the proxy and
// not the endpoint's name.
failure classifyTransport(const Level& level, const deck::Error& err, bool local, bool viaProxy,
                          bool deadlinePassed) {
  const std::string text = ToLowerASCII(err.message());
  failure f;
  const Action net = checkNetworkAction();
  if (deadlinePassed || Is(err, http::ErrTimeout)) {
    f = fail(level, "net_timeout", "network", "连接超时", "服务器在规定时间内没有回应,多半是网络慢或被拦。", net);
  } else if (Contains(text, "resolve proxy") || Contains(text, "proxyconnect") ||
             Contains(text, "proxy authentication") || Contains(text, "from proxy") ||
             (viaProxy && Is(err, http::ErrConnRefused))) {
    // curl names the proxy in its own failures; through the proxy, a connection
    // that could not be made is the proxy's, not the endpoint's.
    f = fail(level, "net_proxy", "network", "代理连不上", "设置里的上游代理没有响应,检查代理地址,或先关掉代理再试。", net);
  } else if (Is(err, http::ErrNameResolution)) {
    f = fail(level, "net_dns", "network", "域名解析失败", "找不到接入地址对应的服务器,检查网络、DNS 或地址有没有写错。",
             net);
  } else if (Is(err, http::ErrCertificate) || containsAny(text, {"x509:", "tls:", "certificate"})) {
    f = fail(level, "net_tls", "network", "安全连接(证书)出了问题",
             "证书校验没通过,常见于公司/校园网的代理拦截或系统时间不对。", net);
  } else if (Is(err, http::ErrConnRefused) || Contains(text, "refused")) {
    // A refusal on a local endpoint means nothing listens there, so the user is offered to start
    // the gateway and not sent to the network check.
    if (local) {
      f = fail(level, "gateway_off", "tool", "本机网关没有在运行", "这个工具指向 Deck 的本机网关,但网关现在没开。",
               Action{"startGateway", "启动网关"});
    } else {
      f = fail(level, "net_refused", "network", "服务器拒绝了连接", "地址能找到,但对方端口没有服务在听,或被防火墙挡住。",
               net);
    }
  } else {
    f = fail(level, "net_unknown", "network", "网络请求失败", "没能连上服务器,原因见技术细节。", net);
  }
  f.detail = err.message();
  return f;
}

// Tests run from specific to general, and moving one changes the outcome. The given level is used
// only for gateway errors; the other branches set the level their status points to.
failure classifyHTTP(const Level& level, int status, std::string_view body, bool local) {
  (void)local;
  const std::string msg = errorMessage(body);
  const std::string low = ToLower(msg);
  const Action pick{"pickModel", "换个模型"};
  failure f;
  if (status == 401) {
    f = fail(level::kCredential, "cred_rejected", "credential", "密钥被服务器拒绝",
             "接入用的密钥不对、已过期或被停用,重新接入一次即可。", reconnectAction());
  } else if (status == 402 || (status >= 400 && status <= 499 && hasQuotaWord(low))) {
    // Stands before the 429 and 403 branches because services also report spent quota with those
    // codes: a 429 saying "You exceeded your current quota" ends here, not as rate limiting.
    f = fail(level::kCredential, "cred_quota", "credential", "账户额度不足",
             "密钥是对的,但余额或额度用完了,充值或换一个有额度的线路后再试。", Action{"topup", "去看额度"});
  } else if (status == 429) {
    f = fail(level::kModel, "model_rate_limited", "model", "请求太频繁,被限流了", "服务器要求慢一点,等半分钟再试一次。",
             retryAction());
  } else if (status == 403) {
    f = fail(level::kModel, "model_not_allowed", "model", "这个模型不在你的套餐里",
             "密钥有效,但当前套餐/令牌没有开通这个模型,换一个模型或线路。", pick, true);
  } else if (status == 404 && containsAny(low, {"model", "channel", "模型", "渠道"})) {
    // The wording tells a missing model from a wrong address: a 404 that mentions neither model
    // nor channel falls to the next branch.
    f = fail(level::kModel, "model_no_channel", "model", "没有线路提供这个模型", "网关认识这个模型名,但后面没有可用的上游渠道。",
             pick, true);
  } else if (status == 404) {
    f = fail(level::kCredential, "tool_endpoint", "tool", "接入地址不对",
             "服务器上没有这个接口,多半是地址写错了(多或少了 /v1)。", reconnectAction());
  } else if (status == 503 && containsAny(low, {"channel", "no available", "渠道", "无可用"})) {
    f = fail(level::kModel, "model_no_channel", "model", "没有线路提供这个模型", "网关当前没有可用的上游渠道。", pick, true);
  } else if (status == 400 && containsAny(low, {"model", "模型"})) {
    f = fail(level::kModel, "model_unknown", "model", "服务器不认这个模型名", "模型名可能写错,或这条线路不支持它。", pick, true);
  } else if (status == 408 || status == 502 || status == 503 || status == 504 || (status >= 520 && status <= 524)) {
    // A 503 gets here only when its message names no channel problem. The fault lies between
    // servers, so the step that was running keeps the blame.
    f = fail(level, "net_gateway", "network", "网关暂时连不上上游",
             "服务器返回了网关错误,通常过几分钟会恢复;持续出现请检查网络。", retryAction());
  } else if (status < 500) {
    // Takes what is left below 500, for example a 422 or a 400 that does not mention the model; a
    // plain 500 goes to the last branch.
    f = fail(level::kModel, "model_http", "model", Sprintf("服务器返回了意外的状态(%d)", status),
             "请求被拒绝,原因见技术细节。", retryAction(), true);
  } else {
    f = fail(level::kModel, "model_upstream", "model", "模型服务出错了", "上游返回了服务器错误,稍后重试;反复出现请换一条线路。",
             retryAction(), true);
  }
  f.detail = Sprintf("HTTP %d", status);
  // Gives for example "HTTP 429: slow down", or the status alone when the body was empty.
  if (!msg.empty()) f.detail += ": " + msg;
  return f;
}

failure classifyRedirect(int status, std::string_view location) {
  failure f = fail(level::kCredential, "tool_endpoint", "tool", "接入地址被重定向了",
                   "服务器要求改用另一个地址(常见是 http 要改成 https),请用最终地址重新接入。", reconnectAction());
  f.detail = Sprintf("HTTP %d -> %s", status, clip(location, 120));
  return f;
}

// Keeps the first three and last two characters, so "abcdefghijkl" becomes "abc***kl". Up to eight
// characters are hidden whole, since the kept ends would reveal most of them; longer input also
// guarantees that starts[3] and starts[n - 2] exist.
std::string maskSecret(std::string_view secret) {
  if (RuneCount(secret) <= 8) return "***";
  // Keys are ASCII; cut on character boundaries all the same.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < secret.size();) {
    starts.push_back(i);
    // Advances by at least one byte, so an undecodable byte cannot stall the loop.
    i += std::max<std::size_t>(1, DecodeRune(secret, i).size);
  }
  const std::size_t n = starts.size();
  return std::string(secret.substr(0, starts[3])) + "***" + std::string(secret.substr(starts[n - 2]));
}

// Replaces the known secrets first, then whatever looks like a key by its label or prefix.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& raw : secrets) {
    std::string_view s = TrimSpace(raw);
    // Replacing a very short string would also hit ordinary words in the text.
    if (s.size() < 6) continue;
    out = ReplaceAll(out, s, maskSecret(s));
  }
  static const RE2 query(R"((?i)([?&](?:key|api_key|token)=)[^&\s"']+)");
  static const RE2 named(
      R"((?i)((?:api[_-]?key|token|secret|authorization|x-api-key|x-goog-api-key)["']?\s*[:=]\s*["']?)[A-Za-z0-9._\-]{8,})");
  // Needed beside the pattern above: in "Authorization: Bearer abcdefgh12" the word after the
  // colon has only six letters, too few for that pattern, so the token is caught here.
  static const RE2 bearer(R"((?i)(bearer\s+)[A-Za-z0-9._\-]{8,})");
  static const RE2 prefixed(R"(\b(?:sk|pk|rk|ak)-[A-Za-z0-9_\-]{8,})");
  // The group \1 puts the label back, so "?token=abc" becomes "?token=***" and the reader still
  // sees which field was hidden.
  RE2::GlobalReplace(&out, query, R"(\1***)");
  RE2::GlobalReplace(&out, named, R"(\1***)");
  RE2::GlobalReplace(&out, bearer, R"(\1***)");
  RE2::GlobalReplace(&out, prefixed, "***");
  return out;
}

// The limit counts characters, not bytes, so Chinese text is not cut inside a character. The
// ellipsis comes on top: a limit of 200 can give 201 characters.
std::string clip(std::string_view text, std::size_t limit) {
  std::string_view t = TrimSpace(text);
  if (RuneCount(t) <= limit) return std::string(t);
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < t.size(); ++n) i += std::max<std::size_t>(1, DecodeRune(t, i).size);
  return std::string(t.substr(0, i)) + "…";
}

}  // namespace deck::verify
