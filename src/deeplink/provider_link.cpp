/*
 * Turns the JSON payload of a provider import link into a checked ProviderImport, and converts
 * that to and from a flat JSON record. ParseProviderData drives the work: it decodes the input,
 * lets a named preset fill the gaps, checks and normalizes the addresses, picks the primary one,
 * then handles id, key, models and display fields. Hosts and the name notice come last because
 * they depend on the final addresses. Refusals go through providerErr and share one wording, while
 * malformed display tags and colours are dropped without failing the import.
 * ProviderImportFromJSON reads a finished record back and does not repeat the parsing checks.
 */
#include "deeplink/provider_link.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "deeplink/text.h"
#include "provider/decode.h"
#include "provider/preset.h"
#include "provider/url.h"

namespace deck::deeplink {

namespace {

// Limits are inclusive. Those named Runes count code points, so 80 Chinese characters fit in a
// name although they take 240 bytes; those named Bytes count UTF-8 bytes. kMaxModels counts
// distinct names.
constexpr size_t kMaxNameRunes = 80;
constexpr size_t kMaxEndpointBytes = 2048;
constexpr size_t kMaxIDBytes = 64;
constexpr size_t kMaxKeyBytes = 4096;
constexpr size_t kMaxModelBytes = 128;
constexpr size_t kMaxModels = 200;
constexpr size_t kMaxDescriptionRunes = 400;
constexpr size_t kMaxTagBytes = 64;

constexpr std::string_view kKeyNotice =
    "这条链接里带着 API key:它会留在浏览器历史、聊天记录或收藏夹里。只导入来自可信来源的链接;如果这条链接被转发过,"
    "请让发链接的人作废这个 key 并换发。给别人发链接时,建议把参数放在落地页网址的 # 之后,key 就不会进服务器日志。";

// What the link carries; every key optional, others ignored.
struct providerInput {
  // Two pairs are alternatives: apiKey wins over key unless it is empty, and baseUrl wins over
  // chatUrl unless it is blank.
  std::string id, preset, name, baseUrl, chatUrl, responsesUrl, anthropicUrl, apiKey, key;
  std::optional<json::Value> models;  // absent when the key is missing
  std::string docsUrl, description, icon, iconColor, category, keyFormat;
  bool freeTier = false, needsProxy = false;
};

// Decodes fields by their index in kFields, so the list, the two pointer arrays and the index
// tests below must change together. A field of the wrong JSON type makes the whole decode fail.
Result<providerInput> decodeInput(std::string_view data) {
  auto doc = provider::decode::First(data);
  if (!doc) return Fail(doc.error());
  // Positions carry meaning: 0 to 8 are the first strings, 9 is models, 10 to 15 the later
  // strings, 16 and 17 the flags.
  static const std::vector<std::string_view> kFields = {
      "id",      "preset",      "name",     "baseUrl",   "chatUrl",  "responsesUrl", "anthropicUrl",
      "apiKey",  "key",         "models",   "docsUrl",   "description", "icon",      "iconColor",
      "category", "keyFormat", "freeTier", "needsProxy"};
  providerInput in;
  std::string* strings[] = {&in.id,     &in.preset,  &in.name,       &in.baseUrl,   &in.chatUrl,      &in.responsesUrl,
                            &in.anthropicUrl, &in.apiKey, &in.key};
  std::string* later[] = {&in.docsUrl, &in.description, &in.icon, &in.iconColor, &in.category, &in.keyFormat};
  provider::decode::Ctx ctx{data, "providerInput"};
  auto r = provider::decode::Object(*doc, ctx, kFields, [&](size_t field, const json::Value& v) -> Result<void> {
    provider::decode::Ctx at{data, "providerInput." + std::string(kFields[field])};
    if (field < 9) return provider::decode::String(v, at, *strings[field]);
    // Kept undecoded because both a string and an array are allowed; providerModels sorts that out
    // after the preset has had its turn.
    if (field == 9) {
      in.models = v;
      return {};
    }
    // For example, iconColor is field 13 and so lands in later[3].
    if (field < 16) return provider::decode::String(v, at, *later[field - 10]);
    return provider::decode::Bool(v, at, field == 16 ? in.freeTier : in.needsProxy);
  });
  if (!r) return Fail(r.error());
  return in;
}

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ^[a-z0-9][a-z0-9-]*$
bool validProviderID(std::string_view id) {
  // The empty test must come first, since id[0] is read next. "my-hub-2" passes, "-hub" does not.
  return !id.empty() && isLowerAlnum(id[0]) &&
         std::all_of(id.begin(), id.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// ^#[0-9a-fA-F]{3,8}$
bool validColor(std::string_view c) {
  // 4 to 9 characters are '#' plus 3 to 8 digits. The size test also guards c[0] and the range
  // starting at begin() + 1.
  return c.size() >= 4 && c.size() <= 9 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), isHexDigit);
}

// Every name of `models`, in order, repeats and blanks dropped.
Result<std::vector<std::string>> providerModels(const std::optional<json::Value>& raw) {
  std::vector<std::string> names;
  // Absent and null both mean no models, which is not an error.
  if (!raw || raw->is_null()) return names;
  std::vector<std::string> items;
  // A single string is split at commas. An array is accepted only if each element is a string; an
  // empty array passes and yields no names.
  if (raw->is_string()) {
    items = Split(raw->text(), ",");
  } else if (raw->is_array() && std::all_of(raw->items().begin(), raw->items().end(),
                                            [](const json::Value& v) { return v.is_string(); })) {
    for (const auto& v : raw->items()) items.push_back(v.text());
  } else {
    return Fail(providerErr("models 应是逗号分隔的字符串或字符串数组"));
  }
  for (const std::string& item : items) {
    std::string name(TrimSpace(item));
    // Blanks and repeats are skipped before the checks below, so they never count towards the
    // limit: "a, b,,a" gives a and b.
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (name.size() > kMaxModelBytes) return Fail(providerErr(Sprintf("模型名超过 %d 个字符", kMaxModelBytes)));
    // A comma can still turn up in an array element. It is refused because the caller joins the
    // names with commas, and one name would become two.
    if (!ValidUTF8(name) || text::HasControl(name) || text::HasAnyByte(name, ",<>")) {
      return Fail(providerErr("模型名含有不允许的字符"));
    }
    // Tested before the push, so exactly 200 names are allowed and the 201st distinct one fails.
    if (names.size() == kMaxModels) return Fail(providerErr(Sprintf("可用模型超过 %d 个", kMaxModels)));
    names.push_back(std::move(name));
  }
  return names;
}

// Scheme, then the authority and the rest of the text as written, for an
// address that parsed; the path escaped the way a URL writer would.
std::string rewriteURL(std::string_view written, const provider::URL& u, bool lower_host) {
  std::string_view rest = written.substr(written.find("://") + 3);
  size_t end_authority = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end_authority);
  // substr with npos as its start would throw, so an address that ends with its authority gets an
  // empty tail.
  std::string_view tail = end_authority == std::string_view::npos ? std::string_view() : rest.substr(end_authority);
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  std::string_view after_path = tail.substr(path.size());
  std::string out = u.scheme + "://";
  out += lower_host ? ToLowerASCII(authority) : std::string(authority);
  out += text::EscapedPath(path, u.path);
  out += after_path;
  return out;
}

// An empty or unparsable address gives an empty string, which linkHosts leaves out.
std::string hostOfURL(std::string_view address) {
  if (address.empty()) return "";
  auto u = provider::ParseURL(address);
  if (!u) return "";
  return u->host;
}

// Lists distinct hosts in the order base, responses, anthropic. Repeats are found by exact
// comparison, which works because providerEndpoint has already lower-cased the authority.
std::vector<std::string> linkHosts(const ProviderImport& p) {
  std::vector<std::string> hosts;
  for (const std::string* address : {&p.BaseURL, &p.ResponsesURL, &p.AnthropicURL}) {
    std::string h = hostOfURL(*address);
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
  }
  return hosts;
}

// Warns when a link uses a preset's name but none of its hosts is that preset's. Names are
// compared without regard to case, and the first preset with a matching name decides the result.
std::string nameNotice(std::string_view name, const std::vector<std::string>& hosts) {
  std::string_view trimmed = TrimSpace(name);
  for (const provider::Preset& preset : provider::Presets()) {
    if (!EqualFold(preset.Name, trimmed)) continue;
    // Lower-cased to match the link's hosts, which were lowered when their addresses were
    // rewritten.
    std::string official = ToLowerASCII(hostOfURL(preset.BaseURL));
    if (std::find(hosts.begin(), hosts.end(), official) != hosts.end()) return "";
    return Sprintf("名称与「%s」相同,但这条链接的接口地址是 %s,并不是该厂商的官方地址。请确认你信任它。", preset.Name,
                   Join(hosts, "、"));
  }
  return "";
}

}  // namespace

// Wraps a detail in the shared message, which also tells the user what to do next. Callers pass
// only the specific part.
Error providerErr(std::string_view detail) {
  return Errorf("deeplink: 供应商链接无效:%s。请向发链接的人要一个新链接,或在「渠道」页手动添加", detail);
}

// Checks one API address and returns it normalized: host in lower case, path escaped, trailing
// slashes removed. An empty address succeeds as empty, since whether at least one is required is
// decided by ParseProviderData. plain_http_ok is one exact address that may use http even outside
// the local network.
Result<std::string> providerEndpoint(std::string_view field, std::string_view address, std::string_view plain_http_ok) {
  if (address.empty()) return std::string();
  auto fail = [&](std::string_view text) { return Fail(providerErr(std::string(field) + " " + std::string(text))); };
  if (address.size() > kMaxEndpointBytes) return fail("过长");
  if (text::HasSpaceOrControl(address)) return fail("含有空白或控制字符");
  // Also secures the precondition of rewriteURL, which searches for the same separator.
  if (address.find("://") == std::string_view::npos) return fail("必须是以 https:// 开头的完整地址");
  auto u = provider::ParseURL(address);
  if (!u || !u->opaque.empty() || u->host.empty() || u->Hostname().empty()) return fail("不是有效的接口地址");
  if (text::HasAnyByte(u->host, "<>\"'`\\")) return fail("的主机名含有不允许的字符");
  // The cast matters: where char is signed, bytes from 0x80 up are negative and a plain comparison
  // would never match.
  if (std::any_of(u->host.begin(), u->host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return fail("的主机名含有非 ASCII 字符(可能是冒充官方域名的形似字符),请让发链接的人改用 punycode(xn--)形式的域名");
  }
  if (u->has_user) return fail("里不能带用户名或密码(key 请单独放在 apiKey)");
  // The raw text is searched too, because a bare '?' or '#' at the end leaves both parsed parts
  // empty.
  if (!u->raw_query.empty() || !u->fragment.empty() || text::HasAnyByte(address, "?#")) {
    return fail("里不能带查询参数或 # 片段(它们可能夹带凭据)");
  }
  if (u->scheme == "http") {
    // The exemption needs the text to match exactly, before any rewriting. With no preset
    // plain_http_ok is empty, and as address is not empty here, it cannot match.
    if (address != plain_http_ok && !provider::IsLocalNetHost(u->Hostname())) {
      return fail("必须使用 https(只有本机或局域网地址允许 http)");
    }
  } else if (u->scheme != "https") {
    return fail("必须以 https:// 开头");
  }
  // "/v1/" and "/v1" end up the same, so later code sees one spelling.
  return std::string(TrimRight(rewriteURL(address, *u, true), "/"));
}

// Looser than providerEndpoint in that a query and a fragment are kept, as web pages may need
// them, and stricter in that only https is accepted. The host keeps its letter case.
Result<std::string> providerPageURL(std::string_view address) {
  auto refuse = [] { return Fail(providerErr("docsUrl 必须是 https 网页地址")); };
  if (address.size() > kMaxEndpointBytes || text::HasSpaceOrControl(address)) return refuse();
  auto u = provider::ParseURL(address);
  if (!u || u->scheme != "https" || !u->opaque.empty() || u->Hostname().empty() || u->has_user) return refuse();
  if (address.find("://") == std::string_view::npos) return refuse();
  return rewriteURL(address, *u, false);
}

// Splits the key into characters first, so a multi-byte one is never cut in half. Up to 8
// characters show just the first; 9 to 16 show three and two; longer keys show four at each end.
// An 11-character "sk-abcdef12" becomes "sk-…12".
std::string maskProviderKey(std::string_view key) {
  std::vector<std::string> runes;
  for (size_t i = 0; i < key.size();) {
    DecodedRune r = DecodeRune(key, i);
    runes.emplace_back(key.substr(i, r.size));
    i += r.size;
  }
  auto join = [&](size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += runes[i];
    return out;
  };
  const size_t n = runes.size();
  if (n == 0) return "";
  if (n <= 8) return join(0, 1) + "****";
  if (n <= 16) return join(0, 3) + "…" + join(n - 2, n);
  return join(0, 4) + "…" + join(n - 4, n);
}

// Returns the trimmed tag, or an empty string if it breaks a rule. These values are optional, so a
// bad one is no reason to refuse the link.
std::string keepTag(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty() || v.size() > kMaxTagBytes || !ValidUTF8(v) || text::HasControl(v) || text::HasAnyByte(v, "<>")) {
    return "";
  }
  return std::string(v);
}

// Values from the link are loaded first and the preset fills what is missing; only then are they
// checked, so preset values pass through the same rules. The first failure ends the import, and
// nothing partly filled is returned.
Result<ProviderImport> ParseProviderData(std::string_view data) {
  if (!ValidUTF8(data)) return Fail(providerErr("内容含有无法识别的字符"));
  auto decoded = decodeInput(data);
  if (!decoded) return Fail(providerErr("内容不是有效的供应商信息"));
  providerInput& in = *decoded;

  ProviderImport p;
  p.Name = std::string(TrimSpace(in.name));
  p.BaseURL = std::string(TrimSpace(!isBlank(in.baseUrl) ? in.baseUrl : in.chatUrl));
  p.ResponsesURL = std::string(TrimSpace(in.responsesUrl));
  p.AnthropicURL = std::string(TrimSpace(in.anthropicUrl));
  p.DocsURL = std::string(TrimSpace(in.docsUrl));
  p.Description = std::string(TrimSpace(in.description));
  p.FreeTier = in.freeTier;
  p.NeedsProxy = in.needsProxy;

  std::optional<provider::Preset> preset;
  // Kept apart from p.BaseURL because the link may give its own address, and only the preset's
  // exact one is excused from https.
  std::string preset_base;
  if (std::string id = ToLower(TrimSpace(in.preset)); !id.empty()) {
    preset = provider::PresetByID(id);
    if (!preset) return Fail(providerErr(Sprintf("引用的预设 %q 不存在", id)));
    p.Preset = preset->ID;
    preset_base = preset->BaseURL;
    if (p.Name.empty()) p.Name = preset->Name;
    // The preset's address is used only if the link gives none at all. A link with just
    // responsesUrl does not also gain the preset's base address.
    if (p.BaseURL.empty() && p.ResponsesURL.empty() && p.AnthropicURL.empty()) p.BaseURL = preset->BaseURL;
    if (p.DocsURL.empty()) p.DocsURL = preset->DocsURL;
    if (p.Description.empty()) p.Description = preset->Description;
    p.Icon = preset->Icon;
    p.IconColor = preset->IconColor;
    p.Category = preset->Category;
    p.KeyFormat = preset->KeyFormat;
    // A preset can only switch these flags on; a false in the link does not override it.
    if (preset->FreeTier) p.FreeTier = true;
    if (preset->NeedsProxy) p.NeedsProxy = true;
    // Only a missing or null models falls back to the preset. An explicit empty string or array
    // stays and gives an empty list.
    if (!in.models || in.models->is_null()) in.models = json::Value::String(preset->Models);
  }

  if (p.Name.empty()) return Fail(providerErr("缺少供应商名称(name)或预设(preset)"));
  if (RuneCount(p.Name) > kMaxNameRunes) return Fail(providerErr(Sprintf("名称超过 %d 个字", kMaxNameRunes)));
  if (text::HasControl(p.Name) || text::HasAnyByte(p.Name, "<>")) return Fail(providerErr("名称含有不允许的字符"));

  // All three are checked under their own field names before any of them is moved, so an error
  // names the field the sender wrote.
  auto base = providerEndpoint("baseUrl", p.BaseURL, preset_base);
  if (!base) return Fail(base.error());
  auto responses = providerEndpoint("responsesUrl", p.ResponsesURL, "");
  if (!responses) return Fail(responses.error());
  auto anthropic = providerEndpoint("anthropicUrl", p.AnthropicURL, "");
  if (!anthropic) return Fail(anthropic.error());
  p.BaseURL = std::move(*base);
  p.ResponsesURL = std::move(*responses);
  p.AnthropicURL = std::move(*anthropic);

  // The first address present, in the order chat, responses, messages, becomes BaseURL and sets
  // the protocol. With only anthropicUrl given, BaseURL takes it, AnthropicURL becomes empty and
  // the protocol is "messages". The exchange empties the old field so that the same address is not
  // recorded twice.
  if (!p.BaseURL.empty()) {
    p.PrimaryProtocol = "chat";
  } else if (!p.ResponsesURL.empty()) {
    p.PrimaryProtocol = "responses";
    p.BaseURL = std::exchange(p.ResponsesURL, "");
  } else if (!p.AnthropicURL.empty()) {
    p.PrimaryProtocol = "messages";
    p.BaseURL = std::exchange(p.AnthropicURL, "");
  } else {
    return Fail(providerErr("没有给出任何接口地址(需要 baseUrl、responsesUrl 或 anthropicUrl 之一)"));
  }

  if (std::string id(TrimSpace(in.id)); !id.empty()) {
    // Lowered before validation, so "My-Hub" is accepted and stored as "my-hub".
    id = ToLower(id);
    if (id.size() > kMaxIDBytes || !validProviderID(id)) {
      return Fail(providerErr("id 只能含小写字母、数字和连字符,且不超过 64 个字符"));
    }
    p.ID = std::move(id);
  }

  // The key is not trimmed: surrounding whitespace is refused below instead of removed. An apiKey
  // holding only a space is not empty, so it is chosen over key and then refused.
  const std::string& key = in.apiKey.empty() ? in.key : in.apiKey;
  if (!key.empty()) {
    if (key.size() > kMaxKeyBytes) return Fail(providerErr(Sprintf("key 超过 %d 个字符", kMaxKeyBytes)));
    if (!ValidUTF8(key) || text::HasSpaceOrControl(key)) return Fail(providerErr("key 含有空白或控制字符"));
    p.APIKey = key;
    p.HasKey = true;
    p.KeyMasked = maskProviderKey(key);
    p.KeyNotice = std::string(kKeyNotice);
  }

  auto models = providerModels(in.models);
  if (!models) return Fail(models.error());
  // Safe to split again at commas, since no accepted name contains one.
  p.Models = Join(*models, ",");

  if (!p.DocsURL.empty()) {
    auto docs = providerPageURL(p.DocsURL);
    if (!docs) return Fail(docs.error());
    p.DocsURL = std::move(*docs);
  }
  if (RuneCount(p.Description) > kMaxDescriptionRunes || text::HasControl(p.Description)) {
    return Fail(providerErr("简介过长或含有控制字符"));
  }

  // At this point p still holds the preset's values, which serve as the fallback for blank ones.
  // The choice comes before the check, so a non-blank but invalid icon in the link ends up empty
  // and does not return to the preset's.
  auto pick = [](const std::string& own, const std::string& fallback) { return isBlank(own) ? fallback : own; };
  p.Icon = keepTag(pick(in.icon, p.Icon));
  p.Category = keepTag(pick(in.category, p.Category));
  p.KeyFormat = keepTag(pick(in.keyFormat, p.KeyFormat));
  std::string color(TrimSpace(pick(in.iconColor, p.IconColor)));
  p.IconColor = validColor(color) ? color : "";

  // Must follow the choice of the primary address, and the notice needs the hosts.
  p.Hosts = linkHosts(p);
  p.NameNotice = nameNotice(p.Name, p.Hosts);
  return p;
}

// Writes the record that ProviderImportFromJSON reads. Empty strings and false flags are left out,
// apart from name, baseUrl, primaryProtocol, hosts and hasKey, which are written regardless. With
// a key present, apiKey holds it in full beside the masked form.
std::string ProviderImportJSON(const ProviderImport& p) {
  json::Value out = json::Value::Object();
  auto opt = [&](std::string key, const std::string& v) {
    if (!v.empty()) out.Append(std::move(key), json::Value::String(v));
  };
  opt("id", p.ID);
  opt("preset", p.Preset);
  out.Append("name", json::Value::String(p.Name));
  out.Append("baseUrl", json::Value::String(p.BaseURL));
  opt("responsesUrl", p.ResponsesURL);
  opt("anthropicUrl", p.AnthropicURL);
  opt("apiKey", p.APIKey);
  opt("models", p.Models);
  opt("docsUrl", p.DocsURL);
  opt("description", p.Description);
  opt("icon", p.Icon);
  opt("iconColor", p.IconColor);
  opt("category", p.Category);
  opt("keyFormat", p.KeyFormat);
  if (p.FreeTier) out.Append("freeTier", json::Value::Bool(true));
  if (p.NeedsProxy) out.Append("needsProxy", json::Value::Bool(true));
  out.Append("primaryProtocol", json::Value::String(p.PrimaryProtocol));
  json::Value hosts = json::Value::Array();
  for (const auto& h : p.Hosts) hosts.Push(json::Value::String(h));
  out.Append("hosts", std::move(hosts));
  out.Append("hasKey", json::Value::Bool(p.HasKey));
  opt("keyMasked", p.KeyMasked);
  opt("keyNotice", p.KeyNotice);
  opt("nameNotice", p.NameNotice);
  return json::Encode(out);
}

// Goes from link data straight to the record text, passing a parse error on unchanged.
Result<std::string> parseProviderData(std::string_view data) {
  auto p = ParseProviderData(data);
  if (!p) return Fail(p.error());
  return ProviderImportJSON(*p);
}

// Rebuilds the struct field by field; the key names must stay in step with ProviderImportJSON.
// Notices, hosts and the masked key are taken from the record, not worked out again.
Result<ProviderImport> ProviderImportFromJSON(std::string_view record) {
  // With exceptions turned off, invalid text gives a discarded value, which is not an object and
  // so fails the next test.
  auto j = nlohmann::json::parse(record, nullptr, false);
  if (!j.is_object()) return Fail(providerErr("内容不是有效的供应商信息"));
  // A missing key and a value of another type both read as empty, matching the writer's habit of
  // leaving empty strings out.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  ProviderImport p;
  p.ID = text("id");
  p.Preset = text("preset");
  p.Name = text("name");
  p.BaseURL = text("baseUrl");
  p.ResponsesURL = text("responsesUrl");
  p.AnthropicURL = text("anthropicUrl");
  p.APIKey = text("apiKey");
  p.Models = text("models");
  p.DocsURL = text("docsUrl");
  p.Description = text("description");
  p.Icon = text("icon");
  p.IconColor = text("iconColor");
  p.Category = text("category");
  p.KeyFormat = text("keyFormat");
  p.FreeTier = flag("freeTier");
  p.NeedsProxy = flag("needsProxy");
  p.PrimaryProtocol = text("primaryProtocol");
  if (auto it = j.find("hosts"); it != j.end() && it->is_array()) {
    for (const auto& h : *it) {
      // Entries that are not strings are skipped without failing the record.
      if (h.is_string()) p.Hosts.push_back(h.get<std::string>());
    }
  }
  p.HasKey = flag("hasKey");
  p.KeyMasked = text("keyMasked");
  p.KeyNotice = text("keyNotice");
  p.NameNotice = text("nameNotice");
  // ParseProviderData never returns either of these empty, so a record lacking one did not come
  // from a successful import.
  if (p.Name.empty() || p.BaseURL.empty()) return Fail(providerErr("内容不是有效的供应商信息"));
  return p;
}

}  // namespace deck::deeplink
