#include "bundle/provenance.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::bundle {

using OJ = nlohmann::ordered_json;

namespace {

std::string text(const OJ& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

void putIf(OJ& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(OJ& j, const ImportedRef& r) {
  j = OJ::object();
  j["type"] = r.Type;
  j["name"] = r.Name;
  putIf(j, "localId", r.LocalID);
  putIf(j, "tool", r.Tool);
}

void from_json(const OJ& j, ImportedRef& r) {
  r.Type = text(j, "type");
  r.Name = text(j, "name");
  r.LocalID = text(j, "localId");
  r.Tool = text(j, "tool");
}

void to_json(OJ& j, const ImportRecord& r) {
  j = OJ::object();
  j["id"] = r.ID;
  j["bundleName"] = r.BundleName;
  putIf(j, "author", r.Author);
  putIf(j, "ref", r.Ref);
  j["importedAt"] = r.ImportedAt;
  j["items"] = OJ::array();
  for (const auto& it : r.Items) j["items"].push_back(it);
}

void from_json(const OJ& j, ImportRecord& r) {
  r.ID = text(j, "id");
  r.BundleName = text(j, "bundleName");
  r.Author = text(j, "author");
  r.Ref = text(j, "ref");
  r.ImportedAt = text(j, "importedAt");
  r.Items.clear();
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) r.Items = it->get<std::vector<ImportedRef>>();
}

std::string SkillDirName(std::string_view name) {
  const std::string lower = ToLower(TrimSpace(name));
  std::string out;
  bool run = false;
  for (char c : lower) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (ok) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  std::string trimmed(Trim(out, "-."));
  return trimmed.empty() ? std::string("shared-skill") : trimmed;
}

namespace {

// The first n characters (runes), never cutting one in half.
std::string firstRunes(const std::string& s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < s.size() && count < n; ++count) {
    const auto r = DecodeRune(s, pos);
    pos += r.size ? r.size : 1;
  }
  return s.substr(0, pos);
}

}  // namespace

Result<std::vector<ImportRecord>> ProvenanceStore::load() const {
  auto raw = ReadFile(path_);
  if (!raw) {
    if (raw.error().Is(ErrNotExist())) return std::vector<ImportRecord>{};
    return Fail(raw.error());
  }
  if (TrimSpace(*raw).empty()) return std::vector<ImportRecord>{};
  try {
    return OJ::parse(*raw).get<std::vector<ImportRecord>>();
  } catch (const std::exception& e) {
    return Fail(Errorf("bundle: corrupt %s: %s", path_.substr(path_.find_last_of('/') + 1), e.what()));
  }
}

Result<void> ProvenanceStore::save(const std::vector<ImportRecord>& list) const {
  // The records say what the user took in: private to the user.
  if (auto r = MkdirAll(ParentDir(path_), 0700); !r) return r;
  OJ arr = OJ::array();
  for (const auto& rec : list) arr.push_back(rec);
  return atomicfile::WriteFile(path_, arr.dump(2) + "\n", 0600);
}

Result<ImportRecord> ProvenanceStore::Add(const Time& now, ImportRecord rec) {
  if (TrimSpace(rec.BundleName).empty()) return Fail("bundle: import record needs a bundle name");
  if (rec.Items.empty()) return Fail("bundle: import record has no items");
  if (rec.ID.empty()) rec.ID = "imp-" + std::to_string(now.UnixNano());
  if (rec.ImportedAt.empty()) rec.ImportedAt = FormatRFC3339(now);
  rec.BundleName = firstRunes(rec.BundleName, 80);
  rec.Author = firstRunes(rec.Author, 40);

  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return Fail(list.error());
  list->push_back(rec);
  if (list->size() > kMaxImportRecords) list->erase(list->begin(), list->end() - kMaxImportRecords);
  if (auto w = save(*list); !w) return Fail(w.error());
  return rec;
}

Result<std::vector<ImportRecord>> ProvenanceStore::List() {
  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return Fail(list.error());
  std::stable_sort(list->begin(), list->end(),
                   [](const ImportRecord& a, const ImportRecord& b) { return a.ImportedAt > b.ImportedAt; });
  return list;
}

Result<ImportRecord> ProvenanceStore::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return Fail(list.error());
  for (auto& rec : *list)
    if (rec.ID == id) return rec;
  return Fail(ErrNotExist());
}

Result<void> ProvenanceStore::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  auto list = load();
  if (!list) return Fail(list.error());
  std::erase_if(*list, [&](const ImportRecord& rec) { return rec.ID == id; });
  return save(*list);
}

}  // namespace deck::bundle
