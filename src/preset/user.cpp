// The user's own presets: one file per preset, written through a temporary
// file at 0600 and a rename, with the secret members of the document sealed
// for the current user while at rest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "preset/preset.h"
#include "secretbox/secretbox.h"

namespace deck::preset {

namespace {

using Json = nlohmann::ordered_json;

// presetPath appends this and List cuts it off again, so the two must keep using the same value.
constexpr std::string_view kExt = ".json";

// The match is exact and case-sensitive. Sealing and opening share this list, so a name added here
// is sealed at the next save, while files that still hold it in plain text go on loading.
bool isSecretKey(std::string_view key) { return key == "apiKey" || key == "api_key" || key == "auth_token"; }

// Seals (or opens) every secret member at any depth; values without the
// sealed prefix are taken as they are, so files written with plain values load.
Result<void> walkSecrets(Json& v, bool seal) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      Json& member = it.value();
      // Only string values count as secrets. An object or array under a secret key is walked like
      // any other member, so secrets nested inside it are still reached.
      if (isSecretKey(it.key()) && member.is_string()) {
        // This refers into member, so it must not be used once the assignment below has replaced
        // the value.
        const std::string& text = member.get_ref<const std::string&>();
        if (seal) {
          // An empty value stays visibly empty in the file, and a sealed one is left alone so that
          // repeated saves do not wrap it again.
          if (text.empty() || secretbox::IsSealed(text)) continue;
          auto sealed = secretbox::Seal(text);
          if (!sealed) return Fail(Errorf("seal %s: %w", it.key(), sealed.error()));
          member = *sealed;
        } else if (secretbox::IsSealed(text)) {
          // A secret this account cannot open fails the whole read: a
          // preset is never handed out with some secrets still sealed.
          auto opened = secretbox::Open(text);
          if (!opened) return Fail(Errorf("sealed %s cannot be opened on this account: %w", it.key(), opened.error()));
          member = *opened;
        }
        continue;
      }
      // The first failure ends the walk with earlier members already changed, so the document must
      // then be dropped, as both callers do.
      if (auto r = walkSecrets(member, seal); !r) return r;
    }
  } else if (v.is_array()) {
    // A string directly in an array has no key and is left as it is; only objects inside the array
    // can hold secrets.
    for (auto& item : v) {
      if (auto r = walkSecrets(item, seal); !r) return r;
    }
  }
  return {};
}

// Catches forms such as "C:x", which contain no separator for the other checks to find. The cast
// is needed because isalpha is undefined for negative char values.
bool hasDrivePrefix(std::string_view v) {
  return v.size() >= 2 && std::isalpha(static_cast<unsigned char>(v[0])) && v[1] == ':';
}

// The exact pass comes first, so {"ID":"a","id":"b"} gives "b" for id whatever the order; among
// inexact matches the first one wins. The pointer leads into j and lasts only as long as j stays
// unchanged.
const Json* member(const Json& j, std::string_view key) {
  if (auto it = j.find(std::string(key)); it != j.end()) return &it.value();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A missing key and a null both leave out untouched, so the caller's default stands.
Result<void> readString(const Json& j, std::string_view key, std::string& out) {
  const Json* v = member(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key));
  out = v->get<std::string>();
  return {};
}

// Absent, null and empty text all leave out as it was, which for a new record is the zero time
// that Save reads as "not set".
Result<void> readTime(const Json& j, std::string_view key, Time& out) {
  std::string text;
  if (auto r = readString(j, key, text); !r) return r;
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

std::string formatTime(const Time& t) { return FormatRFC3339Nano(t.UTC()); }

// Writes data to a new file at 0600 and flushes it before the rename.
Result<void> writePrivate(const std::string& path, std::string_view data) {
  // O_TRUNC empties a temporary file left by an interrupted save, so old bytes cannot trail the
  // new ones.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  (void)::fchmod(fd, 0600);  // an older leftover keeps its mode otherwise
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked. If 6 of 10 are accepted, the next round starts at
    // offset 6 and asks for 4.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("write " + path, e));
    }
    done += static_cast<size_t>(n);
  }
  // Without this a crash soon after the rename could leave the final name on an empty or partial
  // file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("sync " + path, e));
  }
  // A delayed write error can surface here, so it counts as a failure and keeps the caller from
  // renaming.
  if (::close(fd) != 0) return Fail(ErrnoError("close " + path, errno));
  return {};
}

}  // namespace

// Both values become parts of a path, so this has to run before a path is built from them.
// Trimming serves the emptiness test only: " lead" passes with its space, while "a..b" is refused
// although it has no separator.
Result<void> validKey(std::string_view label, std::string_view value) {
  if (TrimSpace(value).empty()) return Fail(Errorf("%s must not be empty", label));
  // "." would name the presets folder itself, where the feed cache lives.
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos ||
      value.find("..") != std::string_view::npos || hasDrivePrefix(value) || value == ".") {
    return Fail(Errorf("invalid %s %q: must be a plain name with no path separators", label, value));
  }
  return {};
}

Json ToJSON(const UserPreset& p) {
  return Json{{"id", p.ID},
              {"name", p.Name},
              {"description", p.Description},
              {"toolType", p.ToolType},
              {"config", p.Config},
              {"createdAt", formatTime(p.CreatedAt)},
              {"updatedAt", formatTime(p.UpdatedAt)}};
}

// Missing members are no error: {} gives empty strings, a null Config and zero times.
Result<UserPreset> UserPresetFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal %s into a user preset", j.type_name()));
  UserPreset p;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"id", &p.ID},
                          {"name", &p.Name},
                          {"description", &p.Description},
                          {"toolType", &p.ToolType}}) {
    if (auto r = readString(j, key, *out); !r) return Fail(r.error());
  }
  // Copied whole, whatever its kind. Secrets in it are still sealed at this point; loadLocked
  // opens them afterwards.
  if (const Json* c = member(j, "config")) p.Config = *c;
  if (auto r = readTime(j, "createdAt", p.CreatedAt); !r) return Fail(r.error());
  if (auto r = readTime(j, "updatedAt", p.UpdatedAt); !r) return Fail(r.error());
  return p;
}

void to_json(Json& j, const UserPreset& p) { j = ToJSON(p); }

// The hook cannot return an error, hence the throw. p is assigned only on success and otherwise
// keeps its old value.
void from_json(const Json& j, UserPreset& p) {
  auto r = UserPresetFromJSON(j);
  if (!r) throw std::runtime_error(r.error().message());
  p = std::move(*r);
}

std::unique_ptr<UserPresetStore> NewUserPresetStore(std::string base_dir) {
  return std::make_unique<UserPresetStore>(std::move(base_dir));
}

std::string UserPresetStore::toolDir(std::string_view tool_type) const {
  return JoinPath(JoinPath(baseDir_, "presets"), tool_type);
}

std::string UserPresetStore::presetPath(std::string_view tool_type, std::string_view id) const {
  return toolDir(tool_type) + "/" + std::string(id) + std::string(kExt);
}

// Expects mu_ to be held and both names to have passed validKey.
Result<UserPreset> UserPresetStore::loadLocked(std::string_view tool_type, std::string_view id) const {
  auto data = ReadFile(presetPath(tool_type, id));
  if (!data) {
    // Passed on without a prefix; Save takes this error as the sign of a first save.
    if (Is(data.error(), ErrNotExist())) return Fail(data.error());
    return Fail(Errorf("read preset: %w", data.error()));
  }
  auto parsed = json::Unmarshal(*data);
  // An error from either step lands in p, so bad JSON and a bad record share the message below.
  Result<UserPreset> p = parsed ? UserPresetFromJSON(*parsed) : Result<UserPreset>(Fail(parsed.error()));
  if (!p) return Fail(Errorf("corrupt preset %s/%s: %w", tool_type, id, p.error()));
  if (auto r = walkSecrets(p->Config, false); !r) return Fail(Errorf("corrupt preset %s/%s: %w", tool_type, id, r.error()));
  return p;
}

// Works on its own copy, since it sets the times and seals the secrets in place. The names are
// checked before any file work, so a refused preset leaves no folder behind.
Result<void> UserPresetStore::Save(UserPreset p) {
  if (auto r = validKey("toolType", p.ToolType); !r) return r;
  if (auto r = validKey("id", p.ID); !r) return r;
  if (TrimSpace(p.Name).empty()) return Fail(Error("preset name must not be empty"));

  std::lock_guard lock(mu_);
  Time now = clock_.Now().UTC();
  // The stored creation time beats the caller's. Any read failure other than not-found stops the
  // save, so a damaged file, or one whose secrets cannot be opened here, is not overwritten.
  if (auto existing = loadLocked(p.ToolType, p.ID)) {
    p.CreatedAt = existing->CreatedAt;
  } else if (!Is(existing.error(), ErrNotExist())) {
    return Fail(Errorf("read existing preset: %w", existing.error()));
  }
  if (p.CreatedAt.IsZero()) p.CreatedAt = now;
  p.UpdatedAt = now;

  std::string dir = toolDir(p.ToolType);
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("create preset dir: %w", r.error()));
  // Must come before ToJSON, or the text would carry the plain secrets to disk.
  if (auto r = walkSecrets(p.Config, true); !r) return Fail(Errorf("marshal preset: %w", r.error()));
  std::string text = json::Marshal(ToJSON(p));

  std::string path = presetPath(p.ToolType, p.ID);
  // In the same folder, so the rename stays on one file system and replaces the target in a single
  // step. The ending keeps leftovers out of List, and one fixed name is enough because mu_ admits
  // one save at a time.
  std::string tmp = path + ".tmp";
  if (auto r = writePrivate(tmp, text); !r) {
    (void)::unlink(tmp.c_str());
    return Fail(Errorf("write preset tmp: %w", r.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    (void)::unlink(tmp.c_str());
    return Fail(Errorf("rename preset: %w", ErrnoError("rename " + tmp, e)));
  }
  return {};
}

Result<UserPreset> UserPresetStore::GetByID(std::string_view tool_type, std::string_view id) {
  if (auto r = validKey("toolType", tool_type); !r) return Fail(r.error());
  if (auto r = validKey("id", id); !r) return Fail(r.error());
  std::lock_guard lock(mu_);
  return loadLocked(tool_type, id);
}

Result<std::vector<UserPreset>> UserPresetStore::List(std::string_view tool_type) {
  if (auto r = validKey("toolType", tool_type); !r) return Fail(r.error());
  std::lock_guard lock(mu_);
  std::vector<UserPreset> out;
  auto entries = ListDir(toolDir(tool_type));
  if (!entries) {
    if (Is(entries.error(), ErrNotExist())) return out;
    return Fail(Errorf("read preset dir: %w", entries.error()));
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !HasSuffix(e.name, kExt)) continue;
    std::string id = e.name.substr(0, e.name.size() - kExt.size());
    // Skips names that GetByID would refuse, for example the empty identifier that a file called
    // ".json" yields.
    if (!validKey("id", id)) continue;
    if (auto p = loadLocked(tool_type, id)) out.push_back(std::move(*p));
  }
  // Names compare byte by byte. The identifier settles ties, so equal names do not depend on the
  // order of the directory listing.
  std::sort(out.begin(), out.end(), [](const UserPreset& a, const UserPreset& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  return out;
}

Result<void> UserPresetStore::Delete(std::string_view tool_type, std::string_view id) {
  if (auto r = validKey("toolType", tool_type); !r) return r;
  if (auto r = validKey("id", id); !r) return r;
  std::lock_guard lock(mu_);
  std::string path = presetPath(tool_type, id);
  if (::unlink(path.c_str()) != 0) {
    int e = errno;
    // ENOENT covers a missing folder as well as a missing file.
    if (e != ENOENT) return Fail(Errorf("delete preset: %w", ErrnoError("remove " + path, e)));
  }
  return {};
}

}  // namespace deck::preset
