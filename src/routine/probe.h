// Change probes of the polled event routines: the current commit of a git
// repository, read from its own files (git itself only as a fallback), and a
// cheap fingerprint of a file or folder tree.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "routine/model.h"

namespace deck::routine {

struct Observation {
  std::string Sig;     // equal signatures mean nothing changed
  std::string Detail;  // one line describing the change
  std::string Cwd;     // where a fired routine works
};

using Prober = std::function<Result<Observation>(const Context&, const EventTrigger&)>;

const Error& ErrNoRepo();    // "不是 git 仓库(找不到 .git)"
const Error& ErrNoCommit();  // "仓库还没有任何提交"

Result<Observation> DefaultProbe(const Context& ctx, const EventTrigger& t);

struct GitHead {
  std::string Commit;
  std::string Branch;  // empty for a detached head
};
Result<GitHead> ReadGitHead(const std::string& dir);

struct FingerprintResult {
  std::string Sig;
  bool IsDir = false;
  int Entries = 0;
  bool Limited = false;
};
Result<FingerprintResult> Fingerprint(const std::string& path);

std::string describeCommit(const std::string& path, const std::string& commit, const std::string& branch);
bool isHexSHA(std::string_view s);

// Runs git in a folder and gives its trimmed standard output. Replaceable in
// tests; set once at start otherwise.
using GitRunner =
    std::function<Result<std::string>(const Context&, const std::string& dir, const std::vector<std::string>& args)>;
GitRunner& gitRunner();

}  // namespace deck::routine
