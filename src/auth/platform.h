// The signed-in user's account on the maker's account platform (identity,
// display name, membership level, wallet) and the authenticated GET every
// call of this component to the platform goes through.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::auth {

struct PlatformAccount {
  int64_t AccountID = 0;
  std::string KavraID{}, DisplayName{}, Email{};
  int16_t VIPLevel = 0;
  double WalletBalance = 0, WalletFrozen = 0;
};

void to_json(nlohmann::ordered_json& j, const PlatformAccount& a);
void from_json(const nlohmann::ordered_json& j, PlatformAccount& a);

// GET url with the bearer token under a 10-second limit, answer cut at 1 MiB;
// a 2xx body (when there is one and `out` is given) is parsed into *out.
Result<void> platformGetJSON(const Context& ctx, const std::string& url, const std::string& accessToken,
                             nlohmann::ordered_json* out);

// The built-in platform address for a blank base; trailing "/" cut.
std::string platformBase(std::string_view base);

// A blank base means the built-in platform address; trailing "/" are cut.
Result<PlatformAccount> FetchPlatformAccount(const Context& ctx, std::string_view base,
                                             const std::string& accessToken);

}  // namespace deck::auth
