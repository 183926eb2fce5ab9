/*
 * Turns one hook event into a feed for the routines and, for four event names, into a notice for
 * the publisher. Handle copies the rules and callbacks under a shared lock and calls them with the
 * lock released, while the setters replace them under an exclusive one. The notice builders share
 * Base for the common fields and add only their own body. Loading, saving and changing the stored
 * rules works on Config values alone, so a running Dispatcher sees a change only through
 * SetConfig.
 */
#include "hookbridge/dispatcher.h"

#include <fstream>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "base/fmt.h"
#include "bundle/redact.h"
#include "hookbridge/compact.h"

namespace deck::hookbridge {

namespace {

constexpr std::string_view kAllRules[] = {kRuleSessionDone, kRuleNeedsInput, kRuleAPIError,
                                          kRuleDistillCue,  kRuleRoutineBus, kRuleFrictionHint};

// The Notification matchers that raise a notice; others, such as "auth_success", still reach the
// routines.
constexpr std::string_view kNeedsInputKinds[] = {"permission_prompt", "idle_prompt", "elicitation_dialog",
                                                 "elicitation_url_dialog", "agent_needs_input"};

std::string ConfigPath(const std::string& dataDir) { return dataDir + "/" + std::string(kConfigFileName); }

// The last part of the path: "/src/shop/" loses its trailing slash and gives "shop". For "/" the
// loop stops at one character and the part after the slash is empty, so there is no project name.
std::string Project(const std::string& cwd) {
  std::string_view s = cwd;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  auto slash = s.find_last_of('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// idFormat must take a string and then an integer. The receive time in nanoseconds keeps two
// events of one session apart, and the prefix in the format keeps the kinds apart.
notify::Event Base(const Event& e, const char* idFormat, const char* kind, const char* severity, const char* title) {
  notify::Event n;
  n.Project = Project(e.Cwd);
  n.ID = Sprintf(idFormat, e.SessionID, e.ReceivedAt.UnixNano());
  n.time = e.ReceivedAt;
  n.Kind = kind;
  n.Severity = severity;
  n.Title = n.Project.empty() ? std::string(title) : n.Project + " · " + title;
  n.ThreadID = e.SessionID;
  n.Cwd = e.Cwd;
  return n;
}

// An error type outside the table gives an empty string, which apiErrorNotice takes as having no
// advice.
std::string Advice(const std::string& errorType) {
  static const std::map<std::string, std::string, std::less<>> kAdvice = {
      {"overloaded", "建议切换一条线路再试"},       {"rate_limit", "建议切换一条线路再试"},
      {"server_error", "建议切换一条线路再试"},     {"cloud_credential_error", "建议切换一条线路再试"},
      {"billing_error", "需要去账户处理"},           {"account_on_hold", "需要去账户处理"},
      {"authentication_failed", "需要去账户处理"},   {"oauth_org_not_allowed", "需要去账户处理"},
      {"invalid_request", "请检查请求或模型设置"},   {"model_not_found", "请检查请求或模型设置"},
      {"max_output_tokens", "请检查请求或模型设置"},
  };
  auto it = kAdvice.find(errorType);
  return it == kAdvice.end() ? std::string() : it->second;
}

}  // namespace

bool Config::RuleEnabled(std::string_view id) const {
  auto it = rules.find(std::string(id));
  if (it == rules.end()) return id != kRuleFrictionHint;
  return it->second;
}

Config DefaultConfig() {
  Config c;
  for (auto id : kAllRules) c.rules[std::string(id)] = id != kRuleFrictionHint;
  return c;
}

Config LoadConfig(const std::string& dataDir) {
  std::ifstream in(ConfigPath(dataDir), std::ios::binary);
  if (!in) return DefaultConfig();
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last argument turns exceptions off, so broken text comes back as a discarded value and is
  // caught by the next check.
  auto v = nlohmann::json::parse(data, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return DefaultConfig();
  auto rules = v.find("rules");
  if (rules == v.end() || !rules->is_object()) return DefaultConfig();
  // Starts empty instead of from the defaults, so a rule missing in the file stays missing here
  // and RuleEnabled decides its state.
  Config c;
  for (const auto& [k, on] : rules->items()) {
    // One value that is not a boolean drops the whole stored set, including the entries already
    // read.
    if (!on.is_boolean()) return DefaultConfig();
    c.rules[k] = on.get<bool>();
  }
  return c;
}

Result<void> SaveConfig(const std::string& dataDir, const Config& c) {
  nlohmann::json rules = nlohmann::json::object();
  for (const auto& [k, on] : c.rules) rules[k] = on;
  nlohmann::json doc{{"rules", rules}};
  return atomicfile::WriteFile(ConfigPath(dataDir), doc.dump(2), 0644);
}

// With no usable file the load yields the defaults, so the first change writes all six rules and
// not just the one set.
std::pair<Config, Result<void>> SetRule(const std::string& dataDir, const std::string& id, bool enabled) {
  Config c = LoadConfig(dataDir);
  c.rules[id] = enabled;
  auto saved = SaveConfig(dataDir, c);
  return {std::move(c), std::move(saved)};
}

notify::Event finishedTurnNotice(const Event& e) {
  notify::Event n = Base(e, "hook:stop:%s:%d", "session_done", "success", "任务完成,等你处理");
  // Redaction comes before the cut: a secret split at character 120 might no longer match its
  // pattern, and its first part would show.
  n.Body = CapRunes(TrimUnicodeSpace(bundle::RedactText(e.LastAssistantText).text), 120);
  return n;
}

notify::Event needsInputNotice(const Event& e) {
  notify::Event n = Base(e, "hook:needsinput:%s:%d", "needs_input", "warning", "等你处理");
  n.Body = e.Message.empty() ? e.Title : e.Message;
  return n;
}

// The matcher of a StopFailure event carries the error type. "rate_limit" with the message "429
// Too Many Requests" gives two lines, the message and then the advice; with only one of them
// present the body is that one.
notify::Event apiErrorNotice(const Event& e) {
  notify::Event n = Base(e, "hook:apierror:%s:%d", "api_error", "error", "调用出错");
  std::string advice = Advice(e.Matcher);
  if (advice.empty()) n.Body = e.ErrorMessage;
  else if (e.ErrorMessage.empty()) n.Body = advice;
  else n.Body = e.ErrorMessage + "\n" + advice;
  return n;
}

notify::Event frictionNotice(const Event& e, const FrictionScore& s) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"interrupt_rate", "打断"}, {"reject_rate", "拒绝工具"}, {"tool_error_rate", "工具报错"}, {"correction_rate", "纠正"}};
  notify::Event n = Base(e, "hook:frictionhint:%s:%d", "distill_hint", "info", "这次会话可以沉淀一下");
  std::string labels;
  for (const auto& r : s.Reasons) {
    auto it = kLabels.find(r);
    // Reasons without a label are skipped, and when none has one the bracketed part is left out
    // altogether.
    if (it == kLabels.end()) continue;
    if (!labels.empty()) labels += "、";
    labels += it->second;
  }
  n.Body = Sprintf("这次会话的摩擦分是 %d", s.Score);
  if (!labels.empty()) n.Body += "(主要来自:" + labels + ")";
  n.Body += "。回看一下这次会话,把有用的做法沉淀成可复用的技能或规则。";
  return n;
}

Dispatcher::Dispatcher(Config rules, std::shared_ptr<Publisher> publisher, RoutineSink sink)
    : rules_(std::move(rules)), publisher_(std::move(publisher)), sink_(std::move(sink)) {}

void Dispatcher::SetConfig(Config rules) {
  std::unique_lock lk(mu_);
  rules_ = std::move(rules);
}

void Dispatcher::SetOwnSessionFilter(OwnSessionFilter f) {
  std::unique_lock lk(mu_);
  own_ = std::move(f);
}

void Dispatcher::SetFrictionHook(FrictionHook f) {
  std::unique_lock lk(mu_);
  friction_ = std::move(f);
}

bool Dispatcher::RuleEnabled(std::string_view id) const {
  std::shared_lock lk(mu_);
  return rules_.RuleEnabled(id);
}

void Dispatcher::publish(const notify::Event& n) const {
  std::shared_ptr<Publisher> p;
  {
    // Only the pointer is copied under the lock. Publish may take up to the timeout, and holding
    // the lock that long would block the setters.
    std::shared_lock lk(mu_);
    p = publisher_;
  }
  if (p) (void)p->Publish(std::chrono::steady_clock::now() + kPublishTimeout, n);
}

void Dispatcher::Handle(const Event& e) {
  Config rules;
  RoutineSink sink;
  {
    // Working on copies lets a callback call RuleEnabled or a setter without deadlocking, and the
    // same rules apply to the event from start to end.
    std::shared_lock lk(mu_);
    rules = rules_;
    sink = sink_;
  }
  // Routines see every event, the program's own sessions included.
  const std::string_view feedRule = e.Name == "SessionEnd" ? kRuleDistillCue : kRuleRoutineBus;
  // Runs before the filter below, which would otherwise keep the program's own sessions from the
  // routines. SessionEnd depends on distill_cue alone, not on routine_bus.
  if (sink && rules.RuleEnabled(feedRule)) sink(e.Name, e.Matcher, e.Cwd, e.SessionID);

  OwnSessionFilter own;
  FrictionHook friction;
  {
    std::shared_lock lk(mu_);
    own = own_;
    friction = friction_;
  }
  // An event without a session ID is not put to the filter and counts as foreign.
  if (own && !e.SessionID.empty() && own(e.SessionID)) return;

  if (e.Name == "Stop") {
    if (rules.RuleEnabled(kRuleSessionDone)) publish(finishedTurnNotice(e));
  } else if (e.Name == "Notification") {
    if (rules.RuleEnabled(kRuleNeedsInput) &&
        std::find(std::begin(kNeedsInputKinds), std::end(kNeedsInputKinds), e.Matcher) != std::end(kNeedsInputKinds))
      publish(needsInputNotice(e));
  } else if (e.Name == "StopFailure") {
    if (rules.RuleEnabled(kRuleAPIError)) publish(apiErrorNotice(e));
  } else if (e.Name == "SessionEnd") {
    // The rule is tested before the hook is called, so no score is computed while the hint is off.
    if (friction && rules.RuleEnabled(kRuleFrictionHint)) {
      if (auto score = friction(e); score && score->Triggered) publish(frictionNotice(e, *score));
    }
  }
}

}  // namespace deck::hookbridge
