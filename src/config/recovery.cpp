/*
 * Turns damage found in the program's state files into notices a user can act on. Restored files
 * arrive as notes in DescribeRecovered; failures without a usable backup arrive as a path in
 * DescribeUnreadable, or as free text in DescribeWarning, which extracts file and reason and hands
 * them on. Both routes call latestBad, which lists the directory on each call, so the same event
 * can gain a saved-copy name later. DescribeRecovered sorts and caps its own result; a list that
 * mixes both kinds has to go through SortRecoveryNotices again.
 */
#include "config/recovery.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::config {

namespace {

// DescribeWarning takes the first entry of this list that occurs in the text, so the order here
// decides when a warning mentions several files.
constexpr std::array<std::string_view, 3> kKnownStateFiles = {"app-registry.json", "relay-endpoints.json",
                                                              "relay-mapping.json"};

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string AtText(const Time& t) { return t.IsZero() ? std::string() : FormatRFC3339(t.UTC()); }

// Trimming only decides whether the reason is blank; any other reason is returned with its spaces.
std::string ReasonText(std::string_view reason) {
  std::string_view trimmed = TrimSpace(reason);
  return trimmed.empty() ? std::string("原因不明") : std::string(reason);
}

// Shown in local time for the reader, unlike the At field, which is UTC. A zero time gives an
// empty text, so the sentence closes up without empty parentheses.
std::string AgeText(const Time& bak) {
  if (bak.IsZero()) return "";
  CivilTime c = bak.Local().Civil();
  return Sprintf("(保存于 %04d-%02d-%02d %02d:%02d)", c.year, c.month, c.day, c.hour, c.minute);
}

// Expects a base name, not a path. The "relay-" prefix covers both relay files; any other name,
// including kUnknownStateFile, falls through to the general advice.
std::string NextStep(std::string_view file, bool restored) {
  if (file == "app-registry.json") {
    return restored ? "最近一次新增或改动的工具接入可能没有保存:请逐个核对各工具能否正常连通,连不上的重新接入。"
                    : "各工具的接入令牌已作废,请到「接入」页重新接入各工具;如有导出的配置或快照,也可从中还原。"
                      "不要手动删除该文件。";
  }
  if (file.starts_with("relay-")) {
    return restored ? "最近改动的渠道或工具线路可能没有保存:请到「渠道」页核对,缺的重新添加。"
                    : "自建渠道与工具线路设置已按空处理(内置渠道不受影响):请到「渠道」页重新添加,"
                      "或从导出的配置、快照还原。不要手动删除该文件。";
  }
  return restored ? "最近一次改动可能没有保存:请打开对应设置核对内容,缺的重新填写。"
                  : "请从导出的配置或快照还原,或重新填写相关设置;不要手动删除该文件。";
}

std::string SavedSentence(std::string_view saved, std::string_view file, bool restored) {
  if (!saved.empty()) return Sprintf("原损坏文件已另存为「%s」。", saved);
  return restored ? Sprintf("原损坏文件暂留在原处,下次保存时会另存为「%s.bad-<时间>」,不会被直接覆盖。", file)
                  : Sprintf("原损坏文件原样保留,下次保存时会另存为「%s.bad-<时间>」,不会被直接覆盖。", file);
}

// Built from the event alone, so rebuilding the notices gives the same ID for the same event,
// while a later failure of the same file gets a new one.
std::string NoticeID(std::string_view kind, std::string_view what, const Time& at) {
  return Sprintf("%s:%s:%d", kind, what, at.UnixNano());
}

// A local "YYYYMMDD-HHMMSS" stamp.
bool ParseLocalStamp(std::string_view s, Time& out) {
  // Once length, dash and digits are checked, num below can convert without testing characters.
  // "20260301-101500" becomes 2026, 3, 1, 10, 15, 0.
  if (s.size() != 15 || s[8] != '-') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  CivilTime c{num(0, 4), num(4, 2), num(6, 2), num(9, 2), num(11, 2), num(13, 2), 0};
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return false;
  }
  // The zone's offset at about that moment.
  int32_t offset = Time::FromCivil(c, 0).Local().Offset();
  // The first conversion treats the local clock reading as UTC just to learn the offset; this one
  // applies it. At UTC+8, 10:15:00 becomes 02:15:00 UTC.
  out = Time::FromCivil(c, offset);
  return true;
}

// The part of a balanced parenthesis that follows "无法读取".
bool ReasonInParens(std::string_view text, std::string& out) {
  static constexpr std::string_view kMarker = "无法读取";
  static constexpr std::string_view kOpenWide = "（";
  static constexpr std::string_view kCloseWide = "）";
  size_t from = 0;
  // An occurrence of the marker without a parenthesis right after it is skipped, and the search
  // goes on behind it.
  while (true) {
    size_t at = text.find(kMarker, from);
    if (at == std::string_view::npos) return false;
    size_t pos = at + kMarker.size();
    from = pos;
    size_t open_len = 0;
    if (text.substr(pos, 1) == "(") {
      open_len = 1;
    } else if (text.substr(pos, kOpenWide.size()) == kOpenWide) {
      open_len = kOpenWide.size();
    } else {
      continue;
    }
    size_t start = pos + open_len;
    // Both widths share one counter, so a wide parenthesis may close a narrow one. In "（坏了（真的））尾"
    // the depth goes 1, 2, 1, 0 and the result is "坏了（真的）".
    int depth = 1;
    for (size_t i = start; i < text.size();) {
      if (text[i] == '(') {
        ++depth;
        ++i;
      } else if (text.substr(i, kOpenWide.size()) == kOpenWide) {
        ++depth;
        // A full-width parenthesis takes several bytes in UTF-8, so the index moves past the whole
        // character.
        i += kOpenWide.size();
      } else if (text[i] == ')' || text.substr(i, kCloseWide.size()) == kCloseWide) {
        size_t len = text[i] == ')' ? 1 : kCloseWide.size();
        if (--depth == 0) {
          out = std::string(text.substr(start, i - start));
          return true;
        }
        i += len;
      } else {
        ++i;
      }
    }
    return false;  // never closed
  }
}

}  // namespace

nlohmann::ordered_json ToJSON(const RecoveryNotice& n) {
  return nlohmann::ordered_json{{"id", n.ID},           {"kind", n.Kind},   {"file", n.File},
                                {"reason", n.Reason},   {"backup", n.Backup}, {"saved", n.Saved},
                                {"at", n.At},           {"message", n.Message}, {"nextStep", n.NextStep}};
}

std::string latestBad(std::string_view path, const Time& at) {
  if (path.empty()) return "";
  std::string base = BaseName(path);
  std::string prefix = base + ".bad-";
  auto entries = ListDir(ParentDir(path));
  // A directory that can't be listed counts as having no bad copy; the notice is still produced.
  if (!entries) return "";
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (e.name.starts_with(prefix)) names.push_back(e.name);
  }
  // The stamps have fixed width with the year first, so name order is time order and the reverse
  // walk below starts at the newest.
  std::sort(names.begin(), names.end());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (at.IsZero()) return *it;
    std::string_view rest = std::string_view(*it).substr(prefix.size());
    // Only the first 15 characters are read as the stamp, so a name may carry more text after it.
    if (rest.size() < 15) continue;
    Time stamp;
    if (!ParseLocalStamp(rest.substr(0, 15), stamp)) continue;
    // For an event at 10:20, a copy stamped 10:15 is accepted and one stamped 10:05 belongs to
    // earlier damage. There is no upper limit, because the damaged file may be moved aside only at
    // the next save, after the event.
    if (stamp < at - std::chrono::minutes(10)) continue;
    return *it;
  }
  return "";
}

std::vector<RecoveryNotice> DescribeRecovered(const std::vector<atomicfile::Note>& notes) {
  std::vector<RecoveryNotice> out;
  for (const auto& note : notes) {
    RecoveryNotice n;
    n.Kind = std::string(kKindRestored);
    n.File = note.File.empty() ? BaseName(note.Path) : note.File;
    // Has to be set before Message, whose last sentence depends on whether a copy was found.
    n.Saved = latestBad(note.Path, note.At);
    n.ID = NoticeID(kKindRestored, note.Path, note.At);
    n.Backup = BaseName(note.Path) + ".bak";
    n.At = AtText(note.At);
    n.Reason = note.Why;
    n.Message = Sprintf("「%s」损坏(%s),已改用上一份好版本%s继续工作。", n.File, ReasonText(note.Why),
                        AgeText(note.Bak)) +
                SavedSentence(n.Saved, n.File, true);
    n.NextStep = NextStep(n.File, true);
    out.push_back(std::move(n));
  }
  return SortRecoveryNotices(std::move(out));
}

RecoveryNotice DescribeUnreadable(std::string_view path, std::string_view reason, const Time& at) {
  RecoveryNotice n;
  n.Kind = std::string(kKindUnreadable);
  n.File = BaseName(path);
  n.ID = NoticeID(kKindUnreadable, path, at);
  n.Saved = latestBad(path, at);
  n.At = AtText(at);
  n.Reason = std::string(reason);
  // Backup stays empty in this kind of notice. The message uses the replacement text for a blank
  // reason, while Reason keeps what was passed in.
  n.Message = Sprintf("「%s」损坏(%s)且没有可用的备份,Deck 只能按空状态启动。", n.File, ReasonText(reason)) +
              SavedSentence(n.Saved, n.File, false);
  n.NextStep = NextStep(n.File, false);
  return n;
}

RecoveryNotice DescribeWarning(std::string_view data_dir, std::string_view warning, const Time& at) {
  std::string_view file;
  for (auto known : kKnownStateFiles) {
    if (warning.find(known) != std::string_view::npos) {
      file = known;
      break;
    }
  }
  std::string reason;
  // Without a balanced parenthesis after the marker, the whole trimmed warning serves as the
  // reason.
  if (!ReasonInParens(warning, reason)) reason = std::string(TrimSpace(warning));
  if (!file.empty()) return DescribeUnreadable(JoinPath(data_dir, file), reason, at);
  // The joined path is only a placeholder that lets the shared fields be filled. Everything
  // derived from it is then replaced: no bad copy may be claimed, and the ID uses the raw warning
  // so that two different warnings at the same moment stay apart.
  RecoveryNotice n = DescribeUnreadable(JoinPath(data_dir, kUnknownStateFile), reason, at);
  n.File = std::string(kUnknownStateFile);
  n.Saved.clear();
  n.Message = Sprintf("「%s」损坏(%s)且没有可用的备份,Deck 只能按空状态启动。", n.File, ReasonText(reason)) +
              SavedSentence("", n.File, false);
  n.ID = NoticeID(kKindUnreadable, warning, at);
  return n;
}

std::vector<RecoveryNotice> SortRecoveryNotices(std::vector<RecoveryNotice> notices) {
  // At is compared as text, which works because the values are UTC with the largest unit first. An
  // empty At is smaller than any other and so comes last within its kind.
  std::stable_sort(notices.begin(), notices.end(), [](const RecoveryNotice& a, const RecoveryNotice& b) {
    bool au = a.Kind == kKindUnreadable, bu = b.Kind == kKindUnreadable;
    if (au != bu) return au;
    return a.At > b.At;
  });
  // Cuts from the end, so the oldest restored notices are dropped before any unreadable one.
  if (notices.size() > kMaxNotices) notices.resize(kMaxNotices);
  return notices;
}

}  // namespace deck::config
