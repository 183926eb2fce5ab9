/*
 * Decodes, validates and serves the provider preset table. ParsePresetDoc reads the first JSON
 * value, fills the records and runs validatePresetDoc; the built-in document takes that path when
 * the shared Table is first used. SetPresetOverlay merges a further document over the built-in
 * presets by ID, and ClearPresetOverlay undoes that. Readers copy from the merged result under a
 * shared lock while changes rebuild it under the exclusive one, so a single read sees either the
 * old table or the new one.
 */
#include "provider/preset.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "provider/decode.h"
#include "provider/url.h"

namespace deck::provider {
namespace {

using Json = nlohmann::ordered_json;

// Accepts 1 to 48 bytes of lower-case letters, digits and hyphens, with no hyphen in front: "a-1"
// passes, "-a" and "A1" do not. Presets, groups and model families share this form.
bool IsIDForm(std::string_view s) {
  if (s.empty() || s.size() > 48) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(i > 0 && c == '-')) return false;
  }
  return true;
}

bool IsHexColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool IsCategory(std::string_view c) {
  return c == "official" || c == "china" || c == "proxy" || c == "cloud" || c == "self-hosted";
}

bool IsProtocol(std::string_view p) { return p == "openai" || p == "anthropic" || p == "gemini"; }

// "{resource}" and the like become "x" so that an address with placeholders parses.
std::string FillPlaceholders(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      size_t j = i + 1;
      while (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z') ||
                              (s[j] >= '0' && s[j] <= '9') || s[j] == '_')) {
        ++j;
      }
      // A name and a closing brace are both required: "a{id}b" becomes "axb", while "{}" and
      // "{a-b}" are copied unchanged and left for ParseURL to judge.
      if (j > i + 1 && j < s.size() && s[j] == '}') {
        out += 'x';
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Result<void> DecodeEndpoint(const json::Value& v, const decode::Ctx& ctx, Endpoint& e) {
  static const std::vector<std::string_view> kFields = {"protocol", "baseUrl"};
  return decode::Object(v, ctx, kFields, [&](size_t f, const json::Value& x) -> Result<void> {
    decode::Ctx c{ctx.src, ctx.path + "." + std::string(kFields[f])};
    return decode::String(x, c, f == 0 ? e.Protocol : e.BaseURL);
  });
}

Result<void> DecodeFamily(const json::Value& v, const decode::Ctx& ctx, ModelFamily& fam) {
  static const std::vector<std::string_view> kFields = {"id", "prefixes"};
  return decode::Object(v, ctx, kFields, [&](size_t f, const json::Value& x) -> Result<void> {
    decode::Ctx c{ctx.src, ctx.path + "." + std::string(kFields[f])};
    if (f == 0) return decode::String(x, c, fam.ID);
    return decode::StringList(x, c, fam.Prefixes);
  });
}

// The order of kFields carries the mapping: positions 0 to 9 index strings, and 10 upward pick a
// case below. A name inserted in the middle shifts the later positions, so the array and the case
// numbers have to move with it.
Result<void> DecodePreset(const json::Value& v, const decode::Ctx& ctx, Preset& p) {
  static const std::vector<std::string_view> kFields = {
      "id",         "name",        "icon",  "iconColor", "category", "baseUrl", "keyFormat",
      "docsUrl",    "models",      "description", "freeTier", "needsProxy", "balanceKind", "group",
      "region",     "plan",        "endpoints", "source", "wireNames", "extraBody"};
  std::string* strings[] = {&p.ID,     &p.Name,   &p.Icon,      &p.IconColor,   &p.Category, &p.BaseURL,
                            &p.KeyFormat, &p.DocsURL, &p.Models, &p.Description};
  return decode::Object(v, ctx, kFields, [&](size_t f, const json::Value& x) -> Result<void> {
    decode::Ctx c{ctx.src, ctx.path + "." + std::string(kFields[f])};
    // For example, docsUrl is position 7, and strings[7] is p.DocsURL.
    if (f < 10) return decode::String(x, c, *strings[f]);
    switch (f) {
      case 10: return decode::Bool(x, c, p.FreeTier);
      case 11: return decode::Bool(x, c, p.NeedsProxy);
      case 12: return decode::String(x, c, p.BalanceKind);
      case 13: return decode::String(x, c, p.Group);
      case 14: return decode::String(x, c, p.Region);
      case 15: return decode::String(x, c, p.Plan);
      case 16:
        // A repeated endpoints key replaces the earlier list, and null leaves it empty.
        p.Endpoints.clear();
        return decode::Array(x, c, [&](const json::Value& item) -> Result<void> {
          Endpoint e;
          if (auto r = DecodeEndpoint(item, c, e); !r) return r;
          p.Endpoints.push_back(std::move(e));
          return {};
        });
      case 17: return decode::String(x, c, p.Source);
      case 18: return decode::StringMap(x, c, p.WireNames);
      // Position 19, extraBody, keeps its values as source text, so a number such as 1.0 stays
      // written that way.
      default: return decode::RawMap(x, c, p.ExtraBody);
    }
  });
}

// src has to be the text v was parsed from, because the raw extraBody values are cut out of it.
// Members the document lacks keep their defaults, and validatePresetDoc judges the result
// afterwards.
Result<PresetDoc> DecodeDoc(const json::Value& v, std::string_view src) {
  static const std::vector<std::string_view> kFields = {"schema", "version", "issuedAt", "modelFamilies",
                                                        "presets"};
  PresetDoc doc;
  decode::Ctx ctx{src, "PresetDoc"};
  auto r = decode::Object(v, ctx, kFields, [&](size_t f, const json::Value& x) -> Result<void> {
    decode::Ctx c{src, ctx.path + "." + std::string(kFields[f])};
    switch (f) {
      case 0: return decode::Int(x, c, doc.Schema, INT32_MIN, INT32_MAX, "int");
      case 1: return decode::Int(x, c, doc.Version, INT64_MIN, INT64_MAX, "int64");
      case 2: return decode::String(x, c, doc.IssuedAt);
      case 3:
        doc.ModelFamilies.clear();
        return decode::Array(x, c, [&](const json::Value& item) -> Result<void> {
          ModelFamily fam;
          if (auto r2 = DecodeFamily(item, c, fam); !r2) return r2;
          doc.ModelFamilies.push_back(std::move(fam));
          return {};
        });
      default:
        doc.Presets.clear();
        return decode::Array(x, c, [&](const json::Value& item) -> Result<void> {
          Preset p;
          if (auto r2 = DecodePreset(item, c, p); !r2) return r2;
          doc.Presets.push_back(std::move(p));
          return {};
        });
    }
  });
  if (!r) return Fail(r.error());
  return doc;
}

// The active table and the documents it is built from.
struct Table {
  // ParsePresetDoc runs while the static in Active is still being built, so nothing on that path
  // may call Active: re-entering a static's initialization is undefined behaviour. If the built-in
  // text is refused, the error is kept for InitPresets and the table stays empty at version 0.
  Table() {
    auto doc = ParsePresetDoc(BuiltinPresetJSON());
    if (!doc) {
      init_error = Errorf("provider: 内嵌预设表无效: %v", doc.error());
      return;
    }
    builtin = std::move(*doc);
    Rebuild();
  }

  // Under the write lock (or before the table is shared).
  void Rebuild() {
    // Starting from the built-in copy each time drops what an earlier overlay changed, so overlays
    // do not pile up.
    active = builtin.Presets;
    version = builtin.Version;
    families = builtin.ModelFamilies;
    if (!overlay) return;
    std::map<std::string, size_t, std::less<>> index;
    // Maps each ID to its slot so that a replacement keeps its place: built-in a, b with overlay
    // b, c gives a, the overlay's b, then c.
    for (size_t i = 0; i < active.size(); ++i) index[active[i].ID] = i;
    for (const auto& p : overlay->Presets) {
      if (auto it = index.find(p.ID); it != index.end()) {
        active[it->second] = p;
      } else {
        // The size before push_back is the slot the new preset is about to take, so these two
        // lines cannot be swapped.
        index[p.ID] = active.size();
        active.push_back(p);
      }
    }
    version = overlay->Version;
    // An overlay without families keeps the built-in ones, the same list SetPresetOverlay
    // validated it against.
    if (!overlay->ModelFamilies.empty()) families = overlay->ModelFamilies;
  }

  // Written once at construction, then read without the lock.
  PresetDoc builtin;
  std::optional<Error> init_error;

  mutable std::shared_mutex mu;
  std::optional<PresetDoc> overlay;
  std::vector<Preset> active;
  int64_t version = 0;
  std::vector<ModelFamily> families;
};

Table& Active() {
  static Table table;
  return table;
}

void PutString(Json& out, const char* key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  out[key] = v;
}

}  // namespace

// Gives an empty string when the protocol is not listed, without falling back to BaseURL.
// Validation refuses repeated protocols, so an accepted preset has at most one match.
std::string Preset::EndpointFor(std::string_view protocol) const {
  for (const auto& e : Endpoints) {
    if (e.Protocol == protocol) return e.BaseURL;
  }
  return {};
}

// Forces the table to be built and reports whether the built-in text was accepted. The readers
// below give no such error; they would just find a table without the built-in presets.
Result<void> InitPresets() {
  if (const auto& err = Active().init_error) return Fail(*err);
  return {};
}

Result<PresetDoc> ParsePresetDoc(std::string_view data) {
  if (data.empty()) return Fail("预设表为空");
  if (data.size() > kMaxPresetDocBytes) return Fail(Errorf("预设表超过 %d 字节上限", kMaxPresetDocBytes));
  // Text after the first value is accepted, though it counts toward the size limit.
  auto v = decode::First(data);
  if (!v) return Fail(Errorf("预设表不是合法 JSON: %w", v.error()));
  auto doc = DecodeDoc(*v, data);
  if (!doc) return Fail(Errorf("预设表不是合法 JSON: %w", doc.error()));
  // No fallback families are passed, so wire names are checked against the document's own families
  // alone.
  if (auto r = validatePresetDoc(*doc, {}); !r) return Fail(r.error());
  return doc;
}

Result<void> validateFamilies(const std::vector<ModelFamily>& families) {
  if (families.size() > kMaxFamilies) return Fail("模型家族过多");
  std::set<std::string> ids;
  for (const auto& fam : families) {
    if (!IsIDForm(fam.ID) || !ids.insert(fam.ID).second) return Fail(Errorf("模型家族 ID %q 无效或重复", fam.ID));
    if (fam.Prefixes.empty() || fam.Prefixes.size() > kMaxFamilyPrefixes) {
      return Fail(Errorf("模型家族 %q 的前缀数量无效", fam.ID));
    }
    for (const auto& prefix : fam.Prefixes) {
      // A prefix has to equal its own trimmed, lower-cased form, so "Gpt" and " gpt" are refused.
      // Its length is counted in characters, not bytes.
      if (prefix.empty() || ToLower(TrimSpace(prefix)) != prefix || RuneCount(prefix) > kMaxFamilyPrefixLen) {
        return Fail(Errorf("模型家族 %q 的前缀 %q 无效(须非空小写)", fam.ID, prefix));
      }
    }
  }
  return {};
}

// https passes for any host, while http needs both a loopback host and allow_loopback, which
// validatePreset grants to the self-hosted category for its base and endpoint addresses.
Result<void> checkEndpointURL(std::string_view address, bool allow_loopback) {
  if (address.empty()) return Fail("地址为空");
  if (address.size() > kMaxPresetURLBytes) return Fail("地址过长");
  // Placeholders are filled for this parse alone; the stored address keeps them.
  auto u = ParseURL(FillPlaceholders(address));
  if (!u) return Fail(Errorf("地址无法解析: %w", u.error()));
  if (u->host.empty() || u->has_user) return Fail("地址缺少主机名,或带有内嵌凭据");
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    if (allow_loopback && isLoopbackHost(u->Hostname())) return {};
    return Fail("只允许 https(本地部署类预设的环回地址除外)");
  }
  return Fail(Errorf("协议 %q 不允许", u->scheme));
}

Result<void> validatePreset(const std::vector<ModelFamily>& families, const Preset& p) {
  if (!IsIDForm(p.ID)) return Fail(Errorf("ID %q 不合法(小写字母、数字、连字符,最长 48)", p.ID));
  if (TrimSpace(p.Name).empty()) return Fail("缺少名称");
  if (!IsCategory(p.Category)) return Fail(Errorf("分类 %q 不合法", p.Category));
  if (!IsHexColor(p.IconColor)) return Fail(Errorf("iconColor %q 不是 #RRGGBB", p.IconColor));
  const std::pair<const char*, const std::string*> limited[] = {
      {"name", &p.Name},   {"icon", &p.Icon},   {"keyFormat", &p.KeyFormat},     {"models", &p.Models},
      {"description", &p.Description}, {"group", &p.Group}, {"balanceKind", &p.BalanceKind}};
  for (const auto& [key, value] : limited) {
    if (RuneCount(*value) > kMaxPresetFieldRunes) return Fail(Errorf("字段 %s 过长", key));
  }
  if (!p.Group.empty() && !IsIDForm(p.Group)) return Fail(Errorf("group %q 不合法", p.Group));
  if (!p.Region.empty() && p.Region != "cn" && p.Region != "global") {
    return Fail(Errorf("region %q 不合法(cn | global)", p.Region));
  }
  if (!p.Plan.empty() && p.Plan != "payg" && p.Plan != "coding") {
    return Fail(Errorf("plan %q 不合法(payg | coding)", p.Plan));
  }
  const bool loopback_ok = p.Category == "self-hosted";
  if (auto r = checkEndpointURL(p.BaseURL, loopback_ok); !r) return Fail(Errorf("baseUrl: %w", r.error()));
  // Documentation and source links must use https even for a self-hosted preset.
  if (!p.DocsURL.empty()) {
    if (auto r = checkEndpointURL(p.DocsURL, false); !r) return Fail(Errorf("%s: %w", "docsUrl", r.error()));
  }
  if (!p.Source.empty()) {
    if (auto r = checkEndpointURL(p.Source, false); !r) return Fail(Errorf("%s: %w", "source", r.error()));
  }
  if (p.Endpoints.size() > 3) return Fail("endpoints 数量超过协议种类");
  std::set<std::string> protocols;
  for (const auto& e : p.Endpoints) {
    if (!IsProtocol(e.Protocol)) {
      return Fail(Errorf("endpoint 协议 %q 不合法(openai | anthropic | gemini)", e.Protocol));
    }
    if (!protocols.insert(e.Protocol).second) return Fail(Errorf("endpoint 协议 %q 重复", e.Protocol));
    if (auto r = checkEndpointURL(e.BaseURL, loopback_ok); !r) {
      return Fail(Errorf("endpoint %s: %w", e.Protocol, r.error()));
    }
  }
  if (!p.Endpoints.empty()) {
    bool found = false;
    // An exact text comparison: the same address with an added trailing slash does not count as
    // listed.
    for (const auto& e : p.Endpoints) found = found || e.BaseURL == p.BaseURL;
    if (!found) return Fail("baseUrl 必须是 endpoints 之一");
  }
  if (auto r = validateWireNames(p.WireNames, families); !r) return r;
  return ValidateExtraBody(p.ExtraBody);
}

// Refuses a coding preset that shares group, region and address with a payg one. Collecting the
// payg presets first makes the result independent of their order. The match is exact, so the same
// group and address under regions cn and global do not collide.
Result<void> checkPlanSeparation(const std::vector<Preset>& presets) {
  std::map<std::tuple<std::string, std::string, std::string>, std::string> payg;
  for (const auto& p : presets) {
    if (!p.Group.empty() && p.Plan == "payg") payg[{p.Group, p.Region, p.BaseURL}] = p.ID;
  }
  for (const auto& p : presets) {
    if (p.Group.empty() || p.Plan != "coding") continue;
    if (auto it = payg.find({p.Group, p.Region, p.BaseURL}); it != payg.end()) {
      return Fail(Errorf("预设 %q: 编码套餐与按量预设 %q 地址相同,两种 Key 不通用,必须是不同端点", p.ID, it->second));
    }
  }
  return {};
}

Result<void> validatePresetDoc(const PresetDoc& doc, const std::vector<ModelFamily>& fallback) {
  if (doc.Schema != kPresetSchema) return Fail(Errorf("预设表 schema=%d,本版本只认 %d", doc.Schema, kPresetSchema));
  if (doc.Version <= 0) return Fail("预设表缺少 version");
  if (doc.Presets.empty()) return Fail("预设表里没有任何预设");
  if (doc.Presets.size() > kMaxPresets) return Fail(Errorf("预设数量 %d 超过上限 %d", doc.Presets.size(), kMaxPresets));
  if (auto r = validateFamilies(doc.ModelFamilies); !r) return r;
  const auto& families = doc.ModelFamilies.empty() ? fallback : doc.ModelFamilies;
  std::set<std::string> ids;
  for (const auto& p : doc.Presets) {
    if (auto r = validatePreset(families, p); !r) return Fail(Errorf("预设 %q: %w", p.ID, r.error()));
    if (!ids.insert(p.ID).second) return Fail(Errorf("预设 ID %q 重复", p.ID));
  }
  return checkPlanSeparation(doc.Presets);
}

Result<void> SetPresetOverlay(const PresetDoc* doc) {
  if (doc == nullptr) return Fail("预设表为空");
  Table& t = Active();
  // Validation runs before the lock, so readers are not held up; it needs just builtin from the
  // table, which does not change after construction.
  if (auto r = validatePresetDoc(*doc, t.builtin.ModelFamilies); !r) return r;
  std::unique_lock lock(t.mu);
  // Compared under the same lock as the swap, so two concurrent calls cannot both pass against an
  // old version. With built-in 5 and active 8, version 4 stops here, 7 stops at the next check,
  // and 8 passes, because an equal version may replace the overlay.
  if (doc->Version < t.builtin.Version) {
    return Fail(Errorf("预设表版本 %d 低于内置版本 %d,已拒绝(疑似回滚)", doc->Version, t.builtin.Version));
  }
  if (doc->Version < t.version) {
    return Fail(Errorf("预设表版本 %d 低于当前生效的 %d,已拒绝", doc->Version, t.version));
  }
  t.overlay = *doc;
  t.Rebuild();
  return {};
}

void ClearPresetOverlay() {
  Table& t = Active();
  std::unique_lock lock(t.mu);
  // The active version falls back to the built-in one, which is then the floor for the next
  // SetPresetOverlay.
  t.overlay.reset();
  t.Rebuild();
}

int64_t PresetVersion() {
  Table& t = Active();
  std::shared_lock lock(t.mu);
  return t.version;
}

// Returns a copy, so the caller can use it after the lock is released and does not see later
// overlay changes.
std::vector<Preset> Presets() {
  Table& t = Active();
  std::shared_lock lock(t.mu);
  return t.active;
}

std::optional<Preset> PresetByID(std::string_view id) {
  Table& t = Active();
  std::shared_lock lock(t.mu);
  for (const auto& p : t.active) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

std::vector<Preset> PresetsByCategory(std::string_view category) {
  Table& t = Active();
  std::shared_lock lock(t.mu);
  std::vector<Preset> out;
  for (const auto& p : t.active) {
    if (p.Category == category) out.push_back(p);
  }
  return out;
}

std::vector<ModelFamily> currentFamilies() {
  Table& t = Active();
  std::shared_lock lock(t.mu);
  return t.families;
}

// ordered_json keeps insertion order, so the order of these calls is the order of the keys in the
// output.
Json PresetToJSON(const Preset& p) {
  Json out = Json::object();
  PutString(out, "id", p.ID, false);
  PutString(out, "name", p.Name, false);
  PutString(out, "icon", p.Icon, false);
  PutString(out, "iconColor", p.IconColor, false);
  PutString(out, "category", p.Category, false);
  PutString(out, "baseUrl", p.BaseURL, false);
  PutString(out, "keyFormat", p.KeyFormat, false);
  PutString(out, "docsUrl", p.DocsURL, false);
  PutString(out, "models", p.Models, false);
  PutString(out, "description", p.Description, false);
  out["freeTier"] = p.FreeTier;
  out["needsProxy"] = p.NeedsProxy;
  // From here empty strings are left out, matching the ? marks in PresetTsDeclaration; the keys
  // above are written even when empty.
  PutString(out, "balanceKind", p.BalanceKind, true);
  PutString(out, "group", p.Group, true);
  PutString(out, "region", p.Region, true);
  PutString(out, "plan", p.Plan, true);
  if (!p.Endpoints.empty()) {
    Json eps = Json::array();
    // nlohmann reads a braced list of string-and-value pairs as an object, so each endpoint
    // becomes one object.
    for (const auto& e : p.Endpoints) eps.push_back(Json{{"protocol", e.Protocol}, {"baseUrl", e.BaseURL}});
    out["endpoints"] = std::move(eps);
  }
  PutString(out, "source", p.Source, true);
  Json wire = WireSpecToJSON(p.Wire());
  // Wire keys land beside the preset's own at the top level, and one of the same name would
  // overwrite it.
  for (auto it = wire.begin(); it != wire.end(); ++it) out[it.key()] = it.value();
  return out;
}

// This text is not derived from PresetToJSON, so a key added, renamed or made optional there has
// to be changed here too.
std::string PresetTsDeclaration() {
  return "export interface ProviderEndpoint {\n"
         "  protocol: string\n"
         "  baseUrl: string\n"
         "}\n"
         "export interface ProviderPreset {\n"
         "  id: string\n"
         "  name: string\n"
         "  icon: string\n"
         "  iconColor: string\n"
         "  category: string\n"
         "  baseUrl: string\n"
         "  keyFormat: string\n"
         "  docsUrl: string\n"
         "  models: string\n"
         "  description: string\n"
         "  freeTier: boolean\n"
         "  needsProxy: boolean\n"
         "  balanceKind?: string\n"
         "  group?: string\n"
         "  region?: string\n"
         "  plan?: string\n"
         "  endpoints?: ProviderEndpoint[]\n"
         "  source?: string\n"
         "  wireNames?: Record<string, string>\n"
         "  extraBody?: Record<string, unknown>\n"
         "}\n";
}

}  // namespace deck::provider
