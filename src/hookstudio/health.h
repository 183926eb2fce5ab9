// The hook linter: every hook of a snapshot, across all scopes, checked for
// hooks that never run, settings the agent ignores or rejects, programs and
// scripts that are not there, shell and placeholder pitfalls, and HTTP hooks
// that leak data or are blocked by policy. Reads the machine only through Env.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hookstudio/catalog.h"
#include "hookstudio/model.h"
#include "hookstudio/shell.h"

namespace deck::hookstudio {

struct Issue {
  std::string Code;
  std::string Severity;  // "error", "warn" or "info"
  std::string Message;
  std::string Fix;
  std::map<std::string, std::string> Params;
  std::string Scope;
  std::string File;
  std::string PluginID;
  std::string Event;
  int MatcherIndex = -1;
  int HandlerIndex = -1;
};
Json ToJson(const Issue& i);

// Marks this program's own handlers ("deck" and their kind) in place.
void Annotate(Snapshot& snap, const Env& env);
// Every finding, in snapshot, file and handler order. Call Annotate first.
std::vector<Issue> Check(const Snapshot& snap, const Env& env);

std::string closestEvent(std::string_view name);
int levenshtein(std::string_view a, std::string_view b);

// The per-handler checks of command and HTTP hooks.
std::vector<Issue> checkCommand(const HookSet& set, std::string_view event, int j, int k, const Handler& h,
                                std::string_view projectDir, const Env& env);
std::vector<Issue> checkHTTP(const Snapshot& snap, const HookSet& set, std::string_view event, int j, int k,
                             const Handler& h);
std::vector<std::string> policyBlockedEnv(const Handler& h, const Policy& p);
// Patterns with "*" for any run of characters, whole text, any letter case.
bool urlAllowed(std::string_view url, const std::vector<std::string>& patterns);

}  // namespace deck::hookstudio
