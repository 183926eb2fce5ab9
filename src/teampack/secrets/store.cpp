// The vault file: read afresh and written whole under the store's lock.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "secretbox/secretbox.h"
#include "teampack/secrets/secrets.h"

namespace deck::teampack::secrets {

using nlohmann::ordered_json;

const Error& ErrUndecryptable() {
  static const Error& e = *new Error("teampack/secrets: 密钥无法解密(可能来自另一台机器或账户),请删除后重新填写");
  return e;
}

void to_json(ordered_json& j, const Entry& e) {
  j = ordered_json{{"scope", e.Scope}, {"key", e.Key}, {"state", e.State}};
  if (!e.UpdatedAt.empty()) j["updatedAt"] = e.UpdatedAt;
}

void to_json(ordered_json& j, const Status& s) {
  j = ordered_json{{"key", s.Key}};
  if (!s.Description.empty()) j["description"] = s.Description;
  if (!s.URL.empty()) j["url"] = s.URL;
  j["state"] = s.State;
  if (!s.Scope.empty()) j["scope"] = s.Scope;
}

namespace {

struct record {
  std::string scope, key, sealed, updatedAt;
};

struct fileDoc {
  std::vector<record> entries;
  bool damaged = false;
};

const Error& errDamaged() {
  static const Error& e = *new Error("teampack/secrets: 密钥库文件已损坏");
  return e;
}

// A text field as a record decoder takes it: absent or null is empty.
bool textField(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool decode(const ordered_json& doc, std::vector<record>& out) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  if (auto v = doc.find("version"); v != doc.end() && !v->is_null() && !v->is_number_integer()) return false;
  auto list = doc.find("entries");
  if (list == doc.end() || list->is_null()) return true;
  if (!list->is_array()) return false;
  for (const auto& item : *list) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return false;
    record r;
    if (!textField(item, "scope", r.scope) || !textField(item, "key", r.key) || !textField(item, "sealed", r.sealed) ||
        !textField(item, "updatedAt", r.updatedAt)) {
      return false;
    }
    out.push_back(std::move(r));
  }
  return true;
}

// A missing or empty file is an empty vault; a damaged one is reported with
// the flag set so that Set can put it aside.
Result<fileDoc> load(const std::string& path) {
  fileDoc doc;
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return doc;
    return Fail(Errorf("teampack/secrets: 读取密钥库失败: %w", data.error()));
  }
  if (data->empty()) return doc;
  auto parsed = json::Unmarshal(*data);
  if (!parsed || !decode(*parsed, doc.entries)) {
    doc.entries.clear();
    doc.damaged = true;
  }
  return doc;
}

Result<void> save(const std::string& path, std::vector<record> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const record& a, const record& b) {
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.key < b.key;
  });
  ordered_json list = ordered_json::array();
  for (const auto& r : entries) {
    list.push_back(ordered_json{{"scope", r.scope}, {"key", r.key}, {"sealed", r.sealed}, {"updatedAt", r.updatedAt}});
  }
  const ordered_json doc{{"version", 1}, {"entries", std::move(list)}};
  return atomicfile::WriteFile(path, json::Marshal(doc), 0600);
}

std::optional<Error> checkID(std::string_view scope, std::string_view key) {
  if (scope.empty()) return Error("teampack/secrets: scope 不能为空(通用请用 \"*\")");
  if (!ValidEnvKey(key)) return Error("teampack/secrets: 密钥名不合法(需匹配 [A-Za-z_][A-Za-z0-9_]*)");
  return std::nullopt;
}

Result<std::string> open(std::string_view sealed) {
  auto plain = secretbox::Open(sealed);
  if (!plain) return Fail(ErrUndecryptable());
  return plain;
}

}  // namespace

Store::Store(std::string path, std::function<Time()> now) : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Now(); };
}

std::shared_ptr<Store> NewStore(std::string path) { return std::make_shared<Store>(std::move(path), nullptr); }

Result<void> Store::Set(std::string_view scope, std::string_view key, std::string_view value) {
  if (auto e = checkID(scope, key)) return Fail(*e);
  if (value.empty()) return Fail("teampack/secrets: 值不能为空(要清除请删除该条目)");
  // Sealed before anything else happens, so a failure leaves nothing in clear.
  auto sealed = secretbox::Seal(value);
  if (!sealed) return Fail(Errorf("teampack/secrets: 密钥无法加密保存(未写入任何明文): %w", sealed.error()));
  std::lock_guard lock(mu_);
  auto doc = load(path_);
  if (!doc) return Fail(doc.error());
  if (doc->damaged) {
    if (auto kept = atomicfile::BackupCorrupt(path_, now_()); !kept) {
      return Fail(Errorf("teampack/secrets: 密钥库已损坏且备份失败: %w", kept.error()));
    }
  }
  record r{std::string(scope), std::string(key), std::move(*sealed), FormatRFC3339(now_().UTC())};
  auto same = std::find_if(doc->entries.begin(), doc->entries.end(),
                           [&](const record& e) { return e.scope == scope && e.key == key; });
  if (same != doc->entries.end()) {
    *same = std::move(r);
  } else {
    doc->entries.push_back(std::move(r));
  }
  return save(path_, std::move(doc->entries));
}

Result<std::optional<std::string>> Store::Get(std::string_view scope, std::string_view key) {
  std::lock_guard lock(mu_);
  auto doc = load(path_);
  if (!doc) return Fail(doc.error());
  if (doc->damaged) return Fail(errDamaged());
  for (const auto& r : doc->entries) {
    if (r.scope != scope || r.key != key) continue;
    auto plain = open(r.sealed);
    if (!plain) return Fail(plain.error());
    return std::optional<std::string>(std::move(*plain));
  }
  return std::optional<std::string>();
}

Result<void> Store::Delete(std::string_view scope, std::string_view key) {
  std::lock_guard lock(mu_);
  auto doc = load(path_);
  if (!doc) return Fail(doc.error());
  if (doc->damaged) return Fail(errDamaged());
  const size_t before = doc->entries.size();
  std::erase_if(doc->entries, [&](const record& r) { return r.scope == scope && r.key == key; });
  if (doc->entries.size() == before) return {};
  return save(path_, std::move(doc->entries));
}

Result<std::vector<Entry>> Store::List(std::string_view scope) {
  std::lock_guard lock(mu_);
  auto doc = load(path_);
  if (!doc) return Fail(doc.error());
  if (doc->damaged) return Fail(errDamaged());
  std::vector<Entry> out;
  for (const auto& r : doc->entries) {
    if (!scope.empty() && r.scope != scope) continue;
    const bool opens = open(r.sealed).has_value();
    out.push_back(Entry{r.scope, r.key, std::string(opens ? kStateSet : kStateUndecryptable), r.updatedAt});
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.Scope != b.Scope) return a.Scope < b.Scope;
    return a.Key < b.Key;
  });
  return out;
}

}  // namespace deck::teampack::secrets
