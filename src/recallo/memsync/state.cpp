#include "recallo/memsync/state.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "recallo/memsync/readers.h"

namespace deck::recallo::memsync {

namespace {

using J = nlohmann::ordered_json;

bool userKeyByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// A member as a record decoder reads it: absent or null leaves out alone, a
// value of another type fails the whole file.
template <class T, class Check>
bool member(const J& obj, std::string_view key, T& out, Check ok) {
  const J* v = json::MemberValue(obj, key);
  if (v == nullptr) return true;
  if (!ok(*v)) return false;
  out = v->get<T>();
  return true;
}

bool isInt64(const J& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  return v.is_number_integer();
}

std::optional<FileState> fileFromJSON(const J& v) {
  if (!v.is_object()) return std::nullopt;
  FileState f;
  auto isStr = [](const J& x) { return x.is_string(); };
  auto isBool = [](const J& x) { return x.is_boolean(); };
  if (!member(v, "path", f.Path, isStr) || !member(v, "offset", f.Offset, isInt64) ||
      !member(v, "size", f.Size, isInt64) || !member(v, "conversation_id", f.ConversationID, isStr) ||
      !member(v, "resolved", f.Resolved, isBool) || !member(v, "deleted", f.Deleted, isBool) ||
      !member(v, "ignored", f.Ignored, isBool) || !member(v, "last_message_id", f.LastMessageID, isStr)) {
    return std::nullopt;
  }
  if (const J* p = json::MemberValue(v, "project")) {
    if (!p->is_string()) return std::nullopt;
    f.Project = p->get<std::string>();
  }
  if (const J* ids = json::MemberValue(v, "uploaded_ids")) {
    if (!ids->is_array()) return std::nullopt;
    for (const J& id : *ids) {
      if (id.is_null()) {
        f.UploadedIDs.emplace_back();
        continue;
      }
      if (!id.is_string()) return std::nullopt;
      f.UploadedIDs.push_back(id.get<std::string>());
    }
  }
  return f;
}

J fileToJSON(const FileState& f) {
  J j = J::object();
  j["path"] = f.Path;
  j["offset"] = f.Offset;
  j["size"] = f.Size;
  j["conversation_id"] = f.ConversationID;
  j["project"] = f.Project ? J(*f.Project) : J(nullptr);
  j["resolved"] = f.Resolved;
  j["deleted"] = f.Deleted;
  if (f.Ignored) j["ignored"] = true;
  if (!f.LastMessageID.empty()) j["last_message_id"] = f.LastMessageID;
  if (!f.UploadedIDs.empty()) j["uploaded_ids"] = f.UploadedIDs;
  return j;
}

std::string statePath(std::string_view dir, std::string_view user_id) {
  return JoinPath(dir, syncStateFileName(user_id));
}

}  // namespace

bool FileState::Uploaded(std::string_view id) const {
  return std::find(UploadedIDs.begin(), UploadedIDs.end(), id) != UploadedIDs.end();
}

void FileState::NoteUploaded(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  UploadedIDs.insert(UploadedIDs.end(), ids.begin(), ids.end());
  if (UploadedIDs.size() > kUploadedIDsKept) {
    UploadedIDs.erase(UploadedIDs.begin(), UploadedIDs.end() - static_cast<std::ptrdiff_t>(kUploadedIDsKept));
  }
  LastMessageID = ids.back();
}

FileState& SyncState::Entry(std::string_view path) {
  auto [it, fresh] = Files.try_emplace(stateKey(path));
  if (fresh) {
    it->second.Path = std::string(path);
    std::string base = std::filesystem::path(std::string(path)).filename().string();
    std::string stem = std::filesystem::path(base).stem().string();
    it->second.ConversationID = safeID(stem);
  }
  return it->second;
}

FileState* SyncState::Lookup(std::string_view path) {
  auto it = Files.find(stateKey(path));
  return it == Files.end() ? nullptr : &it->second;
}

std::vector<std::string> SyncState::Projects() const {
  std::set<std::string> keys;
  for (const auto& [_, f] : Files) {
    if (f.Project) keys.insert(*f.Project);
  }
  return {keys.begin(), keys.end()};
}

void SyncState::ResetOffsets() {
  for (auto& [_, f] : Files) {
    f.Offset = 0;
    f.Size = 0;
    f.LastMessageID.clear();
    f.UploadedIDs.clear();
  }
}

std::string stateKey(std::string_view path) { return CleanPath(path); }

std::string syncStateFileName(std::string_view user_id) {
  if (user_id.empty() || user_id == "local") return "sync-state.json";
  std::string name = "sync-state-";
  for (size_t i = 0; i < user_id.size();) {
    DecodedRune r = DecodeRune(user_id, i);
    const size_t n = r.size == 0 ? 1 : r.size;
    name.push_back(n == 1 && userKeyByte(user_id[i]) ? user_id[i] : '_');
    i += n;
  }
  return name + ".json";
}

J ToJSON(const SyncState& s) {
  J files = J::object();
  for (const auto& [key, f] : s.Files) files[key] = fileToJSON(f);
  return J{{"version", 1}, {"files", std::move(files)}};
}

Result<SyncState> LoadSyncState(std::string_view dir, std::string_view user_id) {
  SyncState empty;
  auto data = ReadFile(statePath(dir, user_id));
  if (!data) {
    if (data.error().Is(ErrNotExist())) return empty;
    return Fail(data.error());
  }
  // A damaged state costs a full re-read, which the server's duplicate
  // detection absorbs; the next save replaces the file.
  auto doc = json::Unmarshal(*data);
  if (!doc || !doc->is_object()) return empty;
  const J* files = json::MemberValue(*doc, "files");
  if (files == nullptr || !files->is_object()) return empty;
  SyncState s;
  for (const auto& [key, v] : files->items()) {
    if (v.is_null()) continue;
    auto f = fileFromJSON(v);
    if (!f) return empty;
    s.Files[key] = std::move(*f);
  }
  return s;
}

Result<void> SaveSyncState(std::string_view dir, std::string_view user_id, SyncState state) {
  state.Version = 1;
  return atomicfile::WriteFile(statePath(dir, user_id), json::Marshal(ToJSON(state)), 0600);
}

}  // namespace deck::recallo::memsync
