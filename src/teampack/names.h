// Safe names and role selection. Windows naming rules hold on every system:
// every member receives the same pack, whatever machine they use.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "teampack/pack.h"

namespace deck::teampack {

// One harmless path segment on every system a member may use.
bool IsSafeSegment(std::string_view s);
bool isReservedDeviceName(std::string_view s);

// Lower case, words joined by "-".
std::string CanonicalName(std::string_view s);

struct NSItem {
  ResourceKind Kind;
  std::string Name;
  std::string Namespace;
  friend bool operator==(const NSItem&, const NSItem&) = default;
};

struct NSConflict {
  ResourceKind Kind;
  std::string Name;
  std::vector<std::string> Namespaces;  // in the order they were turned on
  friend bool operator==(const NSConflict&, const NSConflict&) = default;
};

// "kind/name" -> the namespace whose item replaced the root item.
using ShadowMap = std::map<std::string, std::string>;

struct Resolved {
  std::vector<NSItem> chosen;
  ShadowMap shadow;
  std::vector<NSConflict> conflicts;
};

Resolved ResolveNamespaced(const std::vector<NSItem>& items, const std::vector<std::string>& active);

using ResourcePicker = std::function<const std::vector<std::string>&(const RoleResources&)>;

struct Effective {
  std::vector<std::string> namespaces;  // turned on, no repeats
  std::vector<std::string> unknown;     // chosen ids the manifest lacks
};

// Without a picker every kind's list counts.
Effective effectiveFor(const std::vector<std::string>& role_ids, const ResourcePicker& picker, const Manifest& m);

struct Selection {
  Pack pack;
  ShadowMap shadow;
  std::vector<NSConflict> conflicts;
};

// The share of a pack that members with these roles receive.
Selection Select(const Pack& p, const std::vector<std::string>& role_ids);

}  // namespace deck::teampack
