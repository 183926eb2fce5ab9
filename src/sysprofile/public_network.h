// The machine's public address as an outside IP-information service sees
// it. This sends the address out, so it runs only when the user asks and is
// never part of a collection.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "platform/http/client.h"
#include "sysprofile/profile.h"

namespace deck::sysprofile {

struct PublicNetwork {
  std::string IP;
  std::string Country;
  std::string Region;
  std::string City;
  std::string Org;
  std::string Error;
};

void to_json(Json& j, const PublicNetwork& v);

// The service's origin: KAVRA_IPINFO_URL when set, else our default.
std::string publicNetworkOrigin();

// One GET of "<origin>/json" within 3 s; every failure is text in Error.
// Without a client the program's default one (and its upstream proxy) is used.
PublicNetwork ProbePublicNetwork(const Context& ctx, const platform::http::Client* client = nullptr);

}  // namespace deck::sysprofile
