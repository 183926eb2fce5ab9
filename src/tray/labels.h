// Every text of the tray menu and of its download hint, in a Chinese and an
// English set; the download centre's activity as tray text; the entries of
// the menu's download block.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace deck::tray {

struct Labels {
  std::string Show, ShowTip, Hide, HideTip;
  std::string SwitchProvider, SwitchProviderTip, ToggleGateway, ToggleGatewayTip;
  std::string SwitchRelay, SwitchRelayTip, CircuitOpen, Probing, NoEndpoints;
  std::string OpenLastSession, OpenLastTip, OpenConfig, OpenConfigTip, Quit, QuitTip;
  std::string DlOpen, DlOpenTip, DlNew, DlNewTip, DlPauseAll, DlPauseAllTip, DlResumeAll, DlResumeAllTip;
  // Patterns: active count and speed text; queued count; captures awaiting approval.
  std::string DlHintIdle, DlHintActive, DlHintQueued, DlHintPending;
};

const Labels& ChineseLabels();
const Labels& EnglishLabels();

// The Chinese set for tags beginning "zh" (trimmed, any case), else English.
Labels LabelsFor(std::string_view language);

using LabelSource = std::function<Labels()>;
// The process-wide source, installed once at start; empty clears it.
void SetDefaultLabels(LabelSource source);
LabelSource DefaultLabels();

// Fields blank after trimming take the fallback's text; others stay untrimmed.
Labels fillLabels(Labels l, const Labels& fallback);

// What the download watcher pushes.
struct DownloadSummary {
  int Active = 0;
  int Queued = 0;
  int64_t SpeedBps = 0;
  int PendingCaptures = 0;
  bool Busy() const { return Active > 0 || Queued > 0 || PendingCaptures > 0; }
  bool operator==(const DownloadSummary&) const = default;
};

std::string FormatSpeed(int64_t bps);
std::string DownloadHint(int active, int queued, int64_t speed_bps, int pending, const Labels& l);

struct dlMenuEntry {
  std::string id, title, tip;
  bool disabled = false;
};
std::vector<dlMenuEntry> downloadMenuEntries(bool has_actions, int active, int queued, int64_t speed_bps,
                                             int pending, const Labels& l);

}  // namespace deck::tray
