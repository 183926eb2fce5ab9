// The record the front-end gets from HookStudioSpec: the event catalogue,
// the handler types and every reference table, in their fixed orders. The
// lists are the shared, read-only tables; nothing may change them.
#pragma once

#include <string>
#include <vector>

#include "hookstudio/catalog.h"

namespace deck::hookstudio {

struct Spec {
  std::string CapturedAt;
  std::string DocURL;
  std::string GuideURL;
  std::string SettingsDocURL;
  const std::vector<GroupSpec>* Groups = nullptr;
  const std::vector<EventSpec>* Events = nullptr;
  const std::vector<HookTypeSpec>* HookTypes = nullptr;
  const std::vector<FieldSpec>* CommonFields = nullptr;
  const std::vector<InputFieldSpec>* CommonInput = nullptr;
  const std::vector<FieldSpec>* OutputFields = nullptr;
  const std::vector<PlaceholderSpec>* Placeholders = nullptr;
  const std::vector<EnvVarSpec>* EnvVars = nullptr;
  const std::vector<ToolInputSample>* ToolInputs = nullptr;
  const std::vector<LocationSpec>* Locations = nullptr;
  const std::vector<std::string>* ToolNames = nullptr;
  std::string ExactChars;
  std::string NarrowExactChars;
};

// Cannot fail, reads no file, takes no lock.
Spec BuildSpec();
Json ToJson(const Spec& s);
// The TypeScript declarations of the record and everything in it.
std::string SpecTsDeclaration();

}  // namespace deck::hookstudio
