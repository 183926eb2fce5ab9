#include "shellmenu/manager.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::shellmenu {

namespace {

constexpr std::string_view kClassicMenuKey =
    "Software\\Classes\\CLSID\\{86ca1aa0-34aa-4e8b-a509-50c905bae2a2}\\InprocServer32";

void sortValues(std::vector<Value>& values) {
  std::ranges::stable_sort(values, [](const Value& a, const Value& b) { return ToLowerASCII(a.Name) < ToLowerASCII(b.Name); });
}

bool allDigits(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

Result<void> assertAll(const std::vector<KeyDump>& keys) {
  for (const auto& k : keys) {
    if (auto r = AssertOwned(k.Path); !r) return r;
  }
  return {};
}

std::string backupStamp(const Time& t) {
  const CivilTime c = t.Civil();
  return Sprintf("backup-%04d%02d%02d-%02d%02d%02d.%03d", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 t.Nanosecond() / 1000000);
}

int backslashes(std::string_view p) { return static_cast<int>(std::ranges::count(p, '\\')); }

}  // namespace

void to_json(Json& j, const Status& s) {
  j = Json::object();
  j["installed"] = s.installed;
  j["partial"] = s.partial;
  j["items"] = s.items;
  j["installedExe"] = s.installedExe;
  j["backupCount"] = s.backupCount;
  j["win11"] = s.win11;
  j["build"] = s.build;
  j["classicMenu"] = s.classicMenu;
}

void to_json(Json& j, const BackupInfo& b) {
  j = Json::object();
  j["file"] = b.file;
  j["createdAt"] = FormatRFC3339Nano(b.createdAt);
  j["reason"] = b.reason;
  j["keyCount"] = b.keyCount;
  j["items"] = b.items;
}

bool ValidBackupName(std::string_view name) {
  // backup-YYYYMMDD-HHMMSS.mmm[-N].json
  if (!HasPrefix(name, "backup-") || !HasSuffix(name, ".json")) return false;
  std::string_view s = name.substr(7, name.size() - 12);
  if (s.size() < 19 || !allDigits(s, 8) || s[8] != '-' || !allDigits(s.substr(9), 6) || s[15] != '.' ||
      !allDigits(s.substr(16), 3)) {
    return false;
  }
  s.remove_prefix(19);
  if (s.empty()) return true;
  return s.size() >= 2 && s[0] == '-' && allDigits(s.substr(1), s.size() - 1);
}

std::vector<std::string> itemsInDump(const std::vector<KeyDump>& keys) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& root : Roots()) {
    const std::string prefix = ToLowerASCII(root) + "\\shell\\";
    for (const auto& k : keys) {
      const std::string lower = ToLowerASCII(k.Path);
      if (!HasPrefix(lower, prefix)) continue;
      const std::string_view rest = std::string_view(k.Path).substr(prefix.size());
      if (rest.empty() || rest.find('\\') != std::string_view::npos) continue;
      std::string id = idFromSubKey(rest);
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
  }
  return out;
}

Manager::Manager(std::shared_ptr<Registry> reg, std::string dir, std::function<Time()> now)
    : reg_(std::move(reg)), dir_(std::move(dir)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Now().Local(); };
}

Result<void> Manager::walk(const std::string& path, int depth, std::vector<KeyDump>& out) {
  if (depth > kMaxDepth) return Fail(Errorf("failed: %s 层级过深,已停止读取", path));
  if (out.size() >= kMaxKeys) return Fail(Errorf("failed: 右键菜单子树键数量异常(超过 %d),已停止读取", kMaxKeys));
  auto read = reg_->ReadKey(path);
  if (!read) return Fail(Errorf("failed: 读取 %s: %w", path, read.error()));
  if (!read->exists) return {};
  sortValues(read->values);
  out.push_back({path, std::move(read->values)});
  auto subs = reg_->SubKeys(path);
  if (!subs) return Fail(Errorf("failed: 列出 %s 的子键: %w", path, subs.error()));
  std::ranges::sort(*subs);
  for (const auto& name : *subs) {
    if (auto r = walk(path + "\\" + name, depth + 1, out); !r) return r;
  }
  return {};
}

Result<std::vector<KeyDump>> Manager::snapshot() {
  std::vector<KeyDump> out;
  for (const auto& root : Roots()) {
    if (auto r = walk(root, 0, out); !r) return Fail(r.error());
  }
  return out;
}

Result<Status> Manager::GetStatus() {
  Status st;
  std::array<std::vector<std::string>, 2> ids;
  std::array<bool, 2> present = {false, false};
  for (size_t i = 0; i < Roots().size(); ++i) {
    const std::string& root = Roots()[i];
    auto read = reg_->ReadKey(root);
    if (!read) return Fail(Errorf("failed: 读取 %s: %w", root, read.error()));
    if (!read->exists) continue;
    present[i] = true;
    auto subs = reg_->SubKeys(root + "\\shell");
    if (!subs) return Fail(Errorf("failed: 列出 %s 的子项: %w", root, subs.error()));
    std::ranges::sort(*subs);
    for (const auto& name : *subs) {
      ids[i].push_back(idFromSubKey(name));
      if (!st.installedExe.empty()) continue;
      auto cmd = reg_->ReadKey(root + "\\shell\\" + name + "\\command");
      if (!cmd || !cmd->exists) continue;
      for (const auto& v : cmd->values) {
        if (v.Name.empty()) {
          st.installedExe = ExeFromCommand(v.Str);
          break;
        }
      }
    }
  }
  st.installed = present[0] || present[1];
  std::set<std::string> seen;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      if (seen.insert(id).second) st.items.push_back(id);
    }
  }
  st.partial = present[0] != present[1] || (present[0] && Join(ids[0], ",") != Join(ids[1], ","));
  st.backupCount = static_cast<int>(ListBackups().size());
  st.build = reg_->CurrentBuild();
  st.win11 = st.build >= 22000;
  auto classic = reg_->ReadKey(std::string(kClassicMenuKey));
  st.classicMenu = classic && classic->exists;
  return st;
}

Result<std::vector<RegChange>> Manager::Preview(const Spec& spec) {
  const std::vector<KeyDump> plan = spec.Plan();
  if (auto r = assertAll(plan); !r) return Fail(r.error());
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  std::map<std::string, const KeyDump*> current;
  for (const auto& k : *snap) current[ToLowerASCII(k.Path)] = &k;
  std::set<std::string> planned;
  std::vector<RegChange> out;
  for (const auto& key : plan) {
    planned.insert(ToLowerASCII(key.Path));
    auto it = current.find(ToLowerASCII(key.Path));
    const KeyDump* now = it == current.end() ? nullptr : it->second;
    for (const auto& v : key.Values) {
      RegChange c;
      c.Op = "set";
      c.Key = "HKCU\\" + key.Path;
      c.Name = v.Name;
      c.Type = TypeName(v.Type);
      c.Value = v.Display();
      if (now) {
        for (const auto& cur : now->Values) {
          if (EqualFold(cur.Name, v.Name)) {
            c.Exists = true;
            c.Old = cur.Display();
            c.Unchanged = sameValue(cur, v);
            break;
          }
        }
      }
      out.push_back(std::move(c));
    }
    if (!now) continue;
    for (const auto& cur : now->Values) {
      const bool kept = std::ranges::any_of(key.Values, [&](const Value& v) { return EqualFold(v.Name, cur.Name); });
      if (kept) continue;
      RegChange c;
      c.Op = "delete-value";
      c.Key = "HKCU\\" + key.Path;
      c.Name = cur.Name;
      c.Type = TypeName(cur.Type);
      c.Old = cur.Display();
      c.Exists = true;
      out.push_back(std::move(c));
    }
  }
  for (const auto& k : *snap) {
    if (planned.contains(ToLowerASCII(k.Path))) continue;
    RegChange c;
    c.Op = "delete-key";
    c.Key = "HKCU\\" + k.Path;
    c.Exists = true;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> Manager::backupNames() {
  std::vector<std::string> out;
  auto entries = ListDir(dir_);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !ValidBackupName(e.name)) continue;
    if (auto st = Stat(JoinPath(dir_, e.name)); st && st->type == FileType::kDir) continue;
    out.push_back(e.name);
  }
  std::ranges::sort(out);
  return out;
}

void Manager::prune(const std::string& spare) {
  const std::vector<std::string> names = backupNames();
  if (names.size() <= kKeptBackups) return;
  for (size_t i = 0; i + kKeptBackups < names.size(); ++i) {
    if (names[i] == spare) continue;
    std::error_code ec;
    std::filesystem::remove(JoinPath(dir_, names[i]), ec);  // a leftover is pruned next time
  }
}

Result<std::string> Manager::backup(const std::string& reason) {
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  if (snap->empty()) return std::string();
  const Time t = now_();
  Json j = Json::object();
  j["version"] = 1;
  j["createdAt"] = FormatRFC3339Nano(t);
  j["reason"] = reason;
  j["keys"] = Json::array();
  for (const auto& k : *snap) j["keys"].push_back(k);
  const std::string data = json::Marshal(j);
  if (auto r = MkdirAll(dir_, 0755); !r) return Fail(Errorf("failed: 创建备份目录: %w", r.error()));
  const std::string stem = backupStamp(t);
  std::string name;
  for (int n = 0; n <= 99; ++n) {
    const std::string candidate = n == 0 ? stem + ".json" : Sprintf("%s-%d.json", stem, n);
    auto st = Lstat(JoinPath(dir_, candidate));
    if (!st && Is(st.error(), deck::ErrNotExist())) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) return Fail(Error("failed: 备份文件名冲突过多"));
  if (auto r = atomicfile::WriteFile(JoinPath(dir_, name), data, 0600); !r) {
    return Fail(Errorf("failed: 写入备份: %w", r.error()));
  }
  prune(name);
  return name;
}

Result<BackupFile> Manager::readBackup(std::string_view name) {
  if (!ValidBackupName(name)) return Fail(Errorf("invalid: 不是有效的备份文件名 %q", name));
  auto data = ReadFile(JoinPath(dir_, name));
  if (!data) {
    if (Is(data.error(), deck::ErrNotExist())) return Fail(Errorf("not-found: 备份 %s 不存在,可能已被清理", name));
    return Fail(Errorf("failed: 读取备份: %w", data.error()));
  }
  auto j = json::Unmarshal(*data);
  if (!j) return Fail(Errorf("invalid: 备份文件已损坏: %w", j.error()));
  if (!j->is_object()) return Fail(Errorf("invalid: 备份文件已损坏: %w", Error("not a JSON object")));
  BackupFile b;
  b.version = 0;
  if (auto it = j->find("version"); it != j->end() && it->is_number_integer()) {
    b.version = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = j->find("createdAt"); it != j->end() && it->is_string()) {
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return Fail(Errorf("invalid: 备份文件已损坏: %w", t.error()));
    b.createdAt = *t;
  }
  if (auto it = j->find("reason"); it != j->end() && it->is_string()) b.reason = it->get<std::string>();
  if (auto it = j->find("keys"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Errorf("invalid: 备份文件已损坏: %w", Error("keys is not a list")));
    for (const auto& one : *it) {
      auto k = keyDumpFromJSON(one);
      if (!k) return Fail(Errorf("invalid: 备份文件已损坏: %w", k.error()));
      b.keys.push_back(std::move(*k));
    }
  }
  if (b.version != 1) return Fail(Errorf("invalid: 不认识的备份版本 %d", b.version));
  for (const auto& k : b.keys) {
    if (auto r = AssertOwned(k.Path); !r) return Fail(Errorf("invalid: 备份里含有越界的键,拒绝还原: %w", r.error()));
  }
  return b;
}

std::vector<BackupInfo> Manager::ListBackups() {
  std::vector<BackupInfo> out;
  std::vector<std::string> names = backupNames();
  std::ranges::reverse(names);
  for (const auto& name : names) {
    auto b = readBackup(name);
    if (!b) continue;
    out.push_back({name, b->createdAt, b->reason, static_cast<int>(b->keys.size()), itemsInDump(b->keys)});
  }
  return out;
}

Result<void> Manager::deleteTree(const std::string& path, int depth) {
  if (auto r = AssertOwned(path); !r) return r;
  if (depth > kMaxDepth) return Fail(Errorf("failed: %s 层级过深,已停止删除", path));
  auto subs = reg_->SubKeys(path);
  if (!subs) return Fail(Errorf("failed: 列出 %s 的子键: %w", path, subs.error()));
  for (const auto& name : *subs) {
    if (auto r = deleteTree(path + "\\" + name, depth + 1); !r) return r;
  }
  if (auto r = reg_->DeleteKey(path); !r) return Fail(Errorf("failed: 删除 %s: %w", path, r.error()));
  return {};
}

Result<void> Manager::deleteAll() {
  for (const auto& root : Roots()) {
    if (auto r = deleteTree(root, 0); !r) return r;
  }
  return {};
}

Result<void> Manager::writeKeys(const std::vector<KeyDump>& keys) {
  std::vector<const KeyDump*> ordered;
  for (const auto& k : keys) ordered.push_back(&k);
  std::ranges::stable_sort(ordered, [](const KeyDump* a, const KeyDump* b) {
    return backslashes(a->Path) < backslashes(b->Path);
  });
  for (const KeyDump* k : ordered) {
    if (auto r = AssertOwned(k->Path); !r) return r;
    if (auto r = reg_->CreateKey(k->Path); !r) return Fail(Errorf("failed: 创建 %s: %w", k->Path, r.error()));
    for (const auto& v : k->Values) {
      if (auto r = reg_->SetValue(k->Path, v); !r) {
        return Fail(Errorf("failed: 写入 %s\\%s: %w", k->Path, v.Name, r.error()));
      }
    }
  }
  return {};
}

Result<void> Manager::replaceWith(const std::vector<KeyDump>& keys, const std::vector<KeyDump>& fallback,
                                  std::string_view backupName) {
  Result<void> step = deleteAll();
  if (step) step = writeKeys(keys);
  if (step) {
    reg_->Notify();
    return {};
  }
  Result<void> back = deleteAll();
  if (back) back = writeKeys(fallback);
  reg_->Notify();
  if (back) return step;
  // The menu is now in neither state; say so, and which backup puts it right.
  if (backupName.empty()) return Fail(Errorf("%w; 回滚失败: %v", step.error(), back.error()));
  return Fail(Errorf("%w; 回滚失败: %v,请用备份 %s 还原", step.error(), back.error(), backupName));
}

Result<std::string> Manager::Install(const Spec& spec) {
  if (spec.Items.empty()) return Fail(Error("empty: 至少勾选一项菜单"));
  const std::vector<KeyDump> plan = spec.Plan();
  if (auto r = assertAll(plan); !r) return Fail(r.error());
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  auto name = backup("before-install");
  if (!name) return Fail(name.error());
  if (auto r = replaceWith(plan, *snap, *name); !r) return Fail(r.error());
  return *name;
}

Result<std::string> Manager::Uninstall() {
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  if (snap->empty()) return std::string();
  auto name = backup("before-uninstall");
  if (!name) return Fail(name.error());
  if (auto r = replaceWith({}, *snap, *name); !r) return Fail(r.error());
  return *name;
}

Result<std::string> Manager::Restore(std::string_view backupName) {
  auto b = readBackup(backupName);
  if (!b) return Fail(b.error());
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  auto name = backup("before-restore");
  if (!name) return Fail(name.error());
  if (auto r = replaceWith(b->keys, *snap, *name); !r) return Fail(r.error());
  return *name;
}

}  // namespace deck::shellmenu
