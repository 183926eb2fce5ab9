// Who listens on the local TCP ports that matter here: the gateway's port,
// the usual ports of proxy clients and of local model servers, and the
// proxies the profile names. Windows asks netstat and tasklist; Linux reads
// /proc/net/tcp{,6} and matches socket inodes with the processes' fds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sysprofile/collector.h"
#include "sysprofile/profile.h"
#include "sysprofile/readers.h"

namespace deck::sysprofile {

inline constexpr int kDefaultGatewayPort = 19090;
// Watched proxy ports, in table order, then the local model servers'.
const std::vector<int>& watchedProxyPorts();
const std::vector<int>& watchedLocalModelPorts();

// A listener found on a port.
struct Listener {
  int PID = 0;
  std::string Image;
};

ProbeResult probePorts(const Context& ctx, probeCtx& pc);

// The gateway's port: the hook when it answers 1..65535, else the `port` of
// gateway.json in the data folder, else 19090.
int gatewayPort(probeCtx& pc);

// netstat -ano -p tcp text: port to process id, the first listening line of a port winning.
std::map<int, int> parseNetstatListeners(std::string_view text);
// tasklist /FO CSV /NH text: process id to image name, a later record winning.
std::map<int, std::string> parseTasklistCSV(std::string_view text);
// The Linux listeners below fs's root: /proc/net/tcp then tcp6 (the first
// line of a port winning), owners from the socket:[inode] links of
// /proc/<pid>/fd (pid 0 when no readable fd holds it), names from comm.
std::map<int, Listener> procListeners(FileSystem& fs);

// The watched ports that have a listener, with their roles, by port.
std::vector<PortUse> watchedPortUses(int gateway, int selfPID, const std::map<int, Listener>& listeners,
                                     const Network& net);
bool isDeckImage(std::string_view image);
// The port a proxy setting names ("host:port", a URL, or the per-scheme
// "http=host:port;https=..." form); none when it names no port.
std::optional<std::string> proxyPort(std::string_view text);

// Who listens on one port, outside any collection. found is false for a
// free port; the error is for an invalid port or a listing that failed.
struct ListenerLookup {
  PortUse use;
  bool found = false;
};
Result<ListenerLookup> LookupListener(const Context& ctx, int port);
// The Windows road with its runner, system root and process id replaced.
Result<ListenerLookup> lookupListener(const Context& ctx, int port, Runner& runner, const std::string& systemRoot,
                                      int selfPID, FileSystem& fs);
// The Linux road over the /proc below fs's root.
Result<ListenerLookup> lookupListenerProc(int port, FileSystem& fs, int selfPID);

}  // namespace deck::sysprofile
