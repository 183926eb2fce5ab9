// Tools shipped as one executable per platform: download into the tool's
// cache folder, prove the file is the official one by its SHA-256, place the
// executable atomically in the program's managed bin folder and put that
// folder on the user PATH. Also the helpers every installer shares: the
// per-tool cache folder, the file check, the manifest-only flag, the output
// cutting and the failure messages with their next step.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "installer/installer.h"

namespace deck::installer {

struct binaryToolSpec {
  std::string ToolID;      // also the cache folder's name and every result's Tool
  std::string Owner;       // the repository on the code forge
  std::string Repo;
  std::string BinaryName;  // the executable's name
};

// A file whose digest differs from the expected one.
struct sha256MismatchError {
  std::string expected;
  std::string actual;
  std::string Error() const;
};

// When on, a binary tool installs only from an address the manifest gives.
void SetManifestOnly(bool on);
bool ManifestOnly();

// Never returns an error: every outcome is a result.
InstallResult downloadAndInstallBinary(const Context& ctx, const std::string& override_url,
                                       const std::string& expected_sha256, const ProgressFn& progress,
                                       const binaryToolSpec& spec);

// An empty expected digest is refused: nothing is installed unchecked.
Result<void> verifySHA256(const std::string& path, std::string_view expected);
// The lower-case hex SHA-256 of the file.
Result<std::string> fileSHA256(const std::string& path);

// Fills buf, giving the bytes read; 0 at the end.
using ByteReader = std::function<Result<size_t>(char* buf, size_t n)>;
// Copies the reader into the open file; the error of the read or the write.
Result<void> copyToFd(const ByteReader& reader, int fd, const std::string& path);
// Temporary file beside dest, flushed, mode 0755, renamed over dest.
Result<void> writeBinaryAtomic(const ByteReader& reader, const std::string& dest);
// The first entry whose last path element equals member (any case), written
// to dest; names inside the archive never decide where anything lands.
Result<void> extractFromZip(const std::string& archive, std::string_view member, const std::string& dest);
Result<void> extractFromTarGz(const std::string& archive, std::string_view member, const std::string& dest);
Result<void> copyBinaryFile(const std::string& src, const std::string& dest);

// "bin" in the data folder.
Result<std::string> managedBinDir();
// "kavra-deck/cache/<id>" in LOCALAPPDATA, else XDG_DATA_HOME, else
// ~/.local/share.
std::string toolCacheDir(std::string_view tool_id);

using PathLister = std::function<Result<std::vector<std::string>>()>;
using PathAppender = std::function<Result<void>(const std::string& dir)>;
using VarLookup = std::function<std::string(std::string_view name)>;
// The note for the user; empty when the folder was there already.
std::string registerBinDir(const std::string& dir, const PathLister& list, const PathAppender& append,
                           const VarLookup& lookup);
// registerBinDir over the user PATH of sysenv and the process environment.
std::string addBinToPath(const std::string& dir);
// Linux PATH entries compare exactly, surrounding blanks and trailing "/" aside.
bool samePathEntry(std::string_view a, std::string_view b);
// $NAME and ${NAME} replaced where set; anything else as written.
std::string expandVars(std::string_view text, const VarLookup& lookup);

// The PATH step of an install; replaceable for tests, empty restores addBinToPath.
void SetRegisterPathHookForTest(std::function<std::string(const std::string&)> hook);

Result<std::string> findBinaryExecutable(std::string_view name);
Result<void> removeManagedBinary(std::string_view name);

InstallResult installFailDetail(std::string_view tool, std::string_view summary, std::string_view reason,
                                std::string_view next, std::string_view detail);
// The last n bytes on a character boundary behind "...(已截断)".
std::string tailString(std::string_view text, size_t n);

}  // namespace deck::installer
