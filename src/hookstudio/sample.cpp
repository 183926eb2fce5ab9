/*
 * Builds a sample hook payload as indented JSON. SamplePayload writes the shared keys first, then
 * those of the catalogue event, and last the value picked by SampleMatchValue, so the payload fits
 * the matcher under test. Folder tokens in catalogue samples are replaced in parsed JSON values,
 * before encoding, so folder names get escaped as JSON text. An unknown event gets just the shared
 * keys and its name.
 */
#include "hookstudio/sample.h"

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "hookstudio/catalog.h"
#include "hookstudio/matcher.h"
#include "orderedjson/orderedjson.h"

namespace deck::hookstudio {

namespace {

constexpr std::string_view kMCPCandidate = "mcp__memory__create_entities";
constexpr std::string_view kSessionID = "abc123";
constexpr std::string_view kTranscript = "{{home}}/.quarn/projects/sample/00893aaf-19fa-41d2-8238-13269b9b3ca0.jsonl";

// The rest must be relative: the path operator / drops the folder when its right side is absolute.
// Normalising keeps a trailing slash, so the loop strips it, but a lone "/" stays.
std::string JoinClean(std::string_view folder, std::string_view rest) {
  std::string joined = (std::filesystem::path(std::string(folder)) / std::string(rest)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

struct Folders {
  std::string cwd;
  std::string home;
};

// Only a token at the very start is replaced. With cwd "/work/proj", "{{cwd}}/src/index.ts" loses
// 7 characters, then its slash, and joins to "/work/proj/src/index.ts".
std::string Replace(std::string_view s, const Folders& f) {
  std::string_view folder;
  if (s.starts_with("{{cwd}}")) {
    folder = f.cwd;
    s.remove_prefix(7);
  } else if (s.starts_with("{{home}}")) {
    folder = f.home;
    s.remove_prefix(8);
  } else {
    return std::string(s);
  }
  if (s.starts_with('/')) s.remove_prefix(1);
  if (s.empty()) return std::string(folder);
  return JoinClean(folder, s);
}

void ReplaceAll(Json& v, const Folders& f) {
  if (v.is_string()) {
    v = Replace(v.get_ref<const std::string&>(), f);
  } else if (v.is_structured()) {
    for (auto& child : v) ReplaceAll(child, f);
  }
}

std::string Encoded(const Json& v, const Folders& f) {
  Json copy = v;
  ReplaceAll(copy, f);
  return orderedjson::marshalNoEscape(copy);
}

std::string Str(std::string_view s) { return orderedjson::marshalNoEscape(s); }

bool PlainCandidate(std::string_view c) { return c.find_first_of("|.*^$") == std::string_view::npos; }

}  // namespace

std::optional<std::string> SampleMatchValue(std::string_view event, std::string_view matcher) {
  const EventSpec* e = FindEvent(event);
  if (e == nullptr || !e->MatcherSupported) return std::nullopt;
  std::vector<std::string> candidates = e->MatcherValues;
  if (e->MatcherField == "tool_name") {
    candidates = ToolNames();
    candidates.emplace_back(kMCPCandidate);
  }
  // An exact matcher gives its first name even when that name is not a candidate. A regex takes
  // the first candidate it matches; when none matches, the first candidate free of pattern
  // characters is used.
  const MatcherClass c = ClassifyMatcher(matcher, e->NarrowExact);
  if (c.Kind == "exact" && !c.Names.empty()) return c.Names.front();
  if (c.Kind == "regex") {
    for (const auto& cand : candidates) {
      if (MatcherMatches(matcher, e->NarrowExact, cand)) return cand;
    }
  }
  for (const auto& cand : candidates) {
    if (PlainCandidate(cand)) return cand;
  }
  return std::nullopt;
}

std::string SamplePayload(std::string_view event, std::string_view matcher, std::string_view projectDir,
                          std::string_view homeDir) {
  const Folders f{std::string(projectDir.empty() ? homeDir : projectDir), std::string(homeDir)};
  orderedjson::object o;
  o.set("session_id", Str(kSessionID));
  o.set("transcript_path", Str(Replace(kTranscript, f)));
  o.set("cwd", Str(f.cwd));
  const EventSpec* e = FindEvent(event);
  if (e == nullptr) {
    o.set("hook_event_name", Str(event));
  } else {
    if (e->PermissionMode) o.set("permission_mode", Str("default"));
    o.set("hook_event_name", Str(e->Name));
    const std::optional<std::string> matched = SampleMatchValue(event, matcher);
    if (e->MatcherField == "tool_name") {
      const std::string tool = matched.value_or("Bash");
      o.set("tool_name", Str(tool));
      std::string input = "{}";
      for (const auto& s : ToolInputs()) {
        if (s.Tool == tool) {
          input = Encoded(Json::parse(s.Input), f);
          break;
        }
      }
      o.set("tool_input", input);
    }
    // The event's own sample may set a key again: PermissionDenied replaces the default
    // permission_mode with "auto", and the key keeps its place.
    if (!e->Sample.empty()) {
      const Json sample = Json::parse(e->Sample);
      for (const auto& [key, value] : sample.items()) o.set(key, Encoded(value, f));
    }
    // This comes after the sample so that the matched value wins over the sample's own value for
    // the same key.
    if (matched && !e->MatcherField.empty() && e->MatcherField != "tool_name") {
      if (e->MatcherField == "file_path") {
        o.set("file_path", Str(JoinClean(f.cwd, *matched)));
      } else {
        o.set(e->MatcherField, Str(*matched));
      }
    }
  }
  const std::string compact = orderedjson::encodeCompact(o);
  return orderedjson::indentJSON(compact, "  ").value_or(compact);
}

}  // namespace deck::hookstudio
