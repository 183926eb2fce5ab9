// Renders a typed document into the file its tool reads: as text for the
// editor's preview, or written into a folder the user picked. A file of the
// same name already there is kept as "<file>.bak" before it is replaced, and
// a document that carries a secret is written owner-only (0600, else 0644),
// because users export straight into a tool's own folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/documents.h"

namespace deck::generator {

// A null document (nullptr) renders as the JSON text null, the Codex header
// alone, or an empty ZeroClaw text.

struct ClaudeGenerator {
  static constexpr std::string_view kFile = "settings.json";
  Result<std::string> GenerateString(const config::ClaudeConfig* doc) const;
  Result<std::string> Generate(const config::ClaudeConfig* doc, std::string_view out_dir) const;
};

struct CodexGenerator {
  static constexpr std::string_view kFile = "config.toml";
  Result<std::string> GenerateString(const config::CodexConfig* doc) const;
  Result<std::string> Generate(const config::CodexConfig* doc, std::string_view out_dir) const;
};

struct PicoClawGenerator {
  static constexpr std::string_view kFile = "config.json";
  Result<std::string> GenerateString(const config::PicoClawConfig* doc) const;
  Result<std::string> Generate(const config::PicoClawConfig* doc, std::string_view out_dir) const;
};

struct NullClawGenerator {
  static constexpr std::string_view kFile = "config.json";
  Result<std::string> GenerateString(const config::NullClawConfig* doc) const;
  Result<std::string> Generate(const config::NullClawConfig* doc, std::string_view out_dir) const;
};

struct ZeroClawGenerator {
  static constexpr std::string_view kFile = "config.toml";
  Result<std::string> GenerateString(const config::ZeroClawConfig* doc) const;
  Result<std::string> Generate(const config::ZeroClawConfig* doc, std::string_view out_dir) const;
};

struct OpenClawGenerator {
  static constexpr std::string_view kFile = "openclaw.json";
  Result<std::string> GenerateString(const config::OpenClawConfig* doc) const;
  Result<std::string> Generate(const config::OpenClawConfig* doc, std::string_view out_dir) const;
};

// What GenerateAll wrote before it stopped: on a failure of the second file
// the first file's path comes with the error.
struct WrittenFiles {
  std::vector<std::string> paths;
  std::optional<Error> error;
};

struct GeminiGenerator {
  static constexpr std::string_view kMarkdownFile = "GEMINI.md";
  static constexpr std::string_view kSettingsFile = "gemini-settings.json";
  // GEMINI.md with the file structure fenced; empty for a null document.
  std::string GenerateMarkdown(const config::GeminiConfig* doc) const;
  // The JSON subset of the settings, keys sorted.
  Result<std::string> GenerateSettingsString(const config::GeminiConfig* doc) const;
  // Writes GEMINI.md.
  Result<std::string> Generate(const config::GeminiConfig* doc, std::string_view out_dir) const;
  Result<std::string> GenerateConfigJSON(const config::GeminiConfig* doc, std::string_view out_dir) const;
  // GEMINI.md, then gemini-settings.json.
  WrittenFiles GenerateAll(const config::GeminiConfig* doc, std::string_view out_dir) const;
};

}  // namespace deck::generator
