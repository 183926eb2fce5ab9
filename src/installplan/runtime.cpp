/*
 * Turns a route's stage and download reports into calls of emit and writes the resulting events as
 * JSON. A download report gets its percent and source filled in first, because the throttle
 * compares percents. The throttle's state is guarded by a lock that is released before emit runs.
 */
#include "installplan/runtime.h"

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace deck::installplan {

using std::chrono::milliseconds;

namespace {

// Progress never comes faster than this, and while its percent stands still,
// no faster than the second.
constexpr milliseconds kMinGap{50};
constexpr milliseconds kSamePercentGap{200};

// Without a known total no report counts as final, so it stays throttled.
bool IsFinal(const DownloadInfo& d) { return d.Total > 0 && d.Done >= d.Total; }

}  // namespace

void Runtime::Stage(const installplan::Stage& stage, const installplan::Text& text, int percent) const {
  if (!emit) return;
  emit(std::string(KindStage), stage, text, percent, std::nullopt);
}

bool Runtime::allowDownload(const DownloadInfo& info) {
  const Time at = now ? now() : deck::Now();
  std::lock_guard lock(dlMu);
  // The first report and final ones skip both windows, so the start and the 100 percent mark are
  // not lost.
  if (!IsFinal(info) && dlSent) {
    const auto since = at - dlLastAt;
    if (since < kMinGap) return false;
    if (since < kSamePercentGap && info.Percent == dlLastPct) return false;
  }
  // Only sent reports move the window; dropped ones do not postpone the next.
  dlLastAt = at;
  dlLastPct = info.Percent;
  dlSent = true;
  return true;
}

void Runtime::Download(DownloadInfo info) {
  if (!emit) return;
  // Integer division rounds down: 333 of 1000 gives 33.
  if (info.Percent == 0 && info.Total > 0) info.Percent = static_cast<int>(info.Done * 100 / info.Total);
  if (info.Via.empty()) info.Via = "builtin";
  if (!allowDownload(info)) return;
  // Read out beforehand so that the call does not use info after moving it.
  const int percent = info.Percent;
  emit(std::string(KindProgress), std::string(StageDownload), {"正在下载…", "Downloading…"}, percent,
       std::move(info));
}

void to_json(nlohmann::ordered_json& j, const DownloadInfo& d) {
  j = nlohmann::ordered_json::object();
  j["via"] = d.Via;
  if (!d.Name.empty()) j["name"] = d.Name;
  j["done"] = d.Done;
  j["total"] = d.Total;
  j["percent"] = d.Percent;
  if (!d.TaskID.empty()) j["taskId"] = d.TaskID;
}

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["runId"] = e.RunID;
  j["tool"] = e.Tool;
  j["seq"] = e.Seq;
  j["kind"] = e.Kind;
  j["stage"] = e.Stage;
  if (!e.Strategy.empty()) j["strategy"] = e.Strategy;
  j["index"] = e.Index;
  j["total"] = e.Total;
  if (e.Attempt != 0) j["attempt"] = e.Attempt;
  j["text"] = e.Text;
  j["percent"] = e.Percent;
  if (e.Download) j["download"] = *e.Download;
  if (e.Failure) j["failure"] = *e.Failure;
  if (!e.Version.empty()) j["version"] = e.Version;
  j["at"] = FormatRFC3339Nano(e.At);
}

}  // namespace deck::installplan
