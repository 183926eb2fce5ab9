// What a pack hook's command line may be: a script the pack carries under
// hooks/, run directly or handed to one of a few known interpreters with only
// harmless options. Inline code, shell metacharacters and blanks in the
// command are refused so that what runs is always a file a reviewer can read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "teampack/pack.h"

namespace deck::teampack {

// Option rules of one interpreter.
struct interpSpec {
  bool fold = false;  // word-style options (PowerShell, cmd)
  std::string inlineLetters;
  std::vector<std::string> inlineLong;
  std::vector<std::string> inlineNames;
  std::vector<std::string> inlineSubcmds;
  std::vector<std::string> skipValue;
  std::string letters;
  std::vector<std::string> longOpts;
  std::map<std::string, std::vector<std::string>> valueOpts;
  std::vector<std::string> subcmds;
  std::vector<std::string> fileOpts;
  bool requireFile = false;
};

const std::vector<std::string>& hookInterpreters();
const std::map<std::string, interpSpec>& hookInterpSpecs();
const std::map<std::string, interpSpec>& mcpShellSpecs();

bool IsHookInterpreter(std::string_view command);
std::string cmdBaseName(std::string_view command);
// The first shell metacharacter found, quoted; empty when none.
std::string shellMeta(std::string_view s);

struct OptName {
  std::string name;
  bool option = false;
};
OptName interpOpt(std::string_view arg, const interpSpec& spec);
bool isInlineOpt(std::string_view arg, const interpSpec& spec);
bool optAllowed(std::string_view arg, std::string_view name, const interpSpec& spec);

// Each gives the reason for a refusal, empty when allowed.
std::string checkHookCommand(std::string_view command, const std::map<std::string, Bytes>& scripts);
std::string checkHookScriptRef(std::string_view ref, const std::map<std::string, Bytes>& scripts);
std::string checkHookInterpArgs(std::string_view command, const std::vector<std::string>& args,
                                const std::map<std::string, Bytes>& scripts);

// The argument that makes a known interpreter or shell run inline code.
std::string mcpInlineViolation(std::string_view command, const std::vector<std::string>& args);

}  // namespace deck::teampack
