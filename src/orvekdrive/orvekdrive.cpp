#include "orvekdrive/orvekdrive.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/http/client.h"

namespace deck::orvekdrive {

namespace {

namespace http = platform::http;

// Up to `limit` bytes of the body; a failed read keeps what came before it.
std::string readUpTo(http::ClientResponse& resp, std::size_t limit, std::optional<Error>* failed = nullptr) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    auto n = resp.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) {
      if (failed) *failed = n.error();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  resp.Close();
  return out;
}

http::ClientRequest request(const Client& c, const Context& ctx, std::string method, std::string url) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  auto limit = c.Timeout;
  if (auto left = ctx.Remaining()) limit = std::min(limit, *left);
  req.timeout = limit;
  req.connect_timeout = limit;
  req.follow_redirects = false;
  req.cancel = ctx.token();
  return req;
}

std::string_view kindOf(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// A string member as Go decodes it: absent or null leaves it empty, another
// type is an error.
std::optional<Error> textMember(const Json& obj, const char* key, std::string_view record, std::string& out) {
  const Json* v = json::MemberValue(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    return Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type string", kindOf(*v), record, key);
  }
  out = v->get<std::string>();
  return std::nullopt;
}

Result<RunInfo> decodeRun(const Json& doc) {
  if (!doc.is_object()) return Fail(Errorf("json: cannot unmarshal %s into Go value of type orvekdrive.RunInfo", kindOf(doc)));
  RunInfo r;
  for (auto [key, out] : {std::pair{"id", &r.ID}, {"name", &r.Name}, {"status", &r.Status}, {"error", &r.Error}}) {
    if (auto e = textMember(doc, key, "RunInfo", *out)) return Fail(*e);
  }
  return r;
}

}  // namespace

void to_json(Json& j, const Status& v) {
  j = Json::object();
  j["online"] = v.Online;
  j["baseUrl"] = v.BaseURL;
  if (!v.APIVersion.empty()) j["apiVersion"] = v.APIVersion;
  if (!v.QueueEngine.empty()) j["queueEngine"] = v.QueueEngine;
  if (!v.Detail.empty()) j["detail"] = v.Detail;
}

void from_json(const Json& j, Status& v) {
  v = Status{};
  if (!j.is_object()) return;
  if (const Json* o = json::MemberValue(j, "online"); o && o->is_boolean()) v.Online = o->get<bool>();
  (void)textMember(j, "baseUrl", "Status", v.BaseURL);
  (void)textMember(j, "apiVersion", "Status", v.APIVersion);
  (void)textMember(j, "queueEngine", "Status", v.QueueEngine);
  (void)textMember(j, "detail", "Status", v.Detail);
}

void to_json(Json& j, const RunRequest& v) {
  j = Json::object();
  j["name"] = v.Name;
  if (!v.WorkflowID.empty()) j["workflowId"] = v.WorkflowID;
  if (v.BudgetUSD != 0) j["budgetUsd"] = v.BudgetUSD;
  if (!v.Params.empty()) j["params"] = v.Params;
}

void to_json(Json& j, const RunInfo& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["status"] = v.Status;
  if (!v.Error.empty()) j["error"] = v.Error;
}

void from_json(const Json& j, RunInfo& v) {
  auto r = decodeRun(j);
  v = r ? *r : RunInfo{};
}

std::string StatusTsDeclaration() {
  return "export interface OrvekStatus {\n  online: boolean\n  baseUrl: string\n  apiVersion?: string\n"
         "  queueEngine?: string\n  detail?: string\n}\n";
}

std::string RunInfoTsDeclaration() {
  return "export interface OrvekRunInfo {\n  id: string\n  name: string\n  status: string\n  error?: string\n}\n";
}

Client New(std::string_view baseURL) {
  Client c;
  if (TrimSpace(baseURL).empty()) {
    c.BaseURL = std::string(kDefaultBaseURL);
  } else {
    c.BaseURL = std::string(baseURL);
    while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  }
  return c;
}

Status Client::Health(const Context& ctx) const {
  Status st;
  st.BaseURL = BaseURL;
  if (auto e = ctx.Err()) {
    st.Detail = "unreachable: " + e->message();
    return st;
  }
  auto resp = http::Client().Do(request(*this, ctx, "GET", BaseURL + "/health"));
  if (!resp) {
    st.Detail = "unreachable: " + resp.error().message();
    return st;
  }
  if ((*resp)->status != 200) {
    (*resp)->Close();
    st.Detail = Sprintf("HTTP %d", (*resp)->status);
    return st;
  }
  // A document cut off at the limit fails to decode like any other bad one.
  const std::string body = readUpTo(**resp, kBodyLimit);
  auto doc = json::Unmarshal(body);
  std::string version, engine;
  bool hasComponents = false;
  std::optional<Error> bad;
  if (!doc) {
    bad = doc.error();
  } else if (!doc->is_object()) {
    bad = Errorf("json: cannot unmarshal %s into Go value of type orvekdrive.healthDoc", kindOf(*doc));
  } else {
    bad = textMember(*doc, "api_version", "healthDoc", version);
    if (!bad) {
      if (const Json* comp = json::MemberValue(*doc, "components")) {
        if (!comp->is_object()) {
          bad = Errorf("json: cannot unmarshal %s into Go struct field healthDoc.components of type struct", kindOf(*comp));
        } else {
          hasComponents = true;
          bad = textMember(*comp, "queue_engine", "healthDoc.components", engine);
        }
      }
    }
  }
  if (bad) {
    st.Detail = "bad json: " + bad->message();
    return st;
  }
  if (hasComponents && !engine.empty()) {
    st.Online = true;
    st.APIVersion = version;
    st.QueueEngine = engine;
    st.Detail = "orvek-rest ok";
    return st;
  }
  st.Detail = "health missing queue_engine";
  return st;
}

Result<RunInfo> Client::SubmitRun(const Context& ctx, std::string_view name, std::string_view workflowID,
                                  const std::map<std::string, std::string>& params, double budgetUSD) const {
  const RunRequest body{std::string(name), std::string(workflowID), budgetUSD, params};
  if (auto e = ctx.Err()) return Fail(*e);
  auto req = request(*this, ctx, "POST", BaseURL + "/api/v1/runs");
  req.header.Set("Content-Type", "application/json");
  req.body = json::Marshal(Json(body), {.indent = ""});
  auto resp = http::Client().Do(req);
  if (!resp) return Fail(resp.error());
  const int status = (*resp)->status;
  const std::string text = readUpTo(**resp, kBodyLimit);
  if (status == 404) {
    return RunInfo{"degraded-local", body.Name, "unavailable", "orvek /api/v1/runs not found"};
  }
  if (status >= 200 && status <= 299) {
    // An empty answer means the run was taken without a record to show;
    // anything else must be a run, so another program on the port is not
    // mistaken for an accepted submission.
    if (TrimSpace(text).empty()) return RunInfo{"submitted", body.Name, "accepted", ""};
    auto doc = json::Unmarshal(text);
    Result<RunInfo> run = doc ? decodeRun(*doc) : Result<RunInfo>(Fail(doc.error()));
    if (!run) return Fail(Errorf("orvek run: unexpected answer (HTTP %d)", status));
    if (run->Name.empty()) run->Name = body.Name;
    return run;
  }
  return Fail(Errorf("orvek run: HTTP %d: %s", status, TrimSpace(text)));
}

}  // namespace deck::orvekdrive
