// What NetworkManager says about the cost of the network connection: its
// "Metered" and "Connectivity" properties, read over the system bus.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace deck::platform::netcost {

// NetworkManager's NMMetered values.
enum Metered : uint32_t { kMeteredUnknown = 0, kMeteredYes = 1, kMeteredNo = 2, kMeteredGuessYes = 3, kMeteredGuessNo = 4 };
// NetworkManager's NMConnectivityState values.
enum Connectivity : uint32_t {
  kConnectivityUnknown = 0,
  kConnectivityNone = 1,
  kConnectivityPortal = 2,
  kConnectivityLimited = 3,
  kConnectivityFull = 4
};

struct Reading {
  uint32_t metered = kMeteredUnknown;
  uint32_t connectivity = kConnectivityUnknown;
};

// Reads both properties from the bus at `bus_address` (the system bus when
// empty). An error beginning "unsupported:" means there is no bus or no
// NetworkManager on it.
Result<Reading> Read(const std::string& bus_address = "");

}  // namespace deck::platform::netcost
