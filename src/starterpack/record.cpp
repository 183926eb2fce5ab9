#include "starterpack/record.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::starterpack {

namespace {

using Json = nlohmann::ordered_json;

std::string textAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* objectAt(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

std::vector<std::string> stringsAt(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

// A file entry decoded in full when it is well formed, else only its path.
configapply::RevertFile decodeFile(const Json& f) {
  try {
    return f.get<configapply::RevertFile>();
  } catch (const std::exception&) {
    configapply::RevertFile only;
    only.Path = textAt(f, "path");
    return only;
  }
}

}  // namespace

std::string RecordsDir(std::string_view data_dir) { return JoinPath(data_dir, "starterpack"); }

Result<Record> DecodeRecord(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("starterpack: record is not a JSON object"));
  Record r;
  r.ID = textAt(j, "id");
  r.PackID = textAt(j, "packId");
  r.Tool = textAt(j, "tool");
  r.AppliedAt = textAt(j, "appliedAt");
  r.Status = textAt(j, "status");
  r.RestoredAt = textAt(j, "restoredAt");
  r.KeptPath = textAt(j, "keptPath");
  if (const Json* title = objectAt(j, "packTitle")) {
    r.PackTitle.ZH = textAt(*title, "zh");
    r.PackTitle.EN = textAt(*title, "en");
  }
  if (const Json* spec = objectAt(j, "spec")) {
    auto files = spec->find("files");
    if (files != spec->end() && files->is_array()) {
      for (const Json& f : *files) {
        if (f.is_object()) r.Spec.Files.push_back(decodeFile(f));
      }
    }
    r.Spec.CreatedDirs = stringsAt(*spec, "createdDirs");
  }
  r.Skipped = stringsAt(j, "skipped");
  return r;
}

std::string EncodeRecord(const Record& r) {
  Json j{{"id", r.ID},
         {"packId", r.PackID},
         {"packTitle", Json{{"zh", r.PackTitle.ZH}, {"en", r.PackTitle.EN}}},
         {"tool", r.Tool},
         {"appliedAt", r.AppliedAt},
         {"status", r.Status}};
  if (!r.RestoredAt.empty()) j["restoredAt"] = r.RestoredAt;
  j["spec"] = r.Spec;
  if (!r.Skipped.empty()) j["skipped"] = r.Skipped;
  if (!r.KeptPath.empty()) j["keptPath"] = r.KeptPath;
  return j.dump(2);
}

bool validRecordID(std::string_view id) {
  return HasPrefix(id, "sp-") && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

std::string stampUTC(const Time& t) {
  const CivilTime c = t.UTC().Civil();
  return Sprintf("%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string newRecordID(const Time& t) { return "sp-" + stampUTC(t) + "-" + NewUUIDv4().substr(0, 8); }

std::string recordTime(const Time& t) {
  const CivilTime c = t.UTC().Civil();
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 c.nanosecond / 1000000);
}

}  // namespace deck::starterpack
