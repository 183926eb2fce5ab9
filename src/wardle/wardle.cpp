#include "wardle/wardle.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "secretbox/secretbox.h"

namespace deck::wardle {

namespace {

namespace http = platform::http;

// Guards wardle.json within this process.
std::mutex configMu;

std::string_view kindOf(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

Error typeError(const Json& got, std::string_view where, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", kindOf(got), where, want);
}

// Reads one member of a sentinel record, as Go's decoder does: absent or
// null keeps the zero value, another type fails the record.
class Reader {
 public:
  Reader(const Json& obj, std::string_view record) : obj_(obj), record_(record) {}

  void Text(std::string_view key, std::string& out) {
    if (const Json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(*v, key, "string");
      }
    }
  }
  void Flag(std::string_view key, bool& out) {
    if (const Json* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(*v, key, "bool");
      }
    }
  }
  void Int(std::string_view key, int64_t& out) {
    if (const Json* v = find(key)) {
      if (v->is_number_integer() && (v->is_number_unsigned() ? v->get<uint64_t>() <= INT64_MAX : true)) {
        out = v->get<int64_t>();
      } else {
        fail(*v, key, "int64");
      }
    }
  }
  void Stamp(std::string_view key, Time& out) {
    if (const Json* v = find(key)) {
      if (!v->is_string()) {
        fail(*v, key, "time.Time");
        return;
      }
      auto t = ParseRFC3339(v->get_ref<const std::string&>());
      if (!t) {
        if (!err_) err_ = t.error();
        return;
      }
      out = *t;
    }
  }
  const Json* Object(std::string_view key) {
    const Json* v = find(key);
    if (v && !v->is_object()) {
      fail(*v, key, record_ == "Health" ? "wardle.Policy" : "object");
      return nullptr;
    }
    return v;
  }
  void Note(const std::optional<Error>& e) {
    if (e && !err_) err_ = e;
  }
  std::optional<Error> err() const { return err_; }

 private:
  const Json* find(std::string_view key) {
    if (err_) return nullptr;
    return json::MemberValue(obj_, key);
  }
  void fail(const Json& v, std::string_view key, std::string_view want) {
    if (!err_) err_ = typeError(v, std::string(record_) + "." + std::string(key), want);
  }
  const Json& obj_;
  std::string record_;
  std::optional<Error> err_;
};

Result<Policy> policyOf(const Json& j) {
  if (!j.is_object()) return Fail(typeError(j, "Policy", "wardle.Policy"));
  Policy p;
  Reader r(j, "Policy");
  r.Text("mode", p.Mode);
  r.Flag("capturePayload", p.CapturePayload);
  r.Text("enrollToken", p.EnrollToken);
  if (auto e = r.err()) return Fail(*e);
  return p;
}

template <class T, class F>
Result<std::vector<T>> listOf(const Json& answer, std::string_view key, std::string_view record, F one) {
  if (!answer.is_object()) return Fail(Errorf("json: cannot unmarshal %s into Go value of type struct", kindOf(answer)));
  std::vector<T> out;
  const Json* list = json::MemberValue(answer, key);
  if (!list) return out;
  if (!list->is_array()) return Fail(typeError(*list, "." + std::string(key), "[]wardle." + std::string(record)));
  for (const auto& item : *list) {
    if (!item.is_object()) return Fail(typeError(item, "." + std::string(key), "wardle." + std::string(record)));
    Reader r(item, record);
    T v = one(r);
    if (auto e = r.err()) return Fail(*e);
    out.push_back(std::move(v));
  }
  return out;
}

Json stamp(const Time& t) { return FormatRFC3339Nano(t); }

std::string statusLine(const http::ClientResponse& resp) {
  std::string reason = resp.reason.empty() ? std::string(http::StatusText(resp.status)) : resp.reason;
  return std::to_string(resp.status) + (reason.empty() ? "" : " " + reason);
}

}  // namespace

std::string DefaultBaseURL() {
  auto v = Getenv("KAVRA_WARDLE_URL");
  std::string s = v ? std::string(TrimSpace(*v)) : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(kDefaultBaseURL) : s;
}

// Records.

void to_json(Json& j, const Config& v) {
  j = Json::object();
  j["baseURL"] = v.BaseURL;
  j["token"] = v.Token;
}
void from_json(const Json& j, Config& v) {
  v = Config{};
  if (!j.is_object()) return;
  if (const Json* b = json::MemberValue(j, "baseURL"); b && b->is_string()) v.BaseURL = b->get<std::string>();
  if (const Json* t = json::MemberValue(j, "token"); t && t->is_string()) v.Token = t->get<std::string>();
}

void to_json(Json& j, const Policy& v) {
  j = Json::object();
  j["mode"] = v.Mode;
  j["capturePayload"] = v.CapturePayload;
  if (!v.EnrollToken.empty()) j["enrollToken"] = v.EnrollToken;
}
void from_json(const Json& j, Policy& v) {
  auto p = policyOf(j);
  v = p ? *p : Policy{};
}

void to_json(Json& j, const Health& v) {
  j = Json::object();
  j["ok"] = v.OK;
  j["service"] = v.Service;
  j["accepted_terms"] = v.AcceptedTerms;
  j["capture_enabled"] = v.CaptureEnabled;
  j["policy"] = v.Policy;
  j["time"] = stamp(v.Time);
}
void from_json(const Json& j, Health& v) {
  auto h = DecodeHealth(j);
  v = h ? *h : Health{};
}

void to_json(Json& j, const Device& v) {
  j = Json::object();
  j["mac"] = v.MAC;
  j["ip"] = v.IP;
  j["hostname"] = v.Hostname;
  j["label"] = v.Label;
  j["isolated"] = v.Isolated;
  j["lastSeen"] = stamp(v.LastSeen);
  j["source"] = v.Source;
}
void from_json(const Json& j, Device& v) {
  auto d = DecodeDevices(Json{{"devices", Json::array({j})}});
  v = d && !d->empty() ? d->front() : Device{};
}

void to_json(Json& j, const Hit& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["mac"] = v.MAC;
  j["ip"] = v.IP;
  j["domain"] = v.Domain;
  j["action"] = v.Action;
  j["at"] = stamp(v.At);
}
void from_json(const Json& j, Hit& v) {
  auto h = DecodeHits(Json{{"hits", Json::array({j})}});
  v = h && !h->empty() ? h->front() : Hit{};
}

void to_json(Json& j, const Report& v) {
  j = Json::object();
  j["checkedAt"] = stamp(v.CheckedAt);
  j["baseURL"] = v.BaseURL;
  j["reachable"] = v.Reachable;
  j["locked"] = v.Locked;
  if (v.Health) j["health"] = *v.Health;
  if (!v.Devices.empty()) j["devices"] = v.Devices;
  if (!v.Hits.empty()) j["hits"] = v.Hits;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (!v.Notes.empty()) j["notes"] = v.Notes;
}
// Reports only go out to the page; reading one back serves the binding table.
void from_json(const Json& j, Report& v) {
  v = Report{};
  if (!j.is_object()) return;
  auto text = [&](const char* k, std::string& out) {
    if (const Json* x = json::MemberValue(j, k); x && x->is_string()) out = x->get<std::string>();
  };
  auto flag = [&](const char* k, bool& out) {
    if (const Json* x = json::MemberValue(j, k); x && x->is_boolean()) out = x->get<bool>();
  };
  if (const Json* x = json::MemberValue(j, "checkedAt"); x && x->is_string()) {
    if (auto t = ParseRFC3339(x->get<std::string>())) v.CheckedAt = *t;
  }
  text("baseURL", v.BaseURL);
  flag("reachable", v.Reachable);
  flag("locked", v.Locked);
  if (const Json* h = json::MemberValue(j, "health")) {
    if (auto d = DecodeHealth(*h)) v.Health = *d;
  }
  if (auto d = DecodeDevices(j)) v.Devices = *d;
  if (auto h = DecodeHits(j)) v.Hits = *h;
  text("error", v.Error);
  if (const Json* n = json::MemberValue(j, "notes"); n && n->is_array()) {
    for (const auto& s : *n) {
      if (s.is_string()) v.Notes.push_back(s.get<std::string>());
    }
  }
}

std::string ConfigTsDeclaration() {
  return "export interface WardleConfig {\n  baseURL: string\n  token: string\n}\n";
}

std::string PolicyTsDeclaration() {
  return "export interface WardlePolicy {\n  mode: string\n  capturePayload: boolean\n  enrollToken?: string\n}\n";
}

std::string ReportTsDeclaration() {
  return PolicyTsDeclaration() + R"(export interface WardleHealth {
  ok: boolean
  service: string
  accepted_terms: boolean
  capture_enabled: boolean
  policy: WardlePolicy
  time: string
}
export interface WardleDevice {
  mac: string
  ip: string
  hostname: string
  label: string
  isolated: boolean
  lastSeen: string
  source: string
}
export interface WardleHit {
  id: number
  mac: string
  ip: string
  domain: string
  action: string
  at: string
}
export interface WardleReport {
  checkedAt: string
  baseURL: string
  reachable: boolean
  locked: boolean
  health?: WardleHealth
  devices?: WardleDevice[]
  hits?: WardleHit[]
  error?: string
  notes?: string[]
}
)";
}

// Decoders.

Result<Health> DecodeHealth(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal %s into Go value of type wardle.Health", kindOf(j)));
  Health h;
  Reader r(j, "Health");
  r.Flag("ok", h.OK);
  r.Text("service", h.Service);
  r.Flag("accepted_terms", h.AcceptedTerms);
  r.Flag("capture_enabled", h.CaptureEnabled);
  if (const Json* p = r.Object("policy")) {
    auto policy = policyOf(*p);
    if (policy) {
      h.Policy = *policy;
    } else {
      r.Note(policy.error());
    }
  }
  r.Stamp("time", h.Time);
  if (auto e = r.err()) return Fail(*e);
  return h;
}

Result<std::vector<Device>> DecodeDevices(const Json& j) {
  return listOf<Device>(j, "devices", "Device", [](Reader& r) {
    Device d;
    r.Text("mac", d.MAC);
    r.Text("ip", d.IP);
    r.Text("hostname", d.Hostname);
    r.Text("label", d.Label);
    r.Flag("isolated", d.Isolated);
    r.Stamp("lastSeen", d.LastSeen);
    r.Text("source", d.Source);
    return d;
  });
}

Result<std::vector<Hit>> DecodeHits(const Json& j) {
  return listOf<Hit>(j, "hits", "Hit", [](Reader& r) {
    Hit h;
    r.Int("id", h.ID);
    r.Text("mac", h.MAC);
    r.Text("ip", h.IP);
    r.Text("domain", h.Domain);
    r.Text("action", h.Action);
    r.Stamp("at", h.At);
    return h;
  });
}

Result<Policy> DecodePolicy(const Json& j) { return policyOf(j); }

// The client.

Client NewClient(std::string_view baseURL, std::string_view token) {
  Client c;
  if (TrimSpace(baseURL).empty()) {
    c.BaseURL = DefaultBaseURL();
  } else {
    c.BaseURL = std::string(baseURL);
    while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  }
  c.Token = std::string(token);
  return c;
}

Result<Json> Client::Do(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                        bool wantResult) const {
  if (auto e = ctx.Err()) return Fail(*e);
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  if (body) {
    req.body = json::Marshal(*body, {.indent = ""});
    req.header.Set("Content-Type", "application/json");
  }
  if (!Token.empty()) req.header.Set("Authorization", "Bearer " + Token);
  auto limit = Timeout;
  if (auto left = ctx.Remaining()) limit = std::min(limit, *left);
  if (limit.count() <= 0) return Fail(ErrContextDeadlineExceeded());
  req.timeout = limit;
  req.connect_timeout = limit;
  req.follow_redirects = false;
  req.cancel = ctx.token();
  auto resp = http::Client().Do(req);
  if (!resp) return Fail(resp.error());
  auto text = (*resp)->ReadAll(kMaxAnswer);
  (*resp)->Close();
  if (!text) {
    if (Is(text.error(), http::ErrBodyTooLarge)) return Fail(Error("wardle: answer larger than 1 MiB"));
    return Fail(text.error());
  }
  if ((*resp)->status >= 300) {
    return Fail(Errorf("wardle %s: %s", statusLine(**resp), TrimSpace(*text)));
  }
  if (!wantResult) return Json();
  auto doc = json::Unmarshal(*text);
  if (!doc) return Fail(doc.error());
  return std::move(*doc);
}

Result<wardle::Health> Client::Health(const Context& ctx) const {
  auto doc = Do(ctx, "GET", "/v1/health", nullptr, true);
  if (!doc) return Fail(doc.error());
  return DecodeHealth(*doc);
}

Result<std::string> Client::AcceptTerms(const Context& ctx) const {
  const Json body = {{"confirmOwnNetwork", true}};
  auto doc = Do(ctx, "POST", "/v1/accept-terms", &body, true);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Errorf("json: cannot unmarshal %s into Go value of type struct", kindOf(*doc)));
  std::string token;
  bool ok = false;
  Reader r(*doc, "");
  r.Flag("ok", ok);
  r.Text("enrollToken", token);
  if (auto e = r.err()) return Fail(*e);
  return token;
}

Result<std::vector<Device>> Client::Devices(const Context& ctx) const {
  auto doc = Do(ctx, "GET", "/v1/devices", nullptr, true);
  if (!doc) return Fail(doc.error());
  return DecodeDevices(*doc);
}

Result<std::vector<Hit>> Client::Hits(const Context& ctx, int limit) const {
  const std::string path = limit > 0 ? Sprintf("/v1/hits?limit=%d", limit) : std::string("/v1/hits");
  auto doc = Do(ctx, "GET", path, nullptr, true);
  if (!doc) return Fail(doc.error());
  return DecodeHits(*doc);
}

Result<wardle::Policy> Client::SetPolicy(const Context& ctx, std::string_view mode, bool capturePayload,
                                         std::string_view enrollToken) const {
  const Json body = wardle::Policy{std::string(mode), capturePayload, std::string(enrollToken)};
  auto doc = Do(ctx, "POST", "/v1/policy", &body, true);
  if (!doc) return Fail(doc.error());
  return policyOf(*doc);
}

Result<void> Client::RefreshInventory(const Context& ctx) const {
  auto doc = Do(ctx, "POST", "/v1/inventory/refresh", nullptr, false);
  if (!doc) return Fail(doc.error());
  return {};
}

// Reports.

Report Detect(const Context& ctx, std::string_view baseURL) {
  Report r;
  r.CheckedAt = SystemClock().Now();
  r.BaseURL = baseURL.empty() ? DefaultBaseURL() : std::string(baseURL);
  auto h = NewClient(r.BaseURL, "").Health(ctx);
  if (!h) {
    r.Error = h.error().message();
    r.Notes.push_back(std::string(kNoSentinelNote));
    return r;
  }
  r.Reachable = true;
  r.Health = *h;
  return r;
}

Report Status(const Context& ctx, std::string_view baseURL, std::string_view token) {
  Report r = Detect(ctx, baseURL);
  if (!r.Reachable || !r.Health) return r;
  if (!r.Health->AcceptedTerms) {
    r.Notes.push_back(std::string(kTermsNote));
    return r;
  }
  const Client c = NewClient(r.BaseURL, token);
  auto devices = c.Devices(ctx);
  if (!devices) {
    r.Error = devices.error().message();
    return r;
  }
  r.Devices = std::move(*devices);
  if (auto hits = c.Hits(ctx, 50)) r.Hits = std::move(*hits);
  return r;
}

// The settings file.

std::string ConfigPath() { return JoinPath(datadir::AppDataBaseDir(), "wardle.json"); }

std::pair<std::string, std::string> LoadConfig() {
  std::lock_guard lock(configMu);
  auto text = ReadFile(ConfigPath());
  if (!text) return {DefaultBaseURL(), ""};
  // As Go's decoder: a member of another type fails the decoding but the
  // members that fit are still read.
  std::string base, token;
  auto doc = json::Unmarshal(*text);
  bool decoded = doc && doc->is_object();
  if (decoded) {
    auto member = [&](const char* key, std::string& out) {
      const Json* v = json::MemberValue(*doc, key);
      if (!v) return;
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        decoded = false;
      }
    };
    member("baseURL", base);
    member("token", token);
  }
  if (!decoded || base.empty()) base = DefaultBaseURL();
  if (!token.empty()) {
    auto opened = secretbox::Open(token);
    if (opened) {
      token = *opened;
    } else if (secretbox::IsSealed(token)) {
      token.clear();  // sealed for another user or key
    }
  }
  return {base, token};
}

Result<void> SaveConfig(std::string_view baseURL, std::string_view token) {
  std::lock_guard lock(configMu);
  Config cfg{baseURL.empty() ? DefaultBaseURL() : std::string(baseURL), ""};
  if (!token.empty()) {
    auto sealed = secretbox::Seal(token);
    if (!sealed) return Fail(Wrap(sealed.error(), "wardle: seal token"));
    cfg.Token = *sealed;
  }
  if (auto r = MkdirAll(datadir::AppDataBaseDir(), 0700); !r) return Fail(r.error());
  return atomicfile::WriteFile(ConfigPath(), json::Marshal(Json(cfg)), 0600);
}

}  // namespace deck::wardle
