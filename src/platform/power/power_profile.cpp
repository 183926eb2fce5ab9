#include "platform/power/power_profile.h"

#include "platform/dbusprop/dbusprop.h"

namespace deck::platform::power {

Result<std::string> ActiveProfile(const std::string& bus_address) {
  // The daemon's newer name first; releases before 0.20 only answer to the older one.
  const dbusprop::Target names[] = {
      {bus_address, "org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
       "org.freedesktop.UPower.PowerProfiles"},
      {bus_address, "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles"},
  };
  Result<std::string> last = Fail(Error("unsupported: power-profiles-daemon is not on the message bus"));
  for (const auto& t : names) {
    last = dbusprop::GetString(t, "ActiveProfile");
    if (last || !dbusprop::IsUnsupported(last.error())) return last;
  }
  return last;
}

}  // namespace deck::platform::power
