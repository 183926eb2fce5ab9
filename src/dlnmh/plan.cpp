// Taking the browsers over and giving them back: the previewed plan, the
// apply with its first-state backup, the exact restore and the heal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {

namespace {

const char* kMsgUnsupported = "浏览器扩展接管只在 Windows 和 Linux 上可用。";
const char* kMsgUnbundled = "此构建没有内置下载引擎，无法启用浏览器扩展接管。";
const char* kMsgInstalled = "浏览器扩展当前由 RavoZizu 接管；如需由 Deck 接管，请先卸载 RavoZizu。";
const char* kMsgExpired = "预览已过期，请重新生成预览后再确认。";
const char* kMsgApplied = "已启用浏览器扩展接管。";
const char* kMsgNothing = "没有需要还原的内容。";

std::string blockMessage(const std::string& code) {
  if (code == "unbundled") return kMsgUnbundled;
  if (code == "unsupported") return kMsgUnsupported;
  if (code == "ravozizu-installed") return kMsgInstalled;
  return "";
}

constexpr std::string_view kHKCU = "HKCU\\";

std::string baseName(const std::string& path) {
  auto cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string stripHKCU(const std::string& key) {
  return HasPrefix(key, kHKCU) ? key.substr(kHKCU.size()) : key;
}

std::string labelOf(const std::vector<Target>& targets, const std::string& browser) {
  for (const auto& t : targets)
    if (t.Browser == browser) return t.Label;
  return browser;
}

// Adds the owner's write bit to an existing file that lacks it.
void makeWritable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

}  // namespace

std::string bracketList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

Result<void> writeFileText(const std::string& path, std::string_view text) {
  if (auto r = MkdirAll(ParentDir(path), 0755); !r) return r;
  makeWritable(path);
  return atomicfile::WriteFile(path, text, 0644);
}

Result<void> removeFile(const std::string& path) {
  makeWritable(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("dlnmh: remove " + path, errno));
  return {};
}

nlohmann::ordered_json Plan::ToJSON() const {
  nlohmann::ordered_json j;
  j["planId"] = PlanID;
  j["refused"] = Refused;
  j["code"] = Code;
  j["message"] = Message;
  j["relay"] = Relay;
  j["pipe"] = Pipe;
  j["deckExe"] = DeckExe;
  j["keys"] = nlohmann::ordered_json::array();
  for (const auto& k : Keys)
    j["keys"].push_back({{"browser", k.Browser},
                         {"label", k.Label},
                         {"keyPath", k.KeyPath},
                         {"beforeExists", k.BeforeExists},
                         {"before", k.Before},
                         {"after", k.After}});
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : Files)
    j["files"].push_back(
        {{"path", f.Path}, {"role", f.Role}, {"beforeExists", f.BeforeExists}, {"before", f.Before}, {"after", f.After}});
  if (Policy.empty()) {
    j["policy"] = nullptr;
  } else {
    j["policy"] = nlohmann::ordered_json::array();
    for (const auto& p : Policy) j["policy"].push_back({{"browser", p.Browser}, {"code", p.Code}});
  }
  j["expiresAt"] = ExpiresAt;
  j["engineRestartRequired"] = EngineRestartRequired;
  return j;
}

nlohmann::ordered_json Outcome::ToJSON() const {
  nlohmann::ordered_json j;
  j["success"] = Success;
  j["code"] = Code;
  j["message"] = Message;
  j["state"] = State;
  j["engineRestartRequired"] = EngineRestartRequired;
  j["changed"] = Changed;
  j["skipped"] = Skipped;
  return j;
}

void Service::storePlan(const dlnmh::Plan& p, std::chrono::system_clock::time_point created) {
  std::lock_guard l(mu_);
  plans_[p.PlanID] = planRecord{p, created};
  order_.push_back(p.PlanID);
  while (order_.size() > kMaxPlans) {
    plans_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

std::optional<dlnmh::Plan> Service::lookupPlan(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = plans_.find(id);
  if (it == plans_.end()) return std::nullopt;
  if (deps_.Now() - it->second.created > kPlanLifetime) {
    plans_.erase(it);
    std::erase(order_, id);
    return std::nullopt;
  }
  return it->second.plan;
}

void Service::dropPlan(const std::string& id) {
  std::lock_guard l(mu_);
  plans_.erase(id);
  std::erase(order_, id);
}

Outcome Service::result(bool success, std::string code, std::string message) const {
  Outcome o;
  o.Success = success;
  o.Code = std::move(code);
  o.Message = std::move(message);
  auto st = Status();
  o.State = st ? st->State : StateMissing;
  return o;
}

Result<dlnmh::Plan> Service::Plan() {
  auto st = Status();
  if (!st) return Fail(st.error());
  dlnmh::Plan p;
  if (!st->CanEnable) {
    p.Refused = true;
    p.Code = st->BlockCode.empty() ? "ravozizu-installed" : st->BlockCode;
    p.Message = blockMessage(p.Code);
    return p;
  }
  if (!deps_.DeckExe) return Fail(Error("dlnmh: DeckExe is not configured"));
  auto exe = deps_.DeckExe();
  if (!exe) return Fail(Error("dlnmh: cannot locate the Deck executable: " + exe.error().message(), exe.error()));
  if (st->Pipe.empty()) return Fail(Error("dlnmh: cannot derive the relay pipe name (no account name)"));
  p.Relay = st->RelayPath;
  p.Pipe = st->Pipe;
  p.DeckExe = *exe;
  if (st->Policy) p.Policy = *st->Policy;
  p.EngineRestartRequired = true;
  const auto targets = this->targets();
  for (const auto& t : targets) {
    auto v = deps_.Registry->ReadDefault(RootCurrentUser, t.KeyPath);
    if (!v) return Fail(Error(Sprintf("dlnmh: cannot read %s: %s", t.KeyPath, v.error().message()), v.error()));
    KeyChange k{t.Browser, t.Label, std::string(kHKCU) + t.KeyPath, v->KeyExists, "", t.ManifestPath};
    if (v->KeyExists && v->ValueExists) k.Before = v->Value;
    p.Keys.push_back(std::move(k));
  }
  std::vector<std::string> seen;
  auto fileChange = [](const std::string& path, std::string role, std::string after) {
    FileChange f{path, std::move(role), false, "", std::move(after)};
    if (auto text = ReadFile(path)) {
      f.BeforeExists = true;
      f.Before = *text;
    }
    return f;
  };
  for (const auto& t : targets) {
    if (std::find(seen.begin(), seen.end(), t.ManifestPath) != seen.end()) continue;
    seen.push_back(t.ManifestPath);
    p.Files.push_back(fileChange(t.ManifestPath, t.Kind == "firefox" ? "manifest-firefox" : "manifest-chromium",
                                 manifestFor(p.Relay, t)));
  }
  p.Files.push_back(
      fileChange(JoinPath(ParentDir(p.Relay), kSidecarName), "sidecar", sidecarText(p.Pipe, p.DeckExe)));
  const auto now = deps_.Now();
  p.PlanID = deps_.NewID();
  p.ExpiresAt = FormatRFC3339(Time::FromSys(now + kPlanLifetime));
  storePlan(p, now);
  return p;
}

std::vector<std::string> Service::missingParents(const std::string& key) {
  std::vector<std::string> out;
  std::string k = key;
  while (true) {
    auto cut = k.rfind('\\');
    if (cut == std::string::npos) break;
    k = k.substr(0, cut);
    if (k.empty() || EqualFold(k, "Software")) break;
    auto v = deps_.Registry->ReadDefault(RootCurrentUser, k);
    if (!v || v->KeyExists) break;
    out.push_back(k);
  }
  return out;
}

Result<Backup> Service::captureBackup(const dlnmh::Plan& p) {
  const auto prev = loadBackup(deps_.Paths.NmhBackupFile);
  Backup b;
  b.Pipe = p.Pipe;
  b.Relay = p.Relay;
  b.AppliedAt = FormatRFC3339(Time::FromSys(deps_.Now()));
  b.Enabled = prev ? prev->Enabled : false;
  for (const auto& kc : p.Keys) {
    BackupKey k;
    k.Browser = kc.Browser;
    k.Path = stripHKCU(kc.KeyPath);
    k.Written = kc.After;
    const BackupKey* old = nullptr;
    if (prev)
      for (const auto& e : prev->Keys)
        if (e.Path == k.Path) old = &e;
    if (old != nullptr) {
      k.KeyExisted = old->KeyExisted;
      k.ValueExisted = old->ValueExisted;
      k.Value = old->Value;
      k.ExpandSZ = old->ExpandSZ;
      // The folders the first takeover made are still ours to remove when empty.
      k.CreatedParents = old->CreatedParents;
    } else {
      auto v = deps_.Registry->ReadDefault(RootCurrentUser, k.Path);
      if (!v) return Fail(Error(Sprintf("读取 %s 失败: %s", kc.KeyPath, v.error().message()), v.error()));
      if (v->KeyExists && v->ValueExists && samePath(v->Value, k.Written)) {
        // A leftover of this program's own: as if nothing had been there.
      } else {
        k.KeyExisted = v->KeyExists;
        k.ValueExisted = v->ValueExists;
        k.Value = v->Value;
        k.ExpandSZ = v->ExpandSZ;
      }
      if (!k.KeyExisted) k.CreatedParents = missingParents(k.Path);
    }
    b.Keys.push_back(std::move(k));
  }
  for (const auto& fc : p.Files) {
    BackupFile f;
    f.Path = fc.Path;
    f.WrittenSHA256 = digest(fc.After);
    const BackupFile* old = nullptr;
    if (prev) {
      if (samePath(prev->Sidecar.Path, f.Path)) {
        old = &prev->Sidecar;
      } else {
        for (const auto& e : prev->Files)
          if (old == nullptr && samePath(e.Path, f.Path)) old = &e;
      }
    }
    if (old != nullptr) {
      f.Existed = old->Existed;
      f.Content = old->Content;
    } else if (auto text = ReadFile(f.Path); text && digest(*text) != f.WrittenSHA256) {
      f.Existed = true;
      f.Content = *text;
    }
    if (fc.Role == "sidecar") {
      b.Sidecar = std::move(f);
    } else {
      b.Files.push_back(std::move(f));
    }
  }
  return b;
}

RestoreOutcome Service::restoreFrom(const Backup& b) {
  RestoreOutcome out;
  auto& reg = *deps_.Registry;
  const auto targets = this->targets();
  Backup remaining = b;
  // Whatever is left is given back, never taken again by a heal; a later
  // restore still retries it.
  remaining.Enabled = false;
  remaining.Keys.clear();
  for (const auto& k : b.Keys) {
    const std::string label = labelOf(targets, k.Browser);
    auto v = reg.ReadDefault(RootCurrentUser, k.Path);
    if (!v) {
      out.Failed.push_back(label);
      remaining.Keys.push_back(k);
      continue;
    }
    if (v->KeyExists && (!v->ValueExists || !samePath(v->Value, k.Written))) {
      out.Skipped.push_back(label);
      continue;
    }
    if (!v->KeyExists && !k.KeyExisted) continue;
    Result<void> r;
    if (!k.KeyExisted) {
      r = reg.DeleteKey(k.Path);
    } else if (k.ValueExisted) {
      r = reg.WriteDefault(k.Path, k.Value, k.ExpandSZ);
    } else if (v->KeyExists) {
      r = reg.DeleteDefault(k.Path);
    }
    if (!r) {
      out.Failed.push_back(label);
      remaining.Keys.push_back(k);
      continue;
    }
    out.Changed.push_back(label);
    if (!k.KeyExisted)
      for (const auto& parent : k.CreatedParents) (void)reg.DeleteKey(parent);
  }
  const std::string backupFile = deps_.Paths.NmhBackupFile;
  if (!out.Failed.empty()) {
    (void)saveBackup(backupFile, remaining);
    return out;
  }
  remaining.Files.clear();
  remaining.Sidecar = BackupFile{};
  auto restoreFile = [&](const BackupFile& f, bool sidecar) {
    auto text = ReadFile(f.Path);
    if (text && digest(*text) != f.WrittenSHA256) {
      out.Skipped.push_back(baseName(f.Path));
      return;
    }
    if (!text && !f.Existed) return;
    auto r = f.Existed ? writeFileText(f.Path, f.Content) : removeFile(f.Path);
    if (!r) {
      out.Failed.push_back(baseName(f.Path));
      if (sidecar) {
        remaining.Sidecar = f;
      } else {
        remaining.Files.push_back(f);
      }
      return;
    }
    out.Changed.push_back(baseName(f.Path));
  };
  for (const auto& f : b.Files) restoreFile(f, false);
  if (!b.Sidecar.Path.empty()) restoreFile(b.Sidecar, true);
  if (!deps_.Paths.NmhDir.empty()) ::rmdir(deps_.Paths.NmhDir.c_str());
  if (!out.Failed.empty()) {
    (void)saveBackup(backupFile, remaining);
    return out;
  }
  (void)removeBackup(backupFile);
  out.Success = true;
  return out;
}

Result<Outcome> Service::Apply(const std::string& planID) {
  std::lock_guard l(opMu_);
  return applyLocked(planID);
}

Result<Outcome> Service::applyLocked(const std::string& planID) {
  auto plan = lookupPlan(planID);
  if (!plan) return result(false, "plan-expired", kMsgExpired);
  if (plan->Refused) return result(false, plan->Code, plan->Message);
  auto st = Status();
  if (!st) return Fail(st.error());
  if (!st->CanEnable) return result(false, st->BlockCode, st->BlockMessage);
  if (!deps_.RelayPath) return result(false, "unbundled", kMsgUnbundled);
  auto relay = deps_.RelayPath(true);
  if (!relay) return result(false, "engine", "无法准备下载引擎：" + relay.error().message());
  if (!samePath(*relay, plan->Relay)) {
    dropPlan(planID);
    return result(false, "plan-drift", "下载引擎的位置变了，请重新生成预览。");
  }
  if (deps_.DeckExe) {
    auto exe = deps_.DeckExe();
    if (!exe || !samePath(*exe, plan->DeckExe)) {
      dropPlan(planID);
      return result(false, "plan-drift", "Deck 的位置变了，请重新生成预览。");
    }
  }
  auto captured = captureBackup(*plan);
  if (!captured) return result(false, "write-failed", captured.error().message());
  Backup b = std::move(*captured);
  const bool wasEnabled = b.Enabled;
  b.Enabled = false;
  const std::string backupFile = deps_.Paths.NmhBackupFile;
  if (auto r = saveBackup(backupFile, b); !r)
    return result(false, "write-failed", "无法保存还原备份，没有做任何改动：" + r.error().message());

  std::vector<std::string> changed;
  auto failure = [&](const std::string& text, const Error& err) {
    if (wasEnabled) {
      b.Enabled = true;
      (void)saveBackup(backupFile, b);
      Outcome o = result(false, "write-failed", text + "：" + err.message() + "（修复没有完成，原有的注册没有被删除）");
      o.Changed = changed;
      return o;
    }
    auto rb = restoreFrom(b);
    Outcome o = result(false, "write-failed",
                       text + "：" + err.message() + (rb.Success ? "" : "（自动还原也没有完全成功，请在设置里点“还原”重试）"));
    return o;
  };
  for (const auto& f : plan->Files) {
    if (auto r = writeFileText(f.Path, f.After); !r) return failure("写入 " + baseName(f.Path) + " 失败", r.error());
    changed.push_back(baseName(f.Path));
  }
  const auto targets = this->targets();
  for (const auto& k : b.Keys) {
    const std::string label = labelOf(targets, k.Browser);
    if (auto r = deps_.Registry->WriteDefault(k.Path, k.Written, false); !r)
      return failure("写入 " + label + " 的注册表项失败", r.error());
    changed.push_back(label);
  }
  b.Enabled = true;
  if (auto r = saveBackup(backupFile, b); !r) return failure("无法保存启用状态", r.error());
  dropPlan(planID);
  Outcome o = result(true, "", kMsgApplied);
  o.Changed = std::move(changed);
  o.EngineRestartRequired = true;
  return o;
}

Result<Outcome> Service::Restore() {
  std::lock_guard l(opMu_);
  if (!supported()) return result(true, "unsupported", "此系统没有需要还原的内容。");
  if (!deps_.Registry) return Fail(Error("dlnmh: no registry configured"));
  auto b = loadBackup(deps_.Paths.NmhBackupFile);
  if (!b) return result(true, "", kMsgNothing);
  auto r = restoreFrom(*b);
  Outcome o;
  if (r.Success) {
    o = result(true, "",
               r.Skipped.empty() ? std::string("已还原到启用之前的样子。")
                                 : Sprintf("已还原。有 %d 项在启用之后被其他程序改过，已保持原样：%s。",
                                           r.Skipped.size(), bracketList(r.Skipped)));
  } else {
    o = result(false, "restore-partial",
               Sprintf("有 %d 项没能还原（%s），其余已还原。可以稍后重试。", r.Failed.size(), bracketList(r.Failed)));
  }
  o.Changed = std::move(r.Changed);
  o.Skipped = std::move(r.Skipped);
  return o;
}

Result<std::optional<Outcome>> Service::Heal() {
  std::lock_guard l(opMu_);
  auto st = Status();
  if (!st) return Fail(st.error());
  if (!st->Supported || !st->Enabled || st->State != StateBroken || !st->CanEnable) return std::optional<Outcome>();
  auto p = Plan();
  if (!p) return Fail(p.error());
  if (p->Refused) return std::optional<Outcome>();
  auto o = applyLocked(p->PlanID);
  if (!o) return Fail(o.error());
  return std::optional<Outcome>(std::move(*o));
}

}  // namespace deck::dlnmh
