// Official skills from their public repository: a shallow, blob-less,
// sparse git clone of just the requested folders into a private temporary
// folder, read back into memory under strict limits, and removed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "starterpack/env.h"

namespace deck::starterpack {

inline constexpr int kMaxSkillFiles = 300;
inline constexpr int64_t kMaxSkillFileBytes = int64_t{8} << 20;
inline constexpr int64_t kMaxFetchBytes = int64_t{20} << 20;

class GitFetcher final : public SkillFetcherAt {
 public:
  std::string Proxy;                         // HTTP(S) proxy for git; empty for none
  std::chrono::milliseconds Timeout{0};      // the whole fetch; <= 0 means 120 s
  std::function<bool(const std::string&)> AllowRepo;  // replaces the default rule
  std::function<Result<std::string>()> FindGit;       // default: git on PATH

  Result<FetchResult> Fetch(const Context& ctx, const std::string& repo,
                            const std::vector<std::string>& subdirs) const override;
  Result<FetchResult> FetchAt(const Context& ctx, const std::string& repo, const std::string& commit,
                              const std::vector<std::string>& subdirs) const override;

  bool allowed(const std::string& repo) const;
};

// A private folder (mkdtemp in TMPDIR, else /tmp) removed with everything in
// it when the object goes, whatever the way out.
class tempFolder {
 public:
  tempFolder() = default;
  tempFolder(const tempFolder&) = delete;
  tempFolder& operator=(const tempFolder&) = delete;
  ~tempFolder();
  // prefix + six random characters.
  Result<void> make(std::string_view prefix);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The cleaned sub-folder, or "unsafe subdirectory %q".
Result<std::string> sanitizeSubdir(const std::string& subdir);
// The proxy entries for git's environment, numbered after an inherited GIT_CONFIG_COUNT.
std::vector<std::string> proxyEnv(const std::string& proxy);
// The regular files below dir (".git" skipped), under the limits; total is
// shared by every sub-folder of one fetch.
Result<FileMap> readTree(const std::string& dir, int64_t& total);

}  // namespace deck::starterpack
