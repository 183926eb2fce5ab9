#include "recallo/ctxhook/install.h"

#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "appfiles/appfiles.h"
#include "base/fmt.h"
#include "base/files.h"
#include "base/strings.h"

namespace deck::recallo::ctxhook {

namespace {

std::string Slashed(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string BaseOf(std::string_view p) {
  const std::string s = Slashed(p);
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::vector<hooksmgr::Entry> Ours(const std::vector<hooksmgr::Entry>& all, std::string_view exe) {
  std::vector<hooksmgr::Entry> out;
  for (const auto& e : all) {
    if (isOurs(e, exe)) out.push_back(e);
  }
  return out;
}

// Removes each distinct entry once (event, matcher, command and the
// arguments joined by blanks tell them apart); the guard's own hook is
// never removed and that refusal is no failure.
Result<void> RemoveAll(const std::string& settings, const std::vector<hooksmgr::Entry>& ours) {
  std::set<std::tuple<std::string, std::string, std::string, std::string>> done;
  for (const auto& e : ours) {
    if (!done.insert({e.Event, e.Matcher, e.Command, Join(e.Args, " ")}).second) continue;
    auto r = hooksmgr::Remove(settings, e.Event, e.Matcher, e.Command, e.Args);
    if (!r && !r.error().Is(hooksmgr::ErrManagedHook())) return Fail(r.error());
  }
  return {};
}

}  // namespace

bool sameBaseName(std::string_view a, std::string_view b) { return BaseOf(a) == BaseOf(b); }

bool samePath(std::string_view a, std::string_view b) { return CleanPath(Slashed(a)) == CleanPath(Slashed(b)); }

bool isOurs(const hooksmgr::Entry& e, std::string_view exe) {
  if (e.Event != kHookEvent || TrimSpace(e.Command).empty()) return false;
  if (e.Args.size() != 1 || e.Args[0] != kHookArg) return false;
  return exe.empty() || sameBaseName(e.Command, exe);
}

Result<HookStatus> CurrentStatus(const std::string& settings, std::string_view exe) {
  auto all = hooksmgr::List(settings);
  if (!all) return Fail(all.error());
  HookStatus st;
  for (const auto& e : *all) {
    if (!isOurs(e, exe)) continue;
    st.Installed = true;
    st.Command = e.Command;
    st.Stale = !exe.empty() && !samePath(e.Command, exe);
    break;
  }
  return st;
}

Result<bool> Install(const std::string& settings, const std::string& exe) {
  if (TrimSpace(exe).empty()) return Fail(Error("ctxhook: exe 不能为空"));
  std::lock_guard lock(appfiles::ClaudeSettingsMu());
  auto all = hooksmgr::List(settings);
  if (!all) return Fail(all.error());
  const auto ours = Ours(*all, exe);
  if (ours.size() == 1 && samePath(ours[0].Command, exe) && ours[0].Matcher.empty() && !ours[0].Async &&
      ours[0].Timeout == kHookTimeout) {
    return false;
  }
  if (auto r = hooksmgr::Snapshot(settings); !r) return Fail(r.error());
  if (auto r = RemoveAll(settings, ours); !r) return Fail(r.error());
  if (auto r = hooksmgr::Add(settings, std::string(kHookEvent), "", exe, {std::string(kHookArg)}, false, kHookTimeout);
      !r) {
    return Fail(Errorf("ctxhook: 写入钩子失败: %w", r.error()));
  }
  return true;
}

Result<bool> Uninstall(const std::string& settings, std::string_view exe) {
  std::lock_guard lock(appfiles::ClaudeSettingsMu());
  auto all = hooksmgr::List(settings);
  if (!all) return Fail(all.error());
  const auto ours = Ours(*all, exe);
  if (ours.empty()) return false;
  if (auto r = hooksmgr::Snapshot(settings); !r) return Fail(r.error());
  if (auto r = RemoveAll(settings, ours); !r) return Fail(r.error());
  return true;
}

}  // namespace deck::recallo::ctxhook
