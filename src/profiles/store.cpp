#include "profiles/store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "secretbox/secretbox.h"

namespace deck::profiles {

namespace {

constexpr std::string_view kExt = ".json";

std::string TimeText(const Time& t) { return FormatRFC3339Nano(t.UTC()); }

// A time member: absent, null or "" is the zero time; other text must parse.
Time ReadTime(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Time();
  if (!it->is_string()) throw std::runtime_error(Sprintf("%s: want an RFC 3339 text", key));
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return Time();
  auto t = ParseRFC3339(s);
  if (!t) throw std::runtime_error(Sprintf("%s: %s", key, t.error().message()));
  return *t;
}

std::string ReadString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(Sprintf("%s: want a string", key));
  return it->get<std::string>();
}

std::map<std::string, std::string> ReadMap(const Json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object()) throw std::runtime_error(Sprintf("%s: want an object", key));
  for (auto m = it->begin(); m != it->end(); ++m) {
    if (m->is_null()) {
      out[m.key()] = "";
      continue;
    }
    if (!m->is_string()) throw std::runtime_error(Sprintf("%s.%s: want a string", key, m.key()));
    out[m.key()] = m->get<std::string>();
  }
  return out;
}

void RequireObject(const Json& j) {
  if (!j.is_object()) throw std::runtime_error("want a JSON object");
}

bool IsHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsLowerAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// The decoded record, or the decoder's complaint.
template <class T>
Result<T> Decode(std::string_view text) {
  auto j = json::Unmarshal(text);
  if (!j) return Fail(j.error());
  try {
    return j->get<T>();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// The record's JSON text: indented by `indent`, compact when it is empty.
template <class T>
Result<std::string> Encode(const T& v, std::string_view indent) {
  try {
    json::MarshalOptions opts;
    opts.indent = std::string(indent);
    return json::Marshal(Json(v), opts);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove " + path, errno));
  return {};
}

// Names of the regular entries of dir whose name without ".json" passes valid.
Result<std::vector<std::string>> Stems(const std::string& dir, bool (*valid)(std::string_view)) {
  auto entries = ListDir(dir);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (e.is_dir || !HasSuffix(e.name, kExt)) continue;
    std::string stem = e.name.substr(0, e.name.size() - kExt.size());
    if (valid(stem)) out.push_back(std::move(stem));
  }
  return out;
}

}  // namespace

void to_json(Json& j, const Profile& p) {
  j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["mapping"] = Json::object();
  for (const auto& [k, v] : p.Mapping) j["mapping"][k] = v;
  j["models"] = Json::object();
  for (const auto& [k, v] : p.Models) j["models"][k] = v;
  j["createdAt"] = TimeText(p.CreatedAt);
  j["updatedAt"] = TimeText(p.UpdatedAt);
}

void from_json(const Json& j, Profile& p) {
  RequireObject(j);
  p.ID = ReadString(j, "id");
  p.Name = ReadString(j, "name");
  p.Mapping = ReadMap(j, "mapping");
  p.Models = ReadMap(j, "models");
  p.CreatedAt = ReadTime(j, "createdAt");
  p.UpdatedAt = ReadTime(j, "updatedAt");
}

void to_json(Json& j, const ToolState& s) {
  j = Json::object();
  j["tool"] = s.Tool;
  j["profileId"] = s.ProfileID;
  j["filePath"] = s.FilePath;
  j["txId"] = s.TxID;
  j["appliedAt"] = TimeText(s.AppliedAt);
  j["spec"] = s.SpecJSON.empty() ? Json(nullptr) : Json(StdEncoding.Encode(s.SpecJSON));
}

void from_json(const Json& j, ToolState& s) {
  RequireObject(j);
  s.Tool = ReadString(j, "tool");
  s.ProfileID = ReadString(j, "profileId");
  s.FilePath = ReadString(j, "filePath");
  s.TxID = ReadString(j, "txId");
  s.AppliedAt = ReadTime(j, "appliedAt");
  std::string spec = ReadString(j, "spec");
  auto raw = StdEncoding.Decode(spec);
  if (!raw) throw std::runtime_error("spec: " + raw.error().message());
  s.SpecJSON = std::move(*raw);
}

void to_json(Json& j, const ToolStateView& v) {
  j = Json::object();
  j["tool"] = v.Tool;
  j["profileId"] = v.ProfileID;
  if (!v.ProfileName.empty()) j["profileName"] = v.ProfileName;
  j["filePath"] = v.FilePath;
  j["appliedAt"] = TimeText(v.AppliedAt);
  j["keys"] = v.Keys;
}

void from_json(const Json& j, ToolStateView& v) {
  RequireObject(j);
  v.Tool = ReadString(j, "tool");
  v.ProfileID = ReadString(j, "profileId");
  v.ProfileName = ReadString(j, "profileName");
  v.FilePath = ReadString(j, "filePath");
  v.AppliedAt = ReadTime(j, "appliedAt");
  v.Keys.clear();
  if (auto it = j.find("keys"); it != j.end() && it->is_array()) {
    for (const auto& k : *it) v.Keys.push_back(k.get<std::string>());
  }
}

const Error& ErrNotFound() {
  static const Error& err = *new Error("不存在");
  return err;
}

Error profileNotFound() { return Errorf("档案%w,可能已被删除,请刷新列表", ErrNotFound()); }

bool ValidProfileID(std::string_view id) {
  return id.size() >= 16 && id.size() <= 64 && std::all_of(id.begin(), id.end(), IsHexLower);
}

bool ValidStateName(std::string_view tool) {
  if (tool.empty() || tool.size() > 64 || !IsLowerAlnum(tool[0])) return false;
  return std::all_of(tool.begin() + 1, tool.end(),
                     [](char c) { return IsLowerAlnum(c) || c == '.' || c == '_' || c == '-'; });
}

Result<std::string> NewID() {
  auto bytes = RandomBytes(12);
  if (!bytes) return Fail(Errorf("生成档案 ID 失败: %w", bytes.error()));
  return HexEncode(*bytes);
}

Result<std::string> Store::profilePath(std::string_view id) const {
  if (!ValidProfileID(id)) return Fail(Errorf("档案 ID 不合法: %q,请刷新列表后重试", id));
  return JoinPath(root_, std::string(id) + std::string(kExt));
}

Result<std::string> Store::statePath(std::string_view tool) const {
  if (!ValidStateName(tool)) return Fail(Errorf("工具 ID 不合法: %q", tool));
  return JoinPath(JoinPath(root_, kStateDirName), std::string(tool) + std::string(kExt));
}

Result<std::vector<Profile>> Store::listLocked() const {
  auto stems = Stems(root_, ValidProfileID);
  if (!stems) {
    if (stems.error().Is(ErrNotExist())) return std::vector<Profile>{};
    return Fail(Errorf("读取档案目录失败: %w", stems.error()));
  }
  std::vector<Profile> out;
  for (const auto& id : *stems) {
    auto text = ReadFile(JoinPath(root_, id + std::string(kExt)));
    if (!text) continue;
    auto p = Decode<Profile>(*text);
    if (!p || p->ID != id) continue;  // a copied or renamed file is not that profile
    out.push_back(std::move(*p));
  }
  std::stable_sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt < b.UpdatedAt;
    return a.ID < b.ID;
  });
  return out;
}

Result<std::vector<Profile>> Store::List() const {
  std::lock_guard lock(mu_);
  return listLocked();
}

Result<Profile> Store::Get(std::string_view id) const {
  auto path = profilePath(id);
  if (!path) return Fail(path.error());
  std::lock_guard lock(mu_);
  auto text = ReadFile(*path);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return Fail(profileNotFound());
    return Fail(Errorf("读取档案失败: %w", text.error()));
  }
  auto p = Decode<Profile>(*text);
  if (!p) return Fail(Errorf("档案文件已损坏,请删除该档案后重新保存: %w", p.error()));
  return *p;
}

Result<void> Store::Put(const Profile& p) {
  auto path = profilePath(p.ID);
  if (!path) return Fail(path.error());
  std::lock_guard lock(mu_);
  if (!Exists(*path)) {
    auto all = listLocked();
    if (!all) return Fail(all.error());
    if (all->size() >= kMaxProfiles) return Fail(Errorf("档案已达 %d 个上限,请先删除不用的档案", kMaxProfiles));
  }
  auto text = Encode(p, "  ");
  if (!text) return Fail(Errorf("序列化档案失败: %w", text.error()));
  if (auto w = atomicfile::WriteFile(*path, *text, 0600); !w) {
    return Fail(Errorf("写入档案失败,请检查磁盘空间与目录权限: %w", w.error()));
  }
  return {};
}

Result<void> Store::Delete(std::string_view id) {
  auto path = profilePath(id);
  if (!path) return Fail(path.error());
  std::lock_guard lock(mu_);
  if (auto r = RemoveFile(*path); !r) {
    if (r.error().Is(ErrNotExist())) return Fail(profileNotFound());
    return Fail(Errorf("删除档案失败: %w", r.error()));
  }
  return {};
}

Result<std::optional<ToolState>> Store::LoadState(std::string_view tool) const {
  auto path = statePath(tool);
  if (!path) return Fail(path.error());
  std::lock_guard lock(mu_);
  auto text = ReadFile(*path);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return std::optional<ToolState>();
    return Fail(Errorf("读取账本失败: %w", text.error()));
  }
  auto opened = secretbox::Open(TrimSpace(*text));
  if (!opened) {
    return Fail(Errorf("账本无法解开(文件损坏或换过系统用户),请在档案页「丢弃账本」后重新切换: %w", opened.error()));
  }
  auto state = Decode<ToolState>(*opened);
  if (!state) return Fail(Errorf("账本内容已损坏,请在档案页「丢弃账本」: %w", state.error()));
  return std::optional<ToolState>(std::move(*state));
}

Result<void> Store::SaveState(const ToolState& state) {
  auto path = statePath(state.Tool);
  if (!path) return Fail(path.error());
  auto compact = Encode(state, "");
  if (!compact) return Fail(Errorf("序列化账本失败: %w", compact.error()));
  auto sealed = secretbox::Seal(*compact);
  if (!sealed) return Fail(Errorf("加密账本失败: %w", sealed.error()));
  std::lock_guard lock(mu_);
  if (auto d = MkdirAll(JoinPath(root_, kStateDirName), 0700); !d) {
    return Fail(Errorf("创建账本目录失败: %w", d.error()));
  }
  if (auto w = atomicfile::WriteFile(*path, *sealed, 0600); !w) {
    return Fail(Errorf("写入账本失败,请检查磁盘空间与目录权限: %w", w.error()));
  }
  return {};
}

Result<void> Store::DeleteState(std::string_view tool) {
  auto path = statePath(tool);
  if (!path) return Fail(path.error());
  std::lock_guard lock(mu_);
  if (auto r = RemoveFile(*path); !r && !r.error().Is(ErrNotExist())) {
    return Fail(Errorf("删除账本失败: %w", r.error()));
  }
  return {};
}

Result<std::vector<std::string>> Store::StateTools() const {
  std::lock_guard lock(mu_);
  auto stems = Stems(JoinPath(root_, kStateDirName), ValidStateName);
  if (!stems) {
    if (stems.error().Is(ErrNotExist())) return std::vector<std::string>{};
    return Fail(Errorf("读取账本目录失败: %w", stems.error()));
  }
  std::sort(stems->begin(), stems->end());
  return *stems;
}

}  // namespace deck::profiles
