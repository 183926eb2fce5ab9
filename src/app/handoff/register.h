// The hand-off area: the places a session can be handed to, the build of a
// brief from an indexed session (one at a time per transcript, cancellable),
// and opening the chosen tool in a terminal in the session's folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "conversation/index.h"
#include "handoff/handoff.h"

namespace deck::app {

struct HandoffTarget {
  std::string id;
  std::string label;
  bool installed = false;
  std::string kind;  // "assist" or "terminal"

  static constexpr std::string_view kTsName = "HandoffTarget";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("id", &HandoffTarget::id), bind::Field("label", &HandoffTarget::label),
                      bind::Field("installed", &HandoffTarget::installed), bind::Field("kind", &HandoffTarget::kind)};
  }
};

// The page's form of a brief.
struct HandoffBrief {
  std::string sourceTool;
  std::string sessionId;
  std::string cwd;
  std::string markdown;
  double costUsd = 0;
  int chars = 0;
  bool truncated = false;
  std::string createdAt;  // RFC 3339
  std::string filePath;

  static constexpr std::string_view kTsName = "HandoffBrief";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("sourceTool", &HandoffBrief::sourceTool),
                      bind::Field("sessionId", &HandoffBrief::sessionId), bind::Field("cwd", &HandoffBrief::cwd),
                      bind::Field("markdown", &HandoffBrief::markdown), bind::Field("costUsd", &HandoffBrief::costUsd),
                      bind::Field("chars", &HandoffBrief::chars), bind::Field("truncated", &HandoffBrief::truncated),
                      bind::Field("createdAt", &HandoffBrief::createdAt),
                      bind::Field("filePath", &HandoffBrief::filePath)};
  }
};

std::vector<HandoffTarget> HandoffTargets();
Result<HandoffBrief> HandoffBuild(const std::string& path, const std::string& profile_id);
void HandoffCancel(const std::string& path);
Result<void> HandoffLaunch(const std::string& target, const std::string& cwd);

Result<void> RegisterHandoffBindings(bind::BindingTable& table);

// Replaceable once at start (tests swap them).
extern std::function<Result<handoff::Brief>(const Context&, const handoff::Request&)> handoffRunner;
extern std::function<std::string()> handoffFindAgent;
extern std::function<std::vector<std::string>()> handoffAgentEnv;
extern std::function<std::string()> handoffDir;
extern std::function<int(const std::string& session_id, const std::vector<std::string>& env)> handoffForget;

std::string handoffKey(std::string_view path);
Result<conversation::ConversationMeta> handoffFindSession(std::string_view path);
// <hand-off folder>/.work, made when missing; the temporary folder when it cannot be.
std::string handoffWorkDir();

}  // namespace deck::app
