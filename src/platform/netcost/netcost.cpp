#include "platform/netcost/netcost.h"

#include "platform/dbusprop/dbusprop.h"

namespace deck::platform::netcost {

Result<Reading> Read(const std::string& bus_address) {
  const dbusprop::Target nm{bus_address, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                            "org.freedesktop.NetworkManager"};
  auto metered = dbusprop::GetUint32(nm, "Metered");
  if (!metered) return Fail(metered.error());
  Reading r;
  r.metered = *metered;
  // Older NetworkManager builds lack the property; the metered state still counts.
  if (auto conn = dbusprop::GetUint32(nm, "Connectivity")) r.connectivity = *conn;
  return r;
}

}  // namespace deck::platform::netcost
