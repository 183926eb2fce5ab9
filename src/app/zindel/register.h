// The sibling products in the application: the product table, their status
// (local products from the constellation's online nodes), launching with the
// user's platform token, and the Fabrin installer download with its
// "zindel:fabrin:progress" events.
#pragma once

#include <vector>

#include "app/bindings.h"
#include "bind/bind.h"
#include "zindel/zindel.h"

namespace deck::bind {
template <>
struct TsRecord<zindel::ZindelProduct> {
  static constexpr std::string_view kName = "ZindelProduct";
  static std::string Declaration();
};
template <>
struct TsRecord<zindel::ZindelStatus> {
  static constexpr std::string_view kName = "ZindelStatus";
  static std::string Declaration();
};
}  // namespace deck::bind

namespace deck::app {

std::vector<zindel::ZindelProduct> GetZindelProducts();
// Never fails; bounded by 6 s.
std::vector<zindel::ZindelStatus> CheckZindelStatus();
Result<void> LaunchZindelProduct(const std::string& id);
bool IsFabrinDownloadable();
Result<void> DownloadFabrin();

Result<void> RegisterZindelBindings(bind::BindingTable& table);

}  // namespace deck::app
