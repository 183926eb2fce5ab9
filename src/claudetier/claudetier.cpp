#include "claudetier/claudetier.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace deck::claudetier {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kBetaHeader = "interleaved-thinking-2025-05-14";
constexpr family kFamilyOrder[] = {family::sonnet, family::opus, family::haiku, family::fable};

bool isStatus(const Probe& p, std::string_view status) { return p.Status == status; }

// At most limit bytes of the body; a read failure ends the text where it broke.
std::string readUpTo(http::ClientResponse& resp, size_t limit, std::optional<Error>* failure = nullptr) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = resp.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) {
      if (failure) *failure = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The request made with the caller's context: its cancellation, and a limit
// no longer than the time the context has left.
Result<std::unique_ptr<http::ClientResponse>> send(const Context& ctx, const Client& client,
                                                   http::ClientRequest req) {
  if (auto err = ctx.Err()) return Fail(Errorf("http: %s %s: %w", req.method, req.url, *err));
  req.cancel = ctx.token();
  req.timeout = client.timeout;
  if (auto left = ctx.Remaining()) {
    auto bound = std::max(*left, std::chrono::milliseconds(1));
    if (req.timeout.count() == 0 || bound < req.timeout) req.timeout = bound;
  }
  return client.http.Do(req);
}

// The one-token Messages request both probes send; an error when the address
// cannot carry a request.
Result<http::ClientRequest> messagesRequest(const Gateway& gw, std::string_view model) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = gw.endpoint("/v1/messages");
  auto parsed = ParseURL(req.url);
  if (!parsed) return Fail(parsed.error());
  if (parsed->scheme.empty() || parsed->host.empty())
    return Fail(Errorf("unsupported protocol scheme %q in %q", parsed->scheme, req.url));
  Json body = Json::object();
  body["max_tokens"] = 1;
  body["messages"] = Json::array({Json{{"content", "ping"}, {"role", "user"}}});
  body["model"] = std::string(model);
  req.body = json::Marshal(body, {.indent = ""});
  gw.setAuth(req);
  req.header.Set("anthropic-version", std::string(kAnthropicVersion));
  req.header.Set("content-type", "application/json");
  return req;
}

// A text member, or empty for an absent or null one; false for another kind.
bool textMember(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

void to_json(Json& j, const Probe& p) {
  j = Json::object();
  j["model"] = p.Model;
  j["status"] = p.Status;
  j["http"] = p.HTTP;
  if (!p.Detail.empty()) j["detail"] = p.Detail;
  j["latencyMs"] = p.LatencyMs;
}

void to_json(Json& j, const Tiers& t) {
  j = Json{{"main", t.Main}, {"sonnet", t.Sonnet}, {"opus", t.Opus},
           {"haiku", t.Haiku}, {"subagent", t.Subagent}, {"fable", t.Fable}};
}

std::string Gateway::endpoint(std::string_view path) const {
  std::string_view base = TrimRight(TrimSpace(BaseURL), "/");
  if (HasSuffix(base, "/v1")) base.remove_suffix(3);
  return std::string(base) + std::string(path);
}

void Gateway::setAuth(http::ClientRequest& req) const {
  if (!APIKey.empty()) req.header.Set("x-api-key", APIKey);
  const std::string& bearer = !AuthToken.empty() ? AuthToken : APIKey;
  if (!bearer.empty()) req.header.Set("Authorization", "Bearer " + bearer);
}

family familyOf(std::string_view model) {
  const std::string low = ToLower(model);
  if (!HasPrefix(low, "claude-")) return family::none;
  if (Contains(low, "sonnet")) return family::sonnet;
  if (Contains(low, "opus")) return family::opus;
  if (Contains(low, "haiku")) return family::haiku;
  if (Contains(low, "fable")) return family::fable;
  return family::none;
}

bool IsClaude(std::string_view model) { return familyOf(model) != family::none; }

bool isDated(std::string_view model) {
  const auto dash = model.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view tail = model.substr(dash + 1);
  return tail.size() == 8 && std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isNonChat(std::string_view model) {
  const std::string low = ToLower(model);
  for (std::string_view word : {"embedding", "embed", "tts", "whisper", "dall-e", "image", "rerank", "moderation"}) {
    if (Contains(low, word)) return true;
  }
  return false;
}

std::vector<std::string> ClaudeCandidates(const std::vector<std::string>& models) {
  std::map<family, std::string> held;
  for (const auto& name : models) {
    const family f = familyOf(name);
    if (f == family::none) continue;
    auto it = held.find(f);
    if (it == held.end()) {
      held.emplace(f, name);
    } else if (isDated(it->second) && !isDated(name)) {
      it->second = name;
    }
  }
  std::vector<std::string> out;
  for (family f : kFamilyOrder) {
    if (auto it = held.find(f); it != held.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::vector<std::string>> claudeProbeGroups(const std::vector<std::string>& models, bool builtin) {
  std::vector<std::vector<std::string>> groups;
  if (!builtin) {
    for (auto& name : ClaudeCandidates(models)) groups.push_back({std::move(name)});
    return groups;
  }
  for (family f : kFamilyOrder) {
    std::vector<std::string> group;
    for (const auto& name : models) {
      if (familyOf(name) == f) group.push_back(name);
    }
    if (!group.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<std::string> FallbackCandidates(const std::vector<std::string>& models) {
  const std::set<std::string, std::less<>> given(models.begin(), models.end());
  std::vector<std::string> picked;
  auto pick = [&](std::string_view name) {
    if (picked.size() >= 3 || familyOf(name) != family::none || isNonChat(name)) return;
    if (std::find(picked.begin(), picked.end(), name) != picked.end()) return;
    picked.emplace_back(name);
  };
  for (std::string_view name : preferredFallbackModels) {
    if (given.contains(name)) pick(name);
  }
  for (const auto& name : models) pick(name);
  return picked;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::pair<Tiers, bool> Plan(const std::vector<Probe>& probes) {
  std::map<family, std::string> best;
  std::string other;
  for (const auto& p : probes) {
    if (!isStatus(p, kStatusOK)) continue;
    const family f = familyOf(p.Model);
    if (f != family::none) {
      best.emplace(f, p.Model);
    } else if (other.empty()) {
      other = p.Model;
    }
  }
  auto of = [&](family f) -> std::string_view {
    auto it = best.find(f);
    return it == best.end() ? std::string_view{} : std::string_view(it->second);
  };
  Tiers t;
  t.Main = firstNonEmpty({of(family::sonnet), of(family::opus), of(family::haiku), of(family::fable)});
  if (!t.Main.empty()) {
    t.Sonnet = firstNonEmpty({of(family::sonnet), t.Main});
    t.Opus = firstNonEmpty({of(family::opus), t.Main});
    t.Haiku = firstNonEmpty({of(family::haiku), t.Main});
    t.Subagent = t.Main;
    t.Fable = firstNonEmpty({of(family::fable), t.Opus});
    return {t, true};
  }
  if (!other.empty()) return {Tiers{other, other, other, other, other, other}, true};
  return {Tiers{}, false};
}

bool ClaudeRoutable(const std::vector<Probe>& probes) {
  return std::any_of(probes.begin(), probes.end(),
                     [](const Probe& p) { return isStatus(p, kStatusOK) && IsClaude(p.Model); });
}

std::string errorMessage(std::string_view body) {
  std::string msg;
  if (auto v = json::Unmarshal(body); v && (v->is_object() || v->is_null())) {
    std::string inner, outer;
    bool fits = true;
    if (v->is_object()) {
      if (auto e = v->find("error"); e != v->end() && !e->is_null()) {
        fits = e->is_object() && textMember(*e, "message", inner);
      }
      fits = fits && textMember(*v, "message", outer);
    }
    if (fits) msg = firstNonEmpty({inner, outer});
  }
  if (msg.empty()) msg = std::string(TrimSpace(body));
  if (auto at = msg.find(" (request id"); at != std::string::npos && at > 0) msg.resize(at);
  return std::string(TruncateUTF8(msg, kMessageLimit));
}

std::pair<Status, std::string> Classify(int code, std::string_view body) {
  if (code >= 200 && code <= 299) return {Status(kStatusOK), ""};
  std::string msg = errorMessage(body);
  const std::string low = ToLower(msg);
  if (code == 401) return {Status(kStatusAuth), msg};
  if (code == 402 || code == 429 || Contains(low, "quota") || Contains(low, "余额") || Contains(low, "额度") ||
      Contains(low, "insufficient")) {
    return {Status(kStatusQuota), msg};
  }
  if (code == 403) return {Status(kStatusNotAllowed), msg};
  if (code == 404 || (code == 503 && Contains(low, "channel"))) return {Status(kStatusNoChannel), msg};
  if (!msg.empty()) return {Status(kStatusError), msg};
  return {Status(kStatusError), Sprintf("HTTP %d", code)};
}

Result<std::vector<std::string>> ListModels(const Context& ctx, const Client& client, const Gateway& gw) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = gw.endpoint("/v1/models");
  gw.setAuth(req);
  req.header.Set("anthropic-version", std::string(kAnthropicVersion));
  auto resp = send(ctx, client, std::move(req));
  if (!resp) return Fail(resp.error());
  auto& r = **resp;
  if (r.status != 200) {
    r.Close();
    return Fail(Errorf("GET /v1/models: HTTP %d", r.status));
  }
  std::optional<Error> readErr;
  const std::string text = readUpTo(r, kModelListLimit, &readErr);
  r.Close();
  auto bad = [](const Error& why) { return Fail(Errorf("GET /v1/models: %w", why)); };
  auto v = json::Unmarshal(text);
  if (!v) return bad(readErr.value_or(v.error()));
  std::vector<std::string> ids;
  if (v->is_null()) return ids;
  if (!v->is_object()) return bad(Error("the answer is not a JSON object"));
  auto data = v->find("data");
  if (data == v->end() || data->is_null()) return ids;
  if (!data->is_array()) return bad(Error("\"data\" is not a list"));
  for (const auto& item : *data) {
    std::string id;
    if (!item.is_null() && !(item.is_object() && textMember(item, "id", id)))
      return bad(Error("an entry of \"data\" is not an object with a text \"id\""));
    std::string_view trimmed = TrimSpace(id);
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

Probe ProbeModel(const Context& ctx, const Client& client, const Gateway& gw, std::string_view model) {
  Probe p{std::string(model), Status(kStatusError), 0, "", 0};
  auto req = messagesRequest(gw, model);
  if (!req) {
    p.Detail = req.error().message();
    return p;
  }
  const auto started = std::chrono::steady_clock::now();
  auto resp = send(ctx, client, std::move(*req));
  p.LatencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!resp) {
    p.Detail = resp.error().message();
    return p;
  }
  auto& r = **resp;
  const std::string body = readUpTo(r, kProbeBodyLimit);
  r.Close();
  p.HTTP = r.status;
  std::tie(p.Status, p.Detail) = Classify(r.status, body);
  return p;
}

std::pair<bool, std::string> ProbeBetaRejected(const Context& ctx, const Client& client, const Gateway& gw,
                                               std::string_view model) {
  auto req = messagesRequest(gw, model);
  if (!req) return {false, ""};
  req->header.Set("anthropic-beta", std::string(kBetaHeader));
  auto resp = send(ctx, client, std::move(*req));
  if (!resp) return {false, ""};
  auto& r = **resp;
  const std::string body = readUpTo(r, kProbeBodyLimit);
  r.Close();
  std::string msg = errorMessage(body);
  const std::string low = ToLower(msg);
  if (r.status == 400 && (Contains(low, "anthropic-beta") || Contains(low, "extra inputs are not permitted")))
    return {true, msg};
  return {false, ""};
}

RunResult Run(const Context& ctx, const Client& client, const Gateway& gw) {
  RunResult out;
  bool builtin = false;
  if (auto listed = ListModels(ctx, client, gw); listed && !listed->empty()) {
    out.models = std::move(*listed);
  } else {
    if (!listed) out.listError = listed.error();
    out.models.assign(builtinProbeModels.begin(), builtinProbeModels.end());
    builtin = true;
  }
  for (const auto& group : claudeProbeGroups(out.models, builtin)) {
    for (const auto& model : group) {
      out.probes.push_back(ProbeModel(ctx, client, gw, model));
      const Probe& p = out.probes.back();
      if (isStatus(p, kStatusAuth)) return out;
      // Only a model this key may not use, or one without a channel, sends
      // the run on to the family's next name.
      if (!isStatus(p, kStatusNoChannel) && !isStatus(p, kStatusNotAllowed)) break;
    }
  }
  if (!ClaudeRoutable(out.probes)) {
    for (const auto& model : FallbackCandidates(out.models)) {
      out.probes.push_back(ProbeModel(ctx, client, gw, model));
      const Probe& p = out.probes.back();
      if (isStatus(p, kStatusOK) || isStatus(p, kStatusAuth)) break;
    }
  }
  return out;
}

}  // namespace deck::claudetier
