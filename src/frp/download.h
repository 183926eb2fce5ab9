// The frp client release: which archive this machine needs, the SHA-256 pins
// every archive is checked against before anything in it is used, and taking
// the one client program out of it under strict member rules and size limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace deck::frp {

inline constexpr int64_t kMaxDownloadBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxMemberBytes = int64_t{128} << 20;
inline constexpr int kMaxArchiveEntries = 256;

// Archive name -> SHA-256 (64 hex digits); architecture -> SHA-512 for Caddy.
using PinTable = std::map<std::string, std::string, std::less<>>;

// The pins of this run: the built-in tables, each replaced by its table in
// the JSON file KAVRA_TUNNEL_PINS names (read once; an unreadable file keeps
// the built-in tables and logs one line).
const PinTable& frpPins();
const PinTable& caddyPins();
struct PinFile {
  std::optional<PinTable> frp;
  std::optional<PinTable> caddy;
};
// The tables a pins file holds.
Result<PinFile> readPinFile(const std::string& path);

// "unsafe archive": every refusal of an archive's content wraps it.
const Error& ErrUnsafeArchive();

// The cause of a failure whose archive did not verify or whose content was
// refused, so callers can tell it from a network failure.
struct integrityError {
  std::string text;
  std::string Error() const { return text; }
};
Error newIntegrityError(const Error& err);

// Archive name and the folder inside it for a platform, when it is pinned.
Result<std::pair<std::string, std::string>> frpArchive(std::string_view goos, std::string_view goarch,
                                                       const PinTable& pins);
// The pins of the Linux server archives by architecture (amd64, arm64, arm).
std::map<std::string, std::string> frpServerSHA256(const PinTable& pins);

Result<std::string> fileSHA256(const std::string& path);
Result<void> verifyArchive(const std::string& path, std::string_view name, const PinTable& pins);

// Reads up to n bytes into buf; 0 at the end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

bool safeMemberName(std::string_view name);
// The member into dest (mode 0755): ".zip" archives by their directory,
// everything else as gzip-compressed tar.
Result<void> extractMember(const std::string& archive, std::string_view member, const std::string& dest);
Result<void> extractFromZip(const std::string& archive, std::string_view member, const std::string& dest);
Result<void> extractFromTarGz(const std::string& archive, std::string_view member, const std::string& dest);
// All of data into fd (path names it in the failure).
Result<void> writeAll(int fd, std::string_view data, const std::string& path);
// At most the member limit from src into dest; dest is gone on any failure.
Result<void> writeLimited(const ByteSource& src, const std::string& dest);

// The download limit and the member limit, lowered by tests; zero restores both.
void SetArchiveLimitsForTest(int64_t download, int64_t member);
int64_t maxDownloadBytes();
int64_t maxMemberBytes();

// The two built-in download folders of the client release: the maker's
// release mirror (KAVRA_RELEASE_MIRROR_URL), then frp's own release folder
// (KAVRA_GITHUB_DOWNLOAD_URL in place of https://github.com).
std::vector<std::string> defaultDownloadBases();
// Where release archives come from: env's value when set, else fallback, without a trailing "/".
std::string releaseOrigin(std::string_view env, std::string fallback);

// Message and next step of any failure: a UserError's own, else a general one.
std::pair<std::string, std::string> splitUserError(const std::optional<Error>& err);

}  // namespace deck::frp
