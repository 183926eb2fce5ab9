#include "plugins/ids.h"

#include <re2/re2.h>

namespace deck::plugins {

namespace {

const RE2& pluginIDPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*(@[A-Za-z0-9][A-Za-z0-9._-]*)?$");
  return re;
}

const RE2& marketplaceNamePattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return re;
}

// The pattern lets ".." through inside a name; the agent would read it as a
// path step.
bool valid(std::string_view s, size_t limit, const RE2& re) {
  return s.size() <= limit && s.find("..") == std::string_view::npos && RE2::FullMatch(s, re);
}

}  // namespace

bool ValidPluginID(std::string_view id) { return valid(id, kMaxPluginIDBytes, pluginIDPattern()); }

bool ValidMarketplaceName(std::string_view name) {
  return valid(name, kMaxMarketplaceNameBytes, marketplaceNamePattern());
}

std::pair<std::string, std::string> SplitID(std::string_view id) {
  const size_t at = id.rfind('@');
  if (at == std::string_view::npos) return {std::string(id), std::string()};
  return {std::string(id.substr(0, at)), std::string(id.substr(at + 1))};
}

}  // namespace deck::plugins
