// Unpacking the runtimes' release archives (zip, gzip-compressed tar) into a
// folder, refusing every entry that would land outside it. Nothing is ever
// written through a symbolic link: each folder on an entry's way is checked
// with lstat beneath the destination, regular files are opened without
// following a link, and links are made only after every file, from a
// folder that is itself no link. Entry count and total size are capped, so a
// crafted archive cannot fill the disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "installer/binary.h"

namespace deck::installer {

inline constexpr int64_t kMaxArchiveEntries = 200000;
inline constexpr int64_t kMaxArchiveBytes = int64_t{4} << 30;
// Tests lower the caps; zero restores the ones above.
void SetArchiveLimitsForTest(int64_t entries, int64_t bytes);

Result<void> extractZipToDir(const std::string& archive, const std::string& dest);
Result<void> extractTarGzToDir(const std::string& archive, const std::string& dest);

// Where the entry goes inside dest, or why it may not go anywhere.
Result<std::string> safeExtractPath(std::string_view dest, std::string_view name);
Result<void> validateSymlinkTarget(std::string_view dest, std::string_view link_path, std::string_view target);
// Creates or truncates path (never through a link) and copies the reader into it.
Result<void> writeFileFromReader(const ByteReader& reader, const std::string& path, uint32_t mode);

}  // namespace deck::installer
