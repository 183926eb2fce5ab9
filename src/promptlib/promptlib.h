// The prompt library: the user's reusable prompts, one JSON file each in the
// folder `prompts` of the data folder, beside eight built-in prompts made in
// code; all user prompts can be exported into one JSON file and such a file
// imported, always as new prompts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace deck::promptlib {

struct Prompt {
  std::string ID;        // also the file name without ".json"
  std::string Name;
  std::string Category;  // "coding", "analysis", ...: the listing's filter
  std::vector<std::string> Tags;
  std::string Content;
  std::vector<std::string> TargetTools;  // "all" for every tool
  std::string CreatedAt;  // RFC 3339, local offset, whole seconds
  std::string UpdatedAt;
};

// id, name, category, tags, content, targetTools, createdAt, updatedAt; an
// empty list is written as null.
void to_json(nlohmann::ordered_json& j, const Prompt& p);
void from_json(const nlohmann::ordered_json& j, Prompt& p);

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  // Every user prompt for "" or "all", else those of exactly that category;
  // in file-name order. Files that do not read or decode are skipped.
  Result<std::vector<Prompt>> ListPrompts(std::string_view category) const;
  Result<Prompt> GetPrompt(std::string_view id) const;
  // Writes the prompt's file, replacing one of the same id. An empty id
  // becomes "prompt-<milliseconds>", with "-2", "-3", ... when that file
  // exists, so two saves never take the same new file.
  Result<void> SavePrompt(Prompt p) const;
  // "prompt not found: <id>" when there is no such file.
  Result<void> DeletePrompt(std::string_view id) const;
  // Removes every prompt file; returns how many went.
  Result<int> ClearAllUser() const;
  // The user prompts as one JSON array (null when there are none).
  Result<std::string> ExportAll() const;
  // Saves every prompt of an exported array as a new one; returns how many.
  Result<int> ImportFromJSON(std::string_view text) const;

  const std::string& dir() const { return dir_; }

 private:
  // Writes a new file for an id made from `stem`: the stem itself, else the
  // stem with "-2", "-3", ...; returns the id taken.
  Result<std::string> createNew(const std::string& stem, Prompt p) const;

  std::string dir_;
};

// The store over `prompts` in the data folder (data_dir, or the program's
// when empty), creating the folder.
Result<Store> NewStore(const std::string& data_dir = "");

// The eight built-in prompts, stamped with the time of the call.
std::vector<Prompt> GetBuiltinPrompts();

}  // namespace deck::promptlib
