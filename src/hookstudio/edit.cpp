/*
 * Works out one edit to the hooks of a settings file entirely in memory: applyChange takes the
 * current text and a Change and returns the new text with a summary in two languages, or a coded
 * error. It parses down to the groups of one event, locates and checks the target, alters the
 * lists according to the kind of change, then encodes that event again and splices the hooks value
 * into the original text. The indices in a Change count positions in the text passed with it, so
 * they mean nothing against another state of the file.
 */
#include "hookstudio/edit.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"
#include "hookstudio/load.h"
#include "hookstudio/matcher.h"
#include "hookstudio/result.h"
#include "hookstudio/splice.h"

namespace deck::hookstudio {

namespace oj = orderedjson;

namespace {

// Lets "hooks": null, or a null event, be edited as if the key were missing instead of being
// refused as malformed.
bool blankOrNull(std::string_view raw) {
  const std::string_view t = oj::trimSpace(raw);
  return t.empty() || t == "null";
}

std::string trimmed(std::string_view s) { return std::string(oj::trimSpace(s)); }

// A matcher as groups are compared: trimmed, "*" the same as none.
std::string normMatcher(std::string_view m) {
  std::string t = trimmed(m);
  return t == "*" ? std::string() : t;
}

// A matcher group taken apart for editing. The handlers are kept as raw JSON text, and during an
// edit this list is what counts: the "hooks" member inside obj goes stale until the write-back
// replaces it. Other members of the group stay in obj and so survive the edit.
struct groupDoc {
  oj::object obj;
  std::vector<std::string> handlers;
};

// The kind only selects which card the hint names; any kind but "bashguard" gets the second label.
StudioError managedErr(const std::string& kind) {
  return studioErr("managed-by-deck", "这条 hook 由 Deck 安装和维护,不能在这里修改或移除",
                   std::string("请到「") + (kind == "bashguard" ? "命令守卫" : "自动化桥") + "」卡片里开关它",
                   {{"kind", kind}});
}

// An empty result means the handler is not one of Deck's own; callers test for that.
std::string managedKind(std::string_view raw, const Env& env) {
  return classifyManaged(decodeHandler(raw), env.ExePath, env).kind;
}

StudioError groupNotFound() {
  return studioErr("not-found", "找不到要修改的 matcher 组(文件可能已被改动)", "刷新后重试");
}
StudioError handlerNotFound() {
  return studioErr("not-found", "找不到要修改的 handler(文件可能已被改动)", "刷新后重试");
}

// The events on which ValidateHandler accepts an "if" condition.
bool isToolEvent(std::string_view name) {
  static const std::vector<std::string_view> kTool = {"PreToolUse", "PostToolUse", "PostToolUseFailure",
                                                      "PermissionRequest", "PermissionDenied"};
  return std::ranges::find(kTool, name) != kTool.end();
}

}  // namespace

namespace {

// A member by its key, or else by the key in other letter case (the page's
// requests are decoded as every other front-end argument is).
const Json* member(const Json& j, std::string_view key) {
  // An exact key wins over one in another case; among the latter the first in document order is
  // taken. The value must be an object, which ChangeFromJson checks beforehand, because key()
  // throws for other types.
  if (auto it = j.find(key); it != j.end()) return &*it;
  const std::string want = ToLowerASCII(key);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (ToLowerASCII(it.key()) == want) return &*it;
  }
  return nullptr;
}

}  // namespace

// A member of the wrong type is treated as missing and leaves "" or 0, and a request that is not
// an object gives a default Change. Missing kinds and events are therefore reported later by
// applyChange, while a missing index means the first entry.
Change ChangeFromJson(const Json& j) {
  Change c;
  if (!j.is_object()) return c;
  auto str = [&](const char* k) {
    const Json* v = member(j, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) {
    const Json* v = member(j, k);
    return v && v->is_number() ? v->get<int>() : 0;
  };
  c.Kind = str("kind");
  c.Scope = str("scope");
  c.ProjectDir = str("projectDir");
  c.Event = str("event");
  c.MatcherIndex = num("matcherIndex");
  c.HandlerIndex = num("handlerIndex");
  c.Matcher = str("matcher");
  // Anything but an object leaves the handler unset, which later gives the "handler-required"
  // error.
  if (const Json* h = member(j, "handler"); h && h->is_object()) c.Handler = HandlerFromJson(*h);
  c.ToMatcherIndex = num("toMatcherIndex");
  c.ToHandlerIndex = num("toHandlerIndex");
  c.ExpectedHash = str("expectedHash");
  c.RecipeID = str("recipeId");
  if (const Json* v = member(j, "ignoreMissing"); v && v->is_boolean()) c.IgnoreMissing = v->get<bool>();
  return c;
}

std::string groupMatcher(const oj::object& group) {
  auto raw = group.get("matcher");
  if (!raw) return {};
  // Parsing without exceptions gives a discarded value on bad input; that is not a string, so such
  // a matcher reads as none, just like a number would.
  Json v = Json::parse(*raw, nullptr, false);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Returns the first problem found, or nullopt when the handler is acceptable. Without an event
// specification the checks that depend on the event are skipped and the handler's own fields are
// still examined.
std::optional<StudioError> ValidateHandler(const EventSpec* ev, const hookstudio::Handler* h) {
  if (!h) return studioErr("handler-required", "没有提供 handler");
  bool known = false;
  for (const auto& t : HookTypes()) known = known || t.Type == h->Type;
  if (!known) {
    return studioErr("invalid-type", "type 只能是 command、http、mcp_tool、prompt、agent 之一", "",
                     {{"type", h->Type}});
  }
  if (ev && std::ranges::find(ev->HookTypes, h->Type) == ev->HookTypes.end()) {
    const std::string supported = Join(ev->HookTypes, " / ");
    return studioErr("type-unsupported", Sprintf("%s 不支持 %s 类型", ev->Name, h->Type), "改用:" + supported,
                     {{"event", ev->Name}, {"type", h->Type}, {"supported", supported}});
  }
  auto missing = [](const char* field) {
    return studioErr("missing-field", std::string("必须填写 ") + field, "", {{"field", field}});
  };
  if (h->Type == "http") {
    const std::string url = trimmed(h->URL);
    if (url.empty()) return missing("url");
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return studioErr("invalid-url", "url 必须以 http:// 或 https:// 开头");
  } else if (h->Type == "prompt" || h->Type == "agent") {
    if (trimmed(h->Prompt).empty()) return missing("prompt");
  } else if (h->Type == "command") {
    if (trimmed(h->Command).empty()) return missing("command");
    if (!h->Shell.empty() && h->Shell != "bash" && h->Shell != "powershell")
      return studioErr("invalid-shell", "shell 只能是 bash 或 powershell");
  } else if (h->Type == "mcp_tool") {
    if (trimmed(h->Server).empty()) return missing("server");
    if (trimmed(h->Tool).empty()) return missing("tool");
    const std::string in = trimmed(h->Input);
    // Empty and null both mean that no input was given; anything else must parse as an object, so
    // "[1]" is refused.
    if (!in.empty() && in != "null" && !oj::parseObject(in))
      return studioErr("invalid-input", "input 必须是 JSON 对象");
  }
  // Written as a negated comparison so that NaN is refused along with zero and negative values. An
  // unset time-out passes.
  if (h->Timeout && !(*h->Timeout > 0)) return studioErr("invalid-timeout", "timeout 必须是大于 0 的秒数");
  if (ev && !h->If.empty() && !isToolEvent(ev->Name)) {
    return studioErr("if-never-runs", "if 只在工具事件上生效,在 " + ev->Name + " 上会让这条 hook 永远不运行", "清空 if",
                     {{"event", ev->Name}});
  }
  return std::nullopt;
}

std::optional<StudioError> validateMatcher(const EventSpec* ev, std::string_view matcher) {
  const std::string m = trimmed(matcher);
  // Both forms mean no restriction, so they are accepted even on an event that takes no matcher.
  if (m.empty() || m == "*") return std::nullopt;
  if (!ev) return std::nullopt;
  if (!ev->MatcherSupported) {
    return studioErr("matcher-unsupported", ev->Name + " 不支持 matcher,写了也会被忽略", "清空 matcher",
                     {{"event", ev->Name}});
  }
  const MatcherClass mc = ClassifyMatcher(m, ev->NarrowExact);
  // A pattern that ClassifyMatcher flags as Unsupported is let through despite its compile error;
  // only the other errors stop the edit.
  if (mc.Kind == "regex" && !mc.CompileError.empty() && !mc.Unsupported) {
    return studioErr("invalid-matcher", "matcher 不是合法的正则表达式:" + mc.CompileError,
                     "修正语法;精确匹配多个名字用 A|B", {{"error", mc.CompileError}});
  }
  return std::nullopt;
}

Coded<EditResult> applyChange(std::string_view current, const Change& c, const Env& env) {
  using Fail = std::unexpected<StudioError>;
  // Reading: the whole file, its "hooks" object and the event's groups.
  const std::string_view body = oj::stripBOM(current);
  // Stays empty for a blank file, so a first hook can be added to one. It is only read to find
  // "hooks"; the output is spliced into the original text and not encoded from this object.
  oj::object top;
  if (!oj::trimSpace(body).empty()) {
    // Validation comes first because it yields the line and column for the message. After it,
    // parseObject can only object to the top-level type, as with "[]".
    if (auto bad = oj::validateJSON(body)) {
      const LoadError le = parseErr(c.Scope, "", body, *bad);
      return Fail(studioErr("parse-error", "这份设置文件不是合法 JSON," + le.Message,
                            "先打开文件修复语法错误,再回来编辑",
                            {{"line", std::to_string(le.Line)}, {"col", std::to_string(le.Col)}}));
    }
    auto parsed = oj::parseObject(body);
    if (!parsed) return Fail(studioErr("not-object", "设置文件的顶层必须是 JSON 对象", "先打开文件修复"));
    top = std::move(*parsed);
  }
  oj::object hooks;
  if (auto raw = top.get("hooks"); raw && !blankOrNull(*raw)) {
    auto parsed = oj::parseObject(*raw);
    if (!parsed)
      return Fail(studioErr("hooks-not-object", "hooks 不是对象,无法安全编辑", "先打开文件修正 hooks 的结构"));
    hooks = std::move(*parsed);
  }
  if (c.Event.empty()) return Fail(studioErr("event-required", "没有指定事件"));
  const std::map<std::string, std::string> evParam{{"event", c.Event}};
  std::vector<groupDoc> groups;
  // With no groups under the event only adding can succeed; the other kinds end in a not-found
  // error when they look up their target.
  if (auto raw = hooks.get(c.Event); raw && !blankOrNull(*raw)) {
    auto elems = oj::parseArray(*raw);
    if (!elems)
      return Fail(studioErr("event-malformed", c.Event + " 的值不是数组,无法安全编辑", "先打开文件修正结构", evParam));
    for (const auto& e : *elems) {
      auto obj = oj::parseObject(e);
      // One malformed group stops the edit even when it is not the target: the event's whole array
      // is rebuilt from the parsed groups, so a skipped one would vanish from the file.
      if (!obj) {
        return Fail(studioErr("group-malformed", c.Event + " 下有不是对象的 matcher 组,无法安全编辑",
                              "先打开文件修正结构", evParam));
      }
      groupDoc g{std::move(*obj), {}};
      if (auto hs = g.obj.get("hooks")) {
        auto list = oj::parseArray(*hs);
        if (!list)
          return Fail(studioErr("group-malformed", c.Event + " 下有 hooks 不是数组的 matcher 组", "先打开文件修正结构",
                                evParam));
        g.handlers = std::move(*list);
      }
      groups.push_back(std::move(g));
    }
  }
  const EventSpec* ev = FindEvent(c.Event);

  auto locateGroup = [&](int i) -> std::optional<StudioError> {
    if (i < 0 || i >= static_cast<int>(groups.size())) return groupNotFound();
    return std::nullopt;
  };
  // The group's bounds are checked before it is indexed, then the handler's. Updating, removing
  // and moving all pass through here, which keeps them off handlers that Deck manages itself.
  auto locateHandler = [&]() -> std::optional<StudioError> {
    if (auto e = locateGroup(c.MatcherIndex)) return e;
    const auto& hs = groups[c.MatcherIndex].handlers;
    if (c.HandlerIndex < 0 || c.HandlerIndex >= static_cast<int>(hs.size())) return handlerNotFound();
    if (auto kind = managedKind(hs[c.HandlerIndex], env); !kind.empty()) return managedErr(kind);
    return std::nullopt;
  };
  // A single managed handler locks its whole group, since a new matcher or the group's removal
  // would affect that handler too.
  auto locateWholeGroup = [&]() -> std::optional<StudioError> {
    if (auto e = locateGroup(c.MatcherIndex)) return e;
    for (const auto& h : groups[c.MatcherIndex].handlers) {
      if (auto kind = managedKind(h, env); !kind.empty()) return managedErr(kind);
    }
    return std::nullopt;
  };

  EditResult out;
  if (c.Kind == kAddHandler) {
    // Adding requires an event from the catalogue, whereas existing entries under an unknown event
    // can still be changed or removed.
    if (!ev)
      return Fail(studioErr("unknown-event", "「" + c.Event + "」不是已知事件", "从左侧事件列表里选择", evParam));
    if (auto e = validateMatcher(ev, c.Matcher)) return Fail(*e);
    if (auto e = ValidateHandler(ev, c.Handler ? &*c.Handler : nullptr)) return Fail(*e);
    // The handler can be dereferenced here because ValidateHandler has already refused a missing
    // one.
    const std::string text = encodeHandler("", *c.Handler);
    const std::string want = normMatcher(c.Matcher);
    // Joins the first group with an equivalent matcher: "*" finds a group that has none, and "
    // Bash " finds "Bash". Otherwise a new group goes at the end, without a matcher member if the
    // matcher is empty.
    auto it = std::ranges::find_if(groups, [&](const groupDoc& g) { return normMatcher(groupMatcher(g.obj)) == want; });
    if (it != groups.end()) {
      it->handlers.push_back(text);
    } else {
      groupDoc g;
      if (!want.empty()) g.obj.set("matcher", oj::marshalNoEscape(std::string_view(want)));
      g.handlers.push_back(text);
      groups.push_back(std::move(g));
    }
    const std::string target = want.empty() ? c.Event : Sprintf("%s(%s)", c.Event, want);
    out.summary = Sprintf("在 %s 下新增一条 %s hook", target, c.Handler->Type);
    out.summaryEn = Sprintf("Add a %s hook under %s", c.Handler->Type, target);
  } else if (c.Kind == kUpdateHandler) {
    if (auto e = locateHandler()) return Fail(*e);
    std::string& text = groups[c.MatcherIndex].handlers[c.HandlerIndex];
    const hookstudio::Handler existing = decodeHandler(text);
    if (!existing.Malformed.empty()) {
      return Fail(studioErr("handler-malformed", "这条 handler 结构有问题,无法安全编辑:" + existing.Malformed,
                            "先打开文件手动修正", {{"detail", existing.Malformed}}));
    }
    if (ev) {
      // For an event outside the catalogue the field checks are skipped, and only the presence of
      // a handler is required.
      if (auto e = ValidateHandler(ev, c.Handler ? &*c.Handler : nullptr)) return Fail(*e);
    } else if (!c.Handler) {
      return Fail(studioErr("handler-required", "没有提供 handler"));
    }
    text = encodeHandler(text, *c.Handler);
    out.summary = Sprintf("修改 %s 下的一条 %s hook", c.Event, c.Handler->Type);
    out.summaryEn = Sprintf("Edit a %s hook under %s", c.Handler->Type, c.Event);
  } else if (c.Kind == kRemoveHandler) {
    if (auto e = locateHandler()) return Fail(*e);
    auto& hs = groups[c.MatcherIndex].handlers;
    // Read before the erase, because the summary names the type afterwards.
    const std::string type = decodeHandler(hs[c.HandlerIndex]).Type;
    hs.erase(hs.begin() + c.HandlerIndex);
    // An emptied group goes as well. This ends the life of the list hs refers to, so hs must not
    // be used below.
    if (hs.empty()) groups.erase(groups.begin() + c.MatcherIndex);
    out.summary = Sprintf("移除 %s 下的一条 %s hook", c.Event, type);
    out.summaryEn = Sprintf("Remove a %s hook under %s", type, c.Event);
  } else if (c.Kind == kMoveHandler) {
    if (auto e = locateHandler()) return Fail(*e);
    if (c.ToMatcherIndex < 0 || c.ToMatcherIndex >= static_cast<int>(groups.size()))
      return Fail(studioErr("not-found", "目标 matcher 组不存在", "刷新后重试"));
    auto& src = groups[c.MatcherIndex].handlers;
    std::string text = std::move(src[c.HandlerIndex]);
    // Taking the handler out first means the target index counts positions without it. In [A, B,
    // C], moving 0 to 2 gives [B, C] and then [B, C, A]; moving 0 to 1 gives [B, A, C].
    src.erase(src.begin() + c.HandlerIndex);
    auto& dst = groups[c.ToMatcherIndex].handlers;
    // Source and destination may be the same list, so the size is read after the erase. An index
    // past the end appends and a negative one inserts at the front.
    const int at = std::clamp(c.ToHandlerIndex, 0, static_cast<int>(dst.size()));
    dst.insert(dst.begin() + at, std::move(text));
    // Dropping the emptied source group has to wait until now: done earlier, it would shift the
    // groups behind it and make the target index point at the wrong one.
    if (src.empty() && c.MatcherIndex != c.ToMatcherIndex) groups.erase(groups.begin() + c.MatcherIndex);
    out.summary = Sprintf("调整 %s 下 hook 的顺序", c.Event);
    out.summaryEn = Sprintf("Reorder hooks under %s", c.Event);
  } else if (c.Kind == kSetMatcher) {
    if (auto e = locateWholeGroup()) return Fail(*e);
    if (ev) {
      if (auto e = validateMatcher(ev, c.Matcher)) return Fail(*e);
    }
    const std::string m = trimmed(c.Matcher);
    auto& obj = groups[c.MatcherIndex].obj;
    // An empty matcher removes the member, while "*" is stored as written.
    if (!m.empty()) {
      obj.set("matcher", oj::marshalNoEscape(std::string_view(m)));
    } else {
      obj.del("matcher");
    }
    const std::string shown = m.empty() ? "*" : m;
    out.summary = Sprintf("把 %s 的 matcher 改为 %s", c.Event, shown);
    out.summaryEn = Sprintf("Set the %s matcher to %s", c.Event, shown);
  } else if (c.Kind == kRemoveMatcherGroup) {
    if (auto e = locateWholeGroup()) return Fail(*e);
    // Counted before the group is erased, for the summary.
    const int n = static_cast<int>(groups[c.MatcherIndex].handlers.size());
    groups.erase(groups.begin() + c.MatcherIndex);
    out.summary = Sprintf("移除 %s 下的一个 matcher 组(含 %d 条 hook)", c.Event, n);
    out.summaryEn = Sprintf("Remove a matcher group (%d hooks) under %s", n, c.Event);
  } else {
    return Fail(studioErr("invalid-kind", "未知的变更种类「" + c.Kind + "」", "", {{"kind", c.Kind}}));
  }

  // Writing back: the event's groups, the hooks object, then the splice.
  if (!groups.empty()) {
    std::vector<std::string> encoded;
    encoded.reserve(groups.size());
    for (auto& g : groups) {
      std::vector<std::string> hs;
      hs.reserve(g.handlers.size());
      // Handlers are passed on as text and not decoded, so fields unknown to this code stay in the
      // entries that the edit did not touch.
      for (const auto& h : g.handlers) hs.push_back(oj::compactRaw(h));
      g.obj.set("hooks", oj::encodeArrayCompact(hs));
      encoded.push_back(oj::encodeCompact(g.obj));
    }
    hooks.set(c.Event, oj::encodeArrayCompact(encoded));
  } else {
    // Removing the last group drops the event's key, so no empty array stays behind; the hooks
    // object itself may end up empty.
    hooks.del(c.Event);
  }
  // The splice gets the text with any byte-order mark still on it, not the stripped body, so the
  // check below strips the result before validating.
  auto spliced = replaceHooksValue(current, oj::encodeCompact(hooks));
  if (!spliced) {
    return Fail(studioErr("write-plan-failed", "生成新内容失败:" + spliced.error().message(), "",
                          {{"error", spliced.error().message()}}));
  }
  // Last guard before the result is handed over: bytes are set only once the complete new text has
  // proved to be valid JSON.
  if (auto bad = oj::validateJSON(oj::stripBOM(*spliced))) {
    return Fail(
        studioErr("write-plan-failed", "生成的新内容不是合法 JSON:" + bad->message(), "", {{"error", bad->message()}}));
  }
  out.bytes = std::move(*spliced);
  return out;
}

}  // namespace deck::hookstudio
