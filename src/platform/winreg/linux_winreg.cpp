#include <mutex>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "platform/winreg/winreg.h"

namespace deck::platform::winreg {

using Json = nlohmann::ordered_json;

namespace {

std::mutex& HiveMu() {
  static std::mutex mu;
  return mu;
}

// "A/B\\C\\" -> "A\\B\\C".
std::string NormalizeKey(std::string_view key) {
  std::string out;
  for (const auto& part : Split(ReplaceAll(key, "/", "\\"), "\\")) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

std::string TypeName(const Value& v) {
  const ValueType t = v.type;
  switch (t) {
    case ValueType::kString:
      return "REG_SZ";
    case ValueType::kExpandString:
      return "REG_EXPAND_SZ";
    case ValueType::kDword:
      return "REG_DWORD";
    case ValueType::kQword:
      return "REG_QWORD";
    case ValueType::kMultiString:
      return "REG_MULTI_SZ";
    case ValueType::kBinary:
      return "REG_BINARY";
    case ValueType::kRaw:
      return "REG_" + std::to_string(v.rawType);
  }
  return "REG_SZ";
}

Json EncodeValue(const Value& v) {
  Json j = Json::object();
  j["type"] = TypeName(v);
  switch (v.type) {
    case ValueType::kString:
    case ValueType::kExpandString:
      j["data"] = v.str;
      break;
    case ValueType::kDword:
    case ValueType::kQword:
      j["data"] = v.num;
      break;
    case ValueType::kMultiString:
      j["data"] = v.multi;
      break;
    case ValueType::kBinary:
    case ValueType::kRaw:
      j["data"] = StdEncoding.Encode(v.bin);
      break;
  }
  return j;
}

std::optional<Value> DecodeValue(const Json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string() || !j.contains("data")) return std::nullopt;
  const std::string t = j["type"].get<std::string>();
  const Json& d = j["data"];
  Value v;
  if (t == "REG_SZ" || t == "REG_EXPAND_SZ") {
    if (!d.is_string()) return std::nullopt;
    v.type = t == "REG_SZ" ? ValueType::kString : ValueType::kExpandString;
    v.str = d.get<std::string>();
  } else if (t == "REG_DWORD" || t == "REG_QWORD") {
    if (!d.is_number_unsigned() && !d.is_number_integer()) return std::nullopt;
    v.type = t == "REG_DWORD" ? ValueType::kDword : ValueType::kQword;
    v.num = d.get<uint64_t>();
  } else if (t == "REG_MULTI_SZ") {
    if (!d.is_array()) return std::nullopt;
    v.type = ValueType::kMultiString;
    for (const auto& s : d) {
      if (!s.is_string()) return std::nullopt;
      v.multi.push_back(s.get<std::string>());
    }
  } else if (t == "REG_BINARY" || (t.size() > 4 && t.find_first_not_of("0123456789", 4) == std::string::npos)) {
    if (!d.is_string()) return std::nullopt;
    auto bytes = StdEncoding.Decode(d.get<std::string>());
    if (!bytes) return std::nullopt;
    if (t == "REG_BINARY") {
      v.type = ValueType::kBinary;
    } else {
      if (t.size() > 14) return std::nullopt;
      const uint64_t code = std::stoull(t.substr(4));
      if (code > UINT32_MAX) return std::nullopt;
      v.type = ValueType::kRaw;
      v.rawType = static_cast<uint32_t>(code);
    }
    v.bin = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  return v;
}

// The whole hive: an object from normalised key path to an object of values.
Result<Json> Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (Is(data.error(), deck::ErrNotExist())) return Json::object();
    return Fail(Errorf("read registry hive: %w", data.error()));
  }
  if (TrimSpace(*data).empty()) return Json::object();
  auto j = json::Unmarshal(*data);
  if (!j) return Fail(Errorf("parse registry hive %s: %w", path, j.error()));
  if (!j->is_object()) return Fail(Errorf("parse registry hive %s: not an object", path));
  return *j;
}

Result<void> Store(const std::string& path, const Json& hive) {
  return atomicfile::WriteFile(path, json::Marshal(hive), 0600);
}

// The stored key name matching key without case, or nullptr.
const std::string* FindKey(const Json& hive, const std::string& key) {
  for (auto it = hive.begin(); it != hive.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.key();
  }
  return nullptr;
}

const std::string* FindName(const Json& values, std::string_view name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.key();
  }
  return nullptr;
}

}  // namespace

const Error& ErrNotExist() {
  static const Error& err = *new Error("The system cannot find the file specified.");
  return err;
}

Result<Value> Hive::GetValue(std::string_view key, std::string_view name) const {
  std::lock_guard lock(HiveMu());
  auto hive = Load(path_);
  if (!hive) return Fail(hive.error());
  const std::string* k = FindKey(*hive, NormalizeKey(key));
  if (!k) return Fail(ErrNotExist());
  const Json& values = (*hive)[*k];
  const std::string* n = FindName(values, name);
  if (!n) return Fail(ErrNotExist());
  auto v = DecodeValue(values[*n]);
  if (!v) return Fail(Errorf("registry value %s\\%s is damaged", *k, *n));
  return *v;
}

Result<std::string> Hive::GetString(std::string_view key, std::string_view name) const {
  auto v = GetValue(key, name);
  if (!v) return Fail(v.error());
  if (v->type != ValueType::kString && v->type != ValueType::kExpandString) {
    return Fail(Error("The system could not find the environment option that was entered. (unexpected value type)"));
  }
  return v->str;
}

Result<void> Hive::SetValue(std::string_view key, std::string_view name, const Value& value) {
  std::lock_guard lock(HiveMu());
  auto hive = Load(path_);
  if (!hive) return Fail(hive.error());
  const std::string norm = NormalizeKey(key);
  // Parents exist whenever a child does, as in the registry.
  std::string prefix;
  std::string stored;
  for (const auto& part : Split(norm, "\\")) {
    prefix = prefix.empty() ? part : prefix + "\\" + part;
    const std::string* k = FindKey(*hive, prefix);
    if (!k) (*hive)[prefix] = Json::object();
    stored = k ? *k : prefix;
    prefix = stored;
  }
  Json& values = (*hive)[stored];
  const std::string* n = FindName(values, name);
  values[n ? *n : std::string(name)] = EncodeValue(value);
  return Store(path_, *hive);
}

Result<void> Hive::SetString(std::string_view key, std::string_view name, std::string_view value) {
  Value v;
  v.type = ValueType::kString;
  v.str = std::string(value);
  return SetValue(key, name, v);
}

Result<void> Hive::DeleteValue(std::string_view key, std::string_view name) {
  std::lock_guard lock(HiveMu());
  auto hive = Load(path_);
  if (!hive) return Fail(hive.error());
  const std::string* k = FindKey(*hive, NormalizeKey(key));
  if (!k) return Fail(ErrNotExist());
  Json& values = (*hive)[*k];
  const std::string* n = FindName(values, name);
  if (!n) return Fail(ErrNotExist());
  values.erase(*n);
  return Store(path_, *hive);
}

Result<std::vector<std::string>> Hive::ValueNames(std::string_view key) const {
  std::lock_guard lock(HiveMu());
  auto hive = Load(path_);
  if (!hive) return Fail(hive.error());
  const std::string* k = FindKey(*hive, NormalizeKey(key));
  if (!k) return Fail(ErrNotExist());
  std::vector<std::string> out;
  for (auto it = (*hive)[*k].begin(); it != (*hive)[*k].end(); ++it) out.push_back(it.key());
  return out;
}

Result<std::vector<std::string>> Hive::SubKeys(std::string_view key) const {
  std::lock_guard lock(HiveMu());
  auto hive = Load(path_);
  if (!hive) return Fail(hive.error());
  const std::string norm = NormalizeKey(key);
  const std::string* k = FindKey(*hive, norm);
  if (!k) return Fail(ErrNotExist());
  const std::string prefix = *k + "\\";
  std::vector<std::string> out;
  for (auto it = hive->begin(); it != hive->end(); ++it) {
    if (it.key().size() <= prefix.size() || !EqualFold(it.key().substr(0, prefix.size()), prefix)) continue;
    std::string rest = it.key().substr(prefix.size());
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

bool Hive::KeyExists(std::string_view key) const {
  std::lock_guard lock(HiveMu());
  auto hive = Load(path_);
  return hive && FindKey(*hive, NormalizeKey(key)) != nullptr;
}

Result<void> Hive::CreateKey(std::string_view key) {
  std::lock_guard lock(HiveMu());
  auto hive = Load(path_);
  if (!hive) return Fail(hive.error());
  if (NormalizeKey(key).empty()) return Fail(Error("registry key path is empty"));
  std::string prefix;
  bool changed = false;
  for (const auto& part : Split(NormalizeKey(key), "\\")) {
    prefix = prefix.empty() ? part : prefix + "\\" + part;
    if (const std::string* k = FindKey(*hive, prefix)) {
      prefix = *k;
    } else {
      (*hive)[prefix] = Json::object();
      changed = true;
    }
  }
  if (!changed) return {};
  return Store(path_, *hive);
}

Result<void> Hive::DeleteKey(std::string_view key) {
  std::lock_guard lock(HiveMu());
  auto hive = Load(path_);
  if (!hive) return Fail(hive.error());
  const std::string* k = FindKey(*hive, NormalizeKey(key));
  if (!k) return Fail(ErrNotExist());
  const std::string stored = *k;
  const std::string prefix = stored + "\\";
  Json kept = Json::object();
  for (auto it = hive->begin(); it != hive->end(); ++it) {
    if (EqualFold(it.key(), stored)) continue;
    if (it.key().size() > prefix.size() && EqualFold(it.key().substr(0, prefix.size()), prefix)) continue;
    kept[it.key()] = it.value();
  }
  return Store(path_, kept);
}

std::string CurrentUserPath() { return JoinPath(ParentDir(datadir::AppDataBaseDir()), "kavra-deck-hkcu.json"); }

Hive CurrentUser() { return Hive(CurrentUserPath()); }

std::string ExpandEnvironmentStrings(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    std::size_t end = text.find('%', i + 1);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, end - i - 1);
    auto v = name.empty() ? std::nullopt : Getenv(name);
    if (v) {
      out += *v;
      i = end + 1;
    } else {
      // Left as written; the closing % may open the next reference.
      out.append(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

}  // namespace deck::platform::winreg
