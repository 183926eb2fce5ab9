/*
 * Turns the upgrade state into JSON and back, keeps it in a folder or in memory, and classifies
 * version changes. Save writes what ToJSON builds and Load passes that text through StateFromJSON,
 * so a new field needs both sides to survive a restart. Reading is lenient: a missing field or one
 * of the wrong type becomes empty, zero or false, and StateFromJSON rejects only a root that is
 * not an object.
 */
#include "upgrade/state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "updater/version.h"

namespace deck::upgrade {

using Json = nlohmann::ordered_json;
using updater::NormalizeVersion;

namespace {

std::string Stamp(const Time& t) { return FormatRFC3339Nano(t); }

// find gives end() on a value that is not an object, so the readers here can take any JSON value
// and fall back to their defaults.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or unreadable time becomes a default Time instead of an error.
Time TimeOf(const Json& j, const char* key) {
  auto t = ParseRFC3339(Str(j, key));
  return t ? *t : Time();
}

bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

int IntOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  // A fraction is cut towards zero: 2.7 reads as 2.
  return it->is_number_float() ? int(it->get<double>()) : it->get<int>();
}

Json TransitionJSON(const Transition& t) { return Json{{"kind", t.kind}, {"from", t.from}, {"to", t.to}}; }
Transition TransitionFrom(const Json& j) { return {Str(j, "kind"), Str(j, "from"), Str(j, "to")}; }

StepReport StepFrom(const Json& j) {
  StepReport r;
  r.id = Str(j, "id");
  r.introducedIn = Str(j, "introducedIn");
  r.descZh = Str(j, "descZh");
  r.descEn = Str(j, "descEn");
  r.changed = Bool(j, "changed");
  r.error = Str(j, "error");
  r.backupDir = Str(j, "backupDir");
  return r;
}

Json Reports(const std::vector<StepReport>& list) {
  Json a = Json::array();
  for (const auto& r : list) a.push_back(ToJSON(r));
  return a;
}

std::vector<StepReport> ReportsFrom(const Json& j, const char* key) {
  std::vector<StepReport> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    // Elements that are not objects are skipped, and the rest of the list is kept.
    if (r.is_object()) out.push_back(StepFrom(r));
  }
  return out;
}

}  // namespace

Json ToJSON(const StepReport& r) {
  Json j{{"id", r.id}, {"introducedIn", r.introducedIn}, {"descZh", r.descZh}, {"descEn", r.descEn}, {"changed", r.changed}};
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.backupDir.empty()) j["backupDir"] = r.backupDir;
  return j;
}

Json ToJSON(const VersionEvent& e) {
  return Json{{"at", Stamp(e.at)}, {"kind", e.kind}, {"from", e.from}, {"to", e.to}};
}

Json ToJSON(const FailedUpdate& f) {
  return Json{{"from", f.from}, {"to", f.to}, {"reason", f.reason}, {"at", Stamp(f.at)}, {"kind", f.kind}};
}

Json ToJSON(const State& s) {
  // ordered_json keeps insertion order, so the order of these statements is the order of the keys
  // in the file.
  Json j;
  j["lastRunVersion"] = s.lastRunVersion;
  Json hist = Json::array();
  for (const auto& e : s.history) hist.push_back(ToJSON(e));
  j["history"] = hist;
  // Made an object up front; a default Json is null, and an empty map would be written as null
  // instead of {}.
  Json applied = Json::object();
  for (const auto& [id, a] : s.applied) {
    applied[id] = Json{{"at", Stamp(a.at)}, {"version", a.version}, {"changed", a.changed}};
  }
  j["applied"] = applied;
  Json failed = Json::object();
  for (const auto& [id, f] : s.failed) {
    failed[id] = Json{{"at", Stamp(f.at)}, {"version", f.version}, {"error", f.error}, {"attempts", f.attempts}};
  }
  j["failed"] = failed;
  // Optional fields are left out when empty, which StateFromJSON reads back as the same empty
  // value.
  if (!s.releaseNotes.empty()) {
    Json notes = Json::object();
    for (const auto& [v, n] : s.releaseNotes) notes[v] = n;
    j["releaseNotes"] = notes;
  }
  if (!s.previousVersion.empty()) j["previousVersion"] = s.previousVersion;
  if (s.lastReport) {
    j["lastReport"] = Json{{"at", Stamp(s.lastReport->at)},
                           {"transition", TransitionJSON(s.lastReport->transition)},
                           {"applied", Reports(s.lastReport->applied)},
                           {"failed", Reports(s.lastReport->failed)}};
  }
  j["dismissedAt"] = Stamp(s.dismissedAt);
  if (s.failedUpdate) j["failedUpdate"] = ToJSON(*s.failedUpdate);
  return j;
}

Result<State> StateFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("upgrade state is not a JSON object"));
  State s;
  s.lastRunVersion = Str(j, "lastRunVersion");
  if (auto it = j.find("history"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_object()) s.history.push_back({TimeOf(e, "at"), Str(e, "kind"), Str(e, "from"), Str(e, "to")});
    }
  }
  if (auto it = j.find("applied"); it != j.end() && it->is_object()) {
    for (auto a = it->begin(); a != it->end(); ++a) {
      // An entry that is not an object still keeps its key, with empty values, so RunSteps goes on
      // treating that step as done.
      s.applied[a.key()] = {TimeOf(*a, "at"), Str(*a, "version"), Bool(*a, "changed")};
    }
  }
  if (auto it = j.find("failed"); it != j.end() && it->is_object()) {
    for (auto f = it->begin(); f != it->end(); ++f) {
      s.failed[f.key()] = {TimeOf(*f, "at"), Str(*f, "version"), Str(*f, "error"), IntOf(*f, "attempts")};
    }
  }
  if (auto it = j.find("releaseNotes"); it != j.end() && it->is_object()) {
    for (auto n = it->begin(); n != it->end(); ++n) {
      if (n->is_string()) s.releaseNotes[n.key()] = n->get<std::string>();
    }
  }
  s.previousVersion = Str(j, "previousVersion");
  if (auto it = j.find("lastReport"); it != j.end() && it->is_object()) {
    Report r;
    r.at = TimeOf(*it, "at");
    if (auto t = it->find("transition"); t != it->end() && t->is_object()) r.transition = TransitionFrom(*t);
    r.applied = ReportsFrom(*it, "applied");
    r.failed = ReportsFrom(*it, "failed");
    s.lastReport = std::move(r);
  }
  s.dismissedAt = TimeOf(j, "dismissedAt");
  if (auto it = j.find("failedUpdate"); it != j.end() && it->is_object()) {
    s.failedUpdate = FailedUpdate{Str(*it, "from"), Str(*it, "to"), Str(*it, "reason"), TimeOf(*it, "at"), Str(*it, "kind")};
  }
  return s;
}

// Blank notes or an empty version are ignored, so they cannot replace notes already held.
void State::RememberNotes(std::string_view version, std::string_view notes) {
  std::string v = NormalizeVersion(version);
  if (v.empty() || TrimSpace(notes).empty()) return;
  releaseNotes[v] = std::string(notes);
  if (releaseNotes.size() <= kMaxNotes) return;
  std::vector<std::string> keys;
  for (const auto& [k, _] : releaseNotes) keys.push_back(k);
  // The map orders its keys as bytes, where "1.10" comes before "1.9", so they are sorted by
  // version before the lowest are dropped.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return updater::compareVersions(a, b) < 0;
  });
  // With six keys and a limit of five only index 0 goes. That can be the entry just added, if its
  // version is the lowest.
  for (size_t i = 0; i + kMaxNotes < keys.size(); ++i) releaseNotes.erase(keys[i]);
}

std::string Store::Path() const { return dir_.empty() ? std::string() : JoinPath(dir_, kStateFile); }

State Store::Load() {
  std::lock_guard lock(mu_);
  std::optional<std::string> data;
  if (!dir_.empty()) {
    // A file that cannot be read, or is not there yet, leaves data unset: the result is an empty
    // state and no ".corrupt" copy.
    auto read = ReadFile(Path());
    if (read) data = std::move(*read);
  } else {
    data = mem_;
  }
  State s;
  if (data) {
    auto parsed = json::Unmarshal(*data);
    // A parse error and a wrong root end up in the same Result, so both take the damaged-file path
    // below.
    auto state = parsed ? StateFromJSON(*parsed) : Result<State>(Fail(parsed.error()));
    if (state) {
      s = std::move(*state);
    } else if (!dir_.empty()) {
      // Kept for a look later; the program goes on with an empty state.
      (void)atomicfile::WriteFile(Path() + ".corrupt", *data, 0644);
    }
  }
  return s;
}

Result<void> Store::Save(const State& s) {
  std::lock_guard lock(mu_);
  std::string data = json::Marshal(ToJSON(s));
  if (dir_.empty()) {
    // Memory holds the same JSON text as the file would, so Load treats both alike.
    mem_ = std::move(data);
    return {};
  }
  if (auto r = MkdirAll(dir_, 0755); !r) return r;
  return atomicfile::WriteFile(Path(), data, 0644);
}

bool IsDevVersion(std::string_view v) {
  std::string n = NormalizeVersion(v);
  // tolower is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (n.empty() || n == "dev" || n == "0.0.0" || n == "devel" || n == "local" || n == "(devel)" || n == "unknown") {
    return true;
  }
  if (n.find("-dev") != std::string::npos || n.find("snapshot") != std::string::npos) return true;
  // The size test comes first because size() - 6 would wrap on a shorter text.
  if (n.size() >= 6 && n.compare(n.size() - 6, 6, "-dirty") == 0) return true;
  // n cannot be empty here, as the list above has caught that. Any text not starting with a digit
  // counts as dev, such as "abc123".
  return !(n[0] >= '0' && n[0] <= '9');
}

Transition Detect(std::string_view last, std::string_view current, bool had_prior_install) {
  Transition t{"", NormalizeVersion(last), NormalizeVersion(current)};
  // Checked first, so a dev build is "dev" whatever version ran before it.
  if (IsDevVersion(current)) {
    t.kind = "dev";
  } else if (!t.from.empty()) {
    int c = updater::compareVersions(t.to, t.from);
    // Versions that tie but are written differently, such as "1.0" and "1.0.0", count as an
    // upgrade; "same" needs equal normalised texts.
    t.kind = c > 0 ? "upgrade" : c < 0 ? "downgrade" : (t.to == t.from ? "same" : "upgrade");
  } else {
    // With no stored version, an existing install is taken as an upgrade whose from is empty.
    t.kind = had_prior_install ? "upgrade" : "fresh";
  }
  return t;
}

Result<void> Dismiss(Store& store, const Time& at) {
  State s = store.Load();
  // BuildSummary opens by itself only for a report later than this time. A failed update opens it
  // regardless, so that has to be cleared as well.
  s.dismissedAt = at;
  s.failedUpdate.reset();
  return store.Save(s);
}

}  // namespace deck::upgrade
