/*
 * Checks sample payloads by parsing them back into ordered JSON, so both values and key order can
 * be compared. Sample fixes the home folder and, unless told otherwise, the project folder. The
 * last test reads the raw text, because parsing would hide indentation and escapes.
 */
#include "hookstudio/sample.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace deck::hookstudio {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kProject = "/work/proj";
constexpr const char* kHome = "/home/ada";

Json Sample(const std::string& event, const std::string& matcher, const std::string& project = kProject) {
  return Json::parse(SamplePayload(event, matcher, project, kHome));
}

// ordered_json keeps the key order of the text; plain nlohmann::json would sort the keys and make
// the order checks meaningless.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(SamplePayloadTest, PreToolUseFollowsTheMatcher) {
  const Json bash = Sample("PreToolUse", "Bash");
  EXPECT_EQ(bash["tool_name"], "Bash");
  EXPECT_EQ(bash["cwd"], kProject);
  EXPECT_EQ(bash["tool_input"]["command"], "npm test");
  EXPECT_EQ(bash["permission_mode"], "default");
  EXPECT_EQ(bash["transcript_path"],
            "/home/ada/.quarn/projects/sample/00893aaf-19fa-41d2-8238-13269b9b3ca0.jsonl");

  EXPECT_EQ(Sample("PreToolUse", "")["tool_name"], "Bash");
  // No tool earlier in the candidate list matches this regex, so the extra MCP candidate is
  // chosen; with no sample input for it, tool_input stays an empty object.
  const Json mcp = Sample("PreToolUse", "mcp__.*");
  EXPECT_EQ(mcp["tool_name"], "mcp__memory__create_entities");
  EXPECT_EQ(mcp["tool_input"], Json::object());
  const Json edit = Sample("PreToolUse", "Edit|Write");
  EXPECT_EQ(edit["tool_name"], "Edit");
  EXPECT_EQ(edit["tool_input"]["file_path"], "/work/proj/src/index.ts");
}

TEST(SamplePayloadTest, MatchedFieldsAndFolders) {
  EXPECT_EQ(Sample("SessionStart", "resume")["source"], "resume");
  EXPECT_EQ(Sample("SessionStart", "")["source"], "startup");
  EXPECT_EQ(Sample("PreModelSwitch", "")["to_model"], "claude-opus-5");
  EXPECT_EQ(Sample("DirectoryAdded", "")["directory"], "/work/other-repo");
  // An empty project makes cwd fall back to the home folder, and the event's folder fields follow
  // it.
  const Json noProject = Sample("CwdChanged", "", "");
  EXPECT_EQ(noProject["cwd"], kHome);
  EXPECT_EQ(noProject["old_cwd"], kHome);
  EXPECT_EQ(noProject["new_cwd"], "/home/ada/src");
}

TEST(SamplePayloadTest, KeyOrder) {
  EXPECT_EQ(Keys(Sample("PostToolUse", "")),
            (std::vector<std::string>{"session_id", "transcript_path", "cwd", "permission_mode", "hook_event_name",
                                      "tool_name", "tool_input", "duration_ms", "tool_response", "tool_use_id"}));
  // Fourth place shows that the sample's "auto" replaced the default in position instead of adding
  // a key at the end.
  const Json denied = Sample("PermissionDenied", "");
  EXPECT_EQ(Keys(denied)[3], "permission_mode");
  EXPECT_EQ(denied["permission_mode"], "auto");
  EXPECT_EQ(Keys(Sample("NoSuchEvent", "x")),
            (std::vector<std::string>{"session_id", "transcript_path", "cwd", "hook_event_name"}));
}

TEST(SamplePayloadTest, IndentedWithoutHTMLEscapes) {
  const std::string text = SamplePayload("UserPromptSubmit", "", "/p/<a&b>", kHome);
  EXPECT_TRUE(text.starts_with("{\n  \"session_id\": \"abc123\",\n"));
  EXPECT_NE(text.find("\"cwd\": \"/p/<a&b>\""), std::string::npos);
}

}  // namespace
}  // namespace deck::hookstudio
