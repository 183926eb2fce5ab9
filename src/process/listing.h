// Which AI command-line tools are running: the process table queried for the
// tools' image names and the script hosts that run them (node, bun), and the
// rows turned into one record per running tool. On Windows the query is
// PowerShell's CIM interface with tasklist as the weaker fallback; on Linux
// it is /proc, and the listing is never degraded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "process/platform.h"

namespace deck::process {

// One running tool as the front-end sees it.
struct ProcessInfo {
  int PID = 0;
  std::string Tool;
  std::string Command;  // cut to 2,000 characters and "…"
  std::string Status = "running";
  uint64_t Memory = 0;  // resident bytes
  std::string Since;    // RFC 3339 to the second; empty when unknown
  int PPID = 0;         // left out when 0
  std::string Image;    // left out when empty
  std::string Host;     // "node" or "bun" when the tool runs inside one; left out when empty
  std::string Cwd;      // always written, never filled by this listing
  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};
void to_json(nlohmann::ordered_json& j, const ProcessInfo& p);

// One row of the process table.
struct rawProc {
  int PID = 0;
  int PPID = 0;
  std::string Name;         // image name
  std::string CommandLine;
  Time Created;             // zero when unknown
  uint64_t Memory = 0;
  std::string Cwd;          // never filled
  // Linux: the resolved path of the script a host runs (argv[1]), where an
  // npm link's command line does not show the package folder.
  std::string Script;
};

// The short row of List.
struct Proc {
  int PID = 0;
  int PPID = 0;
  std::string Name;
  Time Created;
};

// One row of the PowerShell answer.
struct cimRow {
  int ProcessID = 0;
  int ParentProcessID = 0;
  std::string Name;
  std::string CommandLine;
  std::string CreationDate;
  uint64_t WorkingSetSize = 0;
};

// A recognised row during classification.
struct hit {
  rawProc p;
  std::string tool;
  std::string host;
};

struct rawListing {
  std::vector<rawProc> procs;
  bool degraded = false;
};

// Image base name -> tool id.
extern const std::map<std::string, std::string> toolImages;
// The script hosts; the value becomes ProcessInfo::Host.
extern const std::map<std::string, std::string> hostImages;
// Tool id -> the command-line markers of its package inside a host.
extern const std::map<std::string, std::vector<std::string>> hostMarkers;

// The limit of one query (5 s); tests shorten it.
extern std::chrono::milliseconds queryTimeout;

// Every image name of both tables, bare and with ".exe", sorted.
std::vector<std::string> watchedImages();
// Trimmed, lower case, after the last "/" or "\", without ".exe".
std::string imageBase(std::string_view name);
// Under the Store's application folder (Windows).
bool isStorePackaged(std::string_view commandLine);
// The tool id and host of a row; both empty when it is no tool.
std::pair<std::string, std::string> matchTool(const rawProc& p);
// One record per running tool: the outermost process of each tool's tree,
// sorted by tool, then pid.
std::vector<ProcessInfo> classify(const std::vector<rawProc>& rows);

// ---- the Windows query ----

std::string powershellPath();
// name in SystemRoot\System32 when it exists there, else the bare name.
std::string system32(std::string_view name);
QueryCommand buildListCmdScript(const Context& ctx, const std::vector<std::string>& names, std::string_view script);
QueryCommand buildListCmd(const Context& ctx, const std::vector<std::string>& names);
QueryCommand buildListCmdLite(const Context& ctx, const std::vector<std::string>& names);
// The scripts themselves.
extern const std::string listScript;
extern const std::string listScriptLite;
Result<std::vector<rawProc>> parseCIMJSON(std::string_view out);
Time parseCreationDate(std::string_view text);
Error queryFailedErr(const Error& runErr, std::string_view stderrText);
Result<std::vector<rawProc>> tasklistFallback(const Context& ctx, const std::vector<std::string>& names);
// wanted: lower-cased names to keep; nullopt keeps every name.
std::vector<rawProc> parseTasklistCSV(std::string_view text, const std::optional<std::set<std::string>>& wanted);
uint64_t parseTasklistMem(std::string_view text);

using listCmdBuilder = QueryCommand (*)(const Context&, const std::vector<std::string>&);
// The common body of both listings.
Result<rawListing> platformListWith(const Context& ctx, const std::vector<std::string>& names, listCmdBuilder build);

// ---- Linux ----

// The rows of /proc whose image name is one of names (compared in lower
// case): the name from comm (argv[0]'s base name where comm was cut at 15
// characters), the command line with NULs as spaces, parent and start from
// stat, memory from VmRSS. proc_root is "/proc" but for tests.
Result<std::vector<rawProc>> procTable(const std::vector<std::string>& names, const std::string& proc_root = "/proc");

// ---- the listings ----

// The full listing: command lines and memory. The monitor's default lister.
Result<rawListing> platformList(const Context& ctx, const std::vector<std::string>& names);
// The light listing (no command lines, no memory).
struct ListResult {
  std::vector<Proc> procs;
  bool degraded = false;
};
Result<ListResult> List(const Context& ctx, const std::vector<std::string>& names);

}  // namespace deck::process
