// The edit inside a change plan: one change request applied to the bytes of
// a settings file. Only the top-level "hooks" value changes; handlers this
// program maintains (the bridge's and the guard's) are never touched, and
// every added or edited handler and matcher is validated first. No state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "hookstudio/catalog.h"
#include "hookstudio/model.h"
#include "hookstudio/shell.h"
#include "hookstudio/studio.h"
#include "orderedjson/orderedjson.h"

namespace deck::hookstudio {

struct Change {
  std::string Kind;
  std::string Scope;
  std::string ProjectDir;
  std::string Event;
  int MatcherIndex = 0;
  int HandlerIndex = 0;
  std::string Matcher;
  std::optional<hookstudio::Handler> Handler;
  int ToMatcherIndex = 0;
  int ToHandlerIndex = 0;
  std::string ExpectedHash;
  std::string RecipeID;
  bool IgnoreMissing = false;
};
Change ChangeFromJson(const Json& j);

// The six kinds.
inline constexpr std::string_view kAddHandler = "add-handler";
inline constexpr std::string_view kUpdateHandler = "update-handler";
inline constexpr std::string_view kRemoveHandler = "remove-handler";
inline constexpr std::string_view kMoveHandler = "move-handler";
inline constexpr std::string_view kSetMatcher = "set-matcher";
inline constexpr std::string_view kRemoveMatcherGroup = "remove-matcher-group";

template <class T>
using Coded = std::expected<T, StudioError>;

struct EditResult {
  std::string bytes;
  std::string summary;
  std::string summaryEn;
};
Coded<EditResult> applyChange(std::string_view current, const Change& c, const Env& env);

std::string groupMatcher(const orderedjson::object& group);
std::optional<StudioError> ValidateHandler(const EventSpec* ev, const hookstudio::Handler* h);
std::optional<StudioError> validateMatcher(const EventSpec* ev, std::string_view matcher);

}  // namespace deck::hookstudio
