/*
 * Turns a platform access token into a gateway token. ProvisionGateway runs the steps in order:
 * fetch the entitlement, check that its plan is eligible, provision at the hub, with one retry for
 * failures that may pass, and claim the plan grant. Both hub calls go through postHubV2, which
 * unwraps the hub's answer envelope and turns refusals into HubError; the status in that error
 * decides about the retry. ReasonFor maps the final error to a short code, and MachineFingerprint
 * supplies a stable id for the machine.
 */
#include "auth/provision.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/oidc.h"
#include "auth/platform.h"
#include "auth/web.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

#ifndef DECK_AUTH_DEFAULT_HUB
// A build can define its own default hub; the environment variable read in DefaultHubURL still
// takes precedence.
#define DECK_AUTH_DEFAULT_HUB "https://hub.kavra.app"
#endif

namespace deck::auth {

using Json = nlohmann::ordered_json;

namespace {

// Wait before the second provisioning attempt, in milliseconds; atomic because a test may change
// it while another thread reads it.
std::atomic<int64_t> g_retry_delay_ms{3000};

// Trims first, so the 500 bytes are not spent on leading whitespace.
std::string cut500(std::string_view body) {
  std::string_view t = TrimSpace(body);
  return std::string(t.substr(0, std::min<size_t>(t.size(), 500)));
}

Error hubError(int status, std::string code, std::string message) {
  return Error::Typed(HubError{status, std::move(code), std::move(message)});
}

// Sleeps d unless ctx ends first; false when it ended.
bool pause(const Context& ctx, std::chrono::milliseconds d) {
  // Both are local and nobody notifies them; the wait ends by time or by the stop token, which
  // condition_variable_any can watch.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Context::Clock::now() + d;
  // If the deadline falls inside the pause, a retry would have no time left. With 1 s remaining
  // and a 3 s pause, this waits that second and returns false.
  if (ctx.deadline() && *ctx.deadline() < until) {
    cv.wait_until(lock, ctx.token(), *ctx.deadline(), [] { return false; });
    return false;
  }
  // The predicate is constantly false, so a spurious wakeup goes back to sleep and the wait lasts
  // until the time or a stop.
  cv.wait_until(lock, ctx.token(), until, [] { return false; });
  return !ctx.token().stop_requested();
}

}  // namespace

// Gives an empty string both when the entitlement had no map and when the map lacks the key, so
// callers needn't tell the two apart.
std::string Entitlement::PlanCode() const {
  if (!Entitlements) return "";
  auto it = Entitlements->find("plan_code");
  return it == Entitlements->end() ? "" : it->second;
}

// The comparison is case-sensitive and the bare prefix passes: "cc_" and "cc_pro" are eligible,
// "CC_pro" and an empty plan are not.
bool Entitlement::Eligible() const {
  std::string p = PlanCode();
  return p.size() >= 3 && HasPrefix(p, "cc_");
}

std::string HubError::Error() const {
  if (!Code.empty()) return Sprintf("网关开通失败 (HTTP %d %s): %s", StatusCode, Code, Message);
  return Sprintf("网关开通失败 (HTTP %d): %s", StatusCode, Message);
}

// A function-local static is built once, on first use, and its initialization is thread-safe;
// callers match it with Is and don't compare text.
const Error& ErrNoEligiblePlan() {
  static const deck::Error e("no eligible subscription plan");
  return e;
}
const Error& ErrEmptyToken() {
  static const deck::Error e("provisioning returned no token");
  return e;
}

std::string IneligiblePlanError::Error() const {
  return Sprintf("%s (plan_code=%q)", ErrNoEligiblePlan().message(), Plan);
}

// Reads the variable on each call and treats a blank value as unset.
std::string DefaultHubURL() {
  if (auto v = Getenv("KAVRA_HUB_URL"); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
  return DECK_AUTH_DEFAULT_HUB;
}

// Returns the previous delay so that a test can put it back.
std::chrono::milliseconds SetRetryDelayForTest(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(g_retry_delay_ms.exchange(d.count()));
}

Result<Entitlement> FetchEntitlement(const Context& ctx, std::string_view platformBaseIn,
                                     const std::string& accessToken, std::string_view productIn) {
  if (TrimSpace(accessToken).empty()) return Fail(Error("entitlement: empty access_token"));
  std::string product = TrimSpace(productIn).empty() ? "llm-api" : std::string(productIn);
  std::string base = platformBase(platformBaseIn);
  if (auto r = requireSecureBase(base); !r) return Fail(Errorf("entitlement: %w", r.error()));
  Json body;
  // Form encoding writes a space as "+", which in a path would mean a literal plus, so it is
  // turned into %20. A plus in the product itself is already %2B by then and isn't affected.
  std::string url = base + "/api/v1/entitlements/" + ReplaceAll(queryEscape(product), "+", "%20");
  if (auto r = platformGetJSON(ctx, url, accessToken, &body); !r) return Fail(Errorf("获取订阅凭证失败: %w", r.error()));
  Entitlement e;
  // An empty body or a JSON null means no entitlement and is not an error. The default value has
  // no plan, so ProvisionGateway reports it as ineligible.
  if (body.is_null()) return e;
  if (!body.is_object()) return Fail(Error("获取订阅凭证失败: parse JSON: want object"));
  // Absent and null members leave the field empty, while another type fails the whole fetch; this
  // is stricter than the reading of PlatformAccount.
  auto str = [&](const char* key, std::string& out) -> Result<void> {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(Errorf("获取订阅凭证失败: parse JSON: field %s: want string", key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"entitlement_token", &e.Token}, std::pair{"expires_at", &e.ExpiresAt},
                            std::pair{"kid", &e.Kid}, std::pair{"product_id", &e.ProductID}}) {
    if (auto r = str(key, *field); !r) return Fail(r.error());
  }
  if (auto it = body.find("entitlements"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error("获取订阅凭证失败: parse JSON: entitlements: want object"));
    std::map<std::string, std::string> m;
    for (auto kv = it->begin(); kv != it->end(); ++kv) {
      if (!kv->is_string()) {
        return Fail(Errorf("获取订阅凭证失败: parse JSON: entitlements.%s: want string", kv.key()));
      }
      m[kv.key()] = kv->get<std::string>();
    }
    // Assigned after the whole map has been read. Without the member, Entitlements stays unset,
    // which PlanCode allows for.
    e.Entitlements = std::move(m);
  }
  return e;
}

// Posts one step to the hub and stores the envelope's data member in data, which is left untouched
// on failure. Failures before an answer arrives are plain errors prefixed with the step; once
// there is an answer, a refusal is a HubError with its status. ProvisionGateway relies on that
// difference.
Result<void> postHubV2(const Context& parent, std::string_view hubBase, std::string_view tenantIn,
                       std::string_view step, const std::map<std::string, std::string>& extra,
                       const std::string& entitlementToken, Json& data) {
  std::string base(TrimRight(TrimSpace(hubBase), "/"));
  if (base.empty()) return Fail(Errorf("%s: empty hub base URL", step));
  if (auto r = requireSecureBase(base); !r) return Fail(Errorf("%s: %w", step, r.error()));
  if (TrimSpace(entitlementToken).empty()) return Fail(Errorf("%s: empty entitlement token", step));
  // std::map keeps the keys in ascending order.
  std::map<std::string, std::string> members = extra;
  // Set after extra has been copied, so an entry of the same name there can't replace the token.
  members["entitlement_token"] = entitlementToken;
  Json body = Json::object();
  for (const auto& [k, v] : members) body[k] = v;
  std::string tenant(TrimSpace(tenantIn));
  // A blank tenant would leave an empty path segment, so it gets a default.
  if (tenant.empty()) tenant = "deck";
  Context ctx = parent.WithTimeout(std::chrono::seconds(15));
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/v2/" + ReplaceAll(queryEscape(tenant), "+", "%20") + "/" + std::string(step);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.body = json::Marshal(body, json::MarshalOptions{.indent = ""});
  auto got = roundTrip(ctx, std::move(req), kOneMiB);
  if (!got) {
    return Fail(Errorf("%s: %w", step, describe(got.error(), "build request: %w", "request: %w", "read response: %w")));
  }
  auto env = json::Unmarshal(got->body);
  // An answer that isn't a JSON object, such as a proxy's HTML page, is reported with its status
  // and the start of its body.
  if (!env || !env->is_object()) return Fail(hubError(got->status, "", cut500(got->body)));
  auto text = [&](const char* key) {
    auto it = env->find(key);
    return it != env->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  bool success = env->value("success", false) == true;
  // Both the status and the flag must agree. A 200 with success false becomes a HubError with
  // status 200, which counts as final and isn't retried.
  if (got->status >= 200 && got->status <= 299 && success) {
    auto it = env->find("data");
    // Success without data is an error too, as the decoders would have nothing to read.
    if (it == env->end() || it->is_null()) {
      return Fail(hubError(got->status, "", std::string(step) + " response carried no data"));
    }
    data = *it;
    return {};
  }
  std::string message = text("message");
  // The raw body is the fallback, so an error without a message still says something.
  if (message.empty()) message = cut500(got->body);
  return Fail(hubError(got->status, text("error_code"), message));
}

namespace {

// Reports undecodable data as a HubError. The callers pass status 200, which is below 500, so
// ProvisionGateway doesn't repeat a call the hub has already carried out.
Error malformed(int status, std::string_view step, const std::string& what) {
  return hubError(status, "", std::string(step) + ": malformed data: " + what);
}

// Missing members take their defaults, while one of the wrong type, null included, makes value()
// throw; the catch turns that into an error, so no exception leaves here. A missing token passes
// as empty and is caught later in ProvisionGateway.
Result<HubProvisionResult> decodeProvision(const Json& d) {
  if (!d.is_object()) return Fail(Error("want object"));
  HubProvisionResult r;
  try {
    r.user_id = d.value("user_id", int64_t{0});
    r.token = d.value("token", std::string());
    r.base_url = d.value("base_url", std::string());
    r.plan_code = d.value("plan_code", std::string());
    r.replayed = d.value("replayed", false);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return r;
}

// Same rules as decodeProvision: absent members default to false, 0 or empty, and wrong types
// become an error.
Result<PlanGrantResult> decodeGrant(const Json& d) {
  if (!d.is_object()) return Fail(Error("want object"));
  PlanGrantResult r;
  try {
    r.granted = d.value("granted", false);
    r.replayed = d.value("replayed", false);
    r.amount = d.value("amount", int64_t{0});
    r.grant_key = d.value("grant_key", std::string());
    r.new_quota = d.value("new_quota", int64_t{0});
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return r;
}

}  // namespace

Result<HubProvisionResult> ProvisionViaEntitlement(const Context& ctx, std::string_view hubBase,
                                                   std::string_view tenant, const std::string& entitlementToken,
                                                   const std::string& fingerprint) {
  Json data;
  if (auto r = postHubV2(ctx, hubBase, tenant, "provision", {{"fingerprint", fingerprint}}, entitlementToken, data);
      !r) {
    return Fail(r.error());
  }
  auto out = decodeProvision(data);
  if (!out) return Fail(malformed(200, "provision", out.error().message()));
  return out;
}

Result<PlanGrantResult> ClaimPlanGrant(const Context& ctx, std::string_view hubBase, std::string_view tenant,
                                       const std::string& entitlementToken) {
  Json data;
  // No extra members: the entitlement token is the whole body.
  if (auto r = postHubV2(ctx, hubBase, tenant, "plan-grant", {}, entitlementToken, data); !r) return Fail(r.error());
  auto out = decodeGrant(data);
  if (!out) return Fail(malformed(200, "plan-grant", out.error().message()));
  return out;
}

// Failures are reported in out.err, with a return at the first step that fails. The exception is
// the grant claim, whose failure goes to GrantErr and leaves the provisioning a success.
ProvisionOutcome ProvisionGateway(const Context& ctx, std::string_view platformBaseIn, std::string_view hubBaseIn,
                                  std::string_view tenant, const std::string& accessToken,
                                  const std::string& fingerprint) {
  ProvisionOutcome out;
  auto ent = FetchEntitlement(ctx, platformBaseIn, accessToken, "llm-api");
  if (!ent) {
    out.err = ent.error();
    return out;
  }
  if (!ent->Eligible()) {
    // Carries the plan code for the message and ErrNoEligiblePlan as the cause, so ReasonFor can
    // recognize it with Is.
    out.err = Error::Typed(IneligiblePlanError{ent->PlanCode()}, ErrNoEligiblePlan());
    return out;
  }
  std::string hub(TrimSpace(hubBaseIn));
  if (hub.empty()) hub = DefaultHubURL();
  auto res = ProvisionViaEntitlement(ctx, hub, tenant, ent->Token, fingerprint);
  if (!res) {
    const HubError* he = res.error().As<HubError>();
    // Retries a HubError from 500 up and errors that aren't a HubError, such as a lost connection.
    // A 403 is the hub's decision and stands, and so does malformed data at 200.
    bool retry = !(he && he->StatusCode < 500);
    // There is at most one retry. If the context ends during the pause, res keeps the first error,
    // which tells more than a cancelled second call would.
    if (retry && pause(ctx, std::chrono::milliseconds(g_retry_delay_ms.load()))) {
      res = ProvisionViaEntitlement(ctx, hub, tenant, ent->Token, fingerprint);
    }
  }
  if (!res) {
    out.err = res.error();
    return out;
  }
  out.result = std::move(*res);
  // Checked after the result has been moved, so here the outcome holds both an error and the other
  // fields the hub returned.
  if (out.result.token.empty()) {
    out.err = ErrEmptyToken();
    return out;
  }
  // Claimed last, once a usable token exists, with the entitlement token that provisioning used.
  if (auto g = ClaimPlanGrant(ctx, hub, tenant, ent->Token)) {
    out.result.Grant = *g;
  } else {
    out.result.GrantErr = g.error();
  }
  return out;
}

// An ineligible plan can be found here or by the hub; both give "no-subscription". Errors without
// a code of their own end in "provision-failed", and no error gives an empty string.
std::string ReasonFor(const std::optional<Error>& err) {
  if (!err) return "";
  if (err->Is(ErrNoEligiblePlan())) return "no-subscription";
  if (const HubError* he = err->As<HubError>(); he && he->Code == "PLAN_NOT_ELIGIBLE") return "no-subscription";
  if (err->Is(ErrEmptyToken())) return "empty-token";
  return "provision-failed";
}

std::string MachineFingerprint() {
  std::string id;
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // The first file that is readable and not blank wins; the host name is a fallback for systems
    // with neither.
    if (auto t = ReadFile(p); t && !TrimSpace(*t).empty()) {
      id = std::string(TrimSpace(*t));
      break;
    }
  }
  if (id.empty()) {
    char buf[256] = {};
    // The zeroed buffer and the size reduced by one keep the name terminated even when it is cut,
    // which gethostname doesn't guarantee.
    if (gethostname(buf, sizeof buf - 1) == 0) id = buf;
  }
  // The raw id is hashed and doesn't leave this function. 32 hex digits keep 128 bits of the
  // digest; changing the prefix or the length would give existing machines a new fingerprint.
  return Sha256Hex("kavra-deck-fingerprint:" + id).substr(0, 32);
}

}  // namespace deck::auth
