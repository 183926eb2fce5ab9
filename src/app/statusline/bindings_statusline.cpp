#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/claudetier/register.h"
#include "app/statusline/register.h"
#include "appfiles/claude_settings.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "capability/capability.h"
#include "datadir/datadir.h"
#include "hookbridge/settings_path.h"
#include "installer/gitbash.h"
#include "app/services.h"
#include "statusline/refresh.h"

namespace deck::bind {

std::string TsRecord<app::statusline::ClaudeStatusLineState>::Declaration() {
  return "export interface ClaudeStatusLineState {\n  success: boolean\n  state: string\n  command?: string\n"
         "  reason?: string\n  message?: string\n}\n";
}

}  // namespace deck::bind

namespace deck::app::statusline {

namespace {

constexpr std::string_view kConflictMessage = "Quarn 已有自定义状态栏,确认后才会替换(可撤销)";

Result<std::string> OwnExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(Error("statusline: cannot determine this program's path"));
  return std::string(buf, static_cast<size_t>(n));
}

appfiles::ClaudeSettings statusLineInstaller() { return appfiles::ClaudeSettings{hookbridge::claudeSettingsPath()}; }

// The member becomes exactly the target (members of equal value keep their
// text, absent ones go); none removes the key. The caller holds the lock.
Result<void> writeStatusLineLocked(const std::optional<Json>& target) {
  auto path = statusLineInstaller().settingsFile();
  if (!path) return Fail(path.error());
  auto bytes = appfiles::readClaudeSettings(*path);
  if (!bytes) return Fail(bytes.error());
  if (!target) return appfiles::patchClaudeSettings(*path, *bytes, {}, false, {{"statusLine"}});
  return appfiles::patchClaudeSettings(*path, *bytes, {{{"statusLine"}, cfgedit::Encodable::Raw(target->dump()), true}}, false,
                                       {});
}

audit::JsonPtr Snapshot(const std::optional<Json>& line) {
  Json j = Json::object();
  j["statusLine"] = line ? *line : Json(nullptr);
  return audit::Value(j);
}

ClaudeStatusLineState ConfigError(std::string message) {
  ClaudeStatusLineState s;
  s.Reason = "config_error";
  s.Message = std::move(message);
  return s;
}

}  // namespace

std::function<Result<std::string>()> executablePath = OwnExecutable;
std::function<bool()> detectGitBash = [] { return !installer::DetectGitBash().BashPath.empty(); };
std::function<void(std::function<void()>)> startWarmUp = [](std::function<void()> fn) {
  if (App* app = ActiveApp()) {
    app->Go("statusline-warm", [fn = std::move(fn)](std::stop_token) { fn(); });
    return;
  }
  std::thread([fn = std::move(fn)] { (void)applog::RunGuarded("statusline-warm", fn); }).detach();
};

void to_json(Json& j, const ClaudeStatusLineState& s) {
  j = Json::object();
  j["success"] = s.Success;
  j["state"] = s.State;
  if (!s.Command.empty()) j["command"] = s.Command;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (!s.Message.empty()) j["message"] = s.Message;
}

bool isOurStatusLine(const Json& line) {
  if (!line.is_object()) return false;
  auto cmd = line.find("command");
  if (cmd == line.end() || !cmd->is_string()) return false;
  auto exe = executablePath();
  if (!exe) return false;
  const std::string text(TrimSpace(cmd->get<std::string>()));
  const std::string name = ToLowerASCII(exe->substr(exe->rfind('/') + 1));
  return text.ends_with(" " + std::string(kStatusLineArg)) && !name.empty() &&
         ToLowerASCII(text).find(name) != std::string::npos;
}

ClaudeStatusLineState statusLineState(const std::optional<Json>& line) {
  ClaudeStatusLineState s;
  s.Success = true;
  if (!line || !line->is_object()) {
    s.State = "off";
    return s;
  }
  if (auto cmd = line->find("command"); cmd != line->end() && cmd->is_string()) s.Command = cmd->get<std::string>();
  s.State = isOurStatusLine(*line) ? "ours" : "other";
  return s;
}

Result<Json> desiredStatusLine() {
  auto exe = executablePath();
  if (!exe) return Fail(exe.error());
  Json j = Json::object();
  j["type"] = "command";
  j["command"] = claudeCommandFor(*exe, kStatusLineArg, detectGitBash(), "linux", windowsShortPath);
  j["padding"] = 0;
  return j;
}

ClaudeStatusLineState GetClaudeStatusLine() {
  auto line = statusLineInstaller().ReadStatusLine();
  if (!line) return ConfigError(line.error().message());
  return statusLineState(*line);
}

ClaudeStatusLineState SetClaudeStatusLine(bool enable, bool confirm) {
  bool warm = false;
  ClaudeStatusLineState answer;
  {
    std::lock_guard lock(hookbridge::claudeSettingsMu());
    auto current = statusLineInstaller().ReadStatusLine();
    if (!current) return ConfigError(current.error().message());
    ClaudeStatusLineState now = statusLineState(*current);
    std::optional<Json> target;
    if (enable) {
      if (now.State == "other" && !confirm) {
        now.Success = false;
        now.Reason = "conflict";
        now.Message = std::string(kConflictMessage);
        return now;
      }
      auto desired = desiredStatusLine();
      if (!desired) return ConfigError(desired.error().message());
      target = std::move(*desired);
    } else if (now.State != "ours") {
      return now;
    }
    audit::Journal* journal = Core().auditJournal.get();
    if (auto r = audit::RequireAndAudit(journal, capability::kPricingWrite, kStatusLineOp, kStatusLineTarget,
                                        Snapshot(target));
        !r) {
      return ConfigError(r.error().message());
    }
    auto written = writeStatusLineLocked(target);
    audit::RecordOutcomeFull(journal, kStatusLineOp, kStatusLineTarget, Snapshot(*current), Snapshot(target),
                             written ? std::nullopt : std::optional<Error>(written.error()));
    if (!written) return ConfigError(written.error().message());
    warm = enable;
    answer = statusLineState(target);
  }
  if (warm) startWarmUp(warmStatusLineCache);
  return answer;
}

void warmStatusLineCache() {
  const deck::statusline::Source src = deck::statusline::ResolveSource();
  if (src.Fingerprint().empty()) return;
  platform::http::Client client;
  (void)deck::statusline::RefreshAndStore(deck::statusline::NewRefreshContext(), client,
                                          deck::statusline::statuslineCachePath(datadir::AppDataBaseDir()), src,
                                          deck::statusline::NowNanos());
}

void healClaudeStatusLine() {
  std::lock_guard lock(hookbridge::claudeSettingsMu());
  auto current = statusLineInstaller().ReadStatusLine();
  if (!current || !*current || !isOurStatusLine(**current)) return;
  auto desired = desiredStatusLine();
  if (!desired) return;
  if ((*desired)["command"] == (**current).value("command", Json())) return;
  auto written = writeStatusLineLocked(*desired);
  audit::RecordOutcomeFull(Core().auditJournal.get(), kStatusLineOp, kStatusLineTarget, Snapshot(*current),
                           Snapshot(*desired), written ? std::nullopt : std::optional<Error>(written.error()));
}

void registerClaudeStatusLineUndo(audit::Journal* journal) {
  if (journal == nullptr) return;
  journal->Register(std::string(kStatusLineOp), [](const audit::Entry& e) -> Result<void> {
    auto before = decodeMap(e.before);
    if (!before) return Fail(Error("undo claude.statusline: missing Before snapshot"));
    std::optional<Json> line;
    if (auto it = before->find("statusLine"); it != before->end() && it->is_object()) line = *it;
    std::lock_guard lock(hookbridge::claudeSettingsMu());
    return writeStatusLineLocked(line);
  });
}

}  // namespace deck::app::statusline

namespace deck::app {

Result<void> RegisterStatusLineBindings(bind::BindingTable& table) {
  using namespace statusline;
  if (auto r = table.Register("GetClaudeStatusLine", [] { return GetClaudeStatusLine(); }); !r) return r;
  return table.Register("SetClaudeStatusLine", [](bool enable, bool confirm) { return SetClaudeStatusLine(enable, confirm); },
                        {"enable", "confirm"});
}

}  // namespace deck::app
