// What the Linux readers and probes share: locale names, the Windows name of
// a time zone, mount points, and the network adapters put together from the
// interface list and what /sys and /proc say about each.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysprofile/readers.h"

namespace deck::sysprofile {

using EnvFn = std::function<std::optional<std::string>(std::string_view)>;

// "zh_CN.UTF-8@euro" -> "zh-CN"; "C", "POSIX" and empty give "".
std::string localeTag(std::string_view posix);
// LANGUAGE's entries, then LC_ALL, LC_MESSAGES and LANG, as tags, each once.
std::vector<std::string> uiLanguagesFrom(const EnvFn& env);
// The messages locale: the first of LC_ALL, LC_MESSAGES, LANG that names one.
std::string localeFrom(const EnvFn& env);
// 65001 when the character-type locale (LC_ALL, else LC_CTYPE, else LANG)
// names the UTF-8 codeset, else 0.
int ansiCodePageFrom(const EnvFn& env);

// The Windows zone key of an IANA zone ("Asia/Shanghai" -> "China Standard
// Time"); empty when there is none.
std::string windowsZoneOf(const std::string& iana);

// The mount points of /proc/self/mountinfo, unescaped, in file order.
std::vector<std::string> parseMountInfo(std::string_view text);
// The longest mount point that holds `path` (a clean absolute path).
std::string mountPointOf(const std::vector<std::string>& mounts, const std::string& path);

// One entry of the interface list (getifaddrs).
struct IfAddr {
  std::string name;
  int family = 0;     // AF_INET, AF_INET6, or 0 for an interface without an address
  std::string addr;   // 4 or 16 address bytes
  bool running = false;  // IFF_UP and IFF_RUNNING
};

// The adapters in the interface list's order, with their kind and state from
// /sys/class/net, default routes from /proc/net, and the DNS servers of
// resolv.conf given to those with a default route.
std::vector<Adapter> assembleAdapters(FileSystem& fs, const std::vector<IfAddr>& ifaddrs);

}  // namespace deck::sysprofile
