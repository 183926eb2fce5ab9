/*
 * Packs the settings into a ZIP held in memory and, for ExportToFile, writes that to disk. Export
 * walks componentKeys(), gets each component's files from componentItems(), reads them, passes
 * them through redactItem() when keys stay behind, and hands them to addEntry(). The archive
 * writer sends its output through appendTo() into the caller's string. Files that are missing or
 * can't be read are skipped, while an archive error ends the export. The manifest is added last,
 * because it lists the components that contributed a file.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "codexenv/codexenv.h"
#include "configsync/configsync.h"
#include "configsync/redact.h"
#include "datadir/datadir.h"
#include "toolreg/confighome.h"

namespace deck::configsync {

namespace {

using Json = nlohmann::ordered_json;

// Freeing also closes an archive that is still open, which may append more output, so the target
// string must outlive the writer.
struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using WriterPtr = std::unique_ptr<archive, ArchiveFree>;

// client is the output string given to archive_write_open; returning n tells libarchive that the
// whole block was taken.
la_ssize_t appendTo(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// libarchive returns null when it has recorded no message, hence the fallback text.
Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error(s ? s : "archive error");
}

// The failure of one entry: at its header (creating it) or its data (writing it).
struct EntryError {
  // Chooses the caller's wording: "zip create" for the header, "zip write" for the data.
  bool at_header;
  Error err;
};

// Returns nullopt on success. The size must be set before the header goes out, and the 0600 mode
// is stored with the entry.
std::optional<EntryError> addEntry(archive* a, const std::string& name, std::string_view data, const Time& now) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  archive_entry_set_mtime(e.get(), now.Unix(), 0);
  // Anything but ARCHIVE_OK counts as failure here, so a mere warning ends the entry too.
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return EntryError{true, archiveError(a)};
  // An empty file is complete with its header, so no data call is made for it.
  if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) return EntryError{false, archiveError(a)};
  return std::nullopt;
}

// "a/b.json" gives "b.json"; a path without a slash comes back whole.
std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A folder that can't be listed counts as empty. Symlinks are left out, so a link doesn't pull its
// target into the bundle.
std::vector<item> dirItems(const std::string& dir, const std::string& prefix, bool redact, bool snapshot) {
  std::vector<item> out;
  auto entries = ListDir(dir);
  if (!entries) return out;
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir && !e.is_symlink) names.push_back(e.name);
  }
  // Sorting keeps the archive order independent of the order in which the folder is listed.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out.push_back({prefix + n, JoinPath(dir, n), redact, false, snapshot});
  return out;
}

std::string redactItem(const item& it, const std::string& data, bool* keep) {
  *keep = true;
  // Snapshots come first because their content may be TOML or JSON, which redactSnapshot sorts out
  // itself.
  if (it.snapshot) return redactSnapshot(data);
  if (it.isTOML) return redactTOMLLines(data);
  auto json = redactJSON(data);
  // JSON that can't be parsed can't be redacted either, so the file is dropped rather than packed
  // with its secrets.
  if (!json) *keep = false;
  return json.value_or("");
}

}  // namespace

std::optional<std::string> Dirs::env(std::string_view name) const { return lookup ? lookup(name) : Getenv(name); }

Result<Dirs> syncDirs() {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("resolve home dir: %w", home.error()));
  return Dirs{datadir::AppDataBaseDir(), *home, nullptr};
}

const std::vector<std::string>& componentKeys() {
  static const std::vector<std::string> keys = {"app-settings", "custom-providers", "tool-configs",
                                                "mcp-presets",  "prompts",          "snapshots"};
  return keys;
}

// The bundle names are part of the format: import ignores a tool-configs entry whose name isn't
// known, so renaming one would strand that file in existing bundles.
const std::vector<toolConfigSpec>& toolConfigItems() {
  static const std::vector<toolConfigSpec> specs = {
      {"quarn-settings.json",
       [](const Dirs& d) { return toolreg::QuarnSettingsPathIn(d.homeDir, [&d](std::string_view n) { return d.env(n); }); },
       false},
      {"claude-settings.json",
       [](const Dirs& d) { return toolreg::ClaudeSettingsPathIn(d.homeDir, [&d](std::string_view n) { return d.env(n); }); },
       false},
      {"codex-config.toml",
       [](const Dirs& d) {
         // The lookup borrows d, so it must not be kept beyond this call.
         return JoinPath(codexenv::Home(d.homeDir, [&d](std::string_view n) { return d.env(n); }), "config.toml");
       },
       true},
      {"gemini-settings.json", [](const Dirs& d) { return JoinPath(d.homeDir, ".gemini/settings.json"); }, false},
      {"picoclaw-config.json", [](const Dirs& d) { return JoinPath(d.homeDir, ".picoclaw/config.json"); }, false},
      {"nullclaw-config.json", [](const Dirs& d) { return JoinPath(d.homeDir, ".nullclaw/config.json"); }, false},
  };
  return specs;
}

// Lists candidates without checking that the fixed files exist; Export passes over the missing
// ones. An unknown component gives an empty list.
std::vector<item> componentItems(const Dirs& d, std::string_view component) {
  if (component == "app-settings") return {{"app-settings.json", JoinPath(d.dataDir, "app-settings.json"), true}};
  if (component == "custom-providers") {
    return {{"custom-providers.json", JoinPath(d.dataDir, "custom-providers.json"), true}};
  }
  if (component == "tool-configs") {
    std::vector<item> out;
    for (const toolConfigSpec& s : toolConfigItems()) {
      out.push_back({"tool-configs/" + s.bundleName, s.path(d), true, s.isTOML, false});
    }
    return out;
  }
  if (component == "mcp-presets") return dirItems(JoinPath(d.dataDir, "mcp-presets"), "mcp-presets/", true, false);
  // Prompts are free text and are copied unredacted, with or without keys.
  if (component == "prompts") return dirItems(JoinPath(d.dataDir, "prompts"), "prompts/", false, false);
  if (component == "snapshots") {
    // The snapshot store keeps a folder per tool; both levels travel.
    const std::string base = JoinPath(d.dataDir, "snapshots");
    std::vector<item> out = dirItems(base, "snapshots/", true, true);
    auto entries = ListDir(base);
    if (!entries) return out;
    std::vector<std::string> folders;
    for (const DirEntry& e : *entries) {
      if (e.is_dir && !e.is_symlink) folders.push_back(e.name);
    }
    std::sort(folders.begin(), folders.end());
    // Goes one level deep: snapshots/claude/1.json keeps its folder in the entry name, and folders
    // further down are not visited.
    for (const std::string& f : folders) {
      for (item& it : dirItems(JoinPath(base, f), "snapshots/" + f + "/", true, true)) out.push_back(std::move(it));
    }
    return out;
  }
  return {};
}

void to_json(Json& j, const Manifest& m) {
  j = Json{{"schemaVersion", m.schemaVersion},
           {"exportedAt", m.exportedAt},
           {"appVersion", m.appVersion},
           {"includesKeys", m.includesKeys},
           {"components", m.components}};
}

// Output is appended to *out without clearing it, so pass an empty string.
Result<Manifest> Export(const Dirs& d, bool include_keys, std::string_view app_version, std::string* out) {
  WriterPtr a(archive_write_new());
  archive_write_set_format_zip(a.get());
  archive_write_zip_set_compression_deflate(a.get());
  // Keeps libarchive from padding the last block with zero bytes after the end of the ZIP.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    return Fail(Errorf("zip create manifest: %w", archiveError(a.get())));
  }
  const Time now = Now();
  Manifest m;
  m.exportedAt = FormatRFC3339Nano(now.Local());
  m.appVersion = std::string(app_version);
  m.includesKeys = include_keys;
  for (const std::string& component : componentKeys()) {
    bool wrote = false;
    for (const item& it : componentItems(d, component)) {
      // Leftover copies such as "settings.json.bak" stay out, as they may hold older settings.
      if (atomicfile::IsLeftoverCopy(baseName(it.srcPath))) continue;
      auto data = ReadFile(it.srcPath);
      if (!data) continue;
      std::string bytes = std::move(*data);
      if (!include_keys && it.redact) {
        bool keep = true;
        bytes = redactItem(it, bytes, &keep);
        if (!keep) continue;
      }
      if (auto bad = addEntry(a.get(), it.zipPath, bytes, now)) {
        return Fail(Errorf(bad->at_header ? "zip create %s: %w" : "zip write %s: %w", it.zipPath, bad->err));
      }
      wrote = true;
    }
    // Import goes by this list, so a component without any packed file must not be named in it.
    if (wrote) m.components.push_back(component);
  }
  const std::string manifest = Json(m).dump(2);
  if (auto bad = addEntry(a.get(), "manifest.json", manifest, now)) {
    return Fail(Errorf(bad->at_header ? "zip create manifest: %w" : "write manifest: %w", bad->err));
  }
  // Closing writes the central directory. It is done explicitly because a failure inside the
  // deleter would go unnoticed.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(Errorf("close zip: %w", archiveError(a.get())));
  return m;
}

Result<Manifest> ExportToFile(const Dirs& d, bool include_keys, std::string_view app_version, std::string path) {
  if (!HasSuffix(ToLowerASCII(path), ".zip")) path += ".zip";
  std::string bytes;
  auto m = Export(d, include_keys, app_version, &bytes);
  // The bundle may hold keys: readable by this user only, also when it replaces a file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("create bundle file: %w", ErrnoError(path, errno)));
  ::fchmod(fd, 0600);
  std::string_view rest = bytes;
  // write may take part of the data: if 4096 of 10000 bytes go out, the next round starts with the
  // remaining 5904.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("zip write %s: %w", path, ErrnoError(path, err)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Fail(Errorf("close zip: %w", ErrnoError(path, errno)));
  return m;
}

}  // namespace deck::configsync
