// The records a vendor-artifact route works with (the artifact a vendor
// names for download, one mirror that serves the same file) and the rules
// every vendor file passes before it runs: an https address, a checksum the
// engine can check, a plain file name, a file that hashes to exactly that
// checksum, an archive member of the expected name and size. SafeToRemove
// guards every deletion of installed files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace deck::installplan {

// One resolved vendor download.
struct Artifact {
  std::string Version{};
  std::string Name{};  // the file name to store the download under
  std::string URL{};
  std::string SHA256{};  // the vendor's published checksum
  int64_t Size = 0;    // 0 when the vendor gives none
};

// One mirror of an artifact: the file itself, or a member of an archive.
struct MirrorSource {
  std::string URL{};
  std::string Archive{};  // empty: the artifact itself; otherwise a gzip-compressed tar
  std::string Member{};   // the artifact's path inside the archive
};

class Error;

// Trimmed, lower-cased, one "sha256:" prefix dropped; valid when 64 hex digits.
std::pair<std::string, bool> NormalizeSHA256(std::string_view text);

// The file's SHA-256 in lower-case hex.
deck::Result<std::string> sha256File(const std::string& path);

// Passes when the file hashes to `expected`; a mismatched file is deleted.
std::optional<Error> verifyFile(const std::string& path, const std::string& expected, const std::string& name,
                                bool hard_stop);

// The artifact with its checksum normalised, or why it must not be used.
deck::Result<Artifact> validateArtifact(Artifact a);

// Writes the regular member `member` of a gzip-compressed tar to dest, at
// most limit bytes, through dest + ".part".
deck::Result<void> extractTgzMember(const std::string& archive, const std::string& member, const std::string& dest,
                                    int64_t limit);

// Whether path may be deleted with everything under it. Windows paths (a
// drive or a \\server\share volume) must lie at least three parts below the
// volume and not be the home folder. Other paths must be absolute and at
// least three parts below the root, and are never the home folder, a folder
// above it, one of its well-known folders or a system folder.
bool SafeToRemove(std::string_view path, std::string_view home);

}  // namespace deck::installplan
