#include "recallo/memsync/syncer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::recallo::memsync {

namespace {

using J = nlohmann::ordered_json;

class clientAPI final : public API {
 public:
  explicit clientAPI(std::shared_ptr<const Client> c) : c_(std::move(c)) {}
  Result<AppendResponse> AppendMessages(const Context& ctx, std::string_view conversation_id,
                                        const AppendRequest& req) override {
    return c_->AppendMessages(ctx, conversation_id, req);
  }
  Result<DeleteConversationResult> DeleteConversation(const Context& ctx, std::string_view id) override {
    return c_->DeleteConversation(ctx, id);
  }
  std::string UserID() const override { return c_->UserID(); }

 private:
  std::shared_ptr<const Client> c_;
};

std::string baseName(std::string_view path) { return std::filesystem::path(std::string(path)).filename().string(); }

std::string stemOf(std::string_view path) {
  return std::filesystem::path(baseName(path)).stem().string();
}

// The path less its extension (a Claude Code transcript's side folder).
std::string withoutExt(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  return p.replace_extension().string();
}

Result<void> removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Fail(ErrnoError("remove " + path, ec.value()));
  return {};
}

// Links inside the folder are removed as links, never followed.
Result<void> removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(ErrnoError("remove " + path, ec.value()));
  return {};
}

// Up to want bytes at offset; fewer at the end of the file.
Result<std::string> readAt(int fd, int64_t offset, int64_t want) {
  std::string buf(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Gemini rewrites its whole message list: what an earlier run sent is skipped.
void dropUploaded(std::vector<Record>& recs, const FileState& e, bool snapshot) {
  if (snapshot && !e.LastMessageID.empty()) {
    auto it = std::find_if(recs.begin(), recs.end(), [&](const Record& r) { return r.ID == e.LastMessageID; });
    if (it != recs.end()) recs.erase(recs.begin(), it + 1);
  }
  std::erase_if(recs, [&](const Record& r) { return e.Uploaded(r.ID); });
}

}  // namespace

std::shared_ptr<API> ClientAPI(std::shared_ptr<const Client> client) {
  return std::make_shared<clientAPI>(std::move(client));
}

void SyncReport::addError(std::string line) {
  if (!Errors) Errors.emplace();
  if (Errors->size() < kReportErrorLimit) Errors->push_back(std::move(line));
}

J ToJSON(const SyncReport& r) {
  J j = J::object();
  j["started_at"] = FormatRFC3339Nano(r.StartedAt);
  j["duration_ms"] = r.DurationMs;
  j["files"] = r.Files;
  j["files_with_new"] = r.FilesWithNew;
  j["uploaded"] = r.Uploaded;
  j["duplicates"] = r.Duplicates;
  j["excluded"] = r.Excluded;
  j["oversized"] = r.Oversized;
  j["rejected"] = r.Rejected;
  j["deleted_files"] = r.DeletedFiles;
  j["stopped"] = r.Stopped;
  j["errors"] = r.Errors ? J(*r.Errors) : J(nullptr);
  return j;
}

std::vector<SessionFile> filterFiles(std::vector<SessionFile> files) {
  std::erase_if(files, [](const SessionFile& f) {
    return f.Tool != conversation::Tool::kClaude || !f.AgentID.empty() || !f.ParentSessionID.empty();
  });
  return files;
}

std::vector<SessionFile> DefaultFiles() { return filterFiles(conversation::DiscoverAll()); }

std::string sourceOf(std::string_view tool) {
  if (tool == "codex") return "codex";
  if (tool == "gemini") return "gemini";
  return "claude_code";
}

std::vector<std::vector<Record>> batches(const std::vector<Record>& recs, int max_messages, int max_bytes) {
  std::vector<std::vector<Record>> out;
  std::vector<Record> cur;
  int64_t total = 0;
  for (const Record& r : recs) {
    const int64_t cost = static_cast<int64_t>(r.Text.size()) + 200;
    if (!cur.empty() && (static_cast<int>(cur.size()) >= max_messages || total + cost > max_bytes)) {
      out.push_back(std::move(cur));
      cur.clear();
      total = 0;
    }
    cur.push_back(r);
    total += cost;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct Syncer::syncRun {
  const Context* ctx = nullptr;
  std::shared_ptr<API> api;
  memsync::Exclusions excl;
  std::map<std::string, bool> assist;
  std::vector<std::string> ownCwds;
  SyncReport report;
  bool stop = false;
};

Result<std::unique_ptr<Syncer>> NewSyncer(Options o) {
  if (o.DataDir.empty()) return Fail("memsync: DataDir is required");
  if (!o.API) return Fail("memsync: API is required");
  if (!o.Files) o.Files = DefaultFiles;
  if (!o.ExtraFiles) o.ExtraFiles = DefaultExtraFiles;
  if (!o.Projects) o.Projects = std::make_shared<ProjectResolver>();
  if (o.BatchMessages <= 0) o.BatchMessages = kDefaultBatchMessages;
  if (o.BatchBytes <= 0) o.BatchBytes = kDefaultBatchBytes;
  if (o.ReadChunk <= 0) o.ReadChunk = kDefaultReadChunk;
  if (!o.Now) o.Now = [] { return deck::Now(); };
  if (!o.Remove) o.Remove = removeFile;
  if (!o.RemoveAll) o.RemoveAll = removeTree;
  auto st = LoadSyncState(o.DataDir, "local");
  if (!st) return Fail(Errorf("load sync state: %w", st.error()));
  std::unique_ptr<Syncer> s(new Syncer(std::move(o)));
  s->state_ = std::move(*st);
  s->publish(std::nullopt);
  return s;
}

Sources Syncer::sources() const { return opts_.Sources ? opts_.Sources() : memsync::Sources{}; }

std::vector<SessionFile> Syncer::activeFiles(const memsync::Sources& s) const {
  std::vector<SessionFile> files = filterFiles(opts_.Files());
  if (s.Any()) {
    auto extra = opts_.ExtraFiles(s);
    files.insert(files.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  }
  return files;
}

std::vector<SessionFile> Syncer::allFiles() const { return activeFiles(memsync::Sources{true, true}); }

Result<void> Syncer::useUser(std::string_view user_id) {
  std::string user = user_id.empty() ? "local" : std::string(user_id);
  if (user == stateUser_) return {};
  auto st = LoadSyncState(opts_.DataDir, user);
  if (!st) return Fail(Errorf("load sync state for %s: %w", user, st.error()));
  state_ = std::move(*st);
  stateUser_ = std::move(user);
  publish(std::nullopt);
  return {};
}

Result<void> Syncer::loadPolicy(syncRun& run) {
  if (opts_.Exclusions) {
    auto ex = opts_.Exclusions();
    if (!ex) return Fail(Errorf("memsync: the exclusion list is unavailable, not syncing: %w", ex.error()));
    run.excl = std::move(*ex);
  }
  const std::pair<const char*, SessionSet*> registries[] = {
      {"own-session", opts_.Self.get()}, {"assist-session", opts_.Assist.get()}, {"deleted-session", opts_.Denied.get()}};
  for (const auto& [name, reg] : registries) {
    if (reg == nullptr) continue;
    if (auto r = reg->Ready(); !r) {
      return Fail(Errorf("memsync: the %s registry is unavailable, not syncing: %w", name, r.error()));
    }
  }
  if (opts_.AssistSessions) {
    auto ids = opts_.AssistSessions();
    if (!ids) return Fail(Errorf("memsync: the assist-thread list is unavailable, not syncing: %w", ids.error()));
    run.assist = std::move(*ids);
  }
  if (opts_.OwnCwds) run.ownCwds = opts_.OwnCwds();
  return {};
}

void Syncer::publish(const std::optional<SyncReport>& report) {
  std::vector<std::string> projects = state_.Projects();
  std::lock_guard lock(snapMu_);
  if (report) lastReport_ = report;
  projectsSnap_ = std::move(projects);
}

Result<SyncReport> Syncer::SyncOnce(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto api = opts_.API();
  if (!api) return Fail(api.error());
  if (auto r = useUser((*api)->UserID()); !r) return Fail(r.error());
  syncRun run;
  run.ctx = &ctx;
  run.api = *api;
  if (auto r = loadPolicy(run); !r) return Fail(r.error());
  run.report.StartedAt = opts_.Now();
  run.report.Errors.emplace();
  bool changed = false;
  for (const SessionFile& f : activeFiles(sources())) {
    if (ctx.Done()) {
      run.report.Stopped = "canceled";
      break;
    }
    if (run.stop) break;
    ++run.report.Files;
    if (syncFile(run, f)) changed = true;
  }
  if (changed) {
    if (auto r = SaveSyncState(opts_.DataDir, stateUser_, state_); !r) {
      run.report.addError(Sprintf("save sync state: %v", r.error()));
    }
  }
  run.report.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(opts_.Now() - run.report.StartedAt).count();
  publish(run.report);
  return run.report;
}

bool Syncer::syncFile(syncRun& run, const SessionFile& file) {
  auto info = Stat(file.Path);
  if (!info || !info->IsRegular()) return false;
  const int64_t size = info->size;
  FileState* e = state_.Lookup(file.Path);
  bool created = false;
  if (e == nullptr) {
    if (size == 0) return false;
    e = &state_.Entry(file.Path);
    created = true;
  }
  const FileState before = *e;
  auto changed = [&] { return created || *e != before; };
  if (e->Deleted || e->Ignored) return changed();
  if (opts_.Denied && !e->ConversationID.empty() && opts_.Denied->Has(e->ConversationID)) {
    e->Deleted = true;
    ++run.report.DeletedFiles;
    return true;
  }
  if (size < e->Offset) e->Offset = 0;  // rewritten: read again from the start
  if (size != e->Size) e->Size = size;
  if (e->Offset >= size) return changed();

  const std::string base = baseName(file.Path);
  const int fd = ::open(file.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    run.report.addError(Sprintf("open %s: %v", base, ErrnoError("open " + file.Path, errno)));
    return changed();
  }
  const std::string stem = stemOf(file.Path);
  const bool gemini = file.Tool == "gemini";
  int64_t readSize = opts_.ReadChunk;
  bool consumedAny = false;
  while (e->Offset < size && !run.stop) {
    if (run.ctx->Done()) {
      run.report.Stopped = "canceled";
      break;
    }
    auto buf = readAt(fd, e->Offset, std::min(size - e->Offset, readSize));
    if (!buf) {
      run.report.addError(Sprintf("read %s: %v", base, buf.error()));
      break;
    }
    Extracted ex;
    if (file.Tool == "codex") {
      ex = ExtractCodex(*buf, e->ConversationID);
    } else if (gemini) {
      ex = ExtractGemini(*buf, e->ConversationID);
    } else {
      ex = Extract(*buf, stem);
    }
    if (!ex.sessionID.empty()) e->ConversationID = ex.sessionID;
    for (Record& r : ex.records) {
      if (r.Cwd.empty()) r.Cwd = file.Cwd;
    }
    if (ex.consumed == 0) {
      // An unfinished last line waits for the next run.
      if (e->Offset + static_cast<int64_t>(buf->size()) >= size) break;
      if (readSize < kMaxReadChunk) {
        readSize *= 2;
        continue;
      }
      run.report.addError(Sprintf("%s: a line longer than %d bytes was skipped", base, kMaxReadChunk));
      e->Offset += static_cast<int64_t>(buf->size());
      continue;
    }
    if (ex.ignore) {
      e->Ignored = true;
      e->Offset = size;
      consumedAny = true;
      break;
    }
    if (gemini) dropUploaded(ex.records, *e, ex.snapshot);
    if (!processChunk(run, file, *e, std::move(ex.records))) break;  // read again next run
    e->Offset += static_cast<int64_t>(ex.consumed);
    consumedAny = true;
    if (e->Deleted) {
      e->Offset = size;
      break;
    }
  }
  if (consumedAny) ++run.report.FilesWithNew;
  ::close(fd);
  return changed();
}

bool Syncer::ownCwd(const syncRun& run, const std::string& cwd) const {
  if (cwd.empty()) return false;
  return std::ranges::any_of(run.ownCwds, [&](const std::string& dir) { return UnderDir(cwd, dir); });
}

bool Syncer::selfSession(const syncRun& run, const std::string& id) const {
  if (opts_.Self && opts_.Self->Has(id)) return true;
  if (run.excl.IncludeAssistThreads) return false;
  auto in = [&](const std::string& k) {
    auto it = run.assist.find(k);
    return it != run.assist.end() && it->second;
  };
  if (in(id) || in(ToLower(id))) return true;
  return opts_.Assist && opts_.Assist->Has(id);
}

bool Syncer::processChunk(syncRun& run, const SessionFile& file, FileState& entry, std::vector<Record> records) {
  if (!entry.Resolved) {
    for (const Record& r : records) {
      if (r.Cwd.empty()) continue;
      // The key outlives the run, so a cancelled run must not cut it short.
      entry.Project = opts_.Projects->KeyCtx(Context(), r.Cwd);
      entry.Resolved = true;
      break;
    }
  }
  if (ExcludedByPrefix(entry.Project, run.excl.ExcludedProjects)) {
    run.report.Excluded += static_cast<int>(records.size());
    return true;
  }
  std::vector<std::pair<std::string, std::vector<Record>>> groups;
  std::map<std::string, size_t> at;
  for (Record& r : records) {
    if (ownCwd(run, r.Cwd) || selfSession(run, r.SessionID) ||
        (opts_.Denied && !r.SessionID.empty() && opts_.Denied->Has(r.SessionID))) {
      ++run.report.Excluded;
      continue;
    }
    if (r.Text.size() > kMaxMessageBytes) {
      ++run.report.Oversized;
      continue;
    }
    auto [it, fresh] = at.try_emplace(r.SessionID, groups.size());
    if (fresh) groups.emplace_back(r.SessionID, std::vector<Record>{});
    groups[it->second].second.push_back(std::move(r));
  }
  for (const auto& [session, recs] : groups) {
    switch (uploadGroup(run, file, entry, session, recs)) {
      case 0:
        continue;
      case 1:
        entry.Deleted = true;
        ++run.report.DeletedFiles;
        return true;
      case 2:
        run.stop = true;
        return false;
      default:
        return false;
    }
  }
  return true;
}

int Syncer::uploadGroup(syncRun& run, const SessionFile& file, FileState& entry, const std::string& session,
                        const std::vector<Record>& recs) {
  const std::string source = sourceOf(file.Tool);
  for (const auto& batch : batches(recs, opts_.BatchMessages, opts_.BatchBytes)) {
    const int outcome = upload(run, session, source, entry.Project, batch);
    if (outcome == 0) {
      if (file.Tool == "gemini") {
        std::vector<std::string> ids;
        ids.reserve(batch.size());
        for (const Record& r : batch) ids.push_back(r.ID);
        entry.NoteUploaded(ids);
      }
      continue;
    }
    // Only the file's own conversation deleted on the server ends the file.
    if (outcome == 1) return session == entry.ConversationID ? 1 : 0;
    return outcome;
  }
  return 0;
}

int Syncer::upload(syncRun& run, const std::string& session, const std::string& source,
                   const std::optional<std::string>& project, const std::vector<Record>& batch) {
  AppendRequest req;
  req.Source = source;
  req.Project = project;
  req.Messages.emplace();
  req.Messages->reserve(batch.size());
  for (const Record& r : batch) req.Messages->push_back(Message{r.ID, r.Role, r.TS, r.Text});
  auto res = run.api->AppendMessages(*run.ctx, session, req);
  if (res) {
    run.report.Uploaded += res->Accepted;
    run.report.Duplicates += res->Duplicates;
    return 0;
  }
  const Error& err = res.error();
  if (IsReason(err, "conversation_deleted")) return 1;
  if (IsReason(err, "sync_disabled")) {
    run.report.Stopped = "sync_disabled";
    return 2;
  }
  if (run.ctx->Done()) {
    run.report.Stopped = "canceled";
    return 2;
  }
  if (IsReason(err, "invalid_request") || IsReason(err, "payload_too_large")) {
    if (batch.size() == 1) {
      ++run.report.Rejected;
      return 0;
    }
    const auto half = static_cast<std::ptrdiff_t>(batch.size() / 2);
    std::vector<Record> first(batch.begin(), batch.begin() + half);
    std::vector<Record> rest(batch.begin() + half, batch.end());
    if (int o = upload(run, session, source, project, first); o != 0) return o;
    return upload(run, session, source, project, rest);
  }
  run.report.addError(Sprintf("upload to conversation %s: %v", session, err));
  return 3;
}

DeleteOutcome Syncer::DeleteConversation(const Context& ctx, std::string_view raw_id, bool remove_files) {
  DeleteOutcome out;
  const std::string id(TrimSpace(raw_id));
  if (id.empty()) {
    out.Err = Error("memsync: conversation id is empty");
    return out;
  }
  auto api = opts_.API();
  if (!api) {
    out.Err = api.error();
    return out;
  }
  auto res = (*api)->DeleteConversation(ctx, id);
  if (!res) {
    out.Err = res.error();
    return out;
  }
  out.Result = std::move(*res);
  std::vector<Error> errs;
  {
    std::lock_guard lock(mu_);
    if (auto r = useUser((*api)->UserID()); !r) errs.push_back(r.error());
    const std::string sid = safeID(id);
    if (opts_.Denied) {
      auto added = opts_.Denied->Add(id);
      if (added && sid != id) added = opts_.Denied->Add(sid);
      if (!added) errs.push_back(Errorf("record the deletion locally: %w", added.error()));
    }
    for (const SessionFile& f : allFiles()) {
      const std::string stem = stemOf(f.Path);
      const FileState* known = state_.Lookup(f.Path);
      const bool belongs = safeID(stem) == sid || stem == id || (known && known->ConversationID == sid);
      if (!belongs) continue;
      state_.Entry(f.Path).Deleted = true;
      if (!remove_files) continue;
      if (auto r = opts_.Remove(f.Path); !r) {
        if (!r.error().Is(ErrNotExist())) errs.push_back(Errorf("remove %s: %w", baseName(f.Path), r.error()));
      } else if (f.Tool == conversation::Tool::kClaude) {
        if (auto ra = opts_.RemoveAll(withoutExt(f.Path)); !ra) {
          errs.push_back(Errorf("remove %s attachments: %w", stem, ra.error()));
        }
      }
    }
    for (auto& [_, e] : state_.Files) {
      if (e.ConversationID == sid) e.Deleted = true;
    }
    if (auto r = SaveSyncState(opts_.DataDir, stateUser_, state_); !r) {
      errs.push_back(Errorf("save sync state: %w", r.error()));
    }
    publish(std::nullopt);
  }
  if (opts_.OnDeleted) opts_.OnDeleted(id);
  if (!errs.empty()) {
    std::vector<std::string> lines;
    for (const Error& e : errs) lines.push_back(e.message());
    out.Err = Errorf("the conversation was deleted in recallo, but: %w", Error(Join(lines, "\n"), errs));
  }
  return out;
}

Result<void> Syncer::ResetForResync(std::string_view user_id) {
  std::lock_guard lock(mu_);
  if (auto r = useUser(user_id); !r) return r;
  state_.ResetOffsets();
  auto saved = SaveSyncState(opts_.DataDir, stateUser_, state_);
  publish(std::nullopt);
  return saved;
}

std::optional<SyncReport> Syncer::LastReport() const {
  std::lock_guard lock(snapMu_);
  if (!lastReport_) return std::nullopt;
  SyncReport copy = *lastReport_;
  if (copy.Errors && copy.Errors->empty()) copy.Errors.reset();
  return copy;
}

Time Syncer::LatestChange() const {
  int64_t newest = 0;
  for (const SessionFile& f : activeFiles(sources())) newest = std::max(newest, f.ModTime);
  if (newest == 0) return Time();
  return Time::FromUnixNano(newest).Local();
}

std::vector<std::string> Syncer::Projects() const {
  std::lock_guard lock(snapMu_);
  return projectsSnap_;
}

SyncState Syncer::stateForTest() {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace deck::recallo::memsync
