// Helpers the package's files share; tests reach them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "skillsmgr/skillsmgr.h"

namespace deck::skillsmgr {

// ResolveUserDir, with a blank folder answering nullopt.
std::optional<std::string> expandUserDir(std::string_view dir);
// root joined with rel, cleaned; nullopt when either is blank or root is
// not absolute.
std::optional<std::string> resolveProjectDir(std::string_view root, std::string_view rel);

// The real location of a path that may not exist yet: its longest existing
// prefix with every link resolved, the rest joined back on.
Result<std::string> evalSymlinksIfExists(std::string_view path);
// target at or below root, compared lexically and case-sensitively.
bool underRoot(std::string_view root, std::string_view target);
// target's real location when it lies under root's real location, else an
// error.
Result<std::string> resolveWithinRoot(std::string_view root, std::string_view target);

// 16 hex digits of SHA-256 over the parts joined with NUL bytes.
std::string idFor(const std::vector<std::string>& parts);

// Reads at most 256 KiB of a file of the given size.
Result<std::string> readCapped(const std::string& path, int64_t size);

// Frontmatter of a Markdown text: whether a block opens it, its mapping
// (keys sorted, as the page receives them), the body after it and the
// parse error.
struct Frontmatter {
  bool has = false;
  std::optional<nlohmann::ordered_json> map;
  std::string body;
  std::optional<deck::Error> err;
};
Frontmatter parseMarkdownFrontmatter(std::string_view text);
// A YAML text as a mapping; an empty document is an empty mapping.
Result<nlohmann::ordered_json> decodeYAMLMap(std::string_view text);
// A whole TOML document as a mapping.
Result<nlohmann::ordered_json> parseTOMLFile(std::string_view text);

// The trimmed text under key, or empty when the key is absent or not text.
std::string stringField(const std::optional<nlohmann::ordered_json>& map, std::string_view key);
// The first non-blank line of a body with leading "#" removed, cut to 200
// characters.
std::string firstLine(std::string_view body);
bool isKebabCase(std::string_view s);

// Content fingerprint of a file or folder: SHA-256 over NUL, relative path,
// NUL and the bytes of each file in sorted path order (a file alone: its
// bytes). Links that leave the item are left out, as the copy leaves them.
Result<std::string> hashPath(const std::string& path);
// Copies a file or a folder tree; links are read through, and links whose
// target leaves the source are skipped.
Result<void> copyAny(const std::string& src, const std::string& dst);

// Every entry below root in walk order (links not followed into), with
// relative "/"-separated paths. Links whose real target lies outside root's
// real location, dangles or is a folder are left out, so a link cannot carry
// content from elsewhere into a copy, a fingerprint or an export.
struct ItemFile {
  std::string rel;
  std::string path;
  bool dir = false;
  uint32_t mode = 0;  // of the file read (a link's target)
};
Result<std::vector<ItemFile>> itemFiles(const std::string& root);

// The backup of target into skills-backup of data_dir; the manifest's path.
Result<std::string> backupBeforeOverwrite(const std::string& target, std::string_view kind,
                                          const std::string& data_dir);
// Backup folders whose stamp is more than 30 days old are removed.
void pruneOldBackups(const std::string& data_dir);
// "YYYYMMDD-HHMMSS.nnnnnnnnn" in UTC.
std::string backupStamp(const Time& t);
std::optional<Time> parseBackupStamp(std::string_view s);

// The text under key of a decoded object (exact name, else ignoring case),
// empty when absent or not text.
std::string jsonText(const nlohmann::ordered_json& j, std::string_view key);

// Writes all of data to fd; the error names what.
Result<void> writeAll(int fd, std::string_view data, const std::string& what);

// Export helpers.
std::string sanitizeZipSegment(std::string_view s);

}  // namespace deck::skillsmgr
