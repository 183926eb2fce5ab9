/*
 * Brings version texts into one normal form and orders them. compareVersions normalises both
 * sides, cuts each at its first dash, compares the cores part by part, and looks at the
 * pre-release texts only when the cores tie. Numbers stay digit strings throughout, so a long
 * component cannot overflow. No state is kept between calls.
 */
#include "updater/version.h"

#include <vector>

#include "base/strings.h"

namespace deck::updater {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of decimal digits by value without converting them, so
// components of any length order correctly.
int CompareDigits(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer run is the larger number, so "10" beats "9" by length alone.
  // "000" and an empty run both end up empty and tie.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The leading digits of a core component; a component that begins with
// anything else counts as 0 (empty).
std::string_view LeadingDigits(std::string_view part) {
  size_t n = 0;
  while (n < part.size() && IsDigit(part[n])) ++n;
  return part.substr(0, n);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = Split(a, ".");
  std::vector<std::string> pb = Split(b, ".");
  size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    bool na = AllDigits(pa[i]);
    bool nb = AllDigits(pb[i]);
    int c = 0;
    if (na && nb) {
      c = CompareDigits(pa[i], pb[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      int r = pa[i].compare(pb[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared parts tie here, so the text with fewer parts comes first: "alpha" before "alpha.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

std::string NormalizeVersion(std::string_view v) {
  v = TrimSpace(v);
  v = TrimPrefix(v, "v");
  // The order matters: "vV1.0" loses both letters, while "Vv1.0" loses only the first and stays
  // "v1.0".
  v = TrimPrefix(v, "V");
  if (size_t plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  return std::string(v);
}

int compareVersions(std::string_view a_in, std::string_view b_in) {
  std::string a = NormalizeVersion(a_in);
  std::string b = NormalizeVersion(b_in);
  auto split = [](std::string_view v) {
    // Later dashes stay in the pre-release: "1.0.0-rc-1" splits into "1.0.0" and "rc-1".
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return std::pair{v, std::string_view{}};
    return std::pair{v.substr(0, dash), v.substr(dash + 1)};
  };
  // These views point into a and b, so both strings must outlive them.
  auto [core_a, pre_a] = split(a);
  auto [core_b, pre_b] = split(b);
  std::vector<std::string> ca = Split(core_a, ".");
  std::vector<std::string> cb = Split(core_b, ".");
  size_t n = std::max(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view da = i < ca.size() ? LeadingDigits(ca[i]) : std::string_view{};
    std::string_view db = i < cb.size() ? LeadingDigits(cb[i]) : std::string_view{};
    if (int c = CompareDigits(da, db); c != 0) return c;
  }
  if (pre_a.empty() && pre_b.empty()) return 0;
  if (pre_a.empty()) return 1;
  if (pre_b.empty()) return -1;
  return ComparePrerelease(pre_a, pre_b);
}

bool isNewer(std::string_view latest, std::string_view current) { return compareVersions(latest, current) > 0; }

}  // namespace deck::updater
