#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "doctor/doctor.h"
#include "platform/process/process.h"

namespace deck::doctor {

InstallerHooks InstallerManager;
DetectToolsFn DetectInstalledTools;

void to_json(nlohmann::ordered_json& j, const FixPreview& p) {
  nlohmann::ordered_json changes = nullptr;
  if (!p.Changes.empty()) {
    changes = nlohmann::ordered_json::array();
    for (const auto& c : p.Changes) changes.push_back({{"target", c.target}, {"before", c.before}, {"after", c.after}});
  }
  j = nlohmann::ordered_json{{"fixId", p.FixID},   {"title", p.Title}, {"steps", p.Steps},
                             {"changes", changes}, {"backup", p.Backup}, {"undo", p.Undo},
                             {"needsAdmin", p.NeedsAdmin}};
  if (!p.Warning.empty()) j["warning"] = p.Warning;
}

void to_json(nlohmann::ordered_json& j, const FixResult& r) {
  j = nlohmann::ordered_json{
      {"fixId", r.FixID}, {"success", r.Success}, {"message", r.Message}, {"rollbackId", r.RollbackID}};
}

void to_json(nlohmann::ordered_json& j, const FixBackup& b) {
  j = nlohmann::ordered_json{
      {"id", b.ID}, {"fixId", b.FixID}, {"summary", b.Summary}, {"createdAt", FormatRFC3339Nano(b.CreatedAt)}};
}

nlohmann::ordered_json backupJSON(const backupRecord& r) {
  nlohmann::ordered_json j{{"id", r.ID},
                           {"fixId", r.FixID},
                           {"kind", r.Kind},
                           {"summary", r.Summary},
                           {"createdAt", FormatRFC3339Nano(r.CreatedAt)}};
  if (!r.Key.empty()) j["key"] = r.Key;
  if (!r.OldValue.empty()) j["oldValue"] = r.OldValue;
  if (r.OldExists) j["oldExists"] = true;
  if (!r.NewValue.empty()) j["newValue"] = r.NewValue;
  if (!r.CreatedFile.empty()) j["createdFile"] = r.CreatedFile;
  if (!r.SysenvRollbackID.empty()) j["sysenvRollbackId"] = r.SysenvRollbackID;
  if (!r.Streams.empty()) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& s : r.Streams) a.push_back({{"path", s.path}, {"content", s.content}});
    j["streams"] = a;
  }
  if (!r.Package.empty()) j["package"] = r.Package;
  return j;
}

Result<backupRecord> backupFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(Error("not an object"));
  backupRecord r;
  auto text = [&](const char* key, std::string& into) -> Result<void> {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return std::unexpected(Errorf("%s is not a string", key));
    into = j[key].get<std::string>();
    return {};
  };
  std::string created;
  for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &r.ID}, {"fixId", &r.FixID}, {"kind", &r.Kind}, {"summary", &r.Summary}, {"createdAt", &created},
           {"key", &r.Key}, {"oldValue", &r.OldValue}, {"newValue", &r.NewValue}, {"createdFile", &r.CreatedFile},
           {"sysenvRollbackId", &r.SysenvRollbackID}, {"package", &r.Package}}) {
    if (auto ok = text(k, *v); !ok) return std::unexpected(ok.error());
  }
  if (!created.empty()) {
    auto t = ParseRFC3339(created);
    if (!t) return std::unexpected(t.error());
    r.CreatedAt = *t;
  }
  if (j.contains("oldExists")) {
    if (!j["oldExists"].is_boolean()) return std::unexpected(Error("oldExists is not a boolean"));
    r.OldExists = j["oldExists"].get<bool>();
  }
  if (j.contains("streams") && !j["streams"].is_null()) {
    if (!j["streams"].is_array()) return std::unexpected(Error("streams is not a list"));
    for (const auto& s : j["streams"]) {
      if (!s.is_object() || !s.value("path", nlohmann::json()).is_string() ||
          !s.value("content", nlohmann::json()).is_string()) {
        return std::unexpected(Error("bad stream"));
      }
      r.Streams.push_back({s["path"].get<std::string>(), s["content"].get<std::string>()});
    }
  }
  return r;
}

// ---- the backup store ----

Result<std::string> saveBackup(backupRecord& rec) {
  auto dir = ops().backupDir();
  if (!dir) return std::unexpected(dir.error());
  if (auto ok = MkdirAll(*dir, 0755); !ok) return std::unexpected(Errorf("无法创建备份目录 %s: %w", *dir, ok.error()));
  if (rec.ID.empty()) rec.ID = NewUUIDv4();
  if (rec.CreatedAt.IsZero()) rec.CreatedAt = Now();
  // Written whole through a temporary file: a torn backup would leave an
  // applied fix without its undo.
  if (auto ok = atomicfile::WriteFile(JoinPath(*dir, rec.ID + ".json"), backupJSON(rec).dump(2) + "\n", 0600); !ok) {
    return std::unexpected(Errorf("无法写入备份: %w", ok.error()));
  }
  return rec.ID;
}

Result<backupRecord> loadBackup(const std::string& id) {
  if (id.empty() || id.find_first_of("/\\.") != std::string::npos) {
    return std::unexpected(Errorf("无效的备份编号 %q", id));
  }
  auto dir = ops().backupDir();
  if (!dir) return std::unexpected(dir.error());
  auto text = ReadFile(JoinPath(*dir, id + ".json"));
  if (!text) return std::unexpected(Errorf("找不到备份 %q（可能已还原过）: %w", id, text.error()));
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(Errorf("备份 %q 已损坏: %w", id, Error("invalid JSON")));
  auto rec = backupFromJSON(j);
  if (!rec) return std::unexpected(Errorf("备份 %q 已损坏: %w", id, rec.error()));
  return rec;
}

void removeBackup(const std::string& id) {
  auto dir = ops().backupDir();
  if (!dir) return;
  ::unlink(JoinPath(*dir, id + ".json").c_str());
}

Result<std::vector<FixBackup>> ListFixBackups() {
  auto dir = ops().backupDir();
  if (!dir) return std::unexpected(dir.error());
  auto entries = ListDir(*dir);
  if (!entries) {
    if (entries.error().Is(ErrNotExist())) return std::vector<FixBackup>{};
    return std::unexpected(entries.error());
  }
  std::vector<FixBackup> out;
  for (const auto& e : *entries) {
    if (e.is_dir || !HasSuffix(e.name, ".json")) continue;
    auto text = ReadFile(JoinPath(*dir, e.name));
    if (!text) continue;
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) continue;
    auto rec = backupFromJSON(j);
    if (!rec || rec->ID.empty()) continue;
    out.push_back({rec->ID, rec->FixID, rec->Summary, rec->CreatedAt});
  }
  std::stable_sort(out.begin(), out.end(), [](const FixBackup& a, const FixBackup& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

std::vector<std::string> rollbackIDSet() {
  std::vector<std::string> out;
  if (auto list = ops().listRollbacks()) {
    for (const auto& e : *list) out.push_back(e.ID);
  }
  return out;
}

std::string tailLines(std::string_view text, int n) {
  std::vector<std::string> lines;
  for (const auto& raw : Split(ReplaceAll(text, "\r", ""), "\n")) {
    std::string_view l = TrimSpace(raw);
    if (!l.empty()) lines.emplace_back(l);
  }
  if (n < 0) n = 0;
  if (lines.size() > static_cast<std::size_t>(n)) lines.erase(lines.begin(), lines.end() - n);
  return Join(lines, " / ");
}

// ---- restore ----

Result<void> restoreEnv(const backupRecord& rec, bool* kept) {
  if (kept) *kept = false;
  if (!rec.NewValue.empty()) {
    std::string now = ops().getUserEnv(rec.Key).value_or("");
    if (!now.empty() && !EqualFold(now, rec.NewValue)) {
      if (kept) *kept = true;
      return {};
    }
  }
  if (rec.OldExists) {
    if (auto ok = ops().setUserEnv(rec.Key, rec.OldValue); !ok) return ok;
    ops().setProcessEnv(rec.Key, rec.OldValue);
  } else {
    if (auto ok = ops().deleteUserEnv(rec.Key); !ok) return ok;
    ops().unsetProcessEnv(rec.Key);
  }
  if (!rec.CreatedFile.empty()) ::unlink(rec.CreatedFile.c_str());
  return {};
}

Result<int> restoreZoneStreams(const backupRecord& rec) {
  int count = 0;
  std::optional<Error> first;
  for (const auto& s : rec.Streams) {
    if (!ops().fileExists(s.path)) continue;
    if (auto ok = ops().writeZoneStream(s.path, s.content); ok) {
      ++count;
    } else if (!first) {
      first = ok.error();
    }
  }
  if (first) return std::unexpected(*first);
  return count;
}

Result<void> restoreGitConfig(const Context& ctx, const backupRecord& rec) {
  const std::string git = ops().detectGit ? ops().detectGit().gitExe : std::string();
  if (git.empty()) return std::unexpected(Error("找不到 Git，无法还原其设置"));
  std::vector<std::string> args = rec.OldExists ? std::vector<std::string>{"config", "--global", rec.Key, rec.OldValue}
                                                : std::vector<std::string>{"config", "--global", "--unset", rec.Key};
  auto out = runWithTimeout(ctx, std::chrono::seconds(10), git, args);
  if (!out) return std::unexpected(out.error());
  if (out->exitCode == 0 || (out->exitCode == 5 && !rec.OldExists)) return {};
  return std::unexpected(Errorf("git 返回 %d：%s", static_cast<int64_t>(out->exitCode), std::string(TrimSpace(out->stderrText))));
}

Result<void> restoreWingetPkg(const Context& ctx, const backupRecord& rec) {
  auto winget = ops().wingetExe ? ops().wingetExe() : std::string();
  if (winget.empty()) return std::unexpected(Errorf("找不到 winget，无法卸载 %s", rec.Package));
  auto out = runWithTimeout(ctx, std::chrono::minutes(20), winget,
                            {"uninstall", "--id", rec.Package, "-e", "--silent"});
  if (!out) return std::unexpected(out.error());
  if (out->exitCode != 0) {
    return std::unexpected(Errorf("winget 卸载返回 %d：%s", static_cast<int64_t>(out->exitCode), tailLines(out->stdoutText, 2)));
  }
  return {};
}

Result<FixResult> RestoreFix(const Context& ctx, const std::string& backupID) {
  auto rec = loadBackup(backupID);
  if (!rec) return std::unexpected(rec.error());
  std::string message;
  std::optional<Error> failure;
  if (rec->Kind == "env") {
    bool kept = false;
    if (auto ok = restoreEnv(*rec, &kept); !ok) failure = ok.error();
    message = kept ? "环境变量 " + rec->Key + " 已经被你改成了别的值，已保留你的设置，没有删除。"
                   : "已撤销对环境变量的修改。已打开的终端需要重开。";
  } else if (rec->Kind == "zone-id") {
    auto n = restoreZoneStreams(*rec);
    if (!n) failure = n.error();
    else message = Sprintf("已恢复 %d 个文件的下载标记。", static_cast<int64_t>(*n));
  } else if (rec->Kind == "git-config") {
    if (auto ok = restoreGitConfig(ctx, *rec); !ok) failure = ok.error();
    message = "已把 Git 设置改回原来的样子。";
  } else if (rec->Kind == "winget-install") {
    if (auto ok = restoreWingetPkg(ctx, *rec); !ok) failure = ok.error();
    message = "已卸载这次安装的 " + rec->Package + "。";
  } else if (rec->Kind == "sysenv-rollback") {
    if (auto ok = ops().applyRollback(rec->SysenvRollbackID); !ok) failure = ok.error();
    message = "已把 PATH 改回原样。已打开的终端需要重开。";
  } else {
    failure = Errorf("不认识的备份类型 %q", rec->Kind);
  }
  if (failure) return FixResult{rec->FixID, false, "还原没有成功，备份已保留，可稍后重试：" + failure->message(), ""};
  removeBackup(rec->ID);
  return FixResult{rec->FixID, true, message, ""};
}

// ---- dispatch ----

namespace {

Error unknownFix(const std::string& id) { return Errorf("doctor: unknown fix id %q", id); }

// The prerequisite fixes: Git, the company root for Node, download marks.
bool prereqFix(const std::string& id) {
  return id == "git-install-winget" || id == "git-longpaths" || id == "motw-unblock" || id == "cert-extra-ca" ||
         HasPrefix(id, "git-path-add:") || HasPrefix(id, "cert-extra-ca:");
}

FixResult applyPrereqFix(const Context& ctx, const std::string& id) {
  if (id == "git-longpaths") return applyGitLongPaths(ctx);
  if (id == "git-install-winget") return applyGitInstall(ctx);
  if (HasPrefix(id, "git-path-add:")) return applyGitPath(ctx, id.substr(std::string_view("git-path-add:").size()));
  if (id == "motw-unblock") return applyMOTW(ctx);
  return applyCertExtraCA(ctx, id);
}

FixResult installOutcome(const std::string& fixID, const Result<InstallOutcome>& got) {
  if (!got) return {fixID, false, got.error().message(), ""};
  return {fixID, got->success, got->message, ""};
}

}  // namespace

Result<FixResult> ApplyFix(const Context& ctx, const std::string& fixID) {
  if (HasPrefix(fixID, "path-remove:")) {
    const std::string dir = fixID.substr(std::string_view("path-remove:").size());
    if (dir.empty()) return std::unexpected(Errorf("doctor: %s missing target directory", fixID));
    if (auto ok = ops().removeFromUserPath(dir); !ok) return FixResult{fixID, false, ok.error().message(), ""};
    return FixResult{fixID, true, "已从 PATH 移除 " + dir, ""};
  }
  if (prereqFix(fixID)) return applyPrereqFix(ctx, fixID);
  if (HasPrefix(fixID, "tool-reinstall:")) {
    const std::string tool = fixID.substr(std::string_view("tool-reinstall:").size());
    if (tool.empty()) return std::unexpected(Errorf("doctor: %s missing tool name", fixID));
    if (!InstallerManager.installTool) return std::unexpected(Error("doctor: installer manager not initialized"));
    return installOutcome(fixID, InstallerManager.installTool(ctx, tool));
  }
  if (fixID == "node-reinstall") {
    if (!InstallerManager.ensureRuntime) return std::unexpected(Error("doctor: installer manager not initialized"));
    return installOutcome(fixID, InstallerManager.ensureRuntime(ctx, "nodejs"));
  }
  if (fixID == "dl-engine-restart") return ApplyDLFix(ctx, fixID);
  return std::unexpected(unknownFix(fixID));
}

Result<FixPreview> PreviewFix(const Context& ctx, const std::string& fixID) {
  if (fixID == "git-longpaths") return previewGitLongPaths(ctx);
  if (fixID == "git-install-winget") return previewGitInstall(ctx);
  if (HasPrefix(fixID, "git-path-add:")) return previewGitPath(ctx, fixID.substr(std::string_view("git-path-add:").size()));
  if (fixID == "cert-extra-ca" || HasPrefix(fixID, "cert-extra-ca:")) return previewCertExtraCA(ctx, fixID);
  if (fixID == "motw-unblock") return previewMOTW(ctx);
  FixPreview p;
  p.FixID = fixID;
  if (HasPrefix(fixID, "path-remove:")) {
    const std::string dir = fixID.substr(std::string_view("path-remove:").size());
    p.Title = "从 PATH 移除不存在的文件夹";
    p.Steps = {"把下面这个已经不存在的文件夹从你的用户 PATH 里去掉。"};
    p.Changes = {{"用户 PATH", "包含 " + dir, "不再包含"}};
    p.Backup = "修改前自动保存一条系统回滚记录。";
    p.Undo = "到「设置 → 回滚历史」点还原即可。";
    return p;
  }
  if (HasPrefix(fixID, "tool-reinstall:")) {
    const std::string tool = fixID.substr(std::string_view("tool-reinstall:").size());
    p.Title = "重新安装 " + tool;
    p.Steps = {"重新下载并安装 " + tool + "，覆盖丢失的程序文件。", "你的配置文件不会被改动。"};
    p.Backup = "不改动配置，无需备份。";
    p.Undo = "不需要还原：只是把丢失的程序文件补回来。";
    p.Warning = "需要联网，耗时取决于网速。";
    return p;
  }
  if (fixID == "node-reinstall") {
    p.Title = "重新部署内置 Node.js";
    p.Steps = {"重新下载并解压 Deck 内置的 Node.js 运行环境。"};
    p.Backup = "不改动你的配置，无需备份。";
    p.Undo = "不需要还原：只是把丢失的运行环境补回来。";
    p.Warning = "需要联网，耗时取决于网速。";
    return p;
  }
  if (fixID == "dl-engine-restart") return PreviewDLFix(fixID);
  return std::unexpected(unknownFix(fixID));
}

}  // namespace deck::doctor
