// Whether the features meant only for the maker's own staff are on: they are
// when KAVRA_INTERNAL is exactly "1", "true" or "yes".
#pragma once

#include <string_view>
#include <tuple>

namespace deck::internalcap {

struct Features {
  bool internalBuild = false;
  bool meshUp = false;
  bool proxyCoreBundle = false;
  bool remoteShell = false;
  bool wardleCapture = false;
};

bool Enabled();
// Every member carries Enabled().
Features Current();

}  // namespace deck::internalcap
