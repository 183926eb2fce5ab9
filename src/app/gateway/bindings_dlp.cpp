// Front-end methods of the DLP administration page: test texts against the
// rules, list and edit the rules, look at recent hits and their counts. They
// work on the container's one scanner, the same one the gateway applies to
// every request body, so an edit takes effect on the next request.
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gateway/register.h"
#include "app/services.h"
#include "capability/capability.h"
#include "dlp/scanner.h"

namespace deck::dlp {

// These overloads sit in the types' own namespace so that the JSON library finds them by
// argument-dependent lookup, also for the elements of the vectors the list methods return.
void to_json(nlohmann::ordered_json& j, const Pattern& p) { j = ToJSON(p); }
void to_json(nlohmann::ordered_json& j, const Result& r) { j = ToJSON(r); }
void to_json(nlohmann::ordered_json& j, const HitRecord& r) { j = ToJSON(r); }

// The page's rule form: null and absent members stay empty.
void from_json(const nlohmann::ordered_json& j, Pattern& p) {
  // Errors are thrown because the library's from_json hook has no return value to carry them.
  if (!j.is_object()) throw std::invalid_argument("a DLP pattern must be an object");
  // Copies one member if it is a string. Absent or null leaves the target untouched, and any other
  // type throws with the key in front: a severity of 3 gives "severity: want string".
  auto text = [&j](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + ": want string");
    out = it->get<std::string>();
  };
  text("name", p.Name);
  text("description", p.Description);
  text("regex", p.Regex);
  text("severity", p.severity);
  text("policy", p.policy);
  if (auto it = j.find("tags"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("tags: want array");
    for (const auto& t : *it) {
      if (!t.is_string()) throw std::invalid_argument("tags: want string");
      // Tags are appended, so the function expects a fresh Pattern; filling a used one would keep
      // its old tags. One element that is not a string rejects the whole form.
      p.Tags.push_back(t.get<std::string>());
    }
  }
}

}  // namespace deck::dlp

namespace deck::bind {

// The declaration is plain text that the compiler cannot check against the C++ type, so a change
// to the pattern's JSON members has to be repeated here by hand.
template <>
struct TsRecord<dlp::Pattern> {
  static constexpr std::string_view kName = "DLPPattern";
  static std::string Declaration() {
    return "export interface DLPPattern {\n"
           "  name: string\n"
           "  description: string\n"
           "  regex: string\n"
           "  severity: string\n"
           "  policy: string\n"
           "  tags?: string[]\n"
           "}\n";
  }
};

// The hit record rides along with the scan result, which every page that
// shows hits also uses.
template <>
struct TsRecord<dlp::Result> {
  // DLPHit is declared in this text, and DLPHitRecord below refers to it, so the generated types
  // need this record whenever that one is used.
  static constexpr std::string_view kName = "DLPScanResult";
  static std::string Declaration() {
    return "export interface DLPHit {\n"
           "  patternName: string\n"
           "  severity: string\n"
           "  policy: string\n"
           "  start: number\n"
           "  end: number\n"
           "  snippet: string\n"
           "}\n"
           "export interface DLPScanResult {\n"
           "  hits: DLPHit[]\n"
           "  highestPolicy: string\n"
           "  blocked: boolean\n"
           "  redacted: string\n"
           "}\n";
  }
};

template <>
struct TsRecord<dlp::HitRecord> {
  static constexpr std::string_view kName = "DLPHitRecord";
  static std::string Declaration() {
    return "export interface DLPHitRecord {\n"
           "  timestamp: string\n"
           "  source: string\n"
           "  path: string\n"
           "  hit: DLPHit\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

// The counts as the page reads them; without a scanner there are no counts
// at all (null maps), not empty ones.
struct DLPStats {
  dlp::HitStats stats;
  // Tells "no scanner" from "a scanner without hits"; the numbers in stats alone could not.
  bool present = false;
};

void to_json(nlohmann::ordered_json& j, const DLPStats& s) {
  if (s.present) {
    j = dlp::ToJSON(s.stats);
    return;
  }
  // Keeps the same five keys as the page's DLPHitStats type, so the page can test a map for null
  // without first checking that the key exists.
  j = nlohmann::ordered_json{{"total", 0},
                             {"bySeverity", nullptr},
                             {"byPolicy", nullptr},
                             {"byPattern", nullptr},
                             {"bySource", nullptr}};
}

}  // namespace deck::app

namespace deck::bind {

// The maps are typed as possibly null to match what to_json writes when present is false.
template <>
struct TsRecord<app::DLPStats> {
  static constexpr std::string_view kName = "DLPHitStats";
  static std::string Declaration() {
    return "export interface DLPHitStats {\n"
           "  total: number\n"
           "  bySeverity: Record<string, number> | null\n"
           "  byPolicy: Record<string, number> | null\n"
           "  byPattern: Record<string, number> | null\n"
           "  bySource: Record<string, number> | null\n"
           "}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

// Test scans are recorded like gateway hits, so they show in the list and counts.
constexpr std::string_view kTestSource = "test";

// A borrowed pointer that the container owns; it is null when there is no scanner, and the methods
// below test for that after fetching it afresh on each call.
dlp::Scanner* Scanner() { return Core().dlpScanner.get(); }

// The editing methods call this before they look for the scanner, so a caller without the
// capability gets an error even when there is none, not a plain false.
Result<void> RequireWrite() { return capability::RequireCurrent(capability::kOptionWrite); }

}  // namespace

// Registers in sequence and returns the first error, so methods after a failed one are not
// registered.
Result<void> RegisterDLPBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "ScanText",
          [](std::string text) -> dlp::Result {
            dlp::Scanner* s = Scanner();
            // Without a scanner the page gets a default result with no hits, not an error.
            if (s == nullptr) return dlp::Result{};
            dlp::Result res = s->Scan(text);
            // The path is empty because a typed text belongs to no request; the source label is
            // what sets these records apart from gateway traffic.
            s->RecordHits(kTestSource, "", res.Hits);
            return res;
          },
          {"text"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ListDLPPatterns",
                              []() -> std::vector<dlp::Pattern> {
                                dlp::Scanner* s = Scanner();
                                return s ? s->Patterns() : std::vector<dlp::Pattern>{};
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ListDLPHits",
          [](int limit) -> std::vector<dlp::HitRecord> {
            dlp::Scanner* s = Scanner();
            return s ? s->RecentHits(limit) : std::vector<dlp::HitRecord>{};
          },
          {"limit"});
      !r) {
    return r;
  }
  if (auto r = table.Register("GetDLPStats",
                              []() -> DLPStats {
                                dlp::Scanner* s = Scanner();
                                // A default DLPStats has present false, which to_json turns into
                                // null maps. The line below must pass true, or real counts would
                                // be hidden the same way.
                                if (s == nullptr) return DLPStats{};
                                return DLPStats{s->Stats(), true};
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "SetDLPPolicy",
          [](std::string name, std::string policy) -> Result<bool> {
            // The error is repacked because the check returns Result<void> while this method
            // returns Result<bool>; AddDLPPattern has the same type as the check and returns it
            // directly.
            if (auto p = RequireWrite(); !p) return Fail(p.error());
            dlp::Scanner* s = Scanner();
            // False without an error means that no scanner was there to change; a refused
            // permission comes back as an error instead.
            if (s == nullptr) return false;
            return s->SetPolicy(name, policy);
          },
          {"name", "policy"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "AddDLPPattern",
          [](dlp::Pattern p) -> Result<void> {
            if (auto ok = RequireWrite(); !ok) return ok;
            dlp::Scanner* s = Scanner();
            if (s == nullptr) return {};
            // The lambda owns its copy of the pattern, so it can be moved into the scanner; the
            // scanner's own verdict goes back to the page.
            return s->Add(std::move(p));
          },
          {"pattern"});
      !r) {
    return r;
  }
  return table.Register(
      "RemoveDLPPattern",
      [](std::string name) -> Result<bool> {
        if (auto p = RequireWrite(); !p) return Fail(p.error());
        dlp::Scanner* s = Scanner();
        // As in SetDLPPolicy, a missing scanner answers false, since there was nothing to remove.
        if (s == nullptr) return false;
        return s->Remove(name);
      },
      {"name"});
}

}  // namespace deck::app
