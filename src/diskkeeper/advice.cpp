#include "diskkeeper/advice.h"

#include <algorithm>

#include "base/fmt.h"

namespace deck::diskkeeper {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kDiskLow = 15 * kGiB;
constexpr int64_t kDiskCritical = 5 * kGiB;
constexpr int64_t kEnoughToFree = kGiB;
constexpr int64_t kOldTranscripts = 500 * kMiB;
constexpr int64_t kCaches = 2 * kGiB;
constexpr int64_t kModels = 20 * kGiB;
constexpr int64_t kDeckData = kGiB;

int rank(const std::string& severity) {
  if (severity == "error") return 0;
  if (severity == "warn") return 1;
  if (severity == "info") return 2;
  return 3;
}

struct Sum {
  int64_t bytes = 0;
  std::vector<std::string> ids;
};

// The sum of old or all bytes over one category's locations that have any.
Sum sumCategory(const Report& r, const std::string& cat, bool old) {
  Sum s;
  for (const auto& l : r.Locations) {
    int64_t b = old ? l.OldBytes : l.Bytes;
    if (l.Category != cat || b <= 0) continue;
    s.bytes += b;
    s.ids.push_back(l.ID);
  }
  return s;
}

}  // namespace

std::vector<Advice> Advise(const Report* report) {
  std::vector<Advice> out;
  if (!report) return out;
  const Report& r = *report;

  for (const auto& d : r.Disks) {
    if (!d.System || !d.Err.empty() || d.Total <= 0 || d.Free >= kDiskLow) continue;
    Advice a;
    a.Kind = "disk_low";
    a.Severity = d.Free < kDiskCritical ? "error" : "warn";
    a.Root = d.Root;
    a.Free = d.Free;
    for (const auto& l : r.Locations) {
      if (l.Safety != "safe" || l.OldBytes <= 0 || l.DiskRoot != d.Root) continue;
      a.Bytes += l.OldBytes;
      a.LocationIDs.push_back(l.ID);
    }
    if (a.Bytes < kEnoughToFree) {
      a.LocationIDs.clear();
      a.Preselect = false;
      a.Title = Sprintf("系统盘 %s 只剩 %s", d.Root, HumanBytes(d.Free));
      a.Detail = "AI 工具留下的可安全清理内容不多,空间主要被别的东西占用。可以用系统的磁盘用量分析工具(如「磁盘使用情况分析器」)看看大头在哪。";
    } else {
      a.Preselect = true;
      a.Title = Sprintf("系统盘 %s 只剩 %s,可以安全腾出 %s", d.Root, HumanBytes(d.Free), HumanBytes(a.Bytes));
      a.Detail = "这些是标为「安全」的缓存、旧日志和旧会话记录,移到回收站后随时可以还原。";
    }
    out.push_back(a);
  }

  auto add = [&](const char* kind, const char* severity, std::string title, const char* detail, Sum s, bool preselect) {
    Advice a;
    a.Kind = kind;
    a.Severity = severity;
    a.Title = std::move(title);
    a.Detail = detail;
    a.Bytes = s.bytes;
    a.LocationIDs = std::move(s.ids);
    a.Preselect = preselect;
    out.push_back(std::move(a));
  };
  if (auto s = sumCategory(r, "transcripts", true); s.bytes >= kOldTranscripts) {
    add("transcripts_old", "warn", Sprintf("%d 天前的会话记录占了 %s", r.TranscriptDays, HumanBytes(s.bytes)),
        "已被 Deck 索引或沉淀过的会话仍能搜到摘要,但原文会进回收站;需要时可以从回收站还原。", s, true);
  }
  if (auto s = sumCategory(r, "caches", false); s.bytes >= kCaches) {
    add("cache_bloat", "warn", Sprintf("包缓存累计 %s", HumanBytes(s.bytes)),
        "这些是下载过的依赖缓存,清掉后下次安装会重新下载,不影响已经装好的工具。", s, true);
  }
  if (auto s = sumCategory(r, "models", false); s.bytes >= kModels) {
    add("models_large", "info", Sprintf("本地模型文件共 %s", HumanBytes(s.bytes)),
        "重新下载模型很慢,建议在对应工具里按模型删除不再用的;确实要整目录移走再手动勾选。", s, false);
  }
  if (auto s = sumCategory(r, "deck", false); s.bytes >= kDeckData) {
    // Backups are "review": never ticked in advance.
    s.ids.clear();
    for (const auto& l : r.Locations) {
      if (l.Category == "deck" && l.Safety == "safe" && l.OldBytes > 0) s.ids.push_back(l.ID);
    }
    add("deck_bloat", "warn", Sprintf("Deck 自己的数据占了 %s", HumanBytes(s.bytes)),
        "主要是日志、截图、诊断转储和各种备份。备份类默认不勾,确认不需要回退再选。", s, true);
  }
  if (out.empty()) {
    Advice a;
    a.Kind = "fine";
    a.Severity = "ok";
    a.Title = "磁盘状况良好";
    a.Detail = "AI 工具留下的数据都在合理范围内,暂时不用清理。";
    for (const auto& l : r.Locations) a.Bytes += l.OldBytes;
    out.push_back(a);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Advice& a, const Advice& b) { return rank(a.Severity) < rank(b.Severity); });
  return out;
}

std::string HumanBytes(int64_t n) {
  if (n < 1024) return Sprintf("%d B", n);
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return Sprintf(v >= 100 ? "%.0f %s" : "%.1f %s", v, units[u]);
}

}  // namespace deck::diskkeeper
