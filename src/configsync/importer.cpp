#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"
#include "configsync/configsync.h"
#include "configsync/redact.h"
#include "secretbox/secretbox.h"

namespace deck::configsync {

std::function<void(const std::string& path)> OnWritten;

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxBundle = 64u << 20;
constexpr size_t kMaxEntry = 64u << 20;
constexpr size_t kMaxManifest = 1u << 20;
constexpr size_t kKeepBackups = 5;
constexpr std::string_view kBackupMark = ".before-import-";

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ReaderPtr = std::unique_ptr<archive, ReaderFree>;

Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error(s ? s : "archive error");
}

struct Entry {
  std::string name;
  bool dir = false;
  std::string data;
  bool cut = false;  // longer than the entry limit
};

Result<ReaderPtr> openZip(std::string_view bytes) {
  ReaderPtr a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(Errorf("open bundle (not a valid zip?): %w", archiveError(a.get())));
  }
  return a;
}

Result<std::string> readData(archive* a, size_t limit, bool* cut) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Fail(archiveError(a));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      out.append(buf, limit - out.size());
      *cut = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Walks the entries in archive order; `want` says whose data to read.
Result<std::vector<Entry>> entries(std::string_view bytes, const std::function<bool(const std::string&)>& want,
                                   bool stop_at_first = false) {
  auto a = openZip(bytes);
  if (!a) return Fail(a.error());
  std::vector<Entry> out;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(Errorf("open bundle (not a valid zip?): %w", archiveError(a->get())));
    Entry en;
    en.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    en.dir = archive_entry_filetype(e) == AE_IFDIR || HasSuffix(en.name, "/");
    if (!en.dir && want(en.name)) {
      const size_t limit = en.name == "manifest.json" ? kMaxManifest : kMaxEntry;
      auto data = readData(a->get(), limit, &en.cut);
      if (!data) {
        return Fail(Errorf(en.name == "manifest.json" ? "read manifest: %w" : "read %s: %w", en.name, data.error()));
      }
      en.data = std::move(*data);
      out.push_back(std::move(en));
      if (stop_at_first) break;
      continue;
    }
    out.push_back(std::move(en));
  }
  return out;
}

Result<Manifest> readManifest(std::string_view bytes) {
  auto found = entries(bytes, [](const std::string& n) { return n == "manifest.json"; });
  if (!found) return Fail(found.error());
  const Entry* m = nullptr;
  for (const Entry& e : *found) {
    if (e.name == "manifest.json" && !e.dir) {
      m = &e;
      break;
    }
  }
  if (!m) return Fail(Error("bundle has no manifest.json — not a Deck config bundle"));
  Json doc = Json::parse(m->data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Errorf("parse manifest: %w", Error("invalid JSON")));
  Manifest out;
  try {
    out.schemaVersion = doc.value("schemaVersion", int64_t{0});
    out.exportedAt = doc.value("exportedAt", std::string());
    out.appVersion = doc.value("appVersion", std::string());
    out.includesKeys = doc.value("includesKeys", false);
    if (auto c = doc.find("components"); c != doc.end() && c->is_array()) {
      for (const Json& k : *c) out.components.push_back(k.get<std::string>());
    }
  } catch (const nlohmann::json::exception& ex) {
    return Fail(Errorf("parse manifest: %w", Error(ex.what())));
  }
  if (out.schemaVersion != kSchemaVersion) {
    return Fail(Errorf("unsupported bundle schema v%d (this build understands v%d)", out.schemaVersion, kSchemaVersion));
  }
  return out;
}

bool listed(const Manifest& m, std::string_view component) {
  return std::find(m.components.begin(), m.components.end(), component) != m.components.end();
}

std::vector<std::string> componentTargets(const Dirs& d, std::string_view component) {
  if (component == "app-settings") return {JoinPath(d.dataDir, "app-settings.json")};
  if (component == "custom-providers") return {JoinPath(d.dataDir, "custom-providers.json")};
  if (component == "tool-configs") {
    std::vector<std::string> out;
    for (const toolConfigSpec& s : toolConfigItems()) out.push_back(s.path(d));
    return out;
  }
  return {JoinPath(d.dataDir, std::string(component))};
}

bool componentExistsOnDisk(const Dirs& d, std::string_view component) {
  for (const std::string& t : componentTargets(d, component)) {
    if (Exists(t)) return true;
  }
  return false;
}

// Inside `base`, after the relative path is cleaned; a rooted or escaping
// remainder maps nowhere.
std::optional<std::string> below(const std::string& base, std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  const std::string joined = CleanPath(JoinPath(base, rel));
  const std::string root = CleanPath(base);
  if (!HasPrefix(joined, root + "/")) return std::nullopt;
  return joined;
}

// --- keeping this machine's values where the bundle has none ---------------------

bool foreignSealed(const std::string& s) { return secretbox::IsSealed(s) && !secretbox::Open(s); }
bool placeholder(const std::string& s) { return s == kRedactedMarker || foreignSealed(s); }

bool holdsPlaceholder(const Json& v) {
  if (v.is_string()) return placeholder(v.get<std::string>());
  if (v.is_structured()) {
    for (const Json& e : v) {
      if (holdsPlaceholder(e)) return true;
    }
  }
  return false;
}

// Replaces each placeholder member by the current document's value at the
// same place, or drops it when there is none. False: drop this value.
bool mergeJSON(Json& v, const Json* current) {
  if (v.is_string()) return !placeholder(v.get<std::string>()) || current != nullptr;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      const Json* cur = nullptr;
      if (current && current->is_object()) {
        if (auto c = current->find(it.key()); c != current->end()) cur = &*c;
      }
      if (it->is_string() && placeholder(it->get<std::string>())) {
        if (cur) {
          *it = *cur;
          ++it;
        } else {
          it = v.erase(it);
        }
        continue;
      }
      mergeJSON(*it, cur);
      ++it;
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      const Json* cur = current && current->is_array() && i < current->size() ? &(*current)[i] : nullptr;
      if (v[i].is_string() && placeholder(v[i].get<std::string>())) {
        if (cur) v[i] = *cur;
        continue;
      }
      mergeJSON(v[i], cur);
    }
  }
  return true;
}

std::string assignKey(std::string_view line) {
  const std::string_view t = TrimSpace(line);
  const size_t eq = t.find('=');
  if (t.empty() || t.front() == '#' || eq == std::string_view::npos) return "";
  return unquoteKey(t.substr(0, eq));
}

bool lineHoldsPlaceholder(std::string_view line) {
  if (line.find(kRedactedMarker) != std::string_view::npos) return true;
  const size_t at = line.find(secretbox::kPrefix);
  if (at == std::string_view::npos) return false;
  size_t end = at;
  while (end < line.size() && line[end] != '"' && line[end] != '\'' && line[end] != ' ' && line[end] != '\r') ++end;
  return foreignSealed(std::string(line.substr(at, end - at)));
}

// Each line carrying a placeholder takes the current text's assignment of
// the same key (with a multi-line value's following lines), or goes.
std::string mergeLines(std::string_view bundle, std::optional<std::string_view> current) {
  std::vector<std::string> cur_lines = current ? Split(*current, "\n") : std::vector<std::string>{};
  std::vector<std::string> out;
  for (const std::string& line : Split(bundle, "\n")) {
    if (!lineHoldsPlaceholder(line)) {
      out.push_back(line);
      continue;
    }
    const std::string key = assignKey(line);
    for (size_t i = 0; !key.empty() && i < cur_lines.size(); ++i) {
      if (assignKey(cur_lines[i]) != key) continue;
      out.push_back(cur_lines[i]);
      for (std::string_view delim : {std::string_view("\"\"\""), std::string_view("'''")}) {
        const std::string& first = cur_lines[i];
        const size_t open = first.find(delim);
        if (open == std::string::npos || first.find(delim, open + 3) != std::string::npos) continue;
        while (++i < cur_lines.size()) {
          out.push_back(cur_lines[i]);
          if (cur_lines[i].find(delim) != std::string::npos) break;
        }
        break;
      }
      break;
    }
  }
  return Join(out, "\n");
}

std::string mergeText(std::string_view bundle, const std::optional<std::string>& current) {
  Json doc = Json::parse(bundle, nullptr, false);
  if (!doc.is_discarded()) {
    if (!holdsPlaceholder(doc)) return std::string(bundle);
    Json cur = current ? Json::parse(*current, nullptr, false) : Json();
    // A snapshot's captured text is merged by its own form.
    if (doc.is_object() && doc.contains("content") && doc["content"].is_string()) {
      std::optional<std::string> cur_content;
      if (cur.is_object() && cur.contains("content") && cur["content"].is_string()) {
        cur_content = cur["content"].get<std::string>();
      }
      doc["content"] = mergeText(doc["content"].get<std::string>(), cur_content);
    }
    mergeJSON(doc, cur.is_discarded() || !current ? nullptr : &cur);
    return doc.dump(2);
  }
  return mergeLines(bundle, current ? std::optional<std::string_view>(*current) : std::nullopt);
}

bool textHoldsPlaceholder(std::string_view data) {
  if (data.find(kRedactedMarker) != std::string_view::npos) return true;
  if (data.find(secretbox::kPrefix) == std::string_view::npos) return false;
  for (const std::string& line : Split(data, "\n")) {
    if (lineHoldsPlaceholder(line)) return true;
  }
  Json doc = Json::parse(data, nullptr, false);
  return !doc.is_discarded() && holdsPlaceholder(doc);
}

void pruneBackupsInDir(const std::string& dir) {
  auto list = ListDir(dir);
  if (!list) return;
  std::map<std::string, std::vector<std::string>> groups;
  for (const DirEntry& e : *list) {
    if (e.is_dir) continue;
    const size_t at = e.name.find(kBackupMark);
    if (at != std::string::npos) groups[e.name.substr(0, at)].push_back(e.name);
  }
  for (auto& [file, names] : groups) {
    if (names.size() <= kKeepBackups) continue;
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + kKeepBackups < names.size(); ++i) (void)::unlink(JoinPath(dir, names[i]).c_str());
  }
}

void pruneBackups(const Dirs& d) {
  pruneBackupsInDir(d.dataDir);
  for (const char* sub : {"snapshots", "mcp-presets", "prompts"}) pruneBackupsInDir(JoinPath(d.dataDir, sub));
  for (const toolConfigSpec& s : toolConfigItems()) pruneBackupsInDir(ParentDir(s.path(d)));
}

}  // namespace

std::optional<zipTarget> zipPathTarget(std::string_view raw, const Dirs& d) {
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find("..") != std::string::npos) return std::nullopt;
  const size_t slash = name.rfind('/');
  if (atomicfile::IsLeftoverCopy(slash == std::string::npos ? name : name.substr(slash + 1))) return std::nullopt;
  if (name == "app-settings.json") return zipTarget{"app-settings", JoinPath(d.dataDir, name)};
  if (name == "custom-providers.json") return zipTarget{"custom-providers", JoinPath(d.dataDir, name)};
  for (const char* folder : {"snapshots", "mcp-presets", "prompts"}) {
    const std::string prefix = std::string(folder) + "/";
    if (!HasPrefix(name, prefix)) continue;
    auto path = below(JoinPath(d.dataDir, folder), std::string_view(name).substr(prefix.size()));
    if (!path) return std::nullopt;
    return zipTarget{folder, *path};
  }
  if (HasPrefix(name, "tool-configs/")) {
    const std::string_view bundle_name = std::string_view(name).substr(std::string_view("tool-configs/").size());
    for (const toolConfigSpec& s : toolConfigItems()) {
      if (s.bundleName == bundle_name) return zipTarget{"tool-configs", s.path(d)};
    }
  }
  return std::nullopt;
}

void to_json(Json& j, const ComponentPreview& c) {
  j = Json{{"key", c.key}, {"inBundle", c.inBundle}, {"action", c.action}};
  if (!c.detail.empty()) j["detail"] = c.detail;
  j["redacted"] = c.redacted;
  j["foreignKeys"] = c.foreignKeys;
}

void to_json(Json& j, const BundlePreview& p) {
  j = Json{{"manifest", p.manifest}, {"components", p.components}};
  if (!p.err.empty()) j["err"] = p.err;
}

Result<std::string> ReadBundleFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open bundle: %w", ErrnoError(path, errno)));
  std::string out(kMaxBundle, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return Fail(Errorf("read bundle: %w", ErrnoError(path, errno)));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

Result<BundlePreview> Preview(std::string_view bundle, const Dirs& d) {
  auto m = readManifest(bundle);
  if (!m) return Fail(m.error());
  BundlePreview p;
  p.manifest = *m;
  std::set<std::string> redacted, foreign;
  auto all = entries(bundle, [&d](const std::string& n) { return n != "manifest.json" && zipPathTarget(n, d).has_value(); });
  if (all) {
    for (const Entry& e : *all) {
      if (e.dir || e.name == "manifest.json") continue;
      auto target = zipPathTarget(e.name, d);
      if (!target || target->component == "prompts") continue;
      if (e.data.find(kRedactedMarker) != std::string::npos) redacted.insert(target->component);
      if (e.data.find(secretbox::kPrefix) != std::string::npos && textHoldsPlaceholder(e.data) &&
          e.data.find(kRedactedMarker) == std::string::npos) {
        foreign.insert(target->component);
      }
    }
  }
  for (const std::string& key : componentKeys()) {
    ComponentPreview c;
    c.key = key;
    c.inBundle = listed(*m, key);
    if (!c.inBundle) {
      c.action = "skip";
    } else if (componentExistsOnDisk(d, key)) {
      c.action = "overwrite";
      c.detail = "existing config will be backed up then replaced";
    } else {
      c.action = "create";
    }
    c.redacted = c.inBundle && redacted.count(key) > 0;
    c.foreignKeys = c.inBundle && foreign.count(key) > 0;
    p.components.push_back(std::move(c));
  }
  return p;
}

Result<std::vector<std::string>> Apply(std::string_view bundle, const Dirs& d, const Selection& selection,
                                       const Time& now) {
  auto m = readManifest(bundle);
  if (!m) return Fail(m.error());
  const std::string stamp = StampLocal(now);
  auto wanted = [&](const std::string& name) -> std::optional<zipTarget> {
    if (name == "manifest.json") return std::nullopt;
    auto t = zipPathTarget(name, d);
    if (!t || !listed(*m, t->component)) return std::nullopt;
    auto sel = selection.find(t->component);
    if (sel == selection.end() || !sel->second) return std::nullopt;
    return t;
  };
  auto all = entries(bundle, [&](const std::string& n) { return wanted(n).has_value(); });
  if (!all) return Fail(all.error());
  std::set<std::string> written, backed_up;
  for (const Entry& e : *all) {
    if (e.dir) continue;
    auto t = wanted(e.name);
    if (!t) continue;
    if (e.cut) return Fail(Errorf("read %s: %w", e.name, Error("entry larger than 64 MiB")));
    if (auto r = MkdirAll(ParentDir(t->path), 0755); !r) return Fail(Errorf("create dir for %s: %w", t->path, r.error()));
    std::optional<std::string> current;
    if (auto cur = ReadFile(t->path)) {
      current = std::move(*cur);
    } else if (!cur.error().Is(ErrNotExist())) {
      return Fail(Errorf("read existing %s for backup: %w", t->path, cur.error()));
    }
    // Two entries naming one file: the first one's backup holds the original.
    if (current && backed_up.insert(t->path).second) {
      const std::string backup = t->path + std::string(kBackupMark) + stamp;
      if (auto r = atomicfile::WriteFile(backup, *current, 0600); !r) {
        return Fail(Errorf("write backup %s: %w", backup, r.error()));
      }
    }
    std::string data = e.data;
    // Prompts travel as they are, so the marker there is the user's own text.
    if (t->component != "prompts" && (!m->includesKeys || data.find(secretbox::kPrefix) != std::string::npos)) {
      if (textHoldsPlaceholder(data)) data = mergeText(data, current);
    }
    if (auto r = cfgedit::WriteAtomic(t->path, data, 0600); !r) return Fail(Errorf("write %s: %w", t->path, r.error()));
    if (OnWritten) OnWritten(t->path);
    written.insert(t->component);
  }
  pruneBackups(d);
  std::vector<std::string> out;
  for (const std::string& key : componentKeys()) {
    if (written.count(key)) out.push_back(key);
  }
  return out;
}

}  // namespace deck::configsync
