// The records' JSON forms for the front-end and their TypeScript twins.
#include <nlohmann/json.hpp>

#include "provimport/provimport.h"

namespace deck::provimport {

using Json = nlohmann::ordered_json;

Json ToJSON(const Skipped& s) { return Json{{"name", s.Name}, {"from", s.From}, {"reason", s.Reason}}; }

Json ToJSON(const SourceResult& s) {
  Json j{{"id", s.ID}, {"name", s.Name}, {"path", s.Path}, {"found", s.Found}};
  if (!s.Error.empty()) j["error"] = s.Error;
  j["skipped"] = Json::array();
  for (const auto& k : s.SkippedList) j["skipped"].push_back(ToJSON(k));
  j["entries"] = s.Entries;
  return j;
}

Json ToJSON(const Candidate& c) {
  Json keys = Json::array();
  for (const auto& k : c.Keys) keys.push_back(Json{{"masked", k.Masked}, {"from", k.From}});
  Json j{{"id", c.ID},     {"name", c.Name},   {"protocol", c.ProtocolName},
         {"host", c.Host}, {"keys", keys},     {"from", c.From.empty() ? Json::array() : Json(c.From)},
         {"models", c.Models.empty() ? Json::array() : Json(c.Models)}, {"status", c.Status}};
  if (!c.Existing.empty()) j["existing"] = c.Existing;
  j["newKeys"] = c.NewKeys;
  if (!c.Warning.empty()) j["warning"] = c.Warning;
  return j;
}

Json ToJSON(const Preview& p) {
  Json j{{"sources", Json::array()}, {"candidates", Json::array()}};
  for (const auto& s : p.Sources) j["sources"].push_back(ToJSON(s));
  for (const auto& c : p.Candidates) j["candidates"].push_back(ToJSON(c));
  return j;
}

Json ToJSON(const ItemResult& r) {
  Json j{{"id", r.ID}, {"name", r.Name}, {"action", r.Action}};
  if (!r.TargetID.empty()) j["targetId"] = r.TargetID;
  j["addedKeys"] = r.AddedKeys;
  j["message"] = r.Message;
  return j;
}

Json ToJSON(const Result& r) {
  Json items = Json::array();
  for (const auto& i : r.Items) items.push_back(ToJSON(i));
  return Json{{"items", items}, {"added", r.Added}, {"merged", r.Merged}, {"failed", r.Failed}};
}

deck::Result<Pick> PickFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("pick: expected an object");
  Pick p;
  auto text = [&](const char* key, std::string* out) -> deck::Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(std::string("pick: ") + key + " must be a string");
    *out = it->get<std::string>();
    return {};
  };
  if (auto r = text("id", &p.ID); !r) return Fail(r.error());
  if (auto r = text("target", &p.Target); !r) return Fail(r.error());
  if (auto r = text("name", &p.Name); !r) return Fail(r.error());
  return p;
}

std::string PreviewTsDeclaration() {
  return "export interface ProviderImportSkipped {\n"
         "  name: string\n"
         "  from: string\n"
         "  reason: string\n"
         "}\n"
         "export interface ProviderImportSource {\n"
         "  id: string\n"
         "  name: string\n"
         "  path: string\n"
         "  found: boolean\n"
         "  error?: string\n"
         "  skipped: ProviderImportSkipped[]\n"
         "  entries: number\n"
         "}\n"
         "export interface ProviderImportKey {\n"
         "  masked: string\n"
         "  from: string\n"
         "}\n"
         "export interface ProviderImportCandidate {\n"
         "  id: string\n"
         "  name: string\n"
         "  protocol: 'chat' | 'responses' | 'messages'\n"
         "  host: string\n"
         "  keys: ProviderImportKey[]\n"
         "  from: string[]\n"
         "  models: string[]\n"
         "  status: 'new' | 'merge' | 'same'\n"
         "  existing?: string\n"
         "  newKeys: number\n"
         "  warning?: string\n"
         "}\n"
         "export interface ProviderImportPreview {\n"
         "  sources: ProviderImportSource[]\n"
         "  candidates: ProviderImportCandidate[]\n"
         "}\n";
}

std::string ResultTsDeclaration() {
  return "export interface ProviderImportItem {\n"
         "  id: string\n"
         "  name: string\n"
         "  action: 'added' | 'merged' | 'skipped' | 'failed'\n"
         "  targetId?: string\n"
         "  addedKeys: number\n"
         "  message: string\n"
         "}\n"
         "export interface ProviderImportResult {\n"
         "  items: ProviderImportItem[]\n"
         "  added: number\n"
         "  merged: number\n"
         "  failed: number\n"
         "}\n";
}

std::string PickTsDeclaration() {
  return "export interface ProviderImportPick {\n"
         "  id: string\n"
         "  target?: 'relay' | 'custom' | string\n"
         "  name?: string\n"
         "}\n";
}

}  // namespace deck::provimport
