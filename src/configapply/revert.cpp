/*
 * Puts files back to what they held before a transaction was applied. SpecFromTransaction turns
 * the transaction record into one entry per file, and Revert works through these in two passes.
 * The first pass reads every file and plans its change, either whole or key by key, without
 * writing; an error, or a conflict when force is off, ends the run there. The second pass writes
 * or removes the planned targets, goes back over the finished ones if one fails, and at the end
 * removes created folders that are empty. The file states read in the first pass serve the
 * planning, the copies of overwritten text and the rollback.
 */
#include "configapply/revert.h"
#include "configapply/fileutil.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "configapply/jsonio.h"

namespace deck::configapply {

namespace {

using fileutil::IsMissing;
using fileutil::kBOM;
using fileutil::StripBOM;

// These texts say that the file was changed, or deleted, after the apply. WholeFile picks one by
// whether the file exists now.
constexpr std::string_view kReasonChanged = "应用之后这个文件又被改动过";
constexpr std::string_view kReasonDeleted = "应用之后这个文件被删除了";

// A missing file and an empty one both have empty text, so the flag is what lets the rollback
// choose between rewriting and unlinking.
struct FileState {
  bool exists = false;
  std::string text;
};

// The file pointer refers into the list passed to Revert, so that list must stay alive and unmoved
// while targets are in use.
struct Target {
  const RevertFile* file = nullptr;
  bool remove = false;
  std::string content;
  uint32_t mode = 0;
};

// What one file needs: nothing, or a target; plus what to report.
struct Plan {
  bool unchanged = false;
  Target target;
  std::vector<RevertConflict> conflicts;
  std::vector<RevertKept> kept;
};

uint32_t ModeOf(const RevertFile& f) { return f.Mode == 0 ? 0644 : f.Mode; }

// The first test asks whether the file is already as it was before the apply, and it must come
// before the hash test. A file holding Pre no longer matches PostSHA, so a second revert would
// otherwise report a conflict.
Plan WholeFile(const RevertFile& f, const FileState& now) {
  Plan p;
  if ((!f.Existed && !now.exists) || (f.Existed && now.exists && now.text == f.Pre)) {
    p.unchanged = true;
    return p;
  }
  // The target is filled in even when a conflict follows, because a forced revert carries it out.
  p.target = {&f, !f.Existed, f.Existed ? f.Pre : std::string(), ModeOf(f)};
  // An empty PostSHA means that no file is expected after the apply, so one that exists now is the
  // conflict. Otherwise the file must exist and match: with "post" hashed and "user edit" on disk,
  // the reason is "changed".
  bool conflict = f.PostSHA.empty() ? now.exists : (!now.exists || !MatchesPostHash(now.text, f.PostSHA));
  if (conflict) p.conflicts.push_back({f.Path, std::string(now.exists ? kReasonChanged : kReasonDeleted)});
  return p;
}

// The object reached through the first `depth` elements of path, or null.
json::Value* Walk(json::Value& root, const std::vector<std::string>& path, size_t depth) {
  // Depth 0 gives the root itself. For the path a, b, c a depth of 2 gives the object at a.b. A
  // step that is missing or not an object gives null.
  json::Value* cur = &root;
  for (size_t i = 0; i < depth; ++i) {
    json::Value* next = cur->FindLast(path[i]);
    if (next == nullptr || !next->is_object()) return nullptr;
    cur = next;
  }
  return cur;
}

Result<json::Value> ParseRaw(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc) return Fail(doc.error());
  return std::move(doc->root);
}

std::string NotAnObject(const std::string& path) {
  return Sprintf("%s 不是有效的 JSON 对象,无法安全地撤回 / not a valid JSON object", path);
}

// Undoes the patched keys through the format-preserving editor, so the
// user's comments, order and spacing stay. A model of the document tracks
// which created parents end up empty.
Result<Plan> KeyLevel(const RevertFile& f, const FileState& now) {
  Plan p;
  // With the file gone there are no keys left to undo, so this is no conflict, unlike in
  // WholeFile.
  if (!now.exists) {
    p.unchanged = true;
    return p;
  }
  // The byte-order mark is dropped for parsing only. The edit at the end works on now.text, which
  // is how the mark stays in the file.
  std::string_view body = StripBOM(now.text);
  // The empty path asks for the whole document. An array, null or broken text is refused below,
  // while nothing has been written yet.
  auto top = cfgedit::GetJSON(body, {});
  if (!top) return Fail(NotAnObject(f.Path));
  auto parsed = json::Parse(*top);
  if (!parsed || !parsed->root.is_object()) return Fail(NotAnObject(f.Path));
  json::Value model = std::move(parsed->root);

  // Edits are collected here and applied to the text in one go. The model receives each change at
  // once, so a later patch sees what earlier ones left.
  std::vector<cfgedit::KV> sets;
  std::vector<cfgedit::KeyPath> dels;
  bool changed = false;
  // Deletes a key, then the parents the apply had created for it, as far as they are now empty.
  // For a.b.c with CreatedParents 2 it looks at a.b first and then at a. This order matters, since
  // removing a.b may be what empties a.
  auto remove_and_prune = [&](const KeyPatch& patch, json::Value& parent) {
    parent.Remove(patch.Path.back());
    dels.push_back(patch.Path);
    for (int d = patch.CreatedParents; d >= 1; --d) {
      // Only depths above the key are parents: a path of one element with a count of 1 has none to
      // prune.
      if (static_cast<size_t>(d) >= patch.Path.size()) continue;
      json::Value* obj = Walk(model, patch.Path, static_cast<size_t>(d));
      if (obj == nullptr || obj->size() != 0) continue;
      json::Value* above = Walk(model, patch.Path, static_cast<size_t>(d - 1));
      if (above == nullptr) continue;
      // The object removed here can be the one `parent` refers to, so `parent` must not be used
      // after this point, by the caller either.
      above->Remove(patch.Path[static_cast<size_t>(d - 1)]);
      dels.emplace_back(patch.Path.begin(), patch.Path.begin() + d);
    }
  };
  for (const auto& patch : f.Patches) {
    if (patch.Path.empty()) continue;
    json::Value* parent = Walk(model, patch.Path, patch.Path.size() - 1);
    // A missing parent or key means that the patched value is already gone, so the patch is
    // skipped without a conflict. With {"a": 3} a patch on a.b ends here.
    if (parent == nullptr) continue;
    json::Value* member = parent->FindLast(patch.Path.back());
    if (member == nullptr) continue;
    auto written = ParseRaw(patch.Written);
    // A record that does not parse stops the whole revert, but it is read only if its key is still
    // in the file.
    if (!written) return Fail(Errorf("bad patch record for %v: %w", patch.Path, written.error()));
    // Values are compared, not their spelling or spacing, yet 1.0 still differs from 1.
    bool same = json::DeepEqual(*member, *written);
    // This comes before the conflict is recorded, so KeepEdited wins even over force: the edited
    // key stays and only a note is returned.
    if (!same && f.KeepEdited) {
      p.kept.push_back({f.Path, Join(patch.Path, "."),
                        Sprintf("「%s」应用之后被你改过,已保留你的修改", patch.Path.back())});
      continue;
    }
    if (!same) p.conflicts.push_back({f.Path, Sprintf("「%s」应用之后被你改过", patch.Path.back())});
    // Equal, or changed and only written when the revert is forced.
    if (patch.HadPrior) {
      auto prior = ParseRaw(patch.Prior);
      if (!prior) return Fail(Errorf("bad prior record for %v: %w", patch.Path, prior.error()));
      *member = std::move(*prior);
      // The edit takes the prior value as recorded text, while the parsed copy only keeps the
      // model in step.
      sets.push_back({patch.Path, cfgedit::Encodable::Raw(patch.Prior), false});
    } else {
      remove_and_prune(patch, *parent);
    }
    changed = true;
  }
  // If every patch was skipped or kept, the file is not rewritten. Notes about kept keys still go
  // back with the plan.
  if (!changed) {
    p.unchanged = true;
    return p;
  }
  // A file that did not exist before the apply and has no keys left is removed. One that existed
  // stays, even as an empty object.
  if (!f.Existed && model.size() == 0) {
    p.target = {&f, true, "", ModeOf(f)};
    return p;
  }
  auto edited = cfgedit::PatchJSON(now.text, sets, dels);
  if (!edited) return Fail(NotAnObject(f.Path));
  p.target = {&f, false, std::move(*edited), ModeOf(f)};
  return p;
}

Result<FileState> ReadState(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return FileState{true, std::move(*data)};
  // Only a missing file counts as a state. Any other read error is passed on, since treating an
  // unreadable file as absent would lead to a wrong plan.
  if (IsMissing(data.error())) return FileState{};
  return Fail(data.error());
}

}  // namespace

std::string HashContent(std::string_view text) { return Sha256Hex(text); }

bool MatchesPostHash(std::string_view text, std::string_view sha) {
  // An empty hash matches nothing, not even empty text, so a record without one cannot pass for an
  // untouched file.
  if (sha.empty()) return false;
  return HashContent(StripBOM(text)) == sha || HashContent(text) == sha;
}

Result<RevertSpec> SpecFromTransaction(const Transaction* tx, const std::vector<std::string>& created_dirs,
                                       const std::map<std::string, std::vector<KeyPatch>>* patches) {
  if (tx == nullptr) return Fail("nil transaction");
  if (tx->State != kStateApplied) return Fail(Errorf("transaction %s is %q, not applied", tx->ID, tx->State));
  RevertSpec spec;
  for (const auto& [path, pre] : tx->PreContents) {  // std::map: ascending byte order
    // The entry must be there, but its hash may be empty: WholeFile then expects the file to be
    // absent.
    auto hash = tx->PostHashes.find(path);
    if (hash == tx->PostHashes.end()) {
      return Fail(Errorf("transaction %s has no post-write hash for %s", tx->ID, path));
    }
    RevertFile f;
    f.Path = path;
    auto existed = tx->PreExisted.find(path);
    // Without a record of prior existence the file counts as created by the apply, so reverting
    // removes it.
    f.Existed = existed != tx->PreExisted.end() && existed->second;
    f.Pre = pre;
    auto mode = tx->PreModes.find(path);
    f.Mode = mode == tx->PreModes.end() ? 0 : mode->second;
    f.PostSHA = hash->second;
    if (patches != nullptr) {
      if (auto it = patches->find(path); it != patches->end() && !it->second.empty()) f.Patches = it->second;
    }
    spec.Files.push_back(std::move(f));
  }
  spec.CreatedDirs = created_dirs;
  return spec;
}

RevertResult Revert(const std::vector<RevertFile>& files, const std::vector<std::string>& created_dirs, bool force) {
  RevertResult res;
  if (files.empty()) {
    res.RawError = "empty revert spec";
    return res;
  }
  std::map<std::string, FileState> states;
  std::vector<Target> targets;
  for (const auto& f : files) {
    if (!HasPrefix(f.Path, "/")) {
      res.RawError = Sprintf("path not absolute: %s", f.Path);
      return res;
    }
    auto state = ReadState(f.Path);
    if (!state) {
      res.RawError = Sprintf("read %s: %v", f.Path, state.error());
      return res;
    }
    states[f.Path] = *state;
    Plan p;
    // A file that still matches the apply's hash goes back whole, which restores its exact former
    // text. Patches are used only if it has changed or is gone.
    if (!f.Patches.empty() && !(state->exists && MatchesPostHash(state->text, f.PostSHA))) {
      auto key_level = KeyLevel(f, *state);
      if (!key_level) {
        res.RawError = key_level.error().message();
        return res;
      }
      p = std::move(*key_level);
    } else {
      p = WholeFile(f, *state);
    }
    res.Conflicts.insert(res.Conflicts.end(), p.conflicts.begin(), p.conflicts.end());
    res.Kept.insert(res.Kept.end(), p.kept.begin(), p.kept.end());
    if (p.unchanged) {
      res.Unchanged.push_back(f.Path);
    } else {
      targets.push_back(std::move(p.target));
    }
  }
  if (!res.Conflicts.empty()) {
    if (!force) {
      // Nothing was done, so the result carries the conflicts alone. RawError stays empty, which
      // tells this outcome from a failure.
      res.Unchanged.clear();
      res.Kept.clear();
      return res;
    }
    for (const auto& c : res.Conflicts) {
      const FileState& s = states[c.Path];
      // The whole text is kept, even when the conflict concerns a single key. A file deleted since
      // the apply has no text to keep.
      if (s.exists) res.Overwritten[c.Path] = s.text;
    }
  }
  const Hooks& hooks = PackageHooks();
  std::vector<const Target*> done;
  // Walks the finished targets from newest to oldest. A file that existed in the first pass gets
  // the text read then, and one that did not is unlinked.
  auto undo = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const std::string& path = (*it)->file->Path;
      const FileState& s = states[path];
      if (s.exists) {
        (void)WriteAtomic(path, s.text, 0644);
      } else {
        (void)::unlink(path.c_str());
      }
    }
    res.RolledBack = true;
  };
  for (const auto& t : targets) {
    const std::string& path = t.file->Path;
    if (t.remove) {
      // A file that is already gone is in the wanted state, so ENOENT counts as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        res.RawError = Sprintf("remove %s: %v", path, ErrnoError("remove " + path, errno));
        undo();
        return res;
      }
      done.push_back(&t);
      if (hooks.on_delete) hooks.on_delete(path);
      res.Removed.push_back(path);
      continue;
    }
    auto written =
        hooks.revert_write ? hooks.revert_write(path, t.content, t.mode) : WriteAtomic(path, t.content, t.mode);
    if (!written) {
      res.RawError = Sprintf("restore %s: %v", path, written.error());
      undo();
      return res;
    }
    // A target joins the list only after it has succeeded, so a rollback leaves the failed one
    // alone.
    done.push_back(&t);
    if (hooks.on_write) hooks.on_write(path);
    res.Restored.push_back(path);
  }
  std::vector<std::string> dirs = created_dirs;
  // A folder's path is longer than its parent's, so sorting by length puts /t/m/d before /t/m and
  // /t. Emptying the deepest first lets its parents go too. rmdir refuses a folder with content,
  // and ignoring that leaves folders holding other files in place.
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& d : dirs) {
    if (HasPrefix(d, "/")) (void)::rmdir(d.c_str());
  }
  res.Success = true;
  return res;
}

void to_json(Json& j, const KeyPatch& v) {
  j = Json::object();
  j["path"] = v.Path;
  // Parsing runs without exceptions, so text that is not JSON becomes null and the rest of the
  // record is still encoded.
  j["written"] = v.Written.empty() ? Json(nullptr) : Json::parse(v.Written, nullptr, false);
  if (j["written"].is_discarded()) j["written"] = nullptr;
  if (v.CreatedParents != 0) j["createdParents"] = v.CreatedParents;
  if (!v.Prior.empty()) {
    Json prior = Json::parse(v.Prior, nullptr, false);
    j["prior"] = prior.is_discarded() ? Json(nullptr) : prior;
  }
  if (v.HadPrior) j["hadPrior"] = true;
}

namespace {
std::string RawOf(const Json& j, std::string_view key) {
  const Json* v = jsonio::Find(j, key);
  if (v == nullptr) return "";
  // The value is dumped in compact form, so its spacing may differ from the text first recorded.
  // The comparison in KeyLevel is by value and does not notice.
  return v->dump();
}
}  // namespace

void from_json(const Json& j, KeyPatch& v) {
  jsonio::RequireObject(j);
  jsonio::Read(j, "path", v.Path);
  v.Written = RawOf(j, "written");
  jsonio::Read(j, "createdParents", v.CreatedParents);
  v.Prior = RawOf(j, "prior");
  jsonio::Read(j, "hadPrior", v.HadPrior);
}

void to_json(Json& j, const RevertFile& v) {
  j = Json::object();
  j["path"] = v.Path;
  j["existed"] = v.Existed;
  if (!v.Pre.empty()) j["pre"] = v.Pre;
  if (v.Mode != 0) j["mode"] = v.Mode;
  if (!v.PostSHA.empty()) j["postSha"] = v.PostSHA;
  if (!v.Patches.empty()) j["patches"] = jsonio::List(v.Patches);
  if (v.KeepEdited) j["keepEdited"] = true;
}

void from_json(const Json& j, RevertFile& v) {
  jsonio::RequireObject(j);
  jsonio::Read(j, "path", v.Path);
  jsonio::Read(j, "existed", v.Existed);
  jsonio::Read(j, "pre", v.Pre);
  jsonio::Read(j, "mode", v.Mode);
  jsonio::Read(j, "postSha", v.PostSHA);
  jsonio::ReadList(j, "patches", v.Patches);
  jsonio::Read(j, "keepEdited", v.KeepEdited);
}

void to_json(Json& j, const RevertSpec& v) {
  j = Json::object();
  j["files"] = jsonio::List(v.Files);
  if (!v.CreatedDirs.empty()) j["createdDirs"] = v.CreatedDirs;
}

void from_json(const Json& j, RevertSpec& v) {
  jsonio::RequireObject(j);
  jsonio::ReadList(j, "files", v.Files);
  jsonio::Read(j, "createdDirs", v.CreatedDirs);
}

void to_json(Json& j, const RevertConflict& v) { j = Json{{"path", v.Path}, {"reason", v.Reason}}; }
void to_json(Json& j, const RevertKept& v) { j = Json{{"path", v.Path}, {"key", v.Key}, {"reason", v.Reason}}; }

// success and rolledBack are written in every case, and the other fields only when they hold
// something.
void to_json(Json& j, const RevertResult& v) {
  j = Json::object();
  j["success"] = v.Success;
  if (!v.Restored.empty()) j["restored"] = v.Restored;
  if (!v.Removed.empty()) j["removed"] = v.Removed;
  if (!v.Unchanged.empty()) j["unchanged"] = v.Unchanged;
  if (!v.Conflicts.empty()) j["conflicts"] = jsonio::List(v.Conflicts);
  if (!v.Overwritten.empty()) j["overwritten"] = v.Overwritten;
  if (!v.Kept.empty()) j["kept"] = jsonio::List(v.Kept);
  j["rolledBack"] = v.RolledBack;
  if (!v.RawError.empty()) j["rawError"] = v.RawError;
}

void from_json(const Json& j, RevertResult& v) {
  jsonio::RequireObject(j);
  jsonio::Read(j, "success", v.Success);
  jsonio::Read(j, "restored", v.Restored);
  jsonio::Read(j, "removed", v.Removed);
  jsonio::Read(j, "unchanged", v.Unchanged);
  jsonio::Read(j, "rawError", v.RawError);
  jsonio::Read(j, "rolledBack", v.RolledBack);
  jsonio::Read(j, "overwritten", v.Overwritten);
}

}  // namespace deck::configapply
