#include "hookbridge/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace deck::hookbridge {

namespace {

std::string SysText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

}  // namespace

int MakePrivateDirs(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = MakePrivateDirs(path.substr(0, slash)); err != 0) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

WallTime LocalNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string FormatReceivedAt(const WallTime& t) {
  const int64_t local = t.sec + t.offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int y, m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    int off = t.offset < 0 ? -t.offset : t.offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

std::string currentSpoolFile(const std::string& spoolDir, const WallTime& t) {
  const int64_t local = t.sec + t.offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int y, m, d;
  CivilFromDays(days, y, m, d);
  char day[16];
  std::snprintf(day, sizeof day, "%04d%02d%02d", y, m, d);
  std::string path;
  for (int seq = 1; seq <= kMaxSpoolSeq; ++seq) {
    char name[32];
    std::snprintf(name, sizeof name, "%s.%03d.jsonl", day, seq);
    path = spoolDir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size < kSpoolFileLimit) return path;
  }
  return path;
}

std::string AppendRaw(const std::string& dataDir, std::string_view compactEvent, const WallTime& receivedAt) {
  const std::string dir = dataDir + "/" + std::string(kSpoolDirName);
  if (int err = MakePrivateDirs(dir); err != 0) return "hookbridge: mkdir spool dir: " + SysText("mkdir", dir, err);
  const std::string path = currentSpoolFile(dir, receivedAt);
  std::string line = "{\"receivedAt\":\"" + FormatReceivedAt(receivedAt) + "\",\"event\":";
  line.append(compactEvent);
  line += "}\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "hookbridge: open spool file: " + SysText("open", path, errno);
  // One write on an append descriptor: concurrent bridges never interleave.
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0 || static_cast<size_t>(n) != line.size()) {
    int err = n < 0 ? errno : EIO;
    ::close(fd);
    return "hookbridge: write spool line: " + SysText("write", path, err);
  }
  if (::close(fd) != 0) return "hookbridge: close spool file: " + SysText("close", path, errno);
  return {};
}

std::optional<int64_t> spoolDateOf(std::string_view fileName) {
  auto slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  if (fileName.size() >= 6 && fileName.substr(fileName.size() - 6) == ".jsonl") fileName.remove_suffix(6);
  std::string_view first = fileName.substr(0, fileName.find('.'));
  if (first.size() != 8) return std::nullopt;
  if (!std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int y = std::stoi(std::string(first.substr(0, 4)));
  int m = std::stoi(std::string(first.substr(4, 2)));
  int d = std::stoi(std::string(first.substr(6, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400;
}

std::optional<std::vector<std::string>> ListSpoolFiles(const std::string& spoolDir) {
  DIR* dir = ::opendir(spoolDir.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
    struct stat st {};
    if (::lstat((spoolDir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!spoolDateOf(name)) continue;
    out.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

void PruneSpool(const std::string& spoolDir, std::time_t now) {
  auto files = ListSpoolFiles(spoolDir);
  if (!files) return;
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_mday -= kSpoolKeepDays;
  tm.tm_isdst = -1;
  const std::time_t cutoff = std::mktime(&tm);
  for (const auto& name : *files) {
    auto date = spoolDateOf(name);
    if (date && *date < static_cast<int64_t>(cutoff)) (void)::unlink((spoolDir + "/" + name).c_str());
  }
}

}  // namespace deck::hookbridge
