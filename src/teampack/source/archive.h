// Published packs: one gzip-compressed tar archive with a detached Ed25519
// signature beside it. Both are judged in memory; nothing is written to disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "teampack/pack.h"

namespace deck::teampack::source {

inline constexpr int kDefaultMaxFiles = 2000;
inline constexpr int64_t kDefaultMaxFileBytes = 1 << 20;
inline constexpr int64_t kDefaultMaxTotalBytes = 8 << 20;
// Room for the tar headers and block fill of every allowed file.
inline constexpr int64_t kHeaderAllowance = 4096;

// Plain files and folders with safe relative names only; every size is
// bounded before it is read. A limit below 1 takes its default.
Result<FileMap> Untar(std::string_view archive, int max_files, int64_t max_file_bytes, int64_t max_total_bytes);

// Nothing when the signature file holds a good signature of message.
std::optional<Error> VerifySig(std::string_view pubkey, std::string_view message, std::string_view sig_file);

// The raw, hex and base64 forms a signature file may take.
Result<std::string> decodeSig(std::string_view file);
// The entry's name once it passed every rule, cleaned.
Result<std::string> cleanEntryName(std::string_view raw);

}  // namespace deck::teampack::source
