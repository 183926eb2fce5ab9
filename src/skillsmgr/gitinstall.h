// Installing one skill that lives in a sub-folder of a remote git
// repository: a shallow, blob-less, sparse clone into a temporary folder
// with the user's git, only that sub-folder checked out, then the copy plan
// with its conflict rules, consent and backup. The clone never outlives the
// call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/process/process.h"

namespace deck::skillsmgr {

struct GitInstallResult {
  std::string DstPath;
  std::string BackupManifest;  // left out when empty
};

// Replaceable so tests can run against local repositories and without git.
extern std::function<bool()> gitAvailable;                   // git on the search path
extern std::function<bool(std::string_view)> repoURLAllowed;  // begins with "https://", case-sensitive

// Folders made for one clone start with this, followed by random digits.
inline constexpr std::string_view kGitTempPrefix = "deck-skillsmgr-git-";

Result<GitInstallResult> InstallFromGit(const Context& ctx, const std::string& repo, const std::string& subdir,
                                        const std::string& tool, const std::string& scope,
                                        const std::string& project_dir, bool consent, const std::string& data_dir,
                                        const std::string& proxy);

// The checked, cleaned "/"-separated sub-folder, or an "invalid" error.
Result<std::string> sanitizeSubdir(std::string_view subdir);
std::vector<std::string> buildCloneArgs(const std::string& repo, const std::string& dir, const std::string& proxy);
// One git run: hidden, output and errors together, never prompting, never
// reading the system-wide configuration, repository links checked out as
// plain files.
platform::process::Command gitCommand(std::vector<std::string> args, std::string dir);
// Surrounding white space off; past 500 code points, the first 500 and "…".
std::string trimOutput(std::string_view out);

void to_json(nlohmann::ordered_json& j, const GitInstallResult& v);
void from_json(const nlohmann::ordered_json& j, GitInstallResult& v);

}  // namespace deck::skillsmgr
