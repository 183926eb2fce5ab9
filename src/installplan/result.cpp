/*
 * Writes a run's records as JSON objects whose keys keep the order of assignment. Result nests a
 * Failure, and both carry lists of Attempt, each converted by its own overload. Several fields are
 * left out while empty or false, so a reader takes a missing key as that default.
 */
#include "installplan/result.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"

namespace deck::installplan {

std::string Attempt::String() const { return Sprintf("%s x%d %s", Strategy, Tries, Class); }

void to_json(nlohmann::ordered_json& j, const Attempt& a) {
  j = nlohmann::ordered_json::object();
  j["strategy"] = a.Strategy;
  // Written even when 0, the count of a skipped route.
  j["tries"] = a.Tries;
  if (!a.Class.empty()) j["class"] = a.Class;
  j["reason"] = a.Reason;
  if (a.Skipped) j["skipped"] = true;
}

void to_json(nlohmann::ordered_json& j, const NextStep& s) {
  j = nlohmann::ordered_json::object();
  j["action"] = s.Action;
  j["label"] = s.Label;
  if (!s.URL.empty()) j["url"] = s.URL;
  if (!s.Strategy.empty()) j["strategy"] = s.Strategy;
}

void to_json(nlohmann::ordered_json& j, const Failure& f) {
  j = nlohmann::ordered_json::object();
  j["class"] = f.Class;
  j["title"] = f.Title;
  j["reason"] = f.Reason;
  if (!f.Detail.empty()) j["detail"] = f.Detail;
  if (!f.Strategy.empty()) j["strategy"] = f.Strategy;
  // Needs no emptiness check, because buildFailure puts in at least one offer.
  j["next"] = f.Next;
  if (!f.Tried.empty()) j["tried"] = f.Tried;
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json::object();
  // Both flags are written every time; a failed run has both false.
  j["success"] = r.Success;
  j["cancelled"] = r.Cancelled;
  if (!r.Strategy.empty()) j["strategy"] = r.Strategy;
  if (!r.Version.empty()) j["version"] = r.Version;
  if (!r.Path.empty()) j["path"] = r.Path;
  if (r.SelfUpdates) j["selfUpdates"] = true;
  // Unset after success or cancellation, so it must be tested before it is dereferenced.
  if (r.Failure) j["failure"] = *r.Failure;
  if (!r.Tried.empty()) j["tried"] = r.Tried;
}

}  // namespace deck::installplan
