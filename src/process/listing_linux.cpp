// The process table of Linux, read from /proc.
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "process/listing.h"

namespace deck::process {

namespace {

int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Seconds since the epoch at boot, from the btime line of stat.
int64_t BootTime(const std::string& proc_root) {
  auto text = ReadFile(proc_root + "/stat");
  if (!text) return 0;
  for (const auto& line : Split(*text, "\n")) {
    if (HasPrefix(line, "btime ")) return ParseInt(TrimSpace(std::string_view(line).substr(6)));
  }
  return 0;
}

// kB of the VmRSS line, in bytes.
uint64_t ResidentBytes(const std::string& status) {
  for (const auto& line : Split(status, "\n")) {
    if (!HasPrefix(line, "VmRSS:")) continue;
    auto fields = Fields(std::string_view(line).substr(6));
    if (fields.empty()) return 0;
    return static_cast<uint64_t>(ParseInt(fields[0])) * 1024;
  }
  return 0;
}

std::string BaseName(std::string_view path) {
  auto cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The script a host was given: its first argument that is no option,
// resolved against the process's own folder.
std::string ResolveScript(const std::string& proc_dir, const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.empty() || a[0] == '-') continue;
    std::string path = a[0] == '/' ? a : proc_dir + "/cwd/" + a;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return {};
    return resolved;
  }
  return {};
}

}  // namespace

Result<std::vector<rawProc>> procTable(const std::vector<std::string>& names, const std::string& proc_root) {
  std::set<std::string> wanted;
  for (const auto& n : names) wanted.insert(ToLowerASCII(TrimSpace(n)));
  auto entries = ListDir(proc_root);
  if (!entries) return Fail(Errorf("process query failed: %w", entries.error()));
  const int64_t boot = BootTime(proc_root);
  const long ticks = sysconf(_SC_CLK_TCK);

  std::vector<rawProc> rows;
  for (const auto& e : *entries) {
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = proc_root + "/" + e.name;
    // A process may end at any point while it is read: it is then left out.
    auto comm = ReadFile(dir + "/comm");
    if (!comm) continue;
    std::string name(TrimRight(*comm, "\n"));
    std::vector<std::string> argv;
    std::string cmdline;
    if (auto raw = ReadFile(dir + "/cmdline")) {
      std::string_view rest = TrimRight(*raw, std::string_view("\0", 1));
      cmdline = ReplaceAll(rest, std::string_view("\0", 1), " ");
      if (!rest.empty()) argv = Split(rest, std::string_view("\0", 1));
    }
    // comm holds at most 15 characters; the program's own name may be longer.
    if (name.size() == 15 && !argv.empty()) {
      std::string full = BaseName(argv[0]);
      if (full.size() > name.size() && HasPrefix(full, name)) name = full;
    }
    if (!wanted.contains(ToLowerASCII(name))) continue;

    auto stat = ReadFile(dir + "/stat");
    if (!stat) continue;
    // The command name in parentheses may hold anything; fields follow the last ")".
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    auto fields = Fields(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 20) continue;

    rawProc p;
    p.PID = static_cast<int>(ParseInt(e.name));
    p.PPID = static_cast<int>(ParseInt(fields[1]));  // field 4
    p.Name = name;
    p.CommandLine = cmdline;
    if (boot > 0 && ticks > 0) {
      const int64_t start = ParseInt(fields[19]);  // field 22, clock ticks since boot
      p.Created = Time::FromUnix(boot + start / ticks, (start % ticks) * (1000000000 / ticks)).Local();
    }
    if (auto status = ReadFile(dir + "/status")) p.Memory = ResidentBytes(*status);
    if (hostImages.contains(imageBase(name))) p.Script = ResolveScript(dir, argv);
    rows.push_back(std::move(p));
  }
  return rows;
}

}  // namespace deck::process
