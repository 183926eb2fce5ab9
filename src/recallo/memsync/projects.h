// Project keys: a working folder in one normalised form, and inside a git
// repository the repository's main folder, so every worktree and subfolder of
// one repository shares one key. A drive root, "/" and the home folder are no
// project. The same keys decide the user's exclusions and the program's own
// folders.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace deck::recallo::memsync {

// Backslashes as slashes, repeated slashes folded (a network path keeps its
// two), /mnt/<x>/ as the drive x:, drive paths lower-cased, trailing slashes
// removed. Paths without a drive letter keep their letter case.
std::string NormalizePath(std::string_view path);

// "/" or a bare drive root such as "c:/".
bool isRootKey(std::string_view key);

using ProjectKey = std::optional<std::string>;

class ProjectResolver {
 public:
  // The git common folder of a folder; unset: git itself.
  std::function<Result<std::string>(const Context&, std::string_view dir)> GitCommonDir;
  // The user's home folder; unset: $HOME.
  std::function<Result<std::string>()> Home;
  // Below 1 ns: 3 seconds.
  std::chrono::nanoseconds GitTimeout{0};

  ProjectKey Key(std::string_view dir);
  // The key, or none for no project. An answer cut short by the context is
  // not remembered.
  ProjectKey KeyCtx(const Context& ctx, std::string_view dir);

  size_t cachedForTest();

 private:
  ProjectKey resolve(const Context& ctx, std::string_view dir);

  std::mutex mu_;
  std::map<std::string, ProjectKey, std::less<>> cache_;
};

inline constexpr size_t kResolverCacheLimit = 4096;

// git -C <dir> rev-parse --path-format=absolute --git-common-dir, never
// prompting and taking no optional locks, within the time-out.
Result<std::string> runGitCommonDir(const Context& ctx, std::string_view dir, std::chrono::nanoseconds timeout);

// Whether a project falls under one of the user's exclusions: a prefix
// written with a trailing slash names a folder, any other a text prefix.
bool ExcludedByPrefix(const ProjectKey& project, const std::vector<std::string>& prefixes);

// path is folder itself or inside it, after normalising both.
bool UnderDir(std::string_view path, std::string_view folder);

}  // namespace deck::recallo::memsync
