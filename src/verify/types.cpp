/*
 * Converts the verification records to and from JSON and supplies their default values. nlohmann
 * finds the to_json and from_json overloads by argument type, so converting a Result also converts
 * the steps, advisories and actions inside it. Writers skip some empty fields and readers leave a
 * field untouched when its key is absent, so a record read into a fresh object gets its defaults
 * back. Both directions must therefore use the same key names.
 */
#include "verify/types.h"

#include <nlohmann/json.hpp>

namespace deck::verify {

using Json = nlohmann::ordered_json;

Action reconnectAction() { return {"reconnect", "重新接入"}; }
Action retryAction() { return {"retry", "重试"}; }
Action checkNetworkAction() { return {"checkNetwork", "去网络体检"}; }

// Works on a copy and replaces each field on its own: {0.05, 0, -1} becomes 0.05 USD, 3 requests
// and 24 tokens.
Budget Budget::normalized() const {
  Budget b = *this;
  if (b.maxUsd <= 0) b.maxUsd = 0.01;
  if (b.maxRequests <= 0) b.maxRequests = 3;
  if (b.maxOutputTokens <= 0) b.maxOutputTokens = 24;
  return b;
}

// Builds a new vector on each call, so one run can change its steps without touching another's.
std::vector<Step> newSteps() {
  return {Step{.level = level::kLaunch, .status = status::kPending, .title = "工具能启动"},
          Step{.level = level::kCredential, .status = status::kPending, .title = "凭据有效"},
          Step{.level = level::kModel, .status = status::kPending, .title = "模型可达"},
          Step{.level = level::kContent, .status = status::kPending, .title = "返回了内容"}};
}

namespace {

// Leaving the key out loses nothing, since get then keeps the empty default.
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putAction(Json& j, const char* key, const std::optional<Action>& a) {
  if (a) j[key] = *a;
}
// A missing or null key leaves out as it was. A value of the wrong type, such as text where a
// number belongs, makes get_to throw; the store's readTools catches that.
template <class T>
void get(const Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}
// Accepts objects only, so an action stored as text or null is ignored and does not throw.
void getAction(const Json& j, const char* key, std::optional<Action>& out) {
  if (auto it = j.find(key); it != j.end() && it->is_object()) out = it->get<Action>();
}

}  // namespace

void to_json(Json& j, const Action& a) { j = Json{{"id", a.id}, {"label", a.label}}; }
void from_json(const Json& j, Action& a) {
  get(j, "id", a.id);
  get(j, "label", a.label);
}

void to_json(Json& j, const Step& s) {
  j = Json::object();
  j["level"] = s.level;
  j["status"] = s.status;
  putText(j, "code", s.code);
  putText(j, "category", s.category);
  j["title"] = s.title;
  putText(j, "reason", s.reason);
  putText(j, "detail", s.detail);
  putAction(j, "action", s.action);
  putText(j, "model", s.model);
  // Zero stands for no value here, and reading an absent key gives zero again.
  if (s.http != 0) j["http"] = s.http;
  if (s.latencyMs != 0) j["latencyMs"] = s.latencyMs;
}
void from_json(const Json& j, Step& s) {
  get(j, "level", s.level);
  get(j, "status", s.status);
  get(j, "code", s.code);
  get(j, "category", s.category);
  get(j, "title", s.title);
  get(j, "reason", s.reason);
  get(j, "detail", s.detail);
  getAction(j, "action", s.action);
  get(j, "model", s.model);
  get(j, "http", s.http);
  get(j, "latencyMs", s.latencyMs);
}

void to_json(Json& j, const Advisory& a) {
  j = Json::object();
  j["id"] = a.id;
  j["title"] = a.title;
  putText(j, "detail", a.detail);
  putAction(j, "action", a.action);
}
void from_json(const Json& j, Advisory& a) {
  get(j, "id", a.id);
  get(j, "title", a.title);
  get(j, "detail", a.detail);
  getAction(j, "action", a.action);
}

void to_json(Json& j, const Result& r) {
  j = Json::object();
  j["success"] = r.success;
  j["toolId"] = r.toolId;
  j["toolName"] = r.toolName;
  j["supported"] = r.supported;
  j["steps"] = r.steps;
  putText(j, "failedLevel", r.failedLevel);
  putText(j, "code", r.code);
  putText(j, "category", r.category);
  putText(j, "title", r.title);
  putText(j, "reason", r.reason);
  putAction(j, "action", r.action);
  putAction(j, "secondaryAction", r.secondaryAction);
  putText(j, "model", r.model);
  putText(j, "endpoint", r.endpoint);
  // Zero is a real answer for these three, so they are written even when nothing was spent.
  j["spentUsd"] = r.spentUsd;
  j["budgetUsd"] = r.budgetUsd;
  j["requests"] = r.requests;
  if (!r.advisories.empty()) j["advisories"] = r.advisories;
  j["startedAt"] = FormatRFC3339Nano(r.startedAt);
  j["durationMs"] = r.durationMs;
}
void from_json(const Json& j, Result& r) {
  get(j, "success", r.success);
  get(j, "toolId", r.toolId);
  get(j, "toolName", r.toolName);
  get(j, "supported", r.supported);
  get(j, "steps", r.steps);
  get(j, "failedLevel", r.failedLevel);
  get(j, "code", r.code);
  get(j, "category", r.category);
  get(j, "title", r.title);
  get(j, "reason", r.reason);
  getAction(j, "action", r.action);
  getAction(j, "secondaryAction", r.secondaryAction);
  get(j, "model", r.model);
  get(j, "endpoint", r.endpoint);
  get(j, "spentUsd", r.spentUsd);
  get(j, "budgetUsd", r.budgetUsd);
  get(j, "requests", r.requests);
  get(j, "advisories", r.advisories);
  std::string started;
  get(j, "startedAt", started);
  // A time that does not parse leaves startedAt at its default and keeps the rest of the record.
  if (auto t = ParseRFC3339(started)) r.startedAt = *t;
  get(j, "durationMs", r.durationMs);
}

void to_json(Json& j, const Progress& p) { j = Json{{"toolId", p.toolId}, {"step", p.step}}; }
void from_json(const Json& j, Progress& p) {
  get(j, "toolId", p.toolId);
  get(j, "step", p.step);
}

}  // namespace deck::verify
