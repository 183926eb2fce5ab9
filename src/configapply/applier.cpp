#include "configapply/applier.h"
#include "configapply/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"
#include "configapply/jsonio.h"
#include "configapply/revert.h"
#include "datadir/datadir.h"

namespace deck::configapply {

namespace {

using fileutil::IsMissing;
using fileutil::kBOM;
using fileutil::StripBOM;


std::mutex& BegunMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& Begun() {
  static std::set<std::string> ids;
  return ids;
}

// Taken when the library is loaded, before anything can begin a transaction.
[[maybe_unused]] const bool kProcessStartTaken = (ProcessStart(), true);

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError(Sprintf("remove %s", path), errno));
  return {};
}

std::string RecordPath(const std::string& dir, std::string_view id) { return JoinPath(dir, std::string(id) + ".json"); }

std::string PlannedHash(const FileChange& c) {
  return c.Kind == kKindDelete ? "" : HashContent(StripBOM(c.After));
}

}  // namespace

Time ProcessStart() {
  static const Time start = Now();
  return start;
}

bool BegunByThisProcess(std::string_view tx_id) {
  std::lock_guard lock(BegunMu());
  return Begun().contains(std::string(tx_id));
}

Hooks& PackageHooks() {
  static Hooks hooks = [] {
    Hooks h;
    h.commit = [](const Store& store, Transaction* tx, bool applied) { return store.CompleteTransaction(tx, applied); };
    h.revert_write = [](std::string_view path, std::string_view content, uint32_t mode) {
      return WriteAtomic(path, content, mode);
    };
    return h;
  }();
  return hooks;
}

Result<void> WriteAtomic(std::string_view path, std::string_view content, uint32_t mode) {
  return cfgedit::WriteAtomic(path, content, mode);
}

Result<std::string> ReadFileOrEmpty(std::string_view path) {
  auto data = ReadFile(path);
  if (data) return std::move(*data);
  if (IsMissing(data.error())) return std::string();
  return Fail(data.error());
}

void to_json(Json& j, const Transaction& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["planID"] = v.PlanID;
  j["startedAt"] = v.StartedAt;
  if (!v.CompletedAt.empty()) j["completedAt"] = v.CompletedAt;
  j["state"] = v.State;
  Json pre = Json::object();
  Json raw = Json::object();
  for (const auto& [path, text] : v.PreContents) {
    if (ValidUTF8(text)) {
      pre[path] = text;
    } else {
      // JSON strings cannot hold these bytes: keep a readable copy and the exact bytes.
      pre[path] = ToValidUTF8(text, "\uFFFD");
      raw[path] = StdEncoding.Encode(text);
    }
  }
  j["preContents"] = pre;
  j["preExisted"] = v.PreExisted;
  if (!v.PreModes.empty()) j["preModes"] = v.PreModes;
  if (!v.PostHashes.empty()) j["postHashes"] = v.PostHashes;
  if (!v.PlannedHashes.empty()) j["plannedHashes"] = v.PlannedHashes;
  if (!raw.empty()) j["preContentsBase64"] = raw;
}

void from_json(const Json& j, Transaction& v) {
  jsonio::RequireObject(j);
  jsonio::Read(j, "id", v.ID);
  jsonio::Read(j, "planID", v.PlanID);
  jsonio::Read(j, "startedAt", v.StartedAt);
  jsonio::Read(j, "completedAt", v.CompletedAt);
  jsonio::Read(j, "state", v.State);
  jsonio::Read(j, "preContents", v.PreContents);
  jsonio::Read(j, "preExisted", v.PreExisted);
  jsonio::Read(j, "preModes", v.PreModes);
  jsonio::Read(j, "postHashes", v.PostHashes);
  jsonio::Read(j, "plannedHashes", v.PlannedHashes);
  std::map<std::string, std::string> raw;
  jsonio::Read(j, "preContentsBase64", raw);
  for (const auto& [path, b64] : raw) {
    auto bytes = StdEncoding.Decode(b64);
    if (!bytes) throw std::runtime_error("preContentsBase64[" + path + "]: " + bytes.error().message());
    v.PreContents[path] = std::move(*bytes);
  }
}

Result<std::shared_ptr<Store>> NewStoreAt(std::string dir, const Clock& clock) {
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("create store dir: %w", r.error()));
  return std::make_shared<Store>(std::move(dir), clock);
}

Result<std::shared_ptr<Store>> NewStore() {
  if (auto home = HomeDir(); !home) return Fail(home.error());
  return NewStoreAt(JoinPath(datadir::AppDataBaseDir(), kJournalDirName));
}

Result<void> Store::Persist(const Transaction& tx) const {
  json::MarshalOptions opts;
  opts.indent = "  ";
  return cfgedit::WriteAtomic(RecordPath(dir_, tx.ID), json::Marshal(Json(tx), opts), 0600);
}

Result<Transaction> Store::BeginTransaction(const ChangePlan& plan) const {
  Time now = clock_->Now().Local();
  Transaction tx;
  tx.PlanID = plan.ID;
  tx.StartedAt = FormatRFC3339(now);
  tx.State = std::string(kStateStarted);
  for (const auto& c : plan.Changes) {
    auto text = ReadFileOrEmpty(c.Path);
    if (!text) return Fail(Errorf("read before %s: %w", c.Path, text.error()));
    tx.PreContents[c.Path] = std::move(*text);
    if (auto info = Stat(c.Path)) {
      tx.PreModes[c.Path] = info->mode & 0777;
      tx.PreExisted[c.Path] = true;
    } else {
      tx.PreExisted[c.Path] = false;
    }
    tx.PlannedHashes[c.Path] = PlannedHash(c);
  }
  // Two transactions begun in one millisecond must not share a record, and a
  // crash must never leave a claimed but empty one: each record is written
  // whole under a temporary name and linked in under its own (a link fails
  // when the name is taken, and a suffix is added).
  const std::string base = Sprintf("tx-%s.%03d", StampLocal(now), now.Nanosecond() / 1000000);
  if (auto r = MkdirAll(dir_, 0700); !r) return Fail(Errorf("persist tx: %w", r.error()));
  static std::atomic<uint64_t> seq{0};
  const std::string tmp = JoinPath(dir_, Sprintf(".%s.%d-%d.tmp", base, static_cast<int>(::getpid()),
                                                 static_cast<int64_t>(seq.fetch_add(1))));
  json::MarshalOptions opts;
  opts.indent = "  ";
  for (int n = 1;; ++n) {
    tx.ID = n == 1 ? base : Sprintf("%s-%d", base, n);
    const std::string path = RecordPath(dir_, tx.ID);
    if (auto r = cfgedit::WriteAtomic(tmp, json::Marshal(Json(tx), opts), 0600); !r) {
      (void)RemoveFile(tmp);
      return Fail(Errorf("persist tx: %w", r.error()));
    }
    if (::link(tmp.c_str(), path.c_str()) == 0) break;
    const int err = errno;
    if (err != EEXIST || n >= 10000) {
      (void)RemoveFile(tmp);
      return Fail(Errorf("persist tx: %w", ErrnoError("link " + path, err)));
    }
  }
  (void)RemoveFile(tmp);
  {
    std::lock_guard lock(BegunMu());
    Begun().insert(tx.ID);
  }
  return tx;
}

Result<void> Store::CompleteTransaction(Transaction* tx, bool applied) const {
  if (tx == nullptr) return Fail("nil tx");
  tx->CompletedAt = FormatRFC3339(clock_->Now().Local());
  tx->State = std::string(applied ? kStateApplied : kStateRolledBack);
  return Persist(*tx);
}

Result<Transaction> Store::GetTransaction(std::string_view id) const {
  if (id.empty() || Contains(id, "/") || Contains(id, "\\") || Contains(id, "..")) {
    return Fail(Errorf("invalid transaction id: %q", id));
  }
  auto data = ReadFile(RecordPath(dir_, id));
  if (!data) return Fail(data.error());
  auto parsed = json::Unmarshal(*data);
  if (!parsed) return Fail(Errorf("parse transaction %s: %w", id, parsed.error()));
  Transaction tx;
  try {
    from_json(*parsed, tx);
  } catch (const std::exception& e) {
    return Fail(Errorf("parse transaction %s: %w", id, Error(e.what())));
  }
  return tx;
}

Result<std::vector<Transaction>> Store::ListPendingTransactions() const {
  std::vector<Transaction> out;
  auto entries = ListDir(dir_);
  if (!entries) {
    if (IsMissing(entries.error())) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    size_t dot = e.name.rfind('.');
    if (dot == std::string::npos || e.name.substr(dot) != ".json") continue;
    auto data = ReadFile(JoinPath(dir_, e.name));
    if (!data) continue;
    auto parsed = json::Unmarshal(*data);
    if (!parsed) continue;
    Transaction tx;
    try {
      from_json(*parsed, tx);
    } catch (const std::exception&) {
      continue;
    }
    if (tx.State == kStateStarted) out.push_back(std::move(tx));
  }
  return out;
}

Result<int> Store::PurgeOld(std::chrono::nanoseconds age) const {
  auto entries = ListDir(dir_);
  if (!entries) {
    if (IsMissing(entries.error())) return 0;
    return Fail(entries.error());
  }
  Time cutoff = clock_->Now() - age;
  int removed = 0;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    if (!HasSuffix(e.name, ".json") && !HasSuffix(e.name, std::string(".json") + std::string(kStuckSuffix))) continue;
    std::string path = JoinPath(dir_, e.name);
    auto info = Lstat(path);
    if (!info) continue;
    if (info->mtime.Before(cutoff) && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// Puts the listed paths back to their recorded state; returns those restored.
std::vector<std::string> Rollback(const std::vector<std::string>& paths, const Transaction& tx) {
  std::vector<std::string> restored;
  for (const auto& path : paths) {
    auto existed = tx.PreExisted.find(path);
    if (existed == tx.PreExisted.end() || !existed->second) {
      if (RemoveFile(path)) restored.push_back(path);
      continue;
    }
    auto pre = tx.PreContents.find(path);
    if (pre == tx.PreContents.end()) continue;
    auto mode = tx.PreModes.find(path);
    uint32_t m = mode == tx.PreModes.end() || mode->second == 0 ? kDefaultMode : mode->second;
    if (WriteAtomic(path, pre->second, m)) restored.push_back(path);
  }
  return restored;
}

Result<void> WriteChange(const FileChange& c) {
  const Hooks& hooks = PackageHooks();
  if (c.Kind == kKindCreate || c.Kind == kKindUpdate) {
    if (auto r = WriteAtomic(c.Path, c.After, c.Mode == 0 ? kDefaultMode : c.Mode); !r) return r;
    if (hooks.on_write) hooks.on_write(c.Path);
    return {};
  }
  if (c.Kind == kKindDelete) {
    if (::unlink(c.Path.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return Fail(ErrnoError(Sprintf("remove %s", c.Path), errno));
    }
    if (hooks.on_delete) hooks.on_delete(c.Path);
    return {};
  }
  return Fail(Errorf("unknown change kind: %s", c.Kind));
}

Result<void> Verify(const ChangePlan& plan) {
  for (const auto& c : plan.Changes) {
    if (c.Kind == kKindDelete) {
      auto info = Lstat(c.Path);
      if (info || !IsMissing(info.error())) return Fail(Errorf("verify: delete failed for %s", c.Path));
      continue;
    }
    auto data = ReadFile(c.Path);
    if (!data) return Fail(Errorf("verify read %s: %w", c.Path, data.error()));
    if (StripBOM(*data) != StripBOM(c.After)) return Fail(Errorf("verify content mismatch: %s", c.Path));
  }
  return {};
}

Result<void> Validate(const ChangePlan& plan) {
  if (plan.ID.empty()) return Fail("plan has empty ID");
  for (size_t i = 0; i < plan.Changes.size(); ++i) {
    const auto& c = plan.Changes[i];
    if (!HasPrefix(c.Path, "/")) return Fail(Errorf("change[%d]: path not absolute: %s", i, c.Path));
    if (c.Kind.empty()) return Fail(Errorf("change[%d]: kind is empty", i));
  }
  return {};
}

// Files whose content is neither the plan's `before` nor already its result:
// writing them would silently discard an edit made after the plan was built.
std::vector<std::string> StaleFiles(const ChangePlan& plan) {
  std::vector<std::string> stale;
  for (const auto& c : plan.Changes) {
    auto current = ReadFileOrEmpty(c.Path);
    if (!current) continue;  // the journal step reports unreadable files
    if (StripBOM(*current) == StripBOM(c.Before)) continue;
    if (c.Kind == kKindDelete) {
      if (!Exists(c.Path)) continue;
    } else if (StripBOM(*current) == StripBOM(c.After)) {
      continue;
    }
    stale.push_back(c.Path);
  }
  return stale;
}

}  // namespace

ApplyResult Applier::Apply(const ChangePlan* plan) const {
  ApplyResult res;
  res.PlanID = plan ? plan->ID : "";
  res.StartedAt = FormatRFC3339(Now());
  res.Phase = std::string(kPhasePending);
  auto fail = [&](const Error& err) {
    res.Success = false;
    res.FinishedAt = FormatRFC3339(Now());
    res.RawError = err.message();
    Explanation ex = configapply::Explain(explainers_, &err, plan);
    res.WhatHappened = std::move(ex.WhatHappened);
    res.WhatExpected = std::move(ex.WhatExpected);
    res.NextSteps = std::move(ex.NextSteps);
    return res;
  };
  if (plan == nullptr) return fail(Error("nil plan"));
  res.Phase = std::string(kPhaseValidate);
  if (auto r = Validate(*plan); !r) return fail(r.error());
  if (IsEmptyPlan(*plan)) {
    res.Phase = std::string(kPhaseDone);
    res.Success = true;
    res.FinishedAt = FormatRFC3339(Now());
    res.WhatHappened = "无改动:plan 的 before/after 等价。";
    return res;
  }
  if (auto stale = StaleFiles(*plan); !stale.empty()) {
    res.Success = false;
    res.FinishedAt = FormatRFC3339(Now());
    res.RawError = Sprintf("%s: changed since the plan was made: %s", ErrPlanConflict().message(), Join(stale, ", "));
    res.WhatHappened = Sprintf("生成计划之后,这些文件又被改动过:%s。为了不覆盖新的改动,没有写入任何文件。",
                               Join(stale, ", "));
    res.WhatExpected = "应用计划时,文件内容应与生成计划时一致。";
    res.NextSteps = {{"重新生成变更计划", "rebuild_plan", "", {}},
                     {"打开所在目录", "open_target_dir", "", {{"path", stale.front()}}}};
    return res;
  }
  if (!store_) return fail(Error("applier not initialised"));
  res.Phase = std::string(kPhaseSnapshot);
  auto begun = store_->BeginTransaction(*plan);
  if (!begun) return fail(begun.error());
  Transaction tx = std::move(*begun);
  res.TxID = tx.ID;

  std::vector<std::string> written;
  auto roll_back = [&](std::string_view note_format) {
    res.FilesRolled = Rollback(written, tx);
    res.RollbackDone = res.FilesRolled.size() == written.size();
    res.RollbackNote = Sprintf(note_format, res.FilesRolled.size(), written.size());
    (void)store_->CompleteTransaction(&tx, false);
  };
  res.Phase = std::string(kPhaseWrite);
  for (const auto& c : plan->Changes) {
    if (auto r = WriteChange(c); !r) {
      roll_back("回滚 %d/%d 个文件");
      return fail(r.error());
    }
    written.push_back(c.Path);
  }
  res.Phase = std::string(kPhaseVerify);
  if (auto r = Verify(*plan); !r) {
    roll_back("校验失败,回滚 %d/%d 个文件");
    return fail(r.error());
  }
  for (const auto& c : plan->Changes) tx.PostHashes[c.Path] = PlannedHash(c);
  const Hooks& hooks = PackageHooks();
  Result<void> committed = hooks.commit ? hooks.commit(*store_, &tx, true) : store_->CompleteTransaction(&tx, true);
  if (!committed) {
    roll_back("无法保存事务记录,回滚 %d/%d 个文件");
    return fail(Errorf("commit transaction: %w", committed.error()));
  }
  res.Phase = std::string(kPhaseDone);
  res.Success = true;
  res.FilesWritten = written;
  res.FinishedAt = FormatRFC3339(Now());
  return res;
}

const Error& ErrPlanConflict() {
  static const Error& err = *new Error("plan conflict");
  return err;
}

Result<Recovery> Applier::RecoverPending() const {
  if (!store_) return Fail("applier not initialised");
  auto pending = store_->ListPendingTransactions();
  if (!pending) return Fail(pending.error());
  const Time before = recover_before_.value_or(ProcessStart());
  Recovery out;
  for (auto& tx : *pending) {
    // Records of this process, or begun after it started, may belong to an
    // apply that is still running.
    if (BegunByThisProcess(tx.ID)) continue;
    if (auto started = ParseRFC3339(tx.StartedAt); started && !started->Before(before)) continue;
    std::vector<std::string> to_restore;
    for (const auto& [path, pre] : tx.PreContents) {
      auto planned = tx.PlannedHashes.find(path);
      if (planned == tx.PlannedHashes.end()) {
        to_restore.push_back(path);  // a record without hashes: restore as before
        continue;
      }
      bool existed = tx.PreExisted.contains(path) && tx.PreExisted.at(path);
      auto current = ReadFile(path);
      bool exists = static_cast<bool>(current);
      if (!exists && !IsMissing(current.error())) {
        out.Kept.push_back({tx.ID, path});
        continue;
      }
      if (exists == existed && (!exists || *current == pre)) continue;  // untouched by the apply
      bool apply_result = planned->second.empty() ? !exists : exists && MatchesPostHash(*current, planned->second);
      if (apply_result) {
        to_restore.push_back(path);
      } else {
        out.Kept.push_back({tx.ID, path});  // edited after the apply: keep the newer content
      }
    }
    (void)Rollback(to_restore, tx);
    if (!store_->CompleteTransaction(&tx, false)) {
      std::string path = RecordPath(store_->dir(), tx.ID);
      std::string aside = path + std::string(kStuckSuffix);
      (void)std::rename(path.c_str(), aside.c_str());
    }
    out.RolledBack.push_back(tx.ID);
  }
  return out;
}

Result<int> Applier::PurgeOldTransactions() const {
  if (!store_) return Fail("applier not initialised");
  return store_->PurgeOld(kTransactionMaxAge);
}

Result<Transaction> Applier::GetTransaction(std::string_view id) const {
  if (!store_) return Fail("applier not initialised");
  return store_->GetTransaction(id);
}

std::vector<std::string> RecoverAtStartup(const Applier& applier) {
  std::vector<std::string> lines;
  auto recovered = applier.RecoverPending();
  if (!recovered) {
    lines.push_back(Sprintf("configapply: recover pending transactions failed: %v\n", recovered.error()));
    return lines;
  }
  for (const auto& k : recovered->Kept) {
    lines.push_back(Sprintf("configapply: kept %s: changed after interrupted transaction %s\n", k.Path, k.TxID));
  }
  if (!recovered->RolledBack.empty()) {
    lines.push_back(Sprintf("configapply: rolled back %d interrupted transaction(s) on startup: %v\n",
                            recovered->RolledBack.size(), recovered->RolledBack));
  }
  if (auto purged = applier.PurgeOldTransactions(); purged && *purged > 0) {
    lines.push_back(Sprintf("configapply: purged %d old transaction record(s)\n", *purged));
  }
  return lines;
}

RevertResult Applier::Revert(const RevertSpec& spec, bool force) const {
  return configapply::Revert(spec.Files, spec.CreatedDirs, force);
}

}  // namespace deck::configapply
