// The JSON forms of the records the front-end sees and the manifest on disk.
#include <nlohmann/json.hpp>

#include "compat/compat.h"

namespace deck::compat {

namespace {

// Leaving an empty string out loses nothing: on the way back an absent key keeps the field's
// default, which is empty too.
void putIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Absent and null keep the zero value; a value of another type is an error.
template <class T>
void read(const Json& j, const char* key, T& out) {
  // On a value that is not an object, find returns end(), so the field keeps its default and no
  // error is raised.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // get throws when the type does not fit, for example a string under "size", so callers that read
  // stored text must be ready for an exception.
  out = it->get<T>();
}

}  // namespace

void to_json(Json& j, const Finding& v) {
  // Starting from a fresh object drops whatever j held. The ordered JSON type keeps insertion
  // order, so the order of the assignments below is the order of the output.
  j = Json::object();
  j["ruleId"] = v.RuleID;
  j["tool"] = v.Tool;
  j["severity"] = v.Severity;
  j["fix"] = v.Fix;
  j["titleZh"] = v.TitleZh;
  j["titleEn"] = v.TitleEn;
  j["detailZh"] = v.DetailZh;
  j["detailEn"] = v.DetailEn;
  j["manualZh"] = v.ManualZh;
  j["manualEn"] = v.ManualEn;
  j["path"] = v.Path;
  putIf(j, "location", v.Location);
  putIf(j, "evidence", v.Evidence);
  putIf(j, "since", v.Since);
  // Booleans are written even when false, unlike the optional strings around them, so a reader can
  // count on the key.
  j["sinceExact"] = v.SinceExact;
  putIf(j, "lastKnownOk", v.LastKnownOK);
  j["applies"] = v.Applies;
  j["confirmedLive"] = v.ConfirmedLive;
  putIf(j, "verifiedWith", v.VerifiedWith);
}

void from_json(const Json& j, Finding& v) {
  read(j, "ruleId", v.RuleID);
  read(j, "tool", v.Tool);
  read(j, "severity", v.Severity);
  read(j, "fix", v.Fix);
  read(j, "titleZh", v.TitleZh);
  read(j, "titleEn", v.TitleEn);
  read(j, "detailZh", v.DetailZh);
  read(j, "detailEn", v.DetailEn);
  read(j, "manualZh", v.ManualZh);
  read(j, "manualEn", v.ManualEn);
  read(j, "path", v.Path);
  read(j, "location", v.Location);
  read(j, "evidence", v.Evidence);
  read(j, "since", v.Since);
  read(j, "sinceExact", v.SinceExact);
  read(j, "lastKnownOk", v.LastKnownOK);
  read(j, "applies", v.Applies);
  read(j, "confirmedLive", v.ConfirmedLive);
  read(j, "verifiedWith", v.VerifiedWith);
}

void to_json(Json& j, const Migration& v) {
  j = Json::object();
  j["tool"] = v.Tool;
  // The key is present even without a plan, as an explicit null, so a reader can tell "no plan" by
  // value.
  j["plan"] = v.Plan ? Json(*v.Plan) : Json(nullptr);
  j["fixed"] = v.Fixed;
  // Set up as an array first, so an empty list comes out as [] and not as null.
  j["manual"] = Json::array();
  for (const auto& f : v.Manual) j["manual"].push_back(f);
  j["changes"] = v.Changes;
  j["notes"] = v.Notes;
  putIf(j, "blocked", v.Blocked);
}

void to_json(Json& j, const BackupFile& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["path"] = v.Path;
  j["existed"] = v.Existed;
  putIf(j, "stored", v.Stored);
  putIf(j, "sha256", v.SHA256);
  // Written even when 0, so an empty or absent file still has a size; "existed" tells the two
  // apart.
  j["size"] = v.Size;
}

void from_json(const Json& j, BackupFile& v) {
  read(j, "name", v.Name);
  read(j, "path", v.Path);
  read(j, "existed", v.Existed);
  read(j, "stored", v.Stored);
  read(j, "sha256", v.SHA256);
  read(j, "size", v.Size);
}

void to_json(Json& j, const Backup& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["tool"] = v.Tool;
  j["label"] = v.Label;
  j["version"] = v.Version;
  j["createdAt"] = v.CreatedAt;
  j["files"] = Json::array();
  for (const auto& f : v.Files) j["files"].push_back(f);
}

void from_json(const Json& j, Backup& v) {
  // Without this check a manifest holding, say, a list or a number would load as a backup with
  // empty fields, because the reads below treat it as having no keys.
  if (!j.is_object()) throw std::runtime_error("manifest is not a JSON object");
  read(j, "id", v.ID);
  read(j, "tool", v.Tool);
  read(j, "label", v.Label);
  read(j, "version", v.Version);
  read(j, "createdAt", v.CreatedAt);
  // Converts the entries through the BackupFile reader above; one bad entry throws and fails the
  // whole manifest.
  read(j, "files", v.Files);
}

void to_json(Json& j, const ProbeResult& v) {
  j = Json::object();
  j["tool"] = v.Tool;
  putIf(j, "version", v.Version);
  j["ok"] = v.OK;
  j["loadOk"] = v.LoadOK;
  j["method"] = v.Method;
  putIf(j, "command", v.Command);
  // Written even when 0, so success is stated and not inferred from a missing key.
  j["exitCode"] = v.ExitCode;
  j["findings"] = Json::array();
  for (const auto& f : v.Findings) j["findings"].push_back(f);
  putIf(j, "rawOutput", v.RawOutput);
  putIf(j, "liveError", v.LiveError);
  j["durationMs"] = v.DurationMs;
  j["checkedAt"] = v.CheckedAt;
}

// There is no object check here: a stored report lacking some keys, or one that is no object,
// yields defaults, with OK and LoadOK false. Only a value of the wrong type throws.
void from_json(const Json& j, ProbeResult& v) {
  read(j, "tool", v.Tool);
  read(j, "version", v.Version);
  read(j, "ok", v.OK);
  read(j, "loadOk", v.LoadOK);
  read(j, "method", v.Method);
  read(j, "command", v.Command);
  read(j, "exitCode", v.ExitCode);
  read(j, "findings", v.Findings);
  read(j, "rawOutput", v.RawOutput);
  read(j, "liveError", v.LiveError);
  read(j, "durationMs", v.DurationMs);
  read(j, "checkedAt", v.CheckedAt);
}

}  // namespace deck::compat
