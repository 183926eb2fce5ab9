// The packager in the application: a Claude Code configuration compiled into
// a launcher program at the path the save dialog gives, and the release
// downloads of Codex and other tools into the download cache.
#pragma once

#include <string>

#include "app/bindings.h"
#include "config/documents.h"

namespace deck::app {

// "" and no error when the user cancels the save dialog.
Result<std::string> PackageClaudeConfig(const config::ClaudeConfig& cfg);
Result<std::string> DownloadCodexBinary(const std::string& version);
Result<std::string> DownloadRustBinary(const std::string& owner, const std::string& repo, const std::string& binary,
                                       const std::string& version);

Result<void> RegisterPackagingBindings(bind::BindingTable& table);

}  // namespace deck::app
