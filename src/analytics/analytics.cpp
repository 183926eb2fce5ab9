#include "analytics/analytics.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "datadir/datadir.h"

namespace deck::analytics {

namespace {

using ojson = nlohmann::ordered_json;

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(Sprintf("write %q", path), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Object keys match field names ignoring case, as the log's original reader
// did, so hand-edited lines with "TS" or "Tool" still count.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // U+017F LATIN SMALL LETTER LONG S folds to 's'.
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('s');
      ++i;
      continue;
    }
    // U+212A KELVIN SIGN folds to 'k'.
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
      continue;
    }
    char c = key[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Decodes a line into an event; false when it is not JSON or a known field
// has the wrong type. Unknown fields are ignored; null leaves a field unset.
bool DecodeEvent(std::string_view line, Event& ev) {
  auto parsed = json::Unmarshal(line);
  if (!parsed) return false;
  const ojson& v = *parsed;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = FoldKey(it.key());
    const ojson& val = it.value();
    std::string* text = nullptr;
    if (key == "ts") text = &ev.timestamp;
    else if (key == "tool") text = &ev.tool;
    else if (key == "action") text = &ev.action;
    else if (key == "detail") text = &ev.detail;
    else if (key == "success") {
      if (val.is_null()) continue;
      if (!val.is_boolean()) return false;
      ev.success = val.get<bool>();
      continue;
    } else {
      continue;
    }
    if (val.is_null()) continue;
    if (!val.is_string()) return false;
    *text = val.get<std::string>();
  }
  return true;
}

// Go's AddDate(0, 0, -days): the same wall-clock time `days` calendar days
// earlier. When `now` is shown in the system zone the result follows that
// zone's daylight-saving changes.
Time DaysBefore(const Time& now, int days) {
  CivilTime c = now.Civil();
  c.day -= days;
  Time t = Time::FromCivil(c, now.Offset());
  if (now.Local().Offset() == now.Offset()) {
    int32_t off = t.Local().Offset();
    if (off != now.Offset()) t = Time::FromCivil(c, off);
  }
  return t;
}

std::string DateOf(const Time& t) {
  CivilTime c = t.Civil();
  return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}

void CountLine(std::string_view raw, const Time& start, UsageReport& report) {
  std::string_view line = TrimSpace(raw);
  if (line.empty()) return;
  Event ev;
  if (!DecodeEvent(line, ev)) return;
  auto ts = ParseRFC3339(ev.timestamp);
  if (!ts || ts->Before(start)) return;
  report.tool_actions[ev.tool][ev.action]++;
  report.daily_active[DateOf(*ts)]++;
}

// Reads one log file line by line into the report. A missing file counts as
// empty.
Result<void> CountFile(const std::string& path, const Time& start, UsageReport& report) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int code = errno;
    if (code == ENOENT) return {};
    return Fail(Errorf("failed to open analytics file: %w", ErrnoError(Sprintf("open %q", path), code)));
  }
  auto too_long = [&]() {
    return Fail(Errorf("failed to read analytics file: %w",
                       Error(Sprintf("%s: line longer than %d bytes", path, kMaxLineBytes))));
  };
  std::string pending;
  std::vector<char> buf(kMaxLineBytes);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("failed to read analytics file: %w", ErrnoError(Sprintf("read %q", path), errno)));
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (nl - from + 1 > kMaxLineBytes) return too_long();
      CountLine(std::string_view(pending).substr(from, nl - from), start, report);
    }
    pending.erase(0, from);
    // A line without its feed that already fills the limit can never fit.
    if (pending.size() >= kMaxLineBytes) return too_long();
  }
  if (!pending.empty()) CountLine(pending, start, report);
  return {};
}

}  // namespace

std::string EncodeEvent(const Event& ev) {
  ojson v = ojson::object();
  v["ts"] = ev.timestamp;
  v["tool"] = ev.tool;
  v["action"] = ev.action;
  v["success"] = ev.success;
  if (!ev.detail.empty()) v["detail"] = ev.detail;
  json::MarshalOptions opts;
  opts.indent = "";
  return json::Marshal(v, opts);
}

nlohmann::ordered_json ReportToJSON(const UsageReport& r) {
  ojson tool_actions = ojson::object();
  for (const auto& [tool, actions] : r.tool_actions) {
    ojson per = ojson::object();
    for (const auto& [action, n] : actions) per[action] = n;
    tool_actions[tool] = std::move(per);
  }
  auto table = [](const std::map<std::string, int>& m) {
    ojson out = ojson::object();
    for (const auto& [k, n] : m) out[k] = n;
    return out;
  };
  ojson v = ojson::object();
  v["toolActions"] = std::move(tool_actions);
  v["dailyActive"] = table(r.daily_active);
  v["configCounts"] = table(r.config_counts);
  v["promptCount"] = r.prompt_count;
  return v;
}

Tracker::Tracker(std::string path, const Clock& clock) : path_(std::move(path)), clock_(&clock) {}

std::string Tracker::GenerationPath(int n) const { return Sprintf("%s.%d", path_, n); }

Result<void> Tracker::Record(Event ev) {
  if (ev.timestamp.empty()) ev.timestamp = FormatRFC3339(clock_->Now());
  // The encoder cannot fail (bad UTF-8 becomes U+FFFD), so there is no
  // marshal error to report.
  std::string line = EncodeEvent(ev);
  line.push_back('\n');

  std::lock_guard lock(mu_);
  if (auto r = RotateLocked(); !r) return r;
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    return Fail(Errorf("failed to open analytics file: %w", ErrnoError(Sprintf("open %q", path_), errno)));
  }
  // One write per line keeps lines whole even if another process appends.
  return WriteAll(fd.get(), line, path_);
}

Result<void> Tracker::RotateLocked() {
  auto info = Stat(path_);
  if (!info) {
    if (info.error().Is(ErrNotExist())) return {};
    return Fail(Errorf("failed to stat analytics file: %w", info.error()));
  }
  if (info->size < kRotateBytes) return {};

  const std::string oldest = GenerationPath(kGenerations);
  // remove() takes an empty folder as well as a file.
  if (::remove(oldest.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("failed to remove oldest analytics generation: %w",
                       ErrnoError(Sprintf("remove %q", oldest), errno)));
  }
  for (int gen = kGenerations - 1; gen >= 1; --gen) {
    const std::string from = GenerationPath(gen);
    const std::string to = GenerationPath(gen + 1);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("failed to rotate analytics generation %d: %w", gen,
                         ErrnoError(Sprintf("rename %q %q", from, to), errno)));
    }
  }
  const std::string first = GenerationPath(1);
  if (::rename(path_.c_str(), first.c_str()) != 0) {
    return Fail(Errorf("failed to rotate active analytics log: %w",
                       ErrnoError(Sprintf("rename %q %q", path_, first), errno)));
  }
  return {};
}

Result<UsageReport> Tracker::GetReport(int days) const {
  if (days <= 0) days = kDefaultReportDays;
  const Time start = DaysBefore(clock_->Now(), days);

  std::vector<std::string> files;
  {
    // Only the names are taken under the lock; a rotation while reading may
    // make a report miss or double-count one file's events, which is fine for
    // a usage summary.
    std::lock_guard lock(mu_);
    files.push_back(path_);
    for (int gen = 1; gen <= kGenerations; ++gen) files.push_back(GenerationPath(gen));
  }

  UsageReport report;
  for (const auto& f : files) {
    if (auto r = CountFile(f, start, report); !r) return Fail(r.error());
  }
  return report;
}

Result<std::unique_ptr<Tracker>> NewTracker(std::string_view dir, const Clock& clock) {
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("failed to create analytics directory: %w", r.error()));
  return std::make_unique<Tracker>(CleanPath(std::string(dir) + "/" + std::string(kFileName)), clock);
}

Result<std::unique_ptr<Tracker>> NewTracker() {
  // Asked even when the data folder comes from the environment, so a broken
  // account fails here rather than on some later write.
  if (auto home = HomeDir(); !home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return NewTracker(datadir::AppDataBaseDir());
}

}  // namespace deck::analytics
