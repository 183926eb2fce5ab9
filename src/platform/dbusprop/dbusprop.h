// Reading one property of a service on a D-Bus message bus (the system bus
// unless an address is given). The platform readings that Linux keeps in
// system services (power profiles, NetworkManager) come through here; GIO
// stays inside this package's source.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace deck::platform::dbusprop {

// Where a property lives.
struct Target {
  std::string bus_address;  // empty: the system bus
  std::string name;         // the service's well-known name
  std::string path;         // its object path
  std::string iface;        // the interface that holds the property
};

// Errors beginning "unsupported:" mean the bus or the service is not there
// (no bus, nobody owns the name); anything else is a failure of a service
// that is there. Services are never started for the read.
Result<std::string> GetString(const Target& t, const std::string& property,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
Result<uint32_t> GetUint32(const Target& t, const std::string& property,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// True when the error says the bus or the service is missing.
bool IsUnsupported(const Error& e);

}  // namespace deck::platform::dbusprop
