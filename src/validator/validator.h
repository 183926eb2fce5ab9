// Field-by-field checks of the typed documents. Every finding is tied to the
// dotted path of its field so the editor can mark the form; validation never
// changes a document and never blocks saving or exporting. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/documents.h"

namespace deck::validator {

struct ValidationError {
  std::string Field;  // "model_list[1].name"
  std::string Message;
};

struct ValidationResult {
  bool Valid = true;
  // Absent (JSON null) while nothing was found.
  std::optional<std::vector<ValidationError>> Errors;

  void addError(std::string field, std::string message);
};

// {"valid", "errors"} and {"field", "message"}.
void to_json(nlohmann::ordered_json& j, const ValidationResult& r);
void from_json(const nlohmann::ordered_json& j, ValidationResult& r);

// Whether model belongs to the family ("claude-", "gemini-"): a prefix of the
// price table of that family occurs in it, or the part after its last "/"
// begins with the family prefix.
bool knownFamilyModel(std::string_view model, std::string_view family, const std::vector<std::string>& prefixes);

// A null document (nullptr) gives the one error on "config".
struct Validator {
  ValidationResult ValidateClaudeConfig(const config::ClaudeConfig* doc) const;
  ValidationResult ValidateCodexConfig(const config::CodexConfig* doc) const;
  ValidationResult ValidateGeminiConfig(const config::GeminiConfig* doc) const;
  ValidationResult ValidatePicoClawConfig(const config::PicoClawConfig* doc) const;
  ValidationResult ValidateNullClawConfig(const config::NullClawConfig* doc) const;
  ValidationResult ValidateZeroClawConfig(const config::ZeroClawConfig* doc) const;
  ValidationResult ValidateOpenClawConfig(const config::OpenClawConfig* doc) const;

  // Against the model prefixes of the price table in effect.
  bool isValidClaudeModel(std::string_view model) const;
  bool isValidGeminiModel(std::string_view model) const;
};

}  // namespace deck::validator
