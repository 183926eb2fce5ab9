// Aider is neither installed nor set up by this program: it is found where
// Python tools put their scripts, asked for its version, and given the
// user's channel credentials in ~/.aider.conf.yml and ~/.aider.env with every
// other line of those files kept.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "bind/bind.h"

namespace deck::toolconfig {

struct AiderDetectResult {
  bool installed = false;
  std::string path;
  std::string version;

  static constexpr std::string_view kTsName = "AiderDetectResult";
  static constexpr auto Fields() {
    using P = AiderDetectResult;
    return std::tuple{bind::Field("installed", &P::installed), bind::Field("path", &P::path),
                      bind::Field("version", &P::version)};
  }
};

// A version run that has not answered by then is killed with its process group.
inline constexpr std::chrono::seconds kAiderVersionLimit{10};

// The aider program: the first hit on PATH, else the first script that
// exists in the per-user Python folders of the platform ("windows": the
// Python3N\Scripts folders of the roaming folder and the per-user Python
// install; elsewhere ~/.local/bin, pipx and the user-site base). Fails with
// "aider binary not found in PATH or known install locations".
Result<std::string> findAiderBinary(std::string_view os);

// "aider 0.86.1\n" -> "0.86.1"; empty -> "unknown".
std::string parseAiderVersion(std::string_view output);

// Never fails: a missing program is not installed, a failed version run an
// empty version.
Result<AiderDetectResult> DetectAider(std::chrono::milliseconds limit = kAiderVersionLimit);

// .aider.conf.yml under the home folder.
Result<std::string> AiderConfigPath();

// Keeps the text of a file about to be rewritten (tool, label, text); the
// rewrite does not happen when it fails.
using KeepCopy = std::function<Result<void>(std::string_view tool, std::string_view label, std::string_view text)>;

// Sets the non-empty values: anthropic-api-key, openai-api-key and
// openai-api-base in .aider.conf.yml, GEMINI_API_KEY and DEEPSEEK_API_KEY in
// .aider.env. A YAML file neither editor can take is refused and left as it
// is; an existing non-empty YAML file is kept through keep ("auto-save")
// before it is rewritten.
Result<void> InjectCredentials(std::string_view anthropic_key, std::string_view openai_key,
                               std::string_view openai_base, std::string_view gemini_key,
                               std::string_view deepseek_key, const KeepCopy& keep);

}  // namespace deck::toolconfig
