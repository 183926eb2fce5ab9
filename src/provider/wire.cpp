#include "provider/wire.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "provider/decode.h"
#include "provider/preset.h"

namespace deck::provider {
namespace {

std::string LowerTrim(std::string_view s) { return ToLower(TrimSpace(s)); }

// Go decodes a body into maps: of repeated member names the last one counts,
// and maps are written back with their keys in byte order, at every level.
void Normalize(json::Value& root) {
  std::vector<json::Value*> todo{&root};
  while (!todo.empty()) {
    json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_object()) {
      auto& members = v->members();
      const auto by_key = [](const json::Member& a, const json::Member& b) { return a.key < b.key; };
      if (!std::is_sorted(members.begin(), members.end(), by_key) ||
          std::adjacent_find(members.begin(), members.end(), [](const json::Member& a, const json::Member& b) {
            return a.key == b.key;
          }) != members.end()) {
        std::stable_sort(members.begin(), members.end(), by_key);
        // Of each run of equal names keep the last, as a map assignment would.
        size_t out = 0;
        for (size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
          if (out != i) members[out] = std::move(members[i]);
          ++out;
        }
        members.resize(out);
      }
      for (auto& m : members) todo.push_back(&m.value);
    } else if (v->is_array()) {
      for (auto& item : v->items()) todo.push_back(&item);
    }
  }
}

// Invalid UTF-8 bytes become U+FFFD one by one, as the body's own member
// names did when it was decoded, so a field name compares with them.
std::string CoerceUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size == 0 ? 1 : r.size;
  }
  return out;
}

}  // namespace

const std::set<std::string, std::less<>>& ReservedExtraNames() {
  static const std::set<std::string, std::less<>> kNames = {
      "model",        "stream",  "messages", "input", "contents",       "system", "systemInstruction",
      "system_instruction", "instructions", "tools", "stream_options"};
  return kNames;
}

Result<void> checkModelName(std::string_view name) {
  if (TrimSpace(name).empty()) return Fail("不能为空");
  if (RuneCount(name) > kMaxModelNameRunes) return Fail("过长");
  for (size_t i = 0; i < name.size();) {
    DecodedRune r = DecodeRune(name, i);
    if (r.size == 0) break;
    if (r.rune <= 31 || (r.rune >= 127 && r.rune <= 159)) return Fail("含有控制字符");
    i += r.size;
  }
  return {};
}

std::set<std::string> modelFamilies(std::string_view model, const std::vector<ModelFamily>& families) {
  std::set<std::string> out;
  const std::string lower = ToLower(model);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == '.' || lower[i] == '/' || lower[i] == ':' || lower[i] == ' ') {
      if (i > start) parts.push_back(std::string_view(lower).substr(start, i - start));
      start = i + 1;
    }
  }
  for (const auto& fam : families) {
    bool hit = false;
    for (auto part : parts) {
      for (const auto& prefix : fam.Prefixes) {
        if (part.starts_with(prefix)) {
          hit = true;
          break;
        }
      }
      if (hit) break;
    }
    if (hit) out.insert(fam.ID);
  }
  return out;
}

Result<void> validateWireNames(const std::map<std::string, std::string>& names,
                               const std::vector<ModelFamily>& families) {
  if (names.empty()) return {};
  if (names.size() > kMaxWireNames) return Fail(Errorf("线上模型名映射最多 %d 条", kMaxWireNames));
  std::set<std::string> seen;
  for (const auto& [local, upstream] : names) {
    if (auto r = checkModelName(local); !r) return Fail(Errorf("线上模型名映射的本地名 %q: %w", local, r.error()));
    if (auto r = checkModelName(upstream); !r) {
      return Fail(Errorf("线上模型名映射 %q 的线上名 %q: %w", local, upstream, r.error()));
    }
    if (!seen.insert(LowerTrim(local)).second) {
      return Fail(Errorf("线上模型名映射的本地名 %q 重复(不区分大小写)", local));
    }
    auto from = modelFamilies(local, families);
    auto to = modelFamilies(upstream, families);
    if (!from.empty() && !to.empty()) {
      bool shared = false;
      for (const auto& f : from) shared = shared || to.contains(f);
      if (!shared) {
        return Fail(Errorf("不能把 %q 映射成 %q:两者属于不同厂商的模型。线上模型名只能是中转站对同一个模型的别名,"
                           "不能用来把一家的模型冒充成另一家",
                           local, upstream));
      }
    }
  }
  return {};
}

std::pair<std::string, bool> extraName(std::string_view key) {
  std::string_view k = TrimSpace(key);
  if (k.starts_with("!")) return {std::string(TrimSpace(k.substr(1))), true};
  return {std::string(k), false};
}

Result<void> ValidateExtraBody(const std::map<std::string, std::string>& extra) {
  if (extra.empty()) return {};
  if (extra.size() > kMaxExtraFields) return Fail(Errorf("自定义请求体字段最多 %d 个", kMaxExtraFields));
  std::set<std::string> seen;
  size_t total = 0;
  for (const auto& [key, raw] : extra) {
    auto [name, forced] = extraName(key);
    (void)forced;
    if (name.empty()) return Fail("自定义请求体字段需要名字");
    if (ReservedExtraNames().contains(name)) {
      return Fail(Errorf("自定义请求体不能设置 %q:模型、是否流式与对话内容由网关决定", name));
    }
    if (!seen.insert(name).second) return Fail(Errorf("自定义请求体字段 %q 重复(带与不带 ! 算同一个)", name));
    if (!json::ParseValue(raw)) return Fail(Errorf("自定义请求体字段 %q 的值不是合法 JSON", name));
    if (raw.size() > kMaxExtraValueBytes) return Fail(Errorf("自定义请求体字段 %q 的值过大", name));
    total += raw.size();
  }
  if (total > kMaxExtraTotalBytes) return Fail("自定义请求体字段总量过大");
  return {};
}

json::Value withSession(json::Value v, std::string_view session_id) {
  if (v.is_string()) return json::Value::String(ReplaceAll(v.text(), kSessionPlaceholder, session_id));
  if (v.is_object()) {
    for (auto& m : v.members()) m.value = withSession(std::move(m.value), session_id);
  } else if (v.is_array()) {
    for (auto& item : v.items()) item = withSession(std::move(item), session_id);
  }
  return v;
}

Result<void> WireSpec::Validate() const {
  if (auto r = validateWireNames(WireNames, currentFamilies()); !r) return r;
  return ValidateExtraBody(ExtraBody);
}

std::string WireSpec::WireName(std::string_view model) const {
  if (WireNames.empty()) return std::string(model);
  if (auto it = WireNames.find(std::string(TrimSpace(model))); it != WireNames.end()) return it->second;
  const std::string want = LowerTrim(model);
  for (const auto& [local, upstream] : WireNames) {
    if (LowerTrim(local) == want) return upstream;
  }
  return std::string(model);
}

std::string WireSpec::ApplyExtraBody(std::string_view body, std::string_view session_id) const {
  if (ExtraBody.empty()) return std::string(body);
  auto parsed = decode::First(body);
  if (!parsed || !parsed->is_object()) return std::string(body);
  json::Value obj = std::move(*parsed);
  bool changed = false;
  for (const auto& [key, raw] : ExtraBody) {
    auto [raw_name, forced] = extraName(key);
    const std::string name = CoerceUTF8(raw_name);
    if (name.empty() || ReservedExtraNames().contains(name)) continue;
    if (!forced && obj.Find(name) != nullptr) continue;
    auto value = json::ParseValue(raw);
    if (!value) continue;
    obj.Set(name, withSession(std::move(*value), session_id));
    changed = true;
  }
  if (!changed) return std::string(body);
  Normalize(obj);
  json::EncodeOptions opts;
  opts.escape_html = false;
  return json::Encode(obj, opts);
}

nlohmann::ordered_json WireSpecToJSON(const WireSpec& w) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!w.WireNames.empty()) out["wireNames"] = w.WireNames;
  if (!w.ExtraBody.empty()) {
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    for (const auto& [k, raw] : w.ExtraBody) {
      auto v = json::ParseValue(raw);
      extra[k] = v ? json::ToNlohmann(*v) : nlohmann::ordered_json(nullptr);
    }
    out["extraBody"] = std::move(extra);
  }
  return out;
}

void AppendWireSpec(json::Value& record, const WireSpec& w) {
  if (!w.WireNames.empty()) {
    json::Value names = json::Value::Object();
    for (const auto& [k, v] : w.WireNames) names.Append(k, json::Value::String(v));
    record.Set("wireNames", std::move(names));
  }
  if (!w.ExtraBody.empty()) {
    json::Value extra = json::Value::Object();
    for (const auto& [k, raw] : w.ExtraBody) {
      auto v = json::ParseValue(raw);
      extra.Append(k, v ? std::move(*v) : json::Value::Null());
    }
    record.Set("extraBody", std::move(extra));
  }
}

Result<WireSpec> WireSpecFromRecord(const json::Value& record, std::string_view src) {
  static const std::vector<std::string_view> kFields = {"wireNames", "extraBody"};
  WireSpec w;
  auto r = decode::Object(record, decode::Ctx{src, "WireSpec"}, kFields, [&](size_t f, const json::Value& x) {
    decode::Ctx c{src, "WireSpec." + std::string(kFields[f])};
    return f == 0 ? decode::StringMap(x, c, w.WireNames) : decode::RawMap(x, c, w.ExtraBody);
  });
  if (!r) return Fail(r.error());
  return w;
}

}  // namespace deck::provider
