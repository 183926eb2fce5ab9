// The engine programs carried inside the program (zstd blobs and a manifest),
// the engine's folder layout, and their unpacking: once per engine version
// into the local data folder, checked file by file at every start.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::dlengine {

struct ManifestUpstream {
  std::string Repo;
  std::string Commit;
  std::string License;
};

struct ManifestPatchset {
  std::vector<std::string> Files;
  std::string SHA256;
};

struct ManifestFile {
  std::string Role;  // "agent", "daemon", "nmh"
  std::string Name;  // file name of the unpacked program
  std::string Blob;  // name of the compressed blob among the carried files
  int64_t Size = 0;  // <= 0: not checked
  std::string SHA256;      // lower-case hex of the program; empty: not checked
  std::string BlobSHA256;  // lower-case hex of the blob; never checked here
};

struct Manifest {
  int Schema = 0;
  ManifestUpstream Upstream;
  ManifestPatchset Patchset;
  std::string EngineVersion;
  int ProtocolVersion = 0;
  std::string Target;
  std::vector<ManifestFile> Files;

  // The first file with exactly this role, or none.
  const ManifestFile* FileByRole(std::string_view role) const;
};

Result<Manifest> ParseManifest(std::string_view json);
// Compact JSON, keys in declaration order (what the digest is taken over).
std::string EncodeManifest(const Manifest& m);

// Where the engine programs come from.
class Bundle {
 public:
  virtual ~Bundle() = default;
  virtual bool Available() const = 0;
  virtual Result<dlengine::Manifest> Manifest() const = 0;
  // A stream over the named carried file; dropping it closes it.
  virtual Result<std::unique_ptr<std::istream>> Open(std::string_view name) const = 0;
};

// The bundle over files kept in memory under their carried names
// ("assets/manifest.json", "assets/<blob>"), as the program carries them.
class MemoryBundle : public Bundle {
 public:
  using Lookup = std::function<std::optional<std::string_view>(std::string_view path)>;
  // available=false stands for a build that carries no engine.
  MemoryBundle(Lookup files, bool available = true) : files_(std::move(files)), available_(available) {}
  bool Available() const override { return available_; }
  Result<dlengine::Manifest> Manifest() const override;
  Result<std::unique_ptr<std::istream>> Open(std::string_view name) const override;

 private:
  Lookup files_;
  bool available_;
};

// The engine's folders and files.
struct Paths {
  std::string DataDir;        // <roaming>/kavra-deck/download-engine
  std::string AgentDataDir;   // DataDir/agent
  std::string EngineDataDir;  // DataDir/engine
  std::string LogsDir;        // DataDir/logs
  std::string StateFile;      // DataDir/state.json
  std::string SeedFile;       // DataDir/seed.json
  std::string PrefsFile;      // DataDir/prefs.json
  std::string PidFile;        // DataDir/agent.pid
  std::string NmhDir;         // DataDir/nmh
  std::string NmhBackupFile;  // DataDir/nmh-backup.json
  std::string BinRoot;        // <local>/kavra-deck/download-engine/bin

  std::string VersionDir(std::string_view version) const;
};

Paths NewPaths(std::string_view roaming_base, std::string_view local_base);
Result<Paths> DefaultPaths();
// $APPDATA, else $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> roamingBase();
// $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
Result<std::string> localBase();

using ExtractProgress = std::function<void(int64_t done, int64_t total)>;

Result<std::string> manifestDigest(const Manifest& m);
Result<void> verifyFileSHA256(const std::string& path, std::string_view want_digest, int64_t want_size);
Result<void> verifyExtracted(const std::string& dir, const Manifest& m);
Result<void> assertNoPortableMarker(const std::string& dir);
Result<void> decompressBlobTo(const Bundle& bundle, const std::string& dest, const ManifestFile& file);
// Errors are dlengine records (kind "dl-extract").
Result<std::string> extractOnce(const Bundle& bundle, const Manifest& m, const ExtractProgress& progress,
                                const Paths& paths);
// Permission refusals and a busy program file: what a scanner holding the file looks like.
bool isLockedErr(const deck::Error& err);
// Removes every version folder under root but `keep`; ".tmp-" folders and plain files stay.
void pruneOtherVersions(const std::string& root, const std::string& keep);

struct Extracted {
  std::string Dir;
  dlengine::Manifest Manifest;
};
// Unpacks (or reuses) the bundle's programs under paths.BinRoot, one caller
// of the process at a time, and removes older versions.
Result<Extracted> ensureExtracted(const Bundle& bundle, const ExtractProgress& progress, const Paths& paths);

}  // namespace deck::dlengine
