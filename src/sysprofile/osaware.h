// What the operating system says about the moment: the power state and the
// cost of the network connection, as probes of the collection and as live
// readings without one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sysprofile/collector.h"
#include "sysprofile/profile.h"

namespace deck::sysprofile {

// A seam that has no such reading here answers with an error text beginning "unsupported:".
bool isUnsupported(std::string_view text);

ProbeResult probePower(const Context& ctx, probeCtx& pc);
ProbeResult probeNetCost(const Context& ctx, probeCtx& pc);

Power PowerFromReading(const PowerReading& r);
Result<Power> ReadPowerNow();
Result<NetworkCost> ReadNetworkCostNow();

// The platform seams: the power supplies of /sys/class/power_supply, and
// NetworkManager's metered and connectivity state.
Result<PowerReading> platformPower();
Result<NetworkCost> platformCostHint();
// The same reading from the message bus at `bus_address`.
Result<NetworkCost> platformCostHintAt(const std::string& bus_address);

// The reading of a /sys/class/power_supply tree below fs's root.
Result<PowerReading> powerReadingFrom(FileSystem& fs);
// NetworkManager's Metered and Connectivity values as a cost record.
NetworkCost costFromNetworkManager(uint32_t metered, uint32_t connectivity);
// The scheme fields of a power-profiles-daemon profile name.
void applyPowerProfile(Power& p, const std::string& profile);
Result<NetworkCost> networkCostFromHint(Result<NetworkCost> hint);

struct ActiveScheme {
  std::string scheme, name, guid;
};
ActiveScheme parseActiveScheme(std::string_view out);

struct NetCostParse {
  NetworkCost cost;
  std::optional<Error> err;
};
NetCostParse parseNetCostJSON(std::string_view out);

// The PowerShell script that prints the connection cost as one JSON line.
extern const char* const kNetCostScript;

}  // namespace deck::sysprofile
