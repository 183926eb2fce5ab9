/*
 * Turns the result of one hook run into a list of findings and a single outcome word. ExplainRun
 * copies the event's spec into an explainer, deals with a timeout on its own, then reads the exit
 * code and after it stdout. Output that decodes as a JSON object goes to explainJSON, which hands
 * each accepted member of hookSpecificOutput to explainInner. They all append to the same
 * findings, in the order shown to the reader, and can only raise the shared outcome. The "no
 * decision" finding depends on that list still being empty, so it has to come last.
 */
#include "hookstudio/explain.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "hookstudio/catalog.h"
#include "orderedjson/orderedjson.h"

namespace deck::hookstudio {

namespace {

using Params = std::map<std::string, std::string>;
using Fields = std::map<std::string, std::string, std::less<>>;

// Fields every event may carry.
constexpr std::array<std::string_view, 5> kCommonOutput = {"continue", "stopReason", "suppressOutput",
                                                           "systemMessage", "terminalSequence"};

// Returns a view into the argument, so the result lives only as long as the text behind it. Text
// of nothing but blanks gives an empty view.
std::string_view trimBlank(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// A decoded JSON object as name to raw value; the last of a repeated name counts.
std::optional<Fields> decodeFields(std::string_view raw, std::string* err = nullptr) {
  auto obj = orderedjson::parseObject(raw);
  if (!obj) {
    if (err) *err = obj.error().message();
    return std::nullopt;
  }
  Fields out;
  // Assignment overwrites, which is what makes the last of a repeated name win. The map sorts by
  // name, so loops over it report fields alphabetically and not in the order the hook printed
  // them. Values stay raw JSON, with strings still in quotes.
  for (auto& f : obj->fields) out[f.Key] = f.Val;
  return out;
}

// The pointer is into the map and is valid while the map lives. A member whose value is null is
// present and gives the text "null", not a null pointer.
const std::string* field(const Fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? nullptr : &it->second;
}

// Holds the state of one run: the event's spec, the findings so far and the strongest outcome. Use
// a new one for each run, as nothing here resets it.
struct explainer {
  EventSpec spec;
  std::vector<Explain> findings;
  std::string outcome = "none";

  void add(std::string code, std::string tone, std::string message, Params params = {}) {
    findings.push_back({std::move(code), std::move(tone), std::move(message), std::move(params)});
  }
  // Only a strictly higher rank replaces the outcome, so the order of calls does not matter: after
  // "deny" (5), raising "allow" (2) changes nothing, while "block" (6) takes over.
  void raise(std::string_view word) {
    if (outcomeRank(word) > outcomeRank(outcome)) outcome = std::string(word);
  }
  // Names must match exactly. Nested fields are listed with their prefix, as in
  // "hookSpecificOutput.additionalContext", so a top-level field and a nested one of the same name
  // are separate entries.
  bool accepted(std::string_view name) const {
    return std::find(spec.DecisionFields.begin(), spec.DecisionFields.end(), name) != spec.DecisionFields.end();
  }

  void explainJSON(const Fields& out);
  void explainInner(const std::string& name, const std::string& raw, const Fields& inner);
};

// The anchors make the partial match cover the whole text, so one foreign sequence or stray
// character rejects everything. ESC ] 0 ; title BEL passes, as does a lone BEL; ESC ] 52 ; and an
// empty string do not. The pattern is compiled once, on first use.
bool isTerminalSequence(std::string_view s) {
  static const re2::RE2 re(R"(^(?:\x1b\](?:0|1|2|9|99|777);[^\x07\x1b]*(?:\x07|\x1b\\)|\x07)+$)");
  return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

void explainer::explainJSON(const Fields& out) {
  const std::string& ev = spec.Name;
  // Names the fields that are dropped but does not return yet, because terminalSequence still
  // works on such events and is examined next.
  if (spec.OutputIgnored) {
    std::vector<std::string> names;
    for (const auto& [k, v] : out) {
      if (k != "terminalSequence") names.push_back(k);
    }
    if (!names.empty()) {
      const std::string joined = Join(names, ", ");
      add("output-ignored", "warn", ev + " 会丢弃 JSON 输出(terminalSequence 除外),这些字段不起作用:" + joined,
          {{"event", ev}, {"fields", joined}});
    }
  }
  if (const auto* ts = field(out, "terminalSequence")) {
    if (isTerminalSequence(rawString(*ts))) {
      add("terminal-sequence", "info", "terminalSequence 会由该工具替你输出到终端(通知 / 标题 / 响铃)");
    } else {
      add("terminal-sequence-invalid", "warn",
          "terminalSequence 含白名单以外的序列(只允许 OSC 0/1/2/9/99/777 与 BEL),会被整体忽略");
    }
  }
  // From here on fields carry decisions or context, so an event that ignores its output must stop
  // before any of them can raise the outcome.
  if (spec.OutputIgnored) return;

  // Compares the raw token, so the boolean false matches but the string "false", which still has
  // its quotes, does not.
  if (const auto* c = field(out, "continue"); c && trimBlank(*c) == "false") {
    const auto* sr = field(out, "stopReason");
    const std::string reason = sr ? rawString(*sr) : std::string();
    add("continue-false", "err", "continue: false:处理会整体停止。" + reason, {{"reason", reason}});
    raise("stop");
  }
  if (const auto* sm = field(out, "systemMessage")) {
    const std::string text = shortText(rawString(*sm), 200);
    add("system-message", "info", "systemMessage 会作为提示展示给用户:" + text, {{"text", text}});
  }
  const auto* r = field(out, "reason");
  // Shortened before the checks below, so a reason made of blanks counts as empty and brings the
  // stop-reason-required warning on Stop and SubagentStop.
  const std::string reason = r ? shortText(rawString(*r), 200) : std::string();
  if (const auto* dv = field(out, "decision")) {
    const std::string d = rawString(*dv);
    // Tested before the general block branch, so that a block on PreToolUse counts as "deny" and
    // not as "block".
    if (ev == "PreToolUse" && (d == "approve" || d == "block")) {
      add("decision-deprecated", "warn",
          "PreToolUse 的顶层 decision 已弃用:approve / block 分别等同 allow / deny,建议改用 "
          "hookSpecificOutput.permissionDecision");
      raise(d == "approve" ? "allow" : "deny");
    } else if (d == "block" && accepted("decision")) {
      add("decision-block", "err", "decision: \"block\":" + spec.Exit2Zh + "。" + reason,
          {{"behavior", spec.Exit2Zh}, {"reason", reason}});
      raise("block");
      if ((ev == "Stop" || ev == "SubagentStop") && reason.empty()) {
        add("stop-reason-required", "warn", "在 " + ev + " 上 block 必须带 reason,模型需要知道为什么要继续",
            {{"event", ev}});
      }
    } else if (d != "block") {
      // Reached for a value other than "block", whatever the event. The last branch is therefore
      // left with a "block" on an event that does not accept it. Neither raises the outcome.
      add("decision-invalid", "warn", "decision 只有 \"block\" 一个取值;要放行就不写 decision", {{"value", d}});
    } else {
      add("field-unsupported", "warn", "decision 在 " + ev + " 上不起作用", {{"field", "decision"}, {"event", ev}});
    }
  }
  // Reports leftovers only: common fields, those handled above or below, and those the event
  // accepts are skipped.
  for (const auto& [name, raw] : out) {
    if (std::find(kCommonOutput.begin(), kCommonOutput.end(), name) != kCommonOutput.end()) continue;
    if (name == "decision" || name == "reason" || name == "hookSpecificOutput" || accepted(name)) continue;
    add("field-unknown", "warn", "字段 " + name + " 不是这个事件认识的输出,会被忽略或导致校验失败",
        {{"field", name}, {"event", ev}});
  }
  if (field(out, "watchPaths") && accepted("watchPaths")) {
    add("watch-paths", "info", "watchPaths 会更新 FileChanged 的监视列表");
  }
  const auto* hso = field(out, "hookSpecificOutput");
  if (!hso) return;
  // The member's raw value is parsed as an object of its own. A string, array or null fails here
  // and ends the explanation of the JSON.
  auto inner = decodeFields(*hso);
  if (!inner) {
    add("hso-invalid", "warn", "hookSpecificOutput 必须是对象");
    return;
  }
  const auto* en = field(*inner, "hookEventName");
  const std::string given = en ? rawString(*en) : std::string();
  // A missing name is reported like a wrong one, with an empty value. The members are still
  // explained afterwards, so one mistake does not hide the rest.
  if (!en || given != ev) {
    add("hso-event-mismatch", "warn", "hookSpecificOutput.hookEventName 必须是「" + ev + "」,现在是「" + given + "」",
        {{"event", ev}, {"value", given}});
  }
  for (const auto& [name, raw] : *inner) {
    if (name == "hookEventName") continue;
    const std::string full = "hookSpecificOutput." + name;
    if (!accepted(full)) {
      add("field-unsupported", "warn", full + " 在 " + ev + " 上不起作用", {{"field", full}, {"event", ev}});
      continue;
    }
    explainInner(name, raw, *inner);
  }
}

// Expects a name that has already passed accepted. The whole inner object is passed along because
// permissionDecision takes its reason from a sibling member. An accepted name with no branch here
// adds no finding.
void explainer::explainInner(const std::string& name, const std::string& raw, const Fields& inner) {
  if (name == "additionalContext") {
    const std::string text = shortText(rawString(raw), 200);
    add("additional-context", "info", "additionalContext 会作为上下文交给模型:" + text, {{"text", text}});
    raise("context");
  } else if (name == "permissionDecision") {
    const std::string value = rawString(raw);
    const auto* pr = field(inner, "permissionDecisionReason");
    const std::string reason = pr ? shortText(rawString(*pr), 200) : std::string();
    const Params p{{"reason", reason}, {"value", value}};
    if (value == "deny") {
      add("permission-deny", "err", "permissionDecision=deny:拒绝这次调用,原因会交给模型。" + reason, p);
      raise("deny");
    } else if (value == "allow") {
      add("permission-allow", "ok", "permissionDecision=allow:跳过权限确认直接执行(拒绝 / 询问规则仍然生效)", p);
      raise("allow");
    } else if (value == "ask") {
      add("permission-ask", "warn", "permissionDecision=ask:弹出确认让用户决定。" + reason, p);
      // Ranks above "allow" and "error" but below "deny".
      raise("ask");
    } else if (value == "defer" && spec.Name == "PreToolUse") {
      // Adds a finding without raising the outcome, so a run that only defers ends as "none". On
      // other events the same value falls through to the invalid branch and counts as an error.
      add("permission-defer", "info", "permissionDecision=defer:只在非交互(-p)模式生效,交互会话里会被忽略", p);
    } else {
      add("permission-invalid", "err", "permissionDecision 的值「" + value + "」在这个事件上无效", p);
      raise("error");
    }
  } else if (name == "decision") {
    std::string behavior, message;
    // Unlike the top-level decision, which is a string, this one is an object. If it cannot be
    // decoded or has no behavior, behavior stays empty and the last branch reports it.
    if (auto obj = decodeFields(raw)) {
      if (const auto* b = field(*obj, "behavior")) behavior = rawString(*b);
      if (const auto* m = field(*obj, "message")) message = shortText(rawString(*m), 200);
    }
    if (behavior == "deny") {
      add("request-deny", "err", "替用户拒绝了这次权限请求。" + message, {{"message", message}});
      raise("deny");
    } else if (behavior == "allow") {
      add("request-allow", "ok", "替用户允许了这次权限请求");
      raise("allow");
    } else {
      add("request-invalid", "warn", "decision.behavior 只能是 allow 或 deny", {{"value", behavior}});
    }
  } else if (name == "updatedInput") {
    add("updated-input", "info", "updatedInput 会整体替换工具参数(没改的字段也要带上)");
  } else if (name == "updatedToolOutput" || name == "updatedMCPToolOutput") {
    add("updated-tool-output", "info", name + " 会替换交给模型的工具结果", {{"field", name}});
  } else if (name == "sessionTitle") {
    const std::string text = shortText(rawString(raw), 100);
    add("session-title", "info", "sessionTitle 会设置会话标题:" + text, {{"text", text}});
  } else if (name == "displayContent") {
    add("display-content", "info", "displayContent 会替换屏幕上显示的文字(只影响显示)");
  } else if (name == "watchPaths") {
    add("watch-paths", "info", "watchPaths 会更新 FileChanged 的监视列表");
  } else if (name == "retry") {
    // Compares the raw token; a value other than the boolean true passes without a finding.
    if (trimBlank(raw) == "true") add("retry", "info", "retry: true:告诉模型可以重试被拒绝的调用");
  } else if (name == "action") {
    const std::string value = rawString(raw);
    add("elicitation-action", "info", "action=" + value + ":直接替用户回应 MCP 输入请求", {{"value", value}});
  } else if (name == "worktreePath" || name == "reloadSkills" || name == "classifierContext" ||
             name == "initialUserMessage" || name == "suppressOriginalPrompt") {
    add("field-ok", "info", name + " 会生效", {{"field", name}});
  }
}

}  // namespace

Json ToJson(const Explain& e) {
  Json j{{"code", e.Code}, {"tone", e.Tone}, {"message", e.Message}};
  if (!e.Params.empty()) j["params"] = e.Params;
  return j;
}

// The rank is the position in the list. An unknown word gets 0, the same as "none", so raising it
// has no effect.
int outcomeRank(std::string_view outcome) {
  // Ranked weakest first: none, context, allow, error, ask, deny, block, stop.
  static constexpr std::array<std::string_view, 8> order = {"none", "context", "allow", "error",
                                                            "ask",  "deny",    "block", "stop"};
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == outcome) return static_cast<int>(i);
  }
  return 0;
}

// Gives the first line of the trimmed text, cut to max characters. Trimming first keeps leading
// line breaks from producing an empty line. With max 3, "abcdef" becomes "abc…", so a cut result
// is one character longer than max.
std::string shortText(std::string_view text, size_t max) {
  std::string_view s = trimBlank(text);
  if (const size_t nl = s.find_first_of("\r\n"); nl != std::string_view::npos) s = s.substr(0, nl);
  if (RuneCount(s) <= max) return std::string(s);
  size_t pos = 0;
  // Advances by whole decoded characters, so the cut cannot fall inside a multi-byte one.
  for (size_t n = 0; n < max && pos < s.size(); ++n) pos += DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos)) + "…";
}

// Decodes a JSON string and returns anything else as its trimmed source text, so false gives
// "false". A caller that must tell a boolean from a string has to look at the raw value.
std::string rawString(std::string_view raw) {
  const std::string_view t = trimBlank(raw);
  if (!t.empty() && t.front() == '"') {
    // A broken string literal is not an error here: the exception is swallowed and the text comes
    // back with its quotes.
    try {
      const Json j = Json::parse(t);
      if (j.is_string()) return j.get<std::string>();
    } catch (const std::exception&) {
    }
  }
  return std::string(t);
}

Explanation ExplainRun(std::string_view event, int exitCode, std::string_view stdoutText,
                       std::string_view stderrText, bool timedOut, bool async, double timeoutSec) {
  explainer x;
  if (const EventSpec* spec = FindEvent(event)) {
    x.spec = *spec;
  } else {
    // An event missing from the catalog is still explained, using a default spec that has just the
    // name.
    x.spec.Name = std::string(event);
  }
  const std::string& ev = x.spec.Name;
  // Comes first so the notice leads the list. It also means that findings is not empty, so a
  // silent background run does not get the "ok-silent" finding as well.
  if (async) {
    x.add("async", "info", "这是后台(async)hook:决定字段不起作用,additionalContext / systemMessage 会在下一轮交给模型");
  }
  // Returns before the exit code and output are looked at, since neither counts after a cancelled
  // run. %g drops trailing zeros: 30.0 prints as 30 and 2.5 as 2.5.
  if (timedOut) {
    x.add("timeout", "err", Sprintf("超过 %g 秒被取消,输出被丢弃,多数事件上等于没有做决定", timeoutSec),
          {{"sec", Sprintf("%g", timeoutSec)}});
    if (ev == "PreToolUse") {
      x.add("timeout-pretool", "warn", "在 PreToolUse 上超时不会拦截,工具调用照常走权限流程;别指望卡住的 hook 当闸门");
      x.raise("error");
    } else if (ev == "PreModelSwitch") {
      x.add("timeout-blocks", "err", "在 PreModelSwitch 上超时会阻止这次模型切换");
      x.raise("block");
    } else {
      x.raise("error");
    }
    return {std::move(x.findings), std::move(x.outcome)};
  }

  const std::string_view out = trimBlank(stdoutText);
  // A cheap look at the first and last character. An array or a plain word counts as plain text
  // and not as broken JSON.
  const bool looksJSON = !out.empty() && out.front() == '{' && out.back() == '}';
  std::string decodeErr;
  std::optional<Fields> obj;
  // Leaves three states for the code below: obj set means decoded JSON, looksJSON without obj
  // means broken JSON, and neither means plain text.
  if (looksJSON) obj = decodeFields(out, &decodeErr);

  const bool worktree = ev == "WorktreeCreate" || ev == "WorktreeRemove";
  // Tested before the codes 2 and 127, because on these events a non-zero exit always counts as a
  // block.
  if (worktree) {
    if (exitCode != 0) {
      x.add("worktree-nonzero", "err", Sprintf("退出码 %d:%s", exitCode, x.spec.Exit2Zh),
            {{"code", std::to_string(exitCode)}, {"behavior", x.spec.Exit2Zh}});
      x.raise("block");
    }
  } else if (exitCode == 2) {
    const Params p{{"behavior", x.spec.Exit2Zh}};
    // Exit code 2 raises the outcome only where the event can be blocked. Any JSON on stdout is
    // still explained further down.
    if (x.spec.CanBlock) {
      x.add("exit2-block", "err", "退出码 2:" + x.spec.Exit2Zh, p);
      x.raise("block");
    } else {
      x.add("exit2-noblock", "warn", "退出码 2,但这个事件不能被阻止:" + x.spec.Exit2Zh, p);
    }
    const std::string reason = shortText(stderrText, 200);
    if (!reason.empty() && x.spec.CanBlock) {
      x.add("exit2-reason", "info", "原因取自 stderr:" + reason, {{"stderr", reason}});
    }
  } else if (exitCode == 127) {
    x.add("exit-127", "err", "退出码 127:命令或脚本没找到(路径写错或没有执行权限);多数事件上动作照常继续,护栏等于没开");
    // Raised even if stdout held valid JSON, unlike other non-zero codes, which are reported only
    // when no object was decoded.
    x.raise("error");
  } else if (exitCode != 0 && !obj) {
    x.add("exit-nonzero", "warn",
          Sprintf("退出码 %d:非阻塞错误,动作照常继续;记录里会显示 hook error 并附 stderr 第一行", exitCode),
          {{"code", std::to_string(exitCode)}, {"stderr", shortText(stderrText, 200)}});
    x.raise("error");
  }

  auto okSilent = [&x] { x.add("ok-silent", "ok", "退出码 0,没有决定:放行,不做任何干预"); };
  // Must precede the other stdout branches: here plain text is the result itself, a path, and
  // printing nothing is a failure. Text that merely looks like JSON is also taken as the path.
  if (ev == "WorktreeCreate" && exitCode == 0 && !obj) {
    if (!out.empty()) {
      const std::string path = shortText(out, 200);
      x.add("worktree-path", "ok", "stdout 会被当作新工作树的路径:" + path, {{"path", path}});
    } else {
      x.add("worktree-no-path", "err", "WorktreeCreate 没有在 stdout 打印路径,工作树创建会失败");
      x.raise("block");
    }
  } else if (obj) {
    x.explainJSON(*obj);
    if (exitCode == 0 && x.outcome == "none" && x.findings.empty()) okSilent();
  } else if (looksJSON) {
    x.add("json-invalid", "warn", "输出看起来像 JSON 但解析失败(" + decodeErr + ");会被当作非阻塞错误,动作照常继续",
          {{"error", decodeErr}});
    x.raise("error");
  } else {
    // Plain text is reported only for exit code 0; after another code the exit finding above
    // stands alone.
    if (exitCode == 0 && !out.empty()) {
      if (x.spec.PlainStdoutContext) {
        x.add("stdout-context", "info", "纯文本输出会作为上下文交给模型");
        x.raise("context");
      } else {
        x.add("stdout-debug", "info", "纯文本输出只写进调试日志,模型看不到;要做决定请输出 JSON");
      }
    }
    // Checked after the stdout findings, so it applies when the run exited with 0 and nothing at
    // all was reported.
    if (exitCode == 0 && x.findings.empty()) okSilent();
  }
  return {std::move(x.findings), std::move(x.outcome)};
}

}  // namespace deck::hookstudio
