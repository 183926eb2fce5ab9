// Why the download centre does not work, in plain words, and its one remedy:
// restarting the hosted engine, which unpacks its programs again when they
// are damaged. The check only reads the engine host's status, folders and
// files; it never talks to the engine.
#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "doctor/doctor.h"
#include "doctor/internal.h"

namespace deck::doctor {

const std::map<std::string, dlKindInfo>& dlKinds() {
  static const std::map<std::string, dlKindInfo> kinds = {
      {"dl-unbundled",
       {"info", "这个版本没有内置下载引擎", "下载中心需要的下载引擎没有随这个安装包一起发布，所以用不了；其他功能不受影响。",
        "到官网下载完整版安装包，直接覆盖安装即可，设置和数据都会保留。", false}},
      {"dl-unsupported-os",
       {"info", "下载引擎暂不支持这个系统", "下载引擎目前只有 Windows 版，在这个系统上下载中心无法使用。",
        "继续使用 Deck 的其他功能即可；大文件可以用系统自带的下载方式。", false}},
      {"dl-incompatible",
       {"critical", "下载引擎版本与 Deck 不匹配", "引擎程序和 Deck 的版本对不上，双方没法沟通，下载中心暂时不可用。",
        "把 Deck 更新到最新版本（设置里可以检查更新）；更新后会自动换上匹配的引擎。", false}},
      {"dl-extract",
       {"critical", "下载引擎程序文件没能准备好", "解压引擎程序时失败了，常见原因是安全软件拦截了文件，或者磁盘快满了。",
        "先确认磁盘还有至少 1 GB 空间；如果装了安全软件，把 Deck 的数据文件夹加入信任名单，再点下面的按钮重试。", true}},
      {"dl-spawn",
       {"critical", "下载引擎启动不了", "引擎程序存在但没能运行起来，最常见的原因是被安全软件拦截了。",
        "到安全软件的拦截记录里把引擎程序放行（或把 Deck 数据文件夹加入信任名单），再点下面的按钮重试。", true}},
      {"dl-port",
       {"critical", "下载引擎需要的端口被别的程序占着", "引擎只在本机内部通信，需要一个空闲端口；现在能用的端口都被占用了。",
        "关闭占用端口的程序（下面会写出程序名），或重启电脑，再点下面的按钮重试。", true}},
      {"dl-timeout",
       {"warn", "下载引擎启动太慢", "引擎在规定时间内没有准备好，可能是电脑当时很忙，或安全软件正在扫描引擎文件。",
        "等一会儿再点下面的按钮重试；反复出现的话，到「下载中心 → 设置 → 诊断」导出日志发给我们。", true}},
      {"dl-crashloop",
       {"critical", "下载引擎反复崩溃，已停止自动重启",
        "引擎在短时间内连续退出，Deck 为避免无限重试已经让它保持停止。正在进行的下载没有丢，会在引擎恢复后继续。",
        "先点下面的按钮重启一次；还是不行，请到「下载中心 → 设置 → 诊断」导出日志发给我们。", true}},
      {"dl-engine-config",
       {"critical", "下载引擎的数据目录用不了", "引擎没法读写自己的数据文件夹，可能是权限问题、磁盘已满或文件夹被别的程序锁住。",
        "确认 Deck 数据文件夹所在磁盘有空间且没有被设为只读，再点下面的按钮重试。", true}},
  };
  return kinds;
}

const dlKindInfo& dlKindFallback() {
  static const dlKindInfo fallback = {"critical", "下载引擎出错了", "引擎没能正常运行，下载中心暂时不可用。",
                                      "点下面的按钮重试；反复出现请到「下载中心 → 设置 → 诊断」导出日志发给我们。", true};
  return fallback;
}

std::string clipRunes(std::string_view s, std::size_t n) {
  if (RuneCount(s) <= n) return std::string(s);
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(s[at]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A lead byte whose continuation is missing counts as one, like RuneCount.
    for (std::size_t k = 1; k < len; ++k) {
      if (at + k >= s.size() || (static_cast<unsigned char>(s[at + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    at += len;
  }
  return std::string(s.substr(0, at)) + "…";
}

std::string redactEngineText(std::string_view text) {
  static const std::vector<std::pair<std::regex, std::string>> rules = [] {
    const auto icase = std::regex::ECMAScript | std::regex::icase;
    return std::vector<std::pair<std::regex, std::string>>{
        {std::regex(R"(magnet:\?[^\s"'<>]*)", icase), "magnet:***"},
        {std::regex(R"(([a-z][a-z0-9+.-]*://)[^/\s@:]+(:[^/\s@]*)?@)", icase), "$1***@"},
        {std::regex(R"((bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", icase), "$1 ***"},
        {std::regex(R"(((?:access[_-]?)?(?:token|key|secret|password|passwd|pwd|auth|signature|sig|cookie)[a-z_-]*\s*=\s*)[^\s&"',;]+)",
                    icase),
         "$1***"},
        {std::regex(R"((/home/|/Users/|[A-Za-z]:\\Users\\)[^/\\\s]+)", icase), "$1***"},
    };
  }();
  std::string out(text);
  for (const auto& [re, with] : rules) out = std::regex_replace(out, re, with);
  return out;
}

Finding dlBuild(const std::string& id, const std::optional<DlErrorInfo>& last, const std::string& severity,
                const std::string& title, const std::string& why, const std::string& next, bool fixable) {
  std::string detail = why + " 下一步：" + next;
  if (last) {
    const std::string msg = clipRunes(ops().redactLogLine(TrimSpace(last->Message)), 200);
    if (!msg.empty()) detail += "（引擎回报：" + msg + "）";
    const std::string owner = clipRunes(TrimSpace(last->PortOwner), 80);
    if (!owner.empty()) detail += "（占用端口的程序：" + owner + "）";
  }
  Finding f{id, severity, "download", title, detail, "", "", false};
  if (fixable) {
    f.FixID = "dl-engine-restart";
    f.FixLabel = "重启下载引擎";
  }
  return f;
}

std::vector<Finding> dlRunningFindings(const DlStatus& st) {
  std::vector<Finding> out;
  if (st.Degraded) {
    out.push_back(dlBuild("dl-engine:degraded", std::nullopt, "warn", "下载引擎暂时没有响应",
                          "引擎进程还在，但最近一段时间没有回应健康检查，下载可能停滞。",
                          "稍等片刻看能否自己恢复；一直不恢复就点下面的按钮重启引擎，正在进行的下载会自动续传。", true));
  } else if (!st.DaemonConnected) {
    out.push_back(dlBuild("dl-engine:daemon-offline", std::nullopt, "warn", "下载引擎的后台组件没有连上",
                          "引擎主程序在运行，但负责实际下载的后台组件没有连上，新建的任务可能不会开始。",
                          "点下面的按钮重启引擎；正在进行的下载会自动续传。", true));
  }
  if (st.RestartCount >= 1) {
    out.push_back(dlBuild("dl-engine:restarted", std::nullopt, st.RestartCount >= 3 ? "warn" : "info",
                          Sprintf("下载引擎自动重启过 %d 次", static_cast<int64_t>(st.RestartCount)),
                          "引擎中途退出过，Deck 已自动把它拉起来，下载没有丢。次数多说明它不太稳定。",
                          "如果下载经常卡住，到「下载中心 → 设置 → 诊断」导出日志发给我们；平时不用处理。", false));
  }
  return out;
}

std::vector<Finding> dlStatusFindings(const std::optional<DlStatus>& st) {
  if (!st) return {};
  if (st->State == "running") return dlRunningFindings(*st);
  if (st->State != "failed" && st->State != "crashloop") return {};
  std::string kind = st->LastError ? st->LastError->Kind : std::string();
  if (st->State == "crashloop" && kind.empty()) kind = "dl-crashloop";
  if (kind == "dl-busy" || kind == "dl-locked") return {};
  auto it = dlKinds().find(kind);
  const dlKindInfo& row = it != dlKinds().end() ? it->second : dlKindFallback();
  const std::string id = kind.empty() ? "dl-engine:failed"
                                      : "dl-engine:" + (HasPrefix(kind, "dl-") ? kind.substr(3) : kind);
  return {dlBuild(id, st->LastError, row.severity, row.title, row.why, row.next, row.fixable)};
}

std::string dlStateVersion(const DlPaths& p) {
  auto text = ops().readFile(p.StateFile);
  if (!text) return "";
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("engineVersion") || !j["engineVersion"].is_string()) return "";
  return std::string(TrimSpace(j["engineVersion"].get<std::string>()));
}

std::vector<Finding> dlFilesFinding(const std::optional<DlStatus>& st, const DlPaths& p) {
  if (st) {
    for (std::string_view busy : {"locked", "starting", "stopping", "extracting", "restarting"}) {
      if (st->State == busy) return {};
    }
  }
  const DlExpected want = ops().dlExpectedFiles();
  if (want.Version.empty() || want.Files.empty()) return {};
  if (dlStateVersion(p) != want.Version) return {};
  const std::string dir = joinFor(p.BinRoot, want.Version);
  std::vector<std::string> problems;
  for (const auto& f : want.Files) {
    auto info = ops().statPath(joinFor(dir, f.Name));
    if (!info) {
      problems.push_back(f.Name + (info.error().Is(ErrNotExist()) ? "（找不到了）" : "（读取失败）"));
    } else if (info->IsDir() || (f.Size > 0 && info->size != f.Size)) {
      problems.push_back(f.Name + "（文件不完整）");
    }
  }
  if (problems.empty()) return {};
  return {Finding{"dl-engine:files-damaged", "warn", "download", "下载引擎的程序文件缺失或损坏",
                  "以下文件有问题：" + Join(problems, "、") +
                      "。常见原因是安全软件把它们隔离或删除了。下一步：点下面的按钮，Deck 会重新解压一份干净的；"
                      "如果过一阵又坏了，请把 Deck 数据文件夹加入安全软件的信任名单。",
                  "dl-engine-restart", "重新准备并重启下载引擎", false}};
}

std::vector<Finding> dlDataDirFinding(const DlPaths& p) {
  if (p.DataDir.empty() || !ops().dirExists(p.DataDir)) return {};
  auto ok = ops().writableProbe(p.DataDir);
  if (ok) return {};
  return {Finding{"dl-engine:data-readonly", "critical", "download", "下载引擎的数据文件夹写不进去",
                  "引擎要在 " + p.DataDir + " 里保存任务列表和设置，现在写入失败：" + clipRunes(ok.error().message(), 200) +
                      "。下一步：检查这个文件夹有没有被设为只读、所在磁盘是否已满，或被安全软件锁住；处理后再运行一次体检。",
                  "", "", false}};
}

std::vector<Finding> dlSaveDirFinding() {
  const std::string dir = ops().dlSaveDir();
  if (dir.empty()) return {};
  const std::string volume = ops().volumeOf(dir);
  const std::string vol = ToLower(volume);
  if (!vol.empty()) {
    for (const auto& root : ops().listDiskRoots()) {
      if (ToLower(ops().volumeOf(root)) == vol) return {};
    }
  }
  std::string measure = dir;
  if (!ops().dirExists(dir)) {
    if (vol.empty()) return {};
    measure = onWindows() ? volume + "\\" : volume;
  }
  auto df = ops().diskFree(measure);
  if (!df || df->total == 0) return {};
  const std::string shown = vol.empty() ? dir : volume;
  const std::string idPart = ToLower(shown);
  constexpr uint64_t kCritical = 524288000ull;
  constexpr uint64_t kLow = 2147483648ull;
  if (df->free < kCritical) {
    return {Finding{"dl-engine:save-disk-critical:" + idPart, "critical", "download",
                    "下载文件夹所在的 " + shown + " 盘几乎满了（只剩 " + humanGB(df->free) + "）",
                    "下载文件默认存放在这个盘，空间太小，下载很可能中途失败。下一步：到「磁盘管家」清理，或在「下载中心 → 设置」里把保存文件夹换到空间更大的盘。",
                    "", "", false}};
  }
  if (df->free < kLow) {
    return {Finding{"dl-engine:save-disk-low:" + idPart, "warn", "download",
                    "下载文件夹所在的 " + shown + " 盘空间偏紧（剩 " + humanGB(df->free) + "）",
                    "下载大文件（比如本地模型）前请先腾出空间。下一步：到「磁盘管家」清理，或在「下载中心 → 设置」里把保存文件夹换到空间更大的盘。",
                    "", "", false}};
  }
  return {};
}

Result<std::vector<Finding>> checkDownloadEngine(const Context& ctx) {
  std::vector<Finding> out;
  if (!ops().dlAvailable()) return out;
  const auto st = ops().dlStatus();
  auto add = [&](std::vector<Finding> more) { out.insert(out.end(), more.begin(), more.end()); };
  add(dlStatusFindings(st));
  if (auto p = ops().dlPaths()) {
    add(dlFilesFinding(st, *p));
    add(dlDataDirFinding(*p));
  }
  add(dlSaveDirFinding());
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return out;
}

// ---- the restart fix ----

Result<FixPreview> PreviewDLFix(const std::string& fixID) {
  if (fixID != "dl-engine-restart") return std::unexpected(Errorf("doctor: unknown fix id %q", fixID));
  FixPreview p;
  p.FixID = fixID;
  p.Title = "重启下载引擎";
  p.Steps = {"先停止下载引擎，再重新启动；如果引擎程序文件缺失或损坏，会先重新解压一份干净的。", "你已经下载的文件和任务列表不会被改动。"};
  p.Backup = "不改动你的文件和设置，无需备份。";
  p.Undo = "不需要还原：这只是把引擎重新启动一遍。";
  p.Warning = "正在进行的下载会暂停几秒，引擎恢复后自动续传。";
  return p;
}

std::string dlRestartFailure(const Error& err) {
  if (err.Is(ErrContextCanceled())) return "已取消，下载引擎保持原样。";
  const std::string kind = ops().dlErrorKind(err);
  if (auto it = dlKinds().find(kind); it != dlKinds().end()) return it->second.title + "。" + it->second.next;
  return "重启没有成功：" + clipRunes(ops().redactLogLine(err.message()), 200);
}

Result<FixResult> ApplyDLFix(const Context& ctx, const std::string& fixID) {
  if (fixID != "dl-engine-restart") return std::unexpected(Errorf("doctor: unknown fix id %q", fixID));
  if (!ops().dlAvailable()) return FixResult{fixID, false, "当前模式下下载中心不可用，无需处理。", ""};
  reportStage(ctx, "prepare");
  auto st = ops().dlRestart(ctx);
  if (!st) return FixResult{fixID, false, dlRestartFailure(st.error()), ""};
  if (st->State == "running") return FixResult{fixID, true, "下载引擎已重新启动，下载会自动续传。", ""};
  return FixResult{fixID, false, "引擎没有恢复运行，请再运行一次体检，看新的提示怎么说。", ""};
}

}  // namespace deck::doctor
