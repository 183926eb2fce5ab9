// The hook spool: "hook-events" in the data folder, one file per day and
// sequence ("YYYYMMDD.NNN.jsonl", a new one every 20 MiB, up to .1000), one
// line per event {"receivedAt":…,"event":{…}} appended with a single write.
// Part of the light executable: plain POSIX and the C++ runtime only.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deck::hookbridge {

inline constexpr std::string_view kSpoolDirName = "hook-events";
inline constexpr int64_t kSpoolFileLimit = 20971520;  // 20 MiB
inline constexpr int kMaxSpoolSeq = 1000;
inline constexpr int kSpoolKeepDays = 7;

// An instant with the UTC offset it is written in.
struct WallTime {
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC
};
// Now, in the system zone (TZ respected).
WallTime LocalNow();
// RFC 3339 with the fraction of a second (trailing zeros dropped, none when
// zero) and the offset ("Z" for zero).
std::string FormatReceivedAt(const WallTime& t);

// The file to append to at time t: the first of the day's 1000 that is
// missing or under 20 MiB, else the 1000th.
std::string currentSpoolFile(const std::string& spoolDir, const WallTime& t);

// mkdir -p where every folder it creates is 0700; 0 or the errno.
int MakePrivateDirs(const std::string& path);

// Appends one spool line. The folder and files are private to the user (the
// events name projects, sessions and answers). Empty on success, else the
// message ("hookbridge: …").
std::string AppendRaw(const std::string& dataDir, std::string_view compactEvent, const WallTime& receivedAt);

// The day a spool file belongs to, as seconds since 1970 at 00:00 UTC.
std::optional<int64_t> spoolDateOf(std::string_view fileName);
// The spool files' bare names, byte-sorted; a missing folder gives none.
// nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> ListSpoolFiles(const std::string& spoolDir);
// Deletes the files of days before now minus 7 calendar days (local zone).
void PruneSpool(const std::string& spoolDir, std::time_t now);

}  // namespace deck::hookbridge
