/*
 * Keeps the user's own provider records in memory and mirrors them to one JSON file, where keys
 * and header values are sealed. NewCustomStore builds the store and runs Load, which reads the
 * file, turns to the backup copy when the records do not parse, and unseals what it can. Save and
 * Delete change records_ under the exclusive lock, then persist rewrites the whole file from it;
 * if that fails, the change in memory is undone. persist takes no lock and relies on its caller.
 * The free functions convert a record to and from the front-end's JSON and derive ids from names
 * or hosts.
 */
#include "provider/custom.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "provider/decode.h"
#include "provider/url.h"
#include "secretbox/secretbox.h"

namespace deck::provider {
namespace {

using Json = nlohmann::ordered_json;

// How many fresh ids are tried before a save gives up on a name.
constexpr int kIDAttempts = 16;

// Gives a parse failure the same typed form that atomicfile uses, so NewCustomStore can recognise
// it with As and start empty. Both ErrUnreadable and the reason are listed as causes. The causes
// are built first because rec is moved away in the return.
Error Unreadable(const std::string& path, const Error& reason) {
  atomicfile::UnreadableError rec{path, reason};
  Error causes(rec.Error(), std::vector<Error>{atomicfile::ErrUnreadable(), reason});
  return Error::Typed(std::move(rec), std::move(causes));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One record of the file. The key is sealed; apiKeyB64 is the older form.
struct DiskRecord {
  std::string id, name, base_url, sealed, b64;
  std::vector<std::string> models;
  std::map<std::string, std::string> headers;
  std::string docs, description;
  Time created;
};

// Turns the file's text into records, or fails as a whole: one bad field rejects the full list,
// which is what sends Load to the backup copy. Nothing is unsealed here.
Result<std::vector<DiskRecord>> ParseRecords(std::string_view data) {
  json::ParseOptions opts;
  opts.allow_bom = true;
  auto v = json::ParseValue(data, opts);
  if (!v) return Fail(v.error());
  std::vector<DiskRecord> out;
  decode::Ctx ctx{data, "diskRecord"};
  // The position in this list is the case number in the switch below, so a new field must be added
  // to both in the same place; createdAt is handled by the default case.
  static const std::vector<std::string_view> kFields = {"id",      "name",          "baseUrl", "apiKeySealed",
                                                        "apiKeyB64", "defaultModels", "headers", "docsUrl",
                                                        "description", "createdAt"};
  auto r = decode::Array(*v, decode::Ctx{data, "[]diskRecord"}, [&](const json::Value& item) -> Result<void> {
    DiskRecord rec;
    auto one = decode::Object(item, ctx, kFields, [&](size_t f, const json::Value& x) -> Result<void> {
      decode::Ctx c{data, "diskRecord." + std::string(kFields[f])};
      switch (f) {
        case 0: return decode::String(x, c, rec.id);
        case 1: return decode::String(x, c, rec.name);
        case 2: return decode::String(x, c, rec.base_url);
        case 3: return decode::String(x, c, rec.sealed);
        case 4: return decode::String(x, c, rec.b64);
        case 5: return decode::StringList(x, c, rec.models);
        case 6: return decode::StringMap(x, c, rec.headers);
        case 7: return decode::String(x, c, rec.docs);
        case 8: return decode::String(x, c, rec.description);
        default: {
          // A null time leaves rec.created at its default value, whereas a string that is not RFC
          // 3339 fails the whole parse.
          if (x.is_null()) return {};
          if (!x.is_string()) return Fail(decode::TypeError(x, c, "time.Time"));
          auto t = ParseRFC3339(x.text());
          if (!t) return Fail(Errorf("parsing time %q: %w", x.text(), t.error()));
          rec.created = *t;
          return {};
        }
      }
    });
    if (!one) return one;
    out.push_back(std::move(rec));
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

// Folds eight random bytes into one number, first byte highest. If the system gives no bytes, the
// clock's nanoseconds stand in, so an id can still be made; Save checks each drawn id against the
// stored ones anyway.
uint64_t SystemRandom() {
  auto bytes = RandomBytes(8);
  uint64_t v = 0;
  if (bytes) {
    for (unsigned char c : *bytes) v = (v << 8) | c;
  } else {
    v = static_cast<uint64_t>(Now().UnixNano());
  }
  return v;
}

// A key matched exactly, else ignoring case, as the front-end's records are read.
const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(std::string(key)); it != j.end()) return &it.value();
  // With no exact match, the first key in document order that matches apart from case wins, since
  // ordered_json keeps insertion order.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace

// Header values and the description are left out altogether, and the key is reduced to whether one
// is there. A key that is stored but could not be opened counts as "absent", because APIKey is
// then empty.
Json CustomProviderSummary(const CustomProvider& p) {
  Json models = Json::array();
  for (const auto& m : p.DefaultModels) models.push_back(m);
  return Json{{"id", p.ID},
              {"name", p.Name},
              {"baseUrl", p.BaseURL},
              {"apiKey", p.APIKey.empty() ? "absent" : "set"},
              {"defaultModels", std::move(models)},
              {"docsUrl", p.DocsURL}};
}

// The key and header values go out in clear, so this form is not for the disk or a log; persist
// writes its own. UnopenedKeySealed is not included, which is why Save takes it from the stored
// record. An empty model list is written as [] here, but as null in the file.
Json CustomProviderToJSON(const CustomProvider& p) {
  Json out = Json::object();
  out["id"] = p.ID;
  out["name"] = p.Name;
  out["baseUrl"] = p.BaseURL;
  out["apiKey"] = p.APIKey;
  out["defaultModels"] = p.DefaultModels;
  if (!p.Headers.empty()) out["headers"] = p.Headers;
  if (!p.DocsURL.empty()) out["docsUrl"] = p.DocsURL;
  if (!p.Description.empty()) out["description"] = p.Description;
  out["createdAt"] = FormatRFC3339Nano(p.CreatedAt);
  return out;
}

// Strict about types but not about presence: a missing or null field keeps its default, while a
// value of the wrong type fails the call. Whether the address makes sense is checked later, in
// Save.
Result<CustomProvider> CustomProviderFromJSON(const Json& j) {
  CustomProvider p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail("custom provider: want an object");
  auto str = [&](std::string_view key, std::string& out) -> Result<void> {
    const Json* v = Member(j, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Fail(Errorf("custom provider: %s: want a string", key));
    out = v->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"id", &p.ID}, {"name", &p.Name}, {"baseUrl", &p.BaseURL},
                          {"apiKey", &p.APIKey}, {"docsUrl", &p.DocsURL}, {"description", &p.Description}}) {
    if (auto r = str(key, *out); !r) return Fail(r.error());
  }
  if (const Json* v = Member(j, "defaultModels"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Fail("custom provider: defaultModels: want a list of strings");
    for (const auto& m : *v) {
      if (!m.is_string()) return Fail("custom provider: defaultModels: want a list of strings");
      p.DefaultModels.push_back(m.get<std::string>());
    }
  }
  if (const Json* v = Member(j, "headers"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Fail("custom provider: headers: want an object of strings");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_string()) return Fail("custom provider: headers: want an object of strings");
      p.Headers[it.key()] = it.value().get<std::string>();
    }
  }
  // The store sets the creation time itself; a readable one is kept for callers that copy records.
  if (const Json* v = Member(j, "createdAt"); v != nullptr && v->is_string()) {
    if (auto t = ParseRFC3339(v->get<std::string>())) p.CreatedAt = *t;
  }
  return p;
}

// Must be kept in step by hand with CustomProviderToJSON: the optional members here are the ones
// it leaves out when empty.
std::string CustomProviderTsDeclaration() {
  return "export interface CustomProvider {\n"
         "  id: string\n"
         "  name: string\n"
         "  baseUrl: string\n"
         "  apiKey: string\n"
         "  defaultModels: string[] | null\n"
         "  headers?: Record<string, string>\n"
         "  docsUrl?: string\n"
         "  description?: string\n"
         "  createdAt: string\n"
         "}\n";
}

std::string slugify(std::string_view s) {
  const std::string lower = ToLowerASCII(TrimSpace(s));
  std::string out;
  // A run of other characters is only remembered, and written as one hyphen once a letter or digit
  // follows. So leading and trailing runs vanish: "--a__b--" gives "a-b". Each byte of a non-ASCII
  // character counts as such a run, so a name without ASCII letters or digits gives an empty slug.
  bool pending_hyphen = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_hyphen && !out.empty()) out += '-';
      pending_hyphen = false;
      out += c;
    } else {
      pending_hyphen = true;
    }
  }
  return out;
}

std::string hostFromURL(std::string_view url) {
  std::string_view rest = url;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) rest = url.substr(scheme + 3);
  const size_t cut = rest.find_first_of("/:");
  return std::string(cut == std::string_view::npos ? rest : rest.substr(0, cut));
}

// Fills in whatever the caller left empty, so the other methods can call the clock and the
// functions without checking them.
CustomStore::CustomStore(std::string path, CustomStoreOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &SystemClock();
  if (!opts_.seal) opts_.seal = [](std::string_view s) { return secretbox::Seal(s); };
  if (!opts_.open) opts_.open = [](std::string_view s) { return secretbox::Open(s); };
  if (!opts_.random) opts_.random = SystemRandom;
}

Result<std::unique_ptr<CustomStore>> NewCustomStore(std::string_view app_data_dir, CustomStoreOptions opts) {
  if (app_data_dir.empty()) return Fail("appDataDir is required");
  // Plain new, because the constructor is private and std::make_unique is not a friend of the
  // class.
  std::unique_ptr<CustomStore> store(new CustomStore(JoinPath(app_data_dir, kCustomProvidersFile), std::move(opts)));
  if (auto r = store->Load(); !r) {
    const auto* bad = r.error().As<atomicfile::UnreadableError>();
    // Only damaged content leads to an empty start. Any other failure, such as a file that cannot
    // be read, is returned, so that a later save does not replace records that may still be
    // intact.
    if (bad == nullptr) return Fail(r.error());
    store->records_.clear();
    store->warnings_.push_back(Sprintf(
        "自定义渠道文件 %s 已损坏(%v),且没有可用的备份,已按「还没有自定义渠道」启动。原文件已保留,下次保存时会另存为同目录下的"
        " .bak 或 .bad-<时间> 文件;请重新添加渠道,或从该文件手工找回内容。",
        BaseName(store->path_), bad->Err));
  }
  return store;
}

// Runs once, before the store is handed out, so it touches records_ and warnings_ without the
// lock.
Result<void> CustomStore::Load() {
  auto data = atomicfile::ReadLastGood(path_, atomicfile::JSONValid);
  if (!data) {
    // No file yet is the normal first start and leaves the store empty, without a warning.
    if (data.error().Is(ErrNotExist())) return {};
    if (data.error().As<atomicfile::UnreadableError>() != nullptr) return Fail(data.error());
    return Fail(Errorf("read custom providers: %w", data.error()));
  }
  auto records = ParseRecords(*data);
  if (!records) {
    const Error parse_err = records.error();
    // The first read only asked for valid JSON, so a text such as "{}" gets this far and then
    // fails as records. The backup must therefore pass the stricter test of parsing as records
    // too.
    auto bak = atomicfile::FallbackLastGood(path_, *data, [](std::string_view b) {
      return atomicfile::JSONValid(b) && ParseRecords(b).has_value();
    });
    if (!bak) {
      // The main file's own parse error is reported, not the backup's, since that is the file the
      // warning names.
      if (bak.error().As<atomicfile::UnreadableError>() != nullptr) return Fail(Unreadable(path_, parse_err));
      return Fail(Errorf("parse custom providers: %w", bak.error()));
    }
    records = ParseRecords(*bak);
    if (!records) return Fail(Errorf("parse custom providers: %w", records.error()));
  }
  bool plain = false;  // secrets an older version kept in clear
  for (auto& rec : *records) {
    CustomProvider p;
    p.ID = rec.id;
    p.Name = rec.name;
    p.BaseURL = rec.base_url;
    // A sealed key takes precedence over the older form. If it does not open, the record is still
    // loaded, with an empty key and the sealed text set aside for persist to write back.
    if (!rec.sealed.empty()) {
      if (auto key = opts_.open(rec.sealed)) {
        p.APIKey = std::move(*key);
      } else {
        p.UnopenedKeySealed = rec.sealed;
      }
    } else if (!rec.b64.empty()) {
      if (auto key = StdEncoding.Decode(rec.b64)) p.APIKey = std::move(*key);
      plain = true;
    }
    p.DefaultModels = std::move(rec.models);
    // Header values carry credentials too; one that cannot be opened stays
    // sealed as it is (it is never sealed twice).
    for (auto& [name, value] : rec.headers) {
      if (!secretbox::IsSealed(value)) {
        // An empty value has nothing to seal and persist writes it unchanged; counting it would
        // make every start rewrite the file.
        plain = plain || !value.empty();
        continue;
      }
      if (auto clear = opts_.open(value)) value = std::move(*clear);
    }
    p.Headers = std::move(rec.headers);
    p.DocsURL = std::move(rec.docs);
    p.Description = std::move(rec.description);
    p.CreatedAt = rec.created;
    // Records that share an id collapse into one, and the last in the file wins.
    records_[p.ID] = std::move(p);
  }
  // Rewrites the file at once so clear secrets do not wait there for the next save. A failure
  // becomes a warning, because the records in memory are usable all the same.
  if (plain) {
    if (auto r = persist(); !r) warnings_.push_back(Sprintf("seal custom provider secrets: %v", r.error()));
  }
  return {};
}

std::vector<std::string> CustomStore::LoadWarnings() const {
  std::shared_lock lock(mu_);
  return warnings_;
}

std::vector<CustomProvider> CustomStore::List() const {
  std::shared_lock lock(mu_);
  std::vector<CustomProvider> out;
  out.reserve(records_.size());
  // The map is walked in id order and the sort is stable, so records created at the same instant
  // are listed by id.
  for (const auto& [id, p] : records_) out.push_back(p);
  std::stable_sort(out.begin(), out.end(),
                   [](const CustomProvider& a, const CustomProvider& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

std::optional<CustomProvider> CustomStore::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  if (auto it = records_.find(id); it != records_.end()) return it->second;
  return std::nullopt;
}

std::string CustomStore::newCustomID(std::string_view name, std::string_view base_url) const {
  std::string slug = slugify(name.empty() ? hostFromURL(base_url) : name);
  // "我的中转" has no ASCII letters or digits, so its id begins "custom-provider-"; the host is used
  // only when the name itself is empty.
  if (slug.empty()) slug = "provider";
  // A random number rather than the clock: ids made in one batch never meet.
  return Sprintf("custom-%s-%d", slug, opts_.random() % 1000000);
}

// Adds a record, or replaces the one with the same ID, and returns it as stored, with trimmed
// texts and the final id, name and creation time. All address checks come before the lock, so a
// refused record changes nothing.
Result<CustomProvider> CustomStore::Save(CustomProvider p) {
  p.Name = std::string(TrimSpace(p.Name));
  p.BaseURL = std::string(TrimSpace(p.BaseURL));
  if (p.BaseURL.empty()) return Fail("base URL is required");
  if (auto r = ValidateEndpointURL(p.BaseURL); !r) return Fail(r.error());
  p.DocsURL = std::string(TrimSpace(p.DocsURL));
  if (auto r = ValidateDocsURL(p.DocsURL); !r) return Fail(r.error());
  // The caller's copy of this field is dropped; the only source for it is the stored record,
  // further down.
  p.UnopenedKeySealed.clear();

  std::unique_lock lock(mu_);
  std::optional<CustomProvider> previous;
  if (!p.ID.empty()) {
    if (auto it = records_.find(p.ID); it != records_.end()) {
      previous = it->second;
      p.CreatedAt = it->second.CreatedAt;
      // A key this user cannot open stays as it was unless a new key is given.
      if (p.APIKey.empty()) p.UnopenedKeySealed = it->second.UnopenedKeySealed;
    } else {
      // An id the store does not know is accepted as given and treated as a new record.
      p.CreatedAt = opts_.clock->Now();
    }
  } else {
    // The empty id makes the first draw happen; further draws follow while the id is taken, up to
    // kIDAttempts in all.
    for (int i = 0; i < kIDAttempts && (p.ID.empty() || records_.contains(p.ID)); ++i) {
      p.ID = newCustomID(p.Name, p.BaseURL);
    }
    if (records_.contains(p.ID)) return Fail(Errorf("a custom provider with id %q already exists", p.ID));
    p.CreatedAt = opts_.clock->Now();
  }
  if (p.Name.empty()) p.Name = hostFromURL(p.BaseURL);

  // The record goes in first because persist writes what records_ holds. On failure the earlier
  // record is put back, or the new one removed.
  records_[p.ID] = p;
  if (auto r = persist(); !r) {
    if (previous) {
      records_[p.ID] = *previous;
    } else {
      records_.erase(p.ID);
    }
    return Fail(r.error());
  }
  return p;
}

Result<void> CustomStore::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = records_.find(id);
  // Deleting an unknown id succeeds and writes nothing.
  if (it == records_.end()) return {};
  CustomProvider removed = std::move(it->second);
  records_.erase(it);
  if (auto r = persist(); !r) {
    records_[removed.ID] = std::move(removed);
    return r;
  }
  return {};
}

// The caller must hold mu_ exclusively, or be Load before the store is shared. Locking here would
// deadlock, as shared_mutex is not recursive. The whole array is built before the disk is touched,
// so a failed seal leaves the file unchanged.
Result<void> CustomStore::persist() {
  std::vector<const CustomProvider*> order;
  for (const auto& [id, p] : records_) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const CustomProvider* a, const CustomProvider* b) { return a->CreatedAt < b->CreatedAt; });
  Json arr = Json::array();
  for (const CustomProvider* p : order) {
    Json rec = Json::object();
    rec["id"] = p->ID;
    rec["name"] = p->Name;
    rec["baseUrl"] = p->BaseURL;
    if (!p->APIKey.empty()) {
      auto sealed = opts_.seal(p->APIKey);
      if (!sealed) return Fail(Errorf("seal api key for provider %q: %w", p->ID, sealed.error()));
      rec["apiKeySealed"] = *sealed;
    } else if (!p->UnopenedKeySealed.empty()) {
      rec["apiKeySealed"] = p->UnopenedKeySealed;
    }
    rec["defaultModels"] = p->DefaultModels.empty() ? Json(nullptr) : Json(p->DefaultModels);
    if (!p->Headers.empty()) {
      Json headers = Json::object();
      for (const auto& [name, value] : p->Headers) {
        // A value still sealed in memory is one that Load could not open. Sealing it again would
        // leave its owner with sealed text instead of the value.
        if (value.empty() || secretbox::IsSealed(value)) {
          headers[name] = value;
          continue;
        }
        auto sealed = opts_.seal(value);
        if (!sealed) return Fail(Errorf("seal header %q for provider %q: %w", name, p->ID, sealed.error()));
        headers[name] = *sealed;
      }
      rec["headers"] = std::move(headers);
    }
    if (!p->DocsURL.empty()) rec["docsUrl"] = p->DocsURL;
    if (!p->Description.empty()) rec["description"] = p->Description;
    rec["createdAt"] = FormatRFC3339Nano(p->CreatedAt);
    arr.push_back(std::move(rec));
  }
  const std::string data = json::Marshal(arr);
  // The folder and the file are both limited to their owner.
  if (auto r = MkdirAll(ParentDir(path_), 0700); !r) return Fail(Errorf("create app data dir: %w", r.error()));
  if (auto r = atomicfile::WriteWithBak(path_, data, 0600, atomicfile::JSONValid); !r) {
    return Fail(Errorf("write custom providers: %w", r.error()));
  }
  return {};
}

}  // namespace deck::provider
