// The Gemini CLI settings' end of life with the move to Antigravity, and
// aider's detection and credentials, as the front-end calls them.
#pragma once

#include "app/configs/original_config.h"
#include "base/time.h"
#include "toolconfig/aider.h"
#include "toolconfig/gemini_migrate.h"

namespace deck::app {

inline constexpr std::string_view kLabelPreMigrate = "pre-migrate";

toolconfig::GeminiDeprecationStatus GetGeminiDeprecationStatus(const Clock& clock = SystemClock());
// The plan with its API key masked; nothing is written from it.
Result<toolconfig::MigrationPlan> BuildGeminiMigrationPlan();
// A fresh plan written to the Antigravity file; an existing file is kept as a
// "pre-migrate" snapshot of "antigravity" first, and an empty plan is refused.
ToolConfigResult ApplyGeminiMigration();

Result<toolconfig::AiderDetectResult> DetectAider();
// The first channel with a key (built-in ones first) into aider's files.
ToolConfigResult InjectAiderCredentials();

// "abcd****" for keys longer than eight characters; shorter keys show nothing.
std::string maskAPIKey(std::string_view key);

}  // namespace deck::app
