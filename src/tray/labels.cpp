#include "tray/labels.h"

#include <mutex>
#include <shared_mutex>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::tray {

namespace {

// The fields in their declared order, so filling and tests walk them alike.
std::vector<std::string Labels::*> fields() {
  return {&Labels::Show,          &Labels::ShowTip,        &Labels::Hide,           &Labels::HideTip,
          &Labels::SwitchProvider, &Labels::SwitchProviderTip, &Labels::ToggleGateway, &Labels::ToggleGatewayTip,
          &Labels::SwitchRelay,   &Labels::SwitchRelayTip, &Labels::CircuitOpen,    &Labels::Probing,
          &Labels::NoEndpoints,   &Labels::OpenLastSession, &Labels::OpenLastTip,   &Labels::OpenConfig,
          &Labels::OpenConfigTip, &Labels::Quit,           &Labels::QuitTip,        &Labels::DlOpen,
          &Labels::DlOpenTip,     &Labels::DlNew,          &Labels::DlNewTip,       &Labels::DlPauseAll,
          &Labels::DlPauseAllTip, &Labels::DlResumeAll,    &Labels::DlResumeAllTip, &Labels::DlHintIdle,
          &Labels::DlHintActive,  &Labels::DlHintQueued,   &Labels::DlHintPending};
}

std::shared_mutex g_mu;
LabelSource& source() {
  static auto* s = new LabelSource();
  return *s;
}

}  // namespace

const Labels& ChineseLabels() {
  static const Labels l{
      "显示主窗口",
      "把主窗口拉到前台",
      "隐藏到托盘",
      "隐藏窗口,后台继续运行",
      "快速切换线路…",
      "打开线路快速切换浮层",
      "启动/停止网关",
      "启动或停止本机网关",
      "切换中转 →",
      "把所有已配置的工具切到同一个中转",
      "(已熔断)",
      "(探测中)",
      "(还没有配置中转)",
      "打开最近的会话",
      "打开最近一次命令行会话",
      "打开配置文件夹",
      "打开应用数据目录",
      "退出",
      "退出 Deck(后台网关、通知一并停止)",
      "打开下载中心",
      "把主窗口拉到下载中心",
      "新建下载…",
      "打开新建下载表单",
      "全部暂停下载",
      "暂停所有进行中和排队的下载",
      "全部继续下载",
      "继续所有已暂停的下载",
      "没有进行中的下载",
      "下载 %d 个 · %s",
      "排队 %d 个",
      "%d 个待确认",
  };
  return l;
}

const Labels& EnglishLabels() {
  static const Labels l{
      "Show Window",
      "Show the main window",
      "Hide to Tray",
      "Minimise to system tray",
      "Switch Provider...",
      "Open provider command palette",
      "Toggle Gateway",
      "Start or stop the local gateway",
      "Switch Relay →",
      "Apply a relay endpoint to every configured tool",
      " (circuit open)",
      " (probing)",
      "(no endpoints configured)",
      "Open Last Conversation",
      "Open the most-recent CLI session",
      "Open Config Folder",
      "Open app data directory",
      "Quit",
      "Exit Kavra Deck",
      "Open Download Center",
      "Show the window on the download center",
      "New Download...",
      "Open the new-download form",
      "Pause All Downloads",
      "Pause every running and queued download",
      "Resume All Downloads",
      "Resume every paused download",
      "No active downloads",
      "%d downloading · %s",
      "%d queued",
      "%d waiting for approval",
  };
  return l;
}

Labels LabelsFor(std::string_view language) {
  return HasPrefix(ToLowerASCII(TrimSpace(language)), "zh") ? ChineseLabels() : EnglishLabels();
}

void SetDefaultLabels(LabelSource s) {
  std::unique_lock lock(g_mu);
  source() = std::move(s);
}

LabelSource DefaultLabels() {
  std::shared_lock lock(g_mu);
  return source();
}

Labels fillLabels(Labels l, const Labels& fallback) {
  for (auto f : fields()) {
    if (TrimSpace(l.*f).empty()) l.*f = fallback.*f;
  }
  return l;
}

std::string FormatSpeed(int64_t bps) {
  if (bps > 1048575) return Sprintf("%.1f MB/s", static_cast<double>(bps) / 1048576.0);
  if (bps >= 1024) return Sprintf("%d KB/s", bps / 1024);
  if (bps >= 1) return Sprintf("%d B/s", bps);
  return "0 B/s";
}

std::string DownloadHint(int active, int queued, int64_t speed_bps, int pending, const Labels& l) {
  std::string out;
  if (active > 0) {
    out = Sprintf(l.DlHintActive, active, FormatSpeed(speed_bps));
  } else if (queued > 0) {
    out = Sprintf(l.DlHintQueued, queued);
  } else if (pending > 0) {
    return Sprintf(l.DlHintPending, pending);
  } else {
    return l.DlHintIdle;
  }
  if (pending > 0) out += " · " + Sprintf(l.DlHintPending, pending);
  return out;
}

std::vector<dlMenuEntry> downloadMenuEntries(bool has_actions, int active, int queued, int64_t speed_bps,
                                             int pending, const Labels& l) {
  if (!has_actions) return {};
  return {
      {"hint", DownloadHint(active, queued, speed_bps, pending, l), "", true},
      {"open", l.DlOpen, l.DlOpenTip, false},
      {"new", l.DlNew, l.DlNewTip, false},
      {"pause", l.DlPauseAll, l.DlPauseAllTip, false},
      {"resume", l.DlResumeAll, l.DlResumeAllTip, false},
  };
}

}  // namespace deck::tray
