// The named-configuration store: any number of typed documents per tool,
// kept under names the user chooses in configs/<tool>/<name>.json of the data
// folder. Files are two-space JSON without a final line break, written with a
// last-good copy; secret fields are sealed for the current user on the way in
// and opened on the way out. The store never touches a tool's own files and
// holds no lock: every write replaces a file whole.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "config/documents.h"

namespace deck::config {

// The name rule for tool and document names: not empty, no "/", "\" or
// "..", and no drive prefix such as "C:".
Result<void> validateConfigName(std::string_view name);

class Store {
 public:
  explicit Store(std::string config_dir) : configDir(std::move(config_dir)) {}

  const std::string& GetConfigDir() const { return configDir; }

  // Writes doc (nullptr writes null) as <tool>/<name>.json.
  template <class D>
  Result<void> saveConfig(std::string_view tool, std::string_view name, const D* doc) const;
  // Reads <tool>/<name>.json into target, which is left as a fresh document
  // when the file held null.
  template <class D>
  Result<void> loadConfig(std::string_view tool, std::string_view name, D& target) const;

  // The names of a tool's documents in file-name order: empty for a tool
  // never saved, absent for a folder without a ".json" file.
  Result<std::optional<std::vector<std::string>>> ListConfigs(std::string_view tool) const;
  // Removes a document with its last-good and damaged copies.
  Result<void> DeleteConfig(std::string_view tool, std::string_view name) const;

  Result<void> SaveClaudeConfig(std::string_view name, const ClaudeConfig* doc) const;
  Result<ClaudeConfig> LoadClaudeConfig(std::string_view name) const;
  Result<void> SaveCodexConfig(std::string_view name, const CodexConfig* doc) const;
  Result<CodexConfig> LoadCodexConfig(std::string_view name) const;
  Result<void> SaveGeminiConfig(std::string_view name, const GeminiConfig* doc) const;
  Result<GeminiConfig> LoadGeminiConfig(std::string_view name) const;
  Result<void> SavePicoClawConfig(std::string_view name, const PicoClawConfig* doc) const;
  Result<PicoClawConfig> LoadPicoClawConfig(std::string_view name) const;
  Result<void> SaveNullClawConfig(std::string_view name, const NullClawConfig* doc) const;
  Result<NullClawConfig> LoadNullClawConfig(std::string_view name) const;
  Result<void> SaveZeroClawConfig(std::string_view name, const ZeroClawConfig* doc) const;
  Result<ZeroClawConfig> LoadZeroClawConfig(std::string_view name) const;
  Result<void> SaveOpenClawConfig(std::string_view name, const OpenClawConfig* doc) const;
  Result<OpenClawConfig> LoadOpenClawConfig(std::string_view name) const;

  Result<std::optional<std::vector<std::string>>> ListNullClawConfigs() const { return ListConfigs("nullclaw"); }
  Result<std::optional<std::vector<std::string>>> ListZeroClawConfigs() const { return ListConfigs("zeroclaw"); }
  Result<std::optional<std::vector<std::string>>> ListOpenClawConfigs() const { return ListConfigs("openclaw"); }
  Result<void> DeleteNullClawConfig(std::string_view name) const { return DeleteConfig("nullclaw", name); }
  Result<void> DeleteZeroClawConfig(std::string_view name) const { return DeleteConfig("zeroclaw", name); }
  Result<void> DeleteOpenClawConfig(std::string_view name) const { return DeleteConfig("openclaw", name); }

 private:
  // The folder of a valid tool and the file of a valid name.
  Result<std::string> documentPath(std::string_view tool, std::string_view name) const;
  Result<void> writeDocument(std::string_view tool, std::string_view name,
                             Result<nlohmann::ordered_json> sealed) const;
  // The document's JSON text served from the file or its last-good copy;
  // decode(text) is how the copy is judged when the file does not decode.
  Result<std::string> readDocument(std::string_view tool, std::string_view name,
                                   const std::function<Result<void>(std::string_view)>& decode) const;

  std::string configDir;
};

// The store in <data folder>/configs, created with its parents (0755).
// Failure: "failed to create config directory: %w".
Result<std::unique_ptr<Store>> NewStore();
Result<std::unique_ptr<Store>> NewStoreAt(std::string config_dir);

// Seals every non-empty secret field that is not sealed yet.
template <class D>
Result<void> SealSecrets(D& doc);
// Opens every sealed secret field; a value this account cannot open fails,
// naming the field, and the document is then not to be used.
template <class D>
Result<void> OpenSecrets(D& doc);

}  // namespace deck::config
