// Helpers shared by the doctor's own sources.
#pragma once

#include <string>
#include <string_view>

#include "doctor/doctor.h"

namespace deck::doctor {

inline bool onWindows() { return ops().platform && ops().platform() == "windows"; }
// A folder and a name joined with the separator of the platform in force.
inline std::string joinFor(std::string_view dir, std::string_view name) {
  const char sep = onWindows() ? '\\' : '/';
  std::string out(dir);
  if (!out.empty() && out.back() != sep && out.back() != '/') out.push_back(sep);
  out.append(name);
  return out;
}
// The last element of a path of either platform.
inline std::string baseNameAny(std::string_view p) {
  const auto at = p.find_last_of(onWindows() ? "\\/" : "/");
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}
// The folder part of a path of either platform.
inline std::string ParentDirAny(std::string_view p) {
  const auto at = p.find_last_of(onWindows() ? "\\/" : "/");
  if (at == std::string_view::npos) return "";
  return std::string(p.substr(0, at == 0 ? 1 : at));
}
// The mount point of the file system that holds path ("" when unknown).
std::string mountPointOf(const std::string& path);

}  // namespace deck::doctor
