// Small files the user hands the engine (a torrent that starts a download,
// an engine plugin package): checked here, read and sent to the agent's
// upload address, which answers the id it stored them under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::dlengine {

// The agent refuses anything larger; the messages call it 4 MB.
inline constexpr int64_t kMaxBlobBytes = 4 * 1024 * 1024;

struct BlobKind {
  std::string_view name;  // also the last segment of the upload address
  std::vector<std::string_view> extensions;  // lower case, with the dot
  std::string_view pickerTitle;
  std::string_view filterName;
  std::string_view filterPattern;
};

// The kinds in the order the page offers them; null for an unknown kind.
const std::vector<BlobKind>& BlobKinds();
const BlobKind* FindBlobKind(std::string_view kind);

// Kind, extension, that it is a regular file and its size; reads nothing.
Result<void> ValidateBlobFile(std::string_view kind, std::string_view path);

// The file's bytes, at most kMaxBlobBytes even when it grew since the check.
Result<std::string> readBlobFile(std::string_view path);

}  // namespace deck::dlengine
